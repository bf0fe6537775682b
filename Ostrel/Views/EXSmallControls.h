// Small controls of the reusable view set, each a platform control with one narrow change.
//
// EXCenteredTextFieldCell: an item delegate that draws its text centred vertically in a band
// of the text's own height.
// EXHudSeparator: a thin engraved horizontal line for dark heads-up-display panels: a light
// line (white at 0.15) with a dark line (black at 0.35) above it, across the middle.
// EXSlider: a slider that tells a delegate when the user starts and stops moving it and when
// the user double-clicks it (a double-click the delegate takes does not move the knob).
//
// Main thread only.
#pragma once

#include <QRectF>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>

class EXCenteredTextFieldCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The band of height `cellHeight` centred vertically in `frame`.
    static QRectF centeredFrame(const QRectF& frame, double cellHeight);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class EXHudSeparator : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    bool isOpaque() const { return false; }
    QSize sizeHint() const override { return {100, 5}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class EXSlider;

// The delegate's three messages; a member left empty is a message the delegate does not take.
struct EXSliderDelegate {
    std::function<void(EXSlider*)> sliderDidStartMoving;
    std::function<void(EXSlider*)> sliderDidStopMoving;
    std::function<void(EXSlider*)> sliderDidReceiveDoubleClick;
};

class EXSlider : public QSlider {
    Q_OBJECT
public:
    using QSlider::QSlider;
    // Not owned; null: no delegate.
    void setDelegate(EXSliderDelegate* delegate) { delegate_ = delegate; }
    EXSliderDelegate* delegate() const { return delegate_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void tell(const std::function<void(EXSlider*)> EXSliderDelegate::*message);
    EXSliderDelegate* delegate_ = nullptr;
    bool tracking_ = false;
};
