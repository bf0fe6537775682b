// Signed distance maps of grey pictures of a shape (light inside, dark outside): a float
// picture whose value at each pixel is the distance to the shape's outline, positive inside
// and negative outside, in units of the picture's diagonal D = sqrt(W^2 + H^2).
//
// Methods:
//   0  chamfer transform of the picture thresholded at 128 (inside: above 128), with the 5 x 5
//      weights 1/D (straight step), sqrt(2)/D (diagonal step) and sqrt(5)/D (knight's step):
//      distance to the nearest outside pixel minus distance to the nearest inside pixel;
//   1  exact anti-aliased Euclidean transform: grey levels between 0 and 255 place the outline
//      between pixels (four rounds of sweeps propagating nearest-edge offsets);
//   2  fast marching from the outline at mid-grey.
// A picture without any outline gives +100000/D everywhere when light and -100000/D when dark
// (method 1's "far" distance, for every method).
//
// Keeps only its settings; every call is independent.  One thread at a time per maker.
#pragma once

#include <cstdint>
#include <memory>

namespace plat {
class Bitmap;
}

class QVDistanceMapMaker {
public:
    // The signed distance map: a new bitmap of the picture's size, one 32-bit float sample
    // per pixel, packed rows, device white, no alpha.  Null for a method other than 0, 1, 2.
    // The picture must be 8-bit grey with packed rows (row bytes = width); anything else
    // throws EXException NSInvalidArgumentException with an empty reason.
    std::shared_ptr<plat::Bitmap> computeDistanceMapFromImage(plat::Bitmap& picture) const;

    int32_t method() const { return method_; }
    void setMethod(int32_t method) { method_ = method; }
    // Stored only; no method reads it.
    bool dualWay() const { return dualWay_; }
    void setDualWay(bool dualWay) { dualWay_ = dualWay; }

private:
    int32_t method_ = 0;
    bool dualWay_ = false;
};

// Method 1's sub-pixel term: the distance from a pixel's centre to a straight edge that
// covers the fraction `a` (0..1) of the pixel, the edge's normal pointing along (gx, gy).
// Along an axis it is 0.5 - a; otherwise the inverse of the area a straight edge cuts from a
// unit square, continuous in a.
double qv_edgeDistance(double gx, double gy, double a);
