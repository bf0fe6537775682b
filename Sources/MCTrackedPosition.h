// One frame of a probe: where the user put it (reference), what tracking found in each
// direction, and the position everybody else reads.
//
// Positions are movie pixels with the origin at the bottom-left corner and y up, as 32-bit
// floats.  A new record is all zero.
#pragma once

#include <cstddef>
#include <cstdint>

// A point of the picture in movie pixels (origin bottom left, y up).
struct MCPoint {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const MCPoint&) const = default;
};

// Bits of MCTrackedPosition::flags.
enum MCTrackedPositionFlags : int32_t {
    MCTrackedPositionReference = 1,  // the user placed the probe here; `position` holds it
    MCTrackedPositionValid = 2,      // `position` holds the merge of the two directions
    MCTrackedPositionForward = 4,    // `forward` holds a result of forward tracking
    MCTrackedPositionBackward = 8,   // `backward` holds a result of backward tracking
};

struct MCTrackedPosition {
    int32_t flags = 0;
    MCPoint position;  // the position used by everybody
    MCPoint forward;   // the last forward tracking result on this frame
    MCPoint backward;  // the last backward tracking result on this frame
};

// Size of one archived frame record: six big-endian floats and one flag byte.
inline constexpr size_t kMCTrackedPositionArchiveSize = 25;
