// The common part of our one-kernel colour filters: an input image (atomic) and an output that
// applies the filter's kernel to every pixel of the input over the input's extent.  The
// kernel is made once per process, by the filter class's kernel() function.
//
// Threads: the property is guarded; outputImage may be called from any thread.
#pragma once

#include "QuilVision/QVAtomicValue.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class QVColorKernelFilter {
public:
    virtual ~QVColorKernelFilter() = default;

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }

    // The kernel applied to the input; nil without an input image.
    plat::FilterImage outputImage() const;

protected:
    explicit QVColorKernelFilter(const plat::Kernel& kernel) : kernel_(kernel) {}

    // A kernel that maps each pixel's colour (r, g, b), as the input holds it, through
    // `color` and keeps its alpha.
    static plat::Kernel colorKernel(const char* name, cv::Vec3f (*color)(cv::Vec3f rgb));

private:
    const plat::Kernel& kernel_;
    QVAtomicValue<plat::FilterImage> inputImage_;
};
