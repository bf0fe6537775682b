/*
 * Reflects an image once across its edges, through extendByMirroring in outputImage or pixel by
 * pixel in the kernel. regionOf and the kernel's region callback share regionFor, so both request
 * the same input area for the same image. The mutex is held only while the input is set or
 * fetched, not during the work that follows.
 */
#include "QuilVision/EXMirrorFilter.h"

#include <cstdio>

#include "platform/FilterImageWarp.h"

using namespace plat;

void EXMirrorFilter::setInputImage(const FilterImage& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputImage_ = image;
}

FilterImage EXMirrorFilter::inputImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputImage_;
}

FilterImage EXMirrorFilter::outputImage() const {
    FilterImage input = inputImage();
    if (!input) return {};
    Rect e = input.extent();
    // The mirrored area keeps the input's origin: an input at (10, 20, 100, 50) gives (-90, -30,
    // 300, 150).
    return extendByMirroring(input, {0, 0, e.width, e.height}, {e.x - e.width, e.y - e.height, 3 * e.width, 3 * e.height});
}

namespace {
Rect regionFor(const FilterImage& input, int sampler, const Rect& destRect) {
    if (sampler != 0) return destRect;
    Rect extent = input ? input.extent() : Rect{0, 0, 0, 0};
    double W = input ? extent.width : 0, H = input ? extent.height : 0;
    Rect src = mirrorRegionOfInterest(destRect, W, H, extent);
    // Only the printed line shows zeros for a null rectangle; the caller gets src as it is.
    Rect shown = src.isNull() ? Rect{0, 0, 0, 0} : src;
    std::printf("%f dest=(%f %f %f %f) -> src=(%f %f %f %f)\n", W, destRect.x, destRect.y, destRect.width,
                destRect.height, shown.x, shown.y, shown.width, shown.height);
    return src;
}
}  // namespace

Rect EXMirrorFilter::regionOf(int sampler, const Rect& destRect) const {
    return regionFor(inputImage(), sampler, destRect);
}

Kernel EXMirrorFilter::kernel() const {
    // The kernel keeps the input fetched here for its size and region, so a later setInputImage
    // does not affect it.
    FilterImage input = inputImage();
    Rect e = input ? input.extent() : Rect{0, 0, 0, 0};
    double w = e.width, h = e.height;
    return {"mirror",
            [w, h](const std::vector<KernelSampler>& in, Point p) {
                // With w = 100, p.x = 130 reads 70 and p.x = -30 reads 30, but p.x = 250 reads
                // -50, outside the image.
                double x = p.x > w ? 2 * w - p.x : p.x < 0 ? -p.x : p.x;
                double y = p.y > h ? 2 * h - p.y : p.y < 0 ? -p.y : p.y;
                return in[0].sample({x, y});
            },
            [input](int index, const Rect& dest) { return regionFor(input, index, dest); }};
}
