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

#include <mutex>
#include <string>

#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXBinarizeFilter {
public:
    EXBinarizeFilter() = default;  // threshold 0.1

    void setInputImage(const plat::FilterImage& image);
    plat::FilterImage inputImage() const;
    void setInputThreshold(double threshold);
    double inputThreshold() const;
    // An input set to nothing: "inputThreshold" becomes 0; other keys are ignored.
    void setNilValueForKey(const std::string& key);

    // Nil without an input image.
    plat::FilterImage outputImage() const;
    static plat::Kernel kernel(double threshold);

private:
    mutable std::mutex mutex_;
    plat::FilterImage inputImage_;
    double inputThreshold_ = 0.1;
};

class EXAdaptiveBinarizeFilter {
public:
    EXAdaptiveBinarizeFilter() = default;  // threshold 0.15, mean size 20

    void setInputImage(const plat::FilterImage& image);
    plat::FilterImage inputImage() const;
    void setInputThreshold(double threshold);
    double inputThreshold() const;
    void setInputMeanSize(double size);
    double inputMeanSize() const;
    // "inputThreshold" and "inputMeanSize" set to nothing become 0; other keys are ignored.
    void setNilValueForKey(const std::string& key);

    // Nil without an input image.
    plat::FilterImage outputImage() const;
    static plat::Kernel kernel(double threshold);

private:
    mutable std::mutex mutex_;
    plat::FilterImage inputImage_;
    double inputThreshold_ = 0.15;
    double inputMeanSize_ = 20.0;
};
