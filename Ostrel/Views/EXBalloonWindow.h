// Borderless windows of the reusable view set.
//
// EXBalloonWindow: a pop-up balloon that hosts a view (a small panel of controls) above a
// pointer triangle 10 points high, points at another view (the attached view) from above its
// bottom edge, follows that view's window when it moves or is resized, and fades in and out
// (steps of 0.2 of its opacity every 0.025 seconds) with a slide of 5 points: a transparent
// balloon sits 5 points above its resting place.
//
// EXParameterBackgroundView: the balloon's background, a light, slightly transparent rounded
// rectangle with the pointer triangle below it.
//
// EXTransparentWindow: a borderless, transparent, floating panel that the user drags by
// pressing anywhere on it, and that never goes above the top of the screen.
//
// Positions are global (screen) coordinates with y growing downwards, as Qt gives them.
// Main thread only.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class EXParameterBackgroundView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    bool isOpaque() const { return false; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

class EXBalloonWindow : public QWidget {
    Q_OBJECT
public:
    // Height of the pointer triangle under the hosted view.
    static constexpr int kPointerHeight = 10;

    // A balloon hosting `view` (null gives null).  The balloon is the hosted view's size plus
    // the pointer's height, and starts hidden and transparent.
    static EXBalloonWindow* balloonWindowWithView(QWidget* view);

    QWidget* parameterView() const { return parameterView_; }
    QWidget* attachedView() const { return attachedView_; }
    // A view that is itself a window (in no window) is ignored.
    void attachToView(QWidget* view);
    // Centred horizontally on the attached view, the pointer's tip at the view's bottom edge.
    void updatePositionToAttachedView();
    // The resting top-left corner computed by the last update.
    QPoint attachedPoint() const { return attachedPoint_; }

    // Fade in (nothing when already shown), fade out (only when shown), or hide at once.
    void show();
    void hide();
    void hideWithoutAnimation();
    // One fade step.
    void fade();
    bool isShowing() const { return showing_; }
    bool isShown() const { return shown_; }
    bool isFading() const { return fadeTimer_.isActive(); }
    float alpha() const { return alpha_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit EXBalloonWindow(QWidget* view);
    void startFade();
    void detach();
    void setAlpha(float alpha);

    QWidget* parameterView_;
    QPointer<QWidget> attachedView_;
    QPointer<QWidget> watchedWindow_;
    QPoint attachedPoint_;
    QTimer fadeTimer_;
    bool showing_ = false;
    bool shown_ = false;
    float alpha_ = 0;
};

class EXTransparentWindow : public QWidget {
    Q_OBJECT
public:
    explicit EXTransparentWindow(QWidget* parent = nullptr);
    // The press point's offset from the window's top-left corner.
    QPoint initialLocation() const { return initialLocation_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QPoint initialLocation_;
};
