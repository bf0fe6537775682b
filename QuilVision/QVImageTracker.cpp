#include "QuilVision/QVImageTracker.h"

#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

constexpr int kMaxPyramidLevel = 3;     // levels 0 to 3
constexpr int kMaxIterations = 20;
constexpr float kEpsilon = 0.03f;       // pixels; single precision widened to double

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
    std::vector<uchar> status;
    for (uint32_t i = 0; i < count; ++i)
        from[i] = flip ? cv::Point2f(srcPoints[i].x, top - srcPoints[i].y) : srcPoints[i];

    const int window = int(2 * _windowSize + 1);
    cv::calcOpticalFlowPyrLK(src, dst, from, to, status, cv::noArray(), cv::Size(window, window),
                             kMaxPyramidLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              kMaxIterations, double(kEpsilon)),
                             0);

    for (uint32_t i = 0; i < count; ++i)
        dstPoints[i] = flip ? cv::Point2f(to[i].x, top - to[i].y) : to[i];
    if (pointStatus) std::copy(status.begin(), status.end(), pointStatus);
}
