// EXMovieBuilder2: writes one H.264 video track into a movie that the caller opened for
// writing.  The caller hands it one picture and one duration per frame; the writer keeps the
// display times itself.  With multipass settings (and multipass permitted) the caller runs the
// frames once per pass and the writer checks that the later pass repeats the first pass's
// timing.
//
// Calling order: setPermitsMultipass (optional); requestCodec (optional);
// beginWithWritableMovie; then per pass (only when isMultipass): beginPass, for every frame
// passRequiresImage + appendImage, endPass, while needsAnotherPass; without multipass the
// frames are appended directly.  endMovie completes the file.
//
// Settings: "h264onepass.settings" of the bundle "OstrelResources" (plat::VideoCompressionSettings
// text) until a compression dialog replaces them; they are kept from one movie to the next.
// The dialog belongs to the window layer, which installs it with setCompressionDialog().
//
// Pictures: ARGB pixel buffers (pixel format 32) of exactly the movie's size, row 0 at the top,
// or filter images rendered into such buffers.  Alpha is not stored: a premultiplied picture
// shows as composited over black.  No colour matching is done: pictures are taken to be in the
// movie's video colour space already.
//
// Errors: programming errors raise EXException (NSInvalidArgumentException "nil movie",
// "bad size", "bad time scale", "image size differs from the movie",
// "duration incoherent with first pass"; NSInternalInconsistencyException with an empty
// reason for calls out of order).  Encoding and writing failures are logged and the work goes
// on; endMovie reports whether the file was completed.
//
// Threads: every call that changes the writer comes from one thread at a time (the export
// hands each step to the main thread); isMultipass and needsAnotherPass may be asked from
// the export's worker between steps.
#pragma once

#include "Ostrel/EXTimebase.h"

#include "platform/FilterImage.h"
#include "platform/PixelBuffer.h"
#include "platform/WritableMovie.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class EXMovieBuilder2 {
public:
    // Shows the compression settings (the text of a settings file) for editing; returns the
    // new text, or nullopt when the user cancelled.
    using CompressionDialog = std::function<std::optional<std::string>(const std::string& current)>;
    // Installed by the window layer (main thread); an empty function removes it.
    static void setCompressionDialog(CompressionDialog dialog);

    EXMovieBuilder2();
    ~EXMovieBuilder2();
    EXMovieBuilder2(const EXMovieBuilder2&) = delete;
    EXMovieBuilder2& operator=(const EXMovieBuilder2&) = delete;

    void setPermitsMultipass(bool permits) { permitsMultipass_ = permits; }
    bool permitsMultipass() const { return permitsMultipass_; }
    // 0: standard-definition colour (tags 6/1/6, BT.601 matrix); any other value HD (1/1/1).
    void setColorTag(uint32_t tag) { colorTag_ = tag; }
    uint32_t colorTag() const { return colorTag_; }

    // Shows the compression dialog.  A cancelled dialog (or none installed) keeps the settings
    // in force; the next movie then rebuilds its options from them.
    void requestCodec();
    void chooseCodec() { requestCodec(); }
    // The settings a new writer starts from: the bundle's settings file, or the built-in
    // defaults (logged) where it is missing or refused.
    static plat::VideoCompressionSettings defaultSettings();
    // What a movie is encoded with under `settings`: one pass unless multipass is permitted,
    // and a key frame at least every 30 frames whatever the settings say.
    static plat::VideoCompressionSettings sessionOptionsFor(plat::VideoCompressionSettings settings,
                                                            bool permitsMultipass);
    // The kept settings text (empty until the first movie or dialog).
    std::string settingsData() const { return settingsData_.value_or(std::string()); }

    // Starts a movie of floor(width) x floor(height) pictures in units of 1/timeScale s.
    void beginWithWritableMovie(const std::shared_ptr<plat::WritableMovie>& movie, double width,
                                double height, uint32_t timeScale);
    // Creates the file at `path` and begins with it; a file that cannot be created is logged
    // ("Could not create movie: ...") and nothing more happens.
    void beginMovieAtPath(const std::string& path, double width, double height, uint32_t timeScale);

    bool isMultipass() const { return multipass_; }
    // Raises NSInternalInconsistencyException when the movie is not multipass.
    bool needsAnotherPass() const;
    // Always true: every pass of the encoder takes the pictures.
    bool passRequiresImage() const;
    void beginPass();
    void endPass();
    // Appends a picture shown for `duration` time-scale units.
    void appendImage(const plat::PixelBufferRef& image, uint64_t duration);
    // Renders the filter image's rectangle (0, 0, width, height) into a pixel buffer of the
    // movie's size (pictures outside it are cut, missing parts transparent black) and appends
    // it; a nil image raises as a null buffer does.
    void appendImage(const plat::FilterImage& image, uint64_t duration);
    // Completes the track and the file and releases the session.  Returns false (logged) when
    // the file could not be completed; true also when no movie was begun.
    bool endMovie();

    // The display times of the first pass, as a list timebase (null outside a movie).
    std::shared_ptr<EXTimebase> frameTimes() const { return frameTimes_; }

private:
    void setupCompressionSessionOptions(bool showDialog);
    void prepareCompressionSession();
    void startEncoder(plat::VideoEncoder::Pass pass);
    void handlePacket(AVPacket* packet);
    void cleanupCompressionSession();
    void removeStatsFiles();

    // --- Kept from one movie to the next (main thread)
    bool permitsMultipass_ = false;
    uint32_t colorTag_ = 0;
    std::optional<std::string> settingsData_;

    // --- One movie (main thread; multipass_ and done_ also read by the export's worker)
    std::optional<plat::VideoCompressionSettings> sessionOptions_;
    bool session_ = false;
    std::shared_ptr<plat::WritableMovie> movie_;
    std::shared_ptr<EXTimebase> frameTimes_;
    std::unique_ptr<plat::VideoEncoder> encoder_;
    std::shared_ptr<plat::PixelBufferPool> pool_;  // buffers that filter images render into
    std::string statsPath_;
    int track_ = -1;
    bool trackFailed_ = false;
    uint32_t width_ = 0, height_ = 0, timeScale_ = 0;
    uint64_t displayTime_ = 0;
    uint32_t frameIndex_ = 0;
    uint32_t passCount_ = 0;
    uint32_t passModeFlags_ = 0;  // 1: the pass outputs encoded frames
    std::atomic<bool> multipass_{false};
    std::atomic<bool> done_{false};
    bool inPass_ = false;
};
