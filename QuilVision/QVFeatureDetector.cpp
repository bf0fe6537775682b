#include "QuilVision/QVFeatureDetector.h"

#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr double kQualityLevel = 0.1;  // corners weaker than 10 % of the level's best are dropped
constexpr double kHarrisK = 0.04;
constexpr int kGradientSize = 3;       // Sobel aperture of the corner measure
constexpr int kBandRows = 64;          // rows per band of parallel work (fixed: results must
                                       // not depend on the thread count)

// Buffers of the minimum-eigenvalue measure, kept by each thread from band to band.
struct EigenScratch {
    cv::Mat dx, dy;                   // gradients of the rows a band reads
    std::vector<double> sums;         // 3 x (width + block - 1) column sums, edges extended
    std::vector<int> rows;            // reflected row of each offset of the block
    std::vector<int> pads;            // columns outside the picture that the block reads
};

// The loops below are written for the compiler to vectorise; they are built for AVX2 as well
// (chosen at run time), never with fused multiply-adds, so each product and sum is rounded as
// OpenCV rounds it.
// Under ThreadSanitizer the clones' resolver would run, instrumented, before the sanitizer has
// started (a crash before main): such builds keep the default instruction set.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_VECTOR_LOOP __attribute__((target_clones("avx2", "default"), optimize("O3")))
#elif defined(__GNUC__) && !defined(__clang__)
#define QV_VECTOR_LOOP __attribute__((optimize("O3")))
#else
#define QV_VECTOR_LOOP
#endif

// Adds the single-precision products of one row of gradients to the column sums.
QV_VECTOR_LOOP void addProducts(const float* __restrict gx, const float* __restrict gy, double* __restrict xx,
                                double* __restrict xy, double* __restrict yy, int width) {
    for (int x = 0; x < width; ++x) {
        const float a = gx[x], b = gy[x];
        xx[x] += double(a * a);
        xy[x] += double(a * b);
        yy[x] += double(b * b);
    }
}

// Moves the column sums one row down: adds the products of the row entering the block and
// subtracts those of the row leaving it (exact, as the sums are).
QV_VECTOR_LOOP void slideProducts(const float* __restrict gx, const float* __restrict gy,
                                  const float* __restrict ox, const float* __restrict oy, double* __restrict xx,
                                  double* __restrict xy, double* __restrict yy, int width) {
    for (int x = 0; x < width; ++x) {
        const float a = gx[x], b = gy[x], c = ox[x], d = oy[x];
        xx[x] += double(a * a) - double(c * c);
        xy[x] += double(a * b) - double(c * d);
        yy[x] += double(b * b) - double(d * d);
    }
}

#if defined(__SSE2__)
// The smaller eigenvalues of four matrices [a b; b c], a and c given halved, each rounded as one
// single-precision operation after another (the same as the one-at-a-time form).
inline __m128 smallerEigenvalues(__m128 a, __m128 b, __m128 c) {
    const __m128 t = _mm_sub_ps(a, c);
    return _mm_sub_ps(_mm_add_ps(a, c), _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(t, t), _mm_mul_ps(b, b))));
}

inline float largestLane(__m128 v) {
    float lanes[4];
    _mm_storeu_ps(lanes, v);
    return std::max({lanes[0], lanes[1], lanes[2], lanes[3]});
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The sums of `block` neighbouring entries from sums[0], sums[1], sums[2] and sums[3], rounded
// to single precision.
__attribute__((target("avx2"))) inline __m128 blockSumsAVX2(const double* sums, int block) {
    __m256d sum = _mm256_loadu_pd(sums);
    for (int k = 1; k < block; ++k)
        sum = _mm256_add_pd(sum, _mm256_loadu_pd(sums + k));
    return _mm256_cvtpd_ps(sum);
}

// blockEigenvalues below for as many groups of four as the row holds, with the sums four wide:
// returns the first column not done.
__attribute__((target("avx2"))) int blockEigenvaluesAVX2(const double* xx, const double* xy, const double* yy,
                                                         float* out, int width, int block, float& best) {
    const __m128 half = _mm_set1_ps(0.5f);
    __m128 most = _mm_set1_ps(best);
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128 a = _mm_mul_ps(blockSumsAVX2(xx + x, block), half), b = blockSumsAVX2(xy + x, block);
        const __m128 c = _mm_mul_ps(blockSumsAVX2(yy + x, block), half);
        const __m128 v = smallerEigenvalues(a, b, c);
        _mm_storeu_ps(out + x, v);
        most = _mm_max_ps(most, v);
    }
    best = largestLane(most);
    return x;
}
#endif

// Sums `block` neighbouring column sums (the extended rows start `block - 1` entries early),
// then the smaller eigenvalue of each matrix.  Returns the largest eigenvalue or `best`.
float blockEigenvalues(const double* __restrict xx, const double* __restrict xy, const double* __restrict yy,
                       float* __restrict out, int width, int block, float best) {
    int x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        x = blockEigenvaluesAVX2(xx, xy, yy, out, width, block, best);
#endif
#if defined(__SSE2__)
    // Four at a time: the same single-precision operations, the same correctly rounded root.
    const __m128 half = _mm_set1_ps(0.5f);
    __m128 most = _mm_set1_ps(best);
    for (; x + 4 <= width; x += 4) {
        auto rounded = [x, block](const double* sums) {
            __m128d low = _mm_loadu_pd(sums + x), high = _mm_loadu_pd(sums + x + 2);
            for (int k = 1; k < block; ++k) {
                low = _mm_add_pd(low, _mm_loadu_pd(sums + x + k));
                high = _mm_add_pd(high, _mm_loadu_pd(sums + x + k + 2));
            }
            return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
        };
        const __m128 a = _mm_mul_ps(rounded(xx), half), b = rounded(xy), c = _mm_mul_ps(rounded(yy), half);
        const __m128 v = smallerEigenvalues(a, b, c);
        _mm_storeu_ps(out + x, v);
        most = _mm_max_ps(most, v);
    }
    best = largestLane(most);
#endif
    for (; x < width; ++x) {
        double sxx = 0, sxy = 0, syy = 0;
        for (int k = 0; k < block; ++k) {
            sxx += xx[x + k];
            sxy += xy[x + k];
            syy += yy[x + k];
        }
        const float a = float(sxx) * 0.5f, b = float(sxy), c = float(syy) * 0.5f;
        const float t = a - c;
        out[x] = (a + c) - std::sqrt(t * t + b * b);
        best = std::max(best, out[x]);
    }
    return best;
}

// Rows r0..r1-1 of the minimum eigenvalue of the gradients' covariance over a block x block
// square, as cv::cornerMinEigenVal(image, measure, block, 3) computes it: Sobel derivatives
// scaled by 1 / (4 x block x 255), their products in single precision, summed over the block
// with reflected edges, then the smaller eigenvalue of the matrix of the sums rounded to single
// precision.  The products are summed in double precision, where their sums are exact in all
// but contrived cases (the derivatives are close to multiples of one step, at most 1020 of
// them), so the order of the sums does not matter and the values do not depend on the band.
// OpenCV's own box filter rounds some differences to single precision: about one value in 300
// differs from its whole-picture pass, by at most a few 1e-8 of the picture's strongest value,
// as its banded pass did.  Returns the largest value of the rows.
double minEigenBand(const cv::Mat& image, int r0, int r1, int block, cv::Mat& measure, EigenScratch& s) {
    const int width = image.cols, height = image.rows, anchor = block / 2;
    const size_t extended = size_t(width + block - 1);
    // The rows whose gradients the band reads.
    int lo = height, hi = -1;
    for (int y = r0; y < r1; ++y)
        for (int k = 0; k < block; ++k) {
            const int r = cv::borderInterpolate(y + k - anchor, height, cv::BORDER_REFLECT_101);
            lo = std::min(lo, r);
            hi = std::max(hi, r);
        }
    const double scale = 1.0 / (double(1 << (kGradientSize - 1)) * block * 255.0);
    // Derivatives of a view take their neighbours from the picture around it.
    cv::Sobel(image.rowRange(lo, hi + 1), s.dx, CV_32F, 1, 0, kGradientSize, scale, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(image.rowRange(lo, hi + 1), s.dy, CV_32F, 0, 1, kGradientSize, scale, 0, cv::BORDER_REFLECT_101);
    s.sums.resize(3 * extended);
    s.rows.resize(size_t(block));
    double* const xx = s.sums.data();
    double* const xy = xx + extended;
    double* const yy = xy + extended;
    double* const inner[3] = {xx + anchor, xy + anchor, yy + anchor};
    // The columns left and right of the picture that the block sums read.
    std::vector<int>& pads = s.pads;
    pads.clear();
    for (int x = -anchor; x < 0; ++x)
        pads.push_back(x);
    for (int x = width; x < width + block - 1 - anchor; ++x)
        pads.push_back(x);
    float best = std::numeric_limits<float>::lowest();
    bool consecutive = false;  // the block's rows of the previous row follow each other
    for (int y = r0; y < r1; ++y) {
        const int leaving = s.rows[0];
        bool follows = true;  // the block's rows follow each other, one row below the last ones
        for (int k = 0; k < block; ++k) {
            const int r = cv::borderInterpolate(y + k - anchor, height, cv::BORDER_REFLECT_101) - lo;
            follows = follows && (k == 0 || r == s.rows[size_t(k - 1)] + 1);
            s.rows[size_t(k)] = r;
        }
        if (consecutive && follows && s.rows[0] == leaving + 1) {
            const int entering = s.rows[size_t(block - 1)];
            slideProducts(s.dx.ptr<float>(entering), s.dy.ptr<float>(entering), s.dx.ptr<float>(leaving),
                          s.dy.ptr<float>(leaving), inner[0], inner[1], inner[2], width);
        } else {
            std::fill(s.sums.begin(), s.sums.end(), 0.0);
            for (int k = 0; k < block; ++k)
                addProducts(s.dx.ptr<float>(s.rows[size_t(k)]), s.dy.ptr<float>(s.rows[size_t(k)]), inner[0],
                            inner[1], inner[2], width);
        }
        consecutive = follows;
        // The extended columns, reflected as the box filter reflects them.
        for (int x : pads) {
            const int c = cv::borderInterpolate(x, width, cv::BORDER_REFLECT_101);
            for (double* sums : inner)
                sums[x] = sums[c];
        }
        best = blockEigenvalues(xx, xy, yy, measure.ptr<float>(y), width, block, best);
    }
    return double(best);
}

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
                 bool harris, bool threads, cv::Mat& measure, std::vector<cv::Point2f>& corners) {
    // The bands are the same either way: only who computes them changes.
    auto forEachBand = [threads](int bands, const std::function<void(const cv::Range&)>& body) {
        if (threads)
            cv::parallel_for_(cv::Range(0, bands), body);
        else
            body(cv::Range(0, bands));
    };
    corners.clear();
    const int width = image.cols, height = image.rows;
    const int bands = (height + kBandRows - 1) / kBandRows;
    const int margin = blockSize / 2 + kGradientSize / 2 + 1;
    measure.create(image.size(), CV_32F);
    std::vector<double> bandMax(size_t(bands), 0.0);
    forEachBand(bands, [&](const cv::Range& range) {
        cv::Mat extended;
        for (int b = range.start; b < range.end; ++b) {
            const int r0 = b * kBandRows, r1 = std::min(height, r0 + kBandRows);
            if (!harris) {
                static thread_local EigenScratch scratch;
                bandMax[size_t(b)] = minEigenBand(image, r0, r1, blockSize, measure, scratch);
                continue;
            }
            const int e0 = std::max(0, r0 - margin), e1 = std::min(height, r1 + margin);
            cv::cornerHarris(image.rowRange(e0, e1), extended, blockSize, kGradientSize, kHarrisK);
            cv::Mat rows = measure.rowRange(r0, r1);
            extended.rowRange(r0 - e0, r1 - e0).copyTo(rows);
            cv::minMaxLoc(rows, nullptr, &bandMax[size_t(b)]);
        }
    });
    // The quality threshold is relative to the strongest response of the whole level.
    const double threshold = *std::max_element(bandMax.begin(), bandMax.end()) * kQualityLevel;

    // Local maxima of the thresholded measure, away from the outermost rows and columns.
    std::vector<std::vector<Candidate>> found(static_cast<size_t>(bands));
    forEachBand(bands, [&](const cv::Range& range) {
        auto kept = [threshold](float v) { return v > threshold ? v : 0.0f; };
#if defined(__SSE2__)
        // A single-precision bound no larger than the threshold: a measure not above it is
        // not above the threshold.
        float bound = float(threshold);
        if (double(bound) > threshold)
            bound = std::nextafter(bound, -std::numeric_limits<float>::infinity());
        const __m128 below32 = _mm_set1_ps(bound);
#endif
        for (int b = range.start; b < range.end; ++b) {
            const int r0 = std::max(1, b * kBandRows);
            const int r1 = std::min(height - 1, (b + 1) * kBandRows);
            for (int y = r0; y < r1; ++y) {
                const float* above = measure.ptr<float>(y - 1);
                const float* row = measure.ptr<float>(y);
                const float* below = measure.ptr<float>(y + 1);
                for (int x = 1; x < width - 1; ++x) {
#if defined(__SSE2__)
                    // Four measures at or below the threshold at once (most of a picture).
                    if (x + 4 <= width - 1 &&
                        _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + x), below32)) == 0) {
                        x += 3;
                        continue;
                    }
#endif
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
    if (n == 0 || n == pointCapacity_) return;
    pointCapacity_ = n;
    points_.resize(n);
    pointCount_ = std::min(pointCount_, n);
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
    pointCount_ = 0;
    if (!adapter || adapter->width() == 0 || adapter->height() == 0)
        EXException::raise(NSInvalidArgumentException);
    cv::Mat level;
    if (!adapter->getSharedMat(&level))
        EXException::raise(NSInvalidArgumentException);
    detectFeaturesInGreyMat(level, flip);
}

void QVFeatureDetector::detectFeaturesInGreyMat(const cv::Mat& grey, bool flip) {
    pointCount_ = 0;
    const double density = density_;
    const double d0 = 100.0 / density;
    if (grey.empty() || grey.channels() != 1)
        EXException::raise(NSInvalidArgumentException);
    // A non-positive or infinite spacing has no meaning and would overflow OpenCV's grid.
    if (!(density > 0.0) || !std::isfinite(d0) || featurePixelSize_ == 0)
        EXException::raise(NSInvalidArgumentException);

    const double squaredThreshold = d0 * d0;
    const uint32_t levels = std::max<uint32_t>(pyramidLevelCount_, 1);
    Scratch& scratch = scratch_;
    if (scratch.levels.size() < levels) scratch.levels.resize(levels);
    if (scratch.measures.size() < levels) scratch.measures.resize(levels);
    std::vector<cv::Point2f>& kept = scratch.kept;
    std::vector<cv::Point2f>& corners = scratch.corners;
    kept.clear();
    kept.reserve(pointCapacity_);
    const cv::Mat* level = &grey;
    int scale = 1;
    for (uint32_t k = 0; k < levels; ++k, scale *= 2) {
        const int remaining = int(pointCapacity_) - int(kept.size());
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
        findCorners(*level, remaining, minDistance, int(featurePixelSize_), usesHarris_, usesThreads_,
                    scratch.measures[k], corners);
        mergeLevelCorners(kept, kept.size(), corners, scale, squaredThreshold);
    }

    const float top = float(grey.rows - 1);
    for (size_t i = 0; i < kept.size(); ++i)
        points_[i] = flip ? cv::Point2f(kept[i].x, top - kept[i].y) : kept[i];
    pointCount_ = uint32_t(kept.size());
}
