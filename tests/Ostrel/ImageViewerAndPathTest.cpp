/*
 * Checks two small helpers that share no state: an image viewer that can be called freely but
 * keeps no image, and functions that copy a painter path and close it. The viewer half feeds
 * images through the free function and the shared instance, then probes bad arguments and index
 * signals. The path half compares element counts, types and end points.
 */
#include <gtest/gtest.h>

#include "Ostrel/EXImageViewer.h"
#include "Ostrel/EXPathCategories.h"
#include "platform/EXException.h"

namespace {
// Passes when the call throws an EXException with the invalid-argument name and an empty reason;
// any other exception type goes through to the test.
template <typename F>
void expectInvalidArgument(F&& call, const char* what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException) << what;
        EXPECT_EQ(e.reason(), "") << what;
    }
}
}  // namespace

TEST(ImageViewer, KeepsNothingAndChecksItsArguments) {
    EXImageViewer* viewer = EXImageViewer::sharedImageViewer();
    EXPECT_EQ(viewer, EXImageViewer::sharedImageViewer());
    std::vector<uint8_t> rgba(4 * 4 * 4, 255);
    const auto image = plat::FilterImage::fromCopy(rgba.data(), 16, 4, 4, plat::FilterPixelFormat::RGBA8);
    for (int i = 0; i < 3; ++i) ex_showInImageViewerWithName(image, "step " + std::to_string(i));
    EXPECT_FALSE(viewer->currentImage());
    EXPECT_EQ(viewer->currentImageIndex(), -1);
    EXPECT_FALSE(viewer->previousImageAvailable());
    EXPECT_FALSE(viewer->nextImageAvailable());
    viewer->next();
    viewer->previous();
    EXPECT_EQ(viewer->currentImageIndex(), -1);

    // A nil image does nothing, even without a name; an image without a name is refused.
    viewer->showCIImage({}, std::nullopt);
    expectInvalidArgument([&] { viewer->showCIImage(image, std::nullopt); }, "no name");
    expectInvalidArgument([&] { viewer->showImage(nullptr, "name"); }, "no image");

    // The index is announced to the availabilities' observers; with no names nothing is
    // available whatever the index.
    EXImageViewer own;
    int announced = 0;
    QObject::connect(&own, &EXImageViewer::currentImageIndexChanged, [&] { ++announced; });
    own.setCurrentImageIndex(0);
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(own.previousImageAvailable());
    EXPECT_FALSE(own.nextImageAvailable());
    EXPECT_EQ(own.currentImageName(), "");
}

TEST(PathCategories, CopiesAndClosesTheLastSubpath) {
    EXPECT_FALSE(ex_createCGPath(QPainterPath()));
    QPainterPath open;
    open.moveTo(0, 0);
    open.lineTo(10, 0);
    open.cubicTo(12, 2, 12, 8, 10, 10);
    // The open path has 5 elements: one move, one line and three for the curve. Closing adds a
    // line back to (0, 0), the sixth.
    const auto closed = ex_createCGPath(open);
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->elementCount(), open.elementCount() + 1);
    EXPECT_EQ(QPointF(closed->elementAt(closed->elementCount() - 1)), QPointF(0, 0));
    // Passing false turns closing off, so the copy equals its source.
    const auto kept = ex_createCGPathClosed(open, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, open);
    // An already closed path is not closed twice; the other elements stay as they were.
    QPainterPath shut = open;
    shut.closeSubpath();
    EXPECT_EQ(*ex_createCGPath(shut), shut);
    for (int i = 0; i < open.elementCount(); ++i) EXPECT_EQ(closed->elementAt(i).type, open.elementAt(i).type) << i;
}
