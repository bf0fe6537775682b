// Fits a similarity (rotation, uniform scale, translation) to pairs of points: the fitted map
// sends a source point p to R(rotation) (scale p) + translation.
//
// Not thread-safe: one matcher serves one thread at a time.
#pragma once

#include <cstddef>
#include <vector>

// A plain point of two doubles.
struct ExxVector2 {
    double x;
    double y;
};

// The fitted transform.  Same field order as the core's affine transform record.
struct EXAffineTransform2 {
    double translation[2];
    double rotation;  // radians, counterclockwise in a y-up frame
    double scale;
    // The destination points' bounding box: smallest x, smallest y, width, height.
    double bounds[4];
};
static_assert(sizeof(EXAffineTransform2) == 8 * sizeof(double), "eight packed doubles");

class EXAffineMatcher {
public:
    EXAffineMatcher() = default;

    // Appends one pair; each argument points at two doubles (x, y).
    void addPointWithSourceCoords(const double* src, const double* dst);
    void removeAllPoints();
    size_t pointCount() const { return src_.size(); }

    // Fits the transform into *result.  Returns false for a null result, or when there are no
    // pairs (the bounds are still written then: +/-3.4028234663852886e38 extremes).
    //
    // The scale is the ratio of the destination to the source polyline length through the
    // pairs in order (1 for one pair, or when the source points coincide); the rotation and
    // translation are the least-squares fit of the scaled source points onto the destination.
    bool evalAffineTranform(EXAffineTransform2* result) const;

private:
    std::vector<ExxVector2> src_;  // kept in pairs with dst_: same length, same order
    std::vector<ExxVector2> dst_;
};
