// EXMovieParser: walks a movie's video frames in time order (beginning, end, next or previous
// frame start, the frame at a time) and keeps the current frame's start time and duration.  It
// decodes no pictures: the frame times are those the shared reader lists at open.
//
// Frame boundaries are the frames' start times plus the end of the last frame (the movie's
// duration); every time is {value, the movie's time scale, finite}.
//
// Observation: currentTimeChanged and durationChanged are emitted after each change of the
// current time (except the one made by setCurrentTime) and of the duration.
//
// Threads: main thread only (or one thread at a time); it takes no lock.
#pragma once

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeValue.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace plat {
class Movie;
}

class EXMovieParser : public QObject {
    Q_OBJECT
public:
    EXMovieParser();
    explicit EXMovieParser(const std::shared_ptr<plat::Movie>& movie);  // initWithMovie
    ~EXMovieParser() override;

    std::shared_ptr<plat::Movie> movie() const { return movie_; }
    // The same movie again does nothing.  Otherwise keeps the movie and makes the duration
    // {duration, time scale, finite} ({0, 0, finite} without a movie); the current time stays.
    void setMovie(const std::shared_ptr<plat::Movie>& movie);

    // gotoBeginning, then stepForward until it answers false.
    void parse();
    // The current time becomes {0, time scale, finite} (the first frame's start).
    void gotoBeginning();
    // The current time becomes the duration (the end of the last frame).
    void gotoEnd();
    // The next (previous) frame start after (before) the current time; the current time and
    // the frame duration follow it.  false, with nothing changed, at the end of the movie in
    // that direction or without a movie.
    bool stepForward();
    bool stepBackward();
    // Snaps to the first frame start at or after t (null: zero), rescaled to the movie's scale;
    // the duration itself snaps to the last frame.  Stores the found frame's duration (0 when
    // there is none, the current time then stays).  No effect without a movie.
    void setCurrentTime(const EXTimePtr& t);

    // Fresh objects holding the current time (null before the first positioning), the
    // duration, and the duration again.
    EXTimePtr currentTime() const;
    EXTimePtr duration() const;
    EXTimePtr endTime() const { return duration(); }
    // Value 0 in the duration's scale with the duration's code.
    EXTimePtr startTime() const;
    // All fields zero when there is no current time.
    EXTimeValue currentTimeValue() const;
    float currentTimeInSeconds() const;  // 0 without a current time
    float durationInSeconds() const;
    // Duration of the current frame in movie units, as the last step or snap found it.
    uint32_t currentFrameDuration() const { return currentFrameDuration_; }

signals:
    void currentTimeChanged();
    void durationChanged();

private:
    // The next frame boundary after `start` (at or after with edgeOK) in the direction of
    // `direction` (+1, -1), with the duration of the frame starting there; -1 when there is
    // none.
    int64_t nextInterestingTime(int64_t start, bool edgeOK, int direction,
                                int64_t* frameDuration) const;
    int32_t timeScale() const;

    // --- Main thread only
    std::shared_ptr<EXTime> currentTime_;  // null before the first positioning
    std::shared_ptr<EXTime> duration_;
    uint32_t currentFrameDuration_ = 0;
    std::shared_ptr<plat::Movie> movie_;
};
