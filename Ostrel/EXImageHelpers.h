// Image helpers on bitmaps, pixel buffers and GL read-back: the grey images the trackers
// follow, the read-back of rendered frames, and filter images over bitmaps.
//
// Exceptions (EXException) carry the message as their name and an empty reason.
// No state is kept; every function may run on any thread (a GL context on one thread at a
// time).
#pragma once

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"
#include "platform/GLContext.h"
#include "platform/PixelBuffer.h"

// The 8-bit grey picture of a pixel buffer of format 32 (bytes A,R,G,B): each byte is
// (30 x red + 59 x green + 11 x blue) / 100, truncated; rows of exactly width bytes, first row
// the buffer's first row.  A buffer of any other format is refused: "PixelBuffer format not
// supported" is logged and null returned (reading it as ARGB would run past its rows).
plat::BitmapRef ex_luminanceFromPixelBuffer(const plat::PixelBuffer& buffer);

// The pixels of `context`'s viewport (its size; the origin is not used), read from its bound
// framebuffer.  Format 0: RGBA bytes (the default layout); 1: A,R,G,B bytes (alpha first).
// Colour bytes are premultiplied: c becomes floor(alpha x c / 255).  With `flip` the first row
// is the top of the picture (GL counts rows from the bottom).  Rows are 4 x width bytes.
// Returns null for a null context, a context that cannot be made current or an empty
// viewport; throws "Bitmap format not supported" for another format.  The context need not
// be current (the previous current context is restored).
plat::BitmapRef ex_bitmapWithOpenGLContext(plat::GLContext* context, bool flip = false, int format = 0);

// The viewport of `context` as a filter image of premultiplied A,R,G,B bytes, rows flipped
// top-down.  Nil for a null context; throws "Invalid GL context (size = 0)" for an empty
// viewport.
plat::FilterImage ex_imageFromGLContext(plat::GLContext* context);

// A filter image of the bitmap's bytes read as premultiplied A,R,G,B, of the bitmap's size in
// points (truncated), with its row bytes; over a copy of the bytes (`copy`) or over the
// bitmap's own memory (the image then keeps the bitmap alive).  Throws "Bad NSBitmapImageRep
// format, cannot init  CIImage" for a planar bitmap, one whose bits per pixel are not 32, or
// whose row bytes are not a multiple of 16; nil for a null bitmap.
plat::FilterImage ex_getCIImageByCopying(const plat::BitmapRef& bitmap, bool copy);

// The bitmap reduced to fit `maxSize` (EXImageTool::repFromRep with a maximal size).
plat::BitmapRef ex_bitmapImageRepWithMaxSize(const plat::BitmapRef& bitmap, int maxSize);
// The grey bitmap of EXImageTool::bwRepFromRep.
plat::BitmapRef ex_grayBitmapImageRep(const plat::Bitmap& bitmap);

// (pixels wide, pixels high), and the rectangle (0, 0, pixels wide, pixels high).
plat::Size ex_pixelsSize(const plat::Bitmap& bitmap);
plat::Rect ex_pixelsExtent(const plat::Bitmap& bitmap);

// The colour of a black body at `kelvin`, interpolated linearly between seven points from
// 1000 K (1, 0.0337, 0) through 6500 K (1, 1, 1) to 10000 K (0.6268, 0.7039, 1); clamped
// outside that range; (0, 0, 0) for a temperature that is not a number.
void ex_rgb_for_color_temperature(float kelvin, float* red, float* green, float* blue);
