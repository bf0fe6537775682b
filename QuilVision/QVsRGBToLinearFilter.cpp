/*
 * Each colour channel goes through the same curve independently.
 */
#include "QuilVision/QVsRGBToLinearFilter.h"

#include <cmath>

float QVsRGBToLinearFilter::decode(float v) {
    // Negative values take the linear branch, so pow gets no negative base.
    return v < 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

const plat::Kernel& QVsRGBToLinearFilter::kernel() {
    static const plat::Kernel k = colorKernel("lin_to_srgb", [](cv::Vec3f c) {
        return cv::Vec3f(decode(c[0]), decode(c[1]), decode(c[2]));
    });
    return k;
}
