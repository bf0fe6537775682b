#include "Sources/MCMovieTracker.h"
#include "Sources/MCSelectionFilter.h"

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"

#include "EventWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

constexpr int kFrames = 30;
constexpr int kWidth = 320, kHeight = 240;

// A 64 x 64 textured block on a dark background, its top-left corner at (64 + 4n, 52 + 2n) in
// frame n (rows counted from the top; the overlay counts its first frame as 1, and even steps
// keep the block on the chroma grid), 25 fps, key frames every 10 frames.
std::string movingBlockMovie() {
    return tarvix_test::ffmpegFixture(
        "probes_moving_block_even.mov",
        "-f lavfi -i color=c=0x202020:s=320x240:r=25 "
        "-f lavfi -i \"color=c=black:s=64x64:r=25,format=yuv420p,"
        "geq=lum='150+40*sin(X/3)*cos(Y/4)+30*sin((X+2*Y)/7)':cb=128:cr=128\" "
        "-filter_complex \"[0][1]overlay=x='60+4*n':y='50+2*n'\" -frames:v 30 "
        "-c:v libx264 -crf 8 -g 10 -bf 0 -pix_fmt yuv420p");
}

// Where the block's pixel (32, 32) is in frame n, in picture coordinates (origin bottom left,
// y up, y = height - 1 - row).
MCPoint truth(int n) { return {float(96 + 4 * n), float(kHeight - 1 - (84 + 2 * n))}; }

struct TrackerFixture : ::testing::Test {
    MCMovieTracker tracker;
    std::shared_ptr<plat::Movie> movie;
    void SetUp() override {
        std::string error;
        movie = plat::Movie::open(movingBlockMovie(), &error);
        ASSERT_TRUE(movie) << error;
        tracker.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
        tracker.setMovie(movie);
        ASSERT_EQ(tracker.movieTimebase()->timeCount(), uint32_t(kFrames));
    }
    EXTimeValue frameTime(int k) const { return tracker.movieTimebase()->timeAtIndex(uint32_t(k)); }
    std::shared_ptr<MCMovieProbe> probeAt(int frame, MCPoint p) {
        tracker.movieParser()->setCurrentTime(frameTime(frame));
        auto probe = tracker.addProbe(p, frameTime(frame));
        return probe;
    }
};

// What a tracking run shows, for a wait's failure.
std::string runState(const MCMovieTracker& tracker) {
    return std::string(tracker.isTracking() ? "tracking" : "not tracking") + (tracker.isWorkerRunning() ? ", its thread running" : ", no thread");
}

// Runs the tracking thread and serves its steps until it ends; the run's status, -1 (the test
// failed, saying how the run stood) when it does not end.
int runThreaded(MCMovieTracker& tracker, std::function<void(double)> onProgress = {},
                const std::source_location& where = std::source_location::current()) {
    int status = -1;
    auto finished = QObject::connect(&tracker, &MCMovieTracker::trackingFinished, [&](int s) { status = s; });
    QMetaObject::Connection progress;
    if (onProgress)
        progress = QObject::connect(&tracker, &MCMovieTracker::trackingProgress, onProgress);
    EXPECT_TRUE(tracker.startTracking());
    EXPECT_FALSE(tracker.startTracking());  // one run at a time
    tarvix_test::waitForEvents("the tracking run to end", [&] { return status != -1; }, [&] { return runState(tracker); },
                               tarvix_test::kStateWait, where);
    QObject::disconnect(finished);
    QObject::disconnect(progress);
    return status;
}

// Every record of every probe, for comparing runs.
std::vector<MCTrackedPosition> allRecords(const MCMovieTracker& tracker) {
    std::vector<MCTrackedPosition> out;
    for (const auto& probe : tracker.probes())
        for (size_t k = 0; k < probe->recordCount(); ++k)
            out.push_back(probe->record(k));
    return out;
}

bool sameRecords(const std::vector<MCTrackedPosition>& a, const std::vector<MCTrackedPosition>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].flags != b[i].flags || !(a[i].position == b[i].position) || !(a[i].forward == b[i].forward) ||
            !(a[i].backward == b[i].backward))
            return false;
    return true;
}

}  // namespace

// One reference at the start (one-way), at the end or in the middle: every other frame is
// tracked within one pixel, forward after the reference and backward before it.  Each pass
// starts from the reference's own picture (frames next to a midway reference are tracked from
// it, not from the last picture loaded), no pass works on a frame twice, and the backward
// steps read the decoded-frame cache instead of decoding a group of pictures per step.
TEST_F(TrackerFixture, OneReferenceIsFollowedWithinOnePixelFromAnyFrame) {
    struct Case {
        int reference;
        bool dualWay;
        int steps;               // visits of the run
        uint64_t maxDecoded;     // pictures decoded (0: not checked)
        uint64_t maxSeeks;
    } cases[] = {
        {0, false, kFrames, kFrames + 2, 2},
        {kFrames - 1, true, 2 * kFrames, kFrames + 10, 6},
        {12, true, 2 * kFrames, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("reference at frame " + std::to_string(c.reference));
        MCMovieTracker fresh;
        auto reader = plat::Movie::open(movingBlockMovie());
        ASSERT_TRUE(reader);
        fresh.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
        fresh.setMovie(reader);
        fresh.setDualWay(c.dualWay);
        fresh.movieParser()->setCurrentTime(frameTime(c.reference));
        auto probe = fresh.addProbe(truth(c.reference), frameTime(c.reference));
        fresh.trackProbes();  // on this thread: the steps run inline
        ASSERT_EQ(fresh.trackingStatus(), MCTrackingSucceeded);
        EXPECT_EQ(fresh.framesToTrack(), kFrames - 1);
        EXPECT_EQ(fresh.stepCount(), c.steps);
        EXPECT_EQ(fresh.duplicateCount(), c.reference == 0 ? 1 : 0);
        for (int n = 0; n < kFrames; ++n) {
            if (n == c.reference) continue;
            const int direction = n > c.reference ? MCTrackedPositionForward : MCTrackedPositionBackward;
            EXPECT_EQ(probe->record(uint32_t(n)).flags, MCTrackedPositionValid | direction) << n;
            MCPoint p = probe->trackedPositionAtTimeIndex(uint32_t(n));
            EXPECT_NEAR(p.x, truth(n).x, 1.0) << "frame " << n;
            EXPECT_NEAR(p.y, truth(n).y, 1.0) << "frame " << n;
        }
        // Everything was covered: nothing is left to track in either direction.
        EXPECT_FALSE(probe->forwardInvalidZone()->valueAtTime(frameTime(kFrames - 2)));
        if (c.maxDecoded) {
            EXPECT_LE(reader->stats().framesDecoded, c.maxDecoded);
            EXPECT_LE(reader->stats().seeks, c.maxSeeks);
        }
    }
}

TEST_F(TrackerFixture, TwoReferencesBlendBothPasses) {
    auto probe = probeAt(0, truth(0));
    tracker.movieParser()->setCurrentTime(frameTime(20));
    probe->setReferencePosition_atTime(truth(20), frameTime(20));
    testing::internal::CaptureStderr();
    tracker.trackProbes();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(tracker.trackingStatus(), MCTrackingSucceeded);
    // The frames a run visits twice by design are counted, not logged: nobody can act on them.
    EXPECT_EQ(logged.find("Duplicate image"), std::string::npos) << logged;
    // 28 frames forward (1-19, 21-29), 19 backward (19 down to 1).
    EXPECT_EQ(tracker.framesToTrack(), 28 + 19);
    EXPECT_EQ(tracker.stepCount(), 2 * kFrames);
    const double t0 = ex_time_value_to_seconds(frameTime(0)), t20 = ex_time_value_to_seconds(frameTime(20));
    for (int n : {1, 5, 10, 15, 19}) {
        const MCTrackedPosition& r = probe->record(uint32_t(n));
        ASSERT_EQ(r.flags, MCTrackedPositionValid | MCTrackedPositionForward | MCTrackedPositionBackward) << n;
        float f = float(1.0 - (t20 - ex_time_value_to_seconds(frameTime(n))) / (t20 - t0));
        EXPECT_EQ(r.position.x, r.backward.x * f + r.forward.x * (1.0f - f)) << n;
        EXPECT_EQ(r.position.y, r.backward.y * f + r.forward.y * (1.0f - f)) << n;
        EXPECT_NEAR(r.position.x, truth(n).x, 1.0) << n;
        EXPECT_NEAR(r.position.y, truth(n).y, 1.0) << n;
        if (n == 10) {
            EXPECT_FLOAT_EQ(f, 0.5f);
        }
    }
    // Frame 0 is visited again by the first step (its picture came with the start of the run);
    // that visit tracks nothing, so frame 1 above was tracked from frame 0's picture to its own.
    EXPECT_EQ(tracker.duplicateCount(), 1);
    // After the later reference only forward results exist.
    EXPECT_EQ(probe->record(25).flags, MCTrackedPositionValid | MCTrackedPositionForward);
    EXPECT_EQ(probe->record(25).position, probe->record(25).forward);
}

TEST_F(TrackerFixture, ThreadedRunEqualsInlineRunAndReportsProgress) {
    MCDocument document;
    // The document's own tracker, as the track command drives it.
    MCMovieTracker& docTracker = *document.tracker();
    ASSERT_TRUE(document.setMovie(movie));
    int moved = 0;
    QObject::connect(&document, &MCDocument::MCProbeMovedNotification, [&](QObject* p) {
        EXPECT_EQ(p, nullptr);
        ++moved;
    });
    for (MCMovieTracker* t : {&tracker, &docTracker}) {
        for (int i = 0; i < 3; ++i) {
            t->movieParser()->setCurrentTime(frameTime(10 * i));
            t->addProbe({float(truth(10 * i).x + i), truth(10 * i).y}, frameTime(0));
        }
    }
    tracker.trackProbes();
    std::vector<double> progress;
    ASSERT_EQ(runThreaded(docTracker, [&](double p) { progress.push_back(p); }), MCTrackingSucceeded);
    EXPECT_TRUE(sameRecords(allRecords(tracker), allRecords(docTracker)));
    EXPECT_GT(moved, kFrames);
    // 60 steps: progress after steps 0, 15, 30 and 45, rising, the document told.
    EXPECT_EQ(progress.size(), 4u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(document.progress(), 0.5);
    EXPECT_FALSE(docTracker.isTracking());
}

TEST_F(TrackerFixture, StoppingKeepsWhatWasTracked) {
    auto probe = probeAt(0, truth(0));
    int reports = 0;
    // The second progress report comes after step 15: stop there.
    int status = runThreaded(tracker, [&](double) {
        if (++reports == 2)
            tracker.setShouldStopTracking();
    });
    EXPECT_EQ(status, MCTrackingStopped);
    // The worker may have asked for step 16 before the report reached this thread.
    const int steps = tracker.stepCount();
    EXPECT_TRUE(steps == 16 || steps == 17) << steps;
    for (int n = 1; n < kFrames; ++n) {
        bool done = n < steps;
        EXPECT_EQ(probe->isTrackedPositionAtTime(frameTime(n), true), done) << n;
        EXPECT_EQ(probe->forwardInvalidZone()->valueAtTime(frameTime(n)), !done) << n;
    }
    // The next run tracks the rest.
    ASSERT_EQ(runThreaded(tracker), MCTrackingSucceeded);
    EXPECT_NEAR(probe->trackedPositionAtTimeIndex(kFrames - 1).x, truth(kFrames - 1).x, 1.0);
}

TEST_F(TrackerFixture, WalksEveryFrameEvenWithNothingMarked) {
    struct Case {
        bool dualWay;
        int steps;
    } cases[] = {{true, 2 * kFrames}, {false, kFrames}};
    for (const Case& c : cases) {
        tracker.setDualWay(c.dualWay);
        tracker.trackProbes();
        EXPECT_EQ(tracker.trackingStatus(), MCTrackingSucceeded);
        EXPECT_EQ(tracker.framesToTrack(), 0);
        EXPECT_EQ(tracker.stepCount(), c.steps);
        EXPECT_EQ(tracker.workedSteps(), 0);
    }
    // One-way: the backward zone stays marked.
    auto probe = probeAt(20, truth(20));
    tracker.trackProbes();
    EXPECT_TRUE(probe->backwardInvalidZone()->valueAtTime(frameTime(10)));
    EXPECT_FALSE(probe->forwardInvalidZone()->valueAtTime(frameTime(25)));
}

TEST_F(TrackerFixture, PositionsStayTenPixelsInsideThePicture) {
    // Probes on the flat background next to each edge: the first result is clamped, and whatever
    // the point tracker makes of the flat background later, every stored point lies 10 pixels
    // inside the picture.
    struct Case {
        MCPoint start;
        bool clampsX;
        float clamped;
    } cases[] = {
        {{3, 120}, true, 10},
        {{317, 120}, true, kWidth - 10},
        {{250, 2}, false, 10},
        {{250, 238}, false, kHeight - 10},
    };
    std::vector<std::shared_ptr<MCMovieProbe>> probes;
    for (const Case& c : cases)
        probes.push_back(probeAt(0, c.start));
    tracker.setDualWay(false);
    tracker.trackProbes();
    for (size_t i = 0; i < probes.size(); ++i) {
        MCPoint first = probes[i]->trackedPositionAtTimeIndex(1);
        EXPECT_EQ(cases[i].clampsX ? first.x : first.y, cases[i].clamped) << i;
        for (int n = 1; n < kFrames; ++n) {
            MCPoint p = probes[i]->trackedPositionAtTimeIndex(uint32_t(n));
            EXPECT_TRUE(p.x >= 10 && p.x <= kWidth - 10 && p.y >= 10 && p.y <= kHeight - 10) << i << " frame " << n;
        }
    }
}

TEST_F(TrackerFixture, NoMovieIsAStatusNotAnException) {
    struct Delegate : QObject, MCMovieTrackerDelegate {
        std::vector<int> heard;
        void trackerDidFinishTracking(MCMovieTracker* t) override { heard.push_back(t->trackingStatus()); }
    } delegate;
    MCMovieTracker empty;
    empty.setDelegate(&delegate);
    empty.trackProbes();  // inline
    EXPECT_EQ(empty.trackingStatus(), MCTrackingNoMovie);
    EXPECT_FALSE(empty.trackingError().empty());
    EXPECT_EQ(runThreaded(empty), MCTrackingNoMovie);  // across the thread hop
    EXPECT_FALSE(empty.isTracking());
    EXPECT_EQ(delegate.heard, (std::vector<int>{MCTrackingNoMovie, MCTrackingNoMovie}));

    // A saved document of 10 frames meets this 30-frame movie: refused, and the frame source is
    // left without a movie, so a run that follows has nothing to track.
    MCMovieTracker saved;
    auto ten = std::make_shared<EXTimebase>();
    for (int k = 0; k < 10; ++k)
        ten->appendTime(ex_time_value_make(600, 24 * k));
    saved.setLoadedTimebase(ten);
    try {
        saved.setMovie(movie);
        ADD_FAILURE() << "a movie with other frame times was accepted";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
    }
    EXPECT_FALSE(saved.movie());
    EXPECT_EQ(saved.loadedTimebase(), ten);
    EXPECT_EQ(runThreaded(saved), MCTrackingNoMovie);
}

TEST_F(TrackerFixture, ProbeListUndoSelectionAndKeys) {
    MCDocument document;
    MCMovieTracker& t = *document.tracker();
    ASSERT_TRUE(document.setMovie(movie));
    plat::UndoManager& undo = *document.undoManager();
    undo.setGroupsByEvent(false);

    undo.beginUndoGrouping();
    t.movieParser()->setCurrentTime(frameTime(5));
    auto a = t.addProbe({100, 100}, frameTime(0));
    undo.endUndoGrouping();
    undo.beginUndoGrouping();
    t.movieParser()->setCurrentTime(frameTime(12));
    auto b = t.addProbe({150, 100}, frameTime(0));
    undo.endUndoGrouping();
    EXPECT_EQ(a->name(), "Probe 1");
    EXPECT_EQ(b->name(), "Probe 2");

    t.selectProbeAtIndex(1);
    t.selectProbeAtIndex(1);  // already selected: no change
    t.selectProbeAtIndex(7);  // beyond the list: no change
    EXPECT_EQ(t.selectedProbeIndexes(), (std::set<size_t>{1}));
    EXPECT_EQ(t.firstSelectedProbe(), b);
    t.selectProbe(a.get());
    EXPECT_EQ(t.selectedProbeIndexes(), (std::set<size_t>{0}));

    // Keys around input time 0.3 s (frame 7.5): references at frames 5 and 12.
    document.setOutputTime(ex_time_value_make(1000, 300));
    EXPECT_TRUE(ex_time_value_equal(t.nextKeyTime(), frameTime(12)));
    EXPECT_TRUE(ex_time_value_equal(t.previousKeyTime(), frameTime(5)));
    document.setOutputTime(frameTime(20));
    EXPECT_TRUE(ex_time_value_equal(t.nextKeyTime(), document.inputTime()));

    // Removal keeps the probe's records; undo brings it back unchanged, in its place.
    t.removeObjectFromProbesAtIndex(0);
    EXPECT_EQ(t.probeCount(), 1);
    EXPECT_EQ(a->tracker(), nullptr);
    EXPECT_TRUE(t.selectedProbeIndexes().empty());
    undo.undo();
    ASSERT_EQ(t.probeCount(), 2);
    EXPECT_EQ(t.probes()[0], a);
    EXPECT_EQ(a->tracker(), &t);
    EXPECT_TRUE(a->isReferencePositionAtTime(frameTime(5)));
    undo.undo();  // the second addition
    undo.undo();  // the first addition
    EXPECT_EQ(t.probeCount(), 0);
}

TEST_F(TrackerFixture, ArchiveKeepsProbesSwitchAndTimebase) {
    auto owner = std::make_shared<MCMovieTracker>();
    owner->setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
    owner->setMovie(movie);
    owner->movieParser()->setCurrentTime(owner->movieTimebase()->timeAtIndex(4));
    auto probe = owner->addProbe({100, 80}, ex_time_value_zero());
    owner->setDualWay(false);
    owner->setPathSource(MCMoviePathSourceRelative);
    owner->setRelativeMoviePath("clip.mov");
    auto decoded = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(plat::CodablePtr(owner)))
                       .objectAs<MCMovieTracker>();
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->dualWay());
    EXPECT_EQ(decoded->pathSource(), MCMoviePathSourceRelative);
    decoded->setDocumentRootPath("/doc/Contents");
    EXPECT_EQ(decoded->savedMoviePath(), "/doc/Contents/clip.mov");
    EXPECT_EQ(decoded->aliasMoviePath(), movie->path());
    ASSERT_EQ(decoded->probeCount(), 1);
    EXPECT_TRUE(decoded->probes()[0]->isReferencePositionAtTime(decoded->movieTimebase()->timeAtIndex(4)));
    // The movie is given again later and must match the saved frame times.
    EXPECT_NO_THROW(decoded->setMovie(movie));
    EXPECT_FALSE(decoded->loadedTimebase());
    EXPECT_EQ(decoded->probes()[0]->recordCount(), size_t(kFrames));
}

TEST_F(TrackerFixture, TrackCommandOfTheDocument) {
    MCDocument document;
    EXPECT_FALSE(mc_trackProbes(&document));  // no movie
    ASSERT_TRUE(document.setMovie(movie));
    EXPECT_FALSE(mc_trackProbes(&document));  // no probe
    document.tracker()->movieParser()->setCurrentTime(frameTime(0));
    auto probe = document.tracker()->addProbe(truth(0), frameTime(0));

    struct Case {
        const char* what;
        bool stop;
        bool otherMovie;  // the document gets a 24-frame movie its probes do not describe
        MCTrackingStatus status;
    } cases[] = {
        {"stopped", true, false, MCTrackingStopped},
        {"to the end", false, false, MCTrackingSucceeded},
        {"probes of another movie", false, true, MCTrackingFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherMovie) {
            ASSERT_TRUE(document.setMovie(plat::Movie::open(tarvix_test::ffmpegFixture(
                "tracker-grey-moving-400x300.mov",
                "-f lavfi -i testsrc2=size=400x300:rate=25 -frames:v 24 -c:v libx264 -g 8 -bf 2 -pix_fmt yuv420p"))));
            ASSERT_EQ(document.tracker()->movieTimebase()->timeCount(), 24u);
        }
        const std::vector<MCTrackedPosition> before = allRecords(*document.tracker());
        std::vector<int> actions;
        auto connection = QObject::connect(&document, &MCDocument::actionTypeChanged, [&] { actions.push_back(document.actionType()); });
        std::vector<std::string> failures;
        ASSERT_TRUE(mc_trackProbes(&document, [&](const std::string& m) { failures.push_back(m); }));
        EXPECT_FALSE(mc_trackProbes(&document));  // one long operation at a time
        EXPECT_TRUE(document.isDocumentEdited());
        if (c.stop)
            mc_stopTracking(&document);
        EXPECT_TRUE(tarvix_test::waitForEvents("the run to end", [&] { return !actions.empty() && actions.back() == MCActionIdle; },
                                               [&] { return runState(*document.tracker()); }));
        QObject::disconnect(connection);
        EXPECT_EQ(actions, (std::vector<int>{MCActionTracking, MCActionIdle}));
        EXPECT_EQ(document.tracker()->trackingStatus(), c.status);
        if (c.status == MCTrackingFailed) {
            // Reported through the command, not thrown across the thread hop; nothing tracked.
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_FALSE(failures[0].empty());
            EXPECT_EQ(failures[0], document.tracker()->trackingError());
            EXPECT_TRUE(sameRecords(allRecords(*document.tracker()), before));
        } else {
            EXPECT_TRUE(failures.empty());
        }
        if (c.status == MCTrackingSucceeded) {
            EXPECT_NEAR(probe->trackedPositionAtTimeIndex(kFrames - 1).x, truth(kFrames - 1).x, 1.0);
        }
    }
}

TEST_F(TrackerFixture, MaskDisplayDimsWhatNoProbeSelects) {
    // Everything here is grey: only lightness tells the block (about 150) from the background
    // (32), so a threshold of 30 levels keeps the background out.
    probeAt(0, truth(0))->setSelDist(30);
    tracker.movieParser()->setCurrentTime(frameTime(0));
    plat::FilterImage plain = tracker.currentImage();
    tracker.setEditingMask(true);
    plat::FilterImage masked = tracker.currentImage();
    ASSERT_FALSE(masked.isNull());
    plat::FilterContext context;
    // The probe's block (selected, if not fully, by its blurred colour) stays well brighter
    // than it would be dimmed; the dark background far from it is dimmed.
    const cv::Vec4f onBlock = context.sample(masked, {truth(0).x + 0.5, truth(0).y + 0.5}),
                    block = context.sample(plain, {truth(0).x + 0.5, truth(0).y + 0.5});
    EXPECT_GT(onBlock[1], 1.5f * MCSelectionFilter::kDimmedLevel * block[1]);
    const cv::Vec4f background = context.sample(plain, {300.5, 20.5});
    EXPECT_NEAR(context.sample(masked, {300.5, 20.5})[1], background[1] * MCSelectionFilter::kDimmedLevel, 1e-3);
}

// The threads of this process (the tracker's worker and its frame pipeline among them).
int threadCount() { return int(tarvix_test::threadsOfThisProcess()); }

// Deleting a tracker during a run stops the run: its end step reports the stop, what was
// tracked stays in the probe, and no thread of the run is left.
TEST_F(TrackerFixture, ClosingDuringARunStopsItCleanly) {
    auto warmUp = probeAt(0, truth(0));
    tracker.trackProbes();  // a first run, inline, starts the process-wide pools it uses
    const int threadsBefore = threadCount();
    ASSERT_GT(threadsBefore, 0);

    auto* doomed = new MCMovieTracker;
    doomed->setMovie(movie);
    doomed->movieParser()->setCurrentTime(frameTime(0));
    auto probe = doomed->addProbe(truth(0), frameTime(0));
    int status = -1, progressReports = 0;
    QObject::connect(doomed, &MCMovieTracker::trackingFinished, [&](int s) { status = s; });
    // The event loop turns until the second report, which comes after step 15, and not one
    // event longer.
    QEventLoop loop;
    QObject::connect(doomed, &MCMovieTracker::trackingProgress, [&](double) {
        if (++progressReports == 2) loop.quit();
    });
    ASSERT_TRUE(doomed->startTracking());
    const auto untilTheReport = [&] {
        QTimer tick;
        tick.setSingleShot(true);
        QObject::connect(&tick, &QTimer::timeout, &loop, &QEventLoop::quit);
        tick.start(10);
        loop.exec();
    };
    ASSERT_TRUE(tarvix_test::waitFor("the second progress report", [&] { return progressReports >= 2; },
                                     [&] { return std::to_string(progressReports) + " reports, " + runState(*doomed); },
                                     tarvix_test::kStateWait, untilTheReport));
    ASSERT_EQ(progressReports, 2);
    // Serves the waiting worker, then joins it.
    tarvix_test::blockingWait("the closed tracker's thread to end", [&] { delete doomed; });
    EXPECT_EQ(status, int(MCTrackingStopped));
    EXPECT_EQ(threadCount(), threadsBefore);
    // The frames tracked before the stop keep their results; the run did not reach the end.
    int tracked = 0;
    for (uint32_t n = 1; n < uint32_t(kFrames); ++n)
        if (probe->record(n).flags & MCTrackedPositionValid) {
            EXPECT_NEAR(probe->record(n).position.x, truth(int(n)).x, 1.0) << n;
            ++tracked;
        }
    EXPECT_GE(tracked, 10);
    EXPECT_LT(tracked, kFrames - 1);
    EXPECT_FALSE(probe->record(uint32_t(kFrames - 1)).flags & MCTrackedPositionValid);
}
