#include "QuilVision/QVFeatureDetector.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The first frame of a generated (encoded, then decoded) 640 x 480 movie as 8-bit grey.
plat::BitmapRef movieFrame() {
    std::string movie = tarvix_test::ffmpegFixture(
        "vision_mandelbrot_640x480.mkv",
        "-f lavfi -i mandelbrot=size=640x480:rate=25 -frames:v 3 -c:v libx264 -pix_fmt yuv420p");
    std::string grey = tarvix_test::ffmpegFixture(
        "vision_mandelbrot_640x480.gray", "-i '" + movie + "' -frames:v 1 -f rawvideo -pix_fmt gray");
    std::vector<unsigned char> bytes = tarvix_test::readFile(grey);
    if (bytes.size() != 640u * 480u) {
        ADD_FAILURE() << "unexpected frame size " << bytes.size();
        return nullptr;
    }
    plat::BitmapRef bitmap = plat::Bitmap::create(plat::BitmapLayout::grey8(640, 480));
    std::memcpy(bitmap->bitmapData(), bytes.data(), bytes.size());
    return bitmap;
}

// Grey noise: corners everywhere.
plat::BitmapRef noise(int width, int height) {
    plat::BitmapRef bitmap = plat::Bitmap::create(plat::BitmapLayout::grey8(width, height));
    cv::Mat pixels;
    ex_getSharedMat(*bitmap, &pixels);
    cv::RNG(12345).fill(pixels, cv::RNG::UNIFORM, 0, 256);
    return bitmap;
}

std::vector<cv::Point2f> result(const QVFeatureDetector& d) {
    return {d.detectedPoints(), d.detectedPoints() + d.detectedPointCount()};
}

// A detector as made finds what one set up as documented finds (density 1, at most 1024
// corners, minimum-eigenvalue measure, block size 3, one level): corners at least 100 pixels
// apart on the full image.
TEST(Detector, DefaultsDetectAsDocumented) {
    QVFeatureDetector fresh;
    EXPECT_EQ(fresh.detectedPointCount(), 0u);
    QVFeatureDetector documented;
    documented.setDensity(1.0f);
    documented.setMaximumPointCount(1024);
    documented.setUsesHarris(false);
    documented.setFeaturePixelSize(3);
    documented.setPyramidLevelCount(1);
    auto image = noise(640, 480);
    fresh.detectFeaturesInImage(image.get(), true);
    documented.detectFeaturesInImage(image.get(), true);
    const auto corners = result(fresh);
    ASSERT_GT(corners.size(), 10u);
    EXPECT_EQ(corners, result(documented));
    for (size_t i = 0; i < corners.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            ASSERT_GE(cv::norm(corners[i] - corners[j]), 100.0 - 1e-3) << i << " " << j;
}

TEST(Detector, PyramidLevelSizes) {
    struct Case {
        cv::Size previous, next;
    } cases[] = {{{640, 480}, {321, 241}}, {{321, 241}, {161, 121}}, {{1, 1}, {1, 1}}, {{3, 2}, {2, 2}}};
    for (const Case& c : cases) {
        EXPECT_EQ(QVFeatureDetector::pyramidLevelSize(c.previous), c.next) << c.previous;
        cv::Mat level(c.previous, CV_8UC1, cv::Scalar(7)), next;
        cv::pyrDown(level, next, c.next);  // a size that pyrDown accepts
        EXPECT_EQ(next.size(), c.next);
    }
}

TEST(Detector, CoarseCornersMustStayStrictlyAwayFromFinerOnes) {
    struct Case {
        const char* what;
        cv::Point2f finer, coarse;  // coarse in level-1 pixels
        bool kept;
    } cases[] = {
        {"50 px away", {150, 100}, {50, 50}, false},
        {"exactly 100 px away", {200, 100}, {50, 50}, true},
        {"just inside 100 px", {199.99f, 100}, {50, 50}, false},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point2f> kept = {c.finer};
        QVFeatureDetector::mergeLevelCorners(kept, 1, {c.coarse}, 2, 100.0 * 100.0);
        ASSERT_EQ(kept.size(), c.kept ? 2u : 1u) << c.what;
        if (c.kept) {
            EXPECT_EQ(kept[1], cv::Point2f(100, 100)) << c.what;
        }
    }
    // Corners of the same level are not compared with each other (OpenCV spaced them already).
    std::vector<cv::Point2f> kept = {{0, 0}};
    QVFeatureDetector::mergeLevelCorners(kept, 1, {{300, 300}, {301, 300}}, 4, 100.0 * 100.0);
    EXPECT_EQ(kept, (std::vector<cv::Point2f>{{0, 0}, {1200, 1200}, {1204, 1200}}));
}

TEST(Detector, FirstLevelFindsTheCornersOpenCVFinds) {
    // The corner search runs in parallel bands; it must select what OpenCV's own search does.
    plat::BitmapRef frame = movieFrame();
    ASSERT_TRUE(frame);
    plat::BitmapRef textured = noise(333, 251);
    struct Case {
        plat::Bitmap* image;
        float density;
        uint32_t featureSize, capacity;
        bool harris;
    } cases[] = {
        {frame.get(), 1, 3, 1024, false},  {frame.get(), 10, 5, 1024, false},
        {frame.get(), 10, 5, 1024, true},  {frame.get(), 150, 3, 300, false},
        {textured.get(), 4, 3, 1024, false}, {textured.get(), 20, 7, 50, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.density << " " << c.featureSize << " " << c.harris);
        QVFeatureDetector d;
        d.setDensity(c.density);
        d.setFeaturePixelSize(c.featureSize);
        d.setMaximumPointCount(c.capacity);
        d.setUsesHarris(c.harris);
        d.detectFeaturesInImage(c.image, false);
        cv::Mat image;
        ex_getSharedMat(*c.image, &image);
        std::vector<cv::Point2f> expected;
        cv::goodFeaturesToTrack(image, expected, int(c.capacity), 0.1, 100.0 / c.density,
                                cv::noArray(), int(c.featureSize), c.harris, 0.04);
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(result(d), expected);
    }
}

TEST(Detector, LevelsAddCornersSpacedByTheDensity) {
    plat::BitmapRef frame = movieFrame();
    ASSERT_TRUE(frame);
    for (float density : {1.0f, 4.0f}) {
        SCOPED_TRACE(density);
        QVFeatureDetector one, three;
        one.setDensity(density);
        three.setDensity(density);
        three.setPyramidLevelCount(3);
        one.detectFeaturesInImage(frame.get(), false);
        three.detectFeaturesInImage(frame.get(), false);
        std::vector<cv::Point2f> base = result(one), all = result(three);
        ASSERT_GT(base.size(), 0u);
        EXPECT_GE(all.size(), base.size());
        if (density > 1) {
            EXPECT_GT(all.size(), base.size());
        }
        // Finer levels come first and coarser levels only add.
        EXPECT_EQ(std::vector<cv::Point2f>(all.begin(), all.begin() + base.size()), base);
        const double spacing = 100.0 / density;
        for (size_t i = 0; i < all.size(); ++i)
            for (size_t j = i + 1; j < all.size(); ++j)
                ASSERT_GE(cv::norm(all[i] - all[j]), spacing - 1e-3) << i << " " << j;
    }
}

TEST(Detector, FlipAndLevelCountZero) {
    plat::BitmapRef frame = movieFrame();
    ASSERT_TRUE(frame);
    QVFeatureDetector d;
    d.setDensity(3);
    d.detectFeaturesInImage(frame.get(), false);
    std::vector<cv::Point2f> rows = result(d);
    d.detectFeaturesInImage(frame.get(), true);
    std::vector<cv::Point2f> up = result(d);
    ASSERT_EQ(up.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(up[i].x, rows[i].x);
        EXPECT_EQ(up[i].y, 479.0f - rows[i].y);
    }
    d.setPyramidLevelCount(0);
    d.detectFeaturesInImage(frame.get(), false);
    EXPECT_EQ(result(d), rows);
}

TEST(Detector, FullBufferAndShrinkingIt) {
    plat::BitmapRef image = noise(640, 480);
    QVFeatureDetector d;
    d.setDensity(100);  // 1 px apart: far more candidates than room
    d.setPyramidLevelCount(3);
    d.detectFeaturesInImage(image.get(), false);
    ASSERT_EQ(d.detectedPointCount(), 1024u);
    std::vector<cv::Point2f> full = result(d);

    // The count follows the buffer down, so reading the result never runs past it.
    d.setMaximumPointCount(5);
    EXPECT_EQ(d.maximumPointCount(), 5u);
    EXPECT_EQ(result(d), std::vector<cv::Point2f>(full.begin(), full.begin() + 5));
    d.setMaximumPointCount(0);  // no change
    EXPECT_EQ(d.maximumPointCount(), 5u);
    d.setMaximumPointCount(2000);
    EXPECT_EQ(d.detectedPointCount(), 5u);

    d.setMaximumPointCount(100);
    d.detectFeaturesInImage(image.get(), false);
    EXPECT_EQ(d.detectedPointCount(), 100u);
}

TEST(Detector, SameResultWithOneThreadAndWithAll) {
    plat::BitmapRef frame = movieFrame();
    ASSERT_TRUE(frame);
    QVFeatureDetector d;
    d.setDensity(5);
    d.setPyramidLevelCount(3);
    d.setUsesHarris(true);
    // At least four workers for the parallel run, whatever the machine's core count, so that
    // the comparison also means something on one core.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(std::max(threads, 4));
    ASSERT_GT(cv::getNumThreads(), 1);
    d.detectFeaturesInImage(frame.get(), true);
    std::vector<cv::Point2f> parallel = result(d);
    cv::setNumThreads(1);
    d.detectFeaturesInImage(frame.get(), true);
    cv::setNumThreads(std::max(threads, 4));
    EXPECT_GT(parallel.size(), 10u);
    EXPECT_EQ(result(d), parallel);
    // Without OpenCV's threads on a detector's own request.
    d.setUsesThreads(false);
    d.detectFeaturesInImage(frame.get(), true);
    cv::setNumThreads(threads);
    EXPECT_EQ(result(d), parallel);
}

TEST(Detector, RefusalsLeaveAnEmptyResult) {
    std::vector<uint8_t> pixels(64 * 48 * 4, 0);
    QVImageAdapter grey(pixels.data(), 64, 48, 64, 8, 1, QVImageFormatGray8);
    QVImageAdapter zeroWide(pixels.data(), 0, 48, 64, 8, 1, QVImageFormatGray8);
    QVImageAdapter zeroHigh(pixels.data(), 64, 0, 64, 8, 1, QVImageFormatGray8);
    QVImageAdapter colour(pixels.data(), 64, 48, 256, 8, 4, QVImageFormatRGBA8);
    QVImageAdapter rgb(pixels.data(), 64, 48, 192, 8, 3, QVImageFormatUnsupported);
    QVImageAdapter noMemory(nullptr, 64, 48, 64, 8, 1, QVImageFormatGray8);
    plat::BitmapRef image = noise(64, 48);
    const QVImageAdapter noiseAdapter = QVImageAdapter::imageAdapterWithBitmapImageRep(*image);

    struct Case {
        const char* what;
        const QVImageAdapter* adapter;
        float density;
        uint32_t pixelSize;
    } cases[] = {
        {"missing", nullptr, 1, 3},
        {"zero width", &zeroWide, 1, 3},
        {"zero height", &zeroHigh, 1, 3},
        {"four channels", &colour, 1, 3},
        {"three components", &rgb, 1, 3},
        {"no memory", &noMemory, 1, 3},
        {"zero density", &grey, 0, 3},
        {"negative density", &grey, -2, 3},
        {"NaN density", &grey, std::numeric_limits<float>::quiet_NaN(), 3},
        {"zero feature size", &grey, 1, 0},
    };
    for (const Case& c : cases) {
        QVFeatureDetector d;
        d.setDensity(50);
        d.detectFeaturesInAdapter(&noiseAdapter, false);
        ASSERT_GT(d.detectedPointCount(), 0u);
        d.setDensity(c.density);
        d.setFeaturePixelSize(c.pixelSize);
        try {
            d.detectFeaturesInAdapter(c.adapter, false);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInvalidArgumentException) << c.what;
        }
        EXPECT_EQ(d.detectedPointCount(), 0u) << c.what;
    }

    // A tiny density is no refusal: one corner, however many levels (more than the halvings
    // that the image allows).
    QVFeatureDetector sparse;
    sparse.setDensity(1e-38f);
    sparse.setPyramidLevelCount(40);
    sparse.detectFeaturesInAdapter(&noiseAdapter, false);
    EXPECT_EQ(sparse.detectedPointCount(), 1u);
}

}  // namespace
