/*
 * Keeps the zoom and pan of a view and converts points between view, image, normalized and
 * amplitude coordinates. Zoom, offset and sizes give the visible image bounds, the pan limits and
 * the navigation frame. The conversions to and from the view instead read the stored viewport and
 * matrices in imageMat, so a zoom or pan reaches them only once those are stored again. view2image
 * and image2view do the matrix work, and the other conversions that involve the view are built on
 * them.
 */
#include "Ostrel/Views/EXImageViewGeometry.h"

#include <algorithm>
#include <cmath>

namespace {

// The scale at which the whole image fits the view.
template <typename T>
T fitScale(T W, T H, T vw, T vh) {
    // The tighter dimension decides: a 200 x 100 image in a 400 x 400 view has ratio 2 against 1,
    // so the width gives scale 2.
    return W / H > vw / vh ? vw / W : vh / H;
}

// m = a x b, 4 x 4 column-major.
void multiply(const double a[16], const double b[16], double m[16]) {
    // m is written while a and b are still being read, so it must not overlap either.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
            m[c * 4 + r] = s;
        }
}

// The inverse of a 4 x 4 matrix (column-major) by Gauss-Jordan elimination; false when it is
// singular.
bool invert(const double m[16], double inv[16]) {
    // The left half starts as m and the right half as the identity; the row operations that turn
    // the left into the identity leave the inverse on the right.
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            a[r][c] = m[c * 4 + r];
            a[r][c + 4] = r == c;
        }
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        // Taking the largest remaining entry as pivot avoids dividing by zero where a row swap can
        // help, and limits rounding error.
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        // Written as a negated comparison so that a NaN pivot is rejected too.
        if (!(std::fabs(a[pivot][c]) > 0)) return false;
        std::swap(a[c], a[pivot]);
        // Copied first, because the loop overwrites a[c][c] itself.
        const double p = a[c][c];
        for (double& v : a[c]) v /= p;
        for (int r = 0; r < 4; ++r)
            if (r != c) {
                const double f = a[r][c];
                for (int k = 0; k < 8; ++k) a[r][k] -= f * a[c][k];
            }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) inv[c * 4 + r] = a[r][c + 4];
    return true;
}

}  // namespace

// The offset is the visible centre as a fraction of the image, with its y counted from the
// opposite end to image y. A 200 x 100 image in a 400 x 400 view at zoom 2, offset 0.5 / 0.5, has
// fit scale 2 and half extents of 50, giving x 50 to 150 and y 0 to 100.
EXRenderBounds EXImageViewGeometry::renderBoundsForImageSize(EXSizeF image, EXSizeF view, double zoom,
                                                             const double offset[2]) {
    const float s = fitScale(image.width, image.height, view.width, view.height);
    const double cx = image.width * offset[0], cy = image.height * (1 - offset[1]);
    const double hw = (view.width * 0.5 / zoom) / s, hh = (view.height * 0.5 / zoom) / s;
    return {cx - hw, cx + hw, cy - hh, cy + hh};
}

// Uses this object's view size, zoom and offset, and keeps the fit scale in double where
// renderBoundsForImageSize rounds it to float.
EXRenderBounds EXImageViewGeometry::imageProjectionBounds(EXSizeF image) const {
    const double W = image.width, H = image.height, vw = viewSize.width, vh = viewSize.height;
    const double s = fitScale(W, H, vw, vh);
    const double cx = W * zoomOffset[0], cy = H * (1 - zoomOffset[1]);
    const double hw = (vw * 0.5 / zoom) / s, hh = (vh * 0.5 / zoom) / s;
    return {cx - hw, cx + hw, cy - hh, cy + hh};
}

// The percentage must be positive, since zoom is later a divisor and the argument of a logarithm.
// At 100 or below the pan is dropped and the image centred.
void EXImageViewGeometry::setZoomPercent(double percent) {
    zoom = percent / 100;
    if (zoom <= 1) zoomOffset[0] = zoomOffset[1] = 0.5;
}

// A logarithmic scale: 5 is 100 %, and each step of 1 doubles the zoom, so 6 is 200 %.
double EXImageViewGeometry::zoomValue() const { return std::log2(zoom) + 5; }

void EXImageViewGeometry::setZoomValue(double value) { setZoomPercent(100 * std::exp2(value - 5)); }

void EXImageViewGeometry::resetZoom() {
    zoomOffset[0] = zoomOffset[1] = 0.5;
    setZoomPercent(100);
}

// The centre must stay half a visible span from each edge: zoom 4 gives 0.125 to 0.875. At zoom 1
// both limits are 0.5, and below 1 lo exceeds hi.
void EXImageViewGeometry::offsetLimits(float& lo, float& hi) const {
    lo = float(0.5 / zoom);
    hi = float(1 - 0.5 / zoom);
}

void EXImageViewGeometry::scrollWheel(bool shift, double deltaX, double deltaY) {
    if (shift) {
        // A deltaY of 20 doubles the zoom; the clamp to 0 to 10 keeps it between 3.125 % and 3200
        // %.
        double v = zoomValue() + 0.05 * deltaY;
        v = std::max(v, 0.0);
        v = std::min(v, 10.0);
        setZoomValue(v);
        return;
    }
    float lo, hi;
    offsetLimits(lo, hi);
    // Dividing by zoom keeps the movement on screen the same for a given delta at any zoom.
    zoomOffset[0] = std::min(std::max(zoomOffset[0] - 0.03 * deltaX / zoom, double(lo)), double(hi));
    zoomOffset[1] = std::min(std::max(zoomOffset[1] - 0.03 * deltaY / zoom, double(lo)), double(hi));
    // Below 1 the limits are crossed and the clamp result means nothing, so the centre is
    // restored.
    if (zoom < 1) zoomOffset[0] = zoomOffset[1] = 0.5;
}

// The longer side is 60: a 200 x 100 image in a view 400 wide gives a 60 x 30 frame at x 330, y
// 10.
EXRectF EXImageViewGeometry::navFrame() const {
    const float a = imageSize.width / imageSize.height;
    float fw, fh;
    if (a > 1)
        fw = 60, fh = 60 / a;
    else
        fw = 60 * a, fh = 60;
    return {viewSize.width - 10 - fw, 10, fw, fh};
}

bool EXImageViewGeometry::isPointInNavFrame(double x, double y) const {
    const EXRectF f = navFrame();
    return x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
}

// Points outside the frame are clamped, so a drag may leave it. The y fraction is flipped after
// clamping; the limits are symmetric about 0.5, so the result stays within them. At zoom 2, v =
// 0.9 becomes 0.75 and then 0.25.
void EXImageViewGeometry::setZoomOffsetFromNavPoint(double x, double y) {
    float lo, hi;
    offsetLimits(lo, hi);
    const EXRectF f = navFrame();
    const double u = (x - f.x) / f.width, v = (y - f.y) / f.height;
    zoomOffset[0] = std::min(double(hi), std::max(u, double(lo)));
    zoomOffset[1] = 1 - std::min(double(hi), std::max(v, double(lo)));
}

void EXImageViewGeometry::view2image(const double in[2], double out[2]) const {
    double pm[16], inv[16];
    multiply(imageMat.projection.data(), imageMat.modelview.data(), pm);
    const auto& vp = imageMat.viewport;
    // Failure yields the origin, which a caller cannot tell from a real result.
    if (vp[2] == 0 || vp[3] == 0 || !invert(pm, inv)) {
        out[0] = out[1] = 0;
        return;
    }
    // Unprojected at window depth 0 (the near end of the depth range: -1 in device coordinates).
    const double n[4] = {2 * (in[0] - vp[0]) / vp[2] - 1, 2 * (in[1] - vp[1]) / vp[3] - 1, -1, 1};
    double o[4];
    for (int r = 0; r < 4; ++r) o[r] = inv[r] * n[0] + inv[4 + r] * n[1] + inv[8 + r] * n[2] + inv[12 + r] * n[3];
    if (o[3] == 0) {
        out[0] = out[1] = 0;
        return;
    }
    out[0] = o[0] / o[3];
    out[1] = o[1] / o[3];
}

void EXImageViewGeometry::image2view(const double in[2], double out[2]) const {
    double pm[16], inv[16];
    multiply(imageMat.projection.data(), imageMat.modelview.data(), pm);
    const auto& vp = imageMat.viewport;
    // The inverse itself is not used; the call only tests for singular matrices, so both
    // directions give the origin for them.
    if (!invert(pm, inv)) {
        out[0] = out[1] = 0;
        return;
    }
    const double p[4] = {in[0], in[1], 0, 1};
    double c[4];
    for (int r = 0; r < 4; ++r) c[r] = pm[r] * p[0] + pm[4 + r] * p[1] + pm[8 + r] * p[2] + pm[12 + r] * p[3];
    if (c[3] == 0) {
        out[0] = out[1] = 0;
        return;
    }
    // Maps -1 to 1 onto the viewport: 0.5 in one starting at 0 and 400 wide gives 300.
    out[0] = vp[0] + (c[0] / c[3] + 1) * vp[2] / 2;
    out[1] = vp[1] + (c[1] / c[3] + 1) * vp[3] / 2;
}

// Subtracting the converted origin cancels the translation, leaving only the scale for a distance.
void EXImageViewGeometry::viewDelta2image(const double in[2], double out[2]) const {
    const double zero[2] = {0, 0};
    double a[2], o[2];
    view2image(in, a);
    view2image(zero, o);
    out[0] = a[0] - o[0];
    out[1] = a[1] - o[1];
}

void EXImageViewGeometry::imageDelta2view(const double in[2], double out[2]) const {
    const double zero[2] = {0, 0};
    double a[2], o[2];
    image2view(in, a);
    image2view(zero, o);
    out[0] = a[0] - o[0];
    out[1] = a[1] - o[1];
}

// Both axes are divided by the width, so units stay square: in a 200 x 100 image the corner (200,
// 100) becomes (1, 0.5).
void EXImageViewGeometry::image2normalized(const double in[2], double out[2]) const {
    const double W = imageSize.width, H = imageSize.height, x = in[0], y = in[1];
    out[0] = 2 * (x - 0.5 * W) / W;
    out[1] = 2 * (y - 0.5 * H) / W;
}

void EXImageViewGeometry::normalized2image(const double in[2], double out[2]) const {
    const double W = imageSize.width, H = imageSize.height, x = in[0], y = in[1];
    out[0] = (x + 1) * (0.5 * W);
    out[1] = (H + W * y) * 0.5;
}

// Divides by size minus one, so the last pixel maps to 1: in a width of 101, x = 50 gives 0.5.
// Both dimensions must differ from 1.
void EXImageViewGeometry::image2amplitude(const double in[2], double out[2]) const {
    const float w1 = imageSize.width - 1, h1 = imageSize.height - 1;
    // Read before out is written, because view2amplitude and viewDelta2amplitude pass the same
    // array for both.
    const double x = in[0], y = in[1];
    out[0] = x / w1;
    out[1] = y / h1;
}

void EXImageViewGeometry::amplitude2image(const double in[2], double out[2]) const {
    const float w1 = imageSize.width - 1, h1 = imageSize.height - 1;
    const double x = in[0], y = in[1];
    out[0] = w1 * x;
    out[1] = h1 * y;
}

void EXImageViewGeometry::view2normalized(const double in[2], double out[2]) const {
    double t[2];
    view2image(in, t);
    image2normalized(t, out);
}

void EXImageViewGeometry::normalized2view(const double in[2], double out[2]) const {
    double t[2];
    normalized2image(in, t);
    image2view(t, out);
}

void EXImageViewGeometry::view2amplitude(const double in[2], double out[2]) const {
    view2image(in, out);
    image2amplitude(out, out);
}

void EXImageViewGeometry::amplitude2view(const double in[2], double out[2]) const {
    amplitude2image(in, out);
    image2view(out, out);
}

// The amplitude conversion is a pure scale without an offset, so the one for points also serves
// for distances.
void EXImageViewGeometry::viewDelta2amplitude(const double in[2], double out[2]) const {
    viewDelta2image(in, out);
    image2amplitude(out, out);
}

void EXImageViewGeometry::amplitudeDelta2view(const double in[2], double out[2]) const {
    amplitude2image(in, out);
    imageDelta2view(out, out);
}
