// Compresses the top of the brightness range, the inverse of QVsRGBPushFilter (kernel
// "srgb_pull"): with m = max(r, g, b, 0.0001), a pixel with m >= 0.65 is scaled by m' / m,
// m' = 0.25 + ((m - 0.522) / 2)^(1/3); below 0.65 nothing changes.  Alpha is kept.
#pragma once

#include "QuilVision/QVColorKernelFilter.h"

class QVsRGBPullFilter : public QVColorKernelFilter {
public:
    QVsRGBPullFilter() : QVColorKernelFilter(kernel()) {}
    static const plat::Kernel& kernel();
};

// The image through a new QVsRGBPullFilter.
plat::FilterImage qv_imageByPullingsRGBDynamicRange(const plat::FilterImage& image);
