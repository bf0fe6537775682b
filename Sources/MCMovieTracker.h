// MCMovieTracker: the document's keeper of the movie and of the probes, and the tracking run.
//
// It owns the document's one frame source (MCMovieParser, shared by reference with the
// stabiliser, the retimer and the speed warper), the ordered probe list with the user's
// selection, where the movie file lives, and the timebase read from a saved document, which a
// newly set movie must match.
//
// A tracking run walks the movie forward from the first frame to the last and then, with
// two-way tracking (the default), backward to the first.  At each frame it tracks every probe
// whose zone of the current direction marks the frame, from the previous visited frame's grey
// image to this one, all probes in one point-tracker call; results are clamped 10 pixels
// inside the picture and stored in the probes, which merge the two directions.
//
// Threads: the run's worker (a plat::CancellableWorker) only loops; its steps initTracking,
// stepTracking and terminateTracking run on the main thread through a plat::MainThreadChannel
// while the worker waits, so all tracking state is main-thread state.  No exception crosses the hop: a
// step returns a status, and the end of the run reports it (trackingStatus, trackingError,
// the delegate's trackerDidFinishTracking and the trackingFinished signal).  The stop flag is
// the worker's stop request, read by the worker between steps.  Progress reaches the owner
// every 15 steps through plat::MainThread::post.  During a run a small pipeline (a
// plat::CancellableWorker that decodes, a plat::JobPool that converts) decodes the frames the
// walk will visit (through the shared, self-locking movie
// reader, not the frame source), makes their grey images and point-tracking pyramids ahead of
// the steps and hands them over in order; it touches no probe and no tracker state.  The frame
// source's picture is therefore not fetched during a run (it is fetched on the next request).
// Everything else is main thread only.
//
// The tracker reaches its owner (the document) only through MCTrackerOwner, handed over when
// the owner wires it: a tracker without an owner records no undo, navigates from the frame
// source's time and announces nothing.
//
// Archived under the class name "MCMovieTracker" (probes, movie reference, two-way switch,
// movie timebase, scene breaks as a conditional reference).
#pragma once

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTimeValue.h"
#include "QuilVision/QVImageTracker.h"
#include "Sources/MCTrackedPosition.h"
#include "Sources/MCTrackerOwner.h"
#include "platform/FilterImage.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"
#include "platform/Threads.h"

#include <QObject>

#include <opencv2/core/mat.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class EXTime;
class EXTimebase;
class EXTimedBoolean;
class MCMovieParser;
class MCMovieProbe;
namespace plat {
class Bitmap;
class KZAlias;
class UndoManager;
}

// How a tracking run ended.
enum MCTrackingStatus : int {
    MCTrackingSucceeded = 0,  // walked every frame
    MCTrackingStopped = 1,    // the stop flag ended it early; what was tracked is kept
    MCTrackingNoMovie = 2,    // nothing to track in: no movie (or its frames did not match)
    MCTrackingFailed = 3,     // a step failed; trackingError() says why
};

// Where a saved document finds its movie.
enum MCMoviePathSource : int32_t {
    MCMoviePathSourceAlias = 0,     // the archived alias record
    MCMoviePathSourceRelative = 1,  // documentRootPath + relativeMoviePath
};

class MCMovieTracker;

// The receiver of the end of a run (the document).  Called on the main thread from the end
// step while the worker waits: it should only schedule its own reaction and return.
class MCMovieTrackerDelegate {
public:
    virtual ~MCMovieTrackerDelegate() = default;
    virtual void trackerDidFinishTracking(MCMovieTracker* tracker) = 0;
};

class MCMovieTracker : public QObject, public plat::Codable {
    Q_OBJECT
    Q_PROPERTY(bool editingMask READ editingMask WRITE setEditingMask NOTIFY editingMaskChanged)
    Q_PROPERTY(bool dualWay READ dualWay WRITE setDualWay NOTIFY dualWayChanged)
public:
    // No movie, no probe, empty selection, path source 0, two-way tracking on.
    explicit MCMovieTracker(QObject* parent = nullptr);
    // Stops a run under way (waiting for its worker while running the event loop).
    ~MCMovieTracker() override;

    // --- links (non-owning owner and delegate, shared scene breaks)
    // Null: no owner (the base MCTrackerOwner's answers).
    void setOwner(MCTrackerOwner* owner);
    MCTrackerOwner& owner() const { return *owner_; }
    // Told trackerDidFinishTracking at the end of a run when it is an MCMovieTrackerDelegate,
    // or else has an invokable trackerDidFinishTracking(MCMovieTracker*) (slot or Q_INVOKABLE).
    void setDelegate(QObject* delegate) { delegate_ = delegate; }
    QObject* delegate() const { return delegate_; }
    void setSceneBreaks(std::shared_ptr<EXTimedBoolean> sceneBreaks) { sceneBreaks_ = std::move(sceneBreaks); }
    const std::shared_ptr<EXTimedBoolean>& sceneBreaks() const { return sceneBreaks_; }
    void didChange();

    // --- movie
    const std::shared_ptr<MCMovieParser>& movieParser() const { return movieParser_; }
    void setMovieParser(std::shared_ptr<MCMovieParser> parser);
    // Gives the movie to the frame source.  When a timebase from a saved document is held and
    // the movie's frame times differ from it, logs "Error: different timebases", takes the movie
    // out of the frame source again (so probe records never describe another movie) and throws
    // EXException(NSInvalidArgumentException); the saved timebase is then still held.
    void setMovie(const std::shared_ptr<plat::Movie>& movie);
    std::shared_ptr<plat::Movie> movie() const;
    // The frame source's timebase, or the saved one while the frame source has none.
    std::shared_ptr<EXTimebase> movieTimebase() const;
    void setLoadedTimebase(std::shared_ptr<EXTimebase> timebase) { loadedTimebase_ = std::move(timebase); }
    const std::shared_ptr<EXTimebase>& loadedTimebase() const { return loadedTimebase_; }
    // The frame source's time values (undefined without a timebase; duration zero without one).
    EXTimeValue currentTimeValue() const;
    EXTimeValue startTime() const;
    EXTimeValue endTime() const;
    EXTimeValue duration() const;
    double durationInSeconds() const;
    // The timeValue of the current frame's duration (0 at the last frame or without a movie).
    int64_t currentFrameDuration() const;
    void setCurrentTime(const EXTime* time);  // null: undefined
    bool stepForward();
    bool stepBackward();
    void gotoBeginning();
    void gotoEnd();
    // The next / previous reference time of any probe after / before the document's input time
    // (the frame source's time without a document); that time itself when there is none.
    EXTimeValue nextKeyTime() const;
    EXTimeValue previousKeyTime() const;
    // The current frame; with editingMask, every probe's selection mask added onto it.
    plat::FilterImage currentImage() const;

    // --- where the movie lives
    int32_t pathSource() const { return pathSource_; }
    void setPathSource(int32_t source) { pathSource_ = source; }
    const std::string& documentRootPath() const { return documentRootPath_; }
    void setDocumentRootPath(const std::string& path) { documentRootPath_ = path; }
    const std::string& relativeMoviePath() const { return *relativeMoviePath_; }
    void setRelativeMoviePath(const std::string& path) { relativeMoviePath_ = ex_sharedString(path); }
    const std::string& aliasMoviePath() const { return aliasMoviePath_; }
    // Path source 1: documentRootPath/relativeMoviePath; 0: the path the alias resolved to.
    // Empty when unknown.
    std::string savedMoviePath() const;

    // --- probes (insertions and removals are undoable on the document's undo manager)
    const std::vector<std::shared_ptr<MCMovieProbe>>& probes() const { return probes_; }
    int probeCount() const { return int(probes_.size()); }
    // Inserts at i (clamped to the list); names an unnamed probe "<probe_name_prefix> n".
    void insertObject_inProbesAtIndex(std::shared_ptr<MCMovieProbe> probe, size_t i);
    // No effect beyond the list.
    void removeObjectFromProbesAtIndex(size_t i);
    // A new probe at the end with a reference at p on the frame source's current frame (t is not
    // used).  Throws EXException(NSInvalidArgumentException) without a movie timebase.
    std::shared_ptr<MCMovieProbe> addProbe(MCPoint p, EXTimeValue t);
    void removeAllProbes();
    void updateProbeActiveZones();
    void resetTracking();
    // The union of the probes' filtered forward / backward zones.
    std::shared_ptr<EXTimedBoolean> computeForwardInvalidZone() const;
    std::shared_ptr<EXTimedBoolean> computeBackwardInvalidZone() const;

    // --- selection (at most one index through the select operations)
    const std::set<size_t>& selectedProbeIndexes() const { return selectedProbeIndexes_; }
    void setSelectedProbeIndexes(const std::set<size_t>& indexes);
    void selectProbeAtIndex(size_t i);
    void selectProbe(const MCMovieProbe* probe);
    void deselectProbeAtIndex(size_t i);
    void deselectProbe(const MCMovieProbe* probe);
    void deselectAllProbes();
    // Null without a selection.
    std::shared_ptr<MCMovieProbe> firstSelectedProbe() const;
    std::vector<std::shared_ptr<MCMovieProbe>> selectedProbes() const;
    size_t selectedProbeCount() const { return selectedProbeIndexes_.size(); }
    bool selectionContainsProbe(const MCMovieProbe* probe) const;

    // --- switches
    bool editingMask() const { return editingMask_; }
    void setEditingMask(bool on);
    bool dualWay() const { return dualWay_; }
    void setDualWay(bool on);

    // --- tracking
    // Starts a run on a worker thread; false (nothing started) while a run is under way.
    bool startTracking();
    // The worker's body: the three steps through plat::MainThread::runSync.  Called directly on
    // the main thread it runs the whole run there (the steps then run inline).
    void trackProbes();
    // The main-thread steps.  They never throw: a failure is the returned status.
    MCTrackingStatus initTracking();
    MCTrackingStatus stepTracking();
    void terminateTracking(MCTrackingStatus status);
    bool isTracking() const { return isTracking_; }
    bool isWorkerRunning() const { return worker_.isRunning(); }
    void setShouldStopTracking() { worker_.requestStop(); }
    // Stops a run under way and waits for its worker, serving the steps it waits for on this
    // (the main) thread meanwhile.  Nothing without a worker.
    void stopAndJoin();
    // The last run's end and, when it failed, a message for the user ("" otherwise).
    MCTrackingStatus trackingStatus() const { return trackingStatus_; }
    const std::string& trackingError() const { return trackingError_; }
    // Counters of the last run: steps taken, frames marked at its start, steps that worked,
    // frames whose picture did not change.
    int stepCount() const { return trackData_.k; }
    int framesToTrack() const { return trackData_.n; }
    int workedSteps() const { return trackData_.t; }
    int duplicateCount() const { return trackData_.dup; }
    // Bytes of grey images the forward pass may keep for the backward pass (frames found there
    // are not decoded again); by default an eighth of the machine's memory, at least 256 MB and
    // at most 4 GB (defaultGreyCacheBytes), 0 keeps none.  Only frames the backward pass
    // visits are kept, first come first kept, each with the border its pyramid needs (a 1080p
    // frame takes 2.2 MB: 256 MB hold 121 of them).  The images go at the run's end.  Beside
    // them a run holds at most 12 frames in preparation (about 6 MB each at 1080p) and the
    // derivatives of one step (about 12 MB at 1080p).  Set between runs.
    size_t greyCacheBytes() const { return greyCacheBytes_; }
    void setGreyCacheBytes(size_t bytes) { greyCacheBytes_ = bytes; }
    static size_t defaultGreyCacheBytes();

    // --- the grey pictures the tracker follows (any thread)
    // (30 x red + 59 x green + 11 x blue) / 100, truncated, of `count` A,R,G,B pixels.
    static void greyRow(const uint8_t* argb, uint8_t* grey, int count);
    // The grey picture of an ARGB frame: rows of exactly width bytes, the frame's first row
    // first.  Reuses `into` when it has the frame's size.  Null for a frame that is not ARGB
    // or when memory runs out.
    static std::shared_ptr<plat::Bitmap> greyImage(const plat::PixelBuffer& frame,
                                                   std::shared_ptr<plat::Bitmap> into = nullptr);
    // The grey picture of a decoded frame read in bands (no ARGB frame is made) into `grey`,
    // rows `bytesPerRow` apart, of the movie's natural size: byte for byte greyImage of the
    // frame's ARGB picture.  false when it cannot be converted.
    static bool greyOfDecodedFrame(const plat::Movie::DecodedFrame& frame, uint8_t* grey, size_t bytesPerRow);

    // --- archiving
    std::string archiveClassName() const override { return "MCMovieTracker"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void movieChanged();
    void probesChanged();
    void selectedProbeIndexesChanged();
    void editingMaskChanged();
    void dualWayChanged();
    // Every 15 steps, from the main thread (t / n of the run, 0 when nothing is marked).
    void trackingProgress(double progress);
    // At the end of every run, after the delegate was told.
    void trackingFinished(int status);

private:
    MCTrackingStatus fail(const std::string& message);
    MCTrackingStatus runStep();
    void trackPointsAtCurrentFrame();
    void postProgress();

    // --- main thread only
    MCTrackerOwner* owner_;        // non-owning, never null
    QObject* delegate_ = nullptr;  // non-owning
    std::shared_ptr<EXTimedBoolean> sceneBreaks_;
    std::shared_ptr<MCMovieParser> movieParser_;
    std::shared_ptr<EXTimebase> loadedTimebase_;
    std::vector<std::shared_ptr<MCMovieProbe>> probes_;
    std::set<size_t> selectedProbeIndexes_;
    int32_t pathSource_ = MCMoviePathSourceAlias;
    std::string documentRootPath_;
    EXSharedString relativeMoviePath_ = ex_emptySharedString();  // the archive's own string when read from one
    std::string aliasMoviePath_;
    std::shared_ptr<plat::KZAlias> movieAlias_;  // the archived record, resolved on demand
    bool editingMask_ = false;
    bool dualWay_ = true;

    // --- the run (main thread only, except the worker's stop request)
    bool isTracking_ = false;
    MCTrackingStatus trackingStatus_ = MCTrackingSucceeded;
    std::string trackingError_;
    std::unique_ptr<QVImageTracker> imageTracker_;
    std::shared_ptr<plat::Bitmap> previousLum_;
    std::shared_ptr<plat::Bitmap> currentLum_;
    // Point-tracking pyramids of the previous and current grey images, each built once per
    // visited frame; `serial` names the grey image a pyramid was built from (0: none).
    struct Pyramid {
        uint64_t serial = 0;
        std::shared_ptr<QVImageTracker::Pyramid> levels;
    };
    // The source derivatives of each step (about 4 x the bytes of a grey picture); made at the
    // first step, freed at the end of the run.
    std::unique_ptr<QVImageTracker::Workspace> trackWorkspace_;
    Pyramid previousPyramid_, currentPyramid_;
    void preparePyramid(Pyramid& pyramid, const plat::Bitmap& grey, uint64_t serial) const;
    uint64_t previousLumSerial_ = 0, currentLumSerial_ = 0, lumSerial_ = 0;
    uint32_t currentLumIndex_ = 0;  // frame index of the current grey image
    // Prepares the grey images and pyramids of the run's visits ahead of the steps, on a worker
    // and a job pool of its own (MCTrackerThread.cpp); null when a step found the walk off its
    // plan.
    class FramePipeline;
    struct FramePipelineDeleter {
        void operator()(FramePipeline* pipeline) const;
    };
    std::unique_ptr<FramePipeline, FramePipelineDeleter> pipeline_;
    size_t nextVisit_ = 0;
    size_t greyCacheBytes_ = defaultGreyCacheBytes();
    struct TrackData {
        std::shared_ptr<EXTimedBoolean> forwardZone;
        std::shared_ptr<EXTimedBoolean> backwardZone;
        bool nextFrameOK = false;
        bool forward = true;
        int k = 0;    // steps taken
        int n = 0;    // frames to track, counted at the start
        int t = 0;    // steps that did tracking work
        int dup = 0;  // frames whose picture did not change
        EXTimeValue previousTime{};
    } trackData_;
    plat::MainThreadChannel steps_;  // the worker's hops to the main thread
    plat::CancellableWorker worker_;  // last: its run uses the members above
};
