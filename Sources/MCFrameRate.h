// Frame durations of retimed output: the duration of one frame for a rate a user picks, and
// the movie's own frame duration, each as an exact time value.
//
// A duration p/q s is held at the smallest time scale that is a multiple of 600 and of q (so
// 1/25 s is 24/600, 1001/30000 s stays 1001/30000 and 1/48 s is 25/1200), or at q itself when
// that multiple does not fit a time scale.  A writer counting in the duration's own time scale
// therefore writes every frame with exactly that duration.
#pragma once

#include "Ostrel/EXTimeValue.h"

namespace plat {
class Movie;
}

// The duration of one frame at `rate` frames per second.  A rate within 0.01 of one of the
// broadcast rates k x 1000/1001 (23.976, 29.97, 59.94, ...) gives 1001/(1000 k) s; any other
// rate is taken to the thousandth of a frame per second (26.78 gives 50/1339 s).  Undefined for
// a rate of 1 or less (or not a number).
EXTimeValue mc_frame_duration_for_rate(double rate);

// The movie's own frame duration.  When the frames follow each other at one spacing (the last
// frame, which may be cut short, aside), exactly that spacing; otherwise the mean duration
// (duration over frame count): the whole or broadcast rate that the frame times cannot tell
// apart from it, else the mean rate to the thousandth of a frame per second.  Undefined for a
// movie without frames or duration.
EXTimeValue mc_movie_frame_duration(const plat::Movie& movie);
