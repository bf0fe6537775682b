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
constexpr int kGradientSize = 3;       // Sobel aperture of the corner measure
constexpr int kBandRows = 64;          // rows per band of parallel work (fixed: results must
                                       // not depend on the thread count)

struct Candidate {
    float value;
    int offset;  // y x width + x
};

// The corners of one image as cv::goodFeaturesToTrack selects them (local maxima of the corner
// measure above kQualityLevel x its maximum, strongest first, ties to the later pixel, greedily
// kept when no kept corner lies closer than minDistance on OpenCV's grid of cells, at most
// maxCorners), with the corner measure and the search for local maxima run in parallel bands of
// rows.  Each band computes the measure over a few extra rows on either side, so that its rows
// see the same neighbourhood as in one whole-image pass.
void findCorners(const cv::Mat& image, int maxCorners, double minDistance, int blockSize,
                 bool harris, cv::Mat& measure, std::vector<cv::Point2f>& corners) {
    corners.clear();
    const int width = image.cols, height = image.rows;
    const int bands = (height + kBandRows - 1) / kBandRows;
    const int margin = blockSize / 2 + kGradientSize / 2 + 1;
    measure.create(image.size(), CV_32F);
    std::vector<double> bandMax(size_t(bands), 0.0);
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        cv::Mat extended;
        for (int b = range.start; b < range.end; ++b) {
            const int r0 = b * kBandRows, r1 = std::min(height, r0 + kBandRows);
            const int e0 = std::max(0, r0 - margin), e1 = std::min(height, r1 + margin);
            if (harris)
                cv::cornerHarris(image.rowRange(e0, e1), extended, blockSize, kGradientSize, kHarrisK);
            else
                cv::cornerMinEigenVal(image.rowRange(e0, e1), extended, blockSize, kGradientSize);
            cv::Mat rows = measure.rowRange(r0, r1);
            extended.rowRange(r0 - e0, r1 - e0).copyTo(rows);
            cv::minMaxLoc(rows, nullptr, &bandMax[size_t(b)]);
        }
    });
    // The quality threshold is relative to the strongest response of the whole level.
    const double threshold = *std::max_element(bandMax.begin(), bandMax.end()) * kQualityLevel;

    // Local maxima of the thresholded measure, away from the outermost rows and columns.
    std::vector<std::vector<Candidate>> found(static_cast<size_t>(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        auto kept = [threshold](float v) { return v > threshold ? v : 0.0f; };
        for (int b = range.start; b < range.end; ++b) {
            const int r0 = std::max(1, b * kBandRows);
            const int r1 = std::min(height - 1, (b + 1) * kBandRows);
            for (int y = r0; y < r1; ++y) {
                const float* above = measure.ptr<float>(y - 1);
                const float* row = measure.ptr<float>(y);
                const float* below = measure.ptr<float>(y + 1);
                for (int x = 1; x < width - 1; ++x) {
                    const float v = kept(row[x]);
                    if (v == 0.0f) continue;
                    bool isMax = true;
                    for (int dx = -1; dx <= 1 && isMax; ++dx)
                        isMax = kept(above[x + dx]) <= v && kept(below[x + dx]) <= v &&
                                kept(row[x + dx]) <= v;
                    if (isMax) found[size_t(b)].push_back({v, y * width + x});
                }
            }
        }
    });
    std::vector<Candidate> candidates;
    for (const auto& band : found) candidates.insert(candidates.end(), band.begin(), band.end());
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.value > b.value || (a.value == b.value && a.offset > b.offset);
    });

    if (minDistance < 1.0) {
        for (size_t i = 0; i < candidates.size() && int(corners.size()) < maxCorners; ++i)
            corners.emplace_back(float(candidates[i].offset % width), float(candidates[i].offset / width));
        return;
    }
    // Kept corners by cell of minDistance pixels; a candidate is compared with the corners of
    // its own and the eight neighbouring cells.
    const int cell = cvRound(minDistance);
    const int gridWidth = (width + cell - 1) / cell, gridHeight = (height + cell - 1) / cell;
    std::vector<std::vector<cv::Point2f>> grid(size_t(gridWidth) * size_t(gridHeight));
    const double squared = minDistance * minDistance;
    for (const Candidate& c : candidates) {
        const int x = c.offset % width, y = c.offset / width;
        const int cx = x / cell, cy = y / cell;
        bool good = true;
        for (int gy = std::max(0, cy - 1); gy <= std::min(gridHeight - 1, cy + 1) && good; ++gy)
            for (int gx = std::max(0, cx - 1); gx <= std::min(gridWidth - 1, cx + 1) && good; ++gx)
                for (const cv::Point2f& p : grid[size_t(gy) * size_t(gridWidth) + size_t(gx)]) {
                    const float dx = float(x) - p.x, dy = float(y) - p.y;
                    if (dx * dx + dy * dy < squared) {
                        good = false;
                        break;
                    }
                }
        if (!good) continue;
        grid[size_t(cy) * size_t(gridWidth) + size_t(cx)].emplace_back(float(x), float(y));
        corners.emplace_back(float(x), float(y));
        if (int(corners.size()) == maxCorners) break;
    }
}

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
    if (!adapter || adapter->width() == 0 || adapter->height() == 0)
        EXException::raise(NSInvalidArgumentException);
    cv::Mat level;
    if (!adapter->getSharedMat(&level))
        EXException::raise(NSInvalidArgumentException);
    detectFeaturesInGreyMat(level, flip);
}

void QVFeatureDetector::detectFeaturesInGreyMat(const cv::Mat& grey, bool flip) {
    mPointCount = 0;
    const double density = mDensity;
    const double d0 = 100.0 / density;
    if (grey.empty() || grey.channels() != 1)
        EXException::raise(NSInvalidArgumentException);
    // A non-positive or infinite spacing has no meaning and would overflow OpenCV's grid.
    if (!(density > 0.0) || !std::isfinite(d0) || mFeaturePixelSize == 0)
        EXException::raise(NSInvalidArgumentException);

    const double squaredThreshold = d0 * d0;
    const uint32_t levels = std::max<uint32_t>(mPyramidLevelCount, 1);
    Scratch& scratch = mScratch;
    if (scratch.levels.size() < levels) scratch.levels.resize(levels);
    if (scratch.measures.size() < levels) scratch.measures.resize(levels);
    std::vector<cv::Point2f>& kept = scratch.kept;
    std::vector<cv::Point2f>& corners = scratch.corners;
    kept.clear();
    kept.reserve(mPointCapacity);
    const cv::Mat* level = &grey;
    int scale = 1;
    for (uint32_t k = 0; k < levels; ++k, scale *= 2) {
        const int remaining = int(mPointCapacity) - int(kept.size());
        if (remaining <= 0) break;
        if (k > 0) {
            cv::Mat& next = scratch.levels[k];
            cv::pyrDown(*level, next, pyramidLevelSize(level->size()));
            level = &next;
            // Corners need a pixel with neighbours on all sides: smaller levels hold none (and
            // the sizes settle at 2 or 1, so the scale would only grow).
            if (level->cols < 3 || level->rows < 3) break;
        }
        // A spacing beyond the level's diagonal allows one corner, as the diagonal does; the
        // cap keeps a tiny density from overflowing OpenCV's grid of cells.
        const double diagonal = std::hypot(double(level->cols), double(level->rows)) + 1.0;
        const double minDistance = std::min(d0 / scale, diagonal);
        findCorners(*level, remaining, minDistance, int(mFeaturePixelSize), mUsesHarris,
                    scratch.measures[k], corners);
        mergeLevelCorners(kept, kept.size(), corners, scale, squaredThreshold);
    }

    const float top = float(grey.rows - 1);
    for (size_t i = 0; i < kept.size(); ++i)
        mPoints[i] = flip ? cv::Point2f(kept[i].x, top - kept[i].y) : kept[i];
    mPointCount = uint32_t(kept.size());
}
