// Pyramids made once per picture and tracking between them: the same bytes and the same
// points as OpenCV's own pyramid and tracker on the plain images.
#include "QuilVision/QVImageTracker.h"
#include "platform/EXException.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cstring>
#include <vector>

namespace {

// A smooth random texture (blurred noise), so points have something to follow.
cv::Mat texture(int width, int height, int seed) {
    cv::Mat noise(height, width, CV_8UC1);
    cv::RNG rng{uint64_t(seed)};
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat out;
    cv::GaussianBlur(noise, out, cv::Size(0, 0), 2.5);
    cv::normalize(out, out, 0, 255, cv::NORM_MINMAX);
    return out;
}

cv::Mat moved(const cv::Mat& image, double dx, double dy) {
    cv::Mat out;
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// Every byte of a level and of its border.
bool sameWithBorder(const cv::Mat& a, const cv::Mat& b, int border) {
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    cv::Mat wa = a, wb = b;
    wa.adjustROI(border, border, border, border);
    wb.adjustROI(border, border, border, border);
    const cv::Mat differs = wa != wb;
    return cv::countNonZero(differs.reshape(1)) == 0;
}

}  // namespace

TEST(TrackerPyramid, LevelsAndBordersEqualOpenCVs) {
    QVImageTracker tracker;
    const int b = tracker.windowSide();
    // Even, odd and a size whose third level would be smaller than the window (fewer levels).
    for (cv::Size size : {cv::Size(320, 240), cv::Size(333, 199), cv::Size(130, 90)}) {
        cv::Mat grey = texture(size.width, size.height, size.width);
        std::vector<cv::Mat> reference;
        int levels = cv::buildOpticalFlowPyramid(grey, reference, cv::Size(b, b), 3, false);

        // Written into a bordered buffer (used in place) and given as a plain image (copied).
        cv::Mat storage;
        cv::Mat inPlace = tracker.borderedImage(size.width, size.height, storage);
        storage.setTo(77);  // whatever was there must not show through
        grey.copyTo(inPlace);
        QVImageTracker::Pyramid fromBordered, fromPlain;
        tracker.buildPyramid(inPlace, fromBordered);
        tracker.buildPyramid(grey, fromPlain);
        EXPECT_EQ(fromBordered[0].data, inPlace.data) << "level 0 is the picture itself";
        for (const auto* pyramid : {&fromBordered, &fromPlain}) {
            ASSERT_EQ(pyramid->size(), size_t(levels + 1)) << size;
            for (int level = 0; level <= levels; ++level)
                EXPECT_TRUE(sameWithBorder((*pyramid)[size_t(level)], reference[size_t(level)], b))
                    << size << " level " << level;
        }
        // The whole derivatives, border included, into buffers another picture left behind.
        std::vector<cv::Mat> withDerivatives;
        cv::buildOpticalFlowPyramid(grey, withDerivatives, cv::Size(b, b), 3, true);
        QVImageTracker::Pyramid derivatives;
        tracker.buildDerivatives(fromPlain, derivatives);
        cv::Mat other = texture(size.width, size.height, 99);
        QVImageTracker::Pyramid otherPyramid;
        tracker.buildPyramid(other, otherPyramid);
        tracker.buildDerivatives(otherPyramid, derivatives);
        const uchar* reused = derivatives[0].data;
        tracker.buildDerivatives(fromBordered, derivatives);
        EXPECT_EQ(derivatives[0].data, reused) << "the buffers are reused";
        ASSERT_EQ(derivatives.size(), size_t(levels + 1)) << size;
        for (int level = 0; level <= levels; ++level)
            EXPECT_TRUE(sameWithBorder(derivatives[size_t(level)], withDerivatives[size_t(2 * level + 1)], b))
                << size << " derivatives of level " << level;
    }
    std::vector<cv::Mat> out;
    EXPECT_THROW(tracker.buildPyramid(cv::Mat(), out), EXException);
    EXPECT_THROW(tracker.buildPyramid(cv::Mat(20, 20, CV_8UC3), out), EXException);
}

TEST(TrackerPyramid, TrackingEqualsOpenCVOnThePlainImagesBitForBit) {
    QVImageTracker tracker;
    const int w = 333, h = 241;
    cv::Mat first = texture(w, h, 5);
    cv::Mat second = moved(first, 3.4, -2.7);
    // Inside, on every edge and corner, half outside, far outside and not a number: the
    // derivatives computed around the points must be the ones a whole-image pass gives.
    std::vector<cv::Point2f> points;
    for (float x : {0.0f, 0.5f, 7.0f, 10.0f, 100.25f, float(w) - 10.0f, float(w) - 1.0f, float(w) + 3.0f})
        for (float y : {0.0f, 9.5f, 120.75f, float(h) - 11.0f, float(h) - 1.0f})
            points.emplace_back(x, y);
    points.emplace_back(-30.0f, 50.0f);
    points.emplace_back(5000.0f, 5000.0f);
    points.emplace_back(std::nanf(""), 10.0f);

    const auto criteria = cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, double(0.03f));
    QVImageTracker::Pyramid a, b;
    tracker.buildPyramid(first, a);
    tracker.buildPyramid(second, b);
    // A workspace holding garbage, as reused memory may: nothing the tracker reads may come
    // from it.
    QVImageTracker::Workspace workspace;
    for (size_t level = 0; level < a.size(); ++level)
        workspace.derivatives.emplace_back(a[level].rows + 2 * tracker.windowSide(),
                                           a[level].cols + 2 * tracker.windowSide(), CV_16SC2, cv::Scalar::all(12345));
    // The same from whole derivatives made once per picture.
    QVImageTracker::Pyramid derivativesA, derivativesB;
    tracker.buildDerivatives(a, derivativesA);
    tracker.buildDerivatives(b, derivativesB);
    // Forward, backward (after another picture's derivatives were left in the workspace) and
    // forward again with the same workspace.
    for (int round = 0; round < 3; ++round) {
        const bool forward = round != 1;
        std::vector<cv::Point2f> expected;
        std::vector<uchar> expectedStatus;
        cv::calcOpticalFlowPyrLK(forward ? first : second, forward ? second : first, points, expected, expectedStatus,
                                 cv::noArray(), cv::Size(21, 21), 3, criteria);
        std::vector<cv::Point2f> got(points.size()), fromWhole(points.size());
        std::vector<uint8_t> status(points.size(), 9), wholeStatus(points.size(), 9);
        tracker.trackSrcPoints(points.data(), got.data(), status.data(), uint32_t(points.size()), forward ? a : b,
                               forward ? b : a, false, workspace);
        tracker.trackSrcPoints(points.data(), fromWhole.data(), wholeStatus.data(), uint32_t(points.size()),
                               forward ? a : b, forward ? derivativesA : derivativesB, forward ? b : a, false);
        for (size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(status[i], expectedStatus[i]) << points[i];
            EXPECT_EQ(wholeStatus[i], expectedStatus[i]) << points[i];
            if (expectedStatus[i]) {
                EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(cv::Point2f)), 0)
                    << "round " << round << ": " << points[i] << " -> " << got[i] << " expected " << expected[i];
                EXPECT_EQ(std::memcmp(&fromWhole[i], &expected[i], sizeof(cv::Point2f)), 0)
                    << "round " << round << ", whole derivatives: " << points[i];
            }
        }
    }
    // The flipped variant gives the flipped result of the image-row variant.
    std::vector<cv::Point2f> up{{50.0f, float(h) - 1.0f - 60.0f}}, upOut(1), rows{{50.0f, 60.0f}}, rowsOut(1);
    tracker.trackSrcPoints(up.data(), upOut.data(), nullptr, 1, a, b, true, workspace);
    tracker.trackSrcPoints(rows.data(), rowsOut.data(), nullptr, 1, a, b, false, workspace);
    EXPECT_EQ(upOut[0].x, rowsOut[0].x);
    EXPECT_EQ(upOut[0].y, float(h) - 1.0f - rowsOut[0].y);

    QVImageTracker::Pyramid small;
    tracker.buildPyramid(texture(100, 100, 1), small);
    cv::Point2f p{5, 5}, q;
    EXPECT_THROW(tracker.trackSrcPoints(&p, &q, nullptr, 1, a, small, false, workspace), EXException);
    EXPECT_THROW(tracker.trackSrcPoints(&p, &q, nullptr, 0, a, b, false, workspace), EXException);
    EXPECT_THROW(tracker.trackSrcPoints(&p, &q, nullptr, 1, {}, b, false, workspace), EXException);
    EXPECT_THROW(tracker.trackSrcPoints(&p, &q, nullptr, 1, a, QVImageTracker::Pyramid{}, b, false), EXException);
}
