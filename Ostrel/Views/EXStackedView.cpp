/*
 * Stacks collapsible sections from top to bottom, each a header with a triangle and a title above
 * a content widget. addView(), addViews() and setCollapsed() end in updateLayout(), which places
 * the headers and the open contents and derives the stack's height from them. The width comes from
 * outside: an event filter on the parent widget passes the parent's width on to the stack, its
 * headers and its contents. Each item deletes its own header and content, and the stack owns the
 * items.
 */
#include "Ostrel/Views/EXStackedView.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

// ---------------------------------------------------------------- label view

EXStackedLabelView::EXStackedLabelView(const QString& label, EXStackedItem* item, QWidget* parent)
    : QWidget(parent), item_(item), label_(label) {
    // Only a starting size; updateLayout() gives the header its real place, width and height.
    setGeometry(0, 0, 100, 100);
}

QFont EXStackedLabelView::titleFont() {
    QFont font = QApplication::font();
    // A font whose size was set in pixels reports a point size of -1, hence the fixed 9; a 10
    // point application font gives 8.5.
    font.setPointSizeF(font.pointSizeF() > 0 ? font.pointSizeF() * 0.85 : 9);
    font.setBold(true);
    return font;
}

int EXStackedLabelView::lineHeight() {
    return QFontMetrics(titleFont()).lineSpacing();
}

// The height depends only on the font, not on the widget's present size, so updateLayout() can ask
// for it before the header has its final geometry. The 19 on the left leaves room for the
// triangle, which ends at 5 + 9 = 14.
QRectF EXStackedLabelView::frameForLabel() const {
    const QRectF b = rect();
    const double lh = lineHeight();
    return QRectF(b.x() + 19, b.y() + 0.5 * (b.height() - lh), b.width() - 19, lh + 4);
}

// In a header 18 high the square starts at y = 2 + 4.5 + 1 = 7.5. The same square is used for
// drawing and for the hit test, so a change here moves both.
QRectF EXStackedLabelView::frameForTriangle() const {
    const QRectF b = rect();
    return QRectF(5, (b.y() + 2) + 0.5 * (b.height() - 9) + 1, 9, 9);
}

void EXStackedLabelView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half pixel centres the one pixel line on the top row, so that antialiasing does not
    // smear it over two rows.
    if (item_ && item_->drawsSeparator()) {
        painter.setPen(QColor(Qt::lightGray));
        painter.drawLine(QPointF(0, 0.5), QPointF(width(), 0.5));
    }
    const QRectF t = frameForTriangle();
    QPainterPath triangle;
    if (item_ && item_->isCollapsed()) {  // pointing right
        triangle.moveTo(t.x(), t.y() + 1);
        triangle.lineTo(t.x(), t.y() + t.height());
        triangle.lineTo(t.x() + t.width() - 1, t.y() + 1 + 0.5 * (t.height() - 1));
    } else {  // pointing down
        triangle.moveTo(t.x(), t.y() + 1);
        triangle.lineTo(t.x() + t.width() - 1, t.y() + 1);
        triangle.lineTo(t.x() + 0.5 * (t.width() - 1), t.y() + t.height());
    }
    triangle.closeSubpath();
    painter.setPen(QPen(QColor(Qt::gray), 1, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(QColor(Qt::gray));
    painter.drawPath(triangle);
    if (!label_.isEmpty()) {
        painter.setFont(titleFont());
        painter.setPen(palette().color(QPalette::WindowText));
        // With a line height of 14 the header is 18 high and the label frame starts at 2; moved
        // down by 2, the text fills 4 to 18 exactly.
        painter.drawText(frameForLabel().translated(0, 2), Qt::AlignLeft | Qt::AlignTop, label_);
    }
}

void EXStackedLabelView::mousePressEvent(QMouseEvent* event) {
    const QRectF t = frameForTriangle();
    // Only a press on the triangle's square toggles the section; the title does not react.
    if (item_ && t.contains(event->position())) {
        item_->toggleCollapsed();
        update(t.toAlignedRect());
    }
}

// ---------------------------------------------------------------- item

EXStackedItem::EXStackedItem(EXStackedView* stackedView, QWidget* contentView, const QString& label)
    : stackedView_(stackedView), contentView_(contentView),
      labelView_(new EXStackedLabelView(label, this, stackedView)) {}

// The header is a child of the stack, but deleting it here takes it out of the stack's children,
// so it is not deleted twice. The content passed in belongs to the item from then on.
EXStackedItem::~EXStackedItem() {
    delete labelView_;
    delete contentView_;
}

void EXStackedItem::setCollapsed(bool collapsed) {
    collapsed_ = collapsed;
    if (stackedView_)
        stackedView_->updateLayout();
}

// ---------------------------------------------------------------- stack

EXStackedView::EXStackedView(QWidget* parent) : QWidget(parent) {
    followParentWidth();
}

EXStackedView::~EXStackedView() {
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // Runs while the stack is still a whole widget, so the headers and contents can leave their
    // parent in the normal way.
    items_.clear();  // content and label views go with their items
}

void EXStackedView::addViewNoUpdate(QWidget* view, const QString& label) {
    items_.push_back(std::make_unique<EXStackedItem>(this, view, label));
    // The first section has no line above it; every later one gets a separator.
    for (size_t i = 0; i < items_.size(); ++i)
        items_[i]->setDrawsSeparator(i > 0);
    // The view may still have another parent or none, so it stays hidden until updateLayout() has
    // placed it in the stack.
    if (view)
        view->hide();
}

void EXStackedView::addView(QWidget* view, const QString& label) {
    addViewNoUpdate(view, label);
    updateLayout();
}

void EXStackedView::addViews(const QList<QWidget*>& views, const QStringList& labels) {
    // Views beyond the end of the labels get an empty title, and the layout runs once at the end
    // instead of once per view.
    for (int i = 0; i < views.size(); ++i)
        addViewNoUpdate(views[i], i < labels.size() ? labels[i] : QString());
    updateLayout();
}

// An index outside the stack gives null, which makes toggleViewAtIndex() do nothing and
// isCollapsedAtIndex() return false.
EXStackedItem* EXStackedView::itemAtIndex(int index) const {
    return index >= 0 && index < viewCount() ? items_[size_t(index)].get() : nullptr;
}

void EXStackedView::toggleViewAtIndex(int index) {
    if (EXStackedItem* item = itemAtIndex(index))
        item->toggleCollapsed();
}

bool EXStackedView::isCollapsedAtIndex(int index) const {
    const EXStackedItem* item = itemAtIndex(index);
    return item && item->isCollapsed();
}

// Walks down with y as the next free row: a header of 18 and an open content of 50 put the next
// header at 68 plus the gap. A collapsed section adds only its header and gap, and the gap also
// follows the last section.
void EXStackedView::updateLayout() {
    const int w = width();
    int y = 0;
    for (const auto& item : items_) {
        EXStackedLabelView* label = item->labelView();
        const int headerHeight = int(label->frameForLabel().height());
        label->setGeometry(0, y, w, headerHeight);
        label->show();
        y += headerHeight;
        if (QWidget* content = item->contentView()) {
            if (item->isCollapsed()) {
                content->hide();
            } else {
                // setParent() hides a widget, so the show() below has to come after it.
                if (content->parentWidget() != this)
                    content->setParent(this);
                // The content keeps its own x and height; only its row and width are set by the
                // stack.
                content->setGeometry(content->x(), y, w, content->height());
                content->show();
                y += content->height();
            }
        }
        y += kSectionGap;
    }
    resize(w, y);
    update();
}

// Changes widths only, so no section moves and updateLayout() is not needed.
void EXStackedView::resizeStackedViews() {
    for (const auto& item : items_) {
        item->labelView()->resize(width(), item->labelView()->height());
        item->labelView()->update();
        if (QWidget* content = item->contentView()) {
            content->resize(width(), content->height());
            content->update();
        }
    }
}

void EXStackedView::followParentWidth() {
    if (QWidget* p = parentWidget()) {
        p->installEventFilter(this);
        resize(p->width(), height());
        resizeStackedViews();
    }
}

bool EXStackedView::event(QEvent* event) {
    // At this event parentWidget() is still the old parent, so this is the last chance to take the
    // filter off it; ParentChange then arrives with the new one.
    if (event->type() == QEvent::ParentAboutToChange && parentWidget())
        parentWidget()->removeEventFilter(this);
    if (event->type() == QEvent::ParentChange)
        followParentWidth();
    return QWidget::event(event);
}

bool EXStackedView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        resize(parentWidget()->width(), height());
        resizeStackedViews();
    }
    // The resize is only observed; passing it to the base class lets the parent still handle it.
    return QWidget::eventFilter(watched, event);
}
