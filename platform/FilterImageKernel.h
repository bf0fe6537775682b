// Our own per-pixel kernels over filter images, as plain C++ functions.  A kernel is called
// once per destination pixel (at the pixel's centre, in the picture plane: origin bottom
// left, y up) with samplers over its input images, and returns the premultiplied RGBA value.
// Calls for different pixels run in parallel, so a kernel must not change shared state.
//
// A filter made of a kernel registers itself with Filter::registerFilter like the named
// filters, with the table of its inputs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/FilterImageNode.h"

namespace plat {

// Read access to one input of a kernel over the part rendered for the current call.
class KernelSampler {
public:
    KernelSampler(cv::Mat rgba, const IRect& rect, const Rect& extent)
        : pixels_(std::move(rgba)), rect_(rect), extent_(extent) {}

    // Bilinear sample at `p` (premultiplied RGBA); transparent outside the input's extent
    // and outside the part the region-of-interest function asked for.
    cv::Vec4f sample(Point p) const;
    // The pixel whose square holds `p` (no interpolation); transparent outside.
    cv::Vec4f pixel(Point p) const;
    // The input image's extent.
    const Rect& extent() const { return extent_; }

private:
    cv::Vec4f at(int x, int y) const;  // image pixel (x, y); transparent outside rect_
    cv::Mat pixels_;                   // CV_32FC4, row 0 = top of rect_
    IRect rect_;
    Rect extent_;
};

using KernelFunction = std::function<cv::Vec4f(const std::vector<KernelSampler>& inputs, Point p)>;
// The rectangle of input `index` needed to compute the destination rectangle.
using KernelRegionOfInterest = std::function<Rect(int index, const Rect& destination)>;

struct Kernel {
    std::string name;
    KernelFunction function;
    // Empty: the destination rectangle itself.
    KernelRegionOfInterest regionOfInterest;
};

// The image whose pixels inside `extent` (may be infinite) are computed by the kernel from
// `inputs` (nil inputs sample as transparent).  Nil when the kernel has no function.
FilterImage applyKernel(const Kernel& kernel, const std::vector<FilterImage>& inputs,
                        const Rect& extent);

}  // namespace plat
