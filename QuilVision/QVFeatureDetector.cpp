#include "QuilVision/QVFeatureDetector.h"

#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

constexpr double kQualityLevel = 0.1;  // corners weaker than 10 % of the level's best are dropped
constexpr double kHarrisK = 0.04;

}  // namespace

QVFeatureDetector::QVFeatureDetector() {
    setDensity(1.0f);
    setMaximumPointCount(1024);
    setUsesHarris(false);
    setFeaturePixelSize(3);
    setPyramidLevelCount(1);
}

void QVFeatureDetector::setMaximumPointCount(uint32_t n) {
    if (n == 0 || n == mPointCapacity) return;
    mPointCapacity = n;
    mPoints.resize(n);
    mPointCount = std::min(mPointCount, n);
}

cv::Size QVFeatureDetector::pyramidLevelSize(cv::Size previous) {
    return cv::Size(previous.width / 2 + 1, previous.height / 2 + 1);
}

void QVFeatureDetector::mergeLevelCorners(std::vector<cv::Point2f>& kept, size_t earlierCount,
                                          const std::vector<cv::Point2f>& levelCorners, int scale,
                                          double squaredThreshold) {
    for (const cv::Point2f& c : levelCorners) {
        const cv::Point2f p(c.x * float(scale), c.y * float(scale));
        bool tooClose = false;
        for (size_t j = 0; j < earlierCount && !tooClose; ++j) {
            const float dx = kept[j].x - p.x, dy = kept[j].y - p.y;
            tooClose = double(dx * dx + dy * dy) < squaredThreshold;
        }
        if (!tooClose) kept.push_back(p);
    }
}

void QVFeatureDetector::detectFeaturesInImage(const plat::Bitmap* image, bool flip) {
    std::optional<QVImageAdapter> adapter;
    // The adapter only reads: detection never writes into the image.
    if (image)
        adapter = QVImageAdapter::imageAdapterWithBitmapImageRep(const_cast<plat::Bitmap&>(*image));
    detectFeaturesInAdapter(adapter ? &*adapter : nullptr, flip);
}

void QVFeatureDetector::detectFeaturesInAdapter(const QVImageAdapter* adapter, bool flip) {
    mPointCount = 0;
    const double density = mDensity;
    const double d0 = 100.0 / density;
    if (!adapter || adapter->width() == 0 || adapter->height() == 0)
        EXException::raise(NSInvalidArgumentException);
    cv::Mat level;
    if (!adapter->getSharedMat(&level) || level.channels() != 1)
        EXException::raise(NSInvalidArgumentException);
    // A non-positive or infinite spacing has no meaning and would overflow OpenCV's grid.
    if (!(density > 0.0) || !std::isfinite(d0) || mFeaturePixelSize == 0)
        EXException::raise(NSInvalidArgumentException);

    const double squaredThreshold = d0 * d0;
    const uint32_t levels = std::max<uint32_t>(mPyramidLevelCount, 1);
    std::vector<cv::Point2f> kept;
    kept.reserve(mPointCapacity);
    std::vector<cv::Point2f> corners;
    int scale = 1;
    for (uint32_t k = 0; k < levels; ++k, scale *= 2) {
        const int remaining = int(mPointCapacity) - int(kept.size());
        if (remaining <= 0) break;
        if (k > 0) {
            cv::Mat next;
            cv::pyrDown(level, next, pyramidLevelSize(level.size()));
            level = next;
        }
        // A spacing beyond the level's diagonal allows one corner, as the diagonal does; the
        // cap keeps a tiny density from overflowing OpenCV's grid of cells.
        const double diagonal = std::hypot(double(level.cols), double(level.rows)) + 1.0;
        const double minDistance = std::min(d0 / scale, diagonal);
        corners.clear();
        cv::goodFeaturesToTrack(level, corners, remaining, kQualityLevel, minDistance,
                                cv::noArray(), int(mFeaturePixelSize), mUsesHarris, kHarrisK);
        mergeLevelCorners(kept, kept.size(), corners, scale, squaredThreshold);
    }

    const float top = float(int64_t(adapter->height()) - 1);
    for (size_t i = 0; i < kept.size(); ++i)
        mPoints[i] = flip ? cv::Point2f(kept[i].x, top - kept[i].y) : kept[i];
    mPointCount = uint32_t(kept.size());
}
