// Encodes linear light with the sRGB transfer curve, per colour channel v:
// 12.92 v below 0.0031308, else 1.055 v^(1/2.4) - 0.055 (kernel "lin_to_srgb").  Alpha is kept.
#pragma once

#include "QuilVision/QVColorKernelFilter.h"

class QVLinearTosRGBFilter : public QVColorKernelFilter {
public:
    QVLinearTosRGBFilter() : QVColorKernelFilter(kernel()) {}
    static const plat::Kernel& kernel();
    // The curve on one value.
    static float encode(float v);
};
