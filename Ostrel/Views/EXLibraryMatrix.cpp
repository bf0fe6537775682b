/*
 * Draws a grid of item thumbnails and turns mouse input into either a click or a drag. A press is
 * stored, and then the first move beyond the drag distance or the release uses it up, so one press
 * cannot give both. Cells are numbered row by row, index = row * columns + column, and painting,
 * hit testing and selection share that numbering. Changes to the items, cell size or column count
 * go through updateSize, which fits the widget to the grid.
 */
#include "Ostrel/Views/EXLibraryMatrix.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

QString ex_displayStringForSize(const QString& text, int n) {
    // n is only the threshold: the short form has 11 units whatever n is, for texts of four or
    // more. With n = 10 the 26-letter alphabet becomes "abcd...wxyz".
    if (n < 0 || text.size() <= n)
        return text;
    return text.left(4) + QStringLiteral("...") + text.right(4);
}

double ex_roundedRectRadius(const QRectF& rect, double radius) {
    // A 40 x 4 rectangle with radius 3 gets 2, half its shorter side.
    return float(std::min(std::min(rect.width(), rect.height()) * 0.5, radius));
}

QPainterPath ex_roundedRectPath(const QRectF& rect, double radius) {
    const double r = ex_roundedRectRadius(rect, radius);
    QPainterPath path;
    path.addRoundedRect(rect, r, r);
    return path;
}

QRectF ex_pictureRectInArea(QSizeF size, const QRectF& area, qreal devicePixelRatio) {
    // A zero or negative side counts as empty and gives a null rectangle, so there is no scaling
    // from a zero size.
    if (size.isEmpty())
        return {};
    // A 200 x 100 picture in a 76 x 76 area becomes 76 x 38.
    if (size.width() > area.width() || size.height() > area.height())
        size = size.scaled(area.size(), Qt::KeepAspectRatio);
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const QPointF corner = area.center() - QPointF(size.width() / 2, size.height() / 2);
    // Rounding happens in device pixels: a corner at 9.5 moves to 10 at ratio 1 but stays at 9.5
    // at ratio 2, where it already lies on a pixel.
    return QRectF(QPointF(std::round(corner.x() * ratio) / ratio, std::round(corner.y() * ratio) / ratio), size);
}

QRectF EXLibraryCell::imageRect(const QRectF& f) {
    const double s = std::min(f.width(), f.height());
    // An 80 x 100 cell gives an 80-point square and, after the inset, 76 x 76 for the preview.
    return QRectF(f.x(), f.y(), s, s).adjusted(2, 2, -2, -2);
}

QRectF EXLibraryCell::textRect(const QRectF& f) {
    const double s = std::min(f.width(), f.height());
    // The rectangle starts below the square and keeps the full frame height, so it reaches past
    // the cell; top alignment places the name just under the preview.
    return QRectF(f.x(), f.y() + s, f.width(), f.height());
}

void EXLibraryCell::drawWithFrame(QPainter& painter, const QRectF& frame, const QVariantMap* item, bool highlighted,
                                  const QPalette& palette) {
    // Returns before the highlight is looked at, so an empty cell shows no selection.
    if (!item) {
        painter.fillRect(frame, Qt::white);
        return;
    }
    // One painter serves the whole grid, so pen and render hints must be restored for the next
    // cell.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (highlighted)
        painter.fillPath(ex_roundedRectPath(frame, 3.0), palette.color(QPalette::Highlight));
    painter.setPen(QColor(Qt::gray));
    const QString name = ex_displayStringForSize(item->value("name").toString(), 10);
    painter.drawText(textRect(frame), Qt::AlignHCenter | Qt::AlignTop, name);
    const QImage preview = item->value("previewObject").value<QImage>();
    if (!preview.isNull()) {
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        painter.drawImage(ex_pictureRectInArea(preview.deviceIndependentSize(), imageRect(frame), ratio), preview);
    }
    painter.restore();
}

EXLibraryMatrix::EXLibraryMatrix(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    updateSize();
}

void EXLibraryMatrix::setItems(const QList<QVariantMap>& items) {
    items_ = items;
    // The selection is kept by position, not by item, and is cleared only when its index no longer
    // exists. Slots of selectionChanged already see the new items, but the widget still has its
    // old size.
    if (selected_ >= items_.size())
        selectIndex(-1);
    updateSize();
    update();
}

void EXLibraryMatrix::setCellSize(QSize size) {
    // At least 1 x 1, because cellAt divides by the cell size.
    cellSize_ = size.expandedTo(QSize(1, 1));
    updateSize();
}

void EXLibraryMatrix::setColumnCount(int columns) {
    columns_ = std::max(1, columns);
    updateSize();
}

int EXLibraryMatrix::rowCount() const {
    // Rounds up: 9 items in 4 columns give (9 + 3) / 4 = 3 rows, and no items give 0.
    return int((items_.size() + columns_ - 1) / columns_);
}

void EXLibraryMatrix::updateSize() {
    // An empty grid still keeps the height of one row.
    setMinimumSize(columns_ * cellSize_.width(), std::max(1, rowCount()) * cellSize_.height());
    resize(minimumSize());
    update();
}

QRectF EXLibraryMatrix::cellFrame(int row, int column) const {
    return QRectF(column * cellSize_.width(), row * cellSize_.height(), cellSize_.width(), cellSize_.height());
}

std::optional<std::pair<int, int>> EXLibraryMatrix::cellAt(QPointF p) const {
    // Conversion to int truncates towards zero, so without this check a point slightly left of or
    // above the grid would land in column or row 0.
    if (p.x() < 0 || p.y() < 0)
        return std::nullopt;
    const int column = int(p.x() / cellSize_.width()), row = int(p.y() / cellSize_.height());
    if (column >= columns_ || row >= rowCount())
        return std::nullopt;
    return std::make_pair(row, column);
}

// Null for the unfilled cells at the end of the last row. The column is not checked, and one
// beyond the grid would run on into the next row. The pointer refers into items_ and must not be
// kept across setItems.
const QVariantMap* EXLibraryMatrix::itemAt(int row, int column) const {
    const int index = row * columns_ + column;
    return index >= 0 && index < items_.size() ? &items_[index] : nullptr;
}

void EXLibraryMatrix::selectIndex(int index) {
    if (index == selected_)
        return;
    selected_ = index;
    update();
    emit selectionChanged(index);
}

// y is the picture's lower edge in top-down coordinates: a 40 x 20 image in an 80 x 100 cell at
// (0, 0) gives (20, 60).
QPointF EXLibraryMatrix::dragImagePosition(const QRectF& f, QSizeF imageSize) const {
    return QPointF(f.x() + (cellSize_.width() - imageSize.width()) * 0.5,
                   f.y() + imageSize.height() + (cellSize_.height() - imageSize.height()) * 0.5);
}

void EXLibraryMatrix::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    for (int row = 0; row < rowCount(); ++row)
        for (int column = 0; column < columns_; ++column)
            EXLibraryCell::drawWithFrame(painter, cellFrame(row, column), itemAt(row, column),
                                         row * columns_ + column == selected_, palette());
}

void EXLibraryMatrix::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    downPoint_ = event->position();
}

void EXLibraryMatrix::mouseMoveEvent(QMouseEvent* event) {
    // A drag needs the press it started from; a later move after a drag or a click has none.
    if (!downPoint_ || !(event->buttons() & Qt::LeftButton))
        return;
    if ((event->position() - *downPoint_).manhattanLength() < QApplication::startDragDistance())
        return;
    const QPointF press = *downPoint_;
    // Cleared before the drag starts, so that a later release is not taken for a click. If the
    // pointer is over no item at this moment, the press ends without a drag or a click.
    downPoint_.reset();
    if (auto cell = cellAt(event->position()); cell && itemAt(cell->first, cell->second))
        startDrag(press);
}

void EXLibraryMatrix::mouseReleaseEvent(QMouseEvent* event) {
    if (!downPoint_)
        return;
    downPoint_.reset();
    if (auto cell = cellAt(event->position()); cell && itemAt(cell->first, cell->second)) {
        const int index = cell->first * columns_ + cell->second;
        // Selection comes first, so slots of cellClicked see the new index. The cell under the
        // release counts, and clicking the selected cell again emits cellClicked alone.
        selectIndex(index);
        emit cellClicked(index);
    }
}

// The item comes from the cell that was pressed, even if the pointer has since moved to another.
// Without an image there is no drag.
void EXLibraryMatrix::startDrag(QPointF pressPoint) {
    const auto cell = cellAt(pressPoint);
    if (!cell)
        return;
    const QVariantMap* item = itemAt(cell->first, cell->second);
    if (!item)
        return;
    const QImage image = item->value("image").value<QImage>();
    if (image.isNull())
        return;
    auto* data = new QMimeData;
    const QVariant text = item->value("stringValue");
    data->setText(text.isValid() ? text.toString() : QStringLiteral("no value"));
    QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it must be cleared before the half-opaque picture is
    // blended in.
    faded.fill(Qt::transparent);
    {
        QPainter p(&faded);
        p.setOpacity(0.5);
        p.drawImage(0, 0, image);
    }
    auto* drag = new QDrag(this);
    // The drag takes ownership of the mime data.
    drag->setMimeData(data);
    drag->setPixmap(QPixmap::fromImage(faded));
    // The picture is centred in the cell: the hot spot is the press point relative to its
    // top-left corner (its bottom edge is at the position's y in this top-down widget).
    const QPointF bottomLeft = dragImagePosition(cellFrame(cell->first, cell->second), image.size());
    const QPointF topLeft(bottomLeft.x(), bottomLeft.y() - image.height());
    // For that same 40 x 20 image the top-left corner is (20, 40), so a press at (50, 45) gives
    // the hot spot (30, 5).
    drag->setHotSpot((pressPoint - topLeft).toPoint());
    if (dragRunner_)
        dragRunner_(drag);
    else
        drag->exec(Qt::CopyAction | Qt::LinkAction, Qt::CopyAction);
}
