/*
 * Moves a current position along a movie's list of frame start times. Stepping and snapping both
 * search that list through nextInterestingTime, then store the time found and the frame's
 * duration. Positions are replaced by new time objects rather than altered, and the getters return
 * copies. Changing the movie leaves the position alone, so callers reposition afterwards.
 */
#include "Ostrel/EXMovieParser.h"

#include "platform/Movie.h"

#include <algorithm>
#include <limits>

// duration_ is set here and only ever replaced by another object, so the other methods use it
// without a null check.
EXMovieParser::EXMovieParser() : duration_(std::make_shared<EXTime>(ex_time_value_make(0, 0))) {}

EXMovieParser::EXMovieParser(const std::shared_ptr<plat::Movie>& movie) : EXMovieParser() {
    setMovie(movie);
}

EXMovieParser::~EXMovieParser() = default;

int32_t EXMovieParser::timeScale() const { return movie_ ? movie_->timeScale() : 0; }

void EXMovieParser::setMovie(const std::shared_ptr<plat::Movie>& movie) {
    if (movie == movie_) return;
    movie_ = movie;
    duration_ = std::make_shared<EXTime>(movie_ ? ex_time_value_make(movie_->timeScale(), movie_->duration())
                                                : ex_time_value_make(0, 0));
    emit durationChanged();
}

// Binary search, so the start times must be in ascending order. Only frame starts are returned,
// not the movie's end, and callers take a negative result as none.
int64_t EXMovieParser::nextInterestingTime(int64_t start, bool edgeOK, int direction,
                                           int64_t* frameDuration) const {
    *frameDuration = 0;
    if (!movie_) return -1;
    const std::vector<int64_t>& starts = movie_->frameTimes();
    long index;
    if (direction > 0) {
        // With starts 0, 100, 200 and start 100, edgeOK finds 100 itself; without it the result is
        // 200.
        auto it = edgeOK ? std::lower_bound(starts.begin(), starts.end(), start)
                         : std::upper_bound(starts.begin(), starts.end(), start);
        if (it == starts.end()) return -1;
        index = long(it - starts.begin());
    } else {
        // The search finds the first start past the wanted one, and the index then steps back by
        // one. From 100, edgeOK gives 100, otherwise 0.
        auto it = edgeOK ? std::upper_bound(starts.begin(), starts.end(), start)
                         : std::lower_bound(starts.begin(), starts.end(), start);
        if (it == starts.begin()) return -1;
        index = long(it - starts.begin()) - 1;
    }
    *frameDuration = movie_->frameDuration(size_t(index));
    return starts[size_t(index)];
}

// Ends because each step moves to a strictly later frame start; the position is left on the last
// one found.
void EXMovieParser::parse() {
    gotoBeginning();
    while (stepForward()) {
    }
}

void EXMovieParser::gotoBeginning() {
    currentTime_ = std::make_shared<EXTime>(ex_time_value_make(timeScale(), 0));
    emit currentTimeChanged();
}

// This lies past the last frame's start: with starts 0, 100, 200 and duration 300, a stepBackward
// from here lands on 200.
void EXMovieParser::gotoEnd() {
    currentTime_ = std::make_shared<EXTime>(duration_->timeValue());
    emit currentTimeChanged();
}

bool EXMovieParser::stepForward() {
    int64_t frameDuration = 0;
    // No position counts as time 0, so a first step goes to the first start after 0.
    int64_t from = currentTime_ ? currentTime_->timeValue().timeValue : 0;
    int64_t next = nextInterestingTime(from, false, 1, &frameDuration);
    if (next < 0) return false;
    currentTime_ = std::make_shared<EXTime>(ex_time_value_make(timeScale(), next));
    // Limited before narrowing, so a very long duration becomes the largest 32-bit value instead
    // of wrapping around.
    currentFrameDuration_ = uint32_t(std::min<int64_t>(frameDuration, UINT32_MAX));
    emit currentTimeChanged();
    return true;
}

bool EXMovieParser::stepBackward() {
    int64_t frameDuration = 0;
    int64_t from = currentTime_ ? currentTime_->timeValue().timeValue : 0;
    int64_t previous = nextInterestingTime(from, false, -1, &frameDuration);
    if (previous < 0) return false;
    currentTime_ = std::make_shared<EXTime>(ex_time_value_make(timeScale(), previous));
    currentFrameDuration_ = uint32_t(std::min<int64_t>(frameDuration, UINT32_MAX));
    emit currentTimeChanged();
    return true;
}

void EXMovieParser::setCurrentTime(const EXTimePtr& t) {
    if (!movie_) return;
    EXTimeValue value = t ? t->timeValue() : ex_time_value_zero();
    EXTimeValue rescaled = ex_time_value_rescale(value, duration_->timeValue().timeScale);
    int64_t v = rescaled.timeValue;
    int64_t frameDuration = 0;
    int64_t found;
    // The duration is tested first because no frame starts there. Otherwise, searching strictly
    // after v - 1 means at or after v: with starts 0, 100, 200, a v of 150 looks beyond 149 and
    // finds 200, while 100 finds 100.
    if (v == duration_->timeValue().timeValue)
        found = nextInterestingTime(v, true, -1, &frameDuration);  // the last frame
    else if (v == 0)
        found = nextInterestingTime(0, true, 1, &frameDuration);   // the first frame
    else
        found = nextInterestingTime(v - 1, false, 1, &frameDuration);
    currentFrameDuration_ = uint32_t(std::min<int64_t>(frameDuration, UINT32_MAX));
    if (found >= 0) currentTime_ = std::make_shared<EXTime>(ex_time_value_make(timeScale(), found));
}

// Hands out a copy, so a caller that changes it does not move the parser.
EXTimePtr EXMovieParser::currentTime() const {
    return currentTime_ ? currentTime_->copy() : nullptr;
}

EXTimePtr EXMovieParser::duration() const { return duration_->copy(); }

EXTimePtr EXMovieParser::startTime() const {
    EXTimeValue d = duration_->timeValue();
    return std::make_shared<EXTime>(EXTimeValue{0, d.timeScale, d.special});
}

EXTimeValue EXMovieParser::currentTimeValue() const {
    return currentTime_ ? currentTime_->timeValue() : EXTimeValue{0, 0, 0};
}

float EXMovieParser::currentTimeInSeconds() const {
    return currentTime_ ? float(ex_time_value_to_seconds(currentTime_->timeValue())) : 0.0f;
}

float EXMovieParser::durationInSeconds() const {
    return float(ex_time_value_to_seconds(duration_->timeValue()));
}
