// The inspector panel and the effect parameter view: the views follow the document's mode with
// the panel's top edge kept, every setting edits the model as one undo step and shows changes
// made elsewhere, and an effect's rows follow its published inputs.
#include "UITestSupport.h"

#include "Sources/MCComposition.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCSceneSegment.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/UI/MCCompositionParameterView.h"
#include "Sources/UI/MCInspectorController.h"
#include "platform/CompositionRenderer.h"
#include "platform/UndoManager.h"

#include <QCheckBox>
#include <QListWidget>
#include <QComboBox>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSlider>
#include <QTest>

#include <cmath>

using namespace ui_test;

namespace {

class Inspector : public ::testing::Test {
protected:
    void TearDown() override { closeAll(); }
};

}  // namespace

TEST_F(Inspector, ModeViewsSwapUnderAFixedTopEdgeAndTheFirstShowStandsBesideTheWindow) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    auto& inspector = MCInspectorController::sharedInspectorController();
    ASSERT_EQ(inspector.currentDocument(), d);
    inspector.showWindow();
    settle(20);
    // Beside the document window (here the screen leaves room under it only), on the screen.
    const QRect available = inspector.screen()->availableGeometry();
    EXPECT_FALSE(inspector.frameGeometry().intersects(o.window->frameGeometry()));
    EXPECT_TRUE(available.contains(inspector.frameGeometry()));

    // Where the panel has room to grow, its top edge stays while the mode views swap.
    inspector.move(available.right() - 320, available.top() + 10);

    d->setMode(MCTrackMode);
    ASSERT_EQ(inspector.displayedViews().size(), 2);
    EXPECT_EQ(inspector.displayedViews()[1], inspector.viewForMode(MCTrackMode));
    const int top = inspector.y();
    d->setMode(MCStabilizeMode);
    EXPECT_EQ(inspector.displayedViews()[1], inspector.viewForMode(MCStabilizeMode));
    EXPECT_FALSE(inspector.viewForMode(MCTrackMode)->isVisible());
    EXPECT_EQ(inspector.y(), top);
    EXPECT_EQ(inspector.height(), inspector.modeView()->height() + inspector.viewForMode(MCStabilizeMode)->height());
    EXPECT_EQ(inspector.viewForMode(MCStabilizeMode)->y(), inspector.modeView()->height());

    // A later show does not move the panel, unless it covers the document's play button and
    // time.
    const QPoint kept(available.right() - 310, available.top() + 20);
    inspector.move(kept);
    inspector.showWindow();
    EXPECT_EQ(inspector.pos(), kept);
    QWidget* hud = o.canvas->hudView();
    inspector.move(hud->mapToGlobal(QPoint(0, 0)) - QPoint(20, 20));
    inspector.showWindow();
    EXPECT_FALSE(inspector.frameGeometry().intersects(QRect(hud->mapToGlobal(QPoint(0, 0)), hud->size())));
}

TEST_F(Inspector, EverySettingIsOneUndoStepAndFollowsTheModel) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    auto& inspector = MCInspectorController::sharedInspectorController();
    plat::UndoManager* undo = d->undoManager();
    MCMovieStabilizer* s = d->stabilizer();

    struct Case {
        const char* what;
        std::function<void()> edit;
        std::function<bool()> changed;
    };
    auto* softness = inspector.control<QSlider>("softness");
    auto* border = inspector.control<QComboBox>("borderMode");
    auto* mode = inspector.control<QComboBox>("stabilizationMode");
    auto* holdR = inspector.control<QCheckBox>("stabilizeR");
    auto* twoWay = inspector.control<QCheckBox>("dualWay");
    auto* crop = inspector.control<QCheckBox>("cropped");
    auto* cropWidth = inspector.control<QDoubleSpinBox>("cropWidth");
    auto* method = inspector.control<QComboBox>("retimingMethod");
    auto* rate = inspector.control<QComboBox>("retimingFrameRate");
    auto* accuracy = inspector.control<QComboBox>("retimingAccuracy");
    ASSERT_TRUE(softness && border && mode && holdR && twoWay && crop && cropWidth && method && rate && accuracy);
    const double softness0 = s->softness();
    const bool holdR0 = s->stabilizeR();
    const QRectF frame0 = d->cropFrame();
    const uint32_t method0 = d->retimer()->method();
    const Case cases[] = {
        {"softness", [&] { softness->setValue(70); }, [&] { return s->softness() == 70; }},
        {"border", [&] { border->setCurrentIndex(2); }, [&] { return s->borderMode() == 2; }},
        {"mode", [&] { mode->setCurrentIndex(1); }, [&] { return s->stabilizationMode() == 1; }},
        {"hold rotation", [&] { holdR->setChecked(!holdR0); }, [&] { return s->stabilizeR() != holdR0; }},
        {"two-way", [&] { twoWay->setChecked(false); }, [&] { return !d->tracker()->dualWay(); }},
        {"crop", [&] { crop->setChecked(true); }, [&] { return d->cropped(); }},
        {"retiming method", [&] { method->setCurrentIndex(int(method0 + 1) % 3); },
         [&] { return d->retimer()->method() == (method0 + 1) % 3; }},
        // From the movie's own rate to 25 fps (24/600 s frames).
        {"frame rate", [&] { rate->setCurrentIndex(rate->findData(25.0)); },
         [&] { return !d->retimer()->followsMovieRate() && d->retimer()->frameDuration().timeValue == 24; }},
        {"accuracy", [&] { accuracy->setCurrentIndex(2); }, [&] { return d->retimer()->accuracyLevel() == 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        undo->removeAllActions();
        ASSERT_EQ(inspector.currentDocument(), d);
        ASSERT_TRUE(undo->isUndoRegistrationEnabled());
        c.edit();
        EXPECT_TRUE(c.changed());
        undo->endEventGroup();
        ASSERT_TRUE(undo->canUndo());
        undo->undo();
        EXPECT_FALSE(c.changed());
        EXPECT_FALSE(undo->canUndo());  // one step
        undo->redo();
        EXPECT_TRUE(c.changed());
    }
    EXPECT_NE(softness0, 70);

    // A change made in the model shows in the control.
    s->setSoftness(12);
    EXPECT_EQ(softness->value(), 12);
    s->setBorderMode(1);
    EXPECT_EQ(border->currentIndex(), 1);
    d->setCropFrame(QRectF(frame0.x(), frame0.y(), 123, frame0.height()));
    EXPECT_EQ(cropWidth->value(), 123);
    d->tracker()->setDualWay(true);
    EXPECT_TRUE(twoWay->isChecked());
    d->retimer()->setFollowsMovieRate(true);
    EXPECT_EQ(rate->currentIndex(), 0);
    d->retimer()->setFrameRate(29.97f);
    EXPECT_EQ(rate->currentData().toDouble(), double(29.97f));
}

// An effect's angle reads as the same turn within half a turn either way, and a value typed
// there turns the effect by it.
TEST_F(Inspector, AnglesReadWithinHalfATurnEitherWay) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    d->setMode(MCComposeMode);
    auto& inspector = MCInspectorController::sharedInspectorController();
    auto effect = d->createCompositionWithTypeName("Color");
    ASSERT_TRUE(effect);
    auto* angle = inspector.control<QDoubleSpinBox>("rotationDegrees");
    ASSERT_TRUE(angle);
    const struct {
        double turned, shown;
    } cases[] = {{361.6, 1.6}, {180, 180}, {-180, 180}, {190, -170}, {-359, 1}, {-90, -90}, {720, 0}};
    for (const auto& c : cases) {
        effect->setRotation(c.turned * M_PI / 180.0);
        EXPECT_NEAR(angle->value(), c.shown, 1e-6) << c.turned;
    }
    angle->setValue(-45);
    EXPECT_NEAR(effect->rotation(), -M_PI / 4, 1e-9);
}

TEST_F(Inspector, ParameterRowsFollowTheSelectedEffect) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    d->setMode(MCComposeMode);
    auto& inspector = MCInspectorController::sharedInspectorController();
    MCCompositionParameterView* view = inspector.parameterView();
    auto blur = d->createCompositionWithTypeName("Blur");
    ASSERT_TRUE(blur && blur->renderer()) << (blur ? blur->rendererError().toStdString() : "no effect");
    auto label = d->createCompositionWithTypeName("Text");
    ASSERT_TRUE(label);

    d->setSelectedCompositionIndexes({0});
    EXPECT_EQ(view->composition(), d->compositions()[0]);
    EXPECT_FALSE(view->shownKeys().isEmpty());
    for (const char* ignored : {"inputFrame", "rotation", "translation_x", "width", "start_time", "time_limited"})
        EXPECT_FALSE(view->shownKeys().contains(ignored)) << ignored;

    // Two selected effects: no rows.
    d->setSelectedCompositionIndexes({0, 1});
    EXPECT_EQ(view->composition(), nullptr);
    EXPECT_TRUE(view->shownKeys().isEmpty());

    // One again: the rows come back; a number edited in its field changes the parameter.
    d->setSelectedCompositionIndexes({0});
    std::shared_ptr<MCComposition> effect = d->compositions()[0];
    QString numberKey;
    for (const QString& key : view->shownKeys())
        if (qobject_cast<QLineEdit*>(view->controlForKey(key)) &&
            effect->renderer()->attributes(key.toStdString())->type == plat::CompositionPortType::Number)
            numberKey = key;
    ASSERT_FALSE(numberKey.isEmpty());
    auto* field = qobject_cast<QLineEdit*>(view->controlForKey(numberKey));
    field->setText("0.25");
    emit field->editingFinished();
    EXPECT_DOUBLE_EQ(effect->rendererParam(numberKey).toDouble(), 0.25);
    // And a change of the parameter elsewhere shows in the field.
    effect->setRendererParam(numberKey, 0.5);
    EXPECT_EQ(field->text(), "0.5");
}

TEST(ParameterView, MetricsAndRowOrderOfAGeneratedEffect) {
    app();
    MCCompositionParameterView view;
    view.setStyle(MCCompositionParameterView::HeadsUp);
    view.resize(300, 10);
    EXPECT_EQ(view.centerLine(), 150);
    EXPECT_EQ(view.valueFieldOffset(), 158);
    EXPECT_EQ(view.valueFieldWidth(), 100);
    view.resize(301, 10);
    EXPECT_EQ(view.centerLine(), 151);
    view.updateContent();  // no effect: no rows
    EXPECT_EQ(view.height(), 16);
    EXPECT_TRUE(view.shownKeys().isEmpty());
}

// The manual stabiliser's correction of the current scene: each field changes that scene's
// segment as one undo step, is enabled in manual mode only, and shows the segment's values.
TEST_F(Inspector, SceneCorrectionsAreOneUndoStepEach) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    auto& inspector = MCInspectorController::sharedInspectorController();
    plat::UndoManager* undo = d->undoManager();
    d->setMode(MCStabilizeMode);
    const std::shared_ptr<MCSceneSegment> segment = d->currentSceneSegment();
    ASSERT_TRUE(segment);
    auto* x = inspector.control<QDoubleSpinBox>("sceneOffsetX");
    auto* y = inspector.control<QDoubleSpinBox>("sceneOffsetY");
    auto* angle = inspector.control<QDoubleSpinBox>("sceneAngle");
    auto* scale = inspector.control<QDoubleSpinBox>("sceneScale");
    ASSERT_TRUE(x && y && angle && scale);
    EXPECT_FALSE(x->isEnabled());  // automatic mode: the corrections play no part
    d->stabilizer()->setStabilizationMode(MCStabilizationManual);
    EXPECT_TRUE(x->isEnabled());
    struct Case {
        const char* what;
        QDoubleSpinBox* field;
        double shown;
        std::function<float()> value;
        float expected, initial;
    } cases[] = {
        {"offset x", x, 12.5, [&] { return segment->tx(); }, 0.125f, 0},
        {"offset y", y, -4, [&] { return segment->ty(); }, -0.04f, 0},
        {"angle", angle, 90, [&] { return segment->angle(); }, 90, 0},
        {"scale", scale, 1.5, [&] { return segment->scale(); }, 1.5f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        undo->removeAllActions();
        c.field->setValue(c.shown);
        EXPECT_FLOAT_EQ(c.value(), c.expected);
        undo->endEventGroup();
        ASSERT_TRUE(undo->canUndo());
        undo->undo();
        EXPECT_FLOAT_EQ(c.value(), c.initial);
        EXPECT_DOUBLE_EQ(c.field->value(), c.initial * (c.field == x || c.field == y ? 100 : 1));
        EXPECT_FALSE(undo->canUndo());  // one step
        undo->redo();
        EXPECT_FLOAT_EQ(c.value(), c.expected);
    }
    // A change made in the model shows in the field.
    segment->setAngle(-30);
    EXPECT_DOUBLE_EQ(angle->value(), -30);
}

// Switching a probe anchor of the manual stabiliser off repaints the stabilised picture at
// once, at the same time.
TEST_F(Inspector, AnAnchorChangeRepaintsTheStabilisedPicture) {
    Opened o = openDocument(movie320());
    MCDocument* d = o.document;
    auto& inspector = MCInspectorController::sharedInspectorController();
    MCMovieTracker* tracker = d->tracker();
    auto timebase = d->movieParser()->movieTimebase();
    auto a = tracker->addProbe(MCPoint{60, 120}, timebase->timeAtIndex(0));
    auto b = tracker->addProbe(MCPoint{260, 120}, timebase->timeAtIndex(0));
    a->setReferencePosition_atTime(MCPoint{60, 120}, timebase->timeAtIndex(5));
    b->setReferencePosition_atTime(MCPoint{275, 120}, timebase->timeAtIndex(5));
    d->setOutputTime(timebase->timeAtIndex(5));
    d->setMode(MCStabilizeMode);
    d->stabilizer()->setStabilizationMode(MCStabilizationManual);
    d->setStabilized(true);
    ASSERT_TRUE(settlePicture(o.canvas));
    const QImage before = o.canvas->picture().copy();
    auto* anchors = inspector.control<QListWidget>("stabilizerAnchors");
    ASSERT_TRUE(anchors);
    ASSERT_EQ(anchors->count(), 2);
    anchors->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(d->stabilizer()->probeAnchors()[1].enabled);
    EXPECT_TRUE(waitForEvents("the picture to change", [&] { return o.canvas->picture() != before; },
                              [] { return std::string("the picture as before"); }));
    // Only probe a is held now, and it did not move: the picture is the frame as filmed.
    EXPECT_EQ(ex_time_value_compare(d->inputTime(), timebase->timeAtIndex(5)), 0);
}
