/*
 * Checks how columns and their panes share out a view's room, by comparing computed frames with
 * sums that can be done by hand. Each test adds columns, then panes by column index, and calls
 * finishedAddingPanes() before it reads a frame. Later changes of visibility or size lay out again
 * without that call. Pane frames count y from the bottom, while widget geometry counts it from the
 * top.
 */
#include "Ostrel/Views/EXLayoutView.h"

#include "ViewsTestSupport.h"

#include <gtest/gtest.h>

TEST(LayoutView, WeightsFixedSizesAndGaps) {
    views_test::app();
    EXLayoutView view;
    view.resize(300, 200);
    view.setInterpaneSpace(10);
    view.addColumn(100, true);
    auto* upper = new QWidget;
    auto* lower = new QWidget;
    view.addPane(upper, 50, true, 0);
    view.addPane(lower, 50, true, 0);
    view.finishedAddingPanes();
    EXPECT_EQ(view.columns()[0].actualOffset, 10);
    EXPECT_EQ(view.columns()[0].actualWidth, 280);
    // The height of 200 less three gaps of 10 leaves 170, so equal weights get 85 each. Pane 0 is
    // the upper one, and its y is 10 + 85 + 10 = 105.
    EXPECT_EQ(view.paneFrame(0, 0), QRectF(10, 105, 280, 85));
    EXPECT_EQ(view.paneFrame(0, 1), QRectF(10, 10, 280, 85));
    // Qt's geometry is the y-down mirror.
    EXPECT_EQ(upper->geometry(), QRect(10, 10, 280, 85));
    EXPECT_EQ(lower->geometry(), QRect(10, 105, 280, 85));
    EXPECT_EQ(upper->parentWidget(), &view);
}

TEST(LayoutView, HidingAColumnGivesItsRoomAwayAndShowingRestoresIt) {
    views_test::app();
    EXLayoutView view;
    view.resize(300, 100);
    view.show();
    view.addColumn(100, false);
    view.addColumn(1, true);
    auto* left = new QWidget;
    auto* right = new QWidget;
    view.addPane(left, 1, true, 0);
    view.addPane(right, 1, true, 1);
    view.finishedAddingPanes();
    // The fixed column keeps its 100 points and the weighted one takes the remaining 200.
    EXPECT_EQ(view.paneFrame(1, 0), QRectF(100, 0, 200, 100));

    view.toggleVisibleColumn(0);
    EXPECT_FALSE(view.isVisibleColumn(0));
    EXPECT_FALSE(left->isVisibleTo(&view));
    EXPECT_EQ(view.paneFrame(1, 0), QRectF(0, 0, 300, 100));
    view.setVisible(true, 0);
    EXPECT_TRUE(left->isVisibleTo(&view));
    EXPECT_EQ(view.paneFrame(1, 0), QRectF(100, 0, 200, 100));

    // A resize lays out again; bad indexes change nothing.
    view.resize(400, 100);
    EXPECT_EQ(view.paneFrame(1, 0), QRectF(100, 0, 300, 100));
    view.setVisible(false, 5, 0);
    EXPECT_FALSE(view.isVisibleColumn(0, 7));
}

TEST(LayoutView, ZeroWeightsTakeAllThatIsLeftAndViewlessPanesTakeTheirShare) {
    views_test::app();
    EXLayoutView view;
    view.resize(300, 120);
    view.addColumn(0, true);
    view.addColumn(0, true);
    auto* shown = new QWidget;
    view.addPane(nullptr, 1, true, 0);
    view.addPane(shown, 1, true, 0);
    view.finishedAddingPanes();
    // Zero weights do not split the width: each column gets the full 300, not 150.
    EXPECT_EQ(view.columns()[0].actualWidth, 300);
    EXPECT_EQ(view.columns()[1].actualWidth, 300);
    // The pane without a widget still takes 60 of the 120 points, which keeps the shown one in the
    // lower half.
    EXPECT_EQ(view.paneFrame(0, 0), QRectF(0, 60, 300, 60));
    EXPECT_EQ(view.paneFrame(0, 1), QRectF(0, 0, 300, 60));
}
