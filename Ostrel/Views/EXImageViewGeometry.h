// The geometry of an image view: how much of the image it shows and where (zoom and zoom
// offset), the navigation frame that shows the visible part of a zoomed image, and the
// conversions of points and vectors between its four spaces, all with y growing upwards:
//
//   view        origin at the view's bottom-left corner, unit the view point;
//   image       origin at the image's bottom-left corner, unit the image pixel;
//   normalized  origin at the image's centre, unit half the image width on both axes (x from
//               -1 to 1 across the width, y = +-H/W at the top and bottom edges);
//   amplitude   origin at the image's bottom-left corner, x = 1 at W - 1 pixels, y = 1 at
//               H - 1 pixels.
//
// The view-image conversions go through the matrices stored at the last normal render, so they
// agree with the picture last drawn; before any render they give (0, 0).  Plain arithmetic:
// no window or OpenGL context is needed.  Main thread, like the view that owns it.
#pragma once

#include <GL/gl.h>

#include <array>

struct EXRenderBounds {
    double left = 0, right = 0, bottom = 0, top = 0;
};

// The conversion matrices read back at a render: the viewport (x, y, width, height) and the
// model-view and projection matrices in OpenGL's column-major order.  All zero at first.
struct EXImageMatrices {
    std::array<GLint, 4> viewport{};
    std::array<double, 16> modelview{};
    std::array<double, 16> projection{};
};

struct EXSizeF {
    float width = 0, height = 0;
};
struct EXRectF {
    float x = 0, y = 0, width = 0, height = 0;
};

class EXImageViewGeometry {
public:
    // --- state
    EXSizeF imageSize;        // W x H pixels
    double zoom = 1;          // 1: the whole image fitted into the view
    double zoomOffset[2] = {0.5, 0.5};  // the image point at the view's centre, fractions of W
                                        // (from the left) and H (from the top)
    EXSizeF viewSize;         // the view's bounds, set by the view before each use
    EXImageMatrices imageMat;  // stored at the last normal render

    // The part of an image (in its pixels) that a view shows at a zoom and offset.  The ratios
    // and the fit scale are formed in single precision, the rest in double.
    static EXRenderBounds renderBoundsForImageSize(EXSizeF image, EXSizeF view, double zoom, const double offset[2]);
    EXRenderBounds renderBounds() const { return renderBoundsForImageSize(imageSize, viewSize, zoom, zoomOffset); }
    // The same in double precision throughout (the image projection), for an image size.
    EXRenderBounds imageProjectionBounds(EXSizeF image) const;

    // --- zoom
    double zoomPercent() const { return 100 * zoom; }
    // Sets the zoom; at 100 % or less the offset goes back to the centre.
    void setZoomPercent(double percent);
    // log2(zoom) + 5: 5 is 100 %, 0 is 3.125 %, 10 is 3200 %.
    double zoomValue() const;
    void setZoomValue(double value);
    void resetZoom();
    // A scroll-wheel step: with Shift the zoom value moves by 0.05 x deltaY (kept in 0 ... 10);
    // without, the offset pans by 0.03 x delta / zoom, kept where the view stays on the image.
    void scrollWheel(bool shift, double deltaX, double deltaY);

    // --- navigation frame (view coordinates)
    bool isNavFrameVisible() const { return zoom > 1; }
    // 60 points on the image's longer side, 10 points from the view's right and bottom edges.
    EXRectF navFrame() const;
    // Left and bottom edges inside, right and top edges outside.
    bool isPointInNavFrame(double x, double y) const;
    // The thumbnail point becomes the view's centre.
    void setZoomOffsetFromNavPoint(double x, double y);

    // --- conversions: each reads (x, y) from `in` and writes `out`; they may be the same pair
    void view2image(const double in[2], double out[2]) const;
    void image2view(const double in[2], double out[2]) const;
    void viewDelta2image(const double in[2], double out[2]) const;
    void imageDelta2view(const double in[2], double out[2]) const;
    void view2normalized(const double in[2], double out[2]) const;
    void normalized2view(const double in[2], double out[2]) const;
    void image2normalized(const double in[2], double out[2]) const;
    void normalized2image(const double in[2], double out[2]) const;
    void image2amplitude(const double in[2], double out[2]) const;
    void amplitude2image(const double in[2], double out[2]) const;
    void view2amplitude(const double in[2], double out[2]) const;
    void amplitude2view(const double in[2], double out[2]) const;
    void viewDelta2amplitude(const double in[2], double out[2]) const;
    void amplitudeDelta2view(const double in[2], double out[2]) const;

private:
    // The lowest and highest offset that keep the view on the image (single precision).
    void offsetLimits(float& lo, float& hi) const;
};
