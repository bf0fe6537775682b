/*
 * Draws a cell in two passes, the style's background first and a colour swatch over it, and turns
 * a left-button release into a signal carrying the index. It changes no model data itself.
 */
#include "Ostrel/Views/EXChannelColorCell.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

void EXChannelColorCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    plain.text.clear();
    plain.icon = QIcon();
    plain.features &= ~QStyleOptionViewItem::HasDecoration;
    // The base class fills the option again from the index it gets; an empty index keeps the text
    // and icon cleared above from coming back.
    QStyledItemDelegate::paint(painter, plain, QModelIndex());  // selection background only
    const QVariant v = index.data(Qt::DecorationRole);
    if (!v.canConvert<QColor>() || !v.value<QColor>().isValid())
        return;
    const QRectF frame = option.rect;
    const QRectF square(frame.x() + frame.width() / 2 - 5, frame.y() + frame.height() / 2 - 5, 10, 10);
    painter->save();
    painter->fillRect(square, v.value<QColor>());
    painter->setPen(QPen(Qt::black, 1));
    painter->setBrush(Qt::NoBrush);
    // The half-pixel inset keeps the one-pixel frame inside the 10 x 10 square.
    painter->drawRect(square.adjusted(0.5, 0.5, -0.5, -0.5));
    painter->restore();
}

QSize EXChannelColorCell::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return {18, 16}; }

bool EXChannelColorCell::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex& index) {
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        emit clicked(index);
        return true;
    }
    return false;
}
