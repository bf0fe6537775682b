// plat::Movie: the one reader of movie files for the whole system (FFmpeg's libavformat,
// libavcodec and libswscale underneath).
//
// A movie is its best video stream.  Opening lists the start time of every frame from the
// stream's packets, without decoding: packets the container marks as discarded (before an edit
// list's start) are skipped, each packet gives its presentation time (its decoding time when it
// has none; when only some packets have one, as MPEG-4 in AVI gives none to B-frames, FFmpeg's
// generated presentation times fill in the others), the times are sorted with duplicates
// removed, and the first frame starts at exactly zero.  When no packet has one and the codec
// reorders pictures (H.264 with B-frames in AVI), the decoding times list the frames and the
// decoded pictures are counted in their order of output from a key frame: after a seek, the
// leading pictures of its GOP (when it is open) and then its own picture must come out first,
// else the reader seeks one key frame further back; a picture lost to damaged data shifts the
// pictures after it in its GOP by one.  Times are counted in the stream's own time base: a
// time base num/den becomes the time scale den and values in units of 1/den (a
// stream without a usable time base is counted in 1/90000 s).
//
// Pictures: frameAtIndex() decodes exactly the frame that starts at frameTimes()[k] by seeking
// to the key frame at or before it and decoding forward; reading in order decodes forward only.
// Frames decoded on the way are kept (as decoder frames, not converted) in a cache with a
// byte budget (the frames of the GOP being read and of the one before), so stepping backward
// frame by frame costs one conversion per step instead of a GOP.  The decoders' pictures are
// made in the movie's own pool of picture memory: a frame the cache lets go is the memory of
// the next one decoded, so a reading that has filled the budget goes on in the memory it
// has, whoever reads and however fast.  A worker thread of the movie decodes ahead of the
// requests: a few frames beyond the last one when frames are read in order; when they are
// read backward, the GOP before the cached frames with a second reader of its own (only its
// tail when the whole does not fit the budget, the rest in later passes as the steps free
// room).  A request for a frame that pass is about to give waits for it, and never decodes
// that GOP itself as well: a step waits at most one decoding of its GOP.  The second reader
// is made from the first one's opening (the file is not probed again unless its container
// names its streams only in its packets); its decoder goes when it has no pass to make, the
// reader itself at the first request that is not a step back.
// Frames come as plat::PixelBuffer of pixel format 32 (bytes A,R,G,B, alpha 255, rows a
// multiple of 16 bytes), row 0 the top row of the picture, at the natural size (sample aspect
// ratio applied, rotation applied), from a pool owned by the movie.  The YUV matrix and range are the
// stream's; an unset matrix means BT.709 above 576 lines and BT.601 otherwise, an unset range
// means limited (video) range (the number of lines counted before rotation).  Planar 4:2:0
// pictures are converted in bands of 16 rows (up to four parts of the picture at once, no more
// than the processors; one for pictures under 640x480), turned ones whole before they are
// turned; a decoded frame can also be taken before its conversion (decodedFrameAtIndex) and
// read in bands on any thread, byte for byte the same rows, whatever the rotation.  A movie
// that keeps them (setKeepsNativeOrder) gives each picture the same rows in the order B,G,R,A
// as well (PixelBuffer::nativeOrder), for the screen.  Planar 4:2:0 pictures with non-square
// pixels are scaled across to the natural width (bilinear, each plane on its own) and
// converted in the same pass, band by band, in two parts at once; other scaled pictures are
// converted in one slice per processor (up to 8).  The parts run on the calling thread and
// plat::sharedPool() (parallelFor); the worker is a plat::CancellableWorker.
//
// Rotation: a display matrix that turns by a multiple of 90 degrees is honoured (the natural
// size is swapped for 90 and 270, pictures are turned upright).  Any other display matrix
// (mirrored, skewed, other angles) is refused: open() fails and says so.
//
// Threads: every method may be called from any thread (the system decodes on the main
// thread; the movie's own worker decodes ahead).  Locks, in this order: conversion (one caller
// converts at a time), decoder, cache (held briefly; a request whose frame is cached never
// waits for the decoder); the converters of bands have a lock of their own, held only to take
// or give back one.  The fixed facts (frame times, sizes, path) never change after
// open() and are read without a lock.  Each Movie has its own cache budget: open a file once
// and share the object.
#pragma once

#include "platform/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class Movie : public std::enable_shared_from_this<Movie> {
public:
    static constexpr size_t kDefaultCacheBytes = size_t(512) << 20;
    // The cache budget of movies opened without options (the application's setting);
    // kDefaultCacheBytes until set.  Any thread.
    static void setDefaultCacheBytes(size_t bytes);
    static size_t defaultCacheBytes();

    struct Options {
        // Upper bound of decoded frames kept for backward steps and revisits, in bytes of
        // decoder memory (a 1080p 4:2:0 frame takes about 3 MB: 512 MB hold 170 of them, two
        // GOPs of 60 frames, or the frames left to show of a GOP of 250 and the tail of the one
        // before).  The movie's picture memory is this and the few pictures its decoders hold
        // (Stats::pictureMemoryBytes).  0 keeps nothing and decodes nothing ahead.
        size_t cacheBytes = kDefaultCacheBytes;
        // Decoder threads; 0 lets FFmpeg choose (one per processor and one).  The second
        // decoder, for stepping backward, takes as many.
        int threads = 0;
    };

    // Opens the movie at `path`, lists its frame times and decodes from the start until a
    // picture comes out (the first frame's, kept for the first request).  Returns null on
    // failure and puts a message naming the file and the cause into *error (e.g. "Could not
    // open movie \"/x.mov\": Invalid data found when processing input"; a file none of whose
    // frames decode: "its frames cannot be decoded"; a file declaring more streams than
    // FFmpeg's limit of 1000: "it has more than 1000 streams..."); also logs it.
    static std::shared_ptr<Movie> open(const std::string& path, std::string* error = nullptr);
    static std::shared_ptr<Movie> open(const std::string& path, const Options& options,
                                       std::string* error = nullptr);

    ~Movie();
    Movie(const Movie&) = delete;
    Movie& operator=(const Movie&) = delete;

    // --- Set at open, read anywhere without locking.
    const std::string& path() const;
    // Units per second of every time of this movie (positive).
    int32_t timeScale() const;
    // Start of each frame in timeScale() units: strictly increasing, the first exactly 0.
    const std::vector<int64_t>& frameTimes() const;
    size_t frameCount() const { return frameTimes().size(); }
    // Duration of frame k in timeScale() units: the next start minus this one; the last frame
    // lasts until the stream's end as the container states it, else its packet's duration,
    // else the mean frame spacing (one second for a single frame without any duration).
    // 0 for an index out of range.
    int64_t frameDuration(size_t index) const;
    // End of the last frame in timeScale() units.
    int64_t duration() const;
    // Index of the frame shown at `value`/`scale` seconds: the last frame starting at or before
    // it; -1 before the first frame or for a non-positive scale.
    long frameIndexAtTime(int64_t value, int32_t scale) const;
    // Whether frame k is a key frame (decodable without earlier frames).
    bool isKeyFrame(size_t index) const;

    // Stored picture size before aspect and rotation.
    int codedWidth() const;
    int codedHeight() const;
    // The size of the pictures delivered: sample aspect ratio applied to the width, then
    // swapped when the rotation is 90 or 270.
    int naturalWidth() const;
    int naturalHeight() const;
    // Clockwise rotation applied to the stored pictures to show them upright: 0, 90, 180, 270.
    int rotation() const;
    // Name of the video codec ("h264").
    std::string codecName() const;
    bool hasAudio() const;

    // --- Decoding (locks).
    // The picture of frame k, exactly.  When frame k cannot be decoded (damaged data), the
    // closest earlier picture that could be decoded on the way is returned and the failure is
    // logged; null when nothing at all could be decoded or k is out of range.
    PixelBufferRef frameAtIndex(size_t index);
    // The picture shown at `value`/`scale` seconds (frameIndexAtTime, clamped to the first
    // frame); null as frameAtIndex.
    PixelBufferRef frameAtTime(int64_t value, int32_t scale);

    // A decoded frame before its conversion to ARGB, for readers that want something else than
    // the whole ARGB picture (the point tracker keeps one grey byte per pixel).  Holding one
    // keeps the decoder's memory of that frame (about 3 MB at 1080p) and the movie alive.
    class DecodedFrame {
    public:
        ~DecodedFrame();
        // The rows of A,R,G,B bytes: `count` rows from row `first` (counted from the top),
        // `bytesPerRow` apart, valid during the call only.
        using RowConsumer = std::function<void(const uint8_t* rows, size_t bytesPerRow, int first, int count)>;
        // Hands the picture to `consume` in bands of rows from the top, on the calling thread,
        // byte for byte the rows frameAtIndex delivers for this frame.  Planar 4:2:0 pictures of
        // an even height at the natural height, upright and not deinterlaced, are converted band
        // by band into a small buffer that stays in the processor's cache (no full-size picture
        // is made); others are converted whole first and handed over as one band.  Any thread,
        // several at once.  Returns false (logged) when the picture cannot be converted; bands
        // already handed over stay handed over.
        bool readRows(const RowConsumer& consume) const;
        // The same for the rows from `first` to `first + count` only (clamped to the picture):
        // bands of 16 rows starting at `first` rounded down to a multiple of 16, so parts that
        // start on such multiples never overlap.  Several threads may each read their own part
        // of one frame at once.  A picture that is not converted in bands is converted whole
        // by each call and only the asked rows are handed over.
        bool readRows(const RowConsumer& consume, int first, int count) const;
        // Whether the picture is converted band by band: reading it in parts on several threads
        // then costs no more than reading it whole.
        bool convertsInBands() const;
        // The index of the frame whose picture this is (an earlier one when the asked frame
        // was damaged, as frameAtIndex does).
        size_t index() const { return index_; }
        // The size of the rows handed over: the movie's natural size.
        int width() const;
        int height() const;

    private:
        friend class Movie;
        struct Data;
        DecodedFrame(std::unique_ptr<Data> data, size_t index);
        std::unique_ptr<Data> data_;
        size_t index_;
    };
    // Frame k decoded as frameAtIndex decodes it (the same cache, read-ahead and fallback to the
    // closest earlier picture on damage), not converted.  Null as frameAtIndex.  Reading frames
    // in order through this keeps the decoder reading ahead as frameAtIndex does.
    std::shared_ptr<const DecodedFrame> decodedFrameAtIndex(size_t index);

    // Drops every cached decoded frame (memory pressure, tests).
    void purgeCache();
    // Whether interlaced pictures (both fields woven into one frame) are delivered
    // deinterlaced: each row blended with its neighbours (1/4, 1/2, 1/4), so moving edges show
    // no combs.  Progressive pictures are never changed.  Off after open.
    void setDeinterlace(bool deinterlace);
    bool deinterlace() const;
    // Whether pictures from frameAtIndex carry their rows in B,G,R,A order as well
    // (PixelBuffer::nativeOrder), written by the converter, for a view that draws them without
    // reordering bytes on its own thread.  It costs a second picture's memory and writes per
    // frame, so it is off after open and only a movie that is shown turns it on.
    void setKeepsNativeOrder(bool keeps);
    bool keepsNativeOrder() const;

    // Counters for tests and benches (since open).
    struct Stats {
        uint64_t seeks = 0;           // container seeks performed
        uint64_t framesDecoded = 0;   // pictures that came out of the decoder
        uint64_t cacheHits = 0;       // requests served from the cache without decoding
        // Times the file's streams were probed (decoding a little of each to learn its
        // parameters): once at open; the second reader for stepping backward repeats it only
        // for a container that names its streams nowhere but in its packets.
        uint64_t streamProbes = 0;
        size_t cachedBytes = 0;       // decoder memory of the frames cached now
        // Memory the decoders' pictures have now, cached, in flight, held by callers or free for
        // the next picture: at most the budget and the few pictures outside the cache.
        size_t pictureMemoryBytes = 0;
    };
    Stats stats() const;

private:
    struct Impl;
    explicit Movie(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using MovieRef = std::shared_ptr<Movie>;

}  // namespace plat
