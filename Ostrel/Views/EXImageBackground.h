// EXImageBackground: an image cut into a 3 x 3 grid by four cut positions and drawn stretched
// into any rectangle large enough: the corners keep their size, the edges stretch along their
// edge and the centre both ways (it may be left out).
//
// Geometry is in y-up points (origin at the bottom left), as the rest of the views: the
// horizontal cuts c0, c1 are column numbers that start the next band, the vertical cuts c2, c3
// row numbers counted from the top that end a band.  The image's size is read once, at
// creation.  Cuts are not checked: callers give 0 <= c0 <= c1 <= W and -1 <= c2 <= c3 <= H - 1.
#pragma once

#include <QImage>
#include <QRect>
#include <QRectF>

#include <array>
#include <vector>

class QPainter;

class EXImageBackground {
public:
    EXImageBackground(const QImage& image, const std::array<int, 4>& cuts, bool drawsCenterRegion = true);

    void setDrawsCenterRegion(bool on) { drawsCenterRegion_ = on; }
    bool drawsCenterRegion() const { return drawsCenterRegion_; }
    const QImage& image() const { return image_; }

    // Edges of the source columns and rows (rows from the bottom) and their sizes.
    const std::array<int, 4>& x() const { return x_; }
    const std::array<int, 4>& y() const { return y_; }
    const std::array<int, 3>& widths() const { return widths_; }
    const std::array<int, 3>& heights() const { return heights_; }

    // One piece: a source rectangle of the image and where it lands, both y-up.
    struct Piece {
        QRect source;
        QRect destination;
    };
    // The pieces drawn into `rect` (y-up), bottom row first and left to right; empty when the
    // rectangle leaves less than one point for the middle column or row.
    std::vector<Piece> piecesForRect(const QRectF& rect) const;

    // Draws into `rect` (y-up in a view `viewHeight` high, which the painter sees y-down).
    // false, drawing nothing, when the rectangle is too small.
    bool drawInRect(QPainter& painter, const QRectF& rect, double viewHeight, double fraction = 1.0) const;

private:
    QImage image_;
    bool drawsCenterRegion_;
    int imageHeight_;
    std::array<int, 4> x_{}, y_{};
    std::array<int, 3> widths_{}, heights_{};
};
