// MCMovieAudioRenderer: writes the sound of an export.  It extracts the source movie's sound as
// planar float samples, time-stretches it with the Rubber Band Library along the speed curve
// when the document retimes (offline: one study pass over the whole sound, then processing),
// encodes it with the sound compression settings (by default "aac-128kbit-stereo.settings" of
// the application's resources: AAC at 128 kbit/s, two channels) and adds it as a new sound
// track to the export's temporary movie.
//
// The destination movie: when it has not written anything yet (an export without picture),
// the sound track goes straight into it and the export finishes it; otherwise (the picture is
// written and the movie finished) the sound is encoded into a file beside it and, at the end,
// both are remuxed into the movie's file, which then holds the picture and the new sound track.
//
// Work: renderAudioToMovie() prepares everything, starts a reading thread and runs the first
// slice.  The reading thread decodes the sound and, when stretching, studies all of it (kept in
// memory when it is not very long) and then stretches it; it hands blocks of samples on through
// a short queue.  The main thread encodes and writes them in slices of at most half a second of
// output or a few milliseconds, each posting the next on the main run loop, so the interface
// keeps working in between.  At most 4096 sample frames move per extraction, study, process or
// retrieve call.  A second start while an export runs is refused with MCAudioRendererBusy and
// changes nothing.  The end of every export, whatever its status, is announced once to the
// delegate with that status (posted on the main thread); failures are logged too.
//
// Statuses: 0, MCAudioRendererParamErr (missing movie, no sound, unknown sound duration, too
// many channels to stretch), MCAudioRendererReadErr (the source's sound could not be decoded),
// MCAudioRendererMemFullErr, MCAudioRendererIOErr (encoding or writing failed),
// MCAudioRendererUserCanceledErr (the compression dialog was cancelled, or the export was
// stopped), MCAudioRendererBusy.
//
// Main thread only (the reading thread is private to one export).
#pragma once

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeValue.h"
#include "Sources/MCAudioStretch.h"
#include "platform/Movie.h"
#include "platform/WritableMovie.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class MCMovieSpeedWarper;
class MCMovieAudioRenderer;
namespace plat {
class SoundEncoder;
class SoundExtraction;
}

inline constexpr int MCAudioRendererNoErr = 0;
inline constexpr int MCAudioRendererParamErr = -50;
inline constexpr int MCAudioRendererIOErr = -36;
inline constexpr int MCAudioRendererReadErr = -19;
inline constexpr int MCAudioRendererMemFullErr = -108;
inline constexpr int MCAudioRendererUserCanceledErr = -128;
inline constexpr int MCAudioRendererBusy = 1000;

class MCMovieAudioRendererDelegate {
public:
    virtual ~MCMovieAudioRendererDelegate() = default;
    // `status` is 0 when the sound track was written completely.
    virtual void audioRendererDidFinishRendering(MCMovieAudioRenderer* renderer, int status) = 0;
};

// The key frames of a retimed sound: input times and the output times they map to.
struct MCAudioKeyFrames {
    std::vector<EXTime> sources;
    std::vector<EXTime> targets;
};

// Samples a time map every 0.6 s of output from 0 up to and including the output duration
// (the last sample at the duration itself), output times at scale 10000.  `ramps` are output
// intervals (seconds) where the speed changes: their ends are samples too, and inside them the
// map is sampled every 0.05 s, so that the stretcher, which runs at a constant ratio between
// two samples, follows the changing speed.
MCAudioKeyFrames mc_audio_key_frames(double outputDurationSeconds,
                                     const std::function<EXTimeValue(EXTimeValue)>& inputTimeForOutputTime,
                                     const std::vector<std::pair<double, double>>& ramps = {});
// The same over the speed warper's map and output duration, its spans of changing speed as
// the ramps, and a last key frame at the movie's end where its picture ends (the output end of
// MCMovieSpeedWarper::outputEndOfMovie), so that the sound ends with the picture.
MCAudioKeyFrames mc_audio_key_frames(const MCMovieSpeedWarper& warper);

// What the stretcher is given: the overall time ratio ((last - first target) / (last - first
// source) with at least two key frames and a source span above 0.0001 s, else 1.0) and the map
// from input to output sample frames at `sampleRate` (times truncated to frames; a later key
// on the same input frame wins; keys before time 0 are left out).
MCAudioStretchPlan mc_audio_stretch_plan(const std::vector<EXTime>& sources,
                                         const std::vector<EXTime>& targets, int sampleRate);

class MCMovieAudioRenderer {
public:
    // Shows the sound compression settings (settings text) for editing; returns the new text,
    // or nullopt when the user cancelled.  Installed by the window layer; empty removes it.
    using CompressionDialog = std::function<std::optional<std::string>(const std::string& current)>;
    static void setCompressionDialog(CompressionDialog dialog);

    // Time stretching on, no export running.
    MCMovieAudioRenderer();
    // A running export is ended (its files completed) without telling the delegate.
    ~MCMovieAudioRenderer();
    MCMovieAudioRenderer(const MCMovieAudioRenderer&) = delete;
    MCMovieAudioRenderer& operator=(const MCMovieAudioRenderer&) = delete;

    void setInputMovie(plat::MovieRef movie) { inputMovie_ = std::move(movie); }
    const plat::MovieRef& inputMovie() const { return inputMovie_; }

    // Input times and the output times they map to; lists of different lengths raise
    // NSInvalidArgumentException "must be of the same size".
    void setSourcesTimes(const std::vector<EXTime>& sources, const std::vector<EXTime>& targets);
    const std::vector<EXTime>& sourceTimes() const { return sourceTimes_; }
    const std::vector<EXTime>& targetTimes() const { return targetTimes_; }

    void setUsesTimeStretching(bool on) { usesTimeStretching_ = on; }
    bool usesTimeStretching() const { return usesTimeStretching_; }
    // Only the part from partialOffset for partialDuration (output seconds) goes into the
    // track, starting at time 0.
    void setPartialOutput(bool on) { partialOutput_ = on; }
    bool partialOutput() const { return partialOutput_; }
    void setPartialOffset(double seconds) { partialOffset_ = seconds; }
    double partialOffset() const { return partialOffset_; }
    void setPartialDuration(double seconds) { partialDuration_ = seconds; }
    double partialDuration() const { return partialDuration_; }
    void setDelegate(MCMovieAudioRendererDelegate* delegate) { delegate_ = delegate; }
    MCMovieAudioRendererDelegate* delegate() const { return delegate_; }

    // Starts an export into `movie`.  Returns 0 once it runs; MCAudioRendererParamErr for a
    // null movie; MCAudioRendererBusy while another export runs; otherwise the status of the
    // step that failed (the export is then already completed).  Without an input movie raises
    // NSInternalInconsistencyException.
    int renderAudioToMovie(const std::shared_ptr<plat::WritableMovie>& movie);
    bool isRendering() const { return busy_.load(); }
    // Ends a running export at once: the delegate is told with MCAudioRendererUserCanceledErr.
    void stopRendering();

    // Shows the compression dialog and keeps the choice for later exports.  Returns the
    // status (MCAudioRendererUserCanceledErr when cancelled or no dialog is installed).
    int requestCodec();
    // Reads the source's sound format and the compression settings (the kept ones, else the
    // application's "aac-128kbit-stereo.settings"), with the dialog when asked.  Returns the
    // status; without an input movie raises NSInternalInconsistencyException.  The preset
    // name is not used.
    int setupCodecsWithPreset(const std::string& preset, bool showDialog);
    // The compression settings text in force (empty before the first use).
    std::string settingsData() const { return settingsData_.value_or(std::string()); }

private:
    struct Export;

    int prepareAudioConverter();
    int prepareMovieAudioExtraction();
    int prepareOutputMovie();
    void prepareStretcher();
    void exportJob();
    int processAudioSlice(int64_t frames, bool* done, bool* waiting);
    int encodeFrames(float* const* buffers, long frames, bool* ended);
    void exportCompleted(bool tellDelegate, int status);
    int terminateOutputMovie();

    // --- Kept from one export to the next
    plat::MovieRef inputMovie_;
    std::vector<EXTime> sourceTimes_, targetTimes_;
    bool usesTimeStretching_ = true;
    bool partialOutput_ = false;
    double partialOffset_ = 0, partialDuration_ = 0;
    MCMovieAudioRendererDelegate* delegate_ = nullptr;
    std::optional<std::string> settingsData_;
    std::atomic<bool> busy_{false};  // the lock: tried, never waited for
    bool inJob_ = false, jobAgain_ = false;  // slices posted inline loop instead of recursing
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted slices check it

    // --- One export (null between exports)
    std::unique_ptr<Export> x_;
};
