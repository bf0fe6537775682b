// Start-up check of the media libraries: the decoders, encoders and container writer that
// opening and exporting movies need.
#pragma once

#include <string>

namespace plat {

// Empty when everything is there; otherwise a message naming what is missing, e.g.
// "FFmpeg lacks: encoder libx264, muxer mov".
std::string mediaToolkitProblem();

}  // namespace plat
