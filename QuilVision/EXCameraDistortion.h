// A camera lens as the radial and tangential distortion model of OpenCV's calibration: radial
// coefficients k1 (of r^2) and k2 (of r^4), tangential p1 and p2, principal point (cx, cy) and
// focal lengths (fx, fy) in pixels of a reference image of sx x sy pixels.
//
// A plain value: copies are independent, attributes included.  Any thread, one at a time per
// object.
#pragma once

#include <QVariantMap>
#include <optional>
#include <string>

#include "platform/FilterImageGeometry.h"

// Attribute keys.
inline constexpr const char* EXCameraDistortionScoreKey = "score";            // normalised score
inline constexpr const char* EXCameraDistortionPixelErrorKey = "pixelError";  // mean reprojection error, pixels
inline constexpr const char* EXCameraDistortionUniqueIdKey = "uniqueId";      // text of a UUID

class EXCameraDistortion {
public:
    // No distortion, centre (1500, 1500), focal lengths 3000 over a 3000 x 3000 reference.
    EXCameraDistortion() : EXCameraDistortion(0, 0, 0, 0, 1500, 1500, 3000, 3000, 3000, 3000) {}
    EXCameraDistortion(double k1, double k2, double p1, double p2, double cx, double cy, double fx,
                       double fy, double sx, double sy);

    // From the property-list form: "k1" ... "sy" as doubles (a missing key reads 0) and the
    // dictionary "attributes" (missing: none).
    explicit EXCameraDistortion(const QVariantMap& propertyList);
    static EXCameraDistortion cameraDistortionWithPropertyList(const QVariantMap& propertyList) {
        return EXCameraDistortion(propertyList);
    }
    QVariantMap propertyList() const;

    // No distortion, centre in the middle of w x h, fx = fy = 2953.2203389830506.
    static EXCameraDistortion identityDistortionForImageSize(plat::Size size);

    double k1() const { return _k1; }
    double k2() const { return _k2; }
    double p1() const { return _p1; }
    double p2() const { return _p2; }
    double cx() const { return _cx; }
    double cy() const { return _cy; }
    double fx() const { return _fx; }
    double fy() const { return _fy; }
    double sx() const { return _sx; }
    double sy() const { return _sy; }
    void setK1(double v) { _k1 = v; }
    void setK2(double v) { _k2 = v; }
    void setP1(double v) { _p1 = v; }
    void setP2(double v) { _p2 = v; }
    void setCx(double v) { _cx = v; }
    void setCy(double v) { _cy = v; }
    void setFx(double v) { _fx = v; }
    void setFy(double v) { _fy = v; }
    void setSx(double v) { _sx = v; }
    void setSy(double v) { _sy = v; }

    const QVariantMap& attributes() const { return _attributes; }
    void setAttribute(const QVariant& value, const std::string& key);
    // An invalid QVariant when the key is not set.
    QVariant attributeForKey(const std::string& key) const;

    // The model for pictures of another size (the attributes go along): principal point and
    // focal lengths scaled per axis; when the new size is in the other orientation (landscape
    // against portrait) the axes are exchanged as well.  Empty for a width or height <= 0, and
    // for a model whose own reference size is not positive and finite.
    std::optional<EXCameraDistortion> distortionForImageSize(plat::Size size) const;

    // The distorted position of an ideal one, and back (Newton's method, at most 11 steps, to
    // 1e-5 in normalised units).  Both are the identity when fx or fy is within 1e-5 of 0.
    plat::Point distort(plat::Point p) const;
    plat::Point undistort(plat::Point p) const;

    // A rectangle holding the distorted image of `r`: the box of its distorted corners and edge
    // midpoints grown by 5 % of r's width (left and right) and height (bottom and top).
    plat::Rect distortRect(const plat::Rect& r) const;

    // Ascending order by the "score" (or "pixelError") attribute, a missing one counting as 0:
    // 1 when this model's value is larger, -1 when smaller, 0 otherwise.
    int compareByScore(const EXCameraDistortion& other) const;
    int compareByPixelError(const EXCameraDistortion& other) const;

    // "EXCameraDistortion 0x<address>, (k1=... k2=... p1=... p2=... fx=... fy=... cx=... cy=...
    // sx=... sy=...)".
    std::string description() const;

private:
    double _k1, _k2, _p1, _p2, _cx, _cy, _fx, _fy, _sx, _sy;
    QVariantMap _attributes;
};
