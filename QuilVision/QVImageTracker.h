// Follows points from one 8-bit grey image to the next by pyramidal Lucas-Kanade optical flow.
//
// Stateless between calls: one tracker may serve any number of image pairs, from several
// threads at once.  The images are shared with OpenCV, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

class QVImageAdapter;
namespace plat {
class Bitmap;
}

class QVImageTracker {
public:
    QVImageTracker() = default;
    // A tracker that searches down to pyramid level `maxLevel` (3 by default): every level
    // doubles the largest motion it follows (about 8 x windowSize pixels at level 3), so a
    // caller whose pictures are larger than a few hundred pixels and move in proportion asks
    // for more.  Levels below 0 count as 0.
    explicit QVImageTracker(int maxLevel) : _maxLevel(maxLevel < 0 ? 0 : maxLevel) {}
    // The same with a search window of 2 x windowSize + 1 pixels (at least 3): a smaller one
    // costs less per point and follows a motion edge more closely, but needs texture nearer
    // the point and, level for level, follows less motion.
    QVImageTracker(int maxLevel, uint32_t windowSize)
        : _windowSize(windowSize < 1 ? 1 : windowSize), _maxLevel(maxLevel < 0 ? 0 : maxLevel) {}

    // Half-size of the search window in pixels: the window is 2 x windowSize + 1 square.
    uint32_t windowSize() const { return _windowSize; }
    // The coarsest pyramid level searched (levels 0 to maxLevel).
    int maxLevel() const { return _maxLevel; }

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

    // --- Tracking between pyramids made once per picture (each frame of a movie is the
    // destination of one step and the source of the next).
    //
    // A pyramid is levels 0 to maxLevel() of an 8-bit grey image (fewer when a level would be no larger
    // than the window), each a view inside a buffer with a border of windowSide() pixels on
    // every side filled by reflection: the layout cv::buildOpticalFlowPyramid makes, without
    // derivatives.  The source's derivatives are computed at tracking time, only where the
    // points' windows read them (a 1080p picture's full derivatives cost more than the rest
    // of its pyramid), or made whole once per picture by buildDerivatives for many points.
    using Pyramid = std::vector<cv::Mat>;
    // Buffers for the source derivatives, reused from step to step (about 4 x the bytes of
    // the largest picture).  One per thread that tracks.
    struct Workspace {
        std::vector<cv::Mat> derivatives;  // per level, the whole bordered buffer
    };

    // The side of the square search window in pixels (2 x windowSize + 1); also the border
    // of every pyramid level.
    int windowSide() const { return int(2 * _windowSize + 1); }

    // Builds the pyramid of `grey` (8-bit, one channel, not empty) into `pyramid`, reusing its
    // buffers when their sizes fit.  When `grey` is a view with at least windowSide() pixels of
    // its buffer around it on every side, it becomes level 0 without a copy and that border is
    // overwritten (see borderedImage), unless `borderFilled` says an earlier buildPyramid of
    // the same picture filled it already (the picture is then only read, so other threads may
    // read it meanwhile); otherwise it is copied.  Throws EXException
    // NSInvalidArgumentException "images must be non-empty 8-bit grey of one size" otherwise.
    void buildPyramid(const cv::Mat& grey, Pyramid& pyramid, bool borderFilled = false) const;
    // A width x height view for an 8-bit grey picture inside a new buffer with the border a
    // pyramid's level 0 needs (pixels not initialised); `storage` receives the whole buffer.
    cv::Mat borderedImage(int width, int height, cv::Mat& storage) const;

    // Tracks as the image variants above, with the same results bit for bit, between two
    // pyramids of buildPyramid (source and destination of one size).  Points, flip, status and
    // exceptions as above; a pyramid that is empty or not 8-bit grey, or two of different
    // sizes, throw "images must be non-empty 8-bit grey of one size".
    void trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints, uint8_t* pointStatus,
                        uint32_t count, const Pyramid& srcPyramid, const Pyramid& dstPyramid,
                        bool flip, Workspace& workspace) const;

    // The Scharr derivatives of every level of `pyramid` (of buildPyramid), whole, into
    // `derivatives`: per level a 16-bit (x, y) view inside a buffer with a zero border of
    // windowSide() pixels, reusing its buffers when their sizes fit.  Worth making once per
    // picture when it is the source of many points (their windows cover its coarser levels
    // many times over), and shared by every tracking from it.
    void buildDerivatives(const Pyramid& pyramid, Pyramid& derivatives) const;
    // Tracks as above, bit for bit, from a source whose derivatives were made by
    // buildDerivatives; may be called from several threads at once on the same pyramids.
    void trackSrcPoints(const cv::Point2f* srcPoints, cv::Point2f* dstPoints, uint8_t* pointStatus,
                        uint32_t count, const Pyramid& srcPyramid, const Pyramid& srcDerivatives,
                        const Pyramid& dstPyramid, bool flip) const;

    // Tracks as above, from a guess of where each point went: the search for point i starts at
    // guesses[i] (same coordinates as the points) and descends from pyramid level `topLevel`
    // only (clamped to 0 .. maxLevel()), so that a point whose motion is known roughly (a
    // subject too small for the coarse levels to see) is found around its guess rather than
    // pulled to what its surroundings do.
    void trackSrcPoints(const cv::Point2f* srcPoints, const cv::Point2f* guesses, cv::Point2f* dstPoints,
                        uint8_t* pointStatus, uint32_t count, const Pyramid& srcPyramid,
                        const Pyramid& srcDerivatives, const Pyramid& dstPyramid, bool flip, int topLevel) const;

private:
    // --- set at construction
    uint32_t _windowSize = 10;
    int _maxLevel = 3;
};
