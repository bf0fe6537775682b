#include "UITestSupport.h"

#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/UI/MCChannelView.h"
#include "Sources/UI/MCSpeedEditorController.h"

#include <QAbstractButton>
#include <QAction>

namespace {

// 160x120 at 10 fps, 100 frames: a 10 s movie.
std::string movie10s() {
    return tarvix_test::ffmpegFixture("ui_160x120_10s.mov",
                                      "-f lavfi -i testsrc2=size=160x120:rate=10 -frames:v 100 -c:v libx264 -g 10 -pix_fmt yuv420p");
}

double seconds(EXTimeValue t) { return ex_time_value_to_seconds(t); }

void mouse(QWidget* w, QEvent::Type type, QPointF p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, p, w->mapToGlobal(p), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
void press(QWidget* w, QPointF p) { mouse(w, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
void moveTo(QWidget* w, QPointF p) { mouse(w, QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
void release(QWidget* w, QPointF p) { mouse(w, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }

// The widget position of a time and log speed in the editor.
QPointF at(const MCChannelView* v, double t, double logSpeed) {
    return v->widgetPointFromView({v->xForTime(t), v->yForValue(logSpeed)});
}

struct SpeedWindow {
    ui_test::Opened opened;
    MCSpeedEditorController& controller = MCSpeedEditorController::sharedSpeedEditorController();
    MCChannelView* view = controller.channelView();
    explicit SpeedWindow(const std::string& movie) : opened(ui_test::openDocument(movie)) {
        opened.document->setUsesRetiming(true);
        MCApplicationController::sharedAppController().setCurrentDocument(opened.document);
        controller.showWindow();
        controller.window()->resize(640, 300);
        ui_test::settle(30);
        view->setEditingMode(EXChannelView::SelectMode);
    }
    ~SpeedWindow() {
        MCApplicationController::sharedAppController().documentController().closeDocument(opened.document);
        ui_test::settle(20);
    }
    MCDocument* doc() const { return opened.document; }
    EXKeyFramedChannel& curve() const { return *doc()->speedWarper()->logSpeedChannel(); }
};

}  // namespace

TEST(SpeedEditor, AKeyAtHalfSpeedDoublesTheOutputDuration) {
    SpeedWindow w(movie10s());
    const double d = seconds(w.doc()->inputDuration());  // the movie's last frame time, about 10 s
    ASSERT_NEAR(d, 10, 0.2);
    const EXRect b = w.view->displayedBounds();
    EXPECT_NEAR(b.x, -0.05 * d, 1e-4);
    EXPECT_NEAR(b.x + b.width, 1.05 * d, 1e-4);
    EXPECT_NEAR(b.y, -5.05, 1e-4);
    EXPECT_FLOAT_EQ(w.view->tGridMax(), float(d));
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), d, 0.01);

    // The add tool: a press at log2(0.5) = -1 makes the whole movie run at half speed.
    w.controller.toolButton(EXChannelView::AddMode)->click();
    EXPECT_EQ(w.view->editingMode(), EXChannelView::AddMode);
    int durationChanges = 0;
    QObject::connect(w.doc(), &MCDocument::outputDurationChanged, [&] { ++durationChanges; });
    press(w.view, at(w.view, 5, -1));
    release(w.view, at(w.view, 5, -1));
    ASSERT_EQ(w.curve().keyframeCount(), 1u);
    EXPECT_NEAR(w.curve().valueForKeyframeAtIndex(0), -1, 0.01);
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), 2 * d, 0.1);
    EXPECT_GE(durationChanges, 1);

    // Dragging the key updates the output duration at every step, before the release.
    w.controller.toolButton(EXChannelView::SelectMode)->click();
    const int before = durationChanges;
    press(w.view, at(w.view, 5, -1));
    moveTo(w.view, at(w.view, 5, 0));  // speed 1 again
    EXPECT_EQ(durationChanges, before + 1);
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), d, 0.1);
    moveTo(w.view, at(w.view, 5, 1));  // twice as fast
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), d / 2, 0.1);
    release(w.view, at(w.view, 5, 1));
    EXPECT_NEAR(w.curve().valueForKeyframeAtIndex(0), 1, 1e-4);  // snapped to 1/8 steps

    // A key cannot leave the movie: dragged far left it stops at the first snapping step after
    // 0 s (1/8 of the 1 s snap grid of this range).
    press(w.view, at(w.view, 5, 1));
    moveTo(w.view, at(w.view, -3, 1));
    release(w.view, at(w.view, -3, 1));
    EXPECT_GE(w.curve().allKeyframes()[0]->time(), 0.0f);
    EXPECT_LE(w.curve().allKeyframes()[0]->time(), 0.125f);
}

// With snapping on, a key made by a click sits on the same grid as a dragged one, so the speed
// it reads is the one the grid promises; the chosen tool stands out from the others.
TEST(SpeedEditor, AClickedKeyIsSnappedAndTheChosenToolStandsOut) {
    SpeedWindow w(movie10s());
    w.controller.toolButton(EXChannelView::AddMode)->click();
    press(w.view, at(w.view, 3.04, -0.987));
    release(w.view, at(w.view, 3.04, -0.987));
    ASSERT_EQ(w.curve().keyframeCount(), 1u);
    EXPECT_FLOAT_EQ(w.curve().allKeyframes()[0]->time(), 3.0f);  // 1/8 of the 1 s step
    EXPECT_FLOAT_EQ(w.curve().valueForKeyframeAtIndex(0), -1.0f);
    EXPECT_EQ(*w.controller.valueStringForValue(w.curve().valueForKeyframeAtIndex(0)), "Speed: ÷ 2");
    // Without snapping the key stays where it was clicked.
    w.view->setSnaps(false);
    press(w.view, at(w.view, 7.04, 0.6));
    release(w.view, at(w.view, 7.04, 0.6));
    ASSERT_EQ(w.curve().keyframeCount(), 2u);
    EXPECT_NEAR(w.curve().allKeyframes()[1]->time(), 7.04, 0.03);
    EXPECT_NEAR(w.curve().valueForKeyframeAtIndex(1), 0.6, 0.03);
    w.view->setSnaps(true);

    const auto shade = [](QAbstractButton* b) {
        const QImage shot = b->grab().toImage();
        return shot.pixelColor(4, shot.height() / 2);
    };
    const QColor chosen = shade(w.controller.toolButton(EXChannelView::AddMode));
    const QColor other = shade(w.controller.toolButton(EXChannelView::SelectMode));
    const int difference = std::abs(chosen.red() - other.red()) + std::abs(chosen.green() - other.green()) +
                           std::abs(chosen.blue() - other.blue());
    EXPECT_GT(difference, 150);
}

TEST(SpeedEditor, TheWindowMenuShowsItAndTheLastDocumentClosesIt) {
    {
        SpeedWindow w(movie10s());
        w.controller.close();
        auto* show = w.opened.window->findChild<QAction*>(QStringLiteral("showSpeedEditor:"));
        ASSERT_TRUE(show);
        show->trigger();
        EXPECT_TRUE(w.controller.window()->isVisible());
        EXPECT_EQ(w.view->primaryChannel(), w.doc()->speedWarper()->logSpeedChannel());
    }
    ui_test::settle(50);
    ASSERT_TRUE(MCApplicationController::sharedAppController().documentController().documents().empty());
    EXPECT_FALSE(MCSpeedEditorController::sharedSpeedEditorController().window()->isVisible());
}

TEST(SpeedEditor, CursorAndDocumentTimeFollowEachOther) {
    SpeedWindow w(movie10s());
    w.curve().setValue_forKeyframe(-1, EXTime(ex_time_value_from_seconds(1000, 5)));  // half speed
    const double d = seconds(w.doc()->inputDuration());
    ASSERT_NEAR(seconds(w.doc()->outputDuration()), 2 * d, 0.1);

    // Playback (or any change of the output time) moves the cursor to the input time.
    w.doc()->setOutputTime(ex_time_value_from_seconds(10000, 10));
    EXPECT_NEAR(w.view->currentTime(), 5, 0.01);

    // Dragging the cursor sets the document's time.
    const QPointF cursor = at(w.view, 5, -4);
    press(w.view, cursor + QPointF(2, 0));
    moveTo(w.view, at(w.view, 8, -4));
    EXPECT_NEAR(seconds(w.doc()->outputTime()), 16, 0.05);
    EXPECT_NEAR(w.view->currentTime(), 8, 0.05);
    moveTo(w.view, at(w.view, 12, -4));  // past the end: the document holds its last time
    release(w.view, at(w.view, 12, -4));
    EXPECT_LE(seconds(w.doc()->outputTime()), 2 * d + 1e-6);
    EXPECT_LE(w.view->currentTime(), float(d) + 1e-3f);

    // Return adds a key at the cursor with the curve's value there; Delete does nothing.
    w.doc()->setOutputTime(ex_time_value_from_seconds(10000, 4));  // input 2 s
    w.view->setFocus();
    QTest::keyClick(w.view, Qt::Key_Return);
    ASSERT_EQ(w.curve().keyframeCount(), 2u);
    EXPECT_NEAR(w.curve().allKeyframes()[0]->time(), 2, 0.01);
    EXPECT_NEAR(w.curve().valueForKeyframeAtIndex(0), -1, 1e-4);
    w.view->setSelectedKeys(w.curve().allKeyframes());
    QTest::keyClick(w.view, Qt::Key_Delete);
    EXPECT_EQ(w.curve().keyframeCount(), 2u);

    // The read-out speaks in speed factors.
    EXPECT_EQ(*w.controller.valueStringForValue(0), "Speed: × 1");
    EXPECT_EQ(*w.controller.valueStringForValue(-0.5), "Speed: ÷ 1.41");
    EXPECT_EQ(*w.controller.valueStringForValue(1.5), "Speed: × 2.83");
    EXPECT_EQ(*w.controller.timeStringForTime(2.5), "Time: 2.50 s");
    EXPECT_EQ(mc_formatWithDouble("%s %n %.2f%% %f", 1.5), "%s %n 1.50% %f");  // one number, nothing else
}

TEST(SpeedEditor, KeysCopiedFromOneDocumentPasteIntoAnother) {
    TDHermiteParam block = ex_hermiteDataWithTCB(0.5f, -0.25f, 0.75f);
    std::vector<float> times, values;
    {
        SpeedWindow a(movie10s());
        a.curve().setValue_hermiteValue_forKeyframe(-1, block, EXTime(ex_time_value_from_seconds(1000, 2)));
        a.curve().setValue_forKeyframe(0.5f, EXTime(ex_time_value_from_seconds(600, 7.5)));
        for (size_t i = 0; i < a.curve().keyframeCount(); ++i) {
            times.push_back(a.curve().allKeyframes()[i]->time());
            values.push_back(a.curve().valueForKeyframeAtIndex(i));
        }
        a.controller.channelView()->copy();
        ui_test::settle(50);
        if (const char* dir = std::getenv("TARVIX_SHOTS"))
            a.controller.window()->grab().save(QString(dir) + "/speed_editor.png");
    }
    SpeedWindow b(movie10s());
    b.curve().setValue_forKeyframe(1, EXTime(ex_time_value_from_seconds(1000, 9)));
    b.view->paste();
    ASSERT_EQ(b.curve().keyframeCount(), times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(b.curve().allKeyframes()[i]->time(), times[i]);
        EXPECT_EQ(b.curve().valueForKeyframeAtIndex(i), values[i]);
    }
    EXPECT_EQ(*b.curve().hermiteValueForKeyframe(EXTime(ex_time_value_from_seconds(1000, 2))), block);
    EXPECT_NEAR(seconds(b.doc()->outputDuration()), seconds(b.doc()->speedWarper()->outputDuration()), 1e-9);
}

// A key drag is one undo step of the speed curve: Edit > Undo after the drag puts the curve back
// exactly (and leaves the step before it alone), Redo makes the drag again, and both leave the
// document edited until it is back at its saved state.
TEST(SpeedEditor, AKeyDragIsOneUndoStep) {
    SpeedWindow w(movie10s());
    QAction* undo = w.opened.window->action(QStringLiteral("undo:"));
    QAction* redo = w.opened.window->action(QStringLiteral("redo:"));
    ASSERT_TRUE(undo && redo);
    w.curve().setValue_forKeyframe(0, EXTime(ex_time_value_from_seconds(1000, 5)));
    w.doc()->setCropped(true);  // another undoable step, before the drag
    ui_test::settle(20);
    w.doc()->updateChangeCountCleared();  // as if saved here
    ASSERT_FALSE(w.doc()->isDocumentEdited());
    const double before = seconds(w.doc()->outputDuration());

    press(w.view, at(w.view, 5, 0));
    moveTo(w.view, at(w.view, 6, -0.5));
    moveTo(w.view, at(w.view, 7, -1));
    release(w.view, at(w.view, 7, -1));
    ui_test::settle(20);
    ASSERT_EQ(w.curve().keyframeCount(), 1u);
    const float draggedTime = w.curve().allKeyframes()[0]->time();
    const float draggedValue = w.curve().valueForKeyframeAtIndex(0);
    EXPECT_NEAR(draggedTime, 7, 0.01);
    EXPECT_NEAR(draggedValue, -1, 1e-4);
    const double dragged = seconds(w.doc()->outputDuration());
    EXPECT_GT(dragged, before + 1);
    EXPECT_TRUE(w.doc()->isDocumentEdited());

    w.opened.window->validateActions();
    ASSERT_TRUE(undo->isEnabled());
    undo->trigger();
    ASSERT_EQ(w.curve().keyframeCount(), 1u);
    EXPECT_EQ(w.curve().allKeyframes()[0]->time(), 5.0f);
    EXPECT_EQ(w.curve().valueForKeyframeAtIndex(0), 0.0f);
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), before, 1e-9);
    EXPECT_TRUE(w.doc()->cropped());               // one step: the crop stays
    EXPECT_FALSE(w.doc()->isDocumentEdited());     // back at the saved state

    w.opened.window->validateActions();
    ASSERT_TRUE(redo->isEnabled());
    redo->trigger();
    ASSERT_EQ(w.curve().keyframeCount(), 1u);
    EXPECT_EQ(w.curve().allKeyframes()[0]->time(), draggedTime);
    EXPECT_EQ(w.curve().valueForKeyframeAtIndex(0), draggedValue);
    EXPECT_NEAR(seconds(w.doc()->outputDuration()), dragged, 1e-9);
    EXPECT_TRUE(w.doc()->isDocumentEdited());
    EXPECT_TRUE(w.doc()->cropped());
}
