/*
 * Cuts a picture into nine slices around its caps and paints them so that only the middle row and
 * column stretch. sliceRects places the cuts, sliceFromRect copies one out, and imageSlices keeps
 * the set that drawInRect lays out. Set the caps before the first drawing, because that fixes the
 * slices.
 */
#include "Ostrel/Views/MCImage.h"

#include <QPainter>

#include <algorithm>

std::array<QRectF, 9> MCImage::sliceRects() const {
    const float W = float(image_.width()), H = float(image_.height());
    const float L = leftCapWidth_, T = topCapHeight_;
    // The middle band takes one point and this one the rest: a height of 20 with a top cap of 9
    // leaves 10. The minimum of 1 applies when the cap uses up the picture.
    const float B = std::max(H - T - 1, 1.0f);  // height of the bottom band
    const float R = std::max(W - L - 1, 1.0f);  // width of the right band
    return {QRectF(0, B + 1, L, T), QRectF(L, B + 1, 1, T), QRectF(L + 1, B + 1, R, T),
            QRectF(0, B, L, 1),     QRectF(L, B, 1, 1),     QRectF(L + 1, B, R, 1),
            QRectF(0, 0, L, B),     QRectF(L, 0, 1, B),     QRectF(L + 1, 0, R, B)};
}

QImage MCImage::sliceFromRect(const QRectF& rect) const {
    // Fractions are cut off, so a rectangle 9.5 wide gives a slice of 9 pixels.
    const int w = int(rect.width()), h = int(rect.height());
    if (w <= 0 || h <= 0) return QImage();
    QImage slice(w, h, QImage::Format_ARGB32_Premultiplied);
    slice.fill(Qt::transparent);
    QPainter painter(&slice);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // y-up rectangle of the picture to its rows (top-down).
    QRectF source(rect.x(), image_.height() - rect.y() - rect.height(), rect.width(), rect.height());
    painter.drawImage(QRectF(0, 0, w, h), image_, source);
    return slice;
}

const std::array<QImage, 9>& MCImage::imageSlices() {
    if (!cachedSliceImages_) {
        auto slices = std::make_unique<std::array<QImage, 9>>();
        const auto rects = sliceRects();
        for (size_t i = 0; i < 9; ++i) (*slices)[i] = sliceFromRect(rects[i]);
        cachedSliceImages_ = std::move(slices);
    }
    return *cachedSliceImages_;
}

void MCImage::drawInRect(QPainter& painter, const QRectF& rect, double viewHeight) {
    const auto& s = imageSlices();
    // Corner sizes from the slices; the middle takes the rest.
    const double left = s[0].width(), right = s[2].width();
    const double top = s[0].height(), bottom = s[6].height();
    // A width of 30 with corners of 9 and 10 leaves 11 for the middle; when the corners need more
    // than the width, the middle becomes 0 and is skipped below.
    const double midW = std::max(0.0, rect.width() - left - right);
    const double midH = std::max(0.0, rect.height() - top - bottom);
    // In a view 100 high, a rectangle at y = 10 with height 30 has its top at 60.
    const double qtTop = viewHeight - rect.y() - rect.height();  // the rectangle's top, y-down
    const double xs[3] = {rect.x(), rect.x() + left, rect.x() + left + midW};
    const double ws[3] = {left, midW, right};
    const double ys[3] = {qtTop, qtTop + top, qtTop + top + midH};
    const double hs[3] = {top, midH, bottom};
    painter.save();
    // Source mode replaces the pixels underneath, alpha included, so transparent parts of a slice
    // clear the target instead of showing it.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            const QImage& slice = s[size_t(row * 3 + col)];
            if (slice.isNull() || ws[col] <= 0 || hs[row] <= 0) continue;
            painter.drawImage(QRectF(xs[col], ys[row], ws[col], hs[row]), slice);
        }
    painter.restore();
}

std::unique_ptr<MCImage> ex_stretchableImage(const QImage& image, float leftCapWidth, float topCapHeight) {
    auto stretchable = std::make_unique<MCImage>(image);
    stretchable->setTopCapHeight(topCapHeight);
    stretchable->setLeftCapWidth(leftCapWidth);
    return stretchable;
}
