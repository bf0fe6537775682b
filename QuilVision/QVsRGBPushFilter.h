// Expands the top of the brightness range (kernel "srgb_push"): with m = max(r, g, b, 0.0001),
// a pixel with m >= 0.65 is scaled by m' / m, m' = 0.522 + 2 (m - 0.25)^3, so a maximum of 1.0
// becomes 1.36575; below 0.65 nothing changes.  Alpha is kept.  QVsRGBPullFilter undoes it.
#pragma once

#include "QuilVision/QVColorKernelFilter.h"

class QVsRGBPushFilter : public QVColorKernelFilter {
public:
    QVsRGBPushFilter() : QVColorKernelFilter(kernel()) {}
    static const plat::Kernel& kernel();
};

// The image through a new QVsRGBPushFilter.
plat::FilterImage qv_imageByPushingsRGBDynamicRange(const plat::FilterImage& image);
