/*
 * Smooths an image's brightness while keeping its edges, by rendering it to a float buffer,
 * running the bilateral processor over that buffer and wrapping it as an image again. The result
 * is built on the first request and kept; a setter drops it only when the new value differs from
 * the old.
 */
#include "QuilVision/QVBilateralFilter.h"

#include "QuilVision/QVBilateralProcessor.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/FilterImageContext.h"
#include "platform/FilterImageFilters.h"

#include <climits>
#include <cmath>
#include <vector>

using namespace plat;

void QVBilateralFilter::setInputImage(const FilterImage& image) {
    if (!(image == inputImage_)) clearOutputImage();
    inputImage_ = image;
}

void QVBilateralFilter::setInputSpatialSigma(double sigma) {
    if (sigma != inputSpatialSigma_) clearOutputImage();
    inputSpatialSigma_ = sigma;
}

void QVBilateralFilter::setInputValueSigma(double sigma) {
    if (sigma != inputValueSigma_) clearOutputImage();
    inputValueSigma_ = sigma;
}

void QVBilateralFilter::setInputValueGamma(double gamma) {
    if (gamma != inputValueGamma_) clearOutputImage();
    inputValueGamma_ = gamma;
}

FilterImage QVBilateralFilter::outputImage() {
    if (outputImage_) return outputImage_;
    if (!inputImage_) return {};
    const Rect extent = inputImage_.extent();
    // The negated comparisons also turn away NaN. The width limit keeps the row length of 16 bytes
    // per pixel within an int.
    if (extent.isInfinite() || !(extent.width < INT_MAX / 16) || !(extent.height < INT_MAX)) return {};
    const int W = int(extent.width), H = int(extent.height);
    if (W <= 0 || H <= 0) return {};

    QVBilateralProcessor processor;
    processor.setSpatialSigma(float(inputSpatialSigma_));
    processor.setValueSigma(float(inputValueSigma_));

    // Grey, then raised to 1 / gamma, as float RGBA.
    std::vector<float> pixels(size_t(W) * size_t(H) * 4, 0.0f);
    const FilterImage grey = Filter::apply("CIColorControls", {{kCIInputImageKey, inputImage_}, {"inputSaturation", 0.0}});
    // The value sigma therefore acts on encoded brightness: at gamma 2.2 a grey of 0.5 becomes
    // about 0.73.
    const FilterImage encoded = Filter::apply("CIGammaAdjust", {{kCIInputImageKey, grey}, {"inputPower", 1 / inputValueGamma_}});
    const FilterContext fallback;
    const FilterContext& context = processingContext_ ? *processingContext_ : fallback;
    context.render(encoded, {extent.x, extent.y, double(W), double(H)}, pixels.data(), size_t(W) * 16,
                   FilterPixelFormat::RGBAf);

    const QVImageAdapter adapter(pixels.data(), uint32_t(W), uint32_t(H), uint32_t(W) * 16, 32, 4,
                                 QVImageFormatRGBAFloat);
    // Source and destination are the same buffer, so the smoothed values replace the rendered
    // ones.
    processor.processSourceAdapter(adapter, adapter);

    // The smoothed first channel as opaque grey, raised to gamma, where the input lay.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i + 1] = pixels[i + 2] = pixels[i];
        pixels[i + 3] = 1;
    }
    // The buffer's image starts at the origin, so it is moved back to where the extent began.
    const FilterImage smoothed = FilterImage::fromCopy(pixels.data(), size_t(W) * 16, W, H, FilterPixelFormat::RGBAf)
                                     .transformed(AffineTransform::translation(extent.x, extent.y));
    // Stored only at the very end, so a call that throws earlier keeps nothing and the next one
    // starts afresh.
    outputImage_ = Filter::apply("CIGammaAdjust", {{kCIInputImageKey, smoothed}, {"inputPower", inputValueGamma_}});
    return outputImage_;
}
