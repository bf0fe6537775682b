// MCMovieParser: the one frame source of a document.  It holds the source movie, the list of
// its frame times (an EXTimebase), a current time that is always snapped to a frame of that
// list, and the decoded picture of the current frame as a pixel buffer (ARGB), an RGBA-style
// bitmap copy (alpha first) and a filter image.  Created by the tracker and shared by reference
// with the stabiliser, the retimer, the speed warper and the document; nobody else decodes.
//
// Moving the time decodes nothing: a picture request (currentPixelBuffer, currentImage,
// currentRep) brings the frame up to date first, at most once per distinct current time.
// Readers that need other frames than the one shown (the retimer, an export) ask for the
// picture at a time (pixelBufferAtTime), which leaves the current time and its picture alone.
// Pictures come from the shared reader plat::Movie, whose decoded-frame cache makes stepping
// backward cheap.
//
// Observation (Qt signals, emitted on the thread that made the change): movieChanged,
// movieTimebaseChanged (with durationChanged, which depends on it) and currentTimeChanged.
//
// Threads:
//  - The current time and the timebase are guarded by a lock: the stabilisation analysis steps
//    the parser (stepForward, gotoBeginning through a hop to the main thread) from its queue
//    while the main thread reads the time.
//  - Everything else (movie, loading, pictures) is main thread only.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Ostrel/EXTimebase.h"

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"
#include "platform/PixelBuffer.h"

#include <QObject>

#include <memory>
#include <mutex>

class EXColorSpace;

namespace plat {
class Movie;
}

class MCMovieParser : public QObject {
    Q_OBJECT
public:
    // No movie, current time ex_time_value_zero(), nothing fetched, deinterlacing on.
    MCMovieParser();
    ~MCMovieParser() override;

    // --- Movie (main thread)
    // The same movie again does nothing.  Otherwise unloads the old movie; with a movie, builds
    // its timebase and loads it; with null, drops the timebase.  The current time stays (it
    // is snapped again by the next time change) and the next picture request decodes afresh.
    void setMovie(const std::shared_ptr<plat::Movie>& movie);
    std::shared_ptr<plat::Movie> movie() const { return movie_; }
    std::shared_ptr<EXTimebase> movieTimebase() const;
    void setMovieTimebase(const std::shared_ptr<EXTimebase>& timebase);

    // --- Time (any thread)
    // With a timebase the current time becomes its nearest frame time (ties go to the later
    // frame); without one t is kept unchanged.
    void setCurrentTime(EXTimeValue t);
    EXTimeValue currentTime() const;
    // The following raise EXException NSInternalInconsistencyException (empty reason) without
    // a timebase.
    void gotoBeginning();
    void gotoEnd();
    void gotoToTimeNearestTo(EXTimeValue t);
    // The next (previous) frame time becomes current; false at the last (first) frame, the
    // time then unchanged.
    bool stepForward();
    bool stepBackward();
    // The next frame time minus the current one; ex_time_value_undefined() at the last frame.
    EXTimeValue currentFrameDuration() const;
    // The timebase's end, end, beginning; ex_time_value_undefined() without a timebase.
    EXTimeValue duration() const;
    EXTimeValue endTime() const { return duration(); }
    EXTimeValue startTime() const;

    // --- Pictures of the current frame (main thread)
    // The current ARGB buffer at the movie's natural size (null while no frame was fetched);
    // valid until a later frame replaces it.
    plat::PixelBufferRef currentPixelBuffer();
    // A filter image over the current buffer (nil while no frame was fetched).
    plat::FilterImage currentImage();
    // The parser's own bitmap (alpha first, 8 bits, the buffer's row length) filled with the
    // current frame by one block copy; the same object while the geometry stays, so its
    // pixels change at the next call.  Raises NSInternalInconsistencyException (empty reason)
    // when no frame has been fetched or the frame is not ARGB.
    std::shared_ptr<plat::Bitmap> currentRep();
    // The picture of the frame that setCurrentTime(t) would make current, without making it
    // current: the current time, its picture and the signals stay as they are.  The current
    // picture itself when t snaps to it; null without a movie or when the frame cannot be
    // decoded.
    plat::PixelBufferRef pixelBufferAtTime(EXTimeValue t);
    // The colour space of the delivered pictures: device RGB (decoded pictures carry no
    // profile of their own).  Shared, never released.
    const EXColorSpace* outputColorSpace() const;

    // --- Loading (main thread; setMovie calls them)
    // Raises EXException "Movie already loaded" when loaded, "Could not create visual context"
    // when the movie's natural size is unusable.
    void loadMovie();
    void unloadMovie();
    void createVisualContext();
    // Fetches the frame of the current time when it has not been fetched yet.  true when a new
    // picture became current; false without a movie, at an already fetched time, or when the
    // frame could not be decoded (the previous picture then stays, and the time counts as
    // fetched).
    bool updateCurrentFrame();
    // Whether interlaced movies are delivered deinterlaced (fields blended); takes effect at
    // the next loadMovie.  On at creation.
    bool deinterlaced() const { return deinterlaced_; }
    void setDeinterlaced(bool deinterlaced) { deinterlaced_ = deinterlaced; }

signals:
    void movieChanged();
    void movieTimebaseChanged();
    void durationChanged();
    void currentTimeChanged();

private:
    std::shared_ptr<EXTimebase> requireTimebase() const;
    // The frame of a time already snapped to the timebase; null when it cannot be decoded.
    plat::PixelBufferRef decodeFrame(EXTimeValue snapped) const;

    // --- Guarded by timeMutex_ (any thread)
    mutable std::mutex timeMutex_;
    std::shared_ptr<EXTimebase> movieTimebase_;
    EXTimeValue currentTime_;

    // --- Main thread only
    std::shared_ptr<plat::Movie> movie_;
    EXTimeValue imageTime_;  // the current time at the last fetch; undefined before
    EXTimeValue frameTime_;  // the time currentFrame_ was decoded for; undefined without one
    bool movieLoaded_ = false;
    bool deinterlaced_ = true;
    bool visualContext_ = false;
    plat::PixelBufferRef currentFrame_;
    std::shared_ptr<plat::Bitmap> currentRep_;
    plat::FilterImage currentImage_;
};
