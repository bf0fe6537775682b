// Start-up check of the media libraries: the decoders, encoders and container writer that
// opening and exporting movies need.
#pragma once

#include <string>
#include <vector>

namespace plat {

// What the check looks for: decoders by codec name, encoders and muxers by their FFmpeg names.
struct MediaRequirements {
    std::vector<std::string> decoders;
    std::vector<std::string> encoders;
    std::vector<std::string> muxers;
};

// The editor's needs: H.264, MPEG-4 and AAC decoders; the libx264 and aac encoders; the mov
// muxer.
const MediaRequirements& editorMediaRequirements();

// Empty when everything is there; otherwise a message naming what is missing, e.g.
// "FFmpeg lacks: encoder libx264, muxer mov".
std::string mediaToolkitProblem(const MediaRequirements& needs = editorMediaRequirements());

}  // namespace plat
