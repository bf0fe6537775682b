// Puts an image on the infinite plane with a flat colour around it, so that a transformed or
// cropped picture never shows an undefined border.
//
// Pixel rule (kernel "mirror" with the arguments image, size (w, h) of the input's extent,
// background colour): at position p the result is the background when p.x > w, p.x < 0,
// p.y > h or p.y < 0 (strictly), else the image sampled at p.  The rectangle is (0, 0, w, h)
// whatever the input's own origin.
//
// outputImage() computes the same without a per-pixel call: a transform applied to the
// output later folds into one resampling of the input.
//
// Threads: the properties are atomic (guarded); outputImage may be called from any thread.
#pragma once

#include <mutex>
#include <optional>

#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXInfiniteExtentFilter {
public:
    EXInfiniteExtentFilter() = default;

    void setInputImage(const plat::FilterImage& image);
    plat::FilterImage inputImage() const;
    // No colour (nullopt) counts as transparent black.
    void setBackgroundColor(std::optional<plat::FilterColor> color);
    std::optional<plat::FilterColor> backgroundColor() const;

    // The input on the whole plane (infinite extent); without an input image, the plane of
    // the background colour.
    plat::FilterImage outputImage() const;

    // The per-pixel kernel (inputs: the image; `size` and `background` bound in).
    static plat::Kernel kernel(plat::Size size, const plat::FilterColor& background);

private:
    mutable std::mutex mutex_;
    plat::FilterImage inputImage_;
    std::optional<plat::FilterColor> backgroundColor_ = plat::FilterColor{0, 0, 0, 0};
};
