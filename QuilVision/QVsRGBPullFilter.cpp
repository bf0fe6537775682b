/*
 * One factor, taken from the largest channel, scales all three, so their ratios survive the
 * compression.
 */
#include "QuilVision/QVsRGBPullFilter.h"

#include <algorithm>
#include <cmath>

const plat::Kernel& QVsRGBPullFilter::kernel() {
    static const plat::Kernel k = colorKernel("srgb_pull", [](cv::Vec3f c) {
        const float m = std::max({c[0], c[1], c[2], 0.0001f});
        if (m < 0.65f) return c;
        // For m = 1.36575 the cube root of 0.421875 is 0.75, so m' = 1.
        return c * ((0.25f + std::cbrt((m - 0.522f) / 2)) / m);
    });
    return k;
}

plat::FilterImage qv_imageByPullingsRGBDynamicRange(const plat::FilterImage& image) {
    QVsRGBPullFilter filter;
    filter.setInputImage(image);
    return filter.outputImage();
}
