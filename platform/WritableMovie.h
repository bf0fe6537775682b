// Writing movies on FFmpeg: plat::VideoCompressionSettings (what a settings file holds),
// plat::VideoEncoder (libx264 fed with ARGB pixel buffers, one or two passes) and
// plat::WritableMovie (a MOV container on disk that takes encoded packets).
//
// The writer is ready for more than one track: every track is added with addTrack() before
// the first packet is written (the container's header goes out with the first packet), and
// packets of all tracks go through writePacket(), which interleaves them.  A sound track that
// is only known after the video has been written is added by flatten(), which copies the
// tracks of the written movie and of further files into the final file.
//
// Ownership: a pixel buffer handed to encode() is only read during the call.
//
// Threads: an encoder and a movie are used by one thread at a time (the system drives them on
// the main thread); nothing is shared between instances except FFmpeg's own tables.
#pragma once

#include "platform/PixelBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVPacket;

namespace plat {

// The compression settings of a movie export, stored as "key = value" lines (a '#' starts a
// comment).  Keys: codec (only "h264"), passes (1 or 2), bitrate (bits per second; 0 means
// constant quality), quality (x264's constant rate factor, 0-51, lower is better), preset
// (x264's speed preset), keyint (largest key-frame interval in frames).
struct VideoCompressionSettings {
    std::string codec = "h264";
    int passes = 1;
    int64_t bitRate = 0;
    double quality = 18.0;
    std::string preset = "medium";
    int keyFrameInterval = 30;

    // Reads settings text; unknown keys are ignored (newer files), bad values refused.
    // Returns nullopt and puts a message into *error on a bad value; two passes need a
    // positive bitrate.
    static std::optional<VideoCompressionSettings> parse(const std::string& text,
                                                         std::string* error = nullptr);
    std::string serialize() const;
};

class VideoEncoder {
public:
    // Which pass of the encoding this encoder runs.  The first of two passes only writes
    // x264's statistics to statsPath; the final pass reads them.
    enum class Pass { Single, First, Final };
    // Colour of the stored video: SD tags primaries/transfer/matrix 6/1/6 (BT.601 matrix),
    // HD 1/1/1 (BT.709 matrix).  Both limited range and progressive.
    enum class Colour { SD, HD };

    // An encoder of width x height pictures (even sizes are not required: odd ones are padded
    // by the encoder's chroma rounding) in units of 1/timeScale s.  The codec itself opens at
    // the first frame, whose duration gives the frame rate the rate control assumes.  Returns
    // null with *error for a bad size, scale or settings.
    static std::unique_ptr<VideoEncoder> create(int width, int height, int32_t timeScale,
                                                const VideoCompressionSettings& settings,
                                                Pass pass, Colour colour,
                                                const std::string& statsPath,
                                                std::string* error = nullptr);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Receives every encoded packet (timestamps in 1/timeScale units, duration set), in
    // decoding order; the packet belongs to the encoder and is only valid during the call.
    void setPacketHandler(std::function<void(AVPacket*)> handler);

    // Encodes an ARGB picture (pixel format 32, the encoder's size) shown at `displayTime`
    // for `duration` (both in 1/timeScale units; times strictly increasing).  Returns false
    // and logs when the encoder refuses the frame or cannot open.
    bool encode(const PixelBuffer& picture, int64_t displayTime, int64_t duration);
    // Drains the frames the encoder still holds.  Returns false and logs on failure.
    bool finish();

    // The opened codec (for WritableMovie::addTrack); null before the first frame.
    const AVCodecContext* context() const;
    // Opens the codec now with the frame rate timeScale/frameDuration when it is not open yet
    // (a movie whose tracks must be known before any frame).  Returns false on failure.
    bool open(int64_t frameDuration);
    int width() const;
    int height() const;
    int32_t timeScale() const;
    Pass pass() const;

private:
    struct Impl;
    explicit VideoEncoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class WritableMovie {
public:
    // Creates the file at `path` for writing, replacing any file there.  The container is
    // chosen by the file name's extension; a name without a known one (e.g. "x.mov-temp") is
    // written as MOV.  Returns null and puts a message naming the file into *error.
    static std::unique_ptr<WritableMovie> create(const std::string& path,
                                                 std::string* error = nullptr);
    ~WritableMovie();  // an unfinished movie is finished (its file stays usable)
    WritableMovie(const WritableMovie&) = delete;
    WritableMovie& operator=(const WritableMovie&) = delete;

    const std::string& path() const;
    // Whether addTrack() can still succeed: no packet written yet and not finished.
    bool acceptsTracks() const;

    // Adds a track that takes the packets of an opened encoder, with the encoder's time base
    // (a video track keeps it as its time scale).  Returns the track number, or -1 (logged)
    // after the first packet or on failure.
    int addTrack(const AVCodecContext* encoder);
    // Writes one packet of a track; timestamps in the encoder's time base.  Returns false and
    // logs on failure (the packet is then missing from the file).
    bool writePacket(int track, AVPacket* packet);
    // Completes the file (its index).  Returns false and puts a message into *error on a
    // write failure.  A second call does nothing and returns the first result.
    bool finish(std::string* error = nullptr);
    // The first failure to write this movie so far (naming the file and the cause), or empty
    // while everything was written.
    std::string writeError() const;

    // Copies every track of `source`, followed by every track of each file of `extraTracks`,
    // into `destination` without re-encoding, index first.  Writes a temporary file beside the
    // destination and renames it, so a failure never leaves a half file under the name.
    // Returns false and puts a message into *error on failure.
    static bool flatten(const std::string& source, const std::string& destination,
                        const std::vector<std::string>& extraTracks = {},
                        std::string* error = nullptr);

private:
    struct Impl;
    explicit WritableMovie(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat
