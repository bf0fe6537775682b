#include "QuilVision/QVImageTracker.h"

#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <opencv2/video/tracking.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr int kMaxIterations = 20;
constexpr float kEpsilon = 0.03f;       // pixels; single precision widened to double

// Pyramidal Lucas-Kanade from `src` to `dst` (images or prebuilt pyramids) with the tracker's
// settings, then the found points back into the caller's arrays (rows turned back to y-up
// with `flip`; `top` is the image height minus one).  With `guessed`, `to` holds where each
// search starts (in rows).
void trackAndStore(cv::InputArray src, cv::InputArray dst, const std::vector<cv::Point2f>& from,
                   std::vector<cv::Point2f>& to, int window, int maxLevel, bool flip, float top,
                   cv::Point2f* dstPoints, uint8_t* pointStatus, bool guessed = false) {
    std::vector<uchar> status;
    cv::calcOpticalFlowPyrLK(src, dst, from, to, status, cv::noArray(), cv::Size(window, window),
                             maxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              kMaxIterations, double(kEpsilon)),
                             guessed ? cv::OPTFLOW_USE_INITIAL_FLOW : 0);
    for (size_t i = 0; i < from.size(); ++i)
        dstPoints[i] = flip ? cv::Point2f(to[i].x, top - to[i].y) : to[i];
    if (pointStatus) std::copy(status.begin(), status.end(), pointStatus);
}

}  // namespace

void QVImageTracker::trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints,
                                    uint8_t* pointStatus, uint32_t count,
                                    const plat::Bitmap* srcImage, const plat::Bitmap* dstImage,
                                    bool flip) const {
    // The adapters only read: tracking never writes into the images.
    std::optional<QVImageAdapter> src, dst;
    if (srcImage)
        src = QVImageAdapter::imageAdapterWithBitmapImageRep(const_cast<plat::Bitmap&>(*srcImage));
    if (dstImage)
        dst = QVImageAdapter::imageAdapterWithBitmapImageRep(const_cast<plat::Bitmap&>(*dstImage));
    trackSrcPoints(srcPoints, dstPoints, pointStatus, count, src ? &*src : nullptr,
                   dst ? &*dst : nullptr, flip);
}

void QVImageTracker::trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints,
                                    uint8_t* pointStatus, uint32_t count,
                                    const QVImageAdapter* srcAdapter,
                                    const QVImageAdapter* dstAdapter, bool flip) const {
    cv::Mat src, dst;
    if (!srcAdapter || !srcAdapter->getSharedMat(&src))
        EXException::raise(NSInvalidArgumentException, "bad input image format");
    if (!dstAdapter || !dstAdapter->getSharedMat(&dst))
        EXException::raise(NSInvalidArgumentException, "bad input image format");
    if (count == 0) EXException::raise(NSInvalidArgumentException, "needs at least on point to track");
    if (!srcPoints || !dstPoints) EXException::raise(NSInvalidArgumentException, "null point array");
    if (src.empty() || src.type() != CV_8UC1 || dst.type() != CV_8UC1 || src.size() != dst.size())
        EXException::raise(NSInvalidArgumentException,
                           "images must be non-empty 8-bit grey of one size");

    // Only the source height converts y, on the way in and out (both heights are equal).
    const float top = float(srcAdapter->height()) - 1.0f;
    std::vector<cv::Point2f> from(count), to;
    for (uint32_t i = 0; i < count; ++i)
        from[i] = flip ? cv::Point2f(srcPoints[i].x, top - srcPoints[i].y) : srcPoints[i];

    trackAndStore(src, dst, from, to, int(2 * _windowSize + 1), _maxLevel, flip, top, dstPoints, pointStatus);
}

// ---------------------------------------------------------------------------------------------
// Pyramids made once per picture

namespace {

// Fills the `border` pixels around `image` (a view inside a bigger buffer) by reflection
// without repeating the edge (..., 2, 1 | 0, 1, 2, ...), as cv::copyMakeBorder does with
// BORDER_REFLECT_101: the left and right parts of every row first, then whole rows above and
// below.  Needs more than `border` columns and rows.
void fillReflectedBorder(const cv::Mat& image, int border) {
    const int w = image.cols, h = image.rows;
    const ptrdiff_t step = ptrdiff_t(image.step);
    uint8_t* origin = const_cast<uint8_t*>(image.data);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = origin + y * step;
        for (int k = 1; k <= border; ++k) {
            row[-k] = row[k];
            row[w - 1 + k] = row[w - 1 - k];
        }
    }
    const size_t wide = size_t(w + 2 * border);
    for (int k = 1; k <= border; ++k) {
        std::memcpy(origin - k * step - border, origin + k * step - border, wide);
        std::memcpy(origin + (h - 1 + k) * step - border, origin + (h - 1 - k) * step - border, wide);
    }
}

// Scharr derivatives (x, y) of `image` at columns x0..x1 and rows y0..y1 (inclusive, inside
// the image) into the 16-bit pairs of `deriv`: x = 3 (up + down) + 10 centre differenced
// across, y = the vertical difference smoothed 3, 10, 3.  The image's reflected border stands
// in for the neighbours beyond its edges, so the values equal those of a whole-image pass.
void scharrRegion(const cv::Mat& image, cv::Mat& deriv, int x0, int x1, int y0, int y1) {
    const ptrdiff_t step = ptrdiff_t(image.step);
    for (int y = y0; y <= y1; ++y) {
        const uint8_t* r1 = image.data + y * step;
        const uint8_t* r0 = r1 - step;
        const uint8_t* r2 = r1 + step;
        int16_t* d = deriv.ptr<int16_t>(y);
        for (int x = x0; x <= x1; ++x) {
            const int left = 3 * (r0[x - 1] + r2[x - 1]) + 10 * r1[x - 1];
            const int right = 3 * (r0[x + 1] + r2[x + 1]) + 10 * r1[x + 1];
            const int upLeft = r2[x - 1] - r0[x - 1], up = r2[x] - r0[x], upRight = r2[x + 1] - r0[x + 1];
            d[2 * x] = int16_t(right - left);
            d[2 * x + 1] = int16_t(3 * (upLeft + upRight) + 10 * up);
        }
    }
}

// Every pixel's derivatives of `image` into `deriv` (as scharrRegion over the whole image),
// eight pixels at a time where the processor has SSE2.
void scharrWhole(const cv::Mat& image, cv::Mat& deriv) {
    const int w = image.cols;
#if defined(__SSE2__)
    const ptrdiff_t step = ptrdiff_t(image.step);
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
    auto widened = [&](const uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
    };
    for (int y = 0; y < image.rows; ++y) {
        const uint8_t* r1 = image.data + y * step;
        const uint8_t* r0 = r1 - step;
        const uint8_t* r2 = r1 + step;
        int16_t* d = deriv.ptr<int16_t>(y);
        int x = 0;
        // Eight columns from column c: 3 (up + down) + 10 centre, and down - up.
        auto smoothed = [&](int c) {
            return _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(widened(r0 + c), widened(r2 + c)), three),
                                 _mm_mullo_epi16(widened(r1 + c), ten));
        };
        auto differenced = [&](int c) { return _mm_sub_epi16(widened(r2 + c), widened(r0 + c)); };
        for (; x + 8 <= w; x += 8) {
            const __m128i dx = _mm_sub_epi16(smoothed(x + 1), smoothed(x - 1));
            const __m128i dy = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(differenced(x - 1), differenced(x + 1)), three),
                                             _mm_mullo_epi16(differenced(x), ten));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x), _mm_unpacklo_epi16(dx, dy));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * x + 8), _mm_unpackhi_epi16(dx, dy));
        }
        if (x < w)
            scharrRegion(image, deriv, x, w - 1, y, y);
    }
#else
    scharrRegion(image, deriv, 0, w - 1, 0, image.rows - 1);
#endif
}

bool isGreyPyramid(const QVImageTracker::Pyramid& p) {
    return !p.empty() && !p[0].empty() && p[0].type() == CV_8UC1;
}

// The arguments of a tracking between pyramids, as the tracking variants check them.
void checkPyramidTracking(const cv::Point2f* srcPoints, const cv::Point2f* dstPoints, uint32_t count,
                          const QVImageTracker::Pyramid& srcPyramid, const QVImageTracker::Pyramid& dstPyramid) {
    if (count == 0) EXException::raise(NSInvalidArgumentException, "needs at least on point to track");
    if (!srcPoints || !dstPoints) EXException::raise(NSInvalidArgumentException, "null point array");
    if (!isGreyPyramid(srcPyramid) || !isGreyPyramid(dstPyramid) || srcPyramid[0].size() != dstPyramid[0].size())
        EXException::raise(NSInvalidArgumentException,
                           "images must be non-empty 8-bit grey of one size");
}

}  // namespace

cv::Mat QVImageTracker::borderedImage(int width, int height, cv::Mat& storage) const {
    const int b = windowSide();
    storage.create(height + 2 * b, width + 2 * b, CV_8UC1);
    return storage(cv::Rect(b, b, width, height));
}

void QVImageTracker::buildPyramid(const cv::Mat& grey, Pyramid& pyramid, bool borderFilled) const {
    if (grey.empty() || grey.type() != CV_8UC1)
        EXException::raise(NSInvalidArgumentException, "images must be non-empty 8-bit grey of one size");
    const int b = windowSide();
    bool inPlace = false;
    if (grey.isSubmatrix() && grey.cols > b && grey.rows > b) {
        cv::Size whole;
        cv::Point offset;
        grey.locateROI(whole, offset);
        inPlace = offset.x >= b && offset.y >= b && offset.x + grey.cols + b <= whole.width &&
                  offset.y + grey.rows + b <= whole.height;
    }
    if (inPlace && !borderFilled)
        fillReflectedBorder(grey, b);
    // A view without room around it is copied whole first: OpenCV would otherwise take its
    // border from the pixels beside it.
    const cv::Mat level0 = inPlace || !grey.isSubmatrix() ? grey : grey.clone();
    cv::buildOpticalFlowPyramid(level0, pyramid, cv::Size(b, b), _maxLevel, false,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, inPlace);
}

void QVImageTracker::trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints,
                                    uint8_t* pointStatus, uint32_t count, const Pyramid& srcPyramid,
                                    const Pyramid& dstPyramid, bool flip, Workspace& workspace) const {
    checkPyramidTracking(srcPoints, dstPoints, count, srcPyramid, dstPyramid);

    // Each point's window is found where the tracking below will look for it: in rows.
    const float top = float(srcPyramid[0].rows) - 1.0f;
    std::vector<cv::Point2f> from(count);
    for (uint32_t i = 0; i < count; ++i)
        from[i] = flip ? cv::Point2f(srcPoints[i].x, top - srcPoints[i].y) : srcPoints[i];

    const int b = windowSide();
    const size_t levels = std::min({srcPyramid.size(), dstPyramid.size(), size_t(_maxLevel + 1)});
    if (workspace.derivatives.size() < levels)
        workspace.derivatives.resize(levels);
    Pyramid derivatives;
    derivatives.reserve(levels);
    for (size_t level = 0; level < levels; ++level) {
        const cv::Mat& image = srcPyramid[level];
        cv::Mat& whole = workspace.derivatives[level];
        // Nothing is cleared here: the inside is written around the points before it is read,
        // and the border, zero as in OpenCV's own derivative pyramids, only where a point's
        // window reaches it, so pages never touched cost nothing.
        if (whole.rows != image.rows + 2 * b || whole.cols != image.cols + 2 * b || whole.type() != CV_16SC2)
            whole.create(image.rows + 2 * b, image.cols + 2 * b, CV_16SC2);
        cv::Mat deriv = whole(cv::Rect(b, b, image.cols, image.rows));
        // Each point's window at this level, found as the tracker finds it (the point scaled
        // down in single precision, less half the window, rounded down) and read there with
        // its right and lower neighbours: two pixels more on every side cover any rounding.
        const float scale = float(1.0 / double(1 << level));
        const float half = float(b - 1) * 0.5f;
        for (const cv::Point2f& p : from) {
            const float x = p.x * scale - half, y = p.y * scale - half;
            if (!(x > -float(2 * b) && x < float(image.cols + b) && y > -float(2 * b) && y < float(image.rows + b)))
                continue;  // outside: the tracker reads nothing for it (also NaN)
            const int ix = int(std::floor(x)), iy = int(std::floor(y));
            const int x0 = std::max(0, ix - 2), x1 = std::min(image.cols - 1, ix + b + 2);
            const int y0 = std::max(0, iy - 2), y1 = std::min(image.rows - 1, iy + b + 2);
            if (x0 <= x1 && y0 <= y1)
                scharrRegion(image, deriv, x0, x1, y0, y1);
            // The part of the window in the border (in buffer columns and rows).
            const cv::Rect window(ix - 2 + b, iy - 2 + b, b + 5, b + 5);
            const cv::Rect inside(b, b, image.cols, image.rows);
            const cv::Rect reach = window & cv::Rect(0, 0, whole.cols, whole.rows);
            if ((reach & inside) != reach)
                for (int row = reach.y; row < reach.y + reach.height; ++row) {
                    int16_t* d = whole.ptr<int16_t>(row);
                    for (int col = reach.x; col < reach.x + reach.width; ++col)
                        if (!inside.contains({col, row}))
                            d[2 * col] = d[2 * col + 1] = 0;
                }
        }
        derivatives.push_back(deriv);
    }
    trackSrcPoints(srcPoints, dstPoints, pointStatus, count, srcPyramid, derivatives, dstPyramid, flip);
}

void QVImageTracker::buildDerivatives(const Pyramid& pyramid, Pyramid& derivatives) const {
    if (!isGreyPyramid(pyramid))
        EXException::raise(NSInvalidArgumentException, "images must be non-empty 8-bit grey of one size");
    const int b = windowSide();
    const size_t levels = std::min(pyramid.size(), size_t(_maxLevel + 1));
    derivatives.resize(levels);
    for (size_t level = 0; level < levels; ++level) {
        const cv::Mat& image = pyramid[level];
        // The whole buffer around the view made last time, reused when it fits.
        cv::Mat whole = derivatives[level];
        if (!whole.empty())
            whole.adjustROI(b, b, b, b);
        if (whole.rows != image.rows + 2 * b || whole.cols != image.cols + 2 * b || whole.type() != CV_16SC2)
            whole.create(image.rows + 2 * b, image.cols + 2 * b, CV_16SC2);
        // The border reads as zero, as in OpenCV's own derivative pyramids.
        whole.rowRange(0, b).setTo(cv::Scalar::all(0));
        whole.rowRange(whole.rows - b, whole.rows).setTo(cv::Scalar::all(0));
        whole(cv::Rect(0, b, b, image.rows)).setTo(cv::Scalar::all(0));
        whole(cv::Rect(whole.cols - b, b, b, image.rows)).setTo(cv::Scalar::all(0));
        cv::Mat deriv = whole(cv::Rect(b, b, image.cols, image.rows));
        scharrWhole(image, deriv);
        derivatives[level] = deriv;
    }
}

void QVImageTracker::trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints,
                                    uint8_t* pointStatus, uint32_t count, const Pyramid& srcPyramid,
                                    const Pyramid& srcDerivatives, const Pyramid& dstPyramid, bool flip) const {
    trackSrcPoints(srcPoints, nullptr, dstPoints, pointStatus, count, srcPyramid, srcDerivatives, dstPyramid, flip,
                   _maxLevel);
}

void QVImageTracker::trackSrcPoints(const cv::Point2f* srcPoints, const cv::Point2f* guesses, cv::Point2f* dstPoints,
                                    uint8_t* pointStatus, uint32_t count, const Pyramid& srcPyramid,
                                    const Pyramid& srcDerivatives, const Pyramid& dstPyramid, bool flip,
                                    int topLevel) const {
    checkPyramidTracking(srcPoints, dstPoints, count, srcPyramid, dstPyramid);
    const size_t levels = std::min({srcPyramid.size(), dstPyramid.size(), size_t(_maxLevel + 1)});
    if (srcDerivatives.size() < levels)
        EXException::raise(NSInvalidArgumentException, "the source derivatives do not cover its pyramid");
    const float top = float(srcPyramid[0].rows) - 1.0f;
    std::vector<cv::Point2f> from(count), to;
    for (uint32_t i = 0; i < count; ++i)
        from[i] = flip ? cv::Point2f(srcPoints[i].x, top - srcPoints[i].y) : srcPoints[i];
    Pyramid source;
    source.reserve(2 * levels);
    for (size_t level = 0; level < levels; ++level) {
        source.push_back(srcPyramid[level]);
        source.push_back(srcDerivatives[level]);
    }
    const Pyramid destination(dstPyramid.begin(), dstPyramid.begin() + ptrdiff_t(levels));
    if (guesses) {
        to.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            to[i] = flip ? cv::Point2f(guesses[i].x, top - guesses[i].y) : guesses[i];
    }
    trackAndStore(source, destination, from, to, windowSide(), std::clamp(topLevel, 0, _maxLevel), flip, top,
                  dstPoints, pointStatus, guesses != nullptr);
}
