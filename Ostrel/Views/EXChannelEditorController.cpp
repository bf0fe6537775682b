/*
 * Runs a tool panel in which the user picks a channel in an outline and edits it as a curve, a
 * constant or an expression. A selection sets channelBeingEdited_, and channelChanged() then
 * passes that channel to the curve view and the controls. In the other direction, control handlers
 * change the channel and redraw. While controls are being filled, refreshing_ is true so that
 * their signals do not write back. Paste and a change of kind replace the whole channel object
 * through swapChannel(), which also registers the undo. The panel is built on first use, so
 * methods callable earlier check for it.
 */
#include "Ostrel/Views/EXChannelEditorController.h"

#include "Ostrel/EXAlgebricChannel.h"
#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/Views/EXChannelColorCell.h"
#include "Ostrel/Views/EXDisplayText.h"
#include "platform/Log.h"
#include "platform/UndoManager.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Hermite sliders run from -1 to 1 in hundredths.
constexpr int kSliderScale = 100;

QSlider* hermiteSlider(QWidget* parent) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setRange(-kSliderScale, kSliderScale);
    return s;
}

}  // namespace

EXChannelEditorController::EXChannelEditorController(QObject* parent) : QObject(parent) {
    model_ = new EXChannelOutlineModel(this);
}

// The curve view belongs to the panel and dies with it, so it is cut off from this delegate first
// and cannot call back during the teardown. The model is a child object of the controller and is
// deleted later, after the outline that uses it.
EXChannelEditorController::~EXChannelEditorController() {
    if (channelView_)
        channelView_->setDelegate(nullptr);
    delete panel_;
}

// The tags 0, 1 and 2 are the same ones changeHermiteParam() takes; its tag 3, the reset, has no
// slider and gives null here.
QSlider* EXChannelEditorController::hermiteSlider(int tag) const {
    return tag == 0 ? tensionSlider_ : tag == 1 ? continuitySlider_ : tag == 2 ? biasSlider_ : nullptr;
}

QAbstractButton* EXChannelEditorController::toolButton(int mode) const { return tools_ ? tools_->button(mode) : nullptr; }

void EXChannelEditorController::showChannelEditor() {
    if (!panel_)
        loadInterface();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

// Runs once. Widgets are created and connected first, and the calls at the end bring them in line
// with the current state, since elements may have been set before the panel existed.
void EXChannelEditorController::loadInterface() {
    if (panel_)
        return;
    auto* panel = new QWidget(nullptr, Qt::Tool);
    panel_ = panel;
    panel->setWindowTitle(tr("Channels"));
    panel->resize(820, 460);

    outline_ = new QTreeView;
    outline_->setModel(model_);
    outline_->setIndentation(9);
    outline_->setSelectionMode(QAbstractItemView::SingleSelection);
    outline_->header()->setStretchLastSection(false);
    outline_->header()->setSectionResizeMode(EXChannelOutlineModel::ChannelsColumn, QHeaderView::Stretch);
    outline_->header()->setSectionResizeMode(EXChannelOutlineModel::ViewColumn, QHeaderView::Fixed);
    outline_->header()->resizeSection(EXChannelOutlineModel::ViewColumn, 22);
    outline_->header()->resizeSection(EXChannelOutlineModel::ValuesColumn, 70);
    colorCell_ = new EXChannelColorCell(outline_);
    outline_->setItemDelegateForColumn(EXChannelOutlineModel::ViewColumn, colorCell_);
    connect(colorCell_, &EXChannelColorCell::clicked, this, [this](const QModelIndex& i) { toggleShowSecondaryChannel(i); });
    // The selection model is created by setModel(), so this connection has to come after it, and
    // setting another model would lose it.
    connect(outline_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { outlineSelectionChanged(); });
    // A reset makes the tree forget which rows were open, so the outline is opened again after
    // each one.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { expandOutlineView(); });

    channelView_ = new EXChannelView;
    channelView_->setDelegate(this);
    channelView_->setShowsGrid(true);
    channelView_->setShowsLegend(true);
    channelView_->setMinimumSize(360, 220);
    model_->setChannelView(channelView_);

    // Tools: the editing modes, live update, grid resolution.
    auto* toolRow = new QHBoxLayout;
    tools_ = ex_editingModeButtons(channelView_, toolRow, panel);
    connect(tools_, &QButtonGroup::idClicked, this, [this](int id) { changeEditingMode(id); });
    liveCheckBox_ = new QCheckBox(tr("Live"));
    connect(liveCheckBox_, &QCheckBox::toggled, this, [this](bool on) { changeLiveUpdate(on); });
    gridSlider_ = new QSlider(Qt::Horizontal);
    gridSlider_->setRange(0, 100);
    // The value is set before the signal is connected, so building the panel does not call
    // changeGridResolution().
    gridSlider_->setValue(100);
    connect(gridSlider_, &QSlider::valueChanged, this, [this](int v) { changeGridResolution(float(v) / 100.0f); });
    toolRow->addSpacing(12);
    toolRow->addWidget(liveCheckBox_);
    toolRow->addWidget(new QLabel(tr("Grid")));
    toolRow->addWidget(gridSlider_);
    toolRow->addStretch(1);

    // Kind, copy and paste.
    typePopup_ = new QComboBox;
    typePopup_->addItem(tr("Key frames"));
    typePopup_->addItem(tr("Expression"));
    // The separator takes row 2 and pushes "Constant" to row 3. The item constants used in
    // channelChanged() and changeChannelType() have to match these rows.
    typePopup_->insertSeparator(2);
    typePopup_->addItem(tr("Constant"));
    // activated is sent only for a user's choice, so setting the index from code does not change
    // the channel.
    connect(typePopup_, &QComboBox::activated, this, [this](int item) { changeChannelType(item); });
    copyButton_ = new QPushButton(tr("Copy"));
    pasteButton_ = new QPushButton(tr("Paste"));
    connect(copyButton_, &QPushButton::clicked, this, [this] { copyChannel(); });
    connect(pasteButton_, &QPushButton::clicked, this, [this] { pasteChannel(); });
    auto* kindRow = new QHBoxLayout;
    kindRow->addWidget(typePopup_);
    kindRow->addWidget(copyButton_);
    kindRow->addWidget(pasteButton_);
    kindRow->addStretch(1);

    // The option views.
    optionsBox_ = new QStackedWidget;
    // The order in which pages are added is their index: empty 0, key-framed 1, constant 2,
    // expression 3. updateOptions() selects pages by constants that rely on this order.
    optionsBox_->addWidget(new QWidget);  // no channel, or a kind without options
    auto* keyframed = new QWidget;
    auto* kg = new QGridLayout(keyframed);
    interpPopup_ = new QComboBox;
    interpPopup_->addItems({tr("Spline"), tr("Linear"), tr("Step")});
    repeatPopup_ = new QComboBox;
    repeatPopup_->addItems({tr("No repeat"), tr("Loop"), tr("Ping-pong")});
    connect(interpPopup_, &QComboBox::activated, this, [this](int i) { changeInterpolation(i); });
    connect(repeatPopup_, &QComboBox::activated, this, [this](int i) { changeRepeat(i); });
    // The :: picks the file's helper that creates a slider; without it the member function of the
    // same name, which looks one up by tag, would hide it.
    tensionSlider_ = ::hermiteSlider(keyframed);
    continuitySlider_ = ::hermiteSlider(keyframed);
    biasSlider_ = ::hermiteSlider(keyframed);
    for (int tag = 0; tag < 3; ++tag) {
        QSlider* slider = hermiteSlider(tag);
        connect(slider, &QSlider::valueChanged, this, [this, tag](int v) {
            // Without this check, showing a key would write its values back rounded to hundredths.
            // A user's drag to 37 arrives as 0.37.
            if (!refreshing_)
                changeHermiteParam(tag, float(v) / kSliderScale);
        });
        // One slider drag is one undo step.
        connect(slider, &QSlider::sliderPressed, this, [this] {
            // The undo manager is remembered at the press, so the release closes the group on the
            // same manager even if the selection has changed during the drag.
            if (channelBeingEdited_ && (sliderUndo_ = channelBeingEdited_->undoManager()))
                sliderUndo_->beginUndoGrouping();
        });
        connect(slider, &QSlider::sliderReleased, this, [this] {
            if (sliderUndo_)
                sliderUndo_->endUndoGrouping();
            sliderUndo_ = nullptr;
        });
    }
    resetHermButton_ = new QPushButton(tr("Reset"));
    // Tag 3 sets all three parameters to 0; the value passed with it is not used.
    connect(resetHermButton_, &QPushButton::clicked, this, [this] { changeHermiteParam(3, 0.0f); });
    kg->addWidget(interpPopup_, 0, 0);
    kg->addWidget(repeatPopup_, 0, 1);
    kg->addWidget(new QLabel(tr("Tension")), 1, 0);
    kg->addWidget(tensionSlider_, 1, 1);
    kg->addWidget(new QLabel(tr("Continuity")), 2, 0);
    kg->addWidget(continuitySlider_, 2, 1);
    kg->addWidget(new QLabel(tr("Bias")), 3, 0);
    kg->addWidget(biasSlider_, 3, 1);
    kg->addWidget(resetHermButton_, 4, 1, Qt::AlignRight);
    optionsBox_->addWidget(keyframed);
    auto* constant = new QWidget;
    auto* cl = new QHBoxLayout(constant);
    constantValueTF_ = new QLineEdit;
    connect(constantValueTF_, &QLineEdit::editingFinished, this, [this] { changeConstantValue(); });
    cl->addWidget(new QLabel(tr("Value")));
    cl->addWidget(constantValueTF_);
    optionsBox_->addWidget(constant);
    auto* algebric = new QWidget;
    auto* al = new QHBoxLayout(algebric);
    expressionTF_ = new QLineEdit;
    expressionTF_->setPlaceholderText("2*sin(t)+1");
    connect(expressionTF_, &QLineEdit::editingFinished, this, [this] { changeAlgebricExpression(); });
    al->addWidget(new QLabel(tr("f(t) =")));
    al->addWidget(expressionTF_);
    optionsBox_->addWidget(algebric);

    auto* right = new QWidget;
    auto* rl = new QVBoxLayout(right);
    rl->addLayout(toolRow);
    rl->addWidget(channelView_, 1);
    rl->addLayout(kindRow);
    rl->addWidget(optionsBox_);
    auto* split = new QSplitter;
    split->addWidget(outline_);
    split->addWidget(right);
    split->setStretchFactor(1, 1);
    split->setSizes({260, 560});
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(split);

    if (QScreen* screen = QGuiApplication::primaryScreen())
        panel->move(screen->availableGeometry().center() - panel->rect().center());
    // Mode 0 is applied to both the button and the view, so the two start out in agreement.
    changeEditingMode(0);
    changeLiveUpdate(liveCheckBox_->isChecked());
    expandOutlineView();
    channelChanged();
}

// --- elements and the outline

void EXChannelEditorController::setElements(std::vector<EXChannelElement> elements) {
    plat::log("Elements changed");
    // The old channel is let go before the model changes, so handlers of the model's signals do
    // not meet a channel from the previous elements. A model reset clears the selection without
    // sending selectionChanged, which is why channelChanged() is called directly afterwards.
    channelBeingEdited_ = nullptr;
    model_->setElements(std::move(elements));
    channelChanged();
}

void EXChannelEditorController::reloadOutline() { model_->reload(); }

void EXChannelEditorController::expandOutlineView() {
    if (outline_)
        outline_->expandAll();
}

// Keys are compared by time, not by pointer, so two objects for the same time count once. A copy
// is stored, and null is ignored.
void EXChannelEditorController::extendSelectionWithKey(const EXTimePtr& key) {
    if (!key)
        return;
    if (std::none_of(selectedKeys_.begin(), selectedKeys_.end(), [&](const EXTimePtr& k) { return k->isEqualTo(key.get()); }))
        selectedKeys_.push_back(key->copy());
}

// Setting the selection runs outlineSelectionChanged(), which makes the channel the edited one. A
// channel that is not in the outline clears the selection instead.
void EXChannelEditorController::selectChannel(const EXChannel* channel) {
    if (!outline_)
        return;
    const QModelIndex i = model_->indexOfChannel(channel);
    if (i.isValid())
        outline_->selectionModel()->setCurrentIndex(i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
        outline_->selectionModel()->clearSelection();
}

void EXChannelEditorController::outlineSelectionChanged() {
    const QModelIndexList rows = outline_->selectionModel()->selectedRows();
    channelBeingEdited_ = rows.isEmpty() ? nullptr : model_->channel(rows.first());
    channelChanged();
}

// --- showing the edited channel

void EXChannelEditorController::channelChanged() {
    if (!panel_)
        return;
    updateOptions();
    channelView_->setPrimaryChannel(channelBeingEdited_);
    const bool has = channelBeingEdited_ != nullptr;
    const bool keyFramed = dynamic_cast<EXKeyFramedChannel*>(channelBeingEdited_.get()) != nullptr;
    for (QAbstractButton* b : tools_->buttons())
        b->setEnabled(has);
    copyButton_->setEnabled(has);
    pasteButton_->setEnabled(has && copiedChannel_);
    typePopup_->setEnabled(has);
    // This has to follow the loop above, which enables every tool for any channel. With a constant
    // channel, modes 0 and 1 end up disabled and the others stay enabled.
    tools_->button(0)->setEnabled(keyFramed);
    tools_->button(1)->setEnabled(keyFramed);
    refreshing_ = true;
    if (keyFramed)
        typePopup_->setCurrentIndex(KeyFramedItem);
    else if (dynamic_cast<EXConstantChannel*>(channelBeingEdited_.get()))
        typePopup_->setCurrentIndex(ConstantItem);
    else if (dynamic_cast<EXAlgebricChannel*>(channelBeingEdited_.get()))
        typePopup_->setCurrentIndex(AlgebricItem);
    refreshing_ = false;
}

void EXChannelEditorController::updateOptions() {
    EXChannel* c = channelBeingEdited_.get();
    refreshing_ = true;
    if (dynamic_cast<EXKeyFramedChannel*>(c)) {
        optionsBox_->setCurrentIndex(KeyFramedOptions);
        // The flag is a plain bool, not a counter, and updateKeyFramedView() raises and lowers it
        // on its own, so this part finishes with it first.
        refreshing_ = false;
        updateKeyFramedView();
        return;
    }
    if (auto* k = dynamic_cast<EXConstantChannel*>(c)) {
        // A constant is read at time zero, the same time changeConstantValue() writes to.
        constantValueTF_->setText(QString::number(double(k->valueForTime(EXTime(ex_time_value_zero())))));
        optionsBox_->setCurrentIndex(ConstantOptions);
    } else if (auto* a = dynamic_cast<EXAlgebricChannel*>(c)) {
        expressionTF_->setText(ex_displayText(a->expression(), kEXEditorTextChars));
        optionsBox_->setCurrentIndex(AlgebricOptions);
    } else {
        optionsBox_->setCurrentIndex(NoOptions);
    }
    refreshing_ = false;
}

// The sliders show the first selected key, although a change goes to all selected keys. They work
// only in Hermite mode with at least one key selected; with no selection they keep their last
// position but are disabled.
void EXChannelEditorController::updateKeyFramedView() {
    auto* kf = dynamic_cast<EXKeyFramedChannel*>(channelBeingEdited_.get());
    if (!kf || !panel_)
        return;
    refreshing_ = true;
    const auto& keys = channelView_->selectedKeys();
    const size_t n = keys.size();
    const int32_t mode = kf->keyFrameChannelMode();
    // An unrecognised mode shows as the first entry, the spline, and a repeat value outside 0 to 2
    // shows as "No repeat".
    interpPopup_->setCurrentIndex(mode == kEXKeyFramedChannelStep ? 2 : mode == kEXKeyFramedChannelLinear ? 1 : 0);
    const int32_t repeat = kf->repeatMode();
    repeatPopup_->setCurrentIndex(repeat >= 0 && repeat <= 2 ? repeat : 0);
    const bool editable = mode == kEXKeyFramedChannelHermite && n > 0;
    for (int tag = 0; tag < 3; ++tag)
        hermiteSlider(tag)->setEnabled(editable);
    resetHermButton_->setEnabled(editable);
    if (n > 0)
        if (const auto p = kf->hermiteValueForKeyframe(*keys.front())) {
            // Rounding, not cutting off, keeps the slider from slipping one step when the float
            // product falls just short of a whole number.
            tensionSlider_->setValue(int(std::lround(p->tension * kSliderScale)));
            continuitySlider_->setValue(int(std::lround(p->continuity * kSliderScale)));
            biasSlider_->setValue(int(std::lround(p->bias * kSliderScale)));
        }
    refreshing_ = false;
}

void EXChannelEditorController::selectionDidChange(EXChannelView* view) {
    if (view == channelView_)
        updateKeyFramedView();
}

// --- actions

void EXChannelEditorController::changeEditingMode(int mode) {
    if (!channelView_)
        return;
    // setChecked() does not send idClicked, so this cannot call itself again through the tool
    // buttons.
    if (QAbstractButton* b = tools_->button(mode))
        b->setChecked(true);
    channelView_->setEditingMode(mode);
    channelView_->resetCursorRects();
}

void EXChannelEditorController::changeLiveUpdate(bool on) {
    if (channelView_)
        channelView_->setLiveUpdate(on);
}

void EXChannelEditorController::changeGridResolution(float resolution) {
    if (channelView_)
        channelView_->setGridResolution(resolution);
}

void EXChannelEditorController::copyChannel() {
    if (!channelBeingEdited_)
        return;
    // A separate copy is kept, so later edits to the channel do not change what will be pasted.
    copiedChannel_ = channelBeingEdited_->copy();
    if (pasteButton_)
        pasteButton_->setEnabled(copiedChannel_ != nullptr);
}

void EXChannelEditorController::pasteChannel() {
    if (!channelBeingEdited_ || !copiedChannel_)
        return;
    // Each paste inserts a fresh copy, so pasting twice never puts the same object in two places.
    if (auto copy = copiedChannel_->copy())
        replaceEditedChannel(copy, tr("Paste Channel"));
}

void EXChannelEditorController::toggleShowSecondaryChannel(const QModelIndex& index) {
    const EXChannelPtr c = model_->channel(index);
    if (!c || !channelView_)
        return;
    if (channelView_->isSecondaryChannel(c.get()))
        channelView_->removeSecondaryChannel(c.get());
    else
        channelView_->addSecondaryChannel(c);
    channelView_->update();
    // The click may carry any index of the row, so the swatch's cell is looked up again before its
    // repaint is requested.
    const QModelIndex row = model_->indexOfChannel(c.get(), EXChannelOutlineModel::ViewColumn);
    emit model_->dataChanged(row, row);
}

bool EXChannelEditorController::replaceInArray(EXChannelArray* array, const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel) {
    if (!array)
        return false;
    // The array refuses channels that already have an owner: the new one takes the old one's
    // owner after it has taken its place.
    EXChannelOwner* owner = oldChannel->owner();
    // On an undo the channel coming back may still carry the owner it had before it was replaced,
    // and the array would refuse it. If the replacement fails, the new channel is left without an
    // owner.
    newChannel->setOwner(nullptr);
    if (!array->replaceChannel(oldChannel, newChannel))
        return false;
    newChannel->setOwner(owner);
    return true;
}

// Puts one channel in another's place and makes it the edited one. Nothing is registered or
// reloaded when the array refuses, so a failed swap leaves no undo step. The undo closure holds
// both channels, which keeps the one taken out alive until it is needed again.
bool EXChannelEditorController::swapChannel(const EXChannelPtr& current, const EXChannelPtr& replacement,
                                            plat::UndoManager* undo, const QString& actionName) {
    if (!replaceInArray(model_->arrayHolding(current.get()), current, replacement))
        return false;
    if (undo) {
        // The inverse swaps back (and, while undoing, registers the redo the same way).
        QPointer<EXChannelEditorController> self(this);
        undo->registerUndo(this, [self, current, replacement, undo, actionName] {
            if (self)
                self->swapChannel(replacement, current, undo, actionName);
        });
        undo->setActionName(actionName);
    }
    // The reload comes first so that the replacement has a row for selectChannel() to find. The
    // reload may also drop the selection, and without a panel selectChannel() does nothing, so the
    // edited channel is assigned directly.
    model_->reload();
    channelBeingEdited_ = replacement;
    selectChannel(replacement.get());
    channelChanged();
    return true;
}

bool EXChannelEditorController::replaceEditedChannel(const EXChannelPtr& replacement, const QString& actionName) {
    // A copy of the pointer is needed: swapChannel() takes references and assigns
    // channelBeingEdited_ midway, so passing the member itself would change its "current" argument
    // under it.
    const EXChannelPtr old = channelBeingEdited_;
    return old && swapChannel(old, replacement, old->undoManager(), actionName);
}

// Builds an empty channel of the chosen kind that takes over only the name, colour index and unit
// type. Keys, value or expression are not converted; undo brings them back by restoring the old
// object.
void EXChannelEditorController::changeChannelType(int item) {
    if (refreshing_ || !channelBeingEdited_)
        return;
    EXChannelPtr replacement;
    EXChannel* c = channelBeingEdited_.get();
    switch (item) {
    case ConstantItem:
        if (!dynamic_cast<EXConstantChannel*>(c))
            replacement = std::make_shared<EXConstantChannel>(c->name());
        break;
    case AlgebricItem:
        if (!dynamic_cast<EXAlgebricChannel*>(c))
            replacement = std::make_shared<EXAlgebricChannel>(c->name());
        break;
    case KeyFramedItem:
        if (!dynamic_cast<EXKeyFramedChannel*>(c))
            replacement = std::make_shared<EXKeyFramedChannel>(c->name());
        break;
    default: break;
    }
    if (!replacement)
        return;  // the same kind: the channel and its keys stay
    replacement->setChannelColorIndex(c->channelColorIndex());
    replacement->setUnitType(c->unitType());
    replaceEditedChannel(replacement, tr("Change Channel Type"));
}

void EXChannelEditorController::changeInterpolation(int item) {
    auto* kf = dynamic_cast<EXKeyFramedChannel*>(channelBeingEdited_.get());
    if (!kf)
        return;
    kf->setKeyFrameChannelMode(item == 2 ? kEXKeyFramedChannelStep : item == 1 ? kEXKeyFramedChannelLinear : kEXKeyFramedChannelHermite);
    kf->invalidate();
    kf->didChange();
    // The sliders depend on the mode, so they are refreshed as well: choosing "Linear" disables
    // them, and "Spline" enables them again if a key is selected.
    updateKeyFramedView();
    channelView_->update();
}

void EXChannelEditorController::changeRepeat(int item) {
    auto* kf = dynamic_cast<EXKeyFramedChannel*>(channelBeingEdited_.get());
    if (!kf)
        return;
    // The popup's row is stored directly as the repeat mode, so the order of its entries must stay
    // in step with the channel's values.
    kf->setRepeatMode(item >= 0 && item <= 2 ? item : 0);
    kf->invalidate();
    kf->didChange();
    updateKeyFramedView();
    channelView_->update();
}

void EXChannelEditorController::changeHermiteParam(int tag, float value) {
    auto* kf = dynamic_cast<EXKeyFramedChannel*>(channelBeingEdited_.get());
    if (!kf || !channelView_)
        return;
    // The list is copied, so the loop does not depend on the view's own list staying unchanged
    // while keys are modified.
    const auto keys = channelView_->selectedKeys();
    for (const auto& key : keys) {
        auto p = kf->hermiteValueForKeyframe(*key);
        if (!p)
            continue;
        switch (tag) {
        case 0: p->tension = value; break;
        case 1: p->continuity = value; break;
        case 2: p->bias = value; break;
        case 3: p->tension = p->continuity = p->bias = 0.0f; break;
        // This continue belongs to the for loop, so an unknown tag leaves the key unmodified.
        default: continue;
        }
        kf->modifyHermiteParam(&*p, *key);
        // A reset has to move the sliders back to 0. For the other tags the slider already stands
        // where the user put it.
        if (tag == 3)
            updateKeyFramedView();
    }
    channelView_->update();
}

void EXChannelEditorController::changeConstantValue() {
    if (refreshing_)
        return;
    auto* k = dynamic_cast<EXConstantChannel*>(channelBeingEdited_.get());
    if (!k)
        return;  // a key-framed channel would get a key at no time
    bool ok = false;
    const float v = constantValueTF_->text().toFloat(&ok);
    // Text that is not a number leaves both the channel and the typed text as they are.
    if (!ok)
        return;
    k->setValue_forTime(v, EXTime(ex_time_value_zero()));
    channelView_->update();
    // The outline shows the value in a column of its own, which must be told to repaint.
    const QModelIndex row = model_->indexOfChannel(k, EXChannelOutlineModel::ValuesColumn);
    emit model_->dataChanged(row, row);
}

void EXChannelEditorController::changeAlgebricExpression() {
    if (refreshing_)
        return;
    auto* a = dynamic_cast<EXAlgebricChannel*>(channelBeingEdited_.get());
    if (!a)
        return;
    // A long formula shows shortened: the field's text is the formula only once the user edits it.
    if (ex_isShortenedForDisplay(a->expression(), kEXEditorTextChars) && expressionTF_->text() == ex_displayText(a->expression(), kEXEditorTextChars))
        return;
    if (a->setExpression(expressionTF_->text().toStdString())) {
        // The field is rewritten from the stored expression, so a long formula appears shortened
        // again and the check above recognises it next time.
        expressionTF_->setText(ex_displayText(a->expression(), kEXEditorTextChars));
    } else {
        delete alert_;
        auto* box = new QMessageBox(QMessageBox::Warning, tr("Bad Expression"),
                                    tr("Algebric expression is not correctly formatted."), QMessageBox::Ok, panel_);
        box->setInformativeText(ex_displayText(a->interpreter().lastErrorDescription(), kEXEditorTextChars));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        alert_ = box;
        // open() returns at once, so the code below runs while the alert is still up; the alert
        // blocks only the panel's window. The rejected text stays in the field for correction.
        box->open();
    }
    channelView_->update();
}
