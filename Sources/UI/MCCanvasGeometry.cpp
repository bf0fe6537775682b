/*
 * Converts points between image, view, widget and normalised spaces. One matrix, built from the
 * sizes, flips, zoom and rotation, carries image points to the view; its inverse leads back, and a
 * final y flip serves the painter. Nothing is cached, so a changed field counts from the next
 * call.
 */
#include "Sources/UI/MCCanvasGeometry.h"

#include <cmath>

double MCCanvasGeometry::displayScale() const {
    // A 1920x1080 picture turned once is 1920 high, so a view 480 high gives 0.25.
    const double s = viewSize.height() / uncroppedRenderSize().height();
    return std::isfinite(s) && s > 0 ? s : 1.0;
}

QTransform MCCanvasGeometry::viewFromImageTransform() const {
    const double w = sourceSize.width(), h = sourceSize.height();
    const double s = displayScale() * (zoom > 0 && std::isfinite(zoom) ? zoom : 1.0);
    // Exact quarter turns, counter-clockwise in y-up space: (x, y) -> (x c - y s, x s + y c).
    static const int cosines[4] = {1, 0, -1, 0};
    static const int sines[4] = {0, 1, 0, -1};
    // Brings negative or large turns into 0..3: -1 becomes 3.
    const int r = ((rotation % 4) + 4) % 4;
    const QTransform toCentre = QTransform::fromTranslate(-w / 2, -h / 2);
    const QTransform scale = QTransform::fromScale(horizontalFlip ? -s : s, verticalFlip ? -s : s);
    const QTransform rotate(cosines[r], sines[r], -sines[r], cosines[r], 0, 0);
    const QTransform toView = QTransform::fromTranslate(viewSize.width() / 2, viewSize.height() / 2);
    // Applied left to right. The flips come before the turn; after a quarter turn they would
    // mirror the other image axis.
    return toCentre * scale * rotate * toView;
}

QPointF MCCanvasGeometry::imageFromView(const QPointF& p) const {
    bool invertible = false;
    QTransform inverse = viewFromImageTransform().inverted(&invertible);
    return invertible ? inverse.map(p) : QPointF();
}

QPointF MCCanvasGeometry::normalizedFromImage(const QPointF& p) const {
    const double W = sourceSize.width(), H = sourceSize.height();
    if (!(W > 0)) return QPointF();
    // Both axes divide by the width: in a 1920x1080 picture the top right corner becomes (1,
    // 0.5625).
    return QPointF((p.x() - W / 2) * 2 / W, (p.y() - H / 2) * 2 / W);
}

QPointF MCCanvasGeometry::imageFromNormalized(const QPointF& p) const {
    const float W = float(sourceSize.width()), H = float(sourceSize.height());
    return QPointF((float(p.x()) * W + W) / 2, (float(p.y()) * W + H) / 2);
}

QTransform MCCanvasGeometry::widgetFromImageTransform() const {
    return viewFromImageTransform() * QTransform(1, 0, 0, -1, 0, viewSize.height());
}
