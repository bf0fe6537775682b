// MCMovieStabilizer: the document's stabiliser.  It analyses the motion between consecutive
// frames of the movie, gives every frame a stabilising transform (automatically from that
// motion, averaged over a window of 2 x softness frames that never reaches across a scene
// break, or manually from the probes the user enabled as anchors, corrected by the frame's scene segment) and renders a picture
// through it with a black, clamped or mirrored border.
//
// The analysis (processMovie): a driver thread reads every frame once, in order, through the
// shared movie reader (plat::Movie, which locks itself; the document's frame source is never
// touched off the main thread), and hands each frame to a job on a pool of one thread per
// processor (plat::JobPool, the driver a plat::CancellableWorker).  At most 2 x processors
// jobs are in flight (the pool's bound); a hand-over semaphore of count one keeps the grey
// conversion and the rotation of the two shared grey images in frame order, so job j pairs
// frame j - 1 with frame j; the rest of the job (corner detection, tracking, similarity fit
// into record j - 1) overlaps with other jobs.  The driver waits for the pool's jobs, then tells
// the pairs whose two motions cover the picture alike by their neighbours (below); progress,
// the tracked zone, the end and the completion handler reach the main thread through
// plat::MainThread::post.  A stop request is seen before the next pair is
// started: submitted jobs finish and the records not reached keep what they held.
//
// Record k is the motion from frame k to frame k + 1 (y up): a turn (radians) about the
// picture's centre, then a shift (pixels).  It is fitted on the corners that move with the
// background, not with subjects in front of it: the group of corners moving alike that covers
// the most of the picture.  Of two motions covering the picture alike, the one whose corners lie
// where the background's lie in the pair before (or else after) it is the camera's.  Once every
// pair is analysed, a pair of two motions takes the other one where its corners lie, far more
// than the chosen one's, where the pairs around it found the background: a textured subject can
// cover more of the picture than a nearly bare wall's few corners do.  A pair
// without such a group (no corners, all lost, or two motions alike that its neighbours do not
// tell apart) gives zero motion; a fit that is not finite gives zero motion
// too, so no NaN ever enters a record.  Frames larger than about 960 pixels across are
// analysed shrunk by a whole factor, so that a shake is followed alike at every size.
//
// Archived under the class name "MCMovieStabilizer" (keyed archives only).
//
// Threads: everything is main thread only, except the analysis as described: the jobs write
// only their own record (the driver, once they are done, the records of pairs told by their
// neighbours), the records are not resized while an analysis runs, `processed` is
// atomic (the tracked zone reads it on the main thread), and the stop flag is the driver's stop
// request.  The stabiliser reaches its document only through MCStabilizerOwner.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCAffineTransform.h"
#include "Sources/MCStabilizerOwner.h"
#include "Sources/MCTrackedPosition.h"
#include "platform/FilterImage.h"
#include "platform/KeyedArchive.h"
#include "platform/Threads.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class EXTimedBoolean;
class MCMovieParser;
class MCMovieTracker;
namespace plat {
class Bitmap;
class UndoManager;
}  // namespace plat

enum MCStabilizeDOFMask : uint32_t {
    MCDOFTranslationX = 1,
    MCDOFTranslationY = 2,
    MCDOFRotation = 4,
    MCDOFScale = 8,
};

enum MCStabilizationMode : uint32_t {
    MCStabilizationAutomatic = 0,
    MCStabilizationManual = 1,  // any non-zero value
};

enum MCStabilizerBorderMode : uint32_t {
    MCStabilizerBorderBlack = 0,  // and every value other than 1 and 2
    MCStabilizerBorderClamp = 1,
    MCStabilizerBorderMirror = 2,
};

// One followed corner of a pair: its place in the earlier frame (y up), where it went minus that
// place, and 1 when it was followed.
struct StabTrackedPoint {
    MCPoint point;
    MCPoint displacement;
    uint8_t status = 0;
};

// One motion of a pair and the corners that move so.
struct StabMotionCandidate {
    MCPoint translation;
    float rotation = 0;
    std::vector<StabTrackedPoint> points;
};

// The motion of frame k to frame k + 1.
struct StabFrameData {
    std::vector<StabTrackedPoint> points;  // the corners kept for the pair (not archived)
    std::atomic<bool> processed{false};
    MCPoint translation;  // pixels
    float rotation = 0;   // radians
    // Two motions that cover the picture alike, while the analysis has not yet told which is
    // the camera's (the motion is zero meanwhile, and stays so when it cannot); not archived.
    std::vector<StabMotionCandidate> candidates;
    // The other motion of a pair whose motion was chosen among two (no points: there was no
    // other), kept so that the pairs around it can overrule the choice; not archived.
    StabMotionCandidate alternative;

    StabFrameData() = default;
    StabFrameData(const StabFrameData& other) { *this = other; }
    StabFrameData& operator=(const StabFrameData& other) {
        points = other.points;
        processed.store(other.processed.load());
        translation = other.translation;
        rotation = other.rotation;
        candidates = other.candidates;
        alternative = other.alternative;
        return *this;
    }
};

using MCMovieStabilizerData = std::vector<StabFrameData>;

class MCMovieStabilizer : public QObject, public plat::Codable {
    Q_OBJECT
    Q_PROPERTY(double softness READ softness WRITE setSoftness NOTIFY settingsChanged)
    Q_PROPERTY(double autoScale READ autoScale WRITE setAutoScale NOTIFY settingsChanged)
    Q_PROPERTY(bool stabilized READ stabilized WRITE setStabilized NOTIFY stabilizedChanged)
    Q_PROPERTY(bool stabilizeX READ stabilizeX WRITE setStabilizeX NOTIFY settingsChanged)
    Q_PROPERTY(bool stabilizeY READ stabilizeY WRITE setStabilizeY NOTIFY settingsChanged)
    Q_PROPERTY(bool stabilizeR READ stabilizeR WRITE setStabilizeR NOTIFY settingsChanged)
    Q_PROPERTY(bool stabilizeS READ stabilizeS WRITE setStabilizeS NOTIFY settingsChanged)
    Q_PROPERTY(uint borderMode READ borderMode WRITE setBorderMode NOTIFY settingsChanged)
    Q_PROPERTY(uint stabilizationMode READ stabilizationMode WRITE setStabilizationMode NOTIFY stabilizationModeChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(bool preprocessed READ preprocessed NOTIFY preprocessedChanged)
    Q_PROPERTY(bool preprocessingComplete READ preprocessingComplete NOTIFY preprocessingCompleteChanged)
public:
    // Softness 30, auto scale 1, not stabilized, X, Y and R on, S off, black border, automatic
    // mode, no records, tracked zone NO everywhere, no anchors.
    explicit MCMovieStabilizer(QObject* parent = nullptr);
    // Stops an analysis under way and waits for its threads (they never wait for the main
    // thread, so this cannot deadlock); its end and handler are then not run.
    ~MCMovieStabilizer() override;

    // --- links (set by the document's connectWorkers, cleared by unconnectWorkers)
    // Null: no owner (the base MCStabilizerOwner's answers).  Not owned.
    void setOwner(MCStabilizerOwner* owner);
    MCStabilizerOwner& owner() const { return *owner_; }
    void setUndoManager(plat::UndoManager* undoManager) { undoManager_ = undoManager; }  // not owned
    void setMovieParser(std::shared_ptr<MCMovieParser> parser);
    const std::shared_ptr<MCMovieParser>& movieParser() const { return movieParser_; }
    void setSceneBreaks(std::shared_ptr<EXTimedBoolean> sceneBreaks) { sceneBreaks_ = std::move(sceneBreaks); }
    const std::shared_ptr<EXTimedBoolean>& sceneBreaks() const { return sceneBreaks_; }
    // Follows the tracker's probes: the anchors are updated now and whenever they change.
    void setTracker(std::shared_ptr<MCMovieTracker> tracker);
    const std::shared_ptr<MCMovieTracker>& tracker() const { return tracker_; }

    // --- settings
    double softness() const { return softness_; }
    void setSoftness(double softness);
    double autoScale() const { return autoScale_; }
    void setAutoScale(double scale);
    bool stabilized() const { return stabilized_; }
    // Undoable: a new value registers the old one on the undo manager first.
    void setStabilized(bool stabilized);
    bool stabilizeX() const { return stabilizeX_; }
    bool stabilizeY() const { return stabilizeY_; }
    bool stabilizeR() const { return stabilizeR_; }
    bool stabilizeS() const { return stabilizeS_; }
    void setStabilizeX(bool on);
    void setStabilizeY(bool on);
    void setStabilizeR(bool on);
    void setStabilizeS(bool on);
    // The mask of the four switches (MCDOFTranslationX | ...).
    uint32_t dofMask() const;
    uint32_t borderMode() const { return borderMode_; }
    void setBorderMode(uint32_t mode);
    uint32_t stabilizationMode() const { return stabilizationMode_; }
    void setStabilizationMode(uint32_t mode);

    // --- probe anchors: one per probe of the tracker, in the tracker's order (enabled when made)
    const std::vector<MCProbeAnchor>& probeAnchors() const { return probeAnchors_; }
    void setProbeAnchorEnabled(size_t index, bool enabled);  // nothing beyond the list
    void updateAnchorsFromProbes();

    // --- the analysis (main thread)
    // Starts analysing the parser's movie and returns at once; `completionHandler` runs on the
    // main thread after the end (also after a stop).  Throws EXException
    // (NSInvalidArgumentException, empty reason) without a movie parser or without a movie, and
    // NSInternalInconsistencyException while an analysis runs; nothing changes then.  Records
    // of another frame count (another movie) are dropped first.
    void processMovie(std::function<void()> completionHandler = {});
    void setShouldStopProcessing(bool stop) { stop ? driver_.requestStop() : driver_.clearStopRequest(); }
    double progress() const { return progress_; }
    bool isProcessing() const { return isProcessing_; }
    bool preprocessed() const { return preprocessed_; }
    void setPreprocessed(bool preprocessed);
    // More than one record, and the record of the motion into the last frame is processed.
    bool preprocessingComplete() const;
    // YES on the frames whose motion is known; NO everywhere unless the records are as many
    // as the movie's frames.
    const std::shared_ptr<EXTimedBoolean>& trackedZones() const { return trackedZones_; }
    void updateCachedTrackedZone();
    // Whether the analysis's threads are still alive (they end shortly before the end block).
    bool isAnalysisThreadRunning() const { return driver_.isRunning(); }

    // Analyses one pair of 8-bit grey images of one size (earlier first) into `record`: any
    // thread, no shared state.
    static void processImageCouple(const plat::Bitmap& earlier, const plat::Bitmap& later, StabFrameData& record);
    // The detector's density for a picture: 1920 / its largest side (corners 100 x side / 1920
    // pixels apart).
    static float detectorDensity(int width, int height);

    // The records (main thread; read-only while an analysis runs).
    const MCMovieStabilizerData& frameData() const { return data_; }
    size_t recordCount() const { return data_.size(); }

    // --- transforms (main thread)
    // Manual when stabilizationMode is non-zero, else automatic.
    MCAffineTransform stabilizeTransformAtTimeIndex(size_t index, uint32_t dofs) const;
    // The frame goes to the mean place of the 2S frames index - S ... index + S - 1 (S the
    // softness, truncated; below 1 no stabilisation).  Past a scene break or an end of the
    // movie the window keeps its width: the scene's path goes on along the line fitted to its
    // S frames nearest that end.  A frame marked as a break starts its scene.
    MCAffineTransform autoStabilizeTransformAtTimeIndex(size_t index, uint32_t dofs) const;
    // Throws (EXException) for an index beyond the movie's frames, as the timebase and probes do.
    MCAffineTransform manualStabilizeTransformAtTimeIndex(size_t index, uint32_t dofs) const;
    // The transform that carries the picture at input time t (extent width x height) to its
    // stabilised place: a point p goes to c + Rot(-rotation)((p - translation - c) / scale),
    // c the extent's centre (no scaling when scale is 0).  Times between frames blend the two
    // frames' transforms.  Identity without a movie timebase.
    plat::AffineTransform stabilizationAffineTransformAtTime(EXTimeValue t, const plat::Rect& extent) const;
    // The stabilised picture, cropped to the input's extent; nil for a nil image.  Border by
    // borderMode: 1 edge pixels repeated, 2 mirrored once at each edge, else opaque black.
    plat::FilterImage stabilizedImageFromImage(const plat::FilterImage& image, EXTimeValue t) const;

    // --- archiving
    // {"frames": [{"processed", "translation" ("{x, y}"), "rotation"}, ...]}.
    plat::ArchiveDictionary dictionaryFromStabFrameData() const;
    // Throws EXException NSInternalInconsistencyException: without "frames" (empty reason), or
    // with a clear reason when an item is no dictionary, its translation is no "{x, y}" text,
    // a value is not finite, or `expectedCount` (when not 0) differs from the number of
    // records ("The stabilisation data holds 12 records, the movie has 30 frames").  Nothing
    // changes then.  Refused while an analysis runs (NSInternalInconsistencyException).
    void setStabFrameDataWithDictionary(const plat::ArchiveValue& dictionary, size_t expectedCount = 0);
    std::string archiveClassName() const override { return "MCMovieStabilizer"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    // A missing "softness" keeps 30, a missing "autoScale" keeps 1; an auto scale that is not
    // above 0 reads as 1.  Scene breaks are not read back (the document hands its own in).
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void settingsChanged();
    void stabilizedChanged();
    void stabilizationModeChanged();
    void probeAnchorsChanged();
    void progressChanged();
    void isProcessingChanged();
    void preprocessedChanged();
    void preprocessingCompleteChanged();
    void trackedZonesChanged();

private:
    struct Analysis;
    static void runDriver(Analysis& analysis);
    void updateProgress(double progress);
    void analysisDidEnd();
    void joinAnalysis();
    template <class T>
    void change(T& field, T value);
    size_t frameCount() const;
    // The frame source's size (the rendering's centre is its half): 0 x 0 without a movie.
    void movieSize(double& width, double& height) const;

    // --- main thread only
    MCStabilizerOwner* owner_;  // never null
    plat::UndoManager* undoManager_ = nullptr;
    std::shared_ptr<MCMovieParser> movieParser_;
    std::shared_ptr<MCMovieTracker> tracker_;
    std::shared_ptr<EXTimedBoolean> sceneBreaks_;
    QMetaObject::Connection probesConnection_;
    double softness_ = 30.0;
    double autoScale_ = 1.0;
    bool stabilized_ = false;
    bool stabilizeX_ = true, stabilizeY_ = true, stabilizeR_ = true, stabilizeS_ = false;
    uint32_t borderMode_ = MCStabilizerBorderBlack;
    uint32_t stabilizationMode_ = MCStabilizationAutomatic;
    std::vector<MCProbeAnchor> probeAnchors_;
    double progress_ = 0;
    bool isProcessing_ = false;
    bool preprocessed_ = false;
    std::shared_ptr<EXTimedBoolean> trackedZones_;
    std::function<void()> completionHandler_;

    // --- written by the analysis's jobs (each its own record; `processed` atomic)
    MCMovieStabilizerData data_;

    // --- shared with the analysis's driver
    std::shared_ptr<Analysis> analysis_;
    plat::CancellableWorker driver_;  // last: its run uses the members above
};
