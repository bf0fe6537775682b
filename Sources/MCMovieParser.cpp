/*
 * Holds a current time in a movie and decodes the frame for it only when a picture is asked for.
 * Setting or stepping the time just stores it, snapped to the timebase, and emits a signal; the
 * picture getters go through updateCurrentFrame, which decodes when the time differs from the last
 * one fetched. timeMutex_ guards the current time and the timebase, and signals are emitted after
 * it is released. A movie must be loaded before decodeFrame returns anything.
 */
#include "Sources/MCMovieParser.h"

#include "Ostrel/EXColorSpace.h"

#include "platform/EXException.h"
#include "platform/Movie.h"

#include <cstring>

MCMovieParser::MCMovieParser()
    : currentTime_(ex_time_value_zero()), imageTime_(ex_time_value_undefined()),
      frameTime_(ex_time_value_undefined()) {}

// The timebase is cleared directly, not through setMovieTimebase, which would emit signals from an
// object being destroyed.
MCMovieParser::~MCMovieParser() {
    {
        std::lock_guard<std::mutex> lock(timeMutex_);
        movieTimebase_.reset();
    }
    unloadMovie();
}

// ---------------------------------------------------------------------------------------------
// Movie

void MCMovieParser::setMovie(const std::shared_ptr<plat::Movie>& movie) {
    // Setting the same movie again keeps the fetched frame and emits nothing.
    if (movie == movie_) return;
    if (movieLoaded_) unloadMovie();
    movie_ = movie;
    if (movie_) {
        // Slots run by this call see the new movie before it is loaded: decodeFrame gives them
        // null, and loadMovie then resets imageTime_, so such an early fetch does not block the
        // first real one.
        setMovieTimebase(EXTimebase::timebaseWithMovie(movie_));
        loadMovie();
    } else {
        setMovieTimebase(nullptr);
    }
    emit movieChanged();
}

std::shared_ptr<EXTimebase> MCMovieParser::movieTimebase() const {
    std::lock_guard<std::mutex> lock(timeMutex_);
    return movieTimebase_;
}

void MCMovieParser::setMovieTimebase(const std::shared_ptr<EXTimebase>& timebase) {
    {
        std::lock_guard<std::mutex> lock(timeMutex_);
        if (timebase == movieTimebase_) return;
        movieTimebase_ = timebase;
    }
    // Emitted outside the lock because a slot may call movieTimebase() or duration(), which take
    // the same non-recursive mutex and would deadlock.
    emit movieTimebaseChanged();
    emit durationChanged();
}

// ---------------------------------------------------------------------------------------------
// Time

void MCMovieParser::setCurrentTime(EXTimeValue t) {
    {
        std::lock_guard<std::mutex> lock(timeMutex_);
        // Snapping and storing happen under one lock, so the time fits the timebase in force at
        // that moment. Without a timebase the time is stored as given.
        currentTime_ = movieTimebase_ ? movieTimebase_->timeNearestToTime(t) : t;
    }
    emit currentTimeChanged();
}

EXTimeValue MCMovieParser::currentTime() const {
    std::lock_guard<std::mutex> lock(timeMutex_);
    return currentTime_;
}

// The returned shared pointer keeps the timebase alive for the caller even if setMovieTimebase
// replaces it meanwhile.
std::shared_ptr<EXTimebase> MCMovieParser::requireTimebase() const {
    std::shared_ptr<EXTimebase> timebase = movieTimebase();
    if (!timebase) EXException::raise(NSInternalInconsistencyException);
    return timebase;
}

void MCMovieParser::gotoBeginning() { setCurrentTime(requireTimebase()->beginning()); }
void MCMovieParser::gotoEnd() { setCurrentTime(requireTimebase()->end()); }

void MCMovieParser::gotoToTimeNearestTo(EXTimeValue t) {
    // setCurrentTime would snap as well; going through requireTimebase makes the call raise when
    // there is no timebase.
    setCurrentTime(requireTimebase()->timeNearestToTime(t));
}

// At the last time it returns false, leaves the current time alone and emits nothing.
bool MCMovieParser::stepForward() {
    std::shared_ptr<EXTimebase> timebase = requireTimebase();
    EXTimeValue next;
    if (!timebase->getTime_after(next, currentTime())) return false;
    setCurrentTime(next);
    return true;
}

bool MCMovieParser::stepBackward() {
    std::shared_ptr<EXTimebase> timebase = requireTimebase();
    EXTimeValue previous;
    if (!timebase->getTime_before(previous, currentTime())) return false;
    setCurrentTime(previous);
    return true;
}

// The distance to the next time: with times 0/25, 1/25 and 2/25, the one at 1/25 lasts 1/25. Where
// no time follows, the result is undefined.
EXTimeValue MCMovieParser::currentFrameDuration() const {
    std::shared_ptr<EXTimebase> timebase = requireTimebase();
    EXTimeValue now = currentTime();
    EXTimeValue next;
    if (!timebase->getTime_after(next, now)) return ex_time_value_undefined();
    return ex_time_value_subtract(next, now);
}

EXTimeValue MCMovieParser::duration() const {
    std::shared_ptr<EXTimebase> timebase = movieTimebase();
    return timebase ? timebase->end() : ex_time_value_undefined();
}

EXTimeValue MCMovieParser::startTime() const {
    std::shared_ptr<EXTimebase> timebase = movieTimebase();
    return timebase ? timebase->beginning() : ex_time_value_undefined();
}

// ---------------------------------------------------------------------------------------------
// Loading

void MCMovieParser::loadMovie() {
    if (movieLoaded_) EXException::raise("Movie already loaded");
    // Comes before movieLoaded_ is set because it raises for a movie without a picture size, which
    // then does not count as loaded.
    createVisualContext();
    movie_->setDeinterlace(deinterlaced_);
    movieLoaded_ = true;
    // A new movie has fetched nothing, whatever the current time.
    imageTime_ = ex_time_value_undefined();
}

void MCMovieParser::createVisualContext() {
    if (!movie_ || movie_->naturalWidth() <= 0 || movie_->naturalHeight() <= 0)
        EXException::raise("Could not create visual context");
    visualContext_ = true;
}

// currentImage_ and currentRep_ are left in place: currentImage() checks currentFrame_ first, and
// the bitmap can be reused by the next movie.
void MCMovieParser::unloadMovie() {
    if (!movieLoaded_) return;
    currentFrame_.reset();
    visualContext_ = false;
    movieLoaded_ = false;
    imageTime_ = ex_time_value_undefined();
    frameTime_ = ex_time_value_undefined();
}

// True only when a different frame has become current; false also covers an unchanged time and a
// failed decode.
bool MCMovieParser::updateCurrentFrame() {
    if (!movie_) return false;
    EXTimeValue now = currentTime();
    if (ex_time_value_equal(imageTime_, now)) return false;
    // Noted before decoding, so a time that fails is not tried again on each call; the previous
    // frame then stays current.
    imageTime_ = now;
    plat::PixelBufferRef frame = decodeFrame(now);
    // Two times can give the same buffer. frameTime_ then keeps the time at which the frame was
    // first taken, while imageTime_ holds the latest one asked for.
    if (!frame || frame == currentFrame_) return false;
    currentFrame_ = frame;
    frameTime_ = now;
    currentImage_ = plat::FilterImage::fromMemory(frame->baseAddress(), frame->bytesPerRow(),
                                                  frame->width(), frame->height(),
                                                  plat::FilterPixelFormat::ARGB8, frame);
    return true;
}

// A timeValue of 300 at timeScale 600 is looked up by time; 0 at 600 goes to index 0. The frame is
// only returned, and the callers decide whether to keep it.
plat::PixelBufferRef MCMovieParser::decodeFrame(EXTimeValue snapped) const {
    if (!movie_ || !visualContext_) return nullptr;
    // Times that read as zero (the start value {0, 0, zero} included) and other special codes
    // go to the first frame.
    return snapped.special == kEXTimeValueFinite && snapped.timeScale > 0 && snapped.timeValue != 0
               ? movie_->frameAtTime(snapped.timeValue, snapped.timeScale)
               : movie_->frameAtIndex(0);
}

// ---------------------------------------------------------------------------------------------
// Pictures

plat::PixelBufferRef MCMovieParser::currentPixelBuffer() {
    updateCurrentFrame();
    return currentFrame_;
}

plat::FilterImage MCMovieParser::currentImage() {
    updateCurrentFrame();
    return currentFrame_ ? currentImage_ : plat::FilterImage();
}

// The same bitmap is handed out again and overwritten by the next call while the frame layout
// stays the same, so a caller that wants to keep the pixels must copy them.
std::shared_ptr<plat::Bitmap> MCMovieParser::currentRep() {
    updateCurrentFrame();
    if (!currentFrame_ || currentFrame_->pixelFormat() != plat::kPixelFormat32ARGB)
        EXException::raise(NSInternalInconsistencyException);
    const plat::PixelBuffer& frame = *currentFrame_;
    if (currentRep_ && (currentRep_->pixelsWide() != frame.width() ||
                        currentRep_->pixelsHigh() != frame.height() ||
                        currentRep_->bytesPerRow() != frame.bytesPerRow()))
        currentRep_.reset();
    if (!currentRep_) {
        plat::BitmapLayout layout;
        layout.width = frame.width();
        layout.height = frame.height();
        layout.bitsPerSample = 8;
        layout.samplesPerPixel = 4;
        layout.hasAlpha = true;
        layout.isPlanar = false;
        layout.colorSpace = plat::BitmapColorSpace::CalibratedRGB;
        layout.bitmapFormat = plat::kBitmapFormatAlphaFirst;
        // Rows take the frame's own length, padding included, so that one memcpy lines up: a
        // 100-pixel row needs 400 bytes, and if the frame used 448, a tighter bitmap would come
        // out skewed.
        layout.bytesPerRow = frame.bytesPerRow();
        layout.bitsPerPixel = 32;
        currentRep_ = plat::Bitmap::create(layout);
        if (!currentRep_) EXException::raise(NSInternalInconsistencyException);
    }
    std::memcpy(currentRep_->bitmapData(), frame.baseAddress(), frame.dataSize());
    return currentRep_;
}

// Looks at another time without moving the current one or replacing the current frame. That frame
// is reused only when the snapped time equals frameTime_; otherwise the movie is asked again.
plat::PixelBufferRef MCMovieParser::pixelBufferAtTime(EXTimeValue t) {
    if (!movie_) return nullptr;
    const std::shared_ptr<EXTimebase> timebase = movieTimebase();
    const EXTimeValue snapped = timebase ? timebase->timeNearestToTime(t) : t;
    if (currentFrame_ && ex_time_value_equal(snapped, frameTime_)) return currentFrame_;
    return decodeFrame(snapped);
}

const EXColorSpace* MCMovieParser::outputColorSpace() const {
    return EXColorSpace::deviceRGBColorSpace();
}
