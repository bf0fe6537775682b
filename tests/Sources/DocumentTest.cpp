/*
 * Runs the movie document against a small ffmpeg-made clip and checks time snapping, playback,
 * undo, geometry, export paths and the signals it sends. Most tests build their own MCDocument,
 * open the clip and drive the document through its setters; a replaceable clock stands in for real
 * time, and two recorders stand in for the window layer and list the calls that reach them. Tests
 * of the application controller and the user defaults work on process-wide objects instead, so
 * they close their documents or remove their values before they end. One further test, built when
 * TARVIX_BINARY is defined, starts the real program as a child process.
 */
#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCInterface.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCTrackedPosition.h"
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXTime.h"

#include "Ostrel/EXTimebase.h"
#include "platform/EXException.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "Sources/MCMovieProbe.h"

#include "Ostrel/EXStringCategories.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QMetaProperty>
#include <QSignalMapper>
#include <QStandardPaths>

#include "EventWait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <thread>
#include <unistd.h>

namespace {

// 640x480, 25 fps, 50 frames: frame k starts at k/25 s; the movie's duration in the editor is the
// start of its last frame, 1.96 s.
std::string movie640() {
    // The option -g 10 limits the distance between key frames to ten, so most frames of the clip
    // can be decoded only by way of earlier ones, as in ordinary footage.
    return tarvix_test::ffmpegFixture(
        "doc_640x480_25.mov",
        "-f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 50 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

// Turns rational time values into doubles for comparison; hence the small tolerances wherever the
// expected value, such as 0.04, has no exact binary form.
double seconds(EXTimeValue t) { return ex_time_value_to_seconds(t); }

// The standard user defaults of this process live in Qt's test folder, not in the user's own.
const bool settingsInTestFolder = [] {
    // This lambda runs while the file's static objects are initialised, before any test body here
    // can read or write the defaults. The variable exists for that side effect; its value is not
    // used.
    tarvix_test::homeOfThisProcess();
    QStandardPaths::setTestModeEnabled(true);
    return true;
}();

// The names of the document's properties whose notify signal fired while `action` ran.
std::set<std::string> notifiedKeys(MCDocument& doc, const std::function<void()>& action) {
    // Declared before `scope`, so it outlives the mappers whose lambdas write into it by
    // reference.
    std::set<std::string> fired;
    // Parent of the mappers made below. Its destruction on return deletes them and with them their
    // connections, so nothing stays attached to the document after the call.
    QObject scope;
    const QMetaObject* meta = doc.metaObject();
    const QMetaObject& mapperMeta = QSignalMapper::staticMetaObject;
    // The notify signals are known only at run time, as QMetaMethod values, so the slot has to be
    // looked up in the same form. The signature "map()" picks the overload without arguments,
    // which finds its text through the sender.
    const QMetaMethod map = mapperMeta.method(mapperMeta.indexOfSlot("map()"));
    // Starting at propertyOffset() leaves out inherited properties, such as QObject's objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        QMetaProperty property = meta->property(i);
        if (!property.hasNotifySignal()) continue;
        // A mapper holds one string per sender, and the sender is the document every time. One
        // shared mapper would therefore report just the last name set; one per property also lets
        // several properties share a notify signal and still be reported separately.
        auto* mapper = new QSignalMapper(&scope);
        mapper->setMapping(&doc, QString::fromLatin1(property.name()));
        QObject::connect(&doc, property.notifySignal(), mapper, map);
        QObject::connect(mapper, &QSignalMapper::mappedString,
                         [&fired](const QString& name) { fired.insert(name.toStdString()); });
    }
    // The connections are direct, so names are collected while the action runs. A signal sent
    // later from the event loop is not counted.
    action();
    return fired;
}

// The window layer as the document sees it: every call is written down.
struct RecordingViews final : MCDocumentViews {
    std::vector<std::string> calls;
    // Attaching and detaching get different texts, so a test can tell a closing window from a
    // loading one.
    void setDocument(MCDocument* d) override { calls.push_back(d ? "canvas" : "canvas(nil)"); }
    void updateLayersAnimate(bool animate) override { calls.push_back(animate ? "layers(animate)" : "layers"); }
    void redrawContent() override { calls.push_back("redraw"); }
    void showTemporaryHelpMessage(const QString& text) override { calls.push_back("help " + text.toStdString()); }
    void hideHelpMessage() override { calls.push_back("hideHelp"); }
    void showWelcomeAnimation() override { calls.push_back("welcome"); }
    void setWindowSizeFromContent() override { calls.push_back("resize"); }
    void setTimeLineDocument(MCDocument* d) override { calls.push_back(d ? "timeline" : "timeline(nil)"); }
    void setTimeLineNeedsDisplay() override { calls.push_back("timelineDisplay"); }
    // Hands over the list and leaves an empty one behind, so a check sees just the calls made
    // since the previous take().
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// Puts itself in place as the shared window layer for as long as it lives. The destructor installs
// null, not the layer that was there before, so two of these must not overlap. Tests declare it
// ahead of their documents, so that it is destroyed after them.
struct RecordingWindows final : MCSharedWindows {
    std::vector<std::string> calls;
    RecordingWindows() { MCSharedWindows::install(this); }
    ~RecordingWindows() override { MCSharedWindows::install(nullptr); }
    void showInspector() override { calls.push_back("inspector"); }
    void closeInspector() override { calls.push_back("closeInspector"); }
    void updateSpeedEditorChannelView() override { calls.push_back("speedEditor"); }
    void closeSpeedEditor() override { calls.push_back("closeSpeedEditor"); }
    void showLibrary() override { calls.push_back("library"); }
    void closeLibrary() override { calls.push_back("closeLibrary"); }
    // Records that an error was shown but drops its texts; a test that expects no message compares
    // with an empty list.
    void showError(const QString&, const QString&) override { calls.push_back("error"); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// Holds no state and does no set-up. Whatever a test leaves in the shared application controller
// or the user defaults is seen by later tests in the same process.
struct DocumentTest : ::testing::Test {};

}  // namespace

// Follows a document from its initial values to its first movie, then opens the same movie with a
// pending path set, where the initial crop frame has to survive.
TEST_F(DocumentTest, NewDocumentAndItsFirstMovie) {
    MCDocument doc;
    EXPECT_EQ(doc.cropFrame(), QRectF(50, 50, 100, 200));
    EXPECT_EQ(ex_time_value_compare(doc.outputTime(), ex_time_value_zero()), 0);
    EXPECT_EQ(doc.mode(), MCFocusMode);
    EXPECT_FALSE(doc.hasMovie());
    EXPECT_TRUE(doc.startTimeString().isEmpty());
    EXPECT_FALSE(doc.isDocumentEdited());

    // Connected before the movie is opened, since the signal is sent during that call. The test
    // asks for at least one signal, not an exact number.
    int hasMovieSignals = 0;
    QObject::connect(&doc, &MCDocument::hasMovieChanged, [&] { ++hasMovieSignals; });
    QString error;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640()), &error)) << error.toStdString();
    EXPECT_TRUE(doc.hasMovie());
    EXPECT_GT(hasMovieSignals, 0);
    // The first movie replaces the initial crop frame by the picture inset by 8 on each side: 640
    // - 16 = 624 and 480 - 16 = 464.
    EXPECT_EQ(doc.cropFrame(), QRectF(8, 8, 624, 464));
    EXPECT_FALSE(doc.isDocumentEdited());  // nothing to save yet: the movie is on disk
    EXPECT_EQ(doc.sourceSize(), QSizeF(640, 480));
    EXPECT_NEAR(seconds(doc.outputDuration()), 1.96, 1e-9);
    EXPECT_TRUE(doc.outputFilePath().endsWith(".mov"));

    // A movie opened on behalf of a package being read leaves crop frame and change count alone.
    MCDocument pending;
    pending.setPendingMoviePath(QString::fromStdString(movie640()));
    ASSERT_TRUE(pending.setMovieWithFilename(QString::fromStdString(movie640())));
    EXPECT_EQ(pending.cropFrame(), QRectF(50, 50, 100, 200));
    EXPECT_FALSE(pending.isDocumentEdited());
}

// Both refusals have to arrive as a false result with a message, and leave the document without a
// movie. The first file cannot be read as a movie at all; the second is sound but does not fit the
// document.
TEST_F(DocumentTest, UnusableFilesAndMismatchingMoviesAreReportedNotThrown) {
    MCDocument doc;
    QString error;
    std::string bogus = tarvix_test::scratchDir() + "/not-a-movie.mov";
    FILE* f = std::fopen(bogus.c_str(), "w");
    std::fputs("garbage", f);
    std::fclose(f);
    EXPECT_FALSE(doc.setMovieWithFilename(QString::fromStdString(bogus), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(doc.hasMovie());

    // A saved document whose frames lie elsewhere refuses the movie with a message.
    doc.tracker()->setLoadedTimebase(EXTimebase::timebaseWithPeriod(ex_time_value_make(30, 1)));
    // The first refusal left its text here; without clearing it, the check below would pass even
    // if no new message were written.
    error.clear();
    // The two macros are nested to check both things in one call: no exception gets out, and the
    // result is false. Frames 1/30 s apart do not coincide with the movie's, which are 1/25 s
    // apart.
    EXPECT_NO_THROW(EXPECT_FALSE(doc.setMovieWithFilename(QString::fromStdString(movie640()), &error)));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(doc.hasMovie());
    // The refused movie does not overwrite the loaded timebase; the document still knows which
    // frame times it was saved with.
    EXPECT_TRUE(doc.tracker()->loadedTimebase());
}

// Without retiming, a requested time moves to the nearest frame start and is held between 0 and
// 1.96 s. With retiming on, the output time is kept as asked and snapping shows only in the input
// time.
TEST_F(DocumentTest, OutputTimeSnapsAndClamps) {
    MCDocument empty;
    EXPECT_EQ(seconds(empty.inputDuration()), 0.0);
    // Written as try and catch because EXPECT_THROW would check the type alone, while here the
    // exception's name matters too.
    try {
        empty.snappedInputTime();
        ADD_FAILURE() << "no movie timebase, no snapped time";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
    }

    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    // Frame starts lie 0.04 s apart. A request of 0.05 s is 1.25 frames and goes down to frame 1
    // at 0.04 s; 0.061 s is 1.525 frames and goes up to frame 2 at 0.08 s. Requests of -1 s and 9
    // s end at the first and the last frame.
    struct Case {
        double requested;
        double expected;
    } cases[] = {{-1.0, 0.0}, {0.05, 0.04}, {0.061, 0.08}, {1.0, 1.0}, {9.0, 1.96}};
    for (const auto& c : cases) {
        // With 10000 units to the second, 0.061 s is exactly 610 units, so the conversion does not
        // push a request across the middle between two frames.
        doc.setOutputTime(ex_time_value_from_seconds(10000, c.requested));
        EXPECT_NEAR(seconds(doc.outputTime()), c.expected, 1e-9) << c.requested;
    }
    // An undefined time is taken as 0 and is not stored as it is.
    doc.setOutputTime(ex_time_value_undefined());
    EXPECT_EQ(seconds(doc.outputTime()), 0.0);

    // With retiming on (a flat speed curve) the requested time is kept exactly.
    doc.setUsesRetiming(true);
    doc.setOutputTime(ex_time_value_from_seconds(10000, 0.05));
    EXPECT_NEAR(seconds(doc.outputTime()), 0.05, 1e-9);
    // With a flat curve the input time equals the output time, 0.05 s, and its nearest source
    // frame starts at 0.04 s.
    EXPECT_NEAR(seconds(doc.snappedInputTime()), 0.04, 1e-9);
    auto timebase = doc.outputTimebase();
    ASSERT_TRUE(timebase);
    EXPECT_NEAR(seconds(timebase->period()), 24.0 / 600.0, 1e-12);  // the movie's own 25 fps

    // Frame stepping on the output timebase; nothing at the ends.
    doc.setUsesRetiming(false);
    doc.setOutputTime(ex_time_value_zero());
    // At the first frame there is nothing to step back to, so the time stays at 0; the step
    // forward at 1.96 s below stays put in the same way.
    doc.previousFrame();
    EXPECT_EQ(seconds(doc.outputTime()), 0.0);
    doc.nextFrame();
    EXPECT_NEAR(seconds(doc.outputTime()), 0.04, 1e-9);
    doc.setOutputTime(ex_time_value_from_seconds(1000, 1.96));
    doc.nextFrame();
    EXPECT_NEAR(seconds(doc.outputTime()), 1.96, 1e-9);
}

// Drives playback in two ways: first by calling incrementGlobalTime() by hand with a clock the
// test moves, then through the document's own timer.
TEST_F(DocumentTest, PlaybackFollowsTheClockReachesTheEndAndStops) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    // The document's clock reads this variable, so time passes just when the test adds to it and
    // the expected positions do not depend on the speed of the machine.
    double now = 100.0;
    doc.setClock([&] { return now; });
    doc.setOutputTime(ex_time_value_from_seconds(1000, 1.0));
    doc.play();
    EXPECT_TRUE(doc.isPlaying());
    // 1.0 s plus 0.5 s is 1.5 s, or 37.5 frames. That rounds up to frame 38, which starts at 1.52
    // s.
    now += 0.5;
    doc.incrementGlobalTime();
    EXPECT_NEAR(seconds(doc.outputTime()), 1.52, 1e-9);  // 1.5 s lies half way: the later frame
    // Another 0.7 s brings the position to about 2.2 s, beyond the end at 1.96 s.
    now += 0.7;
    doc.incrementGlobalTime();  // past the end: back to 0 and stopped
    EXPECT_EQ(seconds(doc.outputTime()), 0.0);
    EXPECT_FALSE(doc.isPlaying());

    // An explicit time change stops playback at the next tick.
    doc.play();
    doc.setOutputTime(ex_time_value_from_seconds(1000, 0.4));
    doc.incrementGlobalTime();
    EXPECT_FALSE(doc.isPlaying());
    EXPECT_NEAR(seconds(doc.outputTime()), 0.4, 1e-9);

    // The ticks come from the document's own timer: the clock runs past the end while the event
    // loop turns, and playback returns to 0 and stops by itself.
    doc.play();
    int ticks = 0;
    // The clock advances inside the handler, when the document announces a new time. Progress is
    // thus tied to the announcements and not to how quickly the timer fires; `ticks` counts
    // announcements, not timer events.
    QObject::connect(&doc, &MCDocument::outputTimeChanged, [&] {
        ++ticks;
        now += 0.5;
    });
    EXPECT_TRUE(tarvix_test::waitForEvents("the playback to stop at the end", [&] { return !doc.isPlaying(); }, [&] {
        return std::to_string(ticks) + " ticks, at " + std::to_string(seconds(doc.outputTime())) + " s";
    }));
    // The four are 0.9, 1.4 and 1.9 s, each moved to a frame start, and then 0. The bound is a
    // minimum, so a further announcement does no harm.
    EXPECT_GE(ticks, 4);  // 0.4 s to 1.96 s in steps of 0.5 s, then the return to 0
    EXPECT_EQ(seconds(doc.outputTime()), 0.0);

    // A document without a movie has no end to play to: playback stops at once.
    MCDocument empty;
    empty.play();
    EXPECT_FALSE(empty.isPlaying());
}

// Four setters make four undo steps, which are taken back in reverse order and then redone in the
// order they were made.
TEST_F(DocumentTest, SwitchesUndoAndRedo) {
    MCDocument doc;
    auto* undo = doc.undoManager();
    // With grouping by event off, each undo() below takes back one setter. The four changes are
    // made without a turn of the event loop, so grouping by event could join them into one step.
    undo->setGroupsByEvent(false);
    doc.setRotation(1);
    doc.setHorizontalFlip(true);
    doc.setVerticalFlip(true);
    doc.setCropped(true);
    doc.setRotation(5);  // modulo 4: unchanged, nothing registered
    EXPECT_EQ(doc.rotation(), 1);

    // This first undo also proves that setRotation(5) registered nothing: had it done so, the step
    // would have been spent on the rotation and cropping would still be on.
    undo->undo();
    EXPECT_FALSE(doc.cropped());
    undo->undo();
    EXPECT_FALSE(doc.verticalFlip());
    undo->undo();
    EXPECT_FALSE(doc.horizontalFlip());
    undo->undo();
    EXPECT_EQ(doc.rotation(), 0);
    EXPECT_FALSE(undo->canUndo());
    undo->redo();
    EXPECT_EQ(doc.rotation(), 1);
    undo->redo();
    EXPECT_TRUE(doc.horizontalFlip());
    undo->redo();
    EXPECT_TRUE(doc.verticalFlip());
    undo->redo();
    EXPECT_TRUE(doc.cropped());
    EXPECT_FALSE(undo->canRedo());
    undo->undo();  // what a redo registers is undone again
    EXPECT_FALSE(doc.cropped());

    // The crop frame registers no undo; emptied fields read 0 / 1.
    doc.setCropFrame(QRectF(1, 2, 3, 4));
    // An empty value puts the origin at 0 but the size at 1, so the crop frame keeps some height.
    // Of (1, 2, 3, 4) the x becomes 0 and the height 1, while y and width stay.
    doc.setCropOriginX(std::nullopt);
    doc.setCropSizeHeight(std::nullopt);
    EXPECT_EQ(doc.cropFrame(), QRectF(0, 2, 3, 1));
}

// The text is minutes, seconds and milliseconds, with a minus sign when it shows remaining time.
// Rounding to whole milliseconds comes before the split: 59.9996 s becomes 60000 ms and so
// 01:00:000, not 59 seconds with 1000 ms.
TEST_F(DocumentTest, TimeStrings) {
    struct Case {
        double seconds;
        bool remaining;
        const char* text;
    } cases[] = {{75.5, false, "01:15:500"}, {10.0, true, "-00:10:000"}, {0.0, false, "00:00:000"},
                 {59.9996, false, "01:00:000"}, {12.3456, false, "00:12:346"}};
    for (const auto& c : cases)
        EXPECT_EQ(MCDocument::formatTimeString(c.seconds, c.remaining).toStdString(), c.text) << c.seconds;
}

// Checks the mapping from source to target with single points, then the render sizes, then how a
// window size is fitted to the picture's proportions and the screen.
TEST_F(DocumentTest, PictureGeometry) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    doc.setRotation(1);
    // An odd number of quarter turns swaps width and height.
    EXPECT_EQ(doc.uncroppedRenderSize(), QSizeF(480, 640));
    QTransform t = doc.targetFromSourceTranform();
    // Rotation 1 takes (x, y) to (480 - y, x). Two opposite corners are enough to show both the
    // turn and the shift that brings the picture back to non-negative coordinates.
    EXPECT_EQ(t.map(QPointF(0, 0)), QPointF(480, 0));
    EXPECT_EQ(t.map(QPointF(640, 480)), QPointF(0, 640));
    doc.setRotation(3);
    // Rotation 3 takes (x, y) to (y, 640 - x), so (10, 20) lands on (20, 630).
    EXPECT_EQ(doc.targetFromSourceTranform().map(QPointF(10, 20)), QPointF(20, 630));
    doc.setRotation(0);
    doc.setHorizontalFlip(true);
    // The horizontal flip mirrors x within the width of 640: 640 - 10 = 630, and y stays.
    EXPECT_EQ(doc.targetFromSourceTranform().map(QPointF(10, 20)), QPointF(630, 20));

    doc.setCropFrame(QRectF(8, 8, 300, 200));
    doc.setCropped(true);
    doc.setRotation(1);
    // The crop frame is given in unrotated coordinates, so its 300 by 200 comes out as 200 by 300
    // after the quarter turn.
    EXPECT_EQ(doc.croppedRenderSize(), QSizeF(200, 300));

    doc.setRotation(0);
    // On a 1440 by 900 screen the content may take 1424 by 880. The crop of 300 by 200 is still
    // switched on here, yet the expected proportions are those of the full picture, 640 to 480.
    QSizeF content = doc.fixedContentSizeForSize(QSizeF(4000, 3000), QSizeF(1440, 900));
    EXPECT_NEAR(content.height(), 880, 1e-9);  // 1424 wide would be 1068 high: the height limits
    EXPECT_NEAR(content.width(), 880 * 640.0 / 480.0, 1e-9);
    // A request that is too small is raised to a width of 480, and the height follows from the
    // proportions: 480 * 3 / 4 = 360.
    EXPECT_EQ(doc.fixedContentSizeForSize(QSizeF(100, 100), QSizeF(1440, 900)), QSizeF(480, 360));
    EXPECT_EQ(doc.fixedContentSizeForSize(QSizeF(800, 0), QSizeF(0, 0)), QSizeF(800, 600));  // no screen
}

// An opened file goes into the current document if that is empty and has no pending movie;
// otherwise a new document is made. The counts below rely on the shared controller having no
// documents at the start.
TEST_F(DocumentTest, ApplicationRoutesOpenedMovies) {
    auto& controller = MCApplicationController::sharedAppController();
    auto& documents = controller.documentController();
    MCDocument* empty = documents.newDocument();
    ASSERT_TRUE(controller.openFile(QString::fromStdString(movie640())));
    EXPECT_EQ(documents.documents().size(), 1u);
    EXPECT_TRUE(empty->hasMovie());
    EXPECT_TRUE(controller.validateCommand("showInspector:"));

    ASSERT_TRUE(controller.openFile(QString::fromStdString(movie640())));  // current one is full
    EXPECT_EQ(documents.documents().size(), 2u);

    // This document has no movie but is waiting for one, so the next file must not land in it: two
    // documents, this one and a new one make four.
    MCDocument* waiting = documents.newDocument();
    waiting->setPendingMoviePath("/somewhere/package-movie.mov");
    ASSERT_TRUE(controller.openFile(QString::fromStdString(movie640())));
    EXPECT_EQ(documents.documents().size(), 4u);
    EXPECT_FALSE(waiting->hasMovie());

    QString error;
    EXPECT_FALSE(controller.openFile("/nonexistent/file.mov", &error));
    EXPECT_FALSE(error.isEmpty());

    // Without the pending path the document counts as empty, and closing the empty ones brings the
    // number from four down to three.
    waiting->setPendingMoviePath(QString());
    controller.closeEmptyDocuments();
    EXPECT_EQ(documents.documents().size(), 3u);
    // The loop runs over a copy, because closing a document changes the controller's own list.
    // Closing them also leaves the shared controller clean for later tests.
    for (MCDocument* d : std::vector<MCDocument*>(documents.documents())) documents.closeDocument(d);
    EXPECT_FALSE(controller.validateCommand("showInspector:"));
}

#ifdef TARVIX_BINARY
// Starts the built program on the clip, follows its log until a document is open, sends SIGTERM
// and expects an orderly exit with status 0.
TEST(Application, OpensAMovieAndQuitsOnSigterm) {
    std::string movie = movie640();
    std::string log = tarvix_test::scratchDir() + "/tarvix.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child alone, after the fork. The offscreen platform lets the program run on a
        // machine without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The redirected stderr survives the exec, so the parent can read what the program logs
        // from the file.
        FILE* out = freopen(log.c_str(), "w", stderr);
        (void)out;
        execl(TARVIX_BINARY, TARVIX_BINARY, movie.c_str(), (char*)nullptr);
        // Reached just when execl fails. _exit leaves out the exit handlers and buffered output
        // copied from the test process, which would otherwise run or appear twice; 127 is the
        // shell's customary status for a command that could not be run.
        _exit(127);
    }
    // Wait for the movie to be opened into the one document, then ask the application to quit.
    std::string text;
    EXPECT_TRUE(tarvix_test::waitFor("the application to open the movie", [&] {
        // The whole log is read again on each poll, and `text` lives outside the lambda so that
        // the failure messages can quote its latest content.
        auto bytes = tarvix_test::readFile(log);
        text.assign(bytes.begin(), bytes.end());
        return text.find("documents open:") != std::string::npos;
    }, [&] { return "the log \"" + text + "\""; }, tarvix_test::kStateWait, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }));
    EXPECT_NE(text.find("opened " + movie), std::string::npos) << text;
    EXPECT_NE(text.find("documents open: 1\n"), std::string::npos) << text;
    kill(pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, so the wait can time out instead of
    // blocking. Once it returns the pid, the child is reaped and `status` is filled.
    if (!tarvix_test::waitFor("the application to quit on SIGTERM", [&] { return waitpid(pid, &status, WNOHANG) == pid; },
                              [] { return std::string("it still runs"); })) {
        // A program that ignores SIGTERM is killed and then reaped, so neither a process nor a
        // zombie outlives the test. The early return leaves out the checks below, as the status
        // would then describe the kill.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return;
    }
    // True when the process ended by exiting. A program that did not handle SIGTERM would be ended
    // by the signal itself and fail here.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// When the curve changes under retiming, the source frame on show is kept and the output time
// moves; without retiming, it is the output time that stays.
TEST_F(DocumentTest, EditingTheSpeedCurveKeepsTheSourceFrameWhileRetiming) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    auto channel = doc.speedWarper()->logSpeedChannel();
    doc.setUsesRetiming(true);
    doc.setOutputTime(ex_time_value_from_seconds(10000, 1.0));
    double inputBefore = seconds(doc.inputTime());
    int durationSignals = 0;
    QObject::connect(&doc, &MCDocument::outputDurationChanged, [&] { ++durationSignals; });

    // The channel holds the logarithm of the speed: 0 is normal and -1 is half. At half speed
    // throughout, the source at 1.0 s would lie at 2.0 s and the 1.96 s would last 3.92 s; the
    // bounds of 1.5 and 3.0 sit well below those values.
    channel->setValue_forKeyframe(-1.0f, EXTime(ex_time_value_from_seconds(1000, 0.5)));  // half speed
    EXPECT_GE(durationSignals, 1);
    EXPECT_NEAR(seconds(doc.inputTime()), inputBefore, 1e-3);
    EXPECT_GT(seconds(doc.outputTime()), 1.5);  // the same frame now lies later in the output
    EXPECT_GT(seconds(doc.outputDuration()), 3.0);

    // Without retiming the output time does not follow the curve.
    doc.setUsesRetiming(false);
    doc.setOutputTime(ex_time_value_from_seconds(10000, 1.0));
    // Has the same key time as before, so it sets that key back to normal speed.
    channel->setValue_forKeyframe(0.0f, EXTime(ex_time_value_from_seconds(1000, 0.5)));
    EXPECT_NEAR(seconds(doc.outputTime()), 1.0, 1e-9);
}

// Tracking is refused without a movie and also without a probe; once it starts, playback has to
// give way to it.
TEST_F(DocumentTest, TrackCommandStopsPlaybackAndRunsTheTracker) {
    MCDocument doc;
    EXPECT_FALSE(doc.trackProbes());  // no movie
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    EXPECT_FALSE(doc.canTrackProbes());
    EXPECT_FALSE(doc.trackProbes());  // no probe

    int probeSignals = 0;
    QObject::connect(&doc, &MCDocument::canTrackProbesChanged, [&] { ++probeSignals; });
    doc.tracker()->addProbe(MCPoint{320, 240}, ex_time_value_zero());
    EXPECT_TRUE(doc.canTrackProbes());
    EXPECT_GT(probeSignals, 0);

    // The clock stands still, so playback cannot stop by reaching the end. If it has stopped after
    // the tick below, trackProbes() was the cause.
    double now = 0;
    doc.setClock([&] { return now; });
    doc.play();
    bool finished = false;
    QObject::connect(doc.tracker(), &MCMovieTracker::trackingFinished, [&](int) { finished = true; });
    ASSERT_TRUE(doc.trackProbes());
    EXPECT_EQ(doc.actionType(), MCActionTracking);
    doc.incrementGlobalTime();
    EXPECT_FALSE(doc.isPlaying());
    // Tracking goes on while the event loop turns. The wait asks for both the finished signal and
    // the idle action, so it does not depend on which of the two comes first.
    EXPECT_TRUE(tarvix_test::waitForEvents("the tracking to finish", [&] { return finished && doc.actionType() == MCActionIdle; }, [&] {
        return std::string(finished ? "finished" : "not finished") + ", action " + std::to_string(doc.actionType());
    }));
}

// Steps between the reference positions of a probe, then checks that edits of the speed curve and
// the retiming switch share the document's undo manager.
TEST_F(DocumentTest, KeyStepsRetimingUndoAndTheSpeedCurvesUndo) {
    MCDocument doc;
    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    doc.setOutputTime(ex_time_value_make(25, 10));  // a new probe's reference lies on the current frame
    // The probe gets one reference at 10/25 = 0.4 s and a second at 30/25 = 1.2 s. The time is
    // then set to 20/25 = 0.8 s, between the two, so the step forward must find 1.2 s and the
    // later step back 0.4 s.
    auto probe = doc.tracker()->addProbe(MCPoint{100, 100}, doc.inputTime());
    probe->setReferencePosition_atTime(MCPoint{120, 100}, ex_time_value_make(25, 30));
    doc.setOutputTime(ex_time_value_make(25, 20));
    doc.gotoNextKey();
    EXPECT_NEAR(seconds(doc.outputTime()), 1.2, 1e-9);
    doc.gotoNextKey();  // no later key: stays
    EXPECT_NEAR(seconds(doc.outputTime()), 1.2, 1e-9);
    doc.gotoPreviousKey();
    EXPECT_NEAR(seconds(doc.outputTime()), 0.4, 1e-9);

    auto* undo = doc.undoManager();
    undo->setGroupsByEvent(false);
    // Drops whatever the set-up recorded, so the canUndo() below can be true just because of the
    // curve's edit.
    undo->removeAllActions();
    // The speed curve's edits are recorded on the document's undo manager.
    auto curve = doc.speedWarper()->logSpeedChannel();
    curve->setValue_forKeyframe(-1.0f, EXTime(ex_time_value_make(25, 5)));
    ASSERT_TRUE(undo->canUndo());
    undo->undo();
    EXPECT_EQ(curve->keyframeCount(), 0u);
    undo->redo();
    ASSERT_EQ(curve->keyframeCount(), 1u);
    EXPECT_EQ(curve->valueForKeyframeAtIndex(0), -1.0f);
    doc.setUsesRetiming(true);
    EXPECT_TRUE(undo->canUndo());
    // Takes back the retiming switch, which was the last change; the curve's own step lies beneath
    // it.
    undo->undo();
    EXPECT_FALSE(doc.usesRetiming());
    undo->redo();
    EXPECT_TRUE(doc.usesRetiming());
}

// The start-up check returns an empty text when nothing is wrong. The defaults are then read from
// the registered set, so values stored by a user or another test do not affect the result.
TEST_F(DocumentTest, ApplicationDefaultsAndStartUpCheck) {
    auto& controller = MCApplicationController::sharedAppController();
    EXPECT_TRUE(controller.applicationDidFinishLaunching().isEmpty());  // libx264, aac, mov are here
    auto defaults = plat::UserDefaults::standard().registeredDefaults();
    EXPECT_EQ(defaults.value("outputFolderChoice").toInt(), 1);
    EXPECT_TRUE(defaults.value(MCApplicationController::kAutomaticChecksKey).toBool());
    QByteArray color = defaults.value("selectionColor").toByteArray();
    // The colour is kept as the bytes of a QColor written through QDataStream, so it has to be
    // read back the same way.
    QDataStream in(&color, QIODevice::ReadOnly);
    QColor magenta;
    in >> magenta;
    EXPECT_EQ(magenta, QColor::fromRgbF(1, 0, 1, 1));
}

// Runs one change after another and checks which properties announce it, including those that are
// worked out from the changed one.
TEST_F(DocumentTest, ObservableKeysAnnounceTheirDependencies) {
    MCDocument doc;
    // The cases share one document and build on each other: the time and the probe need the movie,
    // and the speed curve moves the output time because the case before it switched retiming on.
    // Their order therefore matters.
    struct Case {
        const char* what;
        std::function<void()> action;
        std::set<std::string> keys;
    } cases[] = {
        {"movie", [&] { ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640()))); },
         {"hasMovie", "hasSoundTrack", "outputDuration", "outputTime", "startTimeString", "endTimeString",
          "cropFrame", "cropOriginX", "cropSizeHeight", "canRender"}},
        {"mode", [&] { doc.setMode(MCTrackMode); }, {"mode", "isInFocusMode", "isInTrackMode"}},
        {"action",
         [&] {
             doc.setActionType(MCActionStabilizing);
             doc.setActionType(MCActionIdle);  // the time stays still while it runs
         },
         {"actionType", "isStabilizing"}},
        {"time", [&] { doc.setOutputTime(ex_time_value_make(25, 10)); },
         {"outputTime", "startTimeString", "endTimeString"}},
        {"retiming", [&] { doc.setUsesRetiming(true); },
         {"usesRetiming", "outputDuration", "startTimeString", "endTimeString"}},
        {"speed curve",
         [&] {
             doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1.0f, EXTime(ex_time_value_make(25, 5)));
         },
         {"outputDuration", "outputTime", "endTimeString"}},
        {"probe", [&] { doc.tracker()->addProbe(MCPoint{10, 10}, doc.inputTime()); }, {"canTrackProbes"}},
        {"crop origin", [&] { doc.setCropOriginY(3.0f); }, {"cropFrame", "cropOriginY"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> fired = notifiedKeys(doc, c.action);
        // Checks that the listed keys are among those announced. Further keys may fire without
        // failing the test.
        for (const auto& key : c.keys) EXPECT_TRUE(fired.count(key)) << c.what << ": " << key;
    }
    // The time keys hold time values the windows can read through the property system.
    QVariant duration = doc.property("outputDuration");
    ASSERT_TRUE(duration.canConvert<EXTimeValue>());
    EXPECT_EQ(ex_time_value_compare(duration.value<EXTimeValue>(), doc.outputDuration()), 0);
}

// Compares the exact calls, in order, that changes of the document send to its views and to the
// shared windows.
TEST_F(DocumentTest, TheWindowsFollowMovieGeometryAndModes) {
    // Both recorders are declared before the document and so are destroyed after it; the document
    // is handed a plain pointer to the views.
    RecordingWindows windows;
    RecordingViews views;
    MCDocument doc;
    doc.setViews(&views);

    ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640())));
    EXPECT_EQ(views.take(), (Calls{"layers", "redraw", "resize"}));
    EXPECT_EQ(windows.take(), (Calls{"speedEditor", "inspector"}));

    // Each case starts from the state the last one left, so the order counts. The help text
    // appears in a mode that needs it and is hidden on the next change of mode: with a probe in
    // place, track mode shows none, and so nothing has to be hidden there.
    struct Case {
        const char* what;
        std::function<void()> action;
        Calls views, windows;
    } cases[] = {
        {"rotation", [&] { doc.setRotation(1); }, {"layers(animate)", "resize"}, {}},
        {"same rotation", [&] { doc.setRotation(5); }, {}, {}},
        {"flip", [&] { doc.setVerticalFlip(true); }, {"layers(animate)"}, {}},
        {"cropping", [&] { doc.setCropped(true); }, {}, {}},
        {"track mode, no probe", [&] { doc.setIsInTrackMode(false); }, {"help Double-click a feature in the picture to place a probe on it."}, {"closeLibrary"}},
        {"focus mode", [&] { doc.setMode(MCFocusMode); }, {"hideHelp"}, {"closeLibrary"}},
        {"probe", [&] { doc.tracker()->addProbe(MCPoint{10, 10}, doc.inputTime()); }, {}, {}},
        {"track mode with a probe", [&] { doc.setMode(MCTrackMode); }, {}, {"closeLibrary"}},
        {"compose mode", [&] { doc.setMode(MCComposeMode); }, {"help Drag an effect from the library onto the picture to add it."}, {"library"}},
        {"same mode", [&] { doc.setIsInComposeMode(true); }, {}, {}},
        {"retiming mode", [&] { doc.setMode(MCRetimingMode); }, {"hideHelp"}, {"closeLibrary"}},
    };
    for (const auto& c : cases) {
        c.action();
        // Emptying both recorders after each case keeps its calls out of the next comparison.
        EXPECT_EQ(views.take(), c.views) << c.what;
        EXPECT_EQ(windows.take(), c.windows) << c.what;
    }

    doc.setClock([] { return 0.0; });
    // Playback is started so that closing the window has something to stop. Closing must also
    // detach canvas and timeline and drop the document's pointer to the views.
    doc.play();
    doc.windowWillClose();
    EXPECT_FALSE(doc.isPlaying());
    EXPECT_EQ(views.take(), (Calls{"canvas(nil)", "timeline(nil)"}));
    EXPECT_EQ(doc.views(), nullptr);
    // Just the first call is fixed here; what follows it is left open.
    EXPECT_EQ(windows.take().front(), "closeLibrary");

    // A closed document's speed map no longer follows the curve.
    int durationSignals = 0;
    QObject::connect(&doc, &MCDocument::outputDurationChanged, [&] { ++durationSignals; });
    doc.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1.0f, EXTime(ex_time_value_make(25, 5)));
    EXPECT_EQ(durationSignals, 0);
}

// Covers three documents whose window has loaded: a new one, one with a movie to open, and one
// whose movie does not match its saved frame times.
TEST_F(DocumentTest, LoadedWindowOpensThePendingMovieOrWelcomes) {
    RecordingWindows windows;
    // The views have to be set before windowDidLoad(), which makes its calls on them.
    auto loadWindow = [](MCDocument& doc, RecordingViews& views) {
        doc.setViews(&views);
        doc.windowDidLoad();
        QCoreApplication::processEvents();  // the pending movie opens once the event loop turns
    };

    MCDocument fresh;
    RecordingViews freshViews;
    loadWindow(fresh, freshViews);
    // With no movie pending, the window gets its document and shows the welcome animation.
    EXPECT_EQ(freshViews.take(), (Calls{"canvas", "timeline", "welcome"}));

    MCDocument read;
    RecordingViews readViews;
    read.setPendingMoviePath(QString::fromStdString(movie640()));
    loadWindow(read, readViews);
    EXPECT_TRUE(read.hasMovie());
    EXPECT_FALSE(read.pendingMovieRead());
    // Opening the pending movie leaves the crop frame as it was, where a first movie would have
    // set it to the inset picture.
    EXPECT_EQ(read.cropFrame(), QRectF(50, 50, 100, 200));
    EXPECT_FALSE(read.isDocumentEdited());
    // Looks for this one call and leaves the others open, unlike the exact list above.
    EXPECT_EQ(std::count(readViews.calls.begin(), readViews.calls.end(), "welcome"), 0);

    // A saved document whose movie has other frame times: the locate sheet alone says so,
    // nothing escapes.
    MCDocument mismatched;
    RecordingViews mismatchedViews;
    mismatched.tracker()->setLoadedTimebase(EXTimebase::timebaseWithPeriod(ex_time_value_make(30, 1)));
    mismatched.setPendingMoviePath(QString::fromStdString(movie640()));
    // Throws away the calls caused by the documents before, so the empty list expected below
    // speaks of the mismatched document alone.
    windows.take();
    int sheets = 0;
    QObject::connect(&mismatched, &MCDocument::locateSheetRequested, [&] { ++sheets; });
    EXPECT_NO_THROW(loadWindow(mismatched, mismatchedViews));
    EXPECT_FALSE(mismatched.hasMovie());
    EXPECT_FALSE(mismatched.pendingMovieRead());
    // An error window would show up here as "error"; the single request for the locate sheet is
    // the whole report.
    EXPECT_EQ(windows.take(), Calls{});
    EXPECT_EQ(sheets, 1);
    EXPECT_TRUE(mismatched.missingMovieReason().contains("has other frame times than this document was made with"))
        << mismatched.missingMovieReason().toStdString();
}

// Tries the folder choices with different last folders and document paths, and checks where the
// default export file ends up.
TEST_F(DocumentTest, DefaultExportFileFollowsTheOutputFolderChoice) {
    auto& defaults = plat::UserDefaults::standard();
    const QString movie = QString::fromStdString(movie640());
    const QString movieFolder = QFileInfo(movie).absolutePath();
    const QString tarvixFolder = QDir(QString::fromStdString(ex_pathToMoviesFolder())).filePath("Tarvix");
    const QString lastFolder = QString::fromStdString(tarvix_test::scratchDir());
    // Choice 2 takes the last folder if it exists and otherwise falls back to the folder of choice
    // 1. Choices 0 and 3 give the movie's own folder in these cases, unless the movie lies inside
    // the document's path, which leaves no default at all.
    struct Case {
        int choice;
        QString lastFolder;
        QString documentPath;
        QString expectedFolder;  // empty: no default
    } cases[] = {
        {1, lastFolder, "", tarvixFolder},
        {2, lastFolder, "", lastFolder},
        {2, "/nonexistent/folder", "", tarvixFolder},
        {0, "", "", movieFolder},
        {3, "", "/elsewhere/film.tarvix", movieFolder},
        {0, "", movieFolder, ""},  // the movie is a copy inside the document's package
    };
    for (const auto& c : cases) {
        // The stored values and the document's path are in place before the movie is opened, so
        // they can take part in choosing the default file.
        defaults.setValue("outputFolderChoice", c.choice);
        defaults.setValue("kMCDefaultLastOutputFolder", c.lastFolder);
        MCDocument doc;
        doc.setFilePath(c.documentPath);
        ASSERT_TRUE(doc.setMovieWithFilename(movie));
        QFileInfo output(doc.outputFilePath());
        if (c.expectedFolder.isEmpty()) {
            EXPECT_TRUE(doc.outputFilePath().isEmpty()) << c.choice;
            continue;
        }
        EXPECT_EQ(output.absolutePath(), c.expectedFolder) << c.choice << " " << c.lastFolder.toStdString();
        // completeBaseName() removes just the last suffix, so doc_640x480_25.mov becomes
        // doc_640x480_25_edited.mov.
        EXPECT_EQ(output.fileName(), QFileInfo(movie).completeBaseName() + "_edited.mov") << c.choice;
    }
    // The standard defaults belong to the whole process, so the stored values are removed again.
    // The choice then reads 1, the same as the registered default.
    defaults.removeValue("outputFolderChoice");
    defaults.removeValue("kMCDefaultLastOutputFolder");
    EXPECT_EQ(MCApplicationController::sharedAppController().outputFolderChoice(), 1);
}
