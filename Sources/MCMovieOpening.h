// Opening a movie the user chose (a drop, a file panel, Open Recent, the command line, a
// recording): the one place that says why a file did not open as a movie.
#pragma once

#include <QString>

#include <memory>
#include <string>

namespace plat {
class Movie;
}

// Opens the movie at `path` (plat::Movie::open).  Null on failure, with mc_movieOpeningFailure's
// wording in *error.
std::shared_ptr<plat::Movie> mc_openMovie(const QString& path, QString* error);

// What the user is told when the file at `path` did not open as a movie, `reason` being what
// plat::Movie::open put in its error.  Two lines: the first names the file and the cause in
// plain words ("“clip.mov” could not be opened as a movie: it holds no video track."), the
// second says what to do.  FFmpeg's own words stay in the log: its classes of error are told
// here in ours (damaged or cut short, not a movie, a format without a decoder, no memory ...).
QString mc_movieOpeningFailure(const QString& path, const std::string& reason);
