// Black-and-white pictures by a threshold on the grey value g = 0.30 r + 0.59 g + 0.11 b of
// the colour (not premultiplied).  A pixel becomes white where it passes the test and black
// elsewhere, keeping its alpha.
//
//   EXBinarizeFilter (kernel "binarize": image, threshold):  white where g > threshold.
//   EXAdaptiveBinarizeFilter (kernel "adaptiveBinarize": image, mean, threshold): white where
//       g > (grey of the local mean) - threshold; the local mean is the picture blurred by a
//       Gaussian of radius inputMeanSize.
//
// Threads: the inputs are atomic (guarded); outputImage may be called from any thread.
#pragma once

#include <string>

#include "QuilVision/QVAtomicValue.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXBinarizeFilter {
public:
    EXBinarizeFilter() = default;  // threshold 0.1

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }
    void setInputThreshold(double threshold) { inputThreshold_.set(threshold); }
    double inputThreshold() const { return inputThreshold_.get(); }
    // An input set to nothing: "inputThreshold" becomes 0; other keys are ignored.
    void setNilValueForKey(const std::string& key);

    // Nil without an input image.
    plat::FilterImage outputImage() const;
    static plat::Kernel kernel(double threshold);

private:
    QVAtomicValue<plat::FilterImage> inputImage_;
    QVAtomicValue<double> inputThreshold_{0.1};
};

class EXAdaptiveBinarizeFilter {
public:
    EXAdaptiveBinarizeFilter() = default;  // threshold 0.15, mean size 20

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }
    void setInputThreshold(double threshold) { inputThreshold_.set(threshold); }
    double inputThreshold() const { return inputThreshold_.get(); }
    void setInputMeanSize(double size) { inputMeanSize_.set(size); }
    double inputMeanSize() const { return inputMeanSize_.get(); }
    // "inputThreshold" and "inputMeanSize" set to nothing become 0; other keys are ignored.
    void setNilValueForKey(const std::string& key);

    // Nil without an input image.
    plat::FilterImage outputImage() const;
    static plat::Kernel kernel(double threshold);

private:
    QVAtomicValue<plat::FilterImage> inputImage_;
    QVAtomicValue<double> inputThreshold_{0.15};
    QVAtomicValue<double> inputMeanSize_{20.0};
};
