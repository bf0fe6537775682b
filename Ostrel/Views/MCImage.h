// MCImage: a picture with a left cap width and a top cap height that cuts itself into nine
// slices on first use (corners, one-point edges, one-point centre) and draws them stretched
// into any rectangle.  Slice order: 0 top-left, 1 top edge, 2 top-right, 3 left edge,
// 4 centre, 5 right edge, 6 bottom-left, 7 bottom edge, 8 bottom-right.  Rectangles are y-up
// points of the picture.
#pragma once

#include <QImage>
#include <QRectF>

#include <array>
#include <memory>

class QPainter;

class MCImage {
public:
    explicit MCImage(const QImage& image) : image_(image) {}

    float leftCapWidth() const { return leftCapWidth_; }
    void setLeftCapWidth(float w) { leftCapWidth_ = w; }
    float topCapHeight() const { return topCapHeight_; }
    void setTopCapHeight(float h) { topCapHeight_ = h; }
    const QImage& image() const { return image_; }

    // The nine slice rectangles (y-up) for the current caps.
    std::array<QRectF, 9> sliceRects() const;
    // An image of the rectangle's size holding that part of the picture (transparent outside
    // it); an empty image for an empty size.
    QImage sliceFromRect(const QRectF& rect) const;
    // Made on first use and kept: later cap changes do not change them.
    const std::array<QImage, 9>& imageSlices();

    // Nine-part drawing into `rect` (y-up in a view `viewHeight` high) with copy compositing:
    // corners at their size, edges and centre stretched.
    void drawInRect(QPainter& painter, const QRectF& rect, double viewHeight);

private:
    QImage image_;
    float leftCapWidth_ = 0;
    float topCapHeight_ = 0;
    std::unique_ptr<std::array<QImage, 9>> cachedSliceImages_;
};

// A stretchable copy of the picture with the given caps.
std::unique_ptr<MCImage> ex_stretchableImage(const QImage& image, float leftCapWidth, float topCapHeight);
