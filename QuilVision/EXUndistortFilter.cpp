/*
 * Undistorts by asking the lens model where each output position lies in the input and sampling
 * there. outputImage takes one copy of the model for both the sampling and the region of interest,
 * so a parameter changed later cannot make the two disagree.
 */
#include "QuilVision/EXUndistortFilter.h"

#include "QuilVision/QVKernelSampling.h"
#include "platform/EXException.h"

using namespace plat;

void EXUndistortFilter::setParametersFromCameraDistortion(const EXCameraDistortion& m) {
    // A single set replaces all eight values together, so readers do not see a mix of two models.
    values_.set(EXCameraDistortion(m.k1(), m.k2(), m.p1(), m.p2(), m.cx(), m.cy(), m.fx(), m.fy(), 3000, 3000));
}

EXCameraDistortion EXUndistortFilter::cameraDistortion() const { return values_.get(); }

FilterImage EXUndistortFilter::outputImage() const {
    FilterImage input = inputImage();
    if (!input) return {};
    return applyKernel(kernel(cameraDistortion()), {input}, input.extent());
}

Rect EXUndistortFilter::regionOf(int sampler, const Rect& destRect, const EXCameraDistortion* userInfo) {
    if (sampler != 0) return destRect;
    if (!userInfo) EXException::raise("bad user info for EXUndistortFilter");
    return userInfo->distortRect(destRect);
}

Kernel EXUndistortFilter::kernel(const EXCameraDistortion& model) {
    // The region lambda passes its own captured model, so regionOf's check for a missing one
    // cannot fail from here.
    return {"undistort",
            [model](const std::vector<KernelSampler>& in, Point p) { return qv_sampleAt(in[0], model.distort(p)); },
            [model](int index, const Rect& dest) { return regionOf(index, dest, &model); }};
}
