#include "Sources/MCAudioStretch.h"

#include "platform/Threads.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <numeric>
#include <stdexcept>

namespace {

constexpr size_t kBlockFrames = 4096;   // the most frames one stretch call or one hand-on moves
constexpr double kPieceSeconds = 8.0;   // the length of a long sound's pieces
constexpr double kFirstPieceSeconds = 1.0;
constexpr double kShortestLastPiece = 4.0;  // the last piece takes what is left, at least this
constexpr double kShortestCutSound = 6.0;   // shorter sounds are stretched whole
constexpr double kLeadInSeconds = 0.5;  // sound stretched before a piece, then left out
constexpr double kTailSeconds = 0.25;   // and after it
constexpr double kCutSearchSeconds = 0.4;  // a cut goes to the quietest place this near its place
constexpr double kQuietWindowSeconds = 0.01;
constexpr double kFadeSeconds = 0.02;      // a join's cross-fade, in output time
constexpr double kMaxShiftSeconds = 0.003;  // the most a piece is moved to match the one before

// The cut nearest `nominal` whose `window` frames are the quietest (summed over channels)
// within `span` frames either side, which the sound holds; among equally quiet places the nearest.
size_t quietestCut(const MCSoundBuffer& sound, size_t nominal, size_t window, size_t span) {
    const size_t from = nominal > span + window ? nominal - span - window / 2 : 0;
    const size_t to = nominal + span + window;  // held, by the caller's rule
    std::vector<double> power(to - from, 0.0);
    std::vector<float> samples(to - from);
    for (size_t c = 0; c < sound.channels(); ++c) {
        sound.read(c, from, to - from, samples.data());
        for (size_t i = 0; i < samples.size(); ++i) power[i] += double(samples[i]) * samples[i];
    }
    std::vector<double> energy(power.size() - window + 1);  // of the window starting at from + i
    double sum = std::accumulate(power.begin(), power.begin() + ptrdiff_t(window), 0.0);
    energy[0] = sum;
    for (size_t i = 1; i < energy.size(); ++i) energy[i] = sum += power[i + window - 1] - power[i - 1];
    const long first = long(nominal) - long(window / 2);
    size_t best = size_t(std::max(0L, first));
    double least = HUGE_VAL;
    // Nearest first: a farther place wins only when clearly quieter.
    for (size_t step = 0; step <= span; ++step) {
        for (int side : {1, -1}) {
            if (step == 0 && side < 0) continue;
            const long start = first + side * long(step);
            if (start < long(from) || size_t(start) - from >= energy.size()) continue;
            const double e = energy[size_t(start) - from];
            if (e < least * (1 - 1e-6) - 1e-12) {
                least = e;
                best = size_t(start);
            }
        }
    }
    return best + window / 2;
}

// Decides the cuts of a sound as it is decoded: each once the sound reaches far enough that the
// piece after it will be long enough.
class Cutter {
public:
    Cutter(const MCSoundBuffer& sound, int rate)
        : sound_(sound), rate_(rate), window_(std::max<size_t>(1, size_t(kQuietWindowSeconds * rate))),
          span_(size_t(kCutSearchSeconds * rate)) {}

    // Decides what the sound held allows; true once every cut is decided.
    bool decide(size_t held, bool complete) {
        while (!final_) {
            const double needed = std::max(at_ + kShortestLastPiece, kShortestCutSound) * rate_;
            if (double(held) < needed) {
                final_ = complete;
                break;
            }
            cuts_.push_back(quietestCut(sound_, size_t(at_ * rate_), window_, span_));
            length_ = std::min(2 * length_, kPieceSeconds);
            at_ += length_;
        }
        return final_;
    }
    const std::vector<size_t>& cuts() const { return cuts_; }

private:
    const MCSoundBuffer& sound_;
    const int rate_;
    const size_t window_, span_;
    std::vector<size_t> cuts_;
    double length_ = kFirstPieceSeconds, at_ = kFirstPieceSeconds;  // seconds
    bool final_ = false;
};

// One piece of the sound and its own time map.
struct Piece {
    size_t readFrom = 0, readTo = 0;  // the input frames stretched, lead-in and tail included
    double outputStart = 0;           // output frame of readFrom
    MCAudioStretchPlan plan;          // from readFrom, in frames of the piece
    long join = 0;                    // output frame where the piece takes over (the fade's middle)
    long end = LONG_MAX;              // output frame where the next piece's fade begins
    bool last = true;
    long shift = 0;                   // frames the piece is moved later to meet the one before
    double likeness = 1;              // of the two pieces over the join's fade, 0..1
};

// The stretch of every channel of every piece, each a task on the shared pool, and what each
// has given so far.
class PieceStretch {
public:
    PieceStretch(const MCSoundBuffer& sound, int rate, const std::function<bool()>& stopRequested)
        : sound_(sound), rate_(rate), stopRequested_(stopRequested) {}
    ~PieceStretch() {
        abandoned_ = true;
        running_.wait();
    }

    // Takes a piece made from the sound (kept where it is until the end).
    void add(const Piece* piece) {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.push_back(piece);
        lanes_.emplace_back(sound_.channels());
    }
    // Starts the pieces taken, up to `last`, that are not started yet.
    void startUpTo(size_t last) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (; started_ <= last && started_ < pieces_.size(); ++started_)
            for (size_t c = 0; c < sound_.channels(); ++c) {
                Lane* lane = &lanes_[started_][c];
                running_.run([this, piece = pieces_[started_], lane, c] { stretch(*piece, *lane, c); });
            }
    }

    bool stopped() const { return abandoned_ || stopRequested_(); }
    bool failed() const { return failed_; }
    void abandon() { abandoned_ = true; }

    // Waits until every channel of piece k holds `frames` frames or ended; false when stopped.
    bool waitFor(size_t k, size_t frames) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [&] {
            for (const Lane& l : lanes_[k])
                if (!l.done && l.out.size() < frames) return false;
            return true;
        };
        while (!ready()) {
            if (stopped()) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return !stopped();
    }

    // Frames every channel of piece k holds; all ended.
    size_t held(size_t k, bool* ended) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t least = SIZE_MAX;
        *ended = true;
        for (const Lane& l : lanes_[k]) {
            least = std::min(least, l.out.size());
            *ended = *ended && l.done;
        }
        return least;
    }

    // Copies `n` frames of channel c of piece k from `index` on (silence outside what it gave).
    void copy(size_t k, size_t c, long index, size_t n, float* to) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::vector<float>& out = lanes_[k][c].out;
        for (size_t i = 0; i < n; ++i) {
            const long j = index + long(i);
            to[i] = j >= 0 && size_t(j) < out.size() ? out[size_t(j)] : 0.f;
        }
    }

    void release(size_t k) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Lane& l : lanes_[k]) std::vector<float>().swap(l.out);
    }

private:
    struct Lane {
        std::vector<float> out;  // guarded by mutex_
        bool done = false;       // guarded by mutex_
    };

    void stretch(const Piece& p, Lane& lane, size_t c) {
        try {
            const size_t total = p.readTo - p.readFrom;
            std::unique_ptr<RubberBand::RubberBandStretcher> stretcher = mc_audio_stretcher(rate_, 1, p.plan);
            RubberBand::RubberBandStretcher& s = *stretcher;
            std::vector<float> in(kBlockFrames), out(kBlockFrames);
            float* inp = in.data();
            float* outp = out.data();
            for (size_t i = 0; i < total && !stopped(); i += kBlockFrames) {
                const size_t n = std::min(total - i, kBlockFrames);
                sound_.read(c, p.readFrom + i, n, inp);
                s.study(&inp, n, i + n >= total);
            }
            if (total == 0) s.study(&inp, 0, true);
            size_t position = 0;
            bool inputDone = false;
            while (!stopped()) {
                const int available = s.available();
                if (available > 0) {
                    const size_t got = s.retrieve(&outp, std::min(size_t(available), kBlockFrames));
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lane.out.insert(lane.out.end(), out.begin(), out.begin() + ptrdiff_t(got));
                    }
                    changed_.notify_all();
                    continue;
                }
                if (available < 0 || inputDone) break;
                const size_t required = s.getSamplesRequired();
                const size_t n = std::min(required > 0 ? std::min(required, kBlockFrames) : kBlockFrames, total - position);
                sound_.read(c, p.readFrom + position, n, inp);
                position += n;
                inputDone = position >= total;
                s.process(&inp, n, inputDone);
            }
        } catch (...) {
            failed_ = true;
            abandoned_ = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lane.done = true;
        }
        changed_.notify_all();
    }

    const MCSoundBuffer& sound_;
    const int rate_;
    const std::function<bool()>& stopRequested_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<const Piece*> pieces_;       // guarded by mutex_
    std::deque<std::vector<Lane>> lanes_;   // guarded by mutex_ (a lane stays where it is)
    std::atomic<bool> abandoned_{false}, failed_{false};
    size_t started_ = 0;                    // guarded by mutex_
    plat::TaskGroup running_;  // last: waited for before the rest goes
};

// Moves piece k (k >= 1) to where it best matches piece k - 1 over the fade around its join,
// and measures how alike the two are there.
void matchJoin(PieceStretch& stretch, const Piece& before, Piece& after, size_t k, size_t fade, long maxShift,
               size_t channels) {
    const long start = after.join - long(fade / 2);
    std::vector<std::vector<float>> u(channels, std::vector<float>(fade)),
        v(channels, std::vector<float>(fade + 2 * size_t(maxShift)));
    for (size_t c = 0; c < channels; ++c) {
        stretch.copy(k - 1, c, start - long(before.outputStart) + before.shift, fade, u[c].data());
        stretch.copy(k, c, start - long(after.outputStart) - maxShift, v[c].size(), v[c].data());
    }
    double uu = 0;
    for (const auto& x : u)
        for (float s : x) uu += double(s) * s;
    after.shift = 0;
    after.likeness = 1;
    if (uu < 1e-9 * double(fade * channels)) return;  // silence: nothing to match
    double best = -HUGE_VAL;
    for (long d = -maxShift; d <= maxShift; ++d) {
        double uv = 0, vv = 0;
        for (size_t c = 0; c < channels; ++c) {
            const float* w = v[c].data() + (d + maxShift);
            for (size_t t = 0; t < fade; ++t) {
                uv += double(u[c][t]) * w[t];
                vv += double(w[t]) * w[t];
            }
        }
        const double likeness = vv > 0 ? uv / std::sqrt(uu * vv) : 0;
        // The nearer place wins between near equals.
        const double score = likeness - 0.02 * double(std::abs(d)) / double(maxShift + 1);
        if (score > best) {
            best = score;
            after.shift = d;
            after.likeness = std::clamp(likeness, 0.0, 1.0);
        }
    }
}

}  // namespace

MCSoundBuffer::MCSoundBuffer(size_t channels) : channels_(channels), chunks_(channels) {}

void MCSoundBuffer::append(const float* const* channels, size_t frames) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t done = 0; done < frames;) {
        const size_t at = frames_ % kChunkFrames;
        if (at == 0)
            for (auto& chunks : chunks_) chunks.push_back(std::make_unique<float[]>(kChunkFrames));
        const size_t n = std::min(frames - done, kChunkFrames - at);
        for (size_t c = 0; c < channels_; ++c) std::copy(channels[c] + done, channels[c] + done + n, chunks_[c].back().get() + at);
        frames_ += n;
        done += n;
    }
    grew_.notify_all();
}

void MCSoundBuffer::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        complete_ = true;
    }
    grew_.notify_all();
}

size_t MCSoundBuffer::held(bool* complete) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (complete) *complete = complete_;
    return frames_;
}

size_t MCSoundBuffer::waitBeyond(size_t frames, const std::function<bool()>& stop) const {
    std::unique_lock<std::mutex> lock(mutex_);
    while (frames_ <= frames && !complete_ && !stop()) grew_.wait_for(lock, std::chrono::milliseconds(50));
    return frames_;
}

void MCSoundBuffer::read(size_t c, size_t from, size_t n, float* to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (from + n > frames_) throw std::out_of_range("sound not decoded yet");
    for (size_t done = 0; done < n;) {
        const size_t at = (from + done) % kChunkFrames;
        const size_t k = std::min(n - done, kChunkFrames - at);
        const float* chunk = chunks_[c][(from + done) / kChunkFrames].get();
        std::copy(chunk + at, chunk + at + k, to + done);
        done += k;
    }
}

std::unique_ptr<RubberBand::RubberBandStretcher> mc_audio_stretcher(int sampleRate, size_t channels,
                                                                    const MCAudioStretchPlan& plan) {
    // The finer engine keeps onsets where the time map puts them (within a few milliseconds at
    // half and double speed, where the faster engine smears a click's start 15-25 ms early at
    // half speed).  The start maps to the start by itself: a key at the first frame makes the
    // finer engine's first segment empty, and it then drops the whole map.
    using Stretcher = RubberBand::RubberBandStretcher;
    auto stretcher = std::make_unique<Stretcher>(size_t(sampleRate), channels,
                                                 Stretcher::OptionEngineFiner | Stretcher::OptionThreadingNever,
                                                 plan.timeRatio, 1.0);
    std::map<size_t, size_t> keys = plan.keyFrameMap;
    keys.erase(0);
    if (!keys.empty()) stretcher->setKeyFrameMap(keys);
    return stretcher;
}

double mc_audio_mapped_frame(const MCAudioStretchPlan& plan, size_t total, double input) {
    double x0 = 0, y0 = 0;
    for (const auto& [x, y] : plan.keyFrameMap) {
        if (x == 0) continue;
        if (double(x) >= input) return y0 + (input - x0) * (double(y) - y0) / (double(x) - x0);
        x0 = double(x);
        y0 = double(y);
    }
    const double end = std::max(y0, double(total) * plan.timeRatio);
    if (double(total) <= x0) return y0 + (input - x0) * plan.timeRatio;
    return y0 + (input - x0) * (end - y0) / (double(total) - x0);
}

std::vector<size_t> mc_audio_piece_cuts(const MCSoundBuffer& sound, int sampleRate) {
    if (sound.channels() == 0 || sampleRate <= 0) return {};
    Cutter cutter(sound, sampleRate);
    cutter.decide(sound.held(), true);
    return cutter.cuts();
}

MCAudioStretchResult mc_audio_stretch(const MCSoundBuffer& sound, int sampleRate, const MCAudioStretchPlan& plan,
                                      const std::function<bool()>& stopRequested,
                                      const std::function<bool(const float* const*, size_t)>& emit) {
    const size_t channels = sound.channels();
    if (channels == 0) return MCAudioStretchResult::Done;
    const size_t fade = std::max<size_t>(2, size_t(kFadeSeconds * sampleRate));
    const long maxShift = long(kMaxShiftSeconds * sampleRate);
    const size_t leadIn = size_t(kLeadInSeconds * sampleRate), tail = size_t(kTailSeconds * sampleRate);
    // Pieces stretched ahead of the one handed on: enough to keep every pool thread busy.
    const size_t ahead = std::max<size_t>(1, (plat::sharedPool().threadCount() + channels - 1) / channels);
    const size_t lastKey = plan.keyFrameMap.empty() ? 0 : plan.keyFrameMap.rbegin()->first;

    Cutter cutter(sound, sampleRate);
    std::deque<Piece> pieces;  // before the stretch, which waits for its tasks when it goes
    PieceStretch stretch(sound, sampleRate, stopRequested);
    size_t held = 0;
    bool complete = false;
    // Makes every piece whose ends are decided and whose sound is held.
    auto makePieces = [&] {
        held = sound.held(&complete);
        const bool cutsFinal = cutter.decide(held, complete);
        const std::vector<size_t>& cuts = cutter.cuts();
        while (pieces.size() <= cuts.size()) {
            const size_t k = pieces.size();
            const bool last = k == cuts.size();
            if (last && !cutsFinal) break;
            const size_t from = k == 0 ? 0 : cuts[k - 1];
            const size_t to = last ? held : cuts[k];
            Piece p;
            p.readFrom = from > leadIn ? from - leadIn : 0;
            p.readTo = last ? held : to + tail;
            // Beyond the last key the map needs the sound's length.
            if (p.readTo > held || (!complete && !plan.keyFrameMap.empty() && p.readTo > lastKey)) break;
            auto mapped = [&](size_t input) { return std::round(mc_audio_mapped_frame(plan, held, double(input))); };
            p.last = last;
            p.outputStart = mapped(p.readFrom);
            if (cuts.empty()) {
                p.plan = plan;  // the whole sound, as it is
            } else {
                const double length = double(p.readTo - p.readFrom);
                p.plan.timeRatio = length > 0 ? (mapped(p.readTo) - p.outputStart) / length : 1.0;
                auto pin = [&](size_t input) {
                    if (input <= p.readFrom || input >= p.readTo) return;
                    p.plan.keyFrameMap[input - p.readFrom] = size_t(std::max(0.0, mapped(input) - p.outputStart));
                };
                for (auto it = plan.keyFrameMap.upper_bound(p.readFrom);
                     it != plan.keyFrameMap.end() && it->first < p.readTo; ++it)
                    pin(it->first);
                pin(from);
                pin(to);
            }
            p.join = long(mapped(from));
            if (!last) p.end = long(mapped(to)) - long(fade / 2);
            pieces.push_back(std::move(p));
            stretch.add(&pieces.back());
        }
    };

    std::vector<std::vector<float>> block(channels, std::vector<float>(kBlockFrames)), earlier = block;
    std::vector<const float*> pointers(channels);
    for (size_t c = 0; c < channels; ++c) pointers[c] = block[c].data();
    long o = 0;  // the next output frame handed on
    for (size_t k = 0; !stretch.stopped(); ++k) {
        for (makePieces(); pieces.size() <= k; makePieces()) {
            if (stretch.stopped()) break;
            sound.waitBeyond(held, [&] { return stretch.stopped(); });
        }
        if (stretch.stopped()) break;
        stretch.startUpTo(k + ahead);
        Piece& p = pieces[k];
        const long fadeStart = k > 0 ? p.join - long(fade / 2) : 0;
        if (k > 0) {
            const Piece& b = pieces[k - 1];
            const long fadeEnd = fadeStart + long(fade);
            if (!stretch.waitFor(k - 1, size_t(std::max(0L, fadeEnd - long(b.outputStart) + b.shift))) ||
                !stretch.waitFor(k, size_t(std::max(0L, fadeEnd - long(p.outputStart) + maxShift))))
                break;
            matchJoin(stretch, b, p, k, fade, maxShift, channels);
        }
        while (o < p.end) {
            // Frames of this piece from o that every channel holds (all the rest once ended).
            const long index = o - long(p.outputStart) + p.shift;
            if (!stretch.waitFor(k, size_t(std::max(0L, index + 1)))) break;
            bool ended = false;
            const long held = long(stretch.held(k, &ended));
            long n = std::min<long>(long(kBlockFrames), held - index);
            if (!p.last) n = std::min(p.end - o, ended ? long(kBlockFrames) : n);
            if (n <= 0) break;  // the last piece has given all
            for (size_t c = 0; c < channels; ++c) stretch.copy(k, c, index, size_t(n), block[c].data());
            if (k > 0 && o < fadeStart + long(fade)) {
                const Piece& b = pieces[k - 1];
                for (size_t c = 0; c < channels; ++c)
                    stretch.copy(k - 1, c, o - long(b.outputStart) + b.shift, size_t(n), earlier[c].data());
                // Gains whose sum keeps the loudness of two sounds of this likeness.
                for (long i = 0; i < n && o + i < fadeStart + long(fade); ++i) {
                    const double w = (double(o + i - fadeStart) + 0.5) / double(fade);
                    const double norm = std::sqrt(w * w + (1 - w) * (1 - w) + 2 * p.likeness * w * (1 - w));
                    for (size_t c = 0; c < channels; ++c)
                        block[c][size_t(i)] = float((w * block[c][size_t(i)] + (1 - w) * earlier[c][size_t(i)]) / norm);
                }
            }
            if (!emit(pointers.data(), size_t(n))) {
                stretch.abandon();
                return MCAudioStretchResult::Stopped;
            }
            o += n;
            makePieces();
            stretch.startUpTo(k + ahead);
        }
        if (p.last || stretch.stopped()) break;
        if (k > 0) stretch.release(k - 1);
    }
    if (stretch.failed()) return MCAudioStretchResult::Failed;
    if (stretch.stopped()) return MCAudioStretchResult::Stopped;
    return MCAudioStretchResult::Done;
}
