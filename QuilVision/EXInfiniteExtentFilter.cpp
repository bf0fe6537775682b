/*
 * Surrounds an image with a flat colour, either through extendWithColor in outputImage or pixel by
 * pixel in the kernel. The image and the colour share one mutex, which each accessor locks just
 * for its own access. outputImage must go through the getters without holding that mutex, since it
 * is not recursive.
 */
#include "QuilVision/EXInfiniteExtentFilter.h"

#include "platform/FilterImageWarp.h"

using namespace plat;

void EXInfiniteExtentFilter::setInputImage(const FilterImage& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputImage_ = image;
}

FilterImage EXInfiniteExtentFilter::inputImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputImage_;
}

void EXInfiniteExtentFilter::setBackgroundColor(std::optional<FilterColor> color) {
    std::lock_guard<std::mutex> lock(mutex_);
    backgroundColor_ = color;
}

std::optional<FilterColor> EXInfiniteExtentFilter::backgroundColor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backgroundColor_;
}

FilterImage EXInfiniteExtentFilter::outputImage() const {
    FilterImage input = inputImage();
    FilterColor color = backgroundColor().value_or(FilterColor{0, 0, 0, 0});
    Rect extent = input.extent();
    double w = input ? extent.width : 0, h = input ? extent.height : 0;
    return extendWithColor(input, {0, 0, w, h}, color);
}

Kernel EXInfiniteExtentFilter::kernel(Size size, const FilterColor& background) {
    // Premultiplied once here and captured, so the colour is not converted again for each pixel.
    cv::Vec4f bkg = premultipliedColor(background);
    return {"mirror",
            [size, bkg](const std::vector<KernelSampler>& in, Point p) {
                // Edges count as inside: with a width of 100, x = 100 samples the image and x =
                // 100.5 gives the background.
                if (p.x > size.width || p.x < 0 || p.y > size.height || p.y < 0) return bkg;
                return in[0].sample(p);
            },
            {}};
}
