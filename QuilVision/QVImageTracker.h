// Follows points from one 8-bit grey image to the next by pyramidal Lucas-Kanade optical flow.
//
// Stateless between calls: one tracker may serve any number of image pairs, from several
// threads at once.  The images are shared with OpenCV, never copied.
#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>

class QVImageAdapter;
namespace plat {
class Bitmap;
}

class QVImageTracker {
public:
    QVImageTracker() = default;

    // Half-size of the search window in pixels: the window is 2 x windowSize + 1 square.
    uint32_t windowSize() const { return _windowSize; }

    // Tracks `count` points from srcImage to dstImage (both 8-bit grey bitmaps, wrapped with
    // QVImageAdapter::imageAdapterWithBitmapImageRep, then as the adapter variant below).
    void trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints, uint8_t* pointStatus,
                        uint32_t count, const plat::Bitmap* srcImage, const plat::Bitmap* dstImage,
                        bool flip) const;

    // Tracks `count` points (x, y in pixels) of the source image into the destination image.
    // flip true: the points' y axis points up with y = 0 on the bottom row of the source image
    // (y = height - 1 - row); false: y is the row.  Every dstPoints entry is written, lost points
    // too; pointStatus (may be null) receives 1 per found point and 0 per lost one.  The search
    // starts at each source position: what dstPoints held has no effect.
    //
    // Throws EXException NSInvalidArgumentException, leaving dstPoints and pointStatus untouched:
    //   a null adapter (or one whose memory cannot be described): "bad input image format";
    //   a layout that cannot be shared (see QVImageAdapter::getSharedMat): empty reason;
    //   count 0: "needs at least on point to track";
    //   null point arrays, images that are not 8-bit grey, empty, or of two sizes:
    //   "images must be non-empty 8-bit grey of one size" / "null point array".
    void trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints, uint8_t* pointStatus,
                        uint32_t count, const QVImageAdapter* srcAdapter,
                        const QVImageAdapter* dstAdapter, bool flip) const;

private:
    // --- set at construction
    uint32_t _windowSize = 10;
};
