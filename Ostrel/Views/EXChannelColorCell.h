// EXChannelColorCell: the colour swatch of the channel outline's "view" column: a 10 x 10 square
// centred in the cell, filled with the cell's colour and framed in black; nothing when the cell
// holds no colour.  A click on the cell is reported by `clicked` (the panel toggles the channel's
// curve behind the edited one).
#pragma once

#include <QStyledItemDelegate>

class EXChannelColorCell : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit EXChannelColorCell(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    void clicked(const QModelIndex& index);
};
