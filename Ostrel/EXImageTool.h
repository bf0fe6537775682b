// Scaling images into bitmaps (the morph library's textures), grey conversion, the effect
// library's badges, and the helpers on images that pick their biggest representation.
//
// Exceptions (EXException) carry the message as their name and an empty reason.
// Threads: no state; one image is used from one thread at a time.
#pragma once

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"
#include "platform/Image.h"

class EXImageTool {
public:
    // How a picture meets its destination size.
    enum Operation {
        kStretch = 0,  // scaled to the destination on each axis
        kFill = 1,     // uniform scale that covers it, the excess cut off evenly
        kFit = 2,      // uniform scale that fits, the rest transparent
    };

    // The image drawn into a new bitmap of dstSize (truncated to whole pixels) with high
    // quality interpolation, centred: 4 samples of 8 bits, alpha first and not premultiplied
    // (format 3), rows of 4 x width rounded up to a multiple of 16 bytes; colour bytes are
    // un-premultiplied (c x 255 / alpha, at most 255).  Throws "Could not find best
    // representation" for a null image or one without representations; null for a
    // destination of zero (or negative) width or height.
    static plat::BitmapRef repFromImage(const plat::ImageRef& image, plat::Size dstSize, int operation);
    // Destination: the biggest representation's pixel size when it is a bitmap, else the
    // image's size; stretched.
    static plat::BitmapRef repFromImage(const plat::ImageRef& image);
    // Reduced (never enlarged) so that neither side exceeds maxSize, keeping the aspect.
    static plat::BitmapRef repFromImage(const plat::ImageRef& image, int maxSize);

    // The same for a bitmap, wrapped in an image of its pixel size.
    static plat::BitmapRef repFromRep(const plat::BitmapRef& rep);
    static plat::BitmapRef repFromRep(const plat::BitmapRef& rep, int maxSize);
    static plat::BitmapRef repFromRep(const plat::BitmapRef& rep, plat::Size dstSize);

    // The bitmap of repFromImage as the only representation of a new image of dstSize (of the
    // bitmap's size for the second form).
    static plat::ImageRef imageFromImage(const plat::ImageRef& image, plat::Size dstSize, int operation);
    static plat::ImageRef imageFromImage(const plat::ImageRef& image, int maxSize);

    // A grey bitmap of the same pixel size (rows of exactly width bytes):
    // 32 bits per pixel: grey = (30 s0 + 59 s1 + 11 s2) / 100 (integer), s0 the first colour
    //   byte (after the alpha byte when alpha comes first);
    // 128 bits per pixel, float samples, premultiplied: the integer part of
    //   (30 s0 + 59 s1 + 11 s2) x 255 / 100, kept within 0..255.
    // Throws "Unsupported format" for anything else.
    static plat::BitmapRef bwRepFromRep(const plat::Bitmap& rep);
};

class EXButtonBuilder {
public:
    // A badge of the background's size: the background copied, `image` centred over it at
    // 90 % opacity, the foreground over both at the origin, each drawn at its size in points.
    // The badge has `scale` pixels per point (at least one; two for a screen of two device
    // pixels per point), so that an image with as many keeps every pixel.  Null when an image
    // is missing or has no representation.
    static plat::ImageRef buttonWithImage(const plat::ImageRef& image, const plat::ImageRef& background,
                                          const plat::ImageRef& foreground, double scale = 1);
};

// The representation with the most pixels (the first of equal ones); null when there is none.
const plat::ImageRep* ex_biggestRepresentation(const plat::Image& image);
bool ex_isBitmap(const plat::Image& image);
int ex_pixelsWide(const plat::Image& image);
int ex_pixelsHigh(const plat::Image& image);
plat::Size ex_pixelsSize(const plat::Image& image);

// The image drawn like repFromImage, but left premultiplied with the bytes of each pixel only
// rotated from R,G,B,A to A,R,G,B (the bitmap's format still says alpha first, not
// premultiplied).  Same failures as repFromImage.
plat::BitmapRef exGetBitmapRepOfSize(const plat::ImageRef& image, plat::Size size, int operation);
// At the biggest representation's pixel size, stretched.
plat::BitmapRef exGetBitmapRep(const plat::ImageRef& image);
// A filter image over a copy of exGetBitmapRep's bytes.
plat::FilterImage exGetCIImage(const plat::ImageRef& image);
