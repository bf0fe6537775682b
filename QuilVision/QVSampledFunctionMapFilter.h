// Maps the colour values of a picture through a sampled function: each of red, green and blue
// (not premultiplied) is replaced by the function's component of that channel at the value,
// interpolated linearly between the n samples spread over [0, 1].  Alpha stays.
//
// Kernel "sampledFunctionMap" with the arguments image, the function's sample image (n x 1)
// and n.
//
// Threads: the inputs are atomic (guarded); outputImage may be called from any thread.
#pragma once

#include <memory>

#include "QuilVision/QVSampledFunction.h"
#include "QuilVision/QVAtomicValue.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class QVSampledFunctionMapFilter {
public:
    QVSampledFunctionMapFilter() = default;  // no function, no image

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }
    // The function is shared: later changes of its samples show in images made before.
    void setMappingFunction(std::shared_ptr<QVSampledFunction> function) { mappingFunction_.set(std::move(function)); }
    std::shared_ptr<QVSampledFunction> mappingFunction() const { return mappingFunction_.get(); }

    // Nil without an input image or a function.
    plat::FilterImage outputImage() const;

    // For sampler 1 (the function's samples) the rectangle (0, 0, n, 1) of `map`; for any other
    // sampler `destRect`.
    static plat::Rect regionOf(int sampler, const plat::Rect& destRect, const QVSampledFunction& map);

    static plat::Kernel kernel(std::shared_ptr<const QVSampledFunction> map);

private:
    QVAtomicValue<plat::FilterImage> inputImage_;
    QVAtomicValue<std::shared_ptr<QVSampledFunction>> mappingFunction_;
};
