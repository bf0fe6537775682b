// Sampling an input of a kernel at a computed position.  A position that is not finite or that
// lies beyond any picture (a lens model or a homography with NaN, infinite or huge values)
// reads transparent black instead of reaching the sampler's integer pixel arithmetic.
#pragma once

#include <cmath>

#include "platform/FilterImageKernel.h"

inline cv::Vec4f qv_sampleAt(const plat::KernelSampler& sampler, plat::Point p) {
    constexpr double kBeyond = 1 << 30;
    if (!(std::fabs(p.x) < kBeyond) || !(std::fabs(p.y) < kBeyond)) return {0, 0, 0, 0};
    return sampler.sample(p);
}
