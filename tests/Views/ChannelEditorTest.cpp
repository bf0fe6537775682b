/*
 * Checks the channel editor panel and the embedded channel outline against the same small scene of
 * three channels. The tests call the controllers' action methods directly or set widgets from
 * code, then look at three places for the result: the widgets, the channel objects and the undo
 * manager. The controllers and the scene share the channel array, so an edit made through a
 * controller can be read straight from the scene's channels. A channel has to be selected before
 * an action can apply to it, and replacing one puts a new object in its slot of the array.
 */
#include "ViewsTestSupport.h"

#include "Ostrel/EXAlgebricChannel.h"
#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/Views/EXChannelEditorController.h"
#include "Ostrel/Views/EXEmbeddedChannelController.h"
#include "platform/UndoManager.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTreeView>

#include <gtest/gtest.h>

namespace {

// Keys written with this helper are also selected through EXTime::timeWithSeconds(), so both ways
// of building a time must compare equal: the key at sec(4) is the one selected as
// timeWithSeconds(4).
EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

struct Owner : EXChannelOwner {
    plat::UndoManager undo;
    // The override is const but callers need a manager they can change. The cast is well defined
    // because the Owner in a Scene is not a const object.
    plat::UndoManager* undoManager() const override { return const_cast<plat::UndoManager*>(&undo); }
};

// An element "box" with group "position" (x: key frames, y: constant) and an ungrouped formula.
struct Scene {
    // Members are initialised in declaration order, so the application exists before the rest of
    // the scene. Tests declare the Scene before any controller for the same reason: widgets need a
    // QApplication.
    QApplication* app = views_test::app();
    // Declared before the array and channels, which are given its address, so that it is destroyed
    // after the scene lets go of them.
    Owner owner;
    EXChannelArrayPtr array = std::make_shared<EXChannelArray>();
    EXKeyFramedChannelPtr x = std::make_shared<EXKeyFramedChannel>("x");
    EXConstantChannelPtr y = std::make_shared<EXConstantChannel>("y");
    EXAlgebricChannelPtr wave = std::make_shared<EXAlgebricChannel>("wave");
    Scene() {
        // The value comes first, then the time: 0 at 0 s, 1 at 4 s and -1 at 8 s. Later checks
        // count on exactly these three keys and on there being none at 6 s.
        x->setValue_forKeyframe(0, sec(0));
        x->setValue_forKeyframe(1, sec(4));
        x->setValue_forKeyframe(-1, sec(8));
        x->setChannelColorIndex(2);
        y->setValue_forTime(0.5f, sec(0));
        wave->setExpression("sin(t)");
        array->addGroupWithName("position");
        // The 0 is the index of the group, which therefore has to be added first. Without an
        // index, as for "wave", the channel stays at the top level.
        array->addChannel(x, 0);
        array->addChannel(y, 0);
        array->addChannel(wave);
        array->setChannelsOwner(&owner);
        // Drops whatever building the scene may have recorded, so that canUndo() answers only for
        // what the test does.
        owner.undo.removeAllActions();
    }
    // The element holds the shared array, not a copy, so two elements made from one Scene would
    // show the same channels.
    EXChannelElement element(const std::string& name = "box") const { return {name, array}; }
};

QStringList topLevel(const QAbstractItemModel& m) {
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.index(r, 0).data().toString();
    return out;
}

}  // namespace

TEST(ChannelEditor, OutlineShowsOneElementsContentsOrTheElements) {
    Scene s;
    EXChannelEditorController panel;
    EXEmbeddedChannelController embedded;
    panel.setElements({s.element()});
    embedded.setElements({s.element()});
    EXPECT_EQ(topLevel(*panel.outlineModel()), (QStringList{"position", "wave"}));
    EXPECT_EQ(topLevel(*embedded.model()), (QStringList{"position", "wave"}));
    const QModelIndex group = panel.outlineModel()->index(0, 0);
    EXPECT_EQ(panel.outlineModel()->rowCount(group), 2);
    EXPECT_EQ(panel.outlineModel()->index(1, 0, group).data().toString(), "y");
    EXPECT_TRUE(panel.outlineModel()->index(0, 0, group).data(Qt::FontRole).value<QFont>().bold() == false);
    EXPECT_TRUE(group.data(Qt::FontRole).value<QFont>().bold());

    Scene other;
    // With two elements their names become the top rows and the contents move one level down, so
    // "ball" has the two children "position" and "wave". Indexes are fetched anew from here on,
    // since a plain QModelIndex must not be kept across a change of the model.
    panel.setElements({s.element("box"), other.element("ball")});
    embedded.setElements({s.element("box"), other.element("ball")});
    EXPECT_EQ(topLevel(*panel.outlineModel()), (QStringList{"box", "ball"}));
    EXPECT_EQ(topLevel(*embedded.model()), (QStringList{"box", "ball"}));
    EXPECT_EQ(panel.outlineModel()->rowCount(panel.outlineModel()->index(1, 0)), 2);
    EXPECT_EQ(panel.outlineModel()->index(0, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(128, 0, 128));
    EXPECT_TRUE(embedded.model()->index(0, 0).data(Qt::BackgroundRole).isValid());  // element rows shaded
}

TEST(ChannelEditor, SelectionDrivesTheOptionsAndTheCurveEditor) {
    Scene s;
    EXChannelEditorController c;
    c.setElements({s.element()});
    c.showChannelEditor();
    QTreeView* outline = c.outlineView();
    const QModelIndex group = c.outlineModel()->index(0, 0);

    // A group: nothing edited, everything off.
    outline->setCurrentIndex(group);
    EXPECT_FALSE(c.channelBeingEdited());
    EXPECT_FALSE(c.copyButton()->isEnabled());
    EXPECT_FALSE(c.pasteButton()->isEnabled());
    EXPECT_FALSE(c.typePopUp()->isEnabled());
    EXPECT_EQ(c.optionsBox()->currentIndex(), EXChannelEditorController::NoOptions);

    // The key-framed channel: the curve editor shows it; Hermite controls need a selected key.
    c.selectChannel(s.x.get());
    EXPECT_EQ(c.channelBeingEdited(), s.x);
    EXPECT_EQ(c.channelView()->primaryChannel(), s.x);
    EXPECT_EQ(c.typePopUp()->currentIndex(), EXChannelEditorController::KeyFramedItem);
    EXPECT_EQ(c.optionsBox()->currentIndex(), EXChannelEditorController::KeyFramedOptions);
    EXPECT_TRUE(c.toolButton(1)->isEnabled());
    EXPECT_FALSE(c.hermiteSlider(0)->isEnabled());
    c.channelView()->setSelectedKeys({EXTime::timeWithSeconds(4)});
    // Called by hand so that the controller reads the new selection and updates the sliders,
    // whether or not setting the keys announced it.
    c.selectionDidChange(c.channelView());
    EXPECT_TRUE(c.hermiteSlider(0)->isEnabled());
    // A drag of the tension slider through several values is one undo step.
    s.owner.undo.endEventGroup();
    QSlider* tension = c.hermiteSlider(0);
    // The slider counts in hundredths, so 50 is a tension of 0.5. The loop closes the event group
    // after each value, which would leave three undo steps if the slider being down did not join
    // them; one undo must therefore give 0, not 0.3.
    tension->setSliderDown(true);
    for (int v : {10, 30, 50}) {
        tension->setValue(v);
        s.owner.undo.endEventGroup();  // each mouse move is an event of its own
    }
    tension->setSliderDown(false);
    EXPECT_FLOAT_EQ(s.x->hermiteValueForKeyframe(sec(4))->tension, 0.5f);
    s.owner.undo.undo();
    EXPECT_FLOAT_EQ(s.x->hermiteValueForKeyframe(sec(4))->tension, 0.0f);
    s.owner.undo.redo();
    EXPECT_FLOAT_EQ(s.x->hermiteValueForKeyframe(sec(4))->tension, 0.5f);
    c.hermiteSlider(2)->setValue(-25);
    EXPECT_FLOAT_EQ(s.x->hermiteValueForKeyframe(sec(4))->bias, -0.25f);
    c.resetHermiteButton()->click();
    EXPECT_EQ(*s.x->hermiteValueForKeyframe(sec(4)), TDHermiteParam{});
    EXPECT_EQ(c.hermiteSlider(0)->value(), 0);

    c.changeInterpolation(1);
    EXPECT_EQ(s.x->keyFrameChannelMode(), kEXKeyFramedChannelLinear);
    EXPECT_EQ(c.interpolationPopUp()->currentIndex(), 1);
    EXPECT_FALSE(c.hermiteSlider(0)->isEnabled());  // only a spline has Hermite parameters
    c.changeRepeat(2);
    EXPECT_EQ(s.x->repeatMode(), kEXKeyFramedRepeatPingPong);
    // There is no mode 7: an unknown index falls back to no repeat instead of keeping the
    // ping-pong set just before.
    c.changeRepeat(7);
    EXPECT_EQ(s.x->repeatMode(), kEXKeyFramedRepeatNone);

    // The constant-value action leaves a key-framed channel alone (no key at no time).
    c.constantValueField()->setText("3");
    c.changeConstantValue();
    EXPECT_EQ(s.x->keyframeCount(), 3u);

    // The constant channel.
    c.selectChannel(s.y.get());
    EXPECT_EQ(c.optionsBox()->currentIndex(), EXChannelEditorController::ConstantOptions);
    EXPECT_EQ(c.constantValueField()->text(), "0.5");
    EXPECT_FALSE(c.toolButton(0)->isEnabled());
    c.constantValueField()->setText("2.25");
    // Setting the text of a QLineEdit from code does not count as finishing an edit, so the action
    // is called explicitly.
    c.changeConstantValue();
    EXPECT_FLOAT_EQ(s.y->valueForTime(sec(3)), 2.25f);

    // Swatch: twice toggles the curve behind the edited one.
    const QModelIndex xRow = c.outlineModel()->indexOfChannel(s.x.get(), EXChannelOutlineModel::ViewColumn);
    // The swatch colour is present in the view column only while the curve is shown as a secondary
    // one, which is why the same index is read after both toggles.
    c.toggleShowSecondaryChannel(xRow);
    EXPECT_TRUE(c.channelView()->isSecondaryChannel(s.x.get()));
    EXPECT_EQ(xRow.data(Qt::DecorationRole).value<QColor>(), s.x->channelColor());
    views_test::saveShot(c.panel()->grab().toImage(), "channel_editor_panel.png");
    c.toggleShowSecondaryChannel(xRow);
    EXPECT_FALSE(c.channelView()->isSecondaryChannel(s.x.get()));
    EXPECT_FALSE(xRow.data(Qt::DecorationRole).isValid());
}

TEST(ChannelEditor, ExpressionsAndKindChanges) {
    Scene s;
    EXChannelEditorController c;
    c.setElements({s.element()});
    c.loadInterface();
    c.selectChannel(s.wave.get());
    EXPECT_EQ(c.optionsBox()->currentIndex(), EXChannelEditorController::AlgebricOptions);
    EXPECT_EQ(c.expressionField()->text(), "sin(t)");
    c.expressionField()->setText("2 * T + 1");
    c.changeAlgebricExpression();
    // An accepted expression is written back in its normal form, here in lower case and without
    // spaces.
    EXPECT_EQ(c.expressionField()->text(), "2*t+1");
    EXPECT_FALSE(c.alert());
    c.expressionField()->setText("2*(t+");
    c.changeAlgebricExpression();
    // The action returns while the alert is still open. The rejected text stays in the field for
    // correction, and the channel keeps its last good expression.
    ASSERT_TRUE(c.alert());
    EXPECT_EQ(c.alert()->windowTitle(), "Bad Expression");
    EXPECT_EQ(c.alert()->text(), "Algebric expression is not correctly formatted.");
    EXPECT_FALSE(c.alert()->informativeText().isEmpty());
    EXPECT_EQ(c.expressionField()->text(), "2*(t+");
    EXPECT_EQ(s.wave->expression(), "2*t+1");
    c.alert()->close();

    // The same kind again: nothing happens, the keys stay.
    c.selectChannel(s.x.get());
    c.changeChannelType(EXChannelEditorController::KeyFramedItem);
    EXPECT_EQ(c.channelBeingEdited(), s.x);
    EXPECT_EQ(s.array->channelAtIndex(0, 0), s.x);
    // This covers the expression edits above as well: a step left by them would make it fail.
    EXPECT_FALSE(s.owner.undo.canUndo());

    // A real change replaces the channel in its group, and undoes and redoes.
    c.changeChannelType(EXChannelEditorController::ConstantItem);
    // The cast doubles as the check of the new kind. The new channel takes over the slot, name and
    // owner of the old one.
    auto replaced = std::dynamic_pointer_cast<EXConstantChannel>(s.array->channelAtIndex(0, 0));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name(), "x");
    EXPECT_EQ(replaced->owner(), &s.owner);
    EXPECT_EQ(c.channelBeingEdited(), replaced);
    EXPECT_EQ(c.typePopUp()->currentIndex(), EXChannelEditorController::ConstantItem);
    ASSERT_TRUE(s.owner.undo.canUndo());
    EXPECT_EQ(s.owner.undo.undoActionName(), "Change Channel Type");
    s.owner.undo.undo();
    // Undo must bring back the same object, not an equal one, with its keys and its link to the
    // group. Redo likewise returns the earlier replacement.
    EXPECT_EQ(s.array->channelAtIndex(0, 0), s.x);
    EXPECT_EQ(s.x->keyframeCount(), 3u);
    EXPECT_EQ(s.x->channelGroup(), s.array->channelGroupAtIndex(0).get());
    EXPECT_EQ(c.channelBeingEdited(), s.x);
    s.owner.undo.redo();
    EXPECT_EQ(s.array->channelAtIndex(0, 0), replaced);

    // Copy and paste of a whole channel.
    c.selectChannel(s.wave.get());
    c.copyChannel();
    c.selectChannel(replaced.get());
    EXPECT_TRUE(c.pasteButton()->isEnabled());
    c.pasteChannel();
    // Pasting replaces the selected channel with one of the copied kind, so the slot is read
    // again; `replaced` is no longer in it.
    auto pasted = std::dynamic_pointer_cast<EXAlgebricChannel>(s.array->channelAtIndex(0, 0));
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->expression(), "2*t+1");
}

TEST(ChannelEditor, EmbeddedValuesAreSetAtTheCurrentTime) {
    Scene s;
    EXEmbeddedChannelController e;
    e.setElements({s.element()});
    QWidget* view = e.channelOutlineView();
    view->resize(320, 200);
    // No key lies at 6 s, so setting a value there has to add a fourth one rather than change an
    // existing key.
    e.setCurrentTime(6);
    const QModelIndex xValue = e.model()->indexOfChannel(s.x.get(), EXChannelOutlineModel::ValuesColumn);
    EXPECT_TRUE(e.model()->flags(xValue) & Qt::ItemIsEditable);
    EXPECT_FALSE(e.model()->flags(xValue.siblingAtColumn(0)) & Qt::ItemIsEditable);
    EXPECT_FALSE(e.model()->flags(e.model()->index(0, 2)) & Qt::ItemIsEditable);  // a group's value
    EXPECT_TRUE(e.model()->setData(xValue, 2.5, Qt::EditRole));
    EXPECT_EQ(s.x->keyframeCount(), 4u);
    EXPECT_FLOAT_EQ(s.x->valueForKeyframe(sec(6)), 2.5f);
    EXPECT_DOUBLE_EQ(xValue.data().toDouble(), 2.5);
    // Text that is not a number is refused, and setData() reports it by returning false.
    EXPECT_FALSE(e.model()->setData(xValue, "not a number", Qt::EditRole));
    views_test::saveShot(view->grab().toImage(), "embedded_channel_outline.png");
}
