// EXChannelEditorController: the floating channel editor panel.  An outline of elements, channel
// groups and channels; a curve editor showing the channel selected in the outline; tools (the
// curve editor's editing modes, live update, grid resolution); the channel's kind; copy and paste
// of whole channels; and an option view per kind (interpolation, repeat and the selected keys'
// Hermite parameters for key-framed channels, the value of a constant channel, the formula of an
// expression channel).
//
// Changing a channel's kind replaces it in its channel array with a new empty channel of the new
// kind (nothing when the kind stays); the replacement is undoable on the channel's undo manager.
//
// Main thread only.
#pragma once

#include "Ostrel/Views/EXChannelOutlineModel.h"
#include "Ostrel/Views/EXChannelView.h"
#include "platform/UndoManager.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTreeView;
class EXChannelColorCell;

class EXChannelEditorController : public QObject, public EXChannelViewDelegate {
    Q_OBJECT

public:
    // Items of the kind pop-up (2 is a separator).
    enum TypeItem { KeyFramedItem = 0, AlgebricItem = 1, ConstantItem = 3 };
    // Pages of the options box.
    enum OptionsPage { NoOptions = 0, KeyFramedOptions = 1, ConstantOptions = 2, AlgebricOptions = 3 };

    explicit EXChannelEditorController(QObject* parent = nullptr);
    ~EXChannelEditorController() override;

    // Builds the panel on first use, then shows it and makes it the active window.
    void showChannelEditor();
    void loadInterface();
    QWidget* panel() const { return panel_; }

    // The elements shown (the outline reloads; "Elements changed" is logged).
    void setElements(std::vector<EXChannelElement> elements);
    const std::vector<EXChannelElement>& elements() const { return model_->elements(); }
    // The outline again (after channels were added or removed), and expanded.
    void reloadOutline();
    void expandOutlineView();
    // The controller's own key list, independent of the curve editor's selection.
    void extendSelectionWithKey(const EXTimePtr& key);
    void resetSelection() { selectedKeys_.clear(); }
    const std::vector<EXTimePtr>& ownKeyList() const { return selectedKeys_; }

    // The edited channel (the one selected in the outline), or null.
    const EXChannelPtr& channelBeingEdited() const { return channelBeingEdited_; }
    // Selects the channel's row in the outline (and so edits it).
    void selectChannel(const EXChannel* channel);

    // --- actions
    void changeEditingMode(int mode);
    void changeLiveUpdate(bool on);
    void changeGridResolution(float resolution);
    void copyChannel();
    void pasteChannel();
    // Shows the channel of the row behind the edited one, or stops showing it.
    void toggleShowSecondaryChannel(const QModelIndex& index);
    void changeChannelType(int item);
    void changeInterpolation(int item);
    void changeRepeat(int item);
    // Tag 0 tension, 1 continuity, 2 bias (to `value`), 3 all three to 0.
    void changeHermiteParam(int tag, float value);
    // Constant channels only: the value field's number.
    void changeConstantValue();
    // Expression channels only: the formula field's text; a bad formula shows the alert "Bad
    // Expression" (saying where it fails) and leaves the channel's formula in force.
    void changeAlgebricExpression();

    // --- the panel's parts (for hosts and tests)
    EXChannelView* channelView() const { return channelView_; }
    QTreeView* outlineView() const { return outline_; }
    EXChannelOutlineModel* outlineModel() const { return model_; }
    QComboBox* typePopUp() const { return typePopup_; }
    QComboBox* interpolationPopUp() const { return interpPopup_; }
    QComboBox* repeatPopUp() const { return repeatPopup_; }
    QSlider* hermiteSlider(int tag) const;
    QPushButton* resetHermiteButton() const { return resetHermButton_; }
    QPushButton* copyButton() const { return copyButton_; }
    QPushButton* pasteButton() const { return pasteButton_; }
    QAbstractButton* toolButton(int mode) const;
    QStackedWidget* optionsBox() const { return optionsBox_; }
    QLineEdit* constantValueField() const { return constantValueTF_; }
    QLineEdit* expressionField() const { return expressionTF_; }
    // The alert of the last rejected formula, while it is open.
    QMessageBox* alert() const { return alert_; }

    // --- EXChannelViewDelegate
    void selectionDidChange(EXChannelView* view) override;
    std::optional<QColor> colorForChannel(const EXChannel& channel) override { return channel.channelColor(); }

private:
    void outlineSelectionChanged();
    void channelChanged();  // after every change of the edited channel
    void updateOptions();
    void updateKeyFramedView();
    // Replaces the edited channel in its array; true when the array took it.  Undoable.
    bool replaceEditedChannel(const EXChannelPtr& replacement, const QString& actionName);
    bool swapChannel(const EXChannelPtr& current, const EXChannelPtr& replacement, plat::UndoManager* undo,
                     const QString& actionName);
    static bool replaceInArray(EXChannelArray* array, const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel);

    // --- main thread only
    QPointer<QWidget> panel_;
    QTreeView* outline_ = nullptr;
    EXChannelOutlineModel* model_ = nullptr;
    EXChannelView* channelView_ = nullptr;
    QCheckBox* liveCheckBox_ = nullptr;
    QSlider* gridSlider_ = nullptr;
    QButtonGroup* tools_ = nullptr;
    std::vector<EXTimePtr> selectedKeys_;
    EXChannelPtr channelBeingEdited_;
    QComboBox* typePopup_ = nullptr;
    QStackedWidget* optionsBox_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QPushButton* pasteButton_ = nullptr;
    QComboBox* interpPopup_ = nullptr;
    QComboBox* repeatPopup_ = nullptr;
    QSlider* tensionSlider_ = nullptr;
    QSlider* continuitySlider_ = nullptr;
    QSlider* biasSlider_ = nullptr;
    QPushButton* resetHermButton_ = nullptr;
    QLineEdit* constantValueTF_ = nullptr;
    QLineEdit* expressionTF_ = nullptr;
    EXChannelColorCell* colorCell_ = nullptr;
    QPointer<QMessageBox> alert_;
    EXChannelPtr copiedChannel_;
    QPointer<plat::UndoManager> sliderUndo_;  // the group of the Hermite slider being dragged
    bool refreshing_ = false;  // controls being set from the model: their signals are not edits
};
