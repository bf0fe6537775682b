/*
 * The largest channel sets one factor for all three, so their ratios survive the expansion.
 */
#include "QuilVision/QVsRGBPushFilter.h"

#include <algorithm>

const plat::Kernel& QVsRGBPushFilter::kernel() {
    static const plat::Kernel k = colorKernel("srgb_push", [](cv::Vec3f c) {
        const float m = std::max({c[0], c[1], c[2], 0.0001f});
        // At m = 0.65 the cubic gives 0.522 + 2 * 0.064 = 0.65, so the branches meet without a
        // step.
        if (m < 0.65f) return c;
        const float t = m - 0.25f;
        return c * ((0.522f + 2 * t * t * t) / m);
    });
    return k;
}

plat::FilterImage qv_imageByPushingsRGBDynamicRange(const plat::FilterImage& image) {
    QVsRGBPushFilter filter;
    filter.setInputImage(image);
    return filter.outputImage();
}
