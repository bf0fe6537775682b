/*
 * Maps points between ideal and distorted pixel positions for one camera lens, and rescales,
 * stores and compares such lens models. Both directions first turn pixels into normalised
 * coordinates with the centre and focal lengths. distort then evaluates the model directly, while
 * undistort solves the same equations by iteration, so a change to the formula in one needs the
 * matching change in the other. distortRect builds on distort, and the two comparisons read only
 * the attributes.
 */
#include "QuilVision/EXCameraDistortion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using plat::Point;
using plat::Rect;

namespace {
// The value arrays in the property-list constructor and in propertyList must keep this order, as
// they are paired with the keys by index.
const char* const kValueKeys[10] = {"k1", "k2", "p1", "p2", "cx", "cy", "fx", "fy", "sx", "sy"};

// Both mappings divide by the focal lengths, so they return the point unchanged when this is true.
bool flatFocalLength(double fx, double fy) { return std::fabs(fx) <= 1e-5 || std::fabs(fy) <= 1e-5; }
}  // namespace

EXCameraDistortion::EXCameraDistortion(double k1, double k2, double p1, double p2, double cx, double cy,
                                       double fx, double fy, double sx, double sy)
    : _k1(k1), _k2(k2), _p1(p1), _p2(p2), _cx(cx), _cy(cy), _fx(fx), _fy(fy), _sx(sx), _sy(sy) {}

EXCameraDistortion::EXCameraDistortion(const QVariantMap& plist) {
    double* values[10] = {&_k1, &_k2, &_p1, &_p2, &_cx, &_cy, &_fx, &_fy, &_sx, &_sy};
    for (int i = 0; i < 10; ++i) *values[i] = plist.value(kValueKeys[i]).toDouble();
    _attributes = plist.value("attributes").toMap();
}

QVariantMap EXCameraDistortion::propertyList() const {
    const double values[10] = {_k1, _k2, _p1, _p2, _cx, _cy, _fx, _fy, _sx, _sy};
    QVariantMap plist;
    for (int i = 0; i < 10; ++i) plist.insert(kValueKeys[i], values[i]);
    plist.insert("attributes", _attributes);
    return plist;
}

EXCameraDistortion EXCameraDistortion::identityDistortionForImageSize(plat::Size size) {
    float w = float(size.width), h = float(size.height);
    return {0, 0, 0, 0, w / 2.0, h / 2.0, 2953.2203389830506, 2953.2203389830506, w, h};
}

void EXCameraDistortion::setAttribute(const QVariant& value, const std::string& key) {
    _attributes.insert(QString::fromStdString(key), value);
}

QVariant EXCameraDistortion::attributeForKey(const std::string& key) const {
    return _attributes.value(QString::fromStdString(key));
}

std::optional<EXCameraDistortion> EXCameraDistortion::distortionForImageSize(plat::Size size) const {
    const double W = size.width, H = size.height;
    // Written as a negated test so that a NaN is refused too.
    if (!(W > 0) || !(H > 0)) return std::nullopt;
    // Without a reference size of its own (a property list without "sx" or "sy") the model has
    // nothing to scale from.
    if (!(_sx > 0) || !(_sy > 0) || !std::isfinite(_sx) || !std::isfinite(_sy)) return std::nullopt;
    EXCameraDistortion d = *this;
    // True when one size is landscape and the other is not. A 3000 x 2000 model with centre (1500,
    // 1000) and focal lengths 3000, asked for 1000 x 1500, gets centre (500, 750) and focal
    // lengths 1500. The right-hand sides read this object, not d, so the exchange needs no
    // temporaries.
    if ((W > H) != (_sy < _sx)) {
        d._cy = _cx * H / _sx;
        d._cx = _cy * W / _sy;
        d._fy = _fx * H / _sx;
        d._fx = _fy * W / _sy;
    } else {
        d._cx = _cx * W / _sx;
        d._cy = _cy * H / _sy;
        d._fx = _fx * W / _sx;
        d._fy = _fy * H / _sy;
    }
    // The new size becomes the reference, so the result can be rescaled again.
    d._sx = W;
    d._sy = H;
    return d;
}

Point EXCameraDistortion::distort(Point p) const {
    if (flatFocalLength(_fx, _fy)) return p;
    const double x = (p.x - _cx) / _fx, y = (p.y - _cy) / _fy;
    const double r2 = x * x + y * y;
    // With k1 = 0.1 and the other coefficients 0, x = 0.5 and y = 0 give r2 = 0.25 and a factor of
    // 1.025. For fx = 3000 and cx = 1500, the point moves from 3000 to 3037.5.
    const double radial = 1 + _k1 * r2 + _k2 * r2 * r2;
    const float xd = float(x * radial + 2 * _p1 * x * y + _p2 * (r2 + 2 * x * x));
    const float yd = float(y * radial + 2 * _p2 * x * y + _p1 * (r2 + 2 * y * y));
    return {float(xd * _fx + _cx), float(yd * _fy + _cy)};
}

Point EXCameraDistortion::undistort(Point p) const {
    if (flatFocalLength(_fx, _fy)) return p;
    const double xd = (p.x - _cx) / _fx, yd = (p.y - _cy) / _fy;
    // The distorted position is the first guess, which is close when the distortion is small.
    double x = xd, y = yd;
    for (int i = 0; i < 11; ++i) {
        const double x2 = x * x, y2 = y * y, r2 = x2 + y2;
        const double c = _k1 * r2 + _k2 * r2 * r2;
        // rx and ry are what the model gives for the current guess minus the wanted position; both
        // are 0 at the solution.
        const double rx = x * (1 + c) + _p2 * (2 * x2 + r2) + 2 * _p1 * x * y - xd;
        const double ry = y * (1 + c) + 2 * _p2 * x * y + _p1 * (2 * y2 + r2) - yd;
        if (std::fabs(rx) + std::fabs(ry) <= 1e-5) break;
        // a and d are the derivatives of rx by x and of ry by y. b serves as both cross
        // derivatives, which are equal in this model. A change to the residuals must be carried
        // into these three.
        const double a = 1 + 3 * _k1 * x2 + _k1 * y2 + 5 * _k2 * x2 * x2 + 6 * _k2 * x2 * y2 + _k2 * y2 * y2 +
                         2 * _p1 * y + 6 * _p2 * x;
        const double d = 1 + _k1 * x2 + 3 * _k1 * y2 + _k2 * x2 * x2 + 6 * _k2 * x2 * y2 + 5 * _k2 * y2 * y2 +
                         6 * _p1 * y + 2 * _p2 * x;
        const double b = 2 * (_p2 * y + _p1 * x) + 2 * x * y * (_k1 + 2 * _k2 * r2);
        const double det = a * d - b * b;
        // A nearly singular matrix would make the step huge, so the guess is left as it is. When
        // the steps run out, the last guess is returned.
        if (std::fabs(det) > 1e-6) {
            x -= (d * rx - b * ry) / det;
            y -= (a * ry - b * rx) / det;
        }
    }
    return {float(x) * _fx + _cx, float(y) * _fy + _cy};
}

Rect EXCameraDistortion::distortRect(const Rect& r) const {
    // Distortion bends straight edges, so an edge can reach furthest at its middle rather than at
    // its corners.
    const Point probes[8] = {{r.x, r.y},
                             {r.x + r.width, r.y},
                             {r.x, r.y + r.height},
                             {r.x + r.width, r.y + r.height},
                             {r.x + r.width / 2, r.y},
                             {r.x + r.width / 2, r.y + r.height},
                             {r.x, r.y + r.height / 2},
                             {r.x + r.width, r.y + r.height / 2}};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const Point& probe : probes) {
        Point q = distort(probe);
        minX = std::min(minX, q.x), maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
    }
    const double mx = 0.05 * r.width, my = 0.05 * r.height;
    return {minX - mx, minY - my, maxX - minX + 2 * mx, maxY - minY + 2 * my};
}

namespace {
// Comparisons with a NaN are false, so it counts as equal to any value.
int ascending(double mine, double theirs) { return mine > theirs ? 1 : mine < theirs ? -1 : 0; }
}  // namespace

int EXCameraDistortion::compareByScore(const EXCameraDistortion& other) const {
    return ascending(_attributes.value(EXCameraDistortionScoreKey).toDouble(),
                     other.attributes().value(EXCameraDistortionScoreKey).toDouble());
}

int EXCameraDistortion::compareByPixelError(const EXCameraDistortion& other) const {
    return ascending(_attributes.value(EXCameraDistortionPixelErrorKey).toDouble(),
                     other.attributes().value(EXCameraDistortionPixelErrorKey).toDouble());
}

std::string EXCameraDistortion::description() const {
    char text[400];
    // snprintf cuts a text that does not fit in the buffer, which very large values can cause. The
    // address makes the text differ between copies of equal value.
    std::snprintf(text, sizeof text,
                  "EXCameraDistortion %p, (k1=%f k2=%f p1=%f p2=%f fx=%f fy=%f cx=%f cy=%f sx=%f sy=%f)",
                  static_cast<const void*>(this), _k1, _k2, _p1, _p2, _fx, _fy, _cx, _cy, _sx, _sy);
    return text;
}
