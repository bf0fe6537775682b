// Outlined and filled rectangles, squares, crosses and circles in OpenGL immediate mode, drawn
// into a given context (made current for the call, the previous one restored after).  The
// arguments are in the units of whatever projection is in force; colour, line width, blending
// and the matrices are the caller's.  Each function is one begin-vertices-end block.
//
// Threads: the context's rule (one thread at a time).
#pragma once

#include <cstdint>

namespace plat {
class GLContext;
}

// Quads (x, y), (x + w, y), (x + w, y + h), (x, y + h).
void ex_gl_fill_rect(plat::GLContext& context, double x, double y, double w, double h);
void ex_gl_fill_rect_centered(plat::GLContext& context, double cx, double cy, double w, double h);
// A line loop through the four corners and back to the first (five vertices).
void ex_gl_frame_rect(plat::GLContext& context, double x, double y, double w, double h);
void ex_gl_frame_rect_centered(plat::GLContext& context, double cx, double cy, double w, double h);
void ex_gl_frame_square_centered(plat::GLContext& context, double cx, double cy, double s);
// Two lines of length s through (cx, cy): the diagonals of the square of side s when
// `diagonal` is 1, the horizontal and the vertical for any other value.
void ex_gl_cross(plat::GLContext& context, double cx, double cy, double s, uint8_t diagonal);
// A line loop of n points on the circle (none for n <= 0).
void ex_gl_circle(plat::GLContext& context, double cx, double cy, double r, int32_t n);

void ex_gl_square_at(plat::GLContext& context, double cx, double cy, double s);
void ex_gl_cross_at(plat::GLContext& context, double cx, double cy, double s, uint8_t diagonal);
void ex_gl_circle_at(plat::GLContext& context, double cx, double cy, double r, int32_t n);
