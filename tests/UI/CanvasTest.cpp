// The canvas driven with the mouse and keys: probes placed and dragged under every turn, flip
// and zoom, the crop frame dragged with undo, the marks seen in grab().
#include "UITestSupport.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCCanvasGeometry.h"
#include "Sources/UI/MCMaskView.h"
#include "Sources/UI/MCTimeLine2.h"
#include "platform/Layer.h"
#include "platform/UndoManager.h"

#include <QAction>
#include <QMimeData>
#include <QSlider>
#include <QSignalSpy>
#include <QUrl>

#include <cmath>

using namespace ui_test;

namespace {

class Canvas : public ::testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

// The widget pixel where the movie pixel `p` is shown, computed here from the picture's
// placement alone: centred, scaled to the canvas height, flipped, then turned counter-clockwise.
QPointF expectedWidgetPoint(QPointF p, QSizeF movie, QSizeF canvas, int rotation, bool hFlip, bool vFlip, double zoom) {
    const double s = canvas.height() / (rotation % 2 ? movie.width() : movie.height()) * zoom;
    double dx = (p.x() - movie.width() / 2) * s * (hFlip ? -1 : 1);
    double dy = (p.y() - movie.height() / 2) * s * (vFlip ? -1 : 1);
    for (int i = 0; i < rotation; ++i) std::tie(dx, dy) = std::make_tuple(-dy, dx);
    return QPointF(canvas.width() / 2 + dx, canvas.height() / 2 - dy);
}

// A widget-space movement (right, down) as movie pixels.
QPointF expectedImageDelta(QPointF widgetDelta, QSizeF movie, QSizeF canvas, int rotation, bool hFlip, bool vFlip, double zoom) {
    const double s = canvas.height() / (rotation % 2 ? movie.width() : movie.height()) * zoom;
    double dx = widgetDelta.x(), dy = -widgetDelta.y();
    for (int i = 0; i < rotation; ++i) std::tie(dx, dy) = std::make_tuple(dy, -dx);  // turn back clockwise
    return QPointF(dx / s * (hFlip ? -1 : 1), dy / s * (vFlip ? -1 : 1));
}

QPoint rounded(QPointF p) { return QPoint(int(std::lround(p.x())), int(std::lround(p.y()))); }

}  // namespace

TEST_F(Canvas, ProbesLandOnTheMoviePixelUnderTheMouseForEveryTurnFlipAndZoom) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setMode(MCTrackMode);
    o.canvas->hideHelpMessage();
    const QSizeF movie(320, 240);
    const QPointF target(140, 100);
    struct Case {
        int rotation;
        bool h, v;
        double zoom;
    };
    std::vector<Case> cases;
    for (int r = 0; r < 4; ++r)
        for (auto [h, v] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}})
            for (double zoom : {1.0, 1.5}) cases.push_back({r, h, v, zoom});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rotation " << c.rotation << " flips " << c.h << c.v << " zoom " << c.zoom);
        d->tracker()->removeAllProbes();
        d->setRotation(c.rotation);
        d->setHorizontalFlip(c.h);
        d->setVerticalFlip(c.v);
        o.canvas->setZoom(c.zoom);
        settle(20);
        const QSizeF canvasSize = o.canvas->size();
        const QPoint click = rounded(expectedWidgetPoint(target, movie, canvasSize, c.rotation, c.h, c.v, c.zoom));
        // The click lands on a whole widget pixel: up to half a pixel off on screen.
        const double tolerance = 0.75 / (canvasSize.height() / (c.rotation % 2 ? 320 : 240) * c.zoom);
        QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, click);
        ASSERT_EQ(d->tracker()->probeCount(), 1);
        auto probe = d->tracker()->probes().front();
        MCPoint placed = probe->trackedPositionAtTime(d->inputTime());
        EXPECT_NEAR(placed.x, target.x(), tolerance);
        EXPECT_NEAR(placed.y, target.y(), tolerance);
        EXPECT_TRUE(d->tracker()->selectionContainsProbe(probe.get()));

        // The marker is drawn where the pixel is shown: its selected fill (magenta over grey)
        // at the centre, its white reference border 8 points out, the picture 16 points out.
        const QImage shot = o.canvas->grab().toImage();
        const QColor centre = shot.pixelColor(click);
        EXPECT_GT(centre.red(), 150);
        EXPECT_LT(centre.green(), 90);
        EXPECT_GT(shot.pixelColor(click + QPoint(int(8.5 * c.zoom), 0)).lightness(), 220);
        EXPECT_NEAR(shot.pixelColor(click + QPoint(int(10 * c.zoom) + 5, 0)).green(), 128, 12);

        // Dragging it moves it by the mouse's movement in movie pixels.
        const QPoint move(23, -17);
        QTest::mousePress(o.canvas, Qt::LeftButton, Qt::NoModifier, click);
        ASSERT_EQ(o.canvas->gesture(), MCEditorView2::Gesture::Probe);
        QMouseEvent drag(QEvent::MouseMove, QPointF(click + move), o.canvas->mapToGlobal(QPointF(click + move)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(o.canvas, &drag);
        QTest::mouseRelease(o.canvas, Qt::LeftButton, Qt::NoModifier, click + move);
        const QPointF delta = expectedImageDelta(QPointF(move), movie, canvasSize, c.rotation, c.h, c.v, c.zoom);
        MCPoint moved = probe->trackedPositionAtTime(d->inputTime());
        EXPECT_NEAR(moved.x - placed.x, delta.x(), 1e-3);
        EXPECT_NEAR(moved.y - placed.y, delta.y(), 1e-3);
    }
}

TEST_F(Canvas, ClickAndShiftClickAndInsertToolInTrackMode) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setMode(MCTrackMode);
    MCMovieTracker* tracker = d->tracker();
    const QPoint a(200, 150), b(300, 200);
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, a);
    EXPECT_EQ(tracker->probeCount(), 0);  // a single click adds nothing
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::ShiftModifier, a);
    EXPECT_EQ(tracker->probeCount(), 1);
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, b);
    EXPECT_EQ(tracker->selectedProbeCount(), 0u);  // a click on empty canvas deselects
    o.canvas->setToolInsert(false);  // whatever the argument: the insert tool
    EXPECT_TRUE(o.canvas->toolInsert());
    // With the insert tool a click on a marker still adds a probe.
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, a);
    EXPECT_EQ(tracker->probeCount(), 2);
    o.canvas->setToolSelect(false);
    EXPECT_TRUE(o.canvas->toolSelect());
}

TEST_F(Canvas, CropDragTable) {
    // The crop arithmetic: edges keep 10 pixels, a move stays inside, halves round away from 0.
    const QSizeF source(320, 240);
    const QRectF f(50, 40, 100, 80);
    struct Row {
        int handle;
        QPointF offset;
        QRectF expected;
    } rows[] = {
        {0, {0, 500}, {50, 110, 100, 10}},    // bottom edge up past the top: 10 high, top kept
        {0, {0, -2.5}, {50, 37, 100, 83}},    // -2.5 rounds to -3
        {1, {2.5, 0}, {50, 40, 103, 80}},     // 2.5 rounds to 3
        {1, {1000, 0}, {50, 40, 270, 80}},    // ends at the source's right edge
        {2, {0, -500}, {50, 40, 100, 10}},
        {3, {500, 0}, {140, 40, 10, 80}},     // left edge right past the right: 10 wide
        {4, {-1000, 7}, {0, 47, 100, 80}},    // moving far left stops at 0
        {4, {400, 400}, {220, 160, 100, 80}}, // and far right and up at the edges
    };
    for (const Row& r : rows)
        EXPECT_EQ(mc_cropFrameForDrag(f, r.handle, r.offset, source), r.expected) << "handle " << r.handle;
    // A frame wider than its source keeps x at 0 when moved.
    EXPECT_EQ(mc_cropFrameForDrag(QRectF(0, 0, 400, 100), 4, {-20, 0}, QSizeF(300, 240)).x(), 0);
}

TEST_F(Canvas, CropHandlesAndFrameDragInFocusModeWithOneUndoStep) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setCropped(true);
    d->undoManager()->removeAllActions();
    const QRectF start(60, 50, 160, 120);
    d->setCropFrame(start);
    const double s = o.canvas->canvasGeometry().displayScale();
    // Handle i at the middle of its edge; the drag is 30 points right, 24 points up.
    const QPoint move(30, -24);
    const QPointF image(30 / s, 24 / s);
    struct Row {
        int grab;  // 0..3 handles, 4 inside
        QRectF expected;
    } rows[] = {
        {0, mc_cropFrameForDrag(start, 0, image, {320, 240})},
        {1, mc_cropFrameForDrag(start, 1, image, {320, 240})},
        {2, mc_cropFrameForDrag(start, 2, image, {320, 240})},
        {3, mc_cropFrameForDrag(start, 3, image, {320, 240})},
        {4, mc_cropFrameForDrag(start, 4, image, {320, 240})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.grab);
        const auto handles = o.canvas->cropHandleRects();
        QPointF view = r.grab < 4 ? handles[size_t(r.grab)].center() : o.canvas->viewFromImage(start.center() + QPointF(11, 7));
        QPoint press = rounded(o.canvas->widgetFromView(view));
        QTest::mousePress(o.canvas, Qt::LeftButton, Qt::NoModifier, press);
        ASSERT_EQ(o.canvas->gesture(), MCEditorView2::Gesture::Crop);
        // The event loop runs between the events, as it does under a real mouse: the undo
        // manager closes its per-event group each time, so only the canvas's own grouping
        // keeps the drag one step.
        QCoreApplication::processEvents();
        for (int step = 1; step <= 3; ++step) {
            QPoint at = press + move * step / 3;
            QMouseEvent drag(QEvent::MouseMove, QPointF(at), o.canvas->mapToGlobal(QPointF(at)), Qt::NoButton,
                             Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(o.canvas, &drag);
            QCoreApplication::processEvents();
        }
        QTest::mouseRelease(o.canvas, Qt::LeftButton, Qt::NoModifier, press + move);
        settle(5);
        const QRectF got = d->cropFrame();
        EXPECT_NEAR(got.x(), r.expected.x(), 1);
        EXPECT_NEAR(got.y(), r.expected.y(), 1);
        EXPECT_NEAR(got.width(), r.expected.width(), 1);
        EXPECT_NEAR(got.height(), r.expected.height(), 1);
        // One undo step gives the frame at the press back; redo the dragged one.
        d->undoManager()->undo();
        EXPECT_EQ(d->cropFrame(), start);
        d->undoManager()->redo();
        EXPECT_EQ(d->cropFrame(), got);
        d->undoManager()->undo();
        EXPECT_FALSE(d->undoManager()->canUndo());
    }
}

TEST_F(Canvas, InvisibleCropHandlesCannotBeGrabbed) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setCropFrame(QRectF(60, 50, 160, 120));
    for (auto [mode, cropped] : {std::pair{MCStabilizeMode, true}, std::pair{MCFocusMode, false}}) {
        d->setMode(mode);
        d->setCropped(cropped);
        EXPECT_FALSE(o.canvas->cropHandlesVisible());
        const QPoint press = rounded(o.canvas->widgetFromView(o.canvas->cropHandleRects()[1].center()));
        QTest::mousePress(o.canvas, Qt::LeftButton, Qt::NoModifier, press);
        EXPECT_EQ(o.canvas->gesture(), MCEditorView2::Gesture::None);
        QTest::mouseRelease(o.canvas, Qt::LeftButton, Qt::NoModifier, press + QPoint(40, 0));
        EXPECT_EQ(d->cropFrame(), QRectF(60, 50, 160, 120));
    }
}

TEST_F(Canvas, LosingTheMouseEndsTheDragAsOneUndoStep) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    d->setCropped(true);
    d->setCropFrame(QRectF(60, 50, 160, 120));
    d->undoManager()->removeAllActions();
    const QPoint press = rounded(o.canvas->widgetFromView(o.canvas->cropHandleRects()[1].center()));
    QTest::mousePress(o.canvas, Qt::LeftButton, Qt::NoModifier, press);
    QCoreApplication::processEvents();
    for (int dx : {15, 30}) {
        QMouseEvent drag(QEvent::MouseMove, QPointF(press + QPoint(dx, 0)), o.canvas->mapToGlobal(QPointF(press + QPoint(dx, 0))),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(o.canvas, &drag);
        QCoreApplication::processEvents();
    }
    QEvent ungrab(QEvent::UngrabMouse);
    QApplication::sendEvent(o.canvas, &ungrab);
    EXPECT_EQ(o.canvas->gesture(), MCEditorView2::Gesture::None);
    ASSERT_TRUE(d->undoManager()->canUndo());
    d->undoManager()->undo();
    EXPECT_EQ(d->cropFrame(), QRectF(60, 50, 160, 120));
    EXPECT_FALSE(d->undoManager()->canUndo());
}

TEST_F(Canvas, CropMaskHoleFollowsThePictureThroughTurnsZoomAndModes) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    const QRectF crop(40, 30, 120, 90);  // the lower left part of the picture
    d->setCropFrame(crop);
    d->setCropped(true);
    o.canvas->hudView()->hide();
    for (int rotation = 0; rotation < 4; ++rotation)
        for (double zoom : {1.0, 0.75}) {
            SCOPED_TRACE(testing::Message() << "rotation " << rotation << " zoom " << zoom);
            d->setMode(MCTrackMode);
            d->setRotation(rotation);
            o.canvas->setZoom(zoom);
            d->setMode(MCFocusMode);
            settle(10);
            const QImage shot = o.canvas->grab().toImage();
            const QPoint inside = rounded(o.canvas->widgetFromView(o.canvas->viewFromImage(crop.center())));
            const QPoint outside = rounded(o.canvas->widgetFromView(o.canvas->viewFromImage(QPointF(260, 200))));
            EXPECT_NEAR(shot.pixelColor(inside).green(), 128, 12);   // the hole shows the picture
            EXPECT_NEAR(shot.pixelColor(outside).green(), 64, 12);   // the mask darkens by half
            // A handle sits on the middle of the frame's right edge on screen.
            const QPoint handle = rounded(o.canvas->widgetFromView(o.canvas->viewFromImage(QPointF(160, 75))));
            EXPECT_GT(shot.pixelColor(handle).lightness(), 230);
        }
    // Other modes darken everything and hide the handles.
    d->setMode(MCTrackMode);
    const QImage shot = o.canvas->grab().toImage();
    EXPECT_NEAR(shot.pixelColor(rounded(o.canvas->widgetFromView(o.canvas->viewFromImage(crop.center())))).green(), 64, 12);
}

// The marks that are edited sit above the crop mask in every mode: a key-frame marker keeps its
// white border and an effect's handles their colour whether cropping is on or off.
TEST_F(Canvas, MarksAreDrawnAboveTheCropMask) {
    Opened o = openDocument(grey320());
    MCDocument* d = o.document;
    o.canvas->hudView()->hide();
    d->setCropFrame(QRectF(40, 30, 120, 90));
    auto probe = d->tracker()->addProbe(MCPoint{240, 160}, d->snappedInputTime());  // outside the frame
    auto effect = d->createCompositionWithTypeName(QStringLiteral("Color"));
    ASSERT_TRUE(probe && effect);
    effect->moveFrameHandle(MCFrameHandleCenter, MCPoint{0.4f, 0.2f});
    struct Case {
        const char* what;
        int mode;
        std::function<QPoint()> mark;
    };
    const Case cases[] = {
        {"probe marker border", MCTrackMode,
         [&] {
             const QPointF c = o.canvas->widgetFromView(o.canvas->markerCentre(probe.get()));
             return rounded(c - QPointF(8.5, 0));
         }},
        {"effect handle", MCComposeMode,
         [&] {
             const auto& h = effect->handleLayers()[2];
             return rounded(o.canvas->widgetFromView(h->convertPointToLayer(h->bounds().center(), nullptr)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d->setMode(c.mode);
        o.canvas->hideHelpMessage();
        d->setCropped(false);
        QImage shot = o.canvas->grab().toImage();
        const QPoint at = c.mark();
        const QColor plain = shot.pixelColor(at);
        d->setCropped(true);
        shot = o.canvas->grab().toImage();
        if (c.mode == MCTrackMode) {
            EXPECT_EQ(shot.pixelColor(at), plain);
            EXPECT_GT(plain.lightness(), 230);  // the key frame's white
        } else {
            // The handles are translucent: the dimmed picture shows through, but under the
            // mask the handle itself would be halved.
            EXPECT_GT(shot.pixelColor(at).red(), plain.red() / 2 + 30);
        }
        // The picture itself is dimmed.
        EXPECT_NEAR(shot.pixelColor(5, 5).green(), 64, 12);
    }
}

TEST_F(Canvas, KeysDeletePlayAndStep) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    d->setMode(MCTrackMode);
    QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(150, 150));
    ASSERT_EQ(d->tracker()->probeCount(), 1);
    // Each event is its own undo step: its group closes when the event loop turns.
    auto stepClosed = [&] {
        return waitForEvents("the event's undo group to close", [&] { return d->undoManager()->groupingLevel() == 0; },
                             [&] { return "grouping level " + std::to_string(d->undoManager()->groupingLevel()); });
    };
    ASSERT_TRUE(stepClosed());
    // Delete in focus mode does nothing; in track mode it removes the selected probe.
    d->setMode(MCFocusMode);
    QTest::keyClick(o.canvas, Qt::Key_Delete);
    EXPECT_EQ(d->tracker()->probeCount(), 1);
    d->setMode(MCTrackMode);
    QTest::keyClick(o.canvas, Qt::Key_Delete);
    EXPECT_EQ(d->tracker()->probeCount(), 0);
    ASSERT_TRUE(stepClosed());
    d->undoManager()->undo();
    EXPECT_EQ(d->tracker()->probeCount(), 1);

    // The arrows step one frame (25 fps).
    QTest::keyClick(o.canvas, Qt::Key_Right);
    QTest::keyClick(o.canvas, Qt::Key_Right);
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.08, 1e-6);
    QTest::keyClick(o.canvas, Qt::Key_Left);
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.04, 1e-6);
    // A held key never queues pictures: a repeat waits for the paint of the last step.
    QTest::keyClick(o.canvas, Qt::Key_Right);
    ASSERT_TRUE(o.canvas->hasPendingPicture());
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true);
    QApplication::sendEvent(o.canvas, &repeat);
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.08, 1e-6);
    ASSERT_TRUE(waitForEvents("the step's picture to be painted", [&] { return !o.canvas->hasPendingPicture(); },
                              [] { return std::string("a picture still waits"); }));
    QApplication::sendEvent(o.canvas, &repeat);
    EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.12, 1e-6);

    // Space starts and stops playback in any mode.
    for (int mode : {MCFocusMode, MCRetimingMode}) {
        d->setMode(mode);
        const double before = ex_time_value_to_seconds(d->outputTime());
        QTest::keyClick(o.canvas, Qt::Key_Space);
        EXPECT_TRUE(d->isPlaying());
        // Playing: the time moves on; the second Space stops it at the next tick.
        const auto time = [&] {
            return "output time " + std::to_string(ex_time_value_to_seconds(d->outputTime())) + " s" + (d->isPlaying() ? ", playing" : ", stopped");
        };
        EXPECT_TRUE(waitForEvents("the time to move on", [&] { return ex_time_value_to_seconds(d->outputTime()) > before; }, time));
        QTest::keyClick(o.canvas, Qt::Key_Space);
        EXPECT_TRUE(waitForEvents("the playback to stop", [&] { return !d->isPlaying(); }, time));
    }
}

// End goes to the last frame of the output: the movie's last frame, or on a retimed document
// the last output frame (at log2 speed -0.5 the output lasts 1.96 x 1.414 = 2.772 s, whose last
// frame at 25 fps starts at 2.76 s: neither the output's end nor a frame of the movie).
TEST_F(Canvas, HomeAndEndGoToTheFirstAndLastFrame) {
    for (bool retimed : {false, true}) {
        SCOPED_TRACE(retimed ? "retimed" : "plain");
        Opened o = openDocument(movie320());  // 50 frames at 25 fps
        MCDocument* d = o.document;
        double last = 1.96;
        if (retimed) {
            d->setUsesRetiming(true);
            d->speedWarper()->logSpeedChannel()->setValue_forKeyframe(-0.5f, EXTime(ex_time_value_zero()));
            ASSERT_NEAR(ex_time_value_to_seconds(d->outputDuration()), 1.96 * std::sqrt(2.0), 1e-3);
            last = 2.76;
        }
        d->setTime(0.6);
        QTest::keyClick(o.canvas, Qt::Key_End);
        EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), last, 1e-6);
        QTest::keyClick(o.canvas, Qt::Key_Right);  // nothing after the last frame
        EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), last, 1e-6);
        QTest::keyClick(o.canvas, Qt::Key_Home);
        EXPECT_EQ(ex_time_value_to_seconds(d->outputTime()), 0.0);
        QTest::keyClick(o.canvas, Qt::Key_Right);
        EXPECT_NEAR(ex_time_value_to_seconds(d->outputTime()), 0.04, 1e-6);
        closeAll();
    }
}

TEST_F(Canvas, NothingMovesTheFrameSourceDuringALongOperation) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    d->setMode(MCTrackMode);
    d->setTime(0.4);
    settle(20);
    const QImage before = o.canvas->picture();
    d->setActionType(MCActionStabilizing);  // as the analysis does while it runs
    const EXTimeValue t = d->outputTime();
    QTest::keyClick(o.canvas, Qt::Key_Space);
    QTest::keyClick(o.canvas, Qt::Key_Right);
    QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(150, 150));
    d->setTime(1.0);
    QTest::mouseClick(o.window->timeLine(), Qt::LeftButton, Qt::NoModifier, QPoint(o.window->timeLine()->width() - 20, 10));
    EXPECT_FALSE(d->isPlaying());
    EXPECT_TRUE(ex_time_value_equal(d->outputTime(), t));
    EXPECT_EQ(d->tracker()->probeCount(), 0);
    EXPECT_EQ(o.canvas->picture(), before);  // the last picture stays
    d->setActionType(MCActionIdle);
    QTest::keyClick(o.canvas, Qt::Key_Right);
    EXPECT_FALSE(ex_time_value_equal(d->outputTime(), t));
}

TEST_F(Canvas, BothPlusButtonsOpenAMovieAndNothingElseDoes) {
    Opened o = openDocument();
    ASSERT_TRUE(o.canvas->isWelcomeVisible());
    QSignalSpy open(o.canvas, &MCEditorView2::openMovieRequested);
    const QPointF centre = o.canvas->welcomePlusCentre();
    const double radius = o.canvas->welcomePlusRadius();
    ASSERT_GT(radius, 40);
    // View points and whether a click there opens a movie.  The small button's 50-point square
    // starts at (-4, -4): view (43.5, 43.5) is inside, (47.5, 47.5) not; the big one is the
    // ring in the middle.
    const struct {
        QPointF at;
        bool opens;
    } cases[] = {
        {QPointF(43.5, 43.5), true},
        {QPointF(47.5, 47.5), false},
        {centre, true},
        {centre + QPointF(radius - 3, 0), true},
        {centre + QPointF(0, -(radius - 3)), true},
        {centre + QPointF(radius + 6, 0), false},
        {QPointF(o.canvas->width() - 10, o.canvas->height() - 10), false},
    };
    for (const auto& c : cases) {
        open.clear();
        QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, rounded(o.canvas->widgetFromView(c.at)));
        EXPECT_EQ(open.count(), c.opens ? 1 : 0) << c.at.x() << ", " << c.at.y();
    }
    // Over a button the pointer becomes a hand.
    auto hover = [&](QPointF view) {
        const QPointF at = o.canvas->widgetFromView(view);
        QMouseEvent move(QEvent::MouseMove, at, o.canvas->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(o.canvas, &move);
        return o.canvas->cursor().shape();
    };
    EXPECT_EQ(hover(centre), Qt::PointingHandCursor);
    EXPECT_EQ(hover(QPointF(o.canvas->width() - 10, 10)), Qt::ArrowCursor);
    // Once a movie is shown, the middle of the picture is the picture.
    QString error;
    ASSERT_TRUE(o.document->setMovieWithFilename(QString::fromStdString(grey320()), &error));
    open.clear();
    QTest::mouseClick(o.canvas, Qt::LeftButton, Qt::NoModifier, rounded(o.canvas->widgetFromView(centre)));
    EXPECT_EQ(open.count(), 0);
    EXPECT_EQ(o.canvas->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(Canvas, DisplayScaleIsOneWithoutAUsableHeight) {
    MCCanvasGeometry g;
    g.viewSize = QSizeF(400, 300);
    EXPECT_EQ(g.displayScale(), 1.0);  // no movie
    g.sourceSize = QSizeF(320, 240);
    EXPECT_EQ(g.displayScale(), 1.25);
    g.viewSize = QSizeF(400, 0);  // hidden
    EXPECT_EQ(g.displayScale(), 1.0);
    g.rotation = 1;
    g.viewSize = QSizeF(400, 640);
    EXPECT_EQ(g.displayScale(), 2.0);  // the source width is the turned height
    // Normalised coordinates: x over half the width, both axes.
    EXPECT_EQ(g.normalizedFromImage(QPointF(320, 240)), QPointF(1, 0.75));
    EXPECT_EQ(g.imageFromNormalized(QPointF(-1, -0.75)), QPointF(0, 0));
}

TEST_F(Canvas, HelpBoxShowsForFourSecondsAndWrapsLongTexts) {
    Opened o = openDocument(movie320());
    o.canvas->showTemporaryHelpMessage(QStringLiteral("first"));
    EXPECT_TRUE(o.canvas->isHelpVisible());
    o.canvas->hideHelpMessage();
    o.canvas->showTemporaryHelpMessage(QString());  // the previous text again
    EXPECT_EQ(o.canvas->helpText(), QStringLiteral("first"));
    EXPECT_TRUE(o.canvas->isHelpVisible());
    const QString longText = QStringLiteral("Double-click a feature in the picture to place a probe on it, then "
                                            "drag the probe to where it belongs on the first frame.");
    o.canvas->showPermanentHelpMessage(longText);
    EXPECT_GT(o.canvas->helpBoxRect().height(), 40);  // two lines or more: nothing elided
    o.canvas->showTemporaryHelpMessage(QStringLiteral("short"));
    settle(3000);
    EXPECT_TRUE(o.canvas->isHelpVisible());
    EXPECT_TRUE(waitForEvents("the temporary help to hide", [&] { return !o.canvas->isHelpVisible(); },
                              [&] { return "the help shows \"" + o.canvas->helpText().toStdString() + "\""; }));
}

TEST_F(Canvas, WelcomeAnimationPlaysUntilAMovieIsShown) {
    Opened o = openDocument();
    ASSERT_TRUE(waitForEvents("the welcome animation's first frame", [&] { return !o.canvas->welcomeFrame().isNull(); },
                              [&] { return std::string(o.canvas->isWelcomeVisible() ? "the welcome shows" : "no welcome") + ", no frame"; }));
    ASSERT_TRUE(o.canvas->isWelcomeVisible());
    // The animation's plus sign sits in the middle of the canvas.
    const QImage shot = o.canvas->grab().toImage();
    EXPECT_GT(shot.pixelColor(shot.width() / 2, shot.height() / 2).lightness(), 240);
    const QImage first = o.canvas->welcomeFrame();
    settle(250);
    EXPECT_NE(o.canvas->welcomeFrame(), first);  // it moves
    QString error;
    ASSERT_TRUE(o.document->setMovieWithFilename(QString::fromStdString(grey320()), &error));
    EXPECT_FALSE(o.canvas->hasWelcome());
    EXPECT_TRUE(o.canvas->welcomeFrame().isNull());
    o.canvas->showWelcomeAnimation();  // gone for good
    EXPECT_FALSE(o.canvas->isWelcomeVisible());
}

// The switch of the probes' selection masks: the picture shows the masks, the mask view sits
// beside the selected probe and sets that probe's mask, and the document counts the change.
TEST_F(Canvas, SelectionMasksAreSwitchedOnAndSetBesideTheSelectedProbe) {
    Opened o = openDocument(grey320());  // flat grey: a probe's mask selects all of it
    MCDocument* d = o.document;
    MCMovieTracker* tracker = d->tracker();
    QAction* masks = o.window->action(QStringLiteral("toggleEditingMask:"));
    ASSERT_NE(masks, nullptr);
    o.window->validateActions();
    EXPECT_FALSE(masks->isEnabled());  // focus mode
    d->setMode(MCTrackMode);
    o.window->validateActions();
    ASSERT_TRUE(masks->isEnabled());
    QTest::mouseDClick(o.canvas, Qt::LeftButton, Qt::NoModifier, QPoint(150, 120));
    ASSERT_EQ(tracker->selectedProbeCount(), 1u);
    auto probe = tracker->firstSelectedProbe();
    const QRgb plain = o.canvas->picture().pixel(20, 20);
    EXPECT_TRUE(o.canvas->maskView() == nullptr || !o.canvas->maskView()->isVisible());

    masks->trigger();
    EXPECT_TRUE(tracker->editingMask());
    EXPECT_TRUE(masks->isChecked());
    MCMaskView* view = o.canvas->maskView();
    ASSERT_TRUE(view && view->isVisible());
    EXPECT_EQ(view->probe(), probe.get());
    // Beside the probe's marker: right of it, centred on it, inside the canvas.
    const QPointF marker = o.canvas->widgetFromView(o.canvas->markerCentre(probe.get()));
    EXPECT_GT(view->geometry().left(), marker.x() + 9);
    EXPECT_LT(view->geometry().top(), marker.y());
    EXPECT_GT(view->geometry().bottom(), marker.y());
    EXPECT_TRUE(o.canvas->rect().contains(view->geometry()));
    // The mask selects the whole flat picture: it shows as it is.
    auto near = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 && std::abs(qBlue(a) - qBlue(b)) <= 2;
    };
    ASSERT_TRUE(settlePicture(o.canvas));
    EXPECT_TRUE(near(o.canvas->picture().pixel(20, 20), plain)) << std::hex << o.canvas->picture().pixel(20, 20) << " " << plain;

    // An edit in the view goes to the probe, redraws the picture and marks the document.
    d->updateChangeCountCleared();
    plat::UndoManager* undo = d->undoManager();
    // Every gesture is an event of its own: the event loop has closed the undo group of the
    // one before.
    auto nextGesture = [&] {
        ASSERT_TRUE(waitForEvents("the gesture's undo group to close", [&] { return undo->groupingLevel() == 0; },
                                  [&] { return "grouping level " + std::to_string(undo->groupingLevel()); }));
    };
    nextGesture();
    view->slider(0)->setValue(55);
    EXPECT_DOUBLE_EQ(probe->selH(), 0.55);
    nextGesture();
    view->slider(3)->setValue(0);  // nothing is close enough any more
    nextGesture();
    EXPECT_EQ(probe->selDist(), 0.0);
    ASSERT_TRUE(settlePicture(o.canvas));
    // Unselected pixels are dimmed well below the selected ones: a margin anybody sees.
    const QRgb dimmed = o.canvas->picture().pixel(20, 20);
    EXPECT_LT(qGray(dimmed), qGray(plain) * 0.4) << std::hex << dimmed << " " << plain;
    EXPECT_TRUE(d->isDocumentEdited());
    // Each change is a step of Undo, a drag of the knob one step for all its values.
    QSlider* hue = view->slider(0);
    hue->setSliderDown(true);
    const qint64 paintedBeforeDrag = o.canvas->paintedPictureCount();
    for (int v : {50, 40, 30}) {
        hue->setValue(v);
        // The knob moves over several events; the picture follows the mask at each.
        EXPECT_TRUE(o.canvas->hasPendingRedraw());
        ASSERT_TRUE(settlePicture(o.canvas));
    }
    EXPECT_GE(o.canvas->paintedPictureCount(), paintedBeforeDrag + 3);
    EXPECT_DOUBLE_EQ(probe->selH(), 0.30);  // shown while dragging
    hue->setSliderDown(false);
    nextGesture();
    undo->undo();
    EXPECT_DOUBLE_EQ(probe->selH(), 0.55);
    EXPECT_EQ(hue->value(), 55);
    undo->undo();
    EXPECT_EQ(probe->selDist(), 100.0);
    EXPECT_EQ(view->slider(3)->value(), 100);
    ASSERT_TRUE(settlePicture(o.canvas));
    EXPECT_TRUE(near(o.canvas->picture().pixel(20, 20), plain));  // selected again
    undo->redo();
    EXPECT_EQ(probe->selDist(), 0.0);
    // A change of the probe from elsewhere shows in the view.
    probe->setSelDist(250);
    EXPECT_EQ(view->slider(3)->value(), 250);

    // The view follows the probe when it moves, and goes with the selection, the mode and the switch.
    const QRect before = view->geometry();
    probe->setReferencePosition_atTime(MCPoint{60, 120}, d->inputTime());
    emit d->MCProbeMovedNotification(probe.get());
    EXPECT_NE(view->geometry(), before);
    // Near the bottom edge it stays above the heads-up display.
    probe->setReferencePosition_atTime(MCPoint{60, 4}, d->inputTime());
    emit d->MCProbeMovedNotification(probe.get());
    ASSERT_TRUE(o.canvas->hudView()->isVisible());
    EXPECT_LE(view->geometry().bottom(), o.canvas->hudView()->geometry().top());
    tracker->deselectAllProbes();
    EXPECT_FALSE(view->isVisible());
    tracker->selectProbe(probe.get());
    EXPECT_TRUE(view->isVisible());
    d->setMode(MCComposeMode);
    EXPECT_FALSE(view->isVisible());
    d->setMode(MCTrackMode);
    EXPECT_TRUE(view->isVisible());
    masks->trigger();
    EXPECT_FALSE(tracker->editingMask());
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(o.canvas->picture().pixel(20, 20), plain);
}

namespace {
// Every frame's record a shift of (dx, 0) pixels: with softness 1, frame k > 0 is moved left
// by dx / 2.
void steadyShift(MCMovieStabilizer* stabilizer, size_t frames, float dx) {
    plat::ArchiveArray records;
    for (size_t k = 0; k < frames; ++k) {
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(true));
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue("{" + std::to_string(dx) + ", 0}"));
        item.emplace_back(plat::ArchiveValue("rotation"), plat::ArchiveValue(0.0));
        records.emplace_back(std::move(item));
    }
    plat::ArchiveDictionary data;
    data.emplace_back(plat::ArchiveValue("frames"), plat::ArchiveValue(std::move(records)));
    stabilizer->setSoftness(1);
    stabilizer->setStabFrameDataWithDictionary(plat::ArchiveValue(std::move(data)));
}

int magentaPixels(const QImage& shot, const QRect& area) {
    int count = 0;
    for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y)
        for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
            const QColor c = shot.pixelColor(x, y);
            count += c.red() > 200 && c.blue() > 200 && c.green() < 80;
        }
    return count;
}
}  // namespace

// In stabilise and focus modes the stabilised picture has the picture as filmed beside it,
// small, with the stabilised window marked in magenta where the transform puts it; in focus
// mode the stabilised picture lies under the crop frame, as the export crops it.
TEST_F(Canvas, StabiliserInsetAndTheCropFrameOverTheStabilisedPicture) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    MCMovieStabilizer* s = d->stabilizer();
    auto timebase = d->movieParser()->movieTimebase();
    steadyShift(s, timebase->timeCount(), 40);
    d->setOutputTime(timebase->timeAtIndex(5));  // moved left by 20 pixels
    d->setMode(MCStabilizeMode);
    QTransform insetFromImage;
    QPolygonF window;
    EXPECT_FALSE(o.canvas->stabilizerInsetGeometry(insetFromImage, window));  // not stabilised: no inset
    d->setStabilized(true);
    const auto inset = [&] {
        return o.canvas->stabilizerInsetGeometry(insetFromImage, window)
                   ? "an inset whose window starts at x " + std::to_string(window.boundingRect().left())
                   : std::string("no inset");
    };
    ASSERT_TRUE(waitForEvents("the stabilised picture's inset", [&] { return o.canvas->stabilizerInsetGeometry(insetFromImage, window); }, inset));
    // The window the stabilised picture shows: the filmed picture's pixels 20 to 340.
    EXPECT_NEAR(window.boundingRect().left(), 20, 1e-3);
    EXPECT_NEAR(window.boundingRect().width(), 320, 1e-3);
    const MCCanvasGeometry geometry = o.canvas->canvasGeometry();
    const QRect insetRect = (insetFromImage * geometry.widgetFromImageTransform()).mapRect(QRectF(0, 0, 320, 240)).toAlignedRect();
    EXPECT_LT(insetRect.center().x(), o.canvas->width() / 2);  // near the top left
    EXPECT_LT(insetRect.center().y(), o.canvas->height() / 2);
    QImage shot = o.canvas->grab().toImage();
    const QPointF edge = (insetFromImage * geometry.widgetFromImageTransform()).map(QPointF(20, 120));
    EXPECT_GT(magentaPixels(shot, QRect(edge.toPoint() - QPoint(3, 3), QSize(7, 7))), 0);
    // Another transform moves the window with it.
    steadyShift(s, timebase->timeCount(), -40);
    EXPECT_TRUE(waitForEvents("the inset's window to move left of the picture",
                              [&] { return o.canvas->stabilizerInsetGeometry(insetFromImage, window) && window.boundingRect().left() < 0; }, inset));
    EXPECT_NEAR(window.boundingRect().left(), -20, 1e-3);

    // Focus mode: the stabilised picture (black where the shift uncovers it) under the crop frame.
    steadyShift(s, timebase->timeCount(), 40);
    d->setMode(MCFocusMode);
    const auto edgePixel = [&] { return "pixel (315, 120) " + o.canvas->picture().pixelColor(315, 120).name().toStdString(); };
    EXPECT_TRUE(waitForEvents("black where the shift uncovers the picture",
                              [&] { return o.canvas->picture().pixelColor(315, 120) == QColor(Qt::black); }, edgePixel));
    // ... with the inset of the picture as filmed, as in stabilise mode.
    ASSERT_TRUE(o.canvas->stabilizerInsetGeometry(insetFromImage, window));
    EXPECT_NEAR(window.boundingRect().left(), 20, 1e-3);
    shot = o.canvas->grab().toImage();
    EXPECT_GT(magentaPixels(shot, QRect(edge.toPoint() - QPoint(3, 3), QSize(7, 7))), 0);
    d->setStabilized(false);
    EXPECT_TRUE(waitForEvents("the picture as filmed, with nothing uncovered",
                              [&] { return o.canvas->picture().pixelColor(315, 120) != QColor(Qt::black); }, edgePixel));
    EXPECT_FALSE(o.canvas->stabilizerInsetGeometry(insetFromImage, window));  // not stabilised: no inset
    shot = o.canvas->grab().toImage();
    EXPECT_EQ(magentaPixels(shot, insetRect), 0);
}
