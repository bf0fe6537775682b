// MCMovieRetimer: the picture of an input time that falls between two frames of the source
// movie, for slow motion.  Three methods: the nearest source frame, a dissolve of the two
// neighbouring frames, or a morph: corners found in the earlier frame are tracked into the later
// one, both frames are warped to the in-between positions of those pairs and blended, on an
// offscreen GL framebuffer, through the morph library.  The retimer also holds the duration of
// one output frame (the period of the output timebase while the document retimes).
//
// The corner pairs of each pair of neighbouring frames are computed once per accuracy level and
// kept by the earlier frame's index, so scrubbing and exporting reuse them.  A corner is kept
// when the tracker follows it into the later frame and back to within half a pixel of where it
// started, a pixel or more inside the picture in both frames.  Where the pairs leave a small
// region unexplained (a small subject moving farther than the tracker follows a subject that
// small), the region's own motion is found by matching it in the later frame and points over it
// are tracked from there; they are kept when most of them hold.  The pair is judged at the same
// time: where its corner pairs do not explain how the frames differ (a flash, an occlusion, too
// few pairs) the morph gives their dissolve, and across a cut (unrelated pictures) the nearer
// frame.  Corner pairs that move less than a pixel are drawn still (each frame where it is): a
// shift by a fraction of a pixel only resamples a frame, softer than the dissolve.  A scene
// break the user set stays a cross-fade.  Between opaque frames each frame is drawn only where
// its warp samples inside its own picture, so a strip where content leaves the picture comes
// from the frame that still shows it; frames with transparency hold the picture's
// border instead (see QMMorpher::setHoldsPictureBorder).
//
// Pictures: every result is a pixel buffer of its own (ARGB, rows top-down) that stays valid
// however long the caller keeps it; the morph reads its framebuffer back, opaque when both
// frames are.  A time on or after the last frame gives the last frame, one before the first
// the first.
//
// GL: the offscreen context shares its objects with the parent context (the compositor's, set by
// the document); without a parent it stands alone.  It is created at the first morph and again
// when the parent or the movie's size changes.
//
// Main thread only.  The frames come from the shared frame source by time (pixelBufferAtTime):
// making a picture leaves the source's current time, and so what the document shows, alone.
// Within a morph, the analysis of a new pair (its pairs and verdict) runs on a thread of its own
// (the points tracked in parts shared by the processors) while the context is made; the frames
// are uploaded and the morph drawn only for a pair judged a morph, so a pair judged a dissolve
// or a cut touches no GL, the first time too.  When the pairs are asked in order (playing,
// exporting), each morph also decodes the frame after its later one and leaves the analysis of
// the next pair running on that thread while it draws; the next morph then finds its pairs and
// verdict ready.  A pair asked out of order starts nothing ahead.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "QuilVision/QVFeatureDetector.h"
#include "QuilVision/QVImageTracker.h"
#include "morph/QMMorpher.h"
#include "platform/KeyedArchive.h"
#include "platform/PixelBuffer.h"

#include <QObject>
#include <QVariant>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

class EXTimedBoolean;
class MCMovieParser;
class QMContextPool;
class QMTexture;
namespace plat {
class GLContext;
class GLOffscreenBuffer;
class JobPool;
}  // namespace plat

enum MCRetimerMethod : uint32_t {
    MCRetimerNearest = 0,
    MCRetimerDissolve = 1,
    MCRetimerMorph = 2,  // any value above 1 morphs
};

// The cached motion from one source frame to the next.
struct TimedFrameData {
    // x, y of a corner in this frame and x, y where it was tracked to in the next one, in
    // pixels with the origin at the bottom left.
    std::vector<std::array<float, 4>> pairs;
    // bit 0: valid (set with the verdict, once the pairs are complete); bit 1: the pairs do not
    // explain how the frames differ (an occlusion, a flash, too few pairs), the in-between is
    // their dissolve; bit 2: the frames show unrelated scenes (a cut), the in-between is the
    // nearer frame.
    uint8_t flags = 0;
    uint32_t accuracyLevel = 0;
    bool valid() const { return flags & 1; }
    bool dissolves() const { return flags & 2; }
    bool cut() const { return flags & 4; }
};

class MCMovieRetimer : public QObject, public plat::Codable {
    Q_OBJECT
    Q_PROPERTY(uint method READ method WRITE setMethod NOTIFY methodChanged)
    Q_PROPERTY(bool warpMethodSelected READ warpMethodSelected NOTIFY methodChanged)
    Q_PROPERTY(uint accuracyLevel READ accuracyLevel WRITE setAccuracyLevel NOTIFY accuracyLevelChanged)
    Q_PROPERTY(float frameRate READ frameRate WRITE setFrameRate NOTIFY frameDurationChanged)
    Q_PROPERTY(bool followsMovieRate READ followsMovieRate WRITE setFollowsMovieRate NOTIFY frameDurationChanged)

public:
    // Empty frame cache, frame duration 20/600 s, accuracy level 1, dissolve.
    MCMovieRetimer();
    ~MCMovieRetimer() override;

    // The picture of input time t; null without a movie or when a frame cannot be decoded.
    // Raises EXException NSInternalInconsistencyException when the morph's context or
    // framebuffer cannot be made (the reason says why, e.g. a movie beyond the GL size limit).
    plat::PixelBufferRef retimedImageAtTime(EXTimeValue t);

    uint32_t accuracyLevel() const { return accuracyLevel_; }
    // 0: detector density 2, one pyramid level; 1: 7 and 2; any other: 12 and 4.
    void setAccuracyLevel(uint32_t level);
    uint32_t method() const { return method_; }
    void setMethod(uint32_t method);
    bool warpMethodSelected() const { return method_ == MCRetimerMorph; }

    // How the morph judges a pair of frames (on grey pictures reduced to 320 pixels wide).  A
    // change makes every pair analysed so far be analysed and judged again when next asked for.
    // Cut correlation, in [-1, 1] (clamped; default 0.35): frames whose pictures correlate
    // less than this, as they are and with the pairs' motion taken out, show unrelated scenes
    // (a cut): the in-between is the nearer frame.  -1 never finds a cut.
    double cutCorrelation() const { return cutCorrelation_; }
    void setCutCorrelation(double correlation);
    // Morph gain, in [0, 1] (clamped; default 0.97): a morph whose motion leaves the frames at
    // least this fraction as different as they are without it gains nothing over the dissolve,
    // which the pair then gets.  0 dissolves every pair; 1 morphs every pair whose motion
    // brings the frames closer at all.
    double morphGain() const { return morphGain_; }
    void setMorphGain(double gain);

    // The duration of one output frame: while the rate follows the movie and there is one, the
    // duration the movie's own rate gives (frameDurationForRate), else the one set.
    EXTimeValue frameDuration() const;
    float frameRate() const;  // 1 / seconds of the frame duration
    // Exactly that rate (mc_frame_duration_for_rate: 29.97 is 1001/30000, 25 is 24/600, 26.78
    // is 50/1339 s at scale 803400).  1 or less: ignored.  A rate set this way is kept whatever
    // the movie (the rate stops following the movie's).
    void setFrameRate(float rate);
    // The frame duration setFrameRate gives for a rate; an invalid time for 1 or less.
    static EXTimeValue frameDurationForRate(float rate);
    // Whether the output frames come at the movie's own rate (the default): the frame duration
    // then follows each movie given to the frame source.
    bool followsMovieRate() const { return followsMovieRate_; }
    void setFollowsMovieRate(bool follows);
    // The movie's own frame duration (mc_movie_frame_duration: exact for an even spacing, the
    // mean for a variable rate); undefined without a movie.
    EXTimeValue movieFrameDuration() const;
    // The rate of that duration; 0 without a movie.
    float movieFrameRate() const;
    // A number clamped to [1, 150]; anything else becomes 30.  Always accepted.
    static QVariant validateFrameRate(const QVariant& value);

    // --- wiring (the document connects its workers)
    const std::shared_ptr<MCMovieParser>& movieParser() const { return movieParser_; }
    void setMovieParser(const std::shared_ptr<MCMovieParser>& parser) { movieParser_ = parser; }
    const std::shared_ptr<plat::GLContext>& parentContext() const { return parentContext_; }
    // Another parent drops the offscreen context; the next morph makes one sharing the new one.
    void setParentContext(const std::shared_ptr<plat::GLContext>& context);
    const std::shared_ptr<EXTimedBoolean>& sceneBreaks() const { return sceneBreaks_; }
    void setSceneBreaks(const std::shared_ptr<EXTimedBoolean>& breaks) { sceneBreaks_ = breaks; }

    // Makes the offscreen context and framebuffer of the movie's size when they are missing or
    // of another size; nothing without a movie.  Raises NSInternalInconsistencyException when
    // they cannot be made.
    void prepareContextIfNeeded();
    // Three landmark arrays (earlier points, later points, their blend a x earlier +
    // (1 - a) x later), one isolated landmark per cached pair of frame i; empty arrays when the
    // record of frame i is not valid.
    std::vector<QMLandmarkArray> landmarksForFrame(uint32_t i, double alpha) const;

    // --- the cache and the context, for inspection
    // The record of a pair analysed ahead is written until waitForAnalysis returns.
    const std::vector<TimedFrameData>& frameCache() const { return movieRetimerData_; }
    // How many frame pairs were analysed (corners detected and tracked) so far.
    uint32_t analysisCount() const { return analysisCount_; }
    // How many frames were given to GL (uploaded into a texture) so far: only the frames of
    // pairs judged a morph are.
    uint32_t uploadCount() const { return uploadCount_; }
    // How many grey frames (a frame's grey picture, pyramids and corners) are alive: those
    // kept for the next pairs and those the analyses running use.  Stepping through the pairs
    // keeps it below a handful, however many pairs are morphed.
    uint32_t greyFramesAlive() const { return greyFramesAlive_->load(); }
    // Waits for the work a morph leaves running (the analyses of the pairs after it, or the
    // corners of its later frame found for the next pair), so that a caller timing the morphs
    // counts all of it.
    void waitForAnalysis();
    const std::shared_ptr<plat::GLContext>& context() const { return context_; }
    std::array<uint32_t, 2> bufferSize() const { return bufferSize_; }
    // The in-between's pixels of alpha 0 (reached by no warp) in the rows marked with bit 0 of
    // `reached` (one byte per row) take the two frames' dissolve at their place, alpha x
    // earlier + (1 - alpha) x later, opaque; the other pixels stay.  The frames are ARGB of the
    // picture's size or sampled at the place scaled to theirs.
    static void fillUnreached(plat::PixelBuffer& picture, const std::vector<uint8_t>& reached,
                              const plat::PixelBuffer& earlier, const plat::PixelBuffer& later, double alpha);

    // Archive: "MCMovieRetimer_accuracyLevel", "MCMovieRetimer_method",
    // "MCMovieRetimer_frameDuration" (16-byte time value of the frame duration in force; absent
    // keeps 20/600), "MCMovieRetimer_followsMovieRate" (absent: the stored duration is kept,
    // it does not follow the movie) and "MCMovieRetimer_sceneBreaks" (conditional).  The frame cache is not archived.
    std::string archiveClassName() const override { return "MCMovieRetimer"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void methodChanged();
    void accuracyLevelChanged();
    void frameDurationChanged();

private:
    plat::PixelBufferRef dissolve(EXTimeValue prev, EXTimeValue next, double alpha);
    plat::PixelBufferRef dissolveFrames(const plat::PixelBufferRef& earlier, const plat::PixelBufferRef& later,
                                        double alpha);
    plat::PixelBufferRef morph(uint32_t index, EXTimeValue prev, EXTimeValue next, double alpha);
    // The grey picture and tracking pyramid of a frame, made once and then only read, by every
    // analysis of a pair that has the frame (two may run at once).  Its corners are found once
    // per accuracy level, by the first analysis that asks (see cornersOf).
    struct GreyFrame {
        explicit GreyFrame(std::shared_ptr<std::atomic<uint32_t>> count) : alive(std::move(count)) { ++*alive; }
        ~GreyFrame() { --*alive; }
        GreyFrame(const GreyFrame&) = delete;
        GreyFrame& operator=(const GreyFrame&) = delete;
        std::shared_ptr<std::atomic<uint32_t>> alive;  // counts the frame while it lives
        plat::BitmapRef grey;  // a view of storage
        cv::Mat storage;       // level 0 of the pyramid with its border
        QVImageTracker::Pyramid pyramid;
        QVImageTracker::Pyramid derivatives;  // of the pyramid, whole: every tracking from it reads them
        cv::Mat reduced;       // the picture as pairs are judged on it (see pairFit)
        // Under greyMutex_: the corners, found or being found, and at which accuracy level.
        mutable std::shared_future<std::vector<cv::Point2f>> corners;
        mutable uint32_t cornersLevel = 0;
    };
    // The grey frame of frame `index` of the timebase (its picture `frame`), made by the first
    // caller and shared by the others; the last kGreyFramesKept made are kept, so that stepping
    // through the pairs makes one new pyramid per pair.  Null when the frame is no ARGB picture.
    std::shared_ptr<const GreyFrame> greyFrame(uint32_t index, const plat::PixelBuffer& frame);
    // The corners of `frame` (see corners) at the current accuracy level: found already, or being
    // found by another analysis, or else found now, here or, when `elsewhere`, on a thread of
    // the tracking pool.
    std::shared_future<std::vector<cv::Point2f>> cornersOf(const std::shared_ptr<const GreyFrame>& frame,
                                                           bool elsewhere);
    // The texture of frame `index` of the timebase, uploaded at most once while it is one of
    // the last two frames morphed: the later frame of a pair is the earlier one of the next, and
    // a second morph of a pair uploads nothing.  A frame is known by its place in the movie's
    // timebase, not by its buffer: the frame source may decode the same frame into a new
    // buffer each time it is asked.  Whether every pixel is opaque is found once too.
    struct FrameTexture {
        std::weak_ptr<const void> movie;  // expired: the texture stands for no frame
        uint32_t index = 0;
        plat::PixelBufferRef frame;
        std::shared_ptr<QMTexture> texture;
        bool opaque = true;
    };
    const FrameTexture& frameTexture(uint32_t index, const plat::PixelBufferRef& frame, const FrameTexture* keep);
    // Finds the pairs of frame `index` and judges them, the record complete and valid at the
    // end.  When `nextPair`, the later frame's corners are sought for the next pair beside the
    // tracking (and found before this returns).
    void analyse(uint32_t index, const plat::PixelBuffer& earlier, const plat::PixelBuffer& later, bool nextPair);
    // Called by the morph of pair `index` (`later` its later frame) once its own analysis is
    // posted.  When the pairs are asked in order (playing, exporting), each of the kPairsAhead
    // pairs after it that has no record at this accuracy is analysed ahead, the frames it needs
    // decoded first (and held for its morph, aheadFrames_): the analyses of two pairs run
    // beside each other and beside the drawing.  A pair's record is read only once its
    // analysis is over (aheadJobs_).
    void analyseNextPairAhead(uint32_t index, const plat::PixelBufferRef& later);
    // Waits for every analysis ahead, not for a pair's own.
    void waitForAnalysisAhead();
    // Waits for the analysis ahead of pair `index`, if there is one.
    void waitForPairAhead(uint32_t index);
    // Frame `index` of the timebase (at `time`), for a morph: one of the frames held (the last
    // morph's, those decoded ahead) or else decoded by the frame source.
    plat::PixelBufferRef frameForMorph(uint32_t index, EXTimeValue time);
    // Keeps a frame decoded ahead (see aheadFrames_) in place of the earliest one held.
    void holdFrame(uint32_t index, const plat::PixelBufferRef& frame);
    // Called by the morph of pair `index` once drawn, while the pairs after are analysed ahead:
    // the frame that the analysis of the pair after those needs is decoded now, beside them,
    // instead of before it.
    void decodeFrameAfterAhead(uint32_t index);
    plat::JobPool& analysisThreads();
    plat::JobPool& trackingPool();
    // The three landmark arrays of landmarksForFrame for the given pairs.  With holdStill, a
    // pair that moves less than a pixel (see kStillMotion in the source) is drawn still: its
    // earlier and later landmarks are both its blend, so neither frame is resampled there.
    std::vector<QMLandmarkArray> landmarksForPairs(const std::vector<std::array<float, 4>>& pairs, double alpha,
                                                   bool holdStill) const;
    // Tracks n points from one frame's pyramid into the other's (y up) and the tracked points
    // back, in parts shared by this thread and the tracking pool, all reading each frame's
    // derivatives made once: each point's track depends on nothing else, so the result is
    // that of one call per way.  With guesses, each point's search starts at its guess and the
    // way back at the point, from a fine pyramid level only (see followMovingRegions).
    void trackRoundTrip(const cv::Point2f* from, cv::Point2f* to, uint8_t* status, cv::Point2f* back,
                        uint8_t* backStatus, uint32_t n, const GreyFrame& source, const GreyFrame& destination,
                        const cv::Point2f* guesses = nullptr);
    // The corners a detector finds in a grey picture at the given accuracy level, and grid
    // points in the cells where it finds none.  Each search takes a detector of its own from
    // detectors_ (several run at once), and gives it back.
    std::vector<cv::Point2f> corners(const GreyFrame& frame, uint32_t level);
    // Appends the points whose track into the later frame leads back to them, as pairs.
    // With guesses, one per point, tracked from them (see trackRoundTrip).
    void trackPairs(const GreyFrame& first, const GreyFrame& second, const std::vector<cv::Point2f>& source,
                    std::vector<std::array<float, 4>>& pairs, const std::vector<cv::Point2f>* guesses = nullptr);
    // Appends pairs in the regions the pairs so far leave unexplained (see unexplainedRegions in
    // the source: a small subject that moves farther than the tracker follows it), tracked from
    // where each region's own motion takes them: `corners` found in the earlier frame inside
    // a region and points spread over it.  residual and half: the reduced frames' difference
    // and half-way motion as the pairs so far leave them.
    void followMovingRegions(const GreyFrame& first, const GreyFrame& second, const cv::Mat& residual,
                             const cv::Mat& half, const std::vector<cv::Point2f>& corners,
                             std::vector<std::array<float, 4>>& pairs);
    // Appends the tracked middles of the triangulation's edges across which the motion changes,
    // leaving out the edges in `tried` (ascending keys: first pair's index << 32 | second's),
    // which then holds those tracked too.
    void refineAtMotionEdges(const GreyFrame& first, const GreyFrame& second, std::vector<std::array<float, 4>>& pairs,
                             std::vector<uint64_t>& tried);
    // The framebuffer into a new ARGB buffer; between opaque frames, the pixels no warp reached
    // filled by fillUnreached from the two frames and the earlier one's weight alpha.
    plat::PixelBufferRef readBack(bool opaque, const plat::PixelBuffer& earlier, const plat::PixelBuffer& later,
                                  double alpha);
    // A buffer for a result, every byte of its pictures to be written: recycled from results
    // the callers have dropped, so that a frame's worth of fresh memory is not zero-filled and
    // faulted in for each picture.
    plat::PixelBufferRef resultBuffer(int width, int height);
    void dropContext();
    // Waits for the analyses and clears every record's verdict and validity.
    void forgetVerdicts();

    // Two threads for the analyses, kept from morph to morph so that the vision library's
    // per-thread buffers stay warm (a new thread per pair doubles the time): an analysis is
    // bound by its steps that run on one thread, so two pairs are analysed at once.
    std::unique_ptr<plat::JobPool> analysisThreads_;
    // The last analysis of a pair drawn posted to them (with the corners of its later frame, for
    // the next pair), and the analyses of the pairs after the one drawn, until waited for (main
    // thread only).  Settings wait for all.
    std::future<void> analysisJob_;
    struct AheadJob {
        uint32_t pair = 0;
        std::future<void> job;
    };
    std::vector<AheadJob> aheadJobs_;
    static constexpr uint32_t kPairsAhead = 2;
    static constexpr uint32_t kNoPair = UINT32_MAX;
    uint32_t lastMorphedPair_ = kNoPair; // main thread only
    bool inOrder_ = false;               // main thread only: the last pair morphed followed the one before
    std::vector<TimedFrameData> movieRetimerData_;
    std::weak_ptr<const void> recordsMovie_, recordsTimebase_;  // whose frames the records are
    std::shared_ptr<plat::GLContext> context_;
    std::shared_ptr<plat::GLContext> parentContext_;
    EXTimeValue frameDuration_;
    std::shared_ptr<EXTimedBoolean> sceneBreaks_;
    std::array<uint32_t, 2> bufferSize_{0, 0};
    std::unique_ptr<plat::GLOffscreenBuffer> buffer_;  // tx, fb and rb
    std::shared_ptr<MCMovieParser> movieParser_;
    // Windows of 17 pixels: two thirds of the default 21's work per point and iteration, and
    // pairs nearer the edges of moving subjects; a fifth pyramid level keeps the reach (about
    // 16 x 8 pixels) above the default's (8 x 10).
    QVImageTracker imageTracker_{4, 8};
    // The threads that share the tracking with the analysis thread (see trackRoundTrip).
    std::unique_ptr<plat::JobPool> trackingPool_;
    // The grey frames made last, by movie and index, the latest at the back (under greyMutex_).
    struct GreyEntry {
        std::weak_ptr<const void> movie;
        uint32_t index = 0;
        std::shared_future<std::shared_ptr<const GreyFrame>> frame;
    };
    static constexpr size_t kGreyFramesKept = kPairsAhead + 2;
    std::deque<GreyEntry> greyFrames_;
    std::mutex greyMutex_;
    // The grey frames alive (see greyFramesAlive), shared with each of them.
    std::shared_ptr<std::atomic<uint32_t>> greyFramesAlive_ = std::make_shared<std::atomic<uint32_t>>(0);
    FrameTexture frameTextures_[2];
    // Frames decoded ahead (main thread only): the later frame of the pair found ahead, kept
    // for that pair's morph, which then asks the frame source for nothing; and the frame after
    // it, decoded while that analysis runs, for the analysis of the pair after.
    struct HeldFrame {
        std::weak_ptr<const void> movie;  // expired: no frame held
        uint32_t index = 0;
        plat::PixelBufferRef frame;
        bool holds(uint32_t i, const std::shared_ptr<const void>& of) const {
            return frame && index == i && movie.lock() == of;
        }
    };
    HeldFrame aheadFrames_[kPairsAhead + 2];
    std::vector<std::unique_ptr<QVFeatureDetector>> detectors_;  // idle ones, under detectorMutex_
    std::mutex detectorMutex_;
    QMMorpher morpher_;
    std::unique_ptr<QMContextPool> contextPool_;
    std::shared_ptr<plat::PixelBufferPool> resultPool_;
    uint32_t accuracyLevel_ = 1;
    uint32_t method_ = MCRetimerDissolve;
    double cutCorrelation_ = 0.35;
    double morphGain_ = 0.97;
    bool followsMovieRate_ = true;
    std::atomic<uint32_t> analysisCount_{0};
    uint32_t uploadCount_ = 0;  // main thread only
};
