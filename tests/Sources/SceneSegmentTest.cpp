// Scene segments, the document's scene-break and stabilise commands, and the guard that keeps
// the time still while a long operation runs.
#include "Sources/MCSceneSegment.h"

#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"

#include "EventWait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// 160 x 120, 25 fps, 40 frames of moving test pattern.
std::string movie40() {
    return tarvix_test::ffmpegFixture("scenes_160x120_40.mov",
                                      "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 40 -c:v libx264 "
                                      "-g 10 -pix_fmt yuv420p");
}

struct SceneTest : ::testing::Test {
    MCDocument doc;
    void withMovie() { ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie40()))); }
    EXTimeValue frame(uint32_t k) { return doc.tracker()->movieTimebase()->timeAtIndex(k); }
    void goTo(uint32_t k) { doc.setOutputTime(frame(k)); }
};

}  // namespace

TEST_F(SceneTest, SegmentValuesNotifyAndRefuseAZeroScale) {
    auto kept = std::make_shared<MCSceneSegment>();
    MCSceneSegment& segment = *kept;
    int posts = 0;
    QObject::connect(&doc, &MCDocument::MCSceneSegmentTransformDidChangeNotification, [&](QObject* object) {
        EXPECT_EQ(object, &segment);
        ++posts;
    });
    segment.setTx(0.25f);  // no document: nothing is posted
    EXPECT_EQ(posts, 0);
    doc.setSceneSegments({kept});  // the document forwards the changes of the segments it keeps
    segment.setTx(0.25f);  // same value
    EXPECT_EQ(posts, 0);
    segment.setTx(0.5f);
    segment.setAngle(std::nanf(""));
    segment.setAngle(std::nanf(""));  // NaN always counts as a change
    EXPECT_EQ(posts, 3);
    for (float bad : {0.0f, -2.0f, 1e-9f, std::nanf("")}) segment.setScale(bad);
    EXPECT_EQ(segment.scale(), 1.0f);
    EXPECT_EQ(posts, 3);
    segment.setScale(2.0f);
    EXPECT_EQ(posts, 4);

    // The archive keeps range and values; a scale of 0 reads back as 1.0.
    segment.setAngle(90);
    segment.setTimeRange(EXTimeRange::timeRangeWithStart_end(ex_time_value_make(25, 3), ex_time_value_make(25, 9)));
    auto copy = plat::KeyedUnarchiver::unarchivedValue(
                    plat::KeyedArchiver::archivedData(plat::CodablePtr(std::shared_ptr<MCSceneSegment>(
                        &segment, [](MCSceneSegment*) {}))))
                    .objectAs<MCSceneSegment>();
    ASSERT_TRUE(copy && copy->timeRange());
    EXPECT_EQ(copy->tx(), 0.5f);
    EXPECT_EQ(copy->angle(), 90.0f);
    EXPECT_EQ(copy->scale(), 2.0f);
    EXPECT_EQ(ex_time_value_compare(copy->timeRange()->end(), ex_time_value_make(25, 9)), 0);
    struct ZeroScale : plat::Codable {
        std::string archiveClassName() const override { return "MCSceneSegment"; }
        void encodeWithCoder(plat::KeyedArchiver& coder) const override { coder.encodeDouble(0, "MCSceneSegment_scale"); }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto zero = plat::KeyedUnarchiver::unarchivedValue(
                    plat::KeyedArchiver::archivedData(plat::CodablePtr(std::make_shared<ZeroScale>())))
                    .objectAs<MCSceneSegment>();
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->scale(), 1.0f);
    EXPECT_NE(copy->description().find("range=(0.120000,0.360000) tx=0.500000 ty=0.000000 angle=90.000000>"),
              std::string::npos)
        << copy->description();
}

// Defining and removing breaks keeps each scene's correction: the earlier part of a split
// scene keeps its segment, a merged scene keeps the earlier one.
TEST_F(SceneTest, BreaksRebuildTheSegments) {
    ASSERT_EQ(doc.sceneSegments().size(), 1u);  // one scene over all time, before any movie
    withMovie();
    auto first = doc.sceneSegments()[0];
    first->setTx(0.1f);
    EXPECT_EQ(doc.currentSceneSegment(), first);

    // The first frame already starts the first scene, the last starts none: nothing changes.
    goTo(0);
    EXPECT_FALSE(doc.defineSceneBreak());
    goTo(39);
    EXPECT_FALSE(doc.defineSceneBreak());
    EXPECT_TRUE(doc.sceneBreaks()->timeRangesForValue(true).empty());
    ASSERT_EQ(doc.sceneSegments().size(), 1u);

    goTo(10);
    EXPECT_TRUE(doc.validateCommand("defineSceneBreak:"));
    EXPECT_FALSE(doc.validateCommand("removeSceneBreak:"));
    EXPECT_TRUE(doc.toggleSceneBreak());
    EXPECT_TRUE(doc.hasSceneBreakAtCurrentTime());
    EXPECT_TRUE(doc.validateCommand("removeSceneBreak:"));
    ASSERT_EQ(doc.sceneSegments().size(), 2u);
    EXPECT_EQ(doc.sceneSegments()[0], first);
    EXPECT_EQ(doc.sceneSegments()[1]->tx(), 0.0f);
    EXPECT_EQ(doc.currentSceneSegment(), nullptr);  // a break frame belongs to no scene
    EXPECT_EQ(doc.sceneSegmentForInputTime(frame(11)), doc.sceneSegments()[1]);
    EXPECT_EQ(doc.sceneSegmentForInputTime(frame(9)), first);
    auto second = doc.sceneSegments()[1];
    second->setAngle(90);

    // A break on the next frame joins the first: the frames 10 and 11 belong to no scene.
    goTo(11);
    EXPECT_TRUE(doc.defineSceneBreak());
    EXPECT_EQ(doc.sceneBreaks()->timeRangesForValue(true).size(), 1u);
    ASSERT_EQ(doc.sceneSegments().size(), 2u);
    EXPECT_EQ(doc.sceneSegments()[1], second);
    EXPECT_TRUE(doc.removeSceneBreak());
    goTo(10);
    EXPECT_TRUE(doc.toggleSceneBreak());  // removes: back to one scene with the first segment
    ASSERT_EQ(doc.sceneSegments().size(), 1u);
    EXPECT_EQ(doc.sceneSegments()[0], first);
    EXPECT_EQ(first->tx(), 0.1f);
    EXPECT_EQ(doc.currentSceneSegment(), first);
}

// A stabiliser and segments read from a package replace the document's own and are wired.
TEST_F(SceneTest, ReadStabilizerAndSegmentsAreWired) {
    withMovie();
    auto read = std::make_shared<MCMovieStabilizer>();
    read->setSoftness(7);
    doc.setStabilizer(read);
    EXPECT_EQ(doc.stabilizer(), read.get());
    EXPECT_EQ(&read->owner(), static_cast<MCStabilizerOwner*>(&doc));
    EXPECT_EQ(read->movieParser(), doc.movieParser());
    EXPECT_EQ(read->sceneBreaks(), doc.sceneBreaks());
    EXPECT_EQ(read->tracker(), doc.sharedTracker());
    int progressed = 0;
    QObject::connect(&doc, &MCDocument::progressChanged, [&] { ++progressed; });
    ASSERT_TRUE(doc.stabilizeMovie());
    EXPECT_TRUE(tarvix_test::waitForEvents("the analysis to end", [&] { return !doc.isRunningLongOperation(); }, [&] {
        return "the analysis runs, at " + std::to_string(doc.progress());
    }));
    EXPECT_GT(progressed, 0);

    auto early = std::make_shared<MCSceneSegment>(), late = std::make_shared<MCSceneSegment>();
    early->setTimeRange(EXTimeRange::timeRangeWithStart_end(ex_time_value_negative_infinity(), frame(20)));
    late->setTimeRange(EXTimeRange::timeRangeWithStart_end(frame(21), ex_time_value_positive_infinity()));
    auto old = doc.sceneSegments()[0];
    goTo(30);
    doc.setSceneSegments({early, late});
    // Only the segments the document keeps have their changes forwarded, each once however
    // often it was handed over.
    doc.setSceneSegments({early, late});
    std::vector<QObject*> posted;
    QObject::connect(&doc, &MCDocument::MCSceneSegmentTransformDidChangeNotification,
                     [&](QObject* object) { posted.push_back(object); });
    old->setTx(0.125f);
    late->setTx(0.125f);
    EXPECT_EQ(posted, std::vector<QObject*>{late.get()});
    EXPECT_EQ(doc.currentSceneSegment(), late);
}

// The manual transform takes the segment's correction: an angle of 90 turns every frame of its
// scene by a quarter turn, its offset is a fraction of the picture, its scale divides.
TEST_F(SceneTest, ManualTransformTakesTheSegmentCorrection) {
    withMovie();
    MCMovieStabilizer* stabilizer = doc.stabilizer();
    stabilizer->setStabilizationMode(MCStabilizationManual);
    auto segment = doc.sceneSegments()[0];
    segment->setAngle(90);
    segment->setTx(0.5f);
    segment->setScale(2);
    MCAffineTransform t = stabilizer->manualStabilizeTransformAtTimeIndex(5, 7);
    EXPECT_NEAR(t.rotation, -std::numbers::pi / 2, 1e-6);
    // Offset (80, 0) turned by -90 degrees and subtracted.
    EXPECT_NEAR(t.translation[0], 0, 1e-4);
    EXPECT_NEAR(t.translation[1], 80, 1e-4);
    EXPECT_DOUBLE_EQ(t.scale, 0.5);
}

// Without a movie the stabilise, scene-break and reset commands are disabled; while a long
// operation runs they are too, playback stops, the time stays and the picture is the one kept.
TEST_F(SceneTest, CommandsAndTheLongOperationGuard) {
    for (const char* action : {"stabilizeMovie:", "defineSceneBreak:", "removeSceneBreak:", "toggleSceneBreak:",
                               "resetTracking:", "trackProbes:", "stopProgress:"})
        EXPECT_FALSE(doc.validateCommand(action)) << action;
    EXPECT_FALSE(doc.stabilizeMovie());
    EXPECT_FALSE(doc.defineSceneBreak());
    EXPECT_FALSE(doc.resetTracking());
    withMovie();
    for (const char* action : {"stabilizeMovie:", "defineSceneBreak:", "toggleSceneBreak:", "resetTracking:"})
        EXPECT_TRUE(doc.validateCommand(action)) << action;

    const QString intro = doc.analysisText();
    goTo(5);
    auto shown = doc.fastRetimedImage();
    ASSERT_TRUE(shown);
    doc.play();
    EXPECT_TRUE(doc.isPlaying());
    bool finished = false;
    ASSERT_TRUE(doc.stabilizeMovie([&] { finished = true; }));
    EXPECT_FALSE(doc.isPlaying());
    EXPECT_TRUE(doc.isRunningLongOperation());
    EXPECT_EQ(doc.actionType(), int(MCActionStabilizing));
    EXPECT_FALSE(doc.stabilizeMovie());  // one long operation at a time
    for (const char* action : {"stabilizeMovie:", "defineSceneBreak:", "resetTracking:", "nextFrame:"})
        EXPECT_FALSE(doc.validateCommand(action)) << action;
    EXPECT_TRUE(doc.validateCommand("stopProgress:"));
    doc.play();
    EXPECT_FALSE(doc.isPlaying());
    doc.setOutputTime(frame(20));
    doc.nextFrame();
    EXPECT_EQ(ex_time_value_compare(doc.outputTime(), frame(5)), 0);
    EXPECT_EQ(doc.fastRetimedImage(), shown);
    ASSERT_TRUE(tarvix_test::waitForEvents("the analysis to finish", [&] { return finished; }, [&] {
        return std::string(doc.isRunningLongOperation() ? "the analysis runs" : "no long operation") + ", at " + std::to_string(doc.progress());
    }));
    EXPECT_FALSE(doc.isRunningLongOperation());
    EXPECT_TRUE(doc.stabilizer()->preprocessingComplete());
    EXPECT_EQ(ex_time_value_compare(doc.movieParser()->currentTime(), frame(5)), 0);
    EXPECT_NE(doc.analysisText(), intro);
    doc.nextFrame();
    EXPECT_EQ(ex_time_value_compare(doc.outputTime(), frame(6)), 0);

    // The stabilised switch is the stabiliser's, and undoable.
    int announced = 0;
    QObject::connect(&doc, &MCDocument::stabilizedChanged, [&] { ++announced; });
    doc.setStabilized(true);
    EXPECT_TRUE(doc.stabilizer()->stabilized());
    ASSERT_TRUE(doc.undoManager()->canUndo());
    doc.undoManager()->undo();
    EXPECT_FALSE(doc.stabilized());
    EXPECT_EQ(announced, 2);
}

// Closing a document during an analysis stops it: its threads end (joined by the document when
// nothing else holds the stabiliser), what was analysed stays, and its completion no longer
// reaches the document.
TEST_F(SceneTest, ClosingDuringAnAnalysisEndsItCleanly) {
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "stabiliser held elsewhere" : "stabiliser owned by the document alone");
        std::shared_ptr<MCMovieStabilizer> stabilizer;
        std::weak_ptr<MCMovieStabilizer> watch;
        bool completed = false;
        {
            auto closing = std::make_unique<MCDocument>();
            ASSERT_TRUE(closing->setMovieWithFilename(QString::fromStdString(movie40())));
            watch = closing->sharedStabilizer();
            if (held) stabilizer = closing->sharedStabilizer();
            ASSERT_TRUE(closing->stabilizeMovie([&] { completed = true; }));
            MCMovieStabilizer* running = closing->stabilizer();
            ASSERT_TRUE(tarvix_test::waitForEvents("the first pair to be analysed", [&] { return running->progress() > 0; }, [&] {
                return std::string(running->isProcessing() ? "processing" : "not processing") + ", no progress";
            }));
            closing->windowWillClose();
            tarvix_test::blockingWait("the closed document to end", [&] { closing.reset(); });
        }
        if (!held) {
            EXPECT_TRUE(watch.expired());  // destroyed with its threads joined
            QCoreApplication::processEvents();
            EXPECT_FALSE(completed);
            continue;
        }
        EXPECT_TRUE(tarvix_test::waitForEvents("the stopped analysis to end", [&] { return !stabilizer->isProcessing(); }, [&] {
            return "processing at " + std::to_string(stabilizer->progress());
        }));
        EXPECT_FALSE(stabilizer->isAnalysisThreadRunning());
        EXPECT_FALSE(completed);
        ASSERT_EQ(stabilizer->recordCount(), 40u);
        EXPECT_TRUE(stabilizer->frameData()[0].processed.load());
    }
}
