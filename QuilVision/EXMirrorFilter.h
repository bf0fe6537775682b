// Extends an image by one mirror image across each edge, to three times its width and height.
//
// Pixel rule (kernel "mirror" with the arguments image, size (w, h) of the input's extent):
// at position p, x = 2w - p.x when p.x > w, -p.x when p.x < 0, p.x otherwise (y likewise with
// h); the result is the image sampled at (x, y).  It reflects once: farther than one image
// beyond an edge the position falls outside the image again (transparent).  The output's
// extent is (x - w, y - h, 3w, 3h) of the input's extent (x, y, w, h).
//
// outputImage() computes the same without a per-pixel call (a reflecting border on the
// input, so a later transform folds into one resampling) and reads only the input area that
// regionOf gives for what is rendered.
//
// Threads: the property is atomic (guarded); outputImage may be called from any thread.
#pragma once

#include <mutex>

#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXMirrorFilter {
public:
    EXMirrorFilter() = default;

    void setInputImage(const plat::FilterImage& image);
    plat::FilterImage inputImage() const;

    // The mirrored image; nil without an input image.
    plat::FilterImage outputImage() const;

    // The rectangle of the input needed to compute `destRect` for sampler 0 (for any other
    // sampler `destRect` itself): each edge coordinate reflected once about 0 and the input's
    // width (or height), widened to 0 or the size where the rectangle crosses those lines,
    // then intersected with the input's extent.  Writes one line to standard output:
    // "<extent width> dest=(x y w h) -> src=(x y w h)".
    plat::Rect regionOf(int sampler, const plat::Rect& destRect) const;

    // The per-pixel kernel (inputs: the image; `size` bound in) with regionOf as its region
    // of interest.
    plat::Kernel kernel() const;

private:
    mutable std::mutex mutex_;
    plat::FilterImage inputImage_;
};
