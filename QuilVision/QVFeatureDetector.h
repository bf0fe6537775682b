// Finds well-trackable corners of an 8-bit grey image, spread over the picture, on the image and
// on successively halved copies of it (an image pyramid).
//
// A detector holds its settings and its last result: one instance serves one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

class QVImageAdapter;
namespace plat {
class Bitmap;
}

class QVFeatureDetector {
public:
    // Density 1.0, maximum point count 1024, minimum-eigenvalue measure, feature pixel size 3,
    // one pyramid level.
    QVFeatureDetector();

    // --- settings (kept across detections)
    // Corners per 100 pixels of distance: corners are at least 100 / density full-image pixels
    // apart.  Must be positive and finite when detecting.
    float density() const { return density_; }
    void setDensity(float density) { density_ = density; }
    // Capacity of the result buffer: the most corners one detection returns.
    uint32_t maximumPointCount() const { return pointCapacity_; }
    // 0 or the current capacity changes nothing.  Otherwise the buffer is resized to n points;
    // the first points of the last result survive as far as they fit, and the count shrinks
    // with the buffer.
    void setMaximumPointCount(uint32_t n);
    // Block size of the corner measure, in pixels (at least 1 when detecting).
    uint32_t featurePixelSize() const { return featurePixelSize_; }
    void setFeaturePixelSize(uint32_t size) { featurePixelSize_ = size; }
    // Harris measure (k = 0.04) instead of the minimum eigenvalue.
    bool usesHarris() const { return usesHarris_; }
    void setUsesHarris(bool harris) { usesHarris_ = harris; }
    // Pyramid levels searched; 0 counts as 1.
    uint32_t pyramidLevelCount() const { return pyramidLevelCount_; }
    void setPyramidLevelCount(uint32_t count) { pyramidLevelCount_ = count; }
    // Whether a detection spreads its work over OpenCV's threads (the default).  A caller that
    // already keeps every core busy with detections of its own turns it off: the result is the
    // same, without threads competing for the cores.
    bool usesThreads() const { return usesThreads_; }
    void setUsesThreads(bool uses) { usesThreads_ = uses; }

    // Detects in a bitmap (wrapped with QVImageAdapter::imageAdapterWithBitmapImageRep).
    void detectFeaturesInImage(const plat::Bitmap* image, bool flip);

    // Detects corners (x, y in full-image pixels) into the result buffer.  flip true returns
    // y = height - 1 - row (origin on the bottom row); false returns the row.
    // Throws EXException NSInvalidArgumentException with an empty reason, leaving an empty
    // result, for a null adapter, a zero width or height, an adapter that cannot be shared, an
    // image of more than one channel, a density that is not positive and finite, or a feature
    // pixel size of 0.
    void detectFeaturesInAdapter(const QVImageAdapter* adapter, bool flip);
    // The same on an 8-bit grey matrix, read in place (a view inside a bigger buffer is
    // fine: filters take the pixels beside it as its border, so that border must hold the
    // picture reflected without repeating the edge, or the view must be the whole buffer).
    // Same refusals as above for an empty or multi-channel matrix and for the settings.
    void detectFeaturesInGreyMat(const cv::Mat& grey, bool flip);

    // --- the last result: valid until the next detection, the next change of the maximum
    // point count, or the detector's end.
    uint32_t detectedPointCount() const { return pointCount_; }
    const cv::Point2f* detectedPoints() const { return points_.data(); }

    // The size of the pyramid level below one of `previous` size: half of it plus one in each
    // axis (640 x 480 gives 321 x 241).
    static cv::Size pyramidLevelSize(cv::Size previous);

    // Appends to kept the corners of one level (in that level's pixels, scaled by `scale` to the
    // full image), dropping each whose squared distance to one of the first `earlierCount` kept
    // points (those of finer levels) is strictly below `squaredThreshold` full-image pixels.
    static void mergeLevelCorners(std::vector<cv::Point2f>& kept, size_t earlierCount,
                                  const std::vector<cv::Point2f>& levelCorners, int scale,
                                  double squaredThreshold);

private:
    // Buffers reused from one detection to the next (not shared by copies).
    struct Scratch {
        Scratch() = default;
        Scratch(const Scratch&) {}
        Scratch& operator=(const Scratch&) { return *this; }
        std::vector<cv::Mat> levels;    // pyramid levels 1...
        std::vector<cv::Mat> measures;  // corner measure per level
        std::vector<cv::Point2f> kept, corners;
    };
    Scratch scratch_;
    float density_;
    uint32_t featurePixelSize_;
    bool usesHarris_;
    uint32_t pyramidLevelCount_;
    bool usesThreads_ = true;
    uint32_t pointCapacity_ = 0;
    uint32_t pointCount_ = 0;
    std::vector<cv::Point2f> points_;  // pointCapacity_ points
};
