/*
 * Shows a balloon over another view and fades it with a repeating timer, and lets a second kind of
 * window be dragged by its surface. For the balloon, showing_ is the direction of the fade and
 * shown_ is set once that fade reaches its end. show() starts watching the attached view's window
 * through an event filter, and detach() removes the filter when the balloon goes away.
 * attachedPoint_ is the resting place, from which each fade step derives the actual position.
 */
#include "Ostrel/Views/EXBalloonWindow.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {
const QColor kBalloonColor = QColor::fromRgbF(0.9f, 0.9f, 0.9f, 0.9f);
}

void EXParameterBackgroundView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int h = EXBalloonWindow::kPointerHeight;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width(), height() - h), 5, 5);
    // The pointer: its tip at the bottom centre, 20 points wide.
    const double c = std::round(width() * 0.5);
    QPainterPath pointer;
    pointer.moveTo(c, height());
    pointer.lineTo(c + 10, height() - h);
    pointer.lineTo(c - 10, height() - h);
    pointer.closeSubpath();
    // The two shapes are merged before filling, because separate fills of a translucent colour
    // could darken the seam where they meet.
    painter.fillPath(shape.united(pointer), kBalloonColor);
}

EXBalloonWindow* EXBalloonWindow::balloonWindowWithView(QWidget* view) {
    if (!view) return nullptr;
    return new EXBalloonWindow(view);
}

// The hosted view is moved into the background widget, so the balloon now owns it and deletes it
// along with itself. A view of 200 x 80 gives a balloon of 200 x 90.
EXBalloonWindow::EXBalloonWindow(QWidget* view)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), parameterView_(view) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
    const QSize size = view->size();
    resize(size.width(), size.height() + kPointerHeight);
    auto* background = new EXParameterBackgroundView(this);
    background->setGeometry(0, 0, size.width(), size.height() + kPointerHeight);
    view->setParent(background);
    view->setGeometry(0, 0, size.width(), size.height());
    setAlpha(0);
    fadeTimer_.setInterval(25);
    connect(&fadeTimer_, &QTimer::timeout, this, &EXBalloonWindow::fade);
}

// Only the target is recorded here; the position and the event filter follow in show().
void EXBalloonWindow::attachToView(QWidget* view) {
    if (!view || view->isWindow() || view == attachedView_) return;
    attachedView_ = view;
}

// With an attached view 100 wide whose bottom left is at (300, 400) and a hosted view of 200 x 80,
// x is 300 + 50 - 100 = 250 and y is 400 - 90 = 310, so the tip lands at (350, 400).
void EXBalloonWindow::updatePositionToAttachedView() {
    if (!attachedView_) return;
    const QPoint bottomLeft = attachedView_->mapToGlobal(QPoint(0, attachedView_->height()));
    const int x = int(std::lround(bottomLeft.x() + attachedView_->width() * 0.5 - parameterView_->width() * 0.5));
    attachedPoint_ = QPoint(x, bottomLeft.y() - height());
    move(attachedPoint_);
}

void EXBalloonWindow::show() {
    if (shown_ || !attachedView_) return;
    QWidget* window = attachedView_->window();
    if (window != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window;
        window->installEventFilter(this);
    }
    updatePositionToAttachedView();
    showing_ = true;
    QWidget::show();
    raise();
    activateWindow();
    startFade();
}

void EXBalloonWindow::hide() {
    if (!shown_) return;
    updatePositionToAttachedView();
    showing_ = false;
    startFade();
}

// A fade timer still running is left to its next tick, which finds alpha at 0 and stops it.
void EXBalloonWindow::hideWithoutAnimation() {
    showing_ = shown_ = false;
    setAlpha(0);
    detach();
}

void EXBalloonWindow::detach() {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = nullptr;
    // The qualified call matters: plain hide() here is the fading version.
    QWidget::hide();
}

void EXBalloonWindow::startFade() {
    fadeTimer_.stop();
    fadeTimer_.start();
}

// Clamping with min and max makes the ends exactly 1 and 0, so the equality tests below are sure
// to be met despite float rounding.
void EXBalloonWindow::fade() {
    bool finished = false;
    if (showing_) {
        if (alpha_ < 1) setAlpha(std::min(alpha_ + 0.2f, 1.0f));
        if (alpha_ == 1) shown_ = finished = true;
    } else {
        if (alpha_ > 0) setAlpha(std::max(alpha_ - 0.2f, 0.0f));
        if (alpha_ == 0) {
            shown_ = false;
            finished = true;
            detach();
        }
    }
    // With a resting y of 310, alpha 0 gives 305, alpha 0.4 gives 307 and alpha 1 gives 310.
    move(attachedPoint_.x(), int(std::lround(attachedPoint_.y() - (1 - alpha_) * 5)));
    if (finished) fadeTimer_.stop();
}

void EXBalloonWindow::setAlpha(float alpha) {
    alpha_ = alpha;
    setWindowOpacity(alpha);
}

// The event is only observed and still reaches the watched window.
bool EXBalloonWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        updatePositionToAttachedView();
    return QWidget::eventFilter(watched, event);
}

EXTransparentWindow::EXTransparentWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowOpacity(1.0);
}

// The offset is taken from the frame's corner because move() places the frame. A press at (500,
// 300) on a window at (450, 280) stores (50, 20), which each drag step subtracts from the pointer.
void EXTransparentWindow::mousePressEvent(QMouseEvent* event) {
    initialLocation_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void EXTransparentWindow::mouseMoveEvent(QMouseEvent* event) {
    QPoint origin = event->globalPosition().toPoint() - initialLocation_;
    // Never above the top of the screen; sideways it may leave it.
    if (QScreen* screen = QGuiApplication::primaryScreen()) origin.setY(std::max(origin.y(), screen->geometry().top()));
    move(origin);
}
