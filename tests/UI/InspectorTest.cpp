// The inspector panel and the effect parameter view: the views follow the document's mode with
// the panel's top edge kept, every setting edits the model as one undo step and shows changes
// made elsewhere, and an effect's rows follow its published inputs.
#include "UITestSupport.h"

#include "Sources/MCComposition.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCCompositionParameterView.h"
#include "Sources/UI/MCInspectorController.h"
#include "platform/CompositionRenderer.h"
#include "platform/UndoManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDial>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QSlider>
#include <QTest>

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
    const QRect docFrame = o.window->frameGeometry();
    EXPECT_GE(inspector.x(), std::min(docFrame.right() + 1, inspector.screen()->availableGeometry().right() - inspector.width()));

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

    // A later show does not move the panel.
    inspector.move(40, 50);
    inspector.showWindow();
    EXPECT_EQ(inspector.pos(), QPoint(40, 50));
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
