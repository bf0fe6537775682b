/*
 * Wraps encode in a colour kernel built once, on the first call to kernel, and returned by
 * reference thereafter.
 */
#include "QuilVision/QVLinearTosRGBFilter.h"

#include <cmath>

float QVLinearTosRGBFilter::encode(float v) {
    return v < 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
}

const plat::Kernel& QVLinearTosRGBFilter::kernel() {
    static const plat::Kernel k = colorKernel("lin_to_srgb", [](cv::Vec3f c) {
        return cv::Vec3f(encode(c[0]), encode(c[1]), encode(c[2]));
    });
    return k;
}
