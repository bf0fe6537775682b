// A filter that warps an image by up to 32 landmark displacements without a mesh: each pair of
// landmarks (source, target) says that the content at the source point appears at the target
// point, and a kernel turns the pairs into a smooth displacement field.  The pairs are packed
// into kernel arguments; the 16-pair kernel serves up to 16 pairs, the 32-pair kernel more.
//
// Displacement field of the kernels at a point p: the sum over the pairs of g_i x d_i divided
// by the larger of 1 and the sum of g_i, with d_i = source_i - target_i (pixels) and
// g_i = exp(-|p - target_i|^2 / (2 s^2)), s a fifth of the larger side of the extent.  At a
// lone pair's target the field is that pair's displacement; it fades to 0 far from every
// target and never exceeds the largest displacement, so the input needed for a rectangle is
// the rectangle grown by that largest component.  The output at p samples the input at
// p + field(p) (bilinear, transparent outside the input).
//
// Threads: one filter is used by one thread at a time; the two kernels are shared.
#pragma once

#include "morph/QMLandmark.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

class QMImageWarper {
public:
    using Landmarks = std::vector<std::shared_ptr<QMLandmark>>;
    using Vector4 = std::array<float, 4>;

    // Loads the two kernels on the first creation in the process; a zero-filled displacement
    // block of 512 floats.
    QMImageWarper();

    const plat::FilterImage& inputImage() const { return _inputImage; }
    void setInputImage(const plat::FilterImage& image) { _inputImage = image; }
    const Landmarks& srcLandmarks() const { return _srcLandmarks; }
    void setSrcLandmarks(const Landmarks& landmarks) { _srcLandmarks = landmarks; }
    const Landmarks& dstLandmarks() const { return _dstLandmarks; }
    void setDstLandmarks(const Landmarks& landmarks) { _dstLandmarks = landmarks; }
    // x, y, width, height: width and height scale the normalised landmarks to pixels.
    std::array<float, 4> imageExtent() const { return _imageExtent; }
    void setImageExtent(const std::array<float, 4>& extent) { _imageExtent = extent; }

    // Pair i < 32 (of the first min(32, count) pairs): floats 4i.. = (target x W, target y H,
    // 0, 1), floats 128 + 4i.. = ((source - target) x W, (source - target) y H, 0, 1); unused
    // pairs (-1, -1, 0, 1) in both groups; floats 256 to 511 stay 0.  The largest |component|
    // of the used displacements becomes maxDisplacement (0 without pairs).
    void updateDisplacementData();
    const std::vector<float>& displacementData() const { return _displacementData; }
    float maxDisplacement() const { return _maxDisplacement; }

    // Sampler 0: the destination grown by maxDisplacement on every side; any other index the
    // rectangle (0, 0, 32, 2).
    plat::Rect regionOf(int sampler, const plat::Rect& destination) const;

    // The kernel outputImage applies: the 32-pair one for more than 16 source landmarks.
    const plat::Kernel& kernel() const;
    // Its arguments: per slot (target x, target y, displacement x, displacement y) in pixels,
    // (-1, -1, -1, -1) for an empty slot; 16 or 32 slots.
    std::vector<Vector4> kernelArguments() const;
    // Updates the block and applies the kernel to the input (nil without an input image).
    plat::FilterImage outputImage();

    static const plat::Kernel& warpKernel16();
    static const plat::Kernel& warpKernel32();

private:
    std::array<float, 4> _imageExtent{0, 0, 0, 0};
    plat::FilterImage _inputImage;
    Landmarks _srcLandmarks, _dstLandmarks;
    std::vector<float> _displacementData;
    float _maxDisplacement = 0;
};
