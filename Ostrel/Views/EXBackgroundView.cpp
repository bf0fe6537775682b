#include "Ostrel/Views/EXBackgroundView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>

EXBackgroundView::EXBackgroundView(QWidget* parent) : QWidget(parent) {}

void EXBackgroundView::setImage(const QImage& image, const std::array<int, 4>& cuts, bool drawsCenterRegion) {
    setBackground(std::make_shared<EXImageBackground>(image, cuts, drawsCenterRegion));
}

void EXBackgroundView::paintEvent(QPaintEvent*) {
    if (!background_) return;
    QPainter painter(this);
    background_->drawInRect(painter, QRectF(0, 0, width(), height()), height());
}

void EXBackgroundView::mousePressEvent(QMouseEvent* event) {
    down_.frame = geometry();
    down_.point = mapToParent(event->position().toPoint());
    down_.globalPoint = event->globalPosition().toPoint();
    down_.windowPos = window()->pos();
    drag_ = Drag::None;
    if (canMoveWindow_) {
        // The window system moves the window where it can; elsewhere (no window manager) the
        // drag moves it by hand.
        QWindow* handle = window()->windowHandle();
        if (!(handle && handle->startSystemMove())) drag_ = Drag::Window;
        event->accept();
        return;
    }
    if (!moveable_) {
        QWidget::mousePressEvent(event);
        return;
    }
    drag_ = Drag::View;
    event->accept();
}

void EXBackgroundView::mouseMoveEvent(QMouseEvent* event) {
    if (drag_ == Drag::Window) {
        window()->move(down_.windowPos + event->globalPosition().toPoint() - down_.globalPoint);
        return;
    }
    if (drag_ != Drag::View || !parentWidget()) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // The pointer is clamped to the parent's area, not the view: the view follows the pointer
    // only while the pointer stays over the parent.
    const QSize content = parentWidget()->size();
    QPoint p = mapToParent(event->position().toPoint());
    p.setX(std::clamp(p.x(), 0, content.width()));
    p.setY(std::clamp(p.y(), 0, content.height()));
    move(down_.frame.topLeft() + (p - down_.point));
}

void EXBackgroundView::mouseReleaseEvent(QMouseEvent* event) {
    if (drag_ == Drag::None) QWidget::mouseReleaseEvent(event);
    drag_ = Drag::None;
}
