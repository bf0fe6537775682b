// The canvas's coordinate spaces as plain arithmetic.
//
// - View space: the canvas's own points, origin at the bottom left, y up (widget coordinates
//   flipped: viewFromWidget / widgetFromView).
// - Image space: the source movie's pixels, origin at the bottom left, y up.  The picture is
//   drawn with its centre at the view's centre, mirrored by the flips, scaled by the display
//   scale (the view's height over the uncropped picture height, so it fills the height) and
//   the zoom, then turned counter-clockwise by the rotation.
// - Normalised space: the effects' coordinates, origin at the picture's centre, both axes
//   divided by half the picture width (x from -1 to 1, y from -H/W to H/W).
#pragma once

#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QSizeF>
#include <QTransform>

struct MCCanvasGeometry {
    QSizeF viewSize;             // the canvas in points
    QSizeF sourceSize;           // the movie's pixels; empty without a movie
    int rotation = 0;            // counter-clockwise quarter turns, 0..3
    bool horizontalFlip = false;
    bool verticalFlip = false;
    double zoom = 1.0;

    // The picture's size before cropping, turned with the rotation.
    QSizeF uncroppedRenderSize() const { return rotation % 2 ? sourceSize.transposed() : sourceSize; }
    // View height over the uncropped picture height; 1 when that is not a finite positive
    // number (no movie, a hidden view of height 0).
    double displayScale() const;
    // Image space to view space (QTransform maps row vectors: view = image * M).
    QTransform viewFromImageTransform() const;
    QPointF viewFromImage(const QPointF& p) const { return viewFromImageTransform().map(p); }
    QPointF imageFromView(const QPointF& p) const;
    QPolygonF viewFromImage(const QRectF& r) const { return viewFromImageTransform().map(QPolygonF(r)); }

    QPointF normalizedFromImage(const QPointF& p) const;
    QPointF imageFromNormalized(const QPointF& p) const;

    QPointF viewFromWidget(const QPointF& p) const { return QPointF(p.x(), viewSize.height() - p.y()); }
    QPointF widgetFromView(const QPointF& p) const { return QPointF(p.x(), viewSize.height() - p.y()); }
    // Image space to widget coordinates (y down), for the painter.
    QTransform widgetFromImageTransform() const;
};
