/*
 * Does the rectangle and affine arithmetic that filter images use to work out which part of the
 * plane they cover. Null and infinite rectangles are ordinary values with special numbers, so most
 * operations test for them before computing with edges. Results stay in doubles until toIRect
 * turns them into bounded whole pixels for rendering.
 */
#include "platform/FilterImageGeometry.h"

#include <cfloat>
#include <cstdio>
#include <limits>

namespace plat {

namespace {
// Half the largest double on each side of zero keeps x + width finite for the infinite rectangle.
// Its origin must be finite too, since an infinite origin is what marks a null one.
constexpr double kHalfMax = DBL_MAX / 2;
// With edges within 2^29 of zero, the widest result is 2^30, which still fits an int.
constexpr double kIntLimit = 1 << 29;
}  // namespace

Rect Rect::infinite() { return {-kHalfMax, -kHalfMax, DBL_MAX, DBL_MAX}; }

Rect Rect::null() {
    double inf = std::numeric_limits<double>::infinity();
    return {inf, inf, 0, 0};
}

// One huge side is enough, so a strip that is unbounded in one direction counts as infinite.
bool Rect::isInfinite() const { return !isNull() && (width >= DBL_MAX / 4 || height >= DBL_MAX / 4); }

// The infinite rectangle needs no special case, as max and min pick the other one's edges. (0 0 4
// 4) and (4 0 4 4) give x0 = x1 = 4, hence null.
Rect Rect::intersection(const Rect& o) const {
    if (isNull() || o.isNull()) return null();
    double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    double x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    if (x1 <= x0 || y1 <= y0) return null();
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect& o) const {
    if (isNull()) return o;
    if (o.isNull()) return *this;
    if (isInfinite() || o.isInfinite()) return infinite();
    double x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    double x1 = std::max(x + width, o.x + o.width), y1 = std::max(y + height, o.y + o.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Rounds the edges, not the size: x = 0.5 with width 1 ends at 1.5, so the result runs from 0 to 2
// and is 2 wide.
Rect Rect::integral() const {
    if (isNull() || isInfinite()) return *this;
    double x0 = std::floor(x), y0 = std::floor(y);
    return {x0, y0, std::ceil(x + width) - x0, std::ceil(y + height) - y0};
}

// Negative amounts grow the rectangle. (0 0 10 10) inset by 5 is an empty rectangle at (5 5),
// while inset by 6 it becomes null.
Rect Rect::insetBy(double dx, double dy) const {
    if (isNull() || isInfinite()) return *this;
    Rect r{x + dx, y + dy, width - 2 * dx, height - 2 * dy};
    return (r.width < 0 || r.height < 0) ? null() : r;
}

bool Rect::containsRect(const Rect& r) const {
    if (isNull() || r.isNull()) return false;
    if (isInfinite()) return true;
    return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
}

std::string Rect::toString() const {
    char text[160];
    std::snprintf(text, sizeof text, "(%g %g %g %g)", x, y, width, height);
    return text;
}

AffineTransform AffineTransform::rotation(double radians) {
    double c = std::cos(radians), s = std::sin(radians);
    return {c, s, -s, c, 0, 0};
}

bool AffineTransform::isIntegralTranslation() const {
    return a == 1 && b == 0 && c == 0 && d == 1 && tx == std::floor(tx) && ty == std::floor(ty);
}

// The translation of `f` goes through this transform's linear part: scale(2, 2) after
// translation(3, 0) has tx = 2 * 3 = 6, so x = 1 maps to 8.
AffineTransform AffineTransform::after(const AffineTransform& f) const {
    return {a * f.a + c * f.b,       b * f.a + d * f.b,       a * f.c + c * f.d,
            b * f.c + d * f.d,       a * f.tx + c * f.ty + tx, b * f.tx + d * f.ty + ty};
}

// Returning the transform itself for a singular one is no inverse, so test invertible() first
// where that matters.
AffineTransform AffineTransform::inverted() const {
    double det = determinant();
    if (det == 0 || !std::isfinite(det)) return *this;
    double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
    return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
}

Rect AffineTransform::apply(const Rect& r) const {
    if (r.isNull() || r.isInfinite()) return r;
    // Rotation or shear can make a different corner the extreme one, so all four are mapped. A
    // quarter turn takes (0 0 4 2) to (-2 0 2 4).
    Point p[4] = {apply(Point{r.x, r.y}), apply(Point{r.maxX(), r.y}), apply(Point{r.x, r.maxY()}),
                  apply(Point{r.maxX(), r.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const Point& q : p) {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

IRect toIRect(const Rect& r) {
    if (r.isEmpty()) return {};
    // Clamping comes before the casts because converting an out-of-range double to int is
    // undefined.
    double x0 = std::clamp(std::floor(r.x), -kIntLimit, kIntLimit);
    double y0 = std::clamp(std::floor(r.y), -kIntLimit, kIntLimit);
    double x1 = std::clamp(std::ceil(r.x + r.width), -kIntLimit, kIntLimit);
    double y1 = std::clamp(std::ceil(r.y + r.height), -kIntLimit, kIntLimit);
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

}  // namespace plat
