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
#include <iterator>
#include <mutex>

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
// within the search span; among equally quiet places the nearest.
size_t quietestCut(const std::vector<std::vector<float>>& sound, size_t nominal, size_t window, size_t span) {
    const size_t total = sound[0].size();
    const size_t from = nominal > span ? nominal - span : 0;
    const size_t to = std::min(total - window, nominal + span);
    std::vector<double> energy;
    energy.reserve(to - from + 1);
    double sum = 0;
    for (size_t x = from; x < from + window; ++x)
        for (const auto& channel : sound) sum += double(channel[x]) * channel[x];
    energy.push_back(sum);
    for (size_t x = from + 1; x <= to; ++x) {
        for (const auto& channel : sound)
            sum += double(channel[x + window - 1]) * channel[x + window - 1] - double(channel[x - 1]) * channel[x - 1];
        energy.push_back(sum);
    }
    size_t best = nominal - window / 2;
    double least = HUGE_VAL;
    // Nearest first: a later place replaces an earlier one only when clearly quieter.
    for (size_t step = 0; step <= span; ++step) {
        for (int side : {1, -1}) {
            if (step == 0 && side < 0) continue;
            const long start = long(nominal) - long(window / 2) + side * long(step);
            if (start < long(from) || start > long(to)) continue;
            const double e = energy[size_t(start) - from];
            if (e < least * (1 - 1e-6) - 1e-12) {
                least = e;
                best = size_t(start);
            }
        }
    }
    return best + window / 2;
}

// One piece of the sound and its own time map.
struct Piece {
    size_t readFrom = 0, readTo = 0;  // the input frames stretched, lead-in and tail included
    double outputStart = 0;           // output frame of readFrom
    MCAudioStretchPlan plan;          // from readFrom, in frames of the piece
    long shift = 0;                   // frames the piece is moved later to meet the one before
    double likeness = 1;              // of the two pieces over the join's fade, 0..1
};

std::vector<Piece> piecesOf(size_t total, const std::vector<size_t>& cuts, int rate, const MCAudioStretchPlan& plan) {
    std::vector<Piece> pieces(cuts.size() + 1);
    if (cuts.empty()) {
        pieces[0].readTo = total;
        pieces[0].plan = plan;
        return pieces;
    }
    const size_t leadIn = size_t(kLeadInSeconds * rate), tail = size_t(kTailSeconds * rate);
    auto mapped = [&](double x) { return mc_audio_mapped_frame(plan, total, x); };
    for (size_t k = 0; k < pieces.size(); ++k) {
        Piece& p = pieces[k];
        const size_t from = k == 0 ? 0 : cuts[k - 1];
        const size_t to = k + 1 < pieces.size() ? cuts[k] : total;
        p.readFrom = from > leadIn ? from - leadIn : 0;
        p.readTo = std::min(total, to + tail);
        p.outputStart = std::round(mapped(double(p.readFrom)));
        const double length = double(p.readTo - p.readFrom);
        p.plan.timeRatio = length > 0 ? (std::round(mapped(double(p.readTo))) - p.outputStart) / length : 1.0;
        auto pin = [&](size_t input) {
            if (input <= p.readFrom || input >= p.readTo) return;
            p.plan.keyFrameMap[input - p.readFrom] = size_t(std::max(0.0, std::round(mapped(double(input))) - p.outputStart));
        };
        for (auto it = plan.keyFrameMap.upper_bound(p.readFrom); it != plan.keyFrameMap.end() && it->first < p.readTo; ++it)
            pin(it->first);
        pin(from);
        pin(to);
    }
    return pieces;
}

// The stretch of every channel of every piece, each a task on the shared pool, and what each
// has given so far.
class PieceStretch {
public:
    PieceStretch(const std::vector<std::vector<float>>& sound, int rate, std::vector<Piece>& pieces,
                 const std::function<bool()>& stopRequested)
        : sound_(sound), rate_(rate), pieces_(pieces), stopRequested_(stopRequested),
          lanes_(pieces.size(), std::vector<Lane>(sound.size())) {}
    ~PieceStretch() {
        abandoned_ = true;
        running_.wait();
    }

    // Starts the pieces up to `last` that are not started yet.
    void startUpTo(size_t last) {
        for (; started_ <= last && started_ < pieces_.size(); ++started_)
            for (size_t c = 0; c < sound_.size(); ++c) running_.run([this, k = started_, c] { stretch(k, c); });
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

    void stretch(size_t k, size_t c) {
        try {
            const Piece& p = pieces_[k];
            const float* base = sound_[c].data() + p.readFrom;
            const size_t total = p.readTo - p.readFrom;
            std::unique_ptr<RubberBand::RubberBandStretcher> stretcher = mc_audio_stretcher(rate_, 1, p.plan);
            RubberBand::RubberBandStretcher& s = *stretcher;
            for (size_t i = 0; i < total && !stopped(); i += kBlockFrames) {
                const float* in = base + i;
                s.study(&in, std::min(total - i, kBlockFrames), i + kBlockFrames >= total);
            }
            if (total == 0) s.study(&base, 0, true);
            std::vector<float> out(kBlockFrames);
            float* outp = out.data();
            size_t position = 0;
            bool inputDone = false;
            while (!stopped()) {
                const int available = s.available();
                if (available > 0) {
                    const size_t got = s.retrieve(&outp, std::min(size_t(available), kBlockFrames));
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        std::vector<float>& lane = lanes_[k][c].out;
                        lane.insert(lane.end(), out.begin(), out.begin() + ptrdiff_t(got));
                    }
                    changed_.notify_all();
                    continue;
                }
                if (available < 0 || inputDone) break;
                const size_t required = s.getSamplesRequired();
                const size_t n = std::min(required > 0 ? std::min(required, kBlockFrames) : kBlockFrames, total - position);
                const float* in = base + position;
                position += n;
                inputDone = position >= total;
                s.process(&in, n, inputDone);
            }
        } catch (...) {
            failed_ = true;
            abandoned_ = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lanes_[k][c].done = true;
        }
        changed_.notify_all();
    }

    const std::vector<std::vector<float>>& sound_;
    const int rate_;
    const std::vector<Piece>& pieces_;
    const std::function<bool()>& stopRequested_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Lane>> lanes_;
    std::atomic<bool> abandoned_{false}, failed_{false};
    size_t started_ = 0;
    plat::TaskGroup running_;  // last: waited for before the rest goes
};

// Moves piece k (k >= 1) to where it best matches piece k - 1 over the fade around output
// frame `join`, and measures how alike the two are there.
void matchJoin(PieceStretch& stretch, std::vector<Piece>& pieces, size_t k, long join, size_t fade, long maxShift,
               size_t channels) {
    const Piece& before = pieces[k - 1];
    Piece& after = pieces[k];
    const long start = join - long(fade / 2);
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

std::vector<size_t> mc_audio_piece_cuts(const std::vector<std::vector<float>>& sound, int sampleRate) {
    if (sound.empty() || sampleRate <= 0) return {};
    const double seconds = double(sound[0].size()) / sampleRate;
    if (seconds < kShortestCutSound) return {};
    const size_t window = std::max<size_t>(1, size_t(kQuietWindowSeconds * sampleRate));
    const size_t span = size_t(kCutSearchSeconds * sampleRate);
    // The first pieces are short and twice as long each time up to the usual length, so that
    // the first stretched sound comes soon while the later pieces are on their way.
    std::vector<size_t> cuts;
    double length = kFirstPieceSeconds, at = length;
    while (at + kShortestLastPiece <= seconds) {
        cuts.push_back(quietestCut(sound, size_t(at * sampleRate), window, span));
        length = std::min(2 * length, kPieceSeconds);
        at += length;
    }
    return cuts;
}

MCAudioStretchResult mc_audio_stretch(const std::vector<std::vector<float>>& sound, int sampleRate,
                                      const MCAudioStretchPlan& plan, const std::function<bool()>& stopRequested,
                                      const std::function<bool(const float* const*, size_t)>& emit) {
    const size_t channels = sound.size();
    if (channels == 0) return MCAudioStretchResult::Done;
    const size_t total = sound[0].size();
    const std::vector<size_t> cuts = mc_audio_piece_cuts(sound, sampleRate);
    std::vector<Piece> pieces = piecesOf(total, cuts, sampleRate, plan);
    const size_t fade = std::max<size_t>(2, size_t(kFadeSeconds * sampleRate));
    const long maxShift = long(kMaxShiftSeconds * sampleRate);
    // Pieces stretched ahead of the one handed on: enough to keep every pool thread busy.
    const size_t ahead = std::max<size_t>(1, (plat::sharedPool().threadCount() + channels - 1) / channels);

    PieceStretch stretch(sound, sampleRate, pieces, stopRequested);
    std::vector<std::vector<float>> block(channels, std::vector<float>(kBlockFrames)), earlier = block;
    std::vector<const float*> pointers(channels);
    for (size_t c = 0; c < channels; ++c) pointers[c] = block[c].data();

    std::vector<long> joins(pieces.size(), 0);  // output frame where piece k takes over, fade centred there
    for (size_t k = 1; k < pieces.size(); ++k)
        joins[k] = long(std::round(mc_audio_mapped_frame(plan, total, double(cuts[k - 1]))));

    long o = 0;  // the next output frame handed on
    for (size_t k = 0; k < pieces.size(); ++k) {
        stretch.startUpTo(k + ahead);
        Piece& p = pieces[k];
        const long fadeStart = k > 0 ? joins[k] - long(fade / 2) : 0;
        if (k > 0) {
            const Piece& b = pieces[k - 1];
            const long fadeEnd = fadeStart + long(fade);
            if (!stretch.waitFor(k - 1, size_t(std::max(0L, fadeEnd - long(b.outputStart) + b.shift))) ||
                !stretch.waitFor(k, size_t(std::max(0L, fadeEnd - long(p.outputStart) + maxShift))))
                break;
            matchJoin(stretch, pieces, k, joins[k], fade, maxShift, channels);
        }
        const bool last = k + 1 == pieces.size();
        const long end = last ? LONG_MAX : joins[k + 1] - long(fade / 2);
        while (o < end) {
            // Frames of this piece from o that every channel holds (all the rest once ended).
            const long index = o - long(p.outputStart) + p.shift;
            if (!stretch.waitFor(k, size_t(std::max(0L, index + 1)))) break;
            bool ended = false;
            const long held = long(stretch.held(k, &ended));
            long n = std::min<long>(long(kBlockFrames), held - index);
            if (!last) n = std::min(end - o, ended ? long(kBlockFrames) : n);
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
        }
        if (stretch.stopped()) break;
        if (k > 0) stretch.release(k - 1);
    }
    if (stretch.failed()) return MCAudioStretchResult::Failed;
    if (stretch.stopped()) return MCAudioStretchResult::Stopped;
    return MCAudioStretchResult::Done;
}
