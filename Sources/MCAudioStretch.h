// The time stretch of a decoded sound along a time map.
//
// The finer engine of the stretcher keeps onsets where the map puts them but is slow (about 15
// times real time per channel at 48 kHz): a sound of six seconds or more is cut into pieces (of
// 1, 2, 4 and then 8 seconds, the last one taking the rest), each channel of each piece
// stretched by a task of its own on the shared pool as soon as its sound is decoded, and the
// pieces joined again.  A piece is stretched with half a second of the sound before it and a
// quarter after, with its own map pinned at both of its ends, so the stretched pieces meet where
// the map puts the cut.  The cuts lie at the quietest place near their nominal place, and each
// join is a 20 ms cross-fade after the later piece was moved (by at most 3 ms, the same for every
// channel) to where it best matches the earlier one; the fade keeps the loudness whatever the two
// pieces' likeness.  The pieces depend on the sound alone, not on the machine: the same sound
// always gives the same samples.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RubberBand {
class RubberBandStretcher;
}

// A stretch: its overall time ratio (output over input length) and the map from input to
// output sample frames that the stretcher follows.
struct MCAudioStretchPlan {
    double timeRatio = 1.0;
    std::map<size_t, size_t> keyFrameMap;
};

// Decoded sound that grows while it is read: one thread appends, any thread reads what is held.
class MCSoundBuffer {
public:
    explicit MCSoundBuffer(size_t channels);
    size_t channels() const { return channels_; }

    // The decoding thread.
    void append(const float* const* channels, size_t frames);
    void finish();  // nothing more comes

    // Frames held so far; *complete when nothing more comes.
    size_t held(bool* complete = nullptr) const;
    // Waits until more than `frames` frames are held or nothing more comes, checking `stop` now
    // and then; returns the frames held.
    size_t waitBeyond(size_t frames, const std::function<bool()>& stop) const;
    // Copies frames [from, from + n) of channel c, which must be held.
    void read(size_t c, size_t from, size_t n, float* to) const;

private:
    static constexpr size_t kChunkFrames = size_t(1) << 16;
    const size_t channels_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grew_;
    std::vector<std::vector<std::unique_ptr<float[]>>> chunks_;  // per channel; guarded by mutex_
    size_t frames_ = 0;                                          // guarded by mutex_
    bool complete_ = false;                                      // guarded by mutex_
};

// The stretcher of `channels` channels that follows the plan.
std::unique_ptr<RubberBand::RubberBandStretcher> mc_audio_stretcher(int sampleRate, size_t channels,
                                                                    const MCAudioStretchPlan& plan);

// Output sample frame of input frame `input` under `plan` for a sound of `total` frames: the
// keys joined by straight lines, from (0, 0) to (total, total x the overall ratio).
double mc_audio_mapped_frame(const MCAudioStretchPlan& plan, size_t total, double input);

// Where a whole sound is cut: the first frame of every piece after the first (empty for a sound
// that is stretched whole).
std::vector<size_t> mc_audio_piece_cuts(const MCSoundBuffer& sound, int sampleRate);

enum class MCAudioStretchResult { Done, Stopped, Failed };

// Stretches `sound` at `sampleRate` along `plan`, while it is decoded.  Hands the result on in
// order through `emit` (one pointer per channel, at most 4096 frames a call; it returns false to
// stop), and checks `stopRequested` while it works.  Failed: a stretcher failed (out of memory).
MCAudioStretchResult mc_audio_stretch(const MCSoundBuffer& sound, int sampleRate, const MCAudioStretchPlan& plan,
                                      const std::function<bool()>& stopRequested,
                                      const std::function<bool(const float* const*, size_t)>& emit);
