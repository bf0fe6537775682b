/*
 * Lays its items out in a grid of fixed cells whose column count follows the width; painting, hit
 * testing and tool tips share the geometry of itemFrame(). A left press records the item and point
 * it hit, a move far enough uses that point up to start a drag, and a release that still finds it
 * was a plain click. Selection changes go through setSelectionIndexes(), which keeps the list
 * sorted and free of duplicates. The delegate decides whether a drag may start and supplies its
 * data and picture.
 */
#include "Sources/UI/MCCollectionView.h"

#include "Ostrel/Views/EXLibraryMatrix.h"

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

MCCollectionView::MCCollectionView(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
    // A scroll area that resizes its widget reads this flag from the size policy; with it set,
    // heightForWidth() gives the grid's height at the viewport's width.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The selection is kept by position, not by item: indexes past the new end are dropped and the
// rest stay. The content is replaced first, so a listener of selectionChanged() already reads the
// new items.
void MCCollectionView::setContent(const QList<QVariantMap>& content) {
    content_ = content;
    QList<int> kept;
    for (int i : selection_)
        if (i < content_.size()) kept << i;
    setSelectionIndexes(kept);
    updateGeometry();
    update();
}

// Sorting and removing duplicates lets the comparison recognise an unchanged selection, for which
// no signal is sent, and lets a Shift-click take first() and last() as the bounds. Indexes are not
// range-checked here.
void MCCollectionView::setSelectionIndexes(QList<int> indexes) {
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    if (indexes == selection_) return;
    selection_ = indexes;
    update();
    emit selectionChanged();
}

// At least one column even when the widget is narrower than a cell, since itemFrame() divides by
// the result.
int MCCollectionView::columnCount() const { return std::max(1, width() / itemSize().width()); }

// Cells fill row by row: with four columns, index 5 is column 1 of row 1, at (112, 100).
QRect MCCollectionView::itemFrame(int index) const {
    const int columns = columnCount();
    return QRect(QPoint(index % columns * itemSize().width(), index / columns * itemSize().height()), itemSize());
}

// Tests whole cells, so a click in the narrow margin around an item's drawn frame still hits that
// item.
int MCCollectionView::indexAt(QPoint p) const {
    for (int i = 0; i < content_.size(); ++i)
        if (itemFrame(i).contains(p)) return i;
    return -1;
}

// Rounds the row count up: nine items in four columns give (9 + 3) / 4 = 3 rows, 300 points. Empty
// content still takes one row.
int MCCollectionView::heightForWidth(int width) const {
    const int columns = std::max(1, width / itemSize().width());
    const int rows = std::max<int>(1, (content_.size() + columns - 1) / columns);
    return rows * itemSize().height();
}

QSize MCCollectionView::sizeHint() const {
    const int w = 4 * itemSize().width();
    return {w, heightForWidth(w)};
}

namespace {
// An item's frame inside its cell, and where its title goes in it.
QRectF itemInset(const QRect& cell) { return QRectF(cell).adjusted(2, 2, -2, -2); }
QRectF titleRect(const QRectF& frame, const QFontMetrics& metrics) {
    return QRectF(frame.left() + 2, frame.bottom() - metrics.height() - 2, frame.width() - 4, metrics.height());
}
}  // namespace

// The badge may use the space from 4 points below the frame's top to 2 points above the title.
// With a font 16 points high that is 100 x 72 points.
QRectF MCCollectionView::badgeFrame(int index) const {
    if (index < 0 || index >= content_.size()) return {};
    const QImage badge = content_[index].value("badge").value<QImage>();
    if (badge.isNull()) return {};
    const QRectF frame = itemInset(itemFrame(index));
    const QRectF text = titleRect(frame, QFontMetrics(font()));
    const QRectF area(frame.left() + 4, frame.top() + 4, frame.width() - 8, text.top() - frame.top() - 6);
    return ex_pictureRectInArea(badge.deviceIndependentSize(), area, devicePixelRatioF());
}

void MCCollectionView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QFontMetrics metrics(font());
    for (int i = 0; i < content_.size(); ++i) {
        const QRectF frame = itemInset(itemFrame(i));
        // The highlight is filled first because the badge and title are drawn over it.
        if (selection_.contains(i)) painter.fillPath(ex_roundedRectPath(frame, 6.0), palette().color(QPalette::Highlight));
        const QRectF textRect = titleRect(frame, metrics);
        const QImage badge = content_[i].value("badge").value<QImage>();
        if (!badge.isNull()) painter.drawImage(badgeFrame(i), badge);
        // An item with a message (a damaged file) has its title in red; the message is its tool tip.
        const bool flagged = !content_[i].value("message").toString().isEmpty();
        // Selection wins over the red of a flagged item, so the title keeps the palette's contrast
        // with the highlight.
        painter.setPen(selection_.contains(i) ? palette().color(QPalette::HighlightedText)
                       : flagged              ? QColor(170, 0, 0)
                                              : QColor(Qt::black));
        const QString title = content_[i].value("localizedName").toString();
        painter.drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter,
                         metrics.elidedText(title, Qt::ElideMiddle, int(textRect.width())));
    }
}

void MCCollectionView::press(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const int index = indexAt(event->position().toPoint());
    // Recorded even for a press on empty space: the -1 makes a following move or release do
    // nothing with it.
    pressedIndex_ = index;
    downPoint_ = event->position().toPoint();
    if (index < 0) {
        setSelectionIndexes({});
    } else if (event->modifiers() & Qt::ControlModifier) {
        QList<int> s = selection_;
        if (s.contains(index)) s.removeAll(index);
        else s << index;
        setSelectionIndexes(s);
    } else if (event->modifiers() & Qt::ShiftModifier && !selection_.isEmpty()) {
        QList<int> s;
        // The range covers the old selection as well as the clicked item, so it never shrinks:
        // with 2 and 5 selected, a Shift-click on 3 selects 2 to 5.
        const int from = std::min(selection_.first(), index), to = std::max(selection_.last(), index);
        for (int i = from; i <= to; ++i) s << i;
        setSelectionIndexes(s);
    } else if (!selection_.contains(index)) {
        // A press on an item already selected does not come here, so a multiple selection survives
        // for a drag; mouseReleaseEvent() reduces it if no drag followed.
        setSelectionIndexes({index});
    }
}

void MCCollectionView::mousePressEvent(QMouseEvent* event) {
    pressedSinceRelease_ = true;
    press(event);
}

bool MCCollectionView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = indexAt(help->pos());
        const QString message = index >= 0 ? content_[index].value("message").toString() : QString();
        if (message.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // The item's frame is passed as the tip's area, so the tip goes away once the pointer
            // leaves that item.
            QToolTip::showText(help->globalPos(), message, this, itemFrame(index));
        }
        return true;
    }
    return QWidget::event(event);
}

void MCCollectionView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The delegate hears of the double click before the second press is handled.
    if (delegate_ && event->button() == Qt::LeftButton) delegate_->doubleClick(event);
    // If a press event for this click was already handled, handling it again would undo a
    // Ctrl-click's toggle; the flag, cleared at each release, makes it count once.
    if (!pressedSinceRelease_) {
        pressedSinceRelease_ = true;
        press(event);
    }
}

void MCCollectionView::mouseReleaseEvent(QMouseEvent* event) {
    pressedSinceRelease_ = false;
    // A plain click inside a multiple selection keeps only the clicked item.
    if (downPoint_ && pressedIndex_ >= 0 && !(event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)))
        setSelectionIndexes({pressedIndex_});
    downPoint_.reset();
}

void MCCollectionView::mouseMoveEvent(QMouseEvent* event) {
    // A drag needs the press it started from; a later move after a drag or a click has none.
    if (!downPoint_ || !(event->buttons() & Qt::LeftButton)) return;
    if ((event->position().toPoint() - *downPoint_).manhattanLength() < QApplication::startDragDistance()) return;
    // Cleared before the delegate is asked, so one press leads to at most one attempt; after a
    // refusal, later moves return at the top and the release leaves the selection alone.
    downPoint_.reset();
    if (pressedIndex_ < 0 || !delegate_ || selection_.isEmpty()) return;
    const QList<int> indexes = selection_;
    if (!delegate_->canDragItems(this, indexes, event)) return;
    auto* data = new QMimeData;
    if (!delegate_->writeItems(this, indexes, data)) {
        // Until setMimeData() hands it to the drag, the data belongs to this function and must be
        // deleted on a refusal.
        delete data;
        return;
    }
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    const QImage image = delegate_->draggingImage(this, indexes, event);
    if (!image.isNull()) {
        drag->setPixmap(QPixmap::fromImage(image));  // (its device pixel ratio kept)
        const QSizeF shown = image.deviceIndependentSize();  // the hot spot is in points
        drag->setHotSpot(QPoint(int(shown.width() / 2), int(shown.height() / 2)));
    }
    if (dragRunner_) dragRunner_(drag);
    else drag->exec(Qt::CopyAction, Qt::CopyAction);
}
