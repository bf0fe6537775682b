#include "Sources/MCMovieAudioRenderer.h"

#include "Sources/MCAudioStretch.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/Log.h"
#include "platform/MainThread.h"
#include "platform/Sound.h"
#include "platform/Threads.h"

#include <rubberband/RubberBandStretcher.h>

#include <QLoggingCategory>

extern "C" {
#include <libavcodec/packet.h>
}

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr long kBlockFrames = 4096;  // the most frames any single extraction or stretch call moves
constexpr double kKeyFrameStep = 0.6;
constexpr double kRampKeyFrameStep = 0.05;
constexpr int32_t kKeyFrameTimeScale = 10000;
// The time scale of the key frame at the movie's end: every common sample rate (8000 to 192000
// per second, 44100 and its multiples too) divides it, so that the end falls on its sample.
constexpr int32_t kEndTimeScale = 705600000;
// The most channels the stretch step takes.
constexpr int kMaxStretchChannels = 16;
// Sound read ahead of the encoder: at most this many frames wait in the hand-over queue.
constexpr int64_t kQueueFrames = 8 * kBlockFrames * 8;
// The decoded sound is kept between the study and the stretch up to this many samples
// (about 256 MB); longer sounds are decoded a second time.
constexpr size_t kCacheSamples = size_t(64) << 20;
// The work of one turn of the main loop stops after this long.
constexpr auto kSliceBudget = std::chrono::milliseconds(4);

// Per-slice progress lines: debug level, off unless QT_LOGGING_RULES="tarvix.sound.debug=true".
Q_LOGGING_CATEGORY(lcSoundExport, "tarvix.sound", QtInfoMsg)

std::mutex dialogMutex;
MCMovieAudioRenderer::CompressionDialog& installedDialog() {
    static MCMovieAudioRenderer::CompressionDialog dialog;
    return dialog;
}

std::string readDefaultSettings() {
    if (auto text = plat::Bundle::mainBundle()->contentsOfResource("aac-128kbit-stereo", "settings"))
        return *text;
    plat::log("Sound settings \"aac-128kbit-stereo.settings\" are missing; using built-in defaults");
    return plat::SoundCompressionSettings{}.serialize();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key frames

MCAudioKeyFrames mc_audio_key_frames(double outputDurationSeconds,
                                     const std::function<EXTimeValue(EXTimeValue)>& inputTimeForOutputTime,
                                     const std::vector<std::pair<double, double>>& ramps) {
    const double duration = std::max(0.0, outputDurationSeconds);
    std::vector<double> times;
    for (long k = 0; double(k) * kKeyFrameStep < duration; ++k)
        times.push_back(double(k) * kKeyFrameStep);
    times.push_back(duration);
    for (const auto& [from, to] : ramps) {
        const double a = std::clamp(from, 0.0, duration), b = std::clamp(to, 0.0, duration);
        for (double t = a; t < b; t += kRampKeyFrameStep)
            times.push_back(t);
        times.push_back(b);
    }
    std::sort(times.begin(), times.end());
    // Samples closer than a millisecond are one (the stretcher needs its segments to have length).
    std::vector<double> kept;
    for (double t : times)
        if (kept.empty() || t - kept.back() >= 0.001)
            kept.push_back(t);
    kept.back() = duration;  // the last sample, dropped when it lay within a millisecond of another
    MCAudioKeyFrames frames;
    for (double s : kept) {
        EXTimeValue o = ex_time_value_from_seconds(kKeyFrameTimeScale, s);
        frames.sources.emplace_back(inputTimeForOutputTime(o));
        frames.targets.emplace_back(o);
    }
    return frames;
}

MCAudioKeyFrames mc_audio_key_frames(const MCMovieSpeedWarper& warper) {
    std::vector<std::pair<double, double>> ramps;
    for (const Parabola& p : warper.parabolas())
        if (p.r0 != p.r1)
            ramps.emplace_back(p.out0, p.out1);
    MCAudioKeyFrames frames =
        mc_audio_key_frames(ex_time_value_to_seconds(warper.outputDuration()),
                            [&warper](EXTimeValue o) { return warper.inputTimeForOutputTime(o); }, ramps);
    // The map ends where the movie's last frame starts; the picture shows that frame on, slowed
    // as the end is, to the movie's end.  A last key frame there makes the sound end with the
    // picture (beyond the last key the stretcher would run at the mean ratio of the whole map).
    std::shared_ptr<plat::Movie> movie = warper.movieParser() ? warper.movieParser()->movie() : nullptr;
    if (!movie || movie->timeScale() <= 0 || warper.parabolas().empty() || frames.sources.empty()) return frames;
    const EXTimeValue inputEnd = ex_time_value_make(movie->timeScale(), movie->duration());
    const EXTimeValue outputEnd = warper.outputEndOfMovie(kEndTimeScale);
    if (!ex_time_value_greater(inputEnd, frames.sources.back().timeValue()) ||
        !ex_time_value_greater(outputEnd, frames.targets.back().timeValue()))
        return frames;
    // Key frames closer than a millisecond are one: the end takes the place of the last.
    const double gap = ex_time_value_to_seconds(outputEnd) - ex_time_value_to_seconds(frames.targets.back().timeValue());
    if (gap < 0.001 && frames.sources.size() > 1) {
        frames.sources.pop_back();
        frames.targets.pop_back();
    }
    frames.sources.emplace_back(inputEnd);
    frames.targets.emplace_back(outputEnd);
    return frames;
}

MCAudioStretchPlan mc_audio_stretch_plan(const std::vector<EXTime>& sources,
                                         const std::vector<EXTime>& targets, int sampleRate) {
    MCAudioStretchPlan plan;
    size_t count = std::min(sources.size(), targets.size());
    if (count >= 2) {
        double sourceSpan = ex_time_value_to_seconds(sources[count - 1].timeValue()) -
                            ex_time_value_to_seconds(sources[0].timeValue());
        double targetSpan = ex_time_value_to_seconds(targets[count - 1].timeValue()) -
                            ex_time_value_to_seconds(targets[0].timeValue());
        if (sourceSpan > 0.0001) plan.timeRatio = targetSpan / sourceSpan;
    }
    for (size_t k = 0; k < count; ++k) {
        EXTimeValue s = ex_time_value_rescale(sources[k].timeValue(), sampleRate);
        EXTimeValue t = ex_time_value_rescale(targets[k].timeValue(), sampleRate);
        // Times that are not finite have no frame; frames before the start would wrap
        // around as unsigned frame numbers.
        auto frame = [](EXTimeValue v) -> int64_t {
            if (v.special == kEXTimeValueZero) return 0;
            return v.special == kEXTimeValueFinite ? v.timeValue : -1;
        };
        int64_t from = frame(s), to = frame(t);
        if (from < 0 || to < 0) continue;
        plan.keyFrameMap[size_t(from)] = size_t(to);
    }
    return plan;
}

// ---------------------------------------------------------------------------------------------
// One export

// Samples handed from the reading thread to the main thread: planar, channel c at c x frames.
struct SoundBlock {
    std::vector<float> samples;
    long frames = 0;
};

struct MCMovieAudioRenderer::Export {
    std::shared_ptr<plat::WritableMovie> outputMovie;
    std::shared_ptr<plat::WritableMovie> sink;  // the output movie itself, or the file beside it
    std::string sidePath;                       // that file, when used
    int track = -1;
    std::unique_ptr<plat::SoundExtraction> extraction;
    std::unique_ptr<plat::SoundEncoder> converter;
    plat::SoundCompressionSettings settings;
    int inputRate = 0, inputChannels = 0, outputRate = 0, outputChannels = 0;
    double movieDuration = 0;
    bool conversionComplete = false;
    bool stretching = false;
    int64_t locationInFile = 0;          // packets written
    int64_t outputFramesCompleted = 0;   // sample frames written
    int64_t totalNumberOfOutputFrames = -1;
    int64_t oneSegmentOfOutputFrames = 0;
    int64_t framesDelivered = 0;         // frames handed to the converter's side of the trim
    int64_t partialStart = 0, partialEnd = -1;  // in frames of the stretched sound
    std::vector<float> extractionBuffer;
    std::vector<float*> extractionBuffList;
    bool writeFailed = false;

    // The reading thread (extraction, study and stretch) and what it hands on.
    plat::CancellableWorker reader;  // its stop request cancels the export's reading
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SoundBlock> blocks;  // guarded by mutex
    int64_t queuedFrames = 0;       // guarded by mutex
    bool readerDone = false;        // guarded by mutex
    int readerStatus = 0;           // guarded by mutex
    SoundBlock current;      // the block being encoded (main thread)
    long currentOffset = 0;  // its frames encoded so far

    MCAudioStretchPlan plan;

    int read();  // the reading thread's work; returns its status
    bool push(long frames);
    int stretchWhileDecoding();
    int stretchTogether();
};

void MCMovieAudioRenderer::setCompressionDialog(CompressionDialog dialog) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    installedDialog() = std::move(dialog);
}

MCMovieAudioRenderer::MCMovieAudioRenderer() = default;

MCMovieAudioRenderer::~MCMovieAudioRenderer() {
    if (x_) exportCompleted(false, MCAudioRendererUserCanceledErr);
}

void MCMovieAudioRenderer::stopRendering() {
    if (x_) exportCompleted(true, MCAudioRendererUserCanceledErr);
}

void MCMovieAudioRenderer::setSourcesTimes(const std::vector<EXTime>& sources,
                                           const std::vector<EXTime>& targets) {
    if (sources.size() != targets.size())
        EXException::raise(NSInvalidArgumentException, "must be of the same size");
    sourceTimes_ = sources;
    targetTimes_ = targets;
}

// ---------------------------------------------------------------------------------------------
// Compression settings

int MCMovieAudioRenderer::setupCodecsWithPreset(const std::string& /*preset*/, bool showDialog) {
    if (!inputMovie_) EXException::raise(NSInternalInconsistencyException);
    std::string error;
    std::unique_ptr<plat::SoundExtraction> extraction = plat::SoundExtraction::open(inputMovie_->path(), &error);
    if (!extraction) return MCAudioRendererParamErr;  // no sound to describe

    if (!settingsData_) settingsData_ = readDefaultSettings();
    std::optional<plat::SoundCompressionSettings> settings = plat::SoundCompressionSettings::parse(*settingsData_, &error);
    if (!settings) {
        plat::log("Sound settings could not be used (%s); using built-in defaults", error.c_str());
        settings = plat::SoundCompressionSettings{};
    }
    if (showDialog) {
        CompressionDialog dialog;
        {
            std::lock_guard<std::mutex> lock(dialogMutex);
            dialog = installedDialog();
        }
        std::optional<std::string> chosen;
        if (dialog) chosen = dialog(settings->serialize());
        else plat::log("No sound compression dialog is installed");
        if (!chosen) return MCAudioRendererUserCanceledErr;
        std::optional<plat::SoundCompressionSettings> parsed = plat::SoundCompressionSettings::parse(*chosen, &error);
        if (!parsed) {
            plat::log("Sound settings were refused (%s)", error.c_str());
            return MCAudioRendererParamErr;
        }
        settings = parsed;
        settingsData_ = settings->serialize();
    }
    if (x_) {
        x_->settings = *settings;
        x_->extraction = std::move(extraction);
        x_->inputRate = x_->extraction->sampleRate();
        x_->inputChannels = x_->extraction->sourceChannelCount();
        x_->outputChannels = settings->channels;
    }
    return MCAudioRendererNoErr;
}

int MCMovieAudioRenderer::requestCodec() {
    return setupCodecsWithPreset("aac-128kbit-stereo", true);
}

// ---------------------------------------------------------------------------------------------
// Starting

int MCMovieAudioRenderer::renderAudioToMovie(const std::shared_ptr<plat::WritableMovie>& movie) {
    if (!movie) return MCAudioRendererParamErr;
    if (!inputMovie_) EXException::raise(NSInternalInconsistencyException);
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return MCAudioRendererBusy;

    x_ = std::make_unique<Export>();
    x_->outputMovie = movie;
    int status = setupCodecsWithPreset("aac-128kbit-stereo", false);
    if (status != 0) plat::log("Could not setup codecs");
    if (status == 0) {
        status = prepareAudioConverter();
        if (status != 0) plat::log("Could not create Audio Converter");
    }
    // The stretch step takes at most 16 channels: refuse more here, before anything runs.
    if (status == 0 && usesTimeStretching_ && x_->inputChannels > kMaxStretchChannels) {
        plat::log("The sound has %d channels; at most %d can be time-stretched", x_->inputChannels,
                  kMaxStretchChannels);
        status = MCAudioRendererParamErr;
    }
    if (status == 0) {
        x_->movieDuration = x_->extraction->duration();
        status = prepareMovieAudioExtraction();
    }
    if (status == 0) status = prepareOutputMovie();
    if (status != 0) {
        exportCompleted(true, status);
        return status;
    }

    try {
        prepareStretcher();
    } catch (const std::bad_alloc&) {
        exportCompleted(true, MCAudioRendererMemFullErr);
        return MCAudioRendererMemFullErr;
    }
    Export& x = *x_;
    x.totalNumberOfOutputFrames = x.movieDuration != 0 ? int64_t(x.movieDuration * x.outputRate) : -1;
    x.oneSegmentOfOutputFrames = int64_t(x.outputRate * 0.5);
    if (x.totalNumberOfOutputFrames < 0) {
        exportCompleted(true, MCAudioRendererParamErr);
        return MCAudioRendererParamErr;
    }
    if (partialOutput_) {
        x.partialStart = int64_t(std::max(0.0, partialOffset_) * x.inputRate);
        x.partialEnd = x.partialStart + int64_t(std::max(0.0, partialDuration_) * x.inputRate);
    }
    x.stretching = usesTimeStretching_;
    try {
        x.extractionBuffer.assign(size_t(kBlockFrames) * size_t(x.inputChannels), 0.f);
        for (int c = 0; c < x.inputChannels; ++c)
            x.extractionBuffList.push_back(x.extractionBuffer.data() + size_t(c) * kBlockFrames);
    } catch (const std::bad_alloc&) {
        exportCompleted(true, MCAudioRendererMemFullErr);
        return MCAudioRendererMemFullErr;
    }
    Export* e = &x;
    x.reader.start([e] {
        int status;
        try {
            status = e->read();
        } catch (const std::bad_alloc&) {
            status = MCAudioRendererMemFullErr;
        } catch (const std::exception& ex) {
            plat::log("The sound could not be read: %s", ex.what());
            status = MCAudioRendererReadErr;
        }
        {
            std::lock_guard<std::mutex> lock(e->mutex);
            e->readerDone = true;
            e->readerStatus = status;
        }
        e->changed.notify_all();
    });
    exportJob();
    return MCAudioRendererNoErr;
}

int MCMovieAudioRenderer::prepareAudioConverter() {
    Export& x = *x_;
    // The extraction delivers the encoded format's channels: the stretcher and the encoder
    // then see the same layout.
    if (x.outputChannels != x.inputChannels) x.inputChannels = x.outputChannels;
    x.converter = plat::SoundEncoder::create(x.inputRate, x.inputChannels, x.settings);
    if (!x.converter) return MCAudioRendererParamErr;
    x.outputRate = x.converter->sampleRate();
    return MCAudioRendererNoErr;
}

int MCMovieAudioRenderer::prepareMovieAudioExtraction() {
    Export& x = *x_;
    if (!x.extraction->setChannelCount(x.inputChannels)) return MCAudioRendererReadErr;
    return MCAudioRendererNoErr;
}

int MCMovieAudioRenderer::prepareOutputMovie() {
    Export& x = *x_;
    if (x.outputMovie->acceptsTracks()) {
        x.sink = x.outputMovie;
    } else {
        x.sidePath = x.outputMovie->path() + "-sound";
        std::string error;
        x.sink = plat::WritableMovie::create(x.sidePath, &error);
        if (!x.sink) return MCAudioRendererIOErr;
    }
    x.track = x.sink->addTrack(x.converter->context());
    if (x.track < 0) return MCAudioRendererIOErr;
    Export* e = &x;
    x.converter->setPacketHandler([e](AVPacket* packet) {
        int64_t frames = packet->duration;
        if (!e->sink->writePacket(e->track, packet)) {
            e->writeFailed = true;
            return;
        }
        ++e->locationInFile;
        e->outputFramesCompleted += frames;
    });
    return MCAudioRendererNoErr;
}

void MCMovieAudioRenderer::prepareStretcher() {
    Export& x = *x_;
    x.plan = mc_audio_stretch_plan(sourceTimes_, targetTimes_, x.inputRate);
}

// ---------------------------------------------------------------------------------------------
// The reading thread: decodes the source's sound and, when stretching, studies all of it and
// then stretches it; hands blocks of samples to the main thread, which encodes and writes them.

bool MCMovieAudioRenderer::Export::push(long frames) {
    if (frames <= 0) return !reader.stopRequested();
    SoundBlock block;
    block.frames = frames;
    block.samples.resize(size_t(frames) * size_t(inputChannels));
    for (int c = 0; c < inputChannels; ++c)
        std::copy(extractionBuffList[size_t(c)], extractionBuffList[size_t(c)] + frames,
                  block.samples.begin() + ptrdiff_t(c) * frames);
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return reader.stopRequested() || queuedFrames < kQueueFrames; });
    if (reader.stopRequested()) return false;
    queuedFrames += frames;
    blocks.push_back(std::move(block));
    lock.unlock();
    changed.notify_all();
    return true;
}

int MCMovieAudioRenderer::Export::read() {
    float* const* buffers = extractionBuffList.data();
    const size_t channels = size_t(inputChannels);
    if (!stretching) {
        while (!extraction->isComplete()) {
            long n = extraction->extract(buffers, kBlockFrames);
            if (n < 0) return MCAudioRendererReadErr;
            if (!push(n)) return MCAudioRendererUserCanceledErr;
        }
        return MCAudioRendererNoErr;
    }
    // A sound that fits in memory is stretched piece by piece while it is decoded; a longer one
    // is decoded twice, once for the stretcher's study and once for the stretch.
    if (extraction->duration() * inputRate * double(channels) > double(kCacheSamples)) return stretchTogether();
    return stretchWhileDecoding();
}

// The decoding on a thread of its own, the stretch on the shared pool.
int MCMovieAudioRenderer::Export::stretchWhileDecoding() {
    const size_t channels = size_t(inputChannels);
    MCSoundBuffer sound(channels);
    std::atomic<int> decoded{MCAudioRendererNoErr};
    plat::CancellableWorker decoder;
    decoder.start([&] {
        std::vector<float> samples(size_t(kBlockFrames) * channels);
        std::vector<float*> buffers(channels);
        for (size_t c = 0; c < channels; ++c) buffers[c] = samples.data() + c * size_t(kBlockFrames);
        try {
            while (!extraction->isComplete() && !decoder.stopRequested()) {
                const long n = extraction->extract(buffers.data(), kBlockFrames);
                if (n < 0) {
                    decoded = MCAudioRendererReadErr;
                    break;
                }
                sound.append(buffers.data(), size_t(n));
            }
        } catch (const std::bad_alloc&) {
            decoded = MCAudioRendererMemFullErr;
        } catch (const std::exception& e) {
            plat::log("The sound could not be read: %s", e.what());
            decoded = MCAudioRendererReadErr;
        }
        sound.finish();
    });
    float* const* buffers = extractionBuffList.data();
    const MCAudioStretchResult result = mc_audio_stretch(
        sound, inputRate, plan, [this, &decoded] { return reader.stopRequested() || decoded != MCAudioRendererNoErr; },
        [this, buffers](const float* const* channels, size_t frames) {
            for (int c = 0; c < inputChannels; ++c) std::copy(channels[c], channels[c] + frames, buffers[c]);
            return push(long(frames));
        });
    decoder.requestStop();
    decoder.join();
    if (decoded != MCAudioRendererNoErr) return decoded;
    switch (result) {
    case MCAudioStretchResult::Done: return MCAudioRendererNoErr;
    case MCAudioStretchResult::Stopped: return MCAudioRendererUserCanceledErr;
    case MCAudioStretchResult::Failed: return MCAudioRendererMemFullErr;
    }
    return MCAudioRendererMemFullErr;
}

// All channels through the one stretcher, the sound decoded twice (for the study, then for
// the stretch): for sounds too long to keep in memory.
int MCMovieAudioRenderer::Export::stretchTogether() {
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcher =
        mc_audio_stretcher(inputRate, size_t(inputChannels), plan);
    float* const* buffers = extractionBuffList.data();
    while (!extraction->isComplete()) {
        if (reader.stopRequested()) return MCAudioRendererUserCanceledErr;
        long n = extraction->extract(buffers, kBlockFrames);
        if (n < 0) return MCAudioRendererReadErr;
        stretcher->study(buffers, size_t(n), extraction->isComplete());
    }
    if (!extraction->rewind()) return MCAudioRendererReadErr;
    RubberBand::RubberBandStretcher& s = *stretcher;
    bool inputDone = false;
    while (true) {
        if (reader.stopRequested()) return MCAudioRendererUserCanceledErr;
        int available = s.available();
        if (available > 0) {
            long n = long(s.retrieve(buffers, size_t(std::min<long>(available, kBlockFrames))));
            if (!push(n)) return MCAudioRendererUserCanceledErr;
            continue;
        }
        if (available < 0 || inputDone) break;
        // Offline processing takes any amount; feed a block when it names none.
        size_t required = s.getSamplesRequired();
        long want = required > 0 ? long(std::min<size_t>(required, size_t(kBlockFrames))) : kBlockFrames;
        long n = extraction->extract(buffers, want);
        if (n < 0) return MCAudioRendererReadErr;
        inputDone = extraction->isComplete();
        s.process(buffers, size_t(n), inputDone);
    }
    return MCAudioRendererNoErr;
}

// ---------------------------------------------------------------------------------------------
// Slices: the main thread encodes and writes what the reading thread handed on, a few
// milliseconds per turn of the main loop.

void MCMovieAudioRenderer::exportJob() {
    // A slice posted while one runs (posting runs inline without an event loop) is run by the
    // loop below instead of nesting.
    if (inJob_) {
        jobAgain_ = true;
        return;
    }
    inJob_ = true;
    do {
        jobAgain_ = false;
        if (!x_) break;
        bool done = false, waiting = false;
        int status;
        // A slice runs from the main loop: nothing may escape it, or the export would never
        // complete and the lock would stay taken.
        try {
            status = processAudioSlice(x_->oneSegmentOfOutputFrames, &done, &waiting);
        } catch (const std::bad_alloc&) {
            status = MCAudioRendererMemFullErr;
        } catch (const std::exception& e) {
            plat::log("The sound export failed: %s", e.what());
            status = MCAudioRendererIOErr;
        }
        if (status == 0) qCDebug(lcSoundExport, "frame processed: %d", int(x_->outputFramesCompleted));
        if (status != 0 || done) {
            exportCompleted(true, status);
            break;
        }
        std::weak_ptr<int> alive = alive_;
        auto next = [this, alive] {
            if (alive.lock()) exportJob();
        };
        if (waiting) {
            // Nothing read yet: a short wait here, which ends as soon as the reading thread hands
            // on a block (a timer would let the encoder idle for its whole period each time).
            Export& x = *x_;
            std::unique_lock<std::mutex> lock(x.mutex);
            x.changed.wait_for(lock, std::chrono::milliseconds(2), [&x] { return !x.blocks.empty() || x.readerDone; });
        }
        plat::MainThread::post(next);
    } while (jobAgain_);
    inJob_ = false;
}

int MCMovieAudioRenderer::processAudioSlice(int64_t frames, bool* done, bool* waiting) {
    Export& x = *x_;
    *done = *waiting = false;
    if (!x.converter || !x.sink) {
        plat::log("The AudioConverter Object is Incorrectly Configured!\n");
        return MCAudioRendererParamErr;
    }
    // Encoded a packet's worth at a time, so that a slice ends soon after its budget.
    const long step = std::max(1, x.converter->frameSize());
    const auto start = std::chrono::steady_clock::now();
    int64_t moved = 0;
    while (moved < frames && !x.conversionComplete && std::chrono::steady_clock::now() - start < kSliceBudget) {
        bool ended = false;
        if (x.currentOffset >= x.current.frames) {
            x.current = SoundBlock();
            x.currentOffset = 0;
            {
                std::lock_guard<std::mutex> lock(x.mutex);
                if (!x.blocks.empty()) {
                    x.current = std::move(x.blocks.front());
                    x.blocks.pop_front();
                    x.queuedFrames -= x.current.frames;
                } else if (x.readerDone) {
                    if (x.readerStatus != 0) return x.readerStatus;
                    ended = true;
                } else {
                    *waiting = moved == 0;
                    break;
                }
            }
            x.changed.notify_all();
        }
        const long n = std::min(step, x.current.frames - x.currentOffset);
        if (n > 0) {
            std::vector<float*> channels(size_t(x.inputChannels));
            for (int c = 0; c < x.inputChannels; ++c)
                channels[size_t(c)] = x.current.samples.data() + ptrdiff_t(c) * x.current.frames + x.currentOffset;
            int status = encodeFrames(channels.data(), n, &ended);
            if (status != 0) return status;
            x.currentOffset += n;
        }
        if (ended) {
            if (!x.converter->finish()) return MCAudioRendererIOErr;
            x.conversionComplete = true;
        }
        if (x.writeFailed) {
            plat::log("Could not AudioConverterFillComplexBuffer()");
            return MCAudioRendererIOErr;
        }
        moved += n;
    }
    *done = x.conversionComplete;
    return MCAudioRendererNoErr;
}

// Hands the frames inside the exported part to the converter; `ended` at the end of the sound
// or of the part.
int MCMovieAudioRenderer::encodeFrames(float* const* buffers, long frames, bool* ended) {
    Export& x = *x_;
    *ended = frames == 0;
    int64_t first = x.framesDelivered, last = x.framesDelivered + frames;
    x.framesDelivered = last;
    int64_t from = std::max(first, x.partialStart);
    int64_t to = x.partialEnd >= 0 ? std::min(last, x.partialEnd) : last;
    if (x.partialEnd >= 0 && last >= x.partialEnd) *ended = true;
    if (to <= from) return MCAudioRendererNoErr;
    std::vector<const float*> part(buffers, buffers + x.inputChannels);
    for (const float*& p : part) p += from - first;
    if (!x.converter->encode(part.data(), long(to - from))) return MCAudioRendererIOErr;
    return MCAudioRendererNoErr;
}

// ---------------------------------------------------------------------------------------------
// Completion

// Completes the sound track's file; returns MCAudioRendererIOErr when it could not be written.
int MCMovieAudioRenderer::terminateOutputMovie() {
    Export& x = *x_;
    if (!x.sink) return MCAudioRendererNoErr;
    std::string error;
    bool finished = x.sink->finish(&error);
    if (!x.sidePath.empty()) {
        // The sound goes into the finished movie by a remux of both files over the movie.
        if (finished && x.locationInFile > 0)
            finished = plat::WritableMovie::flatten(x.outputMovie->path(), x.outputMovie->path(), {x.sidePath}, &error);
        x.sink.reset();
        std::error_code ec;
        fs::remove(x.sidePath, ec);
    }
    x.sink.reset();
    x.outputMovie.reset();
    return finished ? MCAudioRendererNoErr : MCAudioRendererIOErr;
}

void MCMovieAudioRenderer::exportCompleted(bool tellDelegate, int status) {
    if (!x_) return;
    // The reading thread ends first: it uses the extraction.
    x_->reader.requestStop();
    x_->changed.notify_all();
    x_->reader.join();
    int written = terminateOutputMovie();
    if (status == MCAudioRendererNoErr) status = written;
    x_.reset();  // the extraction, the converter and every buffer
    busy_ = false;
    if (status != MCAudioRendererNoErr) plat::log("The sound export ended with status %d", status);
    if (!tellDelegate || !delegate_) return;
    std::weak_ptr<int> alive = alive_;
    plat::MainThread::post([this, alive, status] {
        if (alive.lock() && delegate_) delegate_->audioRendererDidFinishRendering(this, status);
    });
}
