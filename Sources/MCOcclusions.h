// The places of a morphed in-between where the motion changes between neighbouring pairs (a
// subject moving over its background), drawn again in blocks of four by four pixels, each
// decided by the triangle of pairs its middle lies in.
//
// The mesh of the morph interpolates the motion between its pairs, so a triangle reaching from
// a moving subject to the background around it moves that stretch of background half with the
// subject: both warped frames show it displaced, each its own way, and their blend shows it
// twice.  Each block of such a triangle whose frames do not agree under the mesh's motion
// takes, of the motions of the triangle's corners, the one under which the two frames agree at
// that place (the background's beside the subject, the subject's on it), and the frames'
// blend along it.  The frames must agree over the whole block and a pixel around it, at every
// pixel: a block that the subject's contour crosses agrees under no single motion (one would
// draw a square of the wrong colour, and a contour off the blocks' grid as a staircase).  A
// block is drawn again only within a stretch of at least three blocks side by side that take
// the same motion: one or two alone that agree are mostly a chance match of two unrelated
// places of the frames (dark or flat ones), and would stand out as squares of another colour.
// Blocks where the mesh's motion holds as well, or where no corner's motion makes the frames
// agree (background that one frame does not show, a subject that changes its shape, a contour
// crossing the block), stay as drawn.
//
// The pixels are found from the frames alone, so that this can run while the morph is drawn,
// and written into the drawn picture after.
#pragma once

#include "platform/PixelBuffer.h"

#include <array>
#include <cstdint>
#include <vector>

// The pixels to draw again, in bands of rows: each an offset (row x width + column) and an
// A,R,G,B pixel as four bytes in that order.
struct MCRedrawnPixels {
    int width = 0, height = 0;
    std::vector<std::vector<std::array<uint32_t, 2>>> bands;
    size_t count() const;
};

// pairs: x, y in the earlier frame and x, y in the later one, y up from the bottom row (the
// retimer's pairs); earlier and later: opaque ARGB frames of one size (other frames give no
// pixels); alpha: the earlier frame's weight, the in-between at alpha x earlier + (1 - alpha)
// x later.  Bands of rows run on the worker threads.
MCRedrawnPixels mc_motion_edge_pixels(const std::vector<std::array<float, 4>>& pairs, const plat::PixelBuffer& earlier,
                                      const plat::PixelBuffer& later, double alpha);
// Writes the pixels into a picture of their size (nothing into another).
void mc_redraw_pixels(const MCRedrawnPixels& pixels, plat::PixelBuffer& picture);
