// What the retimer's tests share: a movie's frame source, and the input time of a place
// between two frames.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCMovieParser.h"
#include "platform/Movie.h"

#include <cmath>
#include <memory>
#include <string>

namespace retimer_test {

inline std::shared_ptr<MCMovieParser> parserOf(const std::string& path) {
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(plat::Movie::open(path));
    return parser;
}

// Input time of frame k plus a fraction of a frame.
inline EXTimeValue frameTime(const MCMovieParser& parser, double frame) {
    const auto& movie = parser.movie();
    const int k = int(std::floor(frame));
    const double value = double(movie->frameTimes()[size_t(k)]) + (frame - k) * double(movie->frameDuration(size_t(k)));
    return ex_time_value_make(movie->timeScale(), int64_t(std::llround(value)));
}

}  // namespace retimer_test
