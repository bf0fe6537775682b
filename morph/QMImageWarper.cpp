/*
 * Turns landmark pairs into a Gaussian-weighted displacement field and applies it as an image
 * filter. outputImage first repacks the pairs, which also finds the largest displacement, then
 * copies slots, sigma and that maximum into the kernel's closures, so later changes to the filter
 * leave them alone. kernelArguments and regionOf only read what the last updateDisplacementData
 * left, so call it after changing landmarks or extent.
 */
#include "morph/QMImageWarper.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kPairs = 32;

struct WarpKernels {
    plat::Kernel k32, k16;
};

// The field of the pairs (slots with a negative target are empty) sampled at p.
cv::Vec4f warp(const std::vector<plat::KernelSampler>& inputs, plat::Point p, const std::vector<QMImageWarper::Vector4>& pairs,
               double sigma) {
    double wsum = 0, dx = 0, dy = 0;
    const double k = 1.0 / (2 * sigma * sigma);
    for (const auto& s : pairs) {
        // All four values must be -1 to skip a slot; a target at negative coordinates alone still
        // takes part.
        if (s[0] == -1 && s[1] == -1 && s[2] == -1 && s[3] == -1)
            continue;
        const double ex = p.x - s[0], ey = p.y - s[1];
        const double g = std::exp(-(ex * ex + ey * ey) * k);
        wsum += g;
        dx += g * s[2];
        dy += g * s[3];
    }
    // The floor of 1 lets the field fade with distance. A lone pair with displacement 10 and
    // weight 0.5 shifts by 5; two equal pairs at full weight sum to 20 and are divided by 2,
    // giving 10.
    const double norm = std::max(1.0, wsum);
    return inputs.empty() ? cv::Vec4f(0, 0, 0, 0) : inputs[0].sample({p.x + dx / norm, p.y + dy / norm});
}

plat::Rect region(int sampler, const plat::Rect& destination, double grow) {
    if (sampler != 0)
        return {0, 0, 32, 2};
    return {destination.x - grow, destination.y - grow, destination.width + 2 * grow, destination.height + 2 * grow};
}

// The kernels' "programs": applied per call with the arguments captured (see outputImage).
const WarpKernels& kernels() {
    // Only the names are set on the shared kernels; outputImage adds the functions to its own
    // copy.
    static const WarpKernels loaded = [] {
        WarpKernels k;
        k.k32.name = "warpKernel2_32";  // the 32-pair kernel first
        k.k16.name = "warpKernel2_16";
        return k;
    }();
    return loaded;
}

}  // namespace

QMImageWarper::QMImageWarper() : _displacementData(512, 0.0f) { kernels(); }

const plat::Kernel& QMImageWarper::warpKernel16() { return kernels().k16; }
const plat::Kernel& QMImageWarper::warpKernel32() { return kernels().k32; }

void QMImageWarper::updateDisplacementData() {
    const float W = _imageExtent[2], H = _imageExtent[3];
    // Lists of unequal length are cut to the shorter one, and pairs beyond 32 are ignored.
    const size_t used = std::min({_srcLandmarks.size(), _dstLandmarks.size(), size_t(kPairs)});
    std::fill(_displacementData.begin(), _displacementData.end(), 0.0f);
    _maxDisplacement = 0;
    for (size_t i = 0; i < size_t(kPairs); ++i) {
        float* target = &_displacementData[4 * i];
        float* displacement = &_displacementData[128 + 4 * i];
        if (i >= used) {
            std::copy_n(std::array<float, 4>{-1, -1, 0, 1}.data(), 4, target);
            std::copy_n(std::array<float, 4>{-1, -1, 0, 1}.data(), 4, displacement);
            continue;
        }
        float s[3], t[3];
        _srcLandmarks[i]->getCoords(s);
        _dstLandmarks[i]->getCoords(t);
        // The displacement points from target back to source, because the kernel asks where an
        // output pixel comes from. With W 200, source x 0.75 and target x 0.5, the target is 100
        // and the displacement 50.
        const float values[8] = {t[0] * W, t[1] * H, 0, 1, (s[0] - t[0]) * W, (s[1] - t[1]) * H, 0, 1};
        std::copy_n(values, 4, target);
        std::copy_n(values + 4, 4, displacement);
        _maxDisplacement = std::max({_maxDisplacement, std::fabs(values[4]), std::fabs(values[5])});
    }
}

plat::Rect QMImageWarper::regionOf(int sampler, const plat::Rect& destination) const {
    return region(sampler, destination, _maxDisplacement);
}

const plat::Kernel& QMImageWarper::kernel() const {
    return _srcLandmarks.size() > 16 ? warpKernel32() : warpKernel16();
}

std::vector<QMImageWarper::Vector4> QMImageWarper::kernelArguments() const {
    // Must use the same test as kernel(), so that slots and kernel agree. 17 sources with 10
    // targets give 32 slots, 10 of them filled.
    const size_t count = _srcLandmarks.size() > 16 ? 32 : 16;
    std::vector<Vector4> arguments(count, Vector4{-1, -1, -1, -1});
    const size_t used = std::min({_srcLandmarks.size(), _dstLandmarks.size(), count});
    for (size_t i = 0; i < used; ++i)
        arguments[i] = {_displacementData[4 * i], _displacementData[4 * i + 1], _displacementData[128 + 4 * i],
                        _displacementData[128 + 4 * i + 1]};
    return arguments;
}

plat::FilterImage QMImageWarper::outputImage() {
    updateDisplacementData();
    if (_inputImage.isNull())
        return {};
    plat::Kernel applied = kernel();
    const std::vector<Vector4> arguments = kernelArguments();
    // A 400 x 300 extent gives 80. The floor of 1 keeps the division by sigma squared finite for
    // an empty extent.
    const double sigma = std::max(1.0, 0.2 * double(std::max(_imageExtent[2], _imageExtent[3])));
    applied.function = [arguments, sigma](const std::vector<plat::KernelSampler>& inputs, plat::Point p) {
        return warp(inputs, p, arguments, sigma);
    };
    const float grow = _maxDisplacement;
    applied.regionOfInterest = [grow](int index, const plat::Rect& destination) {
        return region(index, destination, grow);
    };
    return plat::applyKernel(applied, {_inputImage}, _inputImage.extent());
}
