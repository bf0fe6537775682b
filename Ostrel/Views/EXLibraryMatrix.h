// A library of items shown as a grid of thumbnails with names, from which the user drags an
// item out as text; plus small helpers other views use: shortened display names, rounded
// rectangles, and a text field and image view that act on a press.
//
// An item is a map with "image" (the picture dragged, a QImage), "stringValue" (the text put on
// the drag), "previewObject" (the picture drawn in the cell) and "name" (the text under it).
//
// Main thread only.
#pragma once

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

class QDrag;

#include <functional>
#include <optional>

// The text itself when it has at most n UTF-16 units (a negative n never shortens); otherwise
// its first four characters, "..." and its last four.
QString ex_displayStringForSize(const QString& text, int n);

// A closed rounded rectangle whose corner radius is at most half the shorter side.
QPainterPath ex_roundedRectPath(const QRectF& rect, double radius);
double ex_roundedRectRadius(const QRectF& rect, double radius);

// Where a picture of `size` points is drawn in `area` for a device of `devicePixelRatio`: at
// its own size, centred, so that a picture with that many pixels per point is drawn one for
// one; smaller in proportion only where the area has no room; its corner on a whole device
// pixel (a picture placed between two is drawn soft).
QRectF ex_pictureRectInArea(QSizeF size, const QRectF& area, qreal devicePixelRatio);

// Draws one item: the preview in a square at the top (inset by 2; in proportion, at its own
// size where it fits, see ex_pictureRectInArea), the shortened name centred below it, a rounded
// selection background when highlighted; white without an item.
class EXLibraryCell {
public:
    static void drawWithFrame(QPainter& painter, const QRectF& frame, const QVariantMap* item, bool highlighted,
                              const QPalette& palette);
    // The square the preview is drawn into and the rectangle the name starts in.
    static QRectF imageRect(const QRectF& frame);
    static QRectF textRect(const QRectF& frame);
};

class EXLibraryMatrix : public QWidget {
    Q_OBJECT

public:
    explicit EXLibraryMatrix(QWidget* parent = nullptr);

    // Items fill the grid row by row; the matrix sizes itself to rows x columns cells.
    void setItems(const QList<QVariantMap>& items);
    const QList<QVariantMap>& items() const { return items_; }
    void setCellSize(QSize size);
    QSize cellSize() const { return cellSize_; }
    void setColumnCount(int columns);
    int columnCount() const { return columns_; }
    int rowCount() const;

    // The cell (row, column) under a point, when inside the grid.
    std::optional<std::pair<int, int>> cellAt(QPointF p) const;
    QRectF cellFrame(int row, int column) const;
    const QVariantMap* itemAt(int row, int column) const;

    int selectedIndex() const { return selected_; }
    void selectIndex(int index);

    // The drag of an item starts here (called when a press turns into a drag): the item's
    // "stringValue" (or "no value") as text, its image half transparent under the pointer.
    // Tests replace the system drag with their own runner.
    void setDragRunner(std::function<void(QDrag*)> run) { dragRunner_ = std::move(run); }

    // The position of the drag picture's bottom-left corner in the cell frame: the image centred
    // in the cell.
    QPointF dragImagePosition(const QRectF& cellFrame, QSizeF imageSize) const;

signals:
    void selectionChanged(int index);
    // A click (press and release without a drag) on a cell.
    void cellClicked(int index);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void startDrag(QPointF pressPoint);
    void updateSize();

    QList<QVariantMap> items_;
    QSize cellSize_{80, 100};
    int columns_ = 4;
    int selected_ = -1;
    std::optional<QPointF> downPoint_;  // the stored press, until a drag starts or a click ends
    std::function<void(QDrag*)> dragRunner_;
};

// A text field and an image view that send their action to their target on a press, instead
// of their usual press handling (no editing, no selection).
class EXClickableTextField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    void setAction(std::function<void()> action) { action_ = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent*) override {
        if (action_)
            action_();
    }
    void mouseDoubleClickEvent(QMouseEvent*) override {}
    void mouseMoveEvent(QMouseEvent*) override {}

private:
    std::function<void()> action_;
};

class EXClickableImageView : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    void setAction(std::function<void()> action) { action_ = std::move(action); }

protected:
    void mousePressEvent(QMouseEvent*) override {
        if (action_)
            action_();
    }

private:
    std::function<void()> action_;
};
