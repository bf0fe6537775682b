// A projective warp of a picture by a 3 x 3 matrix H (row-major, acting on (x, y, 1) in the
// picture plane): the output at p is the input sampled (bilinearly) at H⁻¹ p.
//
// Pixel rule (kernel "homography" with the arguments image and the three rows of M = H⁻¹):
// (X, Y, Z) = M (p.x, p.y, 1); the input is sampled at (X / Z, Y / Z).
//
// Threads: the inputs are atomic (guarded); outputImage may be called from any thread.
#pragma once

#include <optional>

#include "Ostrel/EXGeometry.h"
#include "QuilVision/QVAtomicValue.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXHomographyFilter {
public:
    EXHomographyFilter() = default;  // no matrix

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }
    void setHomographyMatrix(std::optional<EXMatrix3> matrix) { homographyMatrix_.set(std::move(matrix)); }
    std::optional<EXMatrix3> homographyMatrix() const { return homographyMatrix_.get(); }

    // The warped picture; its extent is the box of the input's extent mapped by H when H keeps
    // all its corners in front (Z > 0), else infinite.  Nil without an input image, without a
    // matrix, or for a singular matrix.
    plat::FilterImage outputImage() const;

    // The input area read for `destRect` (any sampler): the box of its four corners mapped by
    // M = H⁻¹, each divided by Z unless |Z| < 1e-6.  `destRect` itself without an invertible
    // matrix.
    plat::Rect regionOf(int sampler, const plat::Rect& destRect) const;

    // The per-pixel kernel for the inverse matrix M (row-major).
    static plat::Kernel kernel(const EXMatrix3& inverse);

private:
    QVAtomicValue<plat::FilterImage> inputImage_;
    QVAtomicValue<std::optional<EXMatrix3>> homographyMatrix_;
};
