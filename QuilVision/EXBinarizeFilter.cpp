/*
 * Builds filter images that turn a picture black and white, against a fixed threshold or against a
 * blurred copy of itself. outputImage reads the inputs and passes a kernel to applyKernel with the
 * extent of the input. The kernels capture the threshold by value, so setting a new one affects
 * only images requested afterwards.
 */
#include "QuilVision/EXBinarizeFilter.h"

#include "platform/FilterImageFilters.h"

using namespace plat;

namespace {

// Grey of the colour without premultiplication; 0 where the pixel is transparent.
float greyOf(const cv::Vec4f& v) {
    if (v[3] <= 0) return 0;
    // Samples are premultiplied: 0.5 in all three channels at alpha 0.5 is a grey of 1, not 0.5.
    return (0.30f * v[0] + 0.59f * v[1] + 0.11f * v[2]) / v[3];
}

cv::Vec4f blackOrWhite(bool white, float alpha) {
    // White is the alpha value itself, which keeps the result premultiplied.
    const float v = white ? alpha : 0.f;
    return {v, v, v, alpha};
}

}  // namespace

void EXBinarizeFilter::setNilValueForKey(const std::string& key) {
    if (key == "inputThreshold") setInputThreshold(0);
}

FilterImage EXBinarizeFilter::outputImage() const {
    FilterImage input = inputImage();
    if (!input) return {};
    return applyKernel(kernel(inputThreshold()), {input}, input.extent());
}

Kernel EXBinarizeFilter::kernel(double threshold) {
    return {"binarize",
            [threshold](const std::vector<KernelSampler>& in, Point p) {
                const cv::Vec4f v = in[0].sample(p);
                return blackOrWhite(greyOf(v) > threshold, v[3]);
            },
            {}};
}

void EXAdaptiveBinarizeFilter::setNilValueForKey(const std::string& key) {
    if (key == "inputThreshold") setInputThreshold(0);
    if (key == "inputMeanSize") setInputMeanSize(0);
}

FilterImage EXAdaptiveBinarizeFilter::outputImage() const {
    FilterImage input = inputImage();
    if (!input) return {};
    FilterImage mean = Filter::apply("CIGaussianBlur", {{kCIInputImageKey, input}, {kCIInputRadiusKey, inputMeanSize()}});
    return applyKernel(kernel(inputThreshold()), {input, mean}, input.extent());
}

Kernel EXAdaptiveBinarizeFilter::kernel(double threshold) {
    return {"adaptiveBinarize",
            [threshold](const std::vector<KernelSampler>& in, Point p) {
                const cv::Vec4f v = in[0].sample(p);
                // With a local mean of 0.6 and a threshold of 0.15, greys above 0.45 turn white. A
                // positive threshold therefore makes an evenly coloured opaque area white.
                return blackOrWhite(greyOf(v) > greyOf(in[1].sample(p)) - threshold, v[3]);
            },
            {}};
}
