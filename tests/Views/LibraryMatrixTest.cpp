#include "Ostrel/Views/EXLibraryMatrix.h"

#include "ViewsTestSupport.h"

#include <QDrag>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

TEST(LibraryHelpers, DisplayStringsRadiiAndCellRectangles) {
    struct Case { QString text; int n; QString expected; };
    const Case cases[] = {
        {"Particles123", 10, "Part...s123"},  // 12 characters: 11, still longer than 10
        {"Blur Faces", 10, "Blur Faces"},     // exactly 10
        {"A very long effect name", -1, "A very long effect name"},
        {"ab", 0, "ab...ab"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_displayStringForSize(c.text, c.n), c.expected) << c.text.toStdString();

    EXPECT_DOUBLE_EQ(ex_roundedRectRadius(QRectF(10, 20, 40, 10), 8), 5);
    EXPECT_DOUBLE_EQ(ex_roundedRectRadius(QRectF(0, 0, 40, 30), 0), 0);
    EXPECT_EQ(ex_roundedRectPath(QRectF(10, 20, 40, 10), 8).boundingRect(), QRectF(10, 20, 40, 10));

    EXPECT_EQ(EXLibraryCell::imageRect(QRectF(0, 0, 80, 100)), QRectF(2, 2, 76, 76));
    EXPECT_EQ(EXLibraryCell::textRect(QRectF(0, 0, 80, 100)).top(), 80);
    EXPECT_EQ(EXLibraryCell::imageRect(QRectF(0, 0, 100, 80)), QRectF(2, 2, 76, 76));
    EXPECT_EQ(EXLibraryCell::textRect(QRectF(0, 0, 100, 80)).top(), 80);
}

namespace {

QVariantMap item(const QString& name, bool withImage = true, bool withText = true) {
    QImage picture(40, 30, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    QVariantMap m{{"name", name}, {"previewObject", picture}};
    if (withImage)
        m.insert("image", picture);
    if (withText)
        m.insert("stringValue", name);
    return m;
}

}  // namespace

// A preview is drawn at its own size in points, centred in its square, on whole device pixels
// (a half point is a whole pixel at a ratio of 2), and made smaller, in proportion, only where
// the square has no room: a preview of one-pixel checks stays checks in the matrix.
TEST(LibraryMatrix, PreviewsAreDrawnAtTheirOwnSize) {
    struct Case { QSizeF size; QRectF area; qreal ratio; QRectF drawn; };
    const Case cases[] = {
        {{40, 30}, {2, 2, 76, 76}, 1, {20, 25, 40, 30}},
        {{41, 30}, {2, 2, 76, 76}, 1, {20, 25, 41, 30}},        // 19.5 rounded to a whole pixel
        {{41, 30}, {2, 2, 76, 76}, 2, {19.5, 25, 41, 30}},      // a half point is a whole pixel
        {{41, 30}, {2, 2, 76, 76}, 1.5, {19.333333333333332, 25.333333333333332, 41, 30}},  // 37.5 pixels: 38
        {{152, 76}, {2, 2, 76, 76}, 1, {2, 21, 76, 38}},        // too large: in proportion
        {{}, {2, 2, 76, 76}, 1, {}},
    };
    for (const Case& c : cases) {
        const QRectF drawn = ex_pictureRectInArea(c.size, c.area, c.ratio);
        EXPECT_NEAR(drawn.x(), c.drawn.x(), 1e-9) << c.size.width() << " at " << c.ratio;
        EXPECT_NEAR(drawn.y(), c.drawn.y(), 1e-9) << c.size.width() << " at " << c.ratio;
        EXPECT_EQ(drawn.size(), c.drawn.size()) << c.size.width() << " at " << c.ratio;
    }

    views_test::app();
    QImage checks(41, 31, QImage::Format_RGB32);
    for (int y = 0; y < checks.height(); ++y)
        for (int x = 0; x < checks.width(); ++x) checks.setPixel(x, y, (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    EXLibraryMatrix matrix;
    matrix.setItems({QVariantMap{{"name", "Checks"}, {"previewObject", checks}}});
    const QImage shot = matrix.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect drawn = ex_pictureRectInArea(checks.size(), EXLibraryCell::imageRect(matrix.cellFrame(0, 0)), 1).toRect();
    ASSERT_EQ(drawn.size(), checks.size());
    int same = 0;
    for (int y = 0; y < checks.height(); ++y)
        for (int x = 0; x < checks.width(); ++x) same += shot.pixel(drawn.x() + x, drawn.y() + y) == checks.pixel(x, y);
    EXPECT_EQ(same, checks.width() * checks.height());
}

TEST(LibraryMatrix, ClicksSelectAndDragsCarryTheItemsText) {
    views_test::app();
    EXLibraryMatrix matrix;
    matrix.setColumnCount(3);
    matrix.setItems({item("Blur"), item("Particles", true, false), item("Label", false)});
    matrix.show();
    QStringList dragged;
    matrix.setDragRunner([&](QDrag* drag) { dragged << drag->mimeData()->text(); });
    QSignalSpy clicked(&matrix, &EXLibraryMatrix::cellClicked);

    // A press and release without moving: a click that selects.
    const QPoint second = matrix.cellFrame(0, 1).center().toPoint();
    QTest::mouseClick(&matrix, Qt::LeftButton, {}, second);
    EXPECT_EQ(matrix.selectedIndex(), 1);
    EXPECT_EQ(clicked.count(), 1);

    // A drag: the item's text, or "no value" without one; an item without an image starts nothing.
    auto dragFrom = [&](QPoint from) {
        views_test::press(&matrix, from);
        views_test::moveTo(&matrix, from + QPoint(20, 5));
        views_test::moveTo(&matrix, from + QPoint(30, 5));  // no press left: no second drag
        views_test::release(&matrix, from + QPoint(30, 5));
    };
    dragFrom(matrix.cellFrame(0, 0).center().toPoint());
    dragFrom(second);
    dragFrom(matrix.cellFrame(0, 2).center().toPoint());
    EXPECT_EQ(dragged, (QStringList{"Blur", "no value"}));
    EXPECT_EQ(clicked.count(), 1);  // drags are no clicks

    // A move with the button held but no stored press (after a drag ended) starts nothing.
    views_test::moveTo(&matrix, QPointF(15, 15));
    EXPECT_EQ(dragged.size(), 2);

    // The drag picture is centred in the cell, y being its bottom edge.
    EXPECT_EQ(matrix.dragImagePosition(QRectF(80, 0, 80, 100), QSizeF(40, 30)), QPointF(100, 65));
}
