// Speed of the vision primitives on full-HD grey images: tracking 100 and 1000 points from one
// image to a shifted copy, and detecting corners over three pyramid levels with the settings of
// the stabilisation analysis (feature size 5, density 1920 / 1920 = 1).  Each figure is the
// median of repeated runs after one warm-up run.
//
// Usage: vision_bench [runs]   (default 21)

#include "QuilVision/QVFeatureDetector.h"
#include "QuilVision/QVImageAdapter.h"
#include "QuilVision/QVImageTracker.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Texture at several scales: smoothed noise plus a few hard-edged shapes.
cv::Mat texturedImage() {
    cv::Mat fine(kHeight, kWidth, CV_32F), coarse(kHeight / 8, kWidth / 8, CV_32F), up;
    cv::RNG rng(2024);
    rng.fill(fine, cv::RNG::UNIFORM, 0, 1);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 1);
    cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.5);
    cv::resize(coarse, up, fine.size(), 0, 0, cv::INTER_CUBIC);
    cv::Mat sum = 0.5 * fine + 0.5 * up, grey;
    cv::normalize(sum, sum, 0, 255, cv::NORM_MINMAX);
    sum.convertTo(grey, CV_8U);
    for (int i = 0; i < 60; ++i) {
        cv::Point a(rng.uniform(0, kWidth), rng.uniform(0, kHeight));
        cv::rectangle(grey, a, a + cv::Point(rng.uniform(20, 120), rng.uniform(20, 120)),
                      cv::Scalar(rng.uniform(0, 256)), cv::FILLED);
    }
    return grey;
}

double medianMilliseconds(int runs, const std::function<void()>& work) {
    work();  // warm-up: first-touch allocations and OpenCV's thread pool
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
    cv::Mat first = texturedImage(), second;
    cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 1.3, 0, 1, -0.7);
    cv::warpAffine(first, second, shift, first.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    QVImageAdapter src(first.data, kWidth, kHeight, uint32_t(first.step[0]), 8, 1, QVImageFormatGray8);
    QVImageAdapter dst(second.data, kWidth, kHeight, uint32_t(second.step[0]), 8, 1, QVImageFormatGray8);

    std::printf("# timed: wall clock of each call, median of the runs after one warm-up run\n");
    QVImageTracker tracker;
    for (int count : {100, 1000}) {
        // Points spread over a grid inside the picture.
        std::vector<cv::Point2f> points, found(static_cast<size_t>(count));
        std::vector<uint8_t> status(static_cast<size_t>(count));
        const int columns = int(std::ceil(std::sqrt(count * double(kWidth) / kHeight)));
        const int rows = (count + columns - 1) / columns;
        for (int i = 0; i < count; ++i)
            points.emplace_back(40.0f + float(i % columns) * (kWidth - 80) / float(columns),
                                40.0f + float(i / columns) * (kHeight - 80) / float(rows));
        double ms = medianMilliseconds(runs, [&] {
            tracker.trackSrcPoints(points.data(), found.data(), status.data(), uint32_t(count),
                                   &src, &dst, true);
        });
        std::printf("track_%d_points_1080p: %.2f ms\n", count, ms);
    }

    QVFeatureDetector detector;
    detector.setFeaturePixelSize(5);
    detector.setPyramidLevelCount(3);
    detector.setDensity(1920.0f / float(std::max(kWidth, kHeight)));
    double ms = medianMilliseconds(runs, [&] { detector.detectFeaturesInAdapter(&src, true); });
    std::printf("detect_3_levels_1080p: %.2f ms\n", ms);
    std::printf("detect_3_levels_1080p_corners: %u count\n", detector.detectedPointCount());
    return 0;
}
