// Building a timebase from a movie: the list of its frame start times.
#include "Ostrel/EXMovieParser.h"
#include "Ostrel/EXTimebase.h"

#include "platform/Movie.h"

// A null movie gives (or leaves) an empty list: no times, both flags off.
std::shared_ptr<EXTimebase> EXTimebase::timebaseWithMovie(const std::shared_ptr<plat::Movie>& movie) {
    auto timebase = emptyTimebase();
    timebase->updateFromMovie(movie);
    return timebase;
}

void EXTimebase::updateFromMovie(const std::shared_ptr<plat::Movie>& movie) {
    if (!movie) return;
    EXMovieParser parser(movie);
    removeAllTimes();
    parser.gotoBeginning();
    appendListedTime(parser.currentTimeValue());
    while (parser.stepForward()) appendListedTime(parser.currentTimeValue());
    finishListBounds();
}
