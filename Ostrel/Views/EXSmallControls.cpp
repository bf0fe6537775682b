/*
 * Draws item text in a vertically centred band, paints a two-tone separator line, and turns a
 * slider's mouse events into start, stop and double-click messages. The slider's handlers work
 * together through tracking_: a press sets it, and only a release that finds it set reaches
 * QSlider and sends the stop message.
 */
#include "Ostrel/Views/EXSmallControls.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

// A 16 high cell in a frame at y = 10 with height 30 starts at 10 + 7 = 17. A cell taller than the
// frame sticks out equally above and below.
QRectF EXCenteredTextFieldCell::centeredFrame(const QRectF& frame, double cellHeight) {
    return {frame.x(), frame.y() + (frame.height() - cellHeight) * 0.5, frame.width(), cellHeight};
}

void EXCenteredTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    QStyleOptionViewItem centred = option;
    const double cellHeight = sizeHint(option, index).height();
    centred.rect = centeredFrame(option.rect, cellHeight).toAlignedRect();
    centred.displayAlignment = (option.displayAlignment & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    QStyledItemDelegate::paint(painter, centred, index);
}

void EXHudSeparator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // Counted from the bottom edge: the light line at the middle row, the dark one above it.
    const int y = int(std::round(height() * 0.5));
    painter.fillRect(QRect(0, height() - y - 1, width(), 1), QColor::fromRgbF(1, 1, 1, 0.15f));
    painter.fillRect(QRect(0, height() - y - 2, width(), 1), QColor::fromRgbF(0, 0, 0, 0.35f));
}

// An empty std::function throws when called, so a message the delegate does not take is skipped
// here.
void EXSlider::tell(const std::function<void(EXSlider*)> EXSliderDelegate::*message) {
    if (delegate_ && delegate_->*message) (delegate_->*message)(this);
}

void EXSlider::mousePressEvent(QMouseEvent* event) {
    // The start message goes out before QSlider sees the press and the stop message after it has
    // handled the release, so the delegate can read the value from before and after the move.
    tell(&EXSliderDelegate::sliderDidStartMoving);
    tracking_ = true;
    QSlider::mousePressEvent(event);
}

void EXSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!tracking_) return;  // the release of a double-click the delegate took
    tracking_ = false;
    QSlider::mouseReleaseEvent(event);
    tell(&EXSliderDelegate::sliderDidStopMoving);
}

void EXSlider::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!delegate_ || !delegate_->sliderDidReceiveDoubleClick) {
        mousePressEvent(event);  // an ordinary press
        return;
    }
    tell(&EXSliderDelegate::sliderDidStartMoving);
    tell(&EXSliderDelegate::sliderDidReceiveDoubleClick);
    tell(&EXSliderDelegate::sliderDidStopMoving);
    // Qt sends one more release after a double-click; with tracking_ off it is dropped, and the
    // delegate gets no second stop message.
    tracking_ = false;
}
