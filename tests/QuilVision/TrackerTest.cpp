/*
 * Checks QVImageTracker against motions known in advance. movieFrame yields a grey picture,
 * shifted resamples it by a chosen offset, cornersOf picks points worth following, and the tests
 * expect a tracked point to land at its start plus that offset. Points are in OpenCV rows unless a
 * call passes flip as true, when y runs up from the bottom row. Output buffers often start with
 * values that no correct run leaves there, so that a slot left unwritten, or written by a refused
 * call, shows up.
 */
#include "QuilVision/QVImageAdapter.h"
#include "QuilVision/QVImageTracker.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// The first frame of a generated (encoded, then decoded) movie as 8-bit grey, in a bitmap whose
// rows are padded to `rowBytes`.
plat::BitmapRef movieFrame(int width, int height, size_t rowBytes) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::string movie = tarvix_test::ffmpegFixture(
        "vision_mandelbrot_" + size + ".mkv",
        "-f lavfi -i mandelbrot=size=" + size + ":rate=25 -frames:v 3 -c:v libx264 -pix_fmt yuv420p");
    std::string grey = tarvix_test::ffmpegFixture(
        "vision_mandelbrot_" + size + ".gray",
        "-i '" + movie + "' -frames:v 1 -f rawvideo -pix_fmt gray");
    std::vector<unsigned char> bytes = tarvix_test::readFile(grey);
    // The raw file is bare pixels, one byte each, so 640x480 must give 307200 bytes. With fewer,
    // the row copy below would read past the end; the caller gets null instead and has to check
    // for it.
    if (bytes.size() != size_t(width) * size_t(height)) {
        ADD_FAILURE() << "unexpected frame size " << bytes.size();
        return nullptr;
    }
    plat::BitmapRef bitmap = plat::Bitmap::create(plat::BitmapLayout::grey8(width, height, rowBytes));
    // Copied row by row because the bitmap's rows may be longer than the picture: with width 640
    // and rowBytes 688, one block copy would put each row after the first in the wrong place.
    for (int y = 0; y < height; ++y)
        std::memcpy(bitmap->row(y), bytes.data() + size_t(y) * size_t(width), size_t(width));
    return bitmap;
}

// A copy of `frame` moved by (dx, dy) pixels in OpenCV's top-down rows (bilinear resampling).
plat::BitmapRef shifted(plat::Bitmap& frame, double dx, double dy) {
    cv::Mat src, dst;
    EXPECT_TRUE(QVImageAdapter::imageAdapterWithBitmapImageRep(frame).getSharedMat(&src));
    plat::BitmapRef out = plat::Bitmap::create(frame.layout());
    QVImageAdapter adapter = QVImageAdapter::imageAdapterWithBitmapImageRep(*out);
    EXPECT_TRUE(adapter.getSharedMat(&dst));
    cv::Mat moved;
    // The matrix maps source to destination, as warpAffine inverts it itself by default: with dx
    // 1.37 and dy -0.62, a detail at (100, 100) ends up at (101.37, 99.38).
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::warpAffine(src, moved, m, src.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // dst is a header over the memory of `out`, and copyTo writes into that memory as long as size
    // and type match. Assigning `moved` to dst would merely repoint the header and leave the
    // bitmap unfilled.
    moved.copyTo(dst);
    return out;
}

// Well-textured points (OpenCV rows) at least `margin` pixels inside the picture.
std::vector<cv::Point2f> cornersOf(plat::Bitmap& frame, int count, int margin) {
    cv::Mat image;
    QVImageAdapter::imageAdapterWithBitmapImageRep(frame).getSharedMat(&image);
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    mask(cv::Rect(margin, margin, image.cols - 2 * margin, image.rows - 2 * margin)).setTo(255);
    std::vector<cv::Point2f> corners;
    // May return fewer than `count`: corners below 0.05 of the best one's quality, or closer than
    // 8 pixels to a stronger one, are dropped. Callers therefore size their buffers from the
    // result.
    cv::goodFeaturesToTrack(image, corners, count, 0.05, 8, mask);
    return corners;
}

TEST(Tracker, FollowsASubPixelShiftOfAMovieFrame) {
    // Two sizes through one tracker: it keeps nothing between calls.  Rows are padded.
    QVImageTracker tracker;
    EXPECT_EQ(tracker.windowSize(), 10u);
    struct Case {
        int width, height;
        double dx, dy;
    } cases[] = {{640, 480, 1.37, -0.62}, {320, 240, -2.25, 0.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        plat::BitmapRef frame = movieFrame(c.width, c.height, size_t(c.width) + 48);
        ASSERT_TRUE(frame);
        plat::BitmapRef moved = shifted(*frame, c.dx, c.dy);
        std::vector<cv::Point2f> rows = cornersOf(*frame, 60, 24);
        ASSERT_GE(rows.size(), 20u);

        // flip: the caller's y runs up from the bottom row.
        const float top = float(c.height - 1);
        std::vector<cv::Point2f> up(rows.size()), found(rows.size(), cv::Point2f(-7, -7));
        for (size_t i = 0; i < rows.size(); ++i) up[i] = {rows[i].x, top - rows[i].y};
        std::vector<uint8_t> status(rows.size(), 9);
        tracker.trackSrcPoints(up.data(), found.data(), status.data(), uint32_t(up.size()),
                               frame.get(), moved.get(), true);
        for (size_t i = 0; i < up.size(); ++i) {
            EXPECT_EQ(status[i], 1) << i;
            EXPECT_NEAR(found[i].x, up[i].x + c.dx, 0.1) << i;
            EXPECT_NEAR(found[i].y, up[i].y - c.dy, 0.1) << i;  // rows down = y up
        }

        // Without flip the same points in OpenCV rows give the same answers; no status buffer.
        std::vector<cv::Point2f> foundRows(rows.size());
        tracker.trackSrcPoints(rows.data(), foundRows.data(), nullptr, uint32_t(rows.size()),
                               frame.get(), moved.get(), false);
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_FLOAT_EQ(foundRows[i].x, found[i].x) << i;
            EXPECT_FLOAT_EQ(top - foundRows[i].y, found[i].y) << i;
        }
    }
}

TEST(Tracker, LostPointIsWrittenWithStatusZero) {
    plat::BitmapRef frame = movieFrame(320, 240, 320);
    ASSERT_TRUE(frame);
    plat::BitmapRef moved = shifted(*frame, 1, 1);
    std::vector<cv::Point2f> rows = cornersOf(*frame, 1, 24);
    ASSERT_EQ(rows.size(), 1u);
    // The second point lies far outside the picture and cannot be matched. Its output slot is
    // overwritten even so, which means a position says nothing until its status has been read.
    cv::Point2f src[2] = {rows[0], {-5000, -5000}};
    const cv::Point2f sentinel(123456, 123456);
    cv::Point2f dst[2] = {sentinel, sentinel};
    uint8_t status[2] = {7, 7};
    QVImageTracker().trackSrcPoints(src, dst, status, 2, frame.get(), moved.get(), false);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 0);
    EXPECT_NE(dst[1], sentinel);
    EXPECT_NEAR(dst[0].x, rows[0].x + 1, 0.1);
}

TEST(Tracker, SameResultWithOneThreadAndWithAll) {
    plat::BitmapRef frame = movieFrame(640, 480, 640);
    ASSERT_TRUE(frame);
    plat::BitmapRef moved = shifted(*frame, 0.4, 1.7);
    std::vector<cv::Point2f> points = cornersOf(*frame, 400, 0);
    const uint32_t n = uint32_t(points.size());
    std::vector<cv::Point2f> serial(n), parallel(n);
    std::vector<uint8_t> serialStatus(n), parallelStatus(n);
    QVImageTracker tracker;
    // At least four workers for the parallel run, whatever the machine's core count, so that
    // the comparison also means something on one core.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(std::max(threads, 4));
    ASSERT_GT(cv::getNumThreads(), 1);
    tracker.trackSrcPoints(points.data(), parallel.data(), parallelStatus.data(), n, frame.get(),
                           moved.get(), true);
    cv::setNumThreads(1);
    tracker.trackSrcPoints(points.data(), serial.data(), serialStatus.data(), n, frame.get(),
                           moved.get(), true);
    // OpenCV's thread count is global to the process, so it is put back for the tests that run
    // afterwards.
    cv::setNumThreads(threads);
    EXPECT_EQ(serialStatus, parallelStatus);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(serial[i], parallel[i]) << i;
}

TEST(Tracker, RefusesBadArguments) {
    std::vector<uint8_t> pixels(64 * 48, 128), other(32 * 24, 128), rgb(64 * 48 * 3);
    QVImageAdapter grey(pixels.data(), 64, 48, 64, 8, 1, QVImageFormatGray8);
    QVImageAdapter small(other.data(), 32, 24, 32, 8, 1, QVImageFormatGray8);
    QVImageAdapter colour(rgb.data(), 64, 48, 192, 8, 3, QVImageFormatUnsupported);
    // Describes the same grey bytes a second way: 16 pixels of 4 channels also make 64 bytes a
    // row.
    QVImageAdapter rgba(pixels.data(), 16, 48, 64, 8, 4, QVImageFormatRGBA8);
    QVImageAdapter noMemory(nullptr, 64, 48, 64, 8, 1, QVImageFormatGray8);
    const QVImageAdapter* none = nullptr;
    cv::Point2f src[1] = {{10, 10}}, dst[1] = {{-1, -1}};
    uint8_t status[1] = {9};

    // The first row has both a missing source and a count of 0, and must be refused for the
    // source, which fixes the order of the checks. The colour row passes one picture twice, so a
    // difference in size cannot be the cause.
    struct Case {
        const char* what;
        const QVImageAdapter* src;
        const QVImageAdapter* dst;
        uint32_t count;
        const char* reason;
    } cases[] = {
        {"missing source first", none, &grey, 0, "bad input image format"},
        {"missing destination", &grey, none, 1, "bad input image format"},
        {"no memory", &noMemory, &grey, 1, "bad input image format"},
        {"no points", &grey, &grey, 0, "needs at least on point to track"},
        {"unshareable layout", &colour, &grey, 1, ""},
        {"colour", &rgba, &rgba, 1, "images must be non-empty 8-bit grey of one size"},
        {"two sizes", &grey, &small, 1, "images must be non-empty 8-bit grey of one size"},
    };
    QVImageTracker tracker;
    for (const Case& c : cases) {
        try {
            tracker.trackSrcPoints(src, dst, status, c.count, c.src, c.dst, true);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInvalidArgumentException) << c.what;
            EXPECT_EQ(e.reason(), c.reason) << c.what;
        }
        // Arguments are checked before anything is written. The buffers are set once, outside the
        // loop, so a stray write would show in the later cases too.
        EXPECT_EQ(dst[0], cv::Point2f(-1, -1)) << c.what;
        EXPECT_EQ(status[0], 9) << c.what;
    }
    const plat::Bitmap* noBitmap = nullptr;
    EXPECT_THROW(tracker.trackSrcPoints(src, dst, status, 1, noBitmap, noBitmap, true), EXException);
}

}  // namespace

// A point's track depends on no other point: points tracked in two halves at once, on two
// threads with a workspace each, land where one call puts them (the retimer relies on it).
TEST(Tracker, PointsTrackedInHalvesOnTwoThreadsLandWhereOneCallPutsThem) {
    plat::BitmapRef frame = movieFrame(640, 480, 640);
    ASSERT_TRUE(frame);
    plat::BitmapRef moved = shifted(*frame, -1.3, 2.1);
    std::vector<cv::Point2f> points = cornersOf(*frame, 400, 0);
    // An odd count leaves the extra point to the second half: 301 points split into 150 and 151.
    const uint32_t n = uint32_t(points.size()), half = n / 2;
    ASSERT_GE(half, 50u);
    QVImageTracker tracker;
    cv::Mat a, b;
    ASSERT_TRUE(QVImageAdapter::imageAdapterWithBitmapImageRep(*frame).getSharedMat(&a));
    ASSERT_TRUE(QVImageAdapter::imageAdapterWithBitmapImageRep(*moved).getSharedMat(&b));
    // Both threads read these pyramids at once, so they are built before either starts and left
    // alone until the join.
    QVImageTracker::Pyramid from, to;
    tracker.buildPyramid(a, from);
    tracker.buildPyramid(b, to);
    std::vector<cv::Point2f> whole(n), halves(n);
    std::vector<uint8_t> wholeStatus(n), halvesStatus(n);
    QVImageTracker::Workspace one, other;
    tracker.trackSrcPoints(points.data(), whole.data(), wholeStatus.data(), n, from, to, true, one);
    // The halves write to separate ranges of the same vectors, so they need no lock. Nothing may
    // leave the test between here and the join, as a failed ASSERT would: destroying a thread that
    // is still joinable terminates the process.
    std::thread second([&] {
        tracker.trackSrcPoints(points.data() + half, halves.data() + half, halvesStatus.data() + half, n - half, from,
                               to, true, other);
    });
    tracker.trackSrcPoints(points.data(), halves.data(), halvesStatus.data(), half, from, to, true, one);
    tarvix_test::blockingWait("the second thread's half to be tracked", [&] { second.join(); });
    EXPECT_EQ(wholeStatus, halvesStatus);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(whole[i], halves[i]) << i;
}
