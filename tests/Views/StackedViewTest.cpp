/*
 * Checks the geometry, collapsing and ownership of a stacked view built from plain widgets of
 * known height. Each test puts a stack in a parent panel, adds contents, then compares positions
 * with a header height measured at run time. Toggles come either through an index or through mouse
 * clicks sent to the header, and the last test ends by deleting the stack.
 */
#include "Ostrel/Views/EXStackedView.h"

#include "ViewsTestSupport.h"

#include <QImage>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace {

QWidget* content(int height) {
    auto* w = new QWidget;
    w->resize(50, height);
    return w;
}

}  // namespace

TEST(StackedView, SectionsStackWithTheirHeadersAndGaps) {
    views_test::app();
    QWidget panel;
    panel.resize(240, 600);
    // Shown first because Qt holds back the resize event of a hidden widget, and the later
    // widening must reach the stack at once.
    panel.show();
    auto* stack = new EXStackedView(&panel);
    QWidget* first = content(100);
    QWidget* second = content(50);
    stack->addViews({first, second}, {"Stabilisation", "Borders"});
    ASSERT_EQ(stack->viewCount(), 2);
    const int L = stack->itemAtIndex(0)->labelView()->height();
    EXPECT_GT(L, EXStackedLabelView::lineHeight());

    EXPECT_EQ(stack->itemAtIndex(0)->labelView()->y(), 0);
    EXPECT_EQ(first->geometry(), QRect(0, L, 240, 100));
    // The first section takes L + 100, then a gap of 4.
    EXPECT_EQ(stack->itemAtIndex(1)->labelView()->y(), L + 104);
    EXPECT_EQ(second->geometry(), QRect(0, 2 * L + 104, 240, 50));
    // The last section has a gap below it too: 2L + 104 + 50 + 4 = 2L + 158.
    EXPECT_EQ(stack->height(), 2 * L + 158);

    // Collapsing the second takes its content out.
    stack->toggleViewAtIndex(1);
    EXPECT_TRUE(stack->isCollapsedAtIndex(1));
    // Asked relative to the stack, as isVisible() would also be false when an ancestor is hidden.
    EXPECT_FALSE(second->isVisibleTo(stack));
    EXPECT_EQ(stack->itemAtIndex(1)->labelView()->y(), L + 104);
    // Header and gap remain: (L + 104) + L + 4.
    EXPECT_EQ(stack->height(), 2 * L + 108);

    // Separators on every section but the first.
    EXPECT_FALSE(stack->itemAtIndex(0)->drawsSeparator());
    EXPECT_TRUE(stack->itemAtIndex(1)->drawsSeparator());

    // Out-of-range indexes change nothing.
    stack->toggleViewAtIndex(7);
    EXPECT_FALSE(stack->isCollapsedAtIndex(-1));

    // The parent grows wider: every header and content follows; heights stay.
    panel.resize(400, 600);
    EXPECT_EQ(stack->width(), 400);
    EXPECT_EQ(first->width(), 400);
    EXPECT_EQ(first->height(), 100);
    EXPECT_EQ(stack->itemAtIndex(1)->labelView()->width(), 400);
}

TEST(StackedView, TheTriangleTogglesAndTheTitleDoesNot) {
    views_test::app();
    QWidget panel;
    panel.resize(200, 300);
    auto* stack = new EXStackedView(&panel);
    // QPointer turns null when the widget is destroyed, which the final check relies on.
    QPointer<QWidget> only = content(80);
    stack->addView(only, "");
    EXStackedLabelView* header = stack->itemAtIndex(0)->labelView();
    const int L = header->height();

    QTest::mouseClick(header, Qt::LeftButton, {}, header->frameForLabel().center().toPoint() + QPoint(20, 0));
    EXPECT_FALSE(stack->isCollapsedAtIndex(0));
    QTest::mouseClick(header, Qt::LeftButton, {}, header->frameForTriangle().center().toPoint());
    EXPECT_TRUE(stack->isCollapsedAtIndex(0));
    EXPECT_EQ(stack->height(), L + 4);

    // An empty title draws no text but keeps the triangle.
    panel.show();
    const QImage shot = header->grab().toImage();
    const QRect t = header->frameForTriangle().toRect();
    EXPECT_EQ(QColor(shot.pixel(t.x() + 1, t.center().y())).rgb(), QColor(Qt::gray).rgb());
    bool textPixel = false;
    // Clipped to the picture, so that no pixel is read outside it; the area's top right corner
    // serves as background colour.
    const QRect labelArea = header->frameForLabel().toRect().intersected(shot.rect());
    for (int y = labelArea.top(); y <= labelArea.bottom(); ++y)
        for (int x = labelArea.left(); x <= labelArea.right(); ++x)
            textPixel |= shot.pixel(x, y) != shot.pixel(labelArea.right(), labelArea.top());
    EXPECT_FALSE(textPixel);

    // The stack owns its contents.
    delete stack;
    EXPECT_TRUE(only.isNull());
}
