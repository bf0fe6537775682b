// Nine-slice drawing: the cut geometry, the pieces drawn into a rectangle and their pixels,
// the stretchable image's slices, and the background view's drags.
#include "Ostrel/Views/EXBackgroundView.h"
#include "Ostrel/Views/EXImageBackground.h"
#include "Ostrel/Views/MCImage.h"

#include "ViewsTestSupport.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

QImage blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

}  // namespace

TEST(ImageBackground, HeadsUpDisplayCutsAndPieces) {
    EXImageBackground background(blank(48, 48), {23, 24, 23, 24});
    EXPECT_EQ(background.x(), (std::array<int, 4>{0, 23, 24, 48}));
    EXPECT_EQ(background.widths(), (std::array<int, 3>{23, 1, 24}));
    EXPECT_EQ(background.y(), (std::array<int, 4>{0, 23, 24, 48}));
    EXPECT_EQ(background.heights(), (std::array<int, 3>{23, 1, 24}));

    auto pieces = background.piecesForRect(QRectF(0, 0, 200, 60));
    ASSERT_EQ(pieces.size(), 9u);
    // Columns 23, 153, 24 wide at x 0, 23, 176; rows 23, 13, 24 high at y 0, 23, 36.
    const int xs[3] = {0, 23, 176}, ws[3] = {23, 153, 24}, ys[3] = {0, 23, 36}, hs[3] = {23, 13, 24};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(pieces[size_t(i * 3 + j)].destination, QRect(xs[j], ys[i], ws[j], hs[i])) << i << "," << j;

    // One point too narrow draws nothing; 48 leaves a middle column of 1.
    EXPECT_TRUE(background.piecesForRect(QRectF(0, 0, 47, 60)).empty());
    EXPECT_EQ(background.piecesForRect(QRectF(0, 0, 48, 60))[1].destination.width(), 1);
    // Fractional rectangles land on whole points.
    pieces = background.piecesForRect(QRectF(10.7, -0.5, 100.9, 60.2));
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().destination.topLeft(), QPoint(10, 0));
    EXPECT_EQ(pieces.back().destination.bottomRight(), QPoint(10 + 100 - 1, 60 - 1));
    // Without the centre: eight pieces.
    background.setDrawsCenterRegion(false);
    EXPECT_EQ(background.piecesForRect(QRectF(0, 0, 200, 60)).size(), 8u);
}

TEST(ImageBackground, VerticalCutsEndBandsCountedFromTheTop) {
    // 10 x 10 with cuts 3, 6 (columns) and 2, 5 (rows from the top): heights 4, 3, 3.
    EXImageBackground background(blank(10, 10), {3, 6, 2, 5});
    EXPECT_EQ(background.y(), (std::array<int, 4>{0, 4, 7, 10}));
    EXPECT_EQ(background.heights(), (std::array<int, 3>{4, 3, 3}));
    EXPECT_EQ(background.widths(), (std::array<int, 3>{3, 3, 4}));
}

TEST(ImageBackground, PiecesLandOnTheirPixels) {
    // A picture whose four corners have their own colours: drawn large, each colour stays in
    // its corner and the edges stretch between them.
    QImage source = blank(9, 9);
    QPainter p(&source);
    p.fillRect(0, 0, 4, 4, Qt::red);      // top left
    p.fillRect(5, 0, 4, 4, Qt::green);    // top right
    p.fillRect(0, 5, 4, 4, Qt::blue);     // bottom left
    p.fillRect(5, 5, 4, 4, Qt::yellow);   // bottom right
    p.end();
    EXImageBackground background(source, {4, 5, 3, 4});
    QImage target(60, 40, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::black);
    QPainter painter(&target);
    ASSERT_TRUE(background.drawInRect(painter, QRectF(0, 0, 60, 40), 40));
    painter.end();
    EXPECT_EQ(target.pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(target.pixelColor(58, 1), QColor(Qt::green));
    EXPECT_EQ(target.pixelColor(1, 38), QColor(Qt::blue));
    EXPECT_EQ(target.pixelColor(58, 38), QColor(Qt::yellow));
    EXPECT_EQ(target.pixelColor(30, 20), QColor(Qt::white));  // the stretched centre
}

TEST(StretchableImage, SliceRectangles) {
    MCImage image(blank(10, 10));
    image.setLeftCapWidth(4);
    image.setTopCapHeight(4);
    const auto r = image.sliceRects();
    const QRectF expected[9] = {{0, 6, 4, 4}, {4, 6, 1, 4}, {5, 6, 5, 4}, {0, 5, 4, 1}, {4, 5, 1, 1},
                                {5, 5, 5, 1}, {0, 0, 4, 5}, {4, 0, 1, 5}, {5, 0, 5, 5}};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[size_t(i)], expected[i]) << i;
    // The slices are made once: later caps change nothing.
    const auto& slices = image.imageSlices();
    EXPECT_EQ(slices[8].size(), QSize(5, 5));
    image.setLeftCapWidth(2);
    EXPECT_EQ(image.imageSlices()[8].size(), QSize(5, 5));
    // A top cap that leaves no room still gives a bottom band and a middle row of 1.
    auto tall = ex_stretchableImage(blank(10, 10), 4, 9);
    EXPECT_EQ(tall->sliceRects()[6], QRectF(0, 0, 4, 1));
    EXPECT_EQ(tall->sliceRects()[3], QRectF(0, 1, 4, 1));
}

TEST(BackgroundView, DragsMoveTheViewOrTheWindow) {
    views_test::app();
    QWidget window;
    window.resize(300, 200);
    auto* view = new EXBackgroundView(&window);
    view->setGeometry(50, 50, 100, 60);
    window.show();
    auto drag = [&](QPoint from, QPoint to) {
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), view->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view, &move);
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, to);
    };
    // Neither flag: nothing moves.
    drag(QPoint(10, 10), QPoint(30, 20));
    EXPECT_EQ(view->pos(), QPoint(50, 50));
    // Moveable: the view follows the pointer.
    view->setMoveable(true);
    drag(QPoint(10, 10), QPoint(30, 20));
    EXPECT_EQ(view->pos(), QPoint(70, 60));
    // The pointer is clamped to the parent: far outside counts as on its edge.
    drag(QPoint(10, 10), QPoint(-500, 10));
    EXPECT_EQ(view->x(), 70 + (0 - 80));
    // Both flags: the view never moves itself.
    view->move(50, 50);
    view->setCanMoveWindow(true);
    EXPECT_TRUE(view->mouseDownCanMoveWindow());
    drag(QPoint(10, 10), QPoint(30, 20));
    EXPECT_EQ(view->pos(), QPoint(50, 50));
}
