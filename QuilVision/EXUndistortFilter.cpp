#include "QuilVision/EXUndistortFilter.h"

#include "platform/EXException.h"

using namespace plat;

void EXUndistortFilter::setInputImage(const FilterImage& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputImage_ = image;
}

FilterImage EXUndistortFilter::inputImage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputImage_;
}

#define EX_UNDISTORT_PARAMETER(name, setter)                  \
    double EXUndistortFilter::name() const {                 \
        std::lock_guard<std::mutex> lock(mutex_);            \
        return values_.name();                               \
    }                                                        \
    void EXUndistortFilter::setter(double v) {               \
        std::lock_guard<std::mutex> lock(mutex_);            \
        values_.setter(v);                                   \
    }
EX_UNDISTORT_PARAMETER(k1, setK1)
EX_UNDISTORT_PARAMETER(k2, setK2)
EX_UNDISTORT_PARAMETER(p1, setP1)
EX_UNDISTORT_PARAMETER(p2, setP2)
EX_UNDISTORT_PARAMETER(cx, setCx)
EX_UNDISTORT_PARAMETER(cy, setCy)
EX_UNDISTORT_PARAMETER(fx, setFx)
EX_UNDISTORT_PARAMETER(fy, setFy)
#undef EX_UNDISTORT_PARAMETER

void EXUndistortFilter::setParametersFromCameraDistortion(const EXCameraDistortion& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = EXCameraDistortion(m.k1(), m.k2(), m.p1(), m.p2(), m.cx(), m.cy(), m.fx(), m.fy(), values_.sx(),
                                 values_.sy());
}

EXCameraDistortion EXUndistortFilter::cameraDistortion() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const EXCameraDistortion& v = values_;
    return {v.k1(), v.k2(), v.p1(), v.p2(), v.cx(), v.cy(), v.fx(), v.fy(), 3000, 3000};
}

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
    return {"undistort",
            [model](const std::vector<KernelSampler>& in, Point p) { return in[0].sample(model.distort(p)); },
            [model](int index, const Rect& dest) { return regionOf(index, dest, &model); }};
}
