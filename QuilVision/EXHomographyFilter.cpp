/*
 * Warps a picture by mapping each output position back through the inverse of the matrix and
 * sampling the input there. The forward matrix is used only to size the output, while the inverse
 * drives both the sampling and the region of interest, so the two must come from the same H.
 * outputImage returns early when the input, the matrix or its inverse is missing, so a kernel is
 * built only from a matrix that could be inverted.
 */
#include "QuilVision/EXHomographyFilter.h"

#include <algorithm>
#include <cmath>

#include "QuilVision/QVKernelSampling.h"

using namespace plat;

namespace {

// The box of the rectangle's corners mapped by m; a corner whose Z is within 1e-6 of 0 keeps X
// and Y undivided.  `allInFront` tells whether every Z was positive.
Rect mappedBounds(const EXMatrix3& m, const Rect& r, bool* allInFront = nullptr) {
    // While Z is positive at all four corners, the rectangle maps to the convex quadrilateral of
    // the mapped corners, so their box bounds every point inside.
    const Point corners[4] = {{r.x, r.y}, {r.maxX(), r.y}, {r.maxX(), r.maxY()}, {r.x, r.maxY()}};
    float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    bool inFront = true;
    for (const Point& c : corners) {
        double X = m.at(0, 0) * c.x + m.at(0, 1) * c.y + m.at(0, 2);
        double Y = m.at(1, 0) * c.x + m.at(1, 1) * c.y + m.at(1, 2);
        const double Z = m.at(2, 0) * c.x + m.at(2, 1) * c.y + m.at(2, 2);
        // Written as a negation so that a NaN Z also counts as not in front.
        if (!(Z > 1e-6)) inFront = false;
        if (Z <= -1e-6 || Z >= 1e-6) X /= Z, Y /= Z;
        minX = std::min(minX, float(X)), maxX = std::max(maxX, float(X));
        minY = std::min(minY, float(Y)), maxY = std::max(maxY, float(Y));
    }
    if (allInFront) *allInFront = inFront;
    return {minX, minY, double(maxX) - minX, double(maxY) - minY};
}

}  // namespace

FilterImage EXHomographyFilter::outputImage() const {
    FilterImage input = inputImage();
    std::optional<EXMatrix3> h = homographyMatrix();
    if (!input || !h) return {};
    std::optional<EXMatrix3> inverse = h->inverseMatrix();
    if (!inverse) return {};
    // The infinite extent stays when the corner box would not bound the result. With a third row
    // of (-0.001, 0, 1), a corner at x = 2000 has Z = -1, so the output is left infinite; at x =
    // 500, Z = 0.5 is still in front.
    Rect extent = Rect::infinite();
    if (!input.extent().isInfinite()) {
        bool inFront = false;
        Rect bounds = mappedBounds(*h, input.extent(), &inFront);
        if (inFront) extent = bounds.integral();
    }
    return applyKernel(kernel(*inverse), {input}, extent);
}

Rect EXHomographyFilter::regionOf(int, const Rect& destRect) const {
    std::optional<EXMatrix3> h = homographyMatrix();
    std::optional<EXMatrix3> inverse = h ? h->inverseMatrix() : std::nullopt;
    return inverse ? mappedBounds(*inverse, destRect) : destRect;
}

Kernel EXHomographyFilter::kernel(const EXMatrix3& m) {
    // Both lambdas hold m by value, so the kernel does not depend on the caller's matrix staying
    // alive.
    return {"homography",
            [m](const std::vector<KernelSampler>& in, Point p) {
                const double X = m.at(0, 0) * p.x + m.at(0, 1) * p.y + m.at(0, 2);
                const double Y = m.at(1, 0) * p.x + m.at(1, 1) * p.y + m.at(1, 2);
                const double Z = m.at(2, 0) * p.x + m.at(2, 1) * p.y + m.at(2, 2);
                // Returns transparent before the division for positions on or behind the plane Z =
                // 0, and for a NaN Z.
                if (!(Z > 0)) return cv::Vec4f(0, 0, 0, 0);
                return qv_sampleAt(in[0], {X / Z, Y / Z});
            },
            [m](int, const Rect& dest) { return mappedBounds(m, dest); }};
}
