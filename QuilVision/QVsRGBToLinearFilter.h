// Decodes sRGB-encoded values to linear light, per colour channel v: v / 12.92 below 0.04045,
// else ((v + 0.055) / 1.055)^2.4 (kernel "lin_to_srgb", the encoder's name).  Alpha is kept.
#pragma once

#include "QuilVision/QVColorKernelFilter.h"

class QVsRGBToLinearFilter : public QVColorKernelFilter {
public:
    QVsRGBToLinearFilter() : QVColorKernelFilter(kernel()) {}
    static const plat::Kernel& kernel();
    // The curve on one value.
    static float decode(float v);
};
