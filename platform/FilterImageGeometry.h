// Points, rectangles and affine transforms of filter images.  The picture plane has its origin
// at the bottom left and y up; a pixel (i, j) of an image covers [i, i+1) x [j, j+1) and is
// sampled at its centre (i + 0.5, j + 0.5).
#pragma once

#include <algorithm>
#include <cmath>
#include <string>

namespace plat {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// A rectangle with its origin at the bottom-left corner.  The infinite rectangle covers the
// whole plane; the null rectangle is the empty result of an intersection of disjoint
// rectangles (its origin is +infinity).
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;

    static Rect infinite();
    static Rect null();

    bool isInfinite() const;
    bool isNull() const { return std::isinf(x) || std::isinf(y); }
    // True for the null rectangle and for zero width or height.
    bool isEmpty() const { return isNull() || width <= 0 || height <= 0; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }

    // Both null when they do not overlap (touching edges do not overlap).
    Rect intersection(const Rect& other) const;
    // The smallest rectangle holding both; a null rectangle counts as nothing.
    Rect unionWith(const Rect& other) const;
    // The smallest rectangle of whole numbers holding this one (infinite and null stay).
    Rect integral() const;
    Rect insetBy(double dx, double dy) const;
    Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }
    bool containsPoint(Point p) const {
        return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height;
    }
    bool containsRect(const Rect& r) const;

    bool operator==(const Rect&) const = default;
    std::string toString() const;  // "(x y w h)"
};

// x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    // Counter-clockwise by `radians`.
    static AffineTransform rotation(double radians);

    bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
    // Only scale and translation (no rotation or shear).
    bool isAxisAligned() const { return b == 0 && c == 0; }
    // A translation by whole numbers.
    bool isIntegralTranslation() const;
    double determinant() const { return a * d - b * c; }

    // This transform applied after `first`: result(p) = this(first(p)).
    AffineTransform after(const AffineTransform& first) const;
    // The inverse; the transform itself when it is singular (determinant 0).
    AffineTransform inverted() const;
    bool invertible() const { return determinant() != 0 && std::isfinite(determinant()); }

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // The bounding box of the transformed rectangle (infinite and null stay).
    Rect apply(const Rect& r) const;

    bool operator==(const AffineTransform&) const = default;
};

// A rectangle of whole pixels.
struct IRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return width <= 0 || height <= 0; }
    Rect toRect() const { return {double(x), double(y), double(width), double(height)}; }
    bool operator==(const IRect&) const = default;
};

// The whole pixels covering `r` (integral), clipped to +-2^29 so infinite rectangles stay
// representable; empty for empty rectangles.
IRect toIRect(const Rect& r);

}  // namespace plat
