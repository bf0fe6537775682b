#include "Sources/MCMovieTracker.h"

#include "Ostrel/EXTimebase.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieParser.h"
#include "platform/EXException.h"
#include "platform/Log.h"
#include "platform/Movie.h"

MCMovieTracker::MCMovieTracker(QObject* parent)
    : QObject(parent), movieParser_(std::make_shared<MCMovieParser>()) {}

MCMovieTracker::~MCMovieTracker() = default;

void MCMovieTracker::setMovie(const std::shared_ptr<plat::Movie>& movie) {
    movieParser_->setMovie(movie);
    if (loadedTimebase_) {
        auto timebase = movieParser_->movieTimebase();
        if (!timebase || !timebase->areTimesEqualWith(loadedTimebase_.get())) {
            plat::log("Error: different timebases");
            // Keep the probes' frame records consistent: the frame source must not hold a movie
            // whose frames the records do not describe.
            movieParser_->setMovie(nullptr);
            emit movieChanged();
            throw EXException(NSInvalidArgumentException);
        }
        loadedTimebase_.reset();
    }
    emit movieChanged();
}

std::shared_ptr<plat::Movie> MCMovieTracker::movie() const { return movieParser_->movie(); }

std::shared_ptr<EXTimebase> MCMovieTracker::movieTimebase() const {
    auto timebase = movieParser_->movieTimebase();
    return timebase ? timebase : loadedTimebase_;
}

EXTimeValue MCMovieTracker::nextKeyTime() const {
    return document_ ? document_->inputTime() : ex_time_value_zero();
}

EXTimeValue MCMovieTracker::previousKeyTime() const {
    return document_ ? document_->inputTime() : ex_time_value_zero();
}
