// Sound on FFmpeg: plat::SoundExtraction (a movie's sound decoded to planar 32-bit float
// samples, libavcodec and libswresample), plat::SoundCompressionSettings (what a sound settings
// file holds) and plat::SoundEncoder (planar float samples resampled and encoded, FFmpeg's
// native "aac" encoder).
//
// Threads: an extraction and an encoder are used by one thread at a time (the system drives
// them on the main thread); nothing is shared between instances except FFmpeg's own tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct AVCodecContext;
struct AVPacket;

namespace plat {

class SoundExtraction {
public:
    // Opens the best sound track of the movie at `path`.  Returns null and puts a message
    // naming the file into *error when the file cannot be read or has no sound.
    static std::unique_ptr<SoundExtraction> open(const std::string& path,
                                                 std::string* error = nullptr);
    ~SoundExtraction();
    SoundExtraction(const SoundExtraction&) = delete;
    SoundExtraction& operator=(const SoundExtraction&) = delete;

    // Of the sound track: samples per second, its own channel count, and its duration in
    // seconds (0 when the file does not say).
    int sampleRate() const;
    int sourceChannelCount() const;
    double duration() const;

    // Channels delivered (the track's own until changed): a different count is mixed by
    // FFmpeg's standard down- and up-mix matrices.  Refused (false) for 0 or more than 64, and
    // once samples were delivered.
    bool setChannelCount(int channels);
    int channelCount() const;

    // Delivers up to `frames` sample frames, channel c into channels[c] (channelCount()
    // buffers), from the current position.  Sound time 0 is the movie's start: a track that
    // starts later is preceded by silence, samples before the start are dropped.  Returns the
    // frames delivered, 0 at the end, -1 (logged) on a read or decode failure.
    long extract(float* const* channels, long frames);
    // The last frame was delivered.
    bool isComplete() const;
    // Goes back to time 0.  Returns false (logged) when the file cannot be read again.
    bool rewind();

private:
    struct Impl;
    explicit SoundExtraction(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Sound compression settings as "key = value" lines (a '#' starts a comment).  Keys: codec
// (only "aac"), bitrate (bits per second, positive), channels (1 to 8), samplerate (samples
// per second; 0 takes the source's rate, or the encoder's nearest one above it).
struct SoundCompressionSettings {
    std::string codec = "aac";
    int64_t bitRate = 128000;
    int channels = 2;
    int sampleRate = 0;

    // Reads settings text; unknown keys are ignored, bad values refused with a message.
    static std::optional<SoundCompressionSettings> parse(const std::string& text,
                                                         std::string* error = nullptr);
    std::string serialize() const;
};

class SoundEncoder {
public:
    // An encoder of `channels`-channel sound handed in at `inputRate` samples per second.  The
    // output rate is the settings' rate, or for 0 the input rate when the encoder supports it,
    // else the nearest supported rate above it (the highest below when there is none).  Returns
    // null with *error for bad arguments or when the encoder cannot open.
    static std::unique_ptr<SoundEncoder> create(int inputRate, int channels,
                                                const SoundCompressionSettings& settings,
                                                std::string* error = nullptr);
    ~SoundEncoder();
    SoundEncoder(const SoundEncoder&) = delete;
    SoundEncoder& operator=(const SoundEncoder&) = delete;

    // Receives every encoded packet, timestamps in 1/sampleRate() units (the first ones
    // negative: the encoder's priming), duration set; valid during the call only.
    void setPacketHandler(std::function<void(AVPacket*)> handler);
    // Takes `frames` frames of planar float samples (channels() buffers).  Returns false
    // (logged) on failure.
    bool encode(const float* const* channels, long frames);
    // Encodes what is still held and drains the encoder.  Returns false (logged) on failure.
    bool finish();

    // The opened codec (for WritableMovie::addTrack).
    const AVCodecContext* context() const;
    int sampleRate() const;
    int channels() const;
    // Sample frames per encoded packet.
    int frameSize() const;

private:
    struct Impl;
    explicit SoundEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat
