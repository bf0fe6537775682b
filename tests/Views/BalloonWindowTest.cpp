#include "ViewsTestSupport.h"

#include "Ostrel/Views/EXBalloonWindow.h"

#include <QLabel>
#include <QScreen>

#include <gtest/gtest.h>

TEST(BalloonWindow, SizePlaceAndFades) {
    views_test::app();
    EXPECT_EQ(EXBalloonWindow::balloonWindowWithView(nullptr), nullptr);

    auto* panel = new QLabel("Opacity 80 %");
    panel->setAlignment(Qt::AlignCenter);
    panel->resize(200, 100);
    std::unique_ptr<EXBalloonWindow> balloon(EXBalloonWindow::balloonWindowWithView(panel));
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->size(), QSize(200, 110));
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 200, 100));  // above the 10-point pointer
    EXPECT_EQ(balloon->alpha(), 0);

    // A window whose 80-point view has its bottom-left corner at (500, 300) on the screen.
    QWidget window;
    window.setGeometry(400, 200, 300, 200);
    QWidget view(&window);
    view.setGeometry(100, 20, 80, 80);
    window.show();
    ASSERT_EQ(view.mapToGlobal(QPoint(0, 80)), QPoint(500, 300));
    balloon->attachToView(&window);  // a window itself: ignored
    EXPECT_EQ(balloon->attachedView(), nullptr);
    balloon->attachToView(&view);
    EXPECT_EQ(balloon->attachedView(), &view);

    balloon->show();
    EXPECT_EQ(balloon->attachedPoint(), QPoint(440, 190));  // centred, its tip at y 300
    EXPECT_TRUE(balloon->isShowing());
    // Fading in: 4 points above the resting place at the first step, one point lower each step.
    for (int step = 1; step <= 5; ++step) {
        balloon->fade();
        EXPECT_EQ(balloon->pos(), QPoint(440, 190 - (5 - step))) << step;
        EXPECT_EQ(balloon->isShown(), step == 5) << step;
        if (step == 2) balloon->hide();  // not shown yet: nothing happens
    }
    EXPECT_FALSE(balloon->isFading());
    EXPECT_FLOAT_EQ(balloon->alpha(), 1);
    QImage shot = balloon->grab().toImage();
    views_test::saveShot(shot, "balloon.png");
    EXPECT_EQ(qAlpha(shot.pixel(2, 108)), 0);      // beside the pointer: transparent
    EXPECT_GT(qAlpha(shot.pixel(100, 105)), 200);  // the pointer
    // The attached window moves: the balloon follows.
    window.move(410, 200);
    const QPoint moved = view.mapToGlobal(QPoint(40, 80)) - QPoint(100, 110);
    EXPECT_EQ(balloon->attachedPoint(), moved);

    // Fading out takes six steps; show() meanwhile does nothing.
    balloon->hide();
    EXPECT_TRUE(balloon->isFading());
    int steps = 0;
    while (balloon->isFading() && steps < 20) {
        balloon->fade();
        ++steps;
        if (steps == 1) balloon->show();
    }
    EXPECT_EQ(steps, 6);
    EXPECT_FALSE(balloon->isShown());
    EXPECT_FALSE(balloon->isVisible());
    EXPECT_EQ(balloon->pos(), moved - QPoint(0, 5));

    // Shown again, then hidden at once.
    balloon->show();
    EXPECT_TRUE(balloon->isVisible());
    balloon->hideWithoutAnimation();
    EXPECT_FALSE(balloon->isVisible());
    EXPECT_EQ(balloon->alpha(), 0);
    balloon->fade();  // the fade left running finds the alpha at 0 and ends
    EXPECT_FALSE(balloon->isFading());
}

TEST(TransparentWindow, DragsButNeverAboveTheScreenTop) {
    views_test::app();
    EXTransparentWindow panel;
    panel.setGeometry(300, 200, 120, 80);
    panel.show();
    const int top = QGuiApplication::primaryScreen()->geometry().top();
    views_test::press(&panel, QPointF(10, 10));
    EXPECT_EQ(panel.initialLocation(), QPoint(10, 10));
    views_test::moveTo(&panel, QPointF(-50, 30));  // 60 left, 20 down
    EXPECT_EQ(panel.pos(), QPoint(240, 220));
    views_test::moveTo(&panel, QPointF(-400, -500));  // far up and off the left edge
    EXPECT_EQ(panel.pos().y(), top);
    EXPECT_EQ(panel.pos().x(), 240 - 400 - 10);  // the press point follows the mouse
    views_test::release(&panel, QPointF(0, 0));
}
