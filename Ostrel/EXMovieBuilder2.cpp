/*
 * Turns a run of pictures into H.264 packets and passes them to the movie. Beginning a movie fixes
 * its size, time scale and session options; appendImage feeds the encoder, whose packets come back
 * through handlePacket and are written only in a pass that outputs frames. With multipass, the
 * first pass records the frame times and fills a statistics file, and the final pass is checked
 * against those times. endMovie has to run before another movie can begin, because it releases the
 * session.
 */
#include "Ostrel/EXMovieBuilder2.h"

#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kPassOutputsFrames = 1;
// The largest key-frame interval of every export, whatever the settings say.
constexpr int kMaxKeyFrameInterval = 30;

// Guards the function returned by installedDialog(), which hands out a plain reference, so callers
// hold this lock while they use it.
std::mutex dialogMutex;
EXMovieBuilder2::CompressionDialog& installedDialog() {
    static EXMovieBuilder2::CompressionDialog dialog;
    return dialog;
}

// Returns text that is not yet checked; parseOrDefaults decides whether it can be used. The
// fallback is serialized too, so callers get settings text in either case.
std::string readDefaultSettings() {
    plat::BundleRef bundle = ex_bundleNamed("OstrelResources");
    if (auto text = bundle ? bundle->contentsOfResource("h264onepass", "settings") : std::nullopt)
        return *text;
    plat::log("Compression settings \"h264onepass.settings\" are missing; using built-in defaults");
    return plat::VideoCompressionSettings{}.serialize();
}

// The settings of a settings text, or the built-in defaults (logged) where it is refused.
plat::VideoCompressionSettings parseOrDefaults(const std::string& text) {
    std::string error;
    if (std::optional<plat::VideoCompressionSettings> settings =
            plat::VideoCompressionSettings::parse(text, &error))
        return *settings;
    plat::log("Compression settings could not be used (%s); using built-in defaults", error.c_str());
    return plat::VideoCompressionSettings{};
}

}  // namespace

plat::VideoCompressionSettings EXMovieBuilder2::defaultSettings() {
    return parseOrDefaults(readDefaultSettings());
}

// For example, 2 passes and an interval of 250 become 1 pass and 30 when multipass is not
// permitted; an interval of 12 stays 12.
plat::VideoCompressionSettings EXMovieBuilder2::sessionOptionsFor(plat::VideoCompressionSettings settings,
                                                                  bool permitsMultipass) {
    if (!permitsMultipass) settings.passes = 1;
    settings.keyFrameInterval = std::min(settings.keyFrameInterval, kMaxKeyFrameInterval);
    return settings;
}

void EXMovieBuilder2::setCompressionDialog(CompressionDialog dialog) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    installedDialog() = std::move(dialog);
}

EXMovieBuilder2::EXMovieBuilder2() = default;

EXMovieBuilder2::~EXMovieBuilder2() {
    // A movie still open is completed so its file stays readable.
    if (movie_) endMovie();
    removeStatsFiles();
}

// Fills sessionOptions_ from the kept settings text. Without the dialog there is no early return,
// so the options are set when it ends, and prepareCompressionSession relies on that. With the
// dialog, a cancelled or refused edit leaves them empty, and settingsData_ keeps the previous
// text.
void EXMovieBuilder2::setupCompressionSessionOptions(bool showDialog) {
    sessionOptions_.reset();
    if (!settingsData_) settingsData_ = readDefaultSettings();

    plat::VideoCompressionSettings settings = parseOrDefaults(*settingsData_);

    if (showDialog) {
        CompressionDialog dialog;
        {
            // The dialog is copied under the lock and run after its release, so a long edit blocks
            // nobody and the dialog may itself call setCompressionDialog without a deadlock.
            std::lock_guard<std::mutex> lock(dialogMutex);
            dialog = installedDialog();
        }
        std::optional<std::string> chosen;
        if (dialog) {
            chosen = dialog(settings.serialize());
        } else {
            plat::log("No compression dialog is available; the settings stay as they are");
        }
        if (!chosen) return;  // cancelled: settings kept, options rebuilt by the next movie
        std::string error;
        std::optional<plat::VideoCompressionSettings> edited =
            plat::VideoCompressionSettings::parse(*chosen, &error);
        if (!edited) {
            plat::log("The chosen compression settings were refused: %s", error.c_str());
            return;
        }
        settings = *edited;
    }

    // The text is stored before sessionOptionsFor limits it. A choice of 2 passes therefore
    // survives while multipass is not permitted, and takes effect for a later movie once it is.
    settingsData_ = settings.serialize();
    sessionOptions_ = sessionOptionsFor(settings, permitsMultipass_);
}

void EXMovieBuilder2::requestCodec() { setupCompressionSessionOptions(true); }

void EXMovieBuilder2::beginMovieAtPath(const std::string& path, double width, double height,
                                       uint32_t timeScale) {
    std::string error;
    std::shared_ptr<plat::WritableMovie> movie = plat::WritableMovie::create(path, &error);
    if (!movie) {
        plat::log("Could not create movie: %s", error.c_str());
        return;
    }
    beginWithWritableMovie(movie, width, height, timeScale);
}

// The arguments and the session are checked before any member changes, so a raised exception
// leaves the writer as it was.
void EXMovieBuilder2::beginWithWritableMovie(const std::shared_ptr<plat::WritableMovie>& movie,
                                             double width, double height, uint32_t timeScale) {
    if (!movie) EXException::raise(NSInvalidArgumentException, "nil movie");
    if (session_) EXException::raise(NSInternalInconsistencyException);
    // Truncated toward zero; NaN and negative sizes count as zero.
    auto truncate = [](double v) -> uint32_t {
        // Sizes of 65536 and above also become 0 and are refused below as a bad size; 1919.7 gives
        // 1919 and 0.5 gives 0.
        return std::isfinite(v) && v >= 1.0 && v < 65536.0 ? uint32_t(v) : 0u;
    };
    uint32_t w = truncate(width), h = truncate(height);
    if (w == 0 || h == 0) EXException::raise(NSInvalidArgumentException, "bad size");
    // Every duration is counted in 1/timeScale s: zero would divide by zero, and the time
    // scale of a movie is a signed 32-bit number.
    if (timeScale == 0 || timeScale > uint32_t(INT32_MAX))
        EXException::raise(NSInvalidArgumentException, "bad time scale");

    movie_ = movie;
    frameTimes_ = EXTimebase::emptyTimebase();
    width_ = w;
    height_ = h;
    timeScale_ = timeScale;
    passCount_ = 0;
    displayTime_ = 0;
    frameIndex_ = 0;
    inPass_ = false;
    done_ = false;
    // -1 means that no track exists yet; handlePacket adds it when the first output packet
    // arrives.
    track_ = -1;
    trackFailed_ = false;
    pool_ = plat::PixelBufferPool::create(int(w), int(h));

    // Comes last because a single-pass encoder is created in here from the size and time scale
    // stored above.
    prepareCompressionSession();
}

void EXMovieBuilder2::prepareCompressionSession() {
    if (!sessionOptions_) setupCompressionSessionOptions(false);
    session_ = true;
    multipass_ = sessionOptions_->passes > 1;
    // The first of several passes starts with no flag set, so its packets are dropped; endPass
    // sets the flag for the final one.
    passModeFlags_ = multipass_ ? 0 : kPassOutputsFrames;
    // A single-pass encoder must exist before the first appendImage, since beginPass creates one
    // only for multipass.
    if (!multipass_) startEncoder(plat::VideoEncoder::Pass::Single);
}

// Replaces the encoder. The first pass chooses statsPath_ and the final pass reuses it, which is
// how the final pass finds the statistics. On failure encoder_ stays null, and appendImage logs
// each frame as not encoded.
void EXMovieBuilder2::startEncoder(plat::VideoEncoder::Pass pass) {
    encoder_.reset();
    if (pass != plat::VideoEncoder::Pass::Single && statsPath_.empty()) {
        // The process id separates running programs, and the counter separates the movies within
        // one program.
        static std::atomic<int> counter{0};
        statsPath_ = (fs::temp_directory_path() /
                      ("tarvix-x264-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++) + ".log")).string();
    }
    std::string error;
    encoder_ = plat::VideoEncoder::create(
        int(width_), int(height_), int32_t(timeScale_), *sessionOptions_, pass,
        colorTag_ == 0 ? plat::VideoEncoder::Colour::SD : plat::VideoEncoder::Colour::HD,
        statsPath_, &error);
    if (!encoder_) {
        plat::log("The video encoder could not be created: %s", error.c_str());
        return;
    }
    // The handler keeps a raw pointer to this writer, which owns the encoder and can be neither
    // copied nor moved.
    encoder_->setPacketHandler([this](AVPacket* packet) { handlePacket(packet); });
}

// Every packet of the pass that outputs frames goes into the movie, whatever its duration;
// earlier passes only feed the encoder's statistics.
void EXMovieBuilder2::handlePacket(AVPacket* packet) {
    if (!(passModeFlags_ & kPassOutputsFrames) || !movie_ || trackFailed_) return;
    if (track_ < 0) {
        track_ = movie_->addTrack(encoder_->context());
        if (track_ < 0) {
            // Remembered so that later packets are skipped instead of trying again and logging the
            // same failure for each one.
            trackFailed_ = true;
            plat::log("The video track could not be added to \"%s\"", movie_->path().c_str());
            return;
        }
    }
    movie_->writePacket(track_, packet);
}

// Answers true from the start of the movie until endPass closes the pass that output frames.
bool EXMovieBuilder2::needsAnotherPass() const {
    if (!multipass_) EXException::raise(NSInternalInconsistencyException);
    return !done_;
}

bool EXMovieBuilder2::passRequiresImage() const { return true; }

void EXMovieBuilder2::beginPass() {
    frameIndex_ = 0;
    if (!multipass_) return;
    if (inPass_ || done_) EXException::raise(NSInternalInconsistencyException);
    startEncoder(passModeFlags_ & kPassOutputsFrames ? plat::VideoEncoder::Pass::Final
                                                     : plat::VideoEncoder::Pass::First);
    inPass_ = true;
    // Each pass counts its display times from zero, so the final pass gives the encoder the same
    // times as the first.
    displayTime_ = 0;
}

void EXMovieBuilder2::endPass() {
    if (!multipass_) return;
    if (!inPass_) EXException::raise(NSInternalInconsistencyException);
    inPass_ = false;
    // Runs before passModeFlags_ changes, so packets delivered while finishing are still judged by
    // the flags of the pass that is ending.
    if (encoder_ && !encoder_->finish()) plat::log("The video encoder could not finish its pass");
    // Closing the encoder completes its statistics file for the next pass.
    encoder_.reset();
    if (passModeFlags_ & kPassOutputsFrames)
        done_ = true;
    else
        passModeFlags_ = kPassOutputsFrames;  // libx264 runs two passes: the next is the last
    ++passCount_;
}

// Checks the calling order, then the timing against the first pass, then the picture; only after
// that are the time and the frame index advanced.
void EXMovieBuilder2::appendImage(const plat::PixelBufferRef& image, uint64_t duration) {
    if (!session_) EXException::raise(NSInternalInconsistencyException);
    if (multipass_ && !inPass_) EXException::raise(NSInternalInconsistencyException);
    // passCount_ is still 0 throughout a single-pass movie, so this comparison concerns only the
    // later pass. With first-pass starts 0, 100, 200 and 300, frame 1 must again last 200 - 100 =
    // 100 units. A frame index beyond the recorded times is out of order.
    if (passCount_ != 0) {
        uint32_t count = frameTimes_->timeCount();
        if (frameIndex_ >= count) EXException::raise(NSInternalInconsistencyException);
        if (frameIndex_ + 2 < count) {
            int64_t spacing = frameTimes_->timeAtIndex(frameIndex_ + 1).timeValue -
                              frameTimes_->timeAtIndex(frameIndex_).timeValue;
            if (int64_t(duration) != spacing)
                EXException::raise(NSInvalidArgumentException, "duration incoherent with first pass");
        }
    }
    if (!image) EXException::raise(NSInvalidArgumentException);
    if (image->width() != int(width_) || image->height() != int(height_) ||
        image->pixelFormat() != plat::kPixelFormat32ARGB)
        EXException::raise(NSInvalidArgumentException, "image size differs from the movie");
    if (passCount_ == 0)
        frameTimes_->appendTime(ex_time_value_make(int32_t(timeScale_), int64_t(displayTime_)));

    // A frame that fails to encode still advances the time and the index below, so the frames
    // after it keep their places.
    if (!encoder_ || !encoder_->encode(*image, int64_t(displayTime_), int64_t(duration)))
        plat::log("Frame %u at %llu could not be encoded", frameIndex_,
                  (unsigned long long)displayTime_);
    displayTime_ += duration;
    ++frameIndex_;
}

void EXMovieBuilder2::appendImage(const plat::FilterImage& image, uint64_t duration) {
    // A null buffer is passed on so that the other overload raises its usual exceptions. The pool
    // is null outside a movie, where the missing session is reported first.
    if (image.isNull() || !pool_) return appendImage(plat::PixelBufferRef(), duration);
    plat::PixelBufferRef buffer = pool_->createPixelBuffer();
    if (!buffer) EXException::raise(NSInternalInconsistencyException);
    // One context, created on first use, serves every writer in the process.
    static const plat::FilterContext context;
    if (!context.render(image, plat::Rect{0, 0, double(width_), double(height_)},
                        buffer->baseAddress(), buffer->bytesPerRow(), plat::FilterPixelFormat::ARGB8)) {
        plat::log("The image of frame %u could not be rendered; the frame is black", frameIndex_);
        std::memset(buffer->baseAddress(), 0, buffer->dataSize());
    }
    appendImage(buffer, duration);
}

bool EXMovieBuilder2::endMovie() {
    if (!movie_) return true;
    // The encoder finishes while movie_ is still set, because handlePacket drops packets without a
    // movie. In multipass, endPass has already finished the encoder.
    if (!multipass_ && encoder_ && !encoder_->finish())
        plat::log("The video encoder could not finish the movie");
    std::string error;
    bool ok = movie_->finish(&error);
    if (!ok) plat::log("The movie could not be completed: %s", error.c_str());
    movie_.reset();
    frameTimes_.reset();
    // Runs even when the file could not be completed, so another movie can be begun afterwards.
    cleanupCompressionSession();
    return ok;
}

// Drops what belongs to one movie but keeps settingsData_. The next movie rebuilds its options
// from that text and the multipass permission then in force. The encoder goes first so that its
// statistics file is closed before removal.
void EXMovieBuilder2::cleanupCompressionSession() {
    encoder_.reset();
    pool_.reset();
    sessionOptions_.reset();
    session_ = false;
    inPass_ = false;
    removeStatsFiles();
}

void EXMovieBuilder2::removeStatsFiles() {
    if (statsPath_.empty()) return;
    std::error_code ec;
    // libx264 writes its statistics and macroblock-tree data under temporary names before renaming
    // them, so an interrupted pass can leave any of these four. The error code form keeps a failed
    // removal from throwing, which matters in the destructor.
    for (const char* suffix : {"", ".temp", ".mbtree", ".mbtree.temp"})
        fs::remove(statsPath_ + suffix, ec);
    // An empty path makes the next multipass movie choose a new name.
    statsPath_.clear();
}
