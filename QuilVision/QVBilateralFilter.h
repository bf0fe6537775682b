// Edge-preserving smoothing of an image's brightness: the image is made grey, raised to
// 1 / gamma, smoothed by the bilateral grid (QVBilateralProcessor) and raised to gamma again.
// The result is grey (red = green = blue), opaque, over the input's extent (made whole).
//
// The result is computed once and kept until an input changes.  One thread at a time.
#pragma once

#include <memory>

#include "platform/FilterImage.h"

namespace plat {
class FilterContext;
}

class QVBilateralFilter {
public:
    plat::FilterImage inputImage() const { return inputImage_; }
    void setInputImage(const plat::FilterImage& image);
    // Renders the input; a default context when none is set.
    std::shared_ptr<const plat::FilterContext> processingContext() const { return processingContext_; }
    void setProcessingContext(std::shared_ptr<const plat::FilterContext> context) { processingContext_ = std::move(context); }
    double inputSpatialSigma() const { return inputSpatialSigma_; }
    void setInputSpatialSigma(double sigma);
    double inputValueSigma() const { return inputValueSigma_; }
    void setInputValueSigma(double sigma);
    double inputValueGamma() const { return inputValueGamma_; }
    void setInputValueGamma(double gamma);

    // The smoothed image; nil without an input image or for an input whose extent is empty or
    // infinite.  Throws as QVBilateralProcessor does for sigmas that are not positive.
    plat::FilterImage outputImage();
    // Drops the kept result.
    void clearOutputImage() { outputImage_ = {}; }

private:
    plat::FilterImage inputImage_;
    plat::FilterImage outputImage_;
    std::shared_ptr<const plat::FilterContext> processingContext_;
    double inputSpatialSigma_ = 16.0;
    double inputValueSigma_ = 0.1;
    double inputValueGamma_ = 2.2;
};
