/*
 * Runs the floating tool panel that shows and edits the current document's settings, with one view
 * for the editing mode under a row of mode buttons. The views are built once; the build methods
 * connect their controls to the document and register refreshers through follow. Edits go to the
 * document, in many cases through setUndoably, and the document's signals come back through
 * refreshAll, which rewrites the controls. The refreshing_ flag breaks this circle: handlers that
 * a refresh could set off do nothing while it is set. Views are stacked by height, so a changed
 * height leads to a restack.
 */
#include "Sources/UI/MCInspectorController.h"

#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSceneSegment.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCCompositionParameterView.h"
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCSpeedEditorController.h"
#include "Sources/UI/MCToolWindowPlacement.h"
#include "Ostrel/Views/EXDisplayText.h"
#include "platform/UndoManager.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <cmath>

namespace {

// Sets a value through `set` and records its inverse on the document's undo manager, so that
// undo and redo go through the same path; no change, no step.
void setUndoably(MCDocument* document, const QString& actionName, std::function<QVariant()> get,
                 std::function<void(const QVariant&)> set, const QVariant& value) {
    // The old value is read before `set` runs, and the undo closure calls this function again with
    // it, which records the value being undone in turn. Going from 30 to 50 records 30; undoing
    // reads 50, sets 30 and records 50. The closures are copied into the undo step, so `get` and
    // `set` must capture by value and hold no references to locals.
    const QVariant old = get();
    if (old == value) return;
    set(value);
    plat::UndoManager* undo = document->undoManager();
    undo->registerUndo(document, [=] { setUndoably(document, actionName, get, set, old); });
    undo->setActionName(actionName);
}

// Makes `list` show one row per text of `texts` (texts made with ex_displayText: a document's
// names are shown shortened, never copied whole).  The rows already there are kept and a text
// is set only where it changed, so a refresh after every change costs what changed.
void showRows(QListWidget* list, const QStringList& texts) {
    while (list->count() > texts.size()) delete list->takeItem(list->count() - 1);
    // An item made with `list` as its parent is appended by Qt, so row i exists by the time its
    // text is compared. Setting a text makes the list emit itemChanged, which the anchor handlers
    // ignore because the rows are filled inside a refresh.
    for (qsizetype i = 0; i < texts.size(); ++i) {
        QListWidgetItem* item = i < list->count() ? list->item(int(i)) : new QListWidgetItem(list);
        if (item->text() != texts[i]) item->setText(texts[i]);
    }
}

// A list of names fits its rows to its width, a long name shortened in its middle.
void showsNames(QListWidget* list) {
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setTextElideMode(Qt::ElideMiddle);
}

// A probe's name as a row shows it (an anchor without a probe shows nothing).
QString probeRowText(const MCMovieProbe* probe) { return probe ? ex_displayText(probe->name()) : QString(); }

// The width of the stacked views. The panel itself is wider than this by the scroll bar when it is
// shorter than its views.
constexpr int kPanelWidth = 300;
// The least height the panel is made where the screen has no room for all of it: the mode
// buttons and the first controls of the mode's view, the rest scrolled to.
constexpr int kMinimumHeight = 200;

// An angle in degrees as it is shown: the same turn in (-180, 180].
double shownDegrees(double degrees) {
    // The remainder lies between -180 and 180, so only the lower end has to be moved: 270 becomes
    // -90, and 540 becomes -180 and then 180. The angle fields range from -180 to 180 and would
    // clamp an unwrapped 270 to 180.
    const double a = std::remainder(degrees, 360.0);
    return a <= -180.0 ? a + 360.0 : a;
}

// Gives a finished view the panel's width and the height its layout asks for. setInspectorViews
// and refreshAll add up these heights, so this has to run after the last control is in the layout.
QWidget* fixedHeight(QWidget* w) {
    w->setFixedWidth(kPanelWidth);
    w->adjustSize();
    w->setFixedHeight(w->sizeHint().height());
    return w;
}

// `name` is the object name by which the widget can be found; the user sees `text`.
QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

// The first call creates the panel, which builds its views and takes the current document before
// it is shown.
void MCSharedWindowsUI::showInspector() { MCInspectorController::sharedInspectorController().showWindow(); }

MCInspectorController& MCInspectorController::sharedInspectorController() {
    // Lives until the process ends, as the tool window it is.
    static MCInspectorController* instance = new MCInspectorController();
    return *instance;
}

// The scroll area and content_ must exist before setDocument, since that call stacks the views
// inside content_, and the views must be built before it as well. From then on the panel follows
// the application's current document through currentDocumentChanged.
MCInspectorController::MCInspectorController() : QWidget(nullptr, Qt::Tool) {
    setWindowTitle(tr("Inspector"));
    setObjectName(QStringLiteral("MCInspector"));
    // A tool window: showing it never takes the keyboard from the document window.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // content_ has no layout: setInspectorViews places the views in it by hand and setWindowSize
    // fixes its size. The scroll area takes ownership of it in setWidget.
    content_ = new QWidget;
    scroll_->setWidget(content_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);
    buildViews();
    auto& app = MCApplicationController::sharedAppController();
    connect(&app, &MCApplicationController::currentDocumentChanged, this,
            [this] { setDocument(MCApplicationController::sharedAppController().currentDocument()); });
    MCSharedWindowsUI::instance().registerWindow(MCSharedWindowsUI::Inspector, this);
    // The signal reports later changes, so the document that is current already is taken here.
    // With none, the panel shows the mode row above a disabled focus view.
    setDocument(app.currentDocument());
}

// An unlisted mode gives a null view, and viewsForCurrentConfiguration then returns the mode
// buttons alone.
QWidget* MCInspectorController::viewForMode(int mode) const {
    switch (mode) {
    case MCFocusMode: return viewFocus_;
    case MCTrackMode: return viewTracking_;
    case MCComposeMode: return viewEffects_;
    case MCStabilizeMode: return viewStabilization_;
    case MCRetimingMode: return viewRetime_;
    default: return nullptr;
    }
}

// The mode buttons have to come first, because setInspectorViews leaves entry 0 of the displayed
// list visible and hides the others. Without a document the focus view stands below them.
QList<QWidget*> MCInspectorController::viewsForCurrentConfiguration() const {
    const int mode = document_ ? document_->mode() : MCFocusMode;
    QList<QWidget*> views{viewMode_};
    if (QWidget* v = viewForMode(mode)) views << v;
    return views;
}

void MCInspectorController::redisplayInspectorContent() { setInspectorViews(viewsForCurrentConfiguration()); }

// Fixes the content at its full size and lets the panel be shorter than that, but not taller. With
// views of 300 by 500 the panel may be 200 to 500 high, and 300 wide or wider by the scroll bar;
// views only 150 high lower the least height to 150.
void MCInspectorController::setWindowSize(QSize size) {
    // The panel may be made shorter where the screen has no room for all of it: its views then
    // scroll, with the scroll bar beside them (never over their right edge).
    contentHeight_ = size.height();
    // contentHeight_ has its new value by now, because the size changes below can run resizeEvent,
    // which compares the panel's height with it.
    content_->setFixedSize(size);
    const int scrollBar = scroll_->verticalScrollBar()->sizeHint().width();
    // Kept as a property of the window, from which resizeEvent reads the width back.
    setProperty(kToolWindowScrollBar, scrollBar);
    setMinimumSize(size.width(), std::min(size.height(), kMinimumHeight));
    setMaximumSize(size.width() + scrollBar, size.height());
    // Qt's geometry is y-down: keeping the top edge means keeping y.
    const QRect g = geometry();
    setGeometry(g.x(), g.y(), size.width(), size.height());
    // A panel grown over the document's controls or off the screen finds a new place.
    if (const MCDocumentWindow* docWindow = isVisible() && document_ ? mc_windowForDocument(document_) : nullptr)
        mc_placeToolWindow(this, docWindow, MCToolWindowSide::Right, false);
}

// With views 500 high and a scroll bar 16 wide, a panel 400 high becomes 316 wide, and one 500
// high goes back to 300.
void MCInspectorController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Made shorter than its views (by the placement or its user), the panel is wider by the
    // scroll bar beside them; as tall as they are, it has none.
    const int width = kPanelWidth + (height() < contentHeight_ ? property(kToolWindowScrollBar).toInt() : 0);
    // The resize leads to another resize event, but the width matches then and nothing more
    // happens. A content height of zero means that there are no stacked views to measure against.
    if (contentHeight_ > 0 && this->width() != width) resize(width, height());
}

// Hides the former views except the first, the mode buttons, then sizes the window to the sum of
// the heights and stacks the views from the top. A mode row 44 high and a view 220 high give 264,
// with the view starting at y 44. Heights are taken as they are, so a view needs its final height
// before it gets here.
void MCInspectorController::setInspectorViews(const QList<QWidget*>& views) {
    for (int i = 1; i < displayed_.size(); ++i) displayed_[i]->hide();
    displayed_.clear();
    int h = 0;
    for (QWidget* v : views) h += v->height();
    setWindowSize(QSize(kPanelWidth, h));
    int y = 0;
    for (QWidget* v : views) {
        // Qt hides a widget that moves to a new parent, so the show below is needed even for a
        // view that was visible. For a view already in content_ this call does nothing.
        v->setParent(content_);
        v->setGeometry(0, y, kPanelWidth, v->height());
        v->show();
        y += v->height();
        displayed_ << v;
    }
}

void MCInspectorController::showWindow() {
    if (const MCDocumentWindow* docWindow = document_ ? mc_windowForDocument(document_) : nullptr) {
        // Right of the document window, or where that has no room, beside it or over its
        // picture; placed again only when it would cover the play button and time or leave
        // the screen.
        mc_placeToolWindow(this, docWindow, MCToolWindowSide::Right, firstShow_);
        // Cleared only after a placement beside a document window. If the panel is first opened
        // without one, the next opening with a window still counts as the first.
        firstShow_ = false;
    }
    // The document window keeps the keyboard.
    QPointer<QWidget> active = QApplication::activeWindow();
    show();
    raise();
    // The guarded pointer turns null if the window was destroyed during show or raise, so a dead
    // window is not activated.
    if (active && active != this) active->activateWindow();
    // In compose mode the effect library opens together with the panel, and closeEvent closes it
    // again.
    if (document_ && document_->isInComposeMode()) MCSharedWindows::shared().showLibrary();
}

// The library is closed whatever mode the document is in.
void MCInspectorController::closeEvent(QCloseEvent* event) {
    MCSharedWindows::shared().closeLibrary();
    QWidget::closeEvent(event);
}

// Adds a refresher, which refreshAll runs in the order of registration. The lambdas hold plain
// pointers to controls, so a control must not be deleted while the panel lives; a change of mode
// hides views and keeps their controls.
void MCInspectorController::follow(std::function<void()> refresh) { refreshers_.push_back(std::move(refresh)); }

// Rewrites the controls of the hidden views as well as the shown ones. While refreshing_ is set
// the change handlers return at once, so filling a field neither writes a rounded value back to
// the document nor records an undo step. A refresh requested during a refresh is dropped.
void MCInspectorController::refreshAll() {
    if (refreshing_) return;
    refreshing_ = true;
    for (const auto& r : refreshers_) r();
    refreshing_ = false;
    // A refresh may change a view's height (the effect's parameter rows): stack them again.
    int h = 0;
    // The sum is compared with the height last given to setWindowSize. This comes after the
    // refreshers, since refreshEffectsView may just have changed the height of its view.
    for (QWidget* v : std::as_const(displayed_)) h += v->height();
    if (!displayed_.isEmpty() && h != contentHeight_) redisplayInspectorContent();
}

// Moves the panel to another document, or to none. The connections to the former document and its
// helpers are dropped first, so their later signals cannot refresh the panel.
void MCInspectorController::setDocument(MCDocument* document) {
    for (const auto& c : std::as_const(documentConnections_)) disconnect(c);
    documentConnections_.clear();
    document_ = document;
    auto refresh = [this] { refreshAll(); };
    if (document) {
        auto& c = documentConnections_;
        // The views are swapped first, so that the height check at the end of refreshAll measures
        // those of the new mode.
        c << connect(document, &MCDocument::modeChanged, this, [this] {
            redisplayInspectorContent();
            refreshAll();
        });
        for (auto signal : {&MCDocument::croppedChanged, &MCDocument::cropFrameChanged, &MCDocument::rotationChanged,
                            &MCDocument::horizontalFlipChanged, &MCDocument::verticalFlipChanged,
                            &MCDocument::usesRetimingChanged, &MCDocument::compositionsChanged,
                            &MCDocument::selectedCompositionIndexesChanged, &MCDocument::actionTypeChanged,
                            &MCDocument::hasMovieChanged, &MCDocument::canTrackProbesChanged,
                            &MCDocument::stabilizedChanged})
            c << connect(document, signal, this, refresh);
        // When the document is destroyed the panel falls back to its state without one, instead of
        // keeping a pointer to it.
        c << connect(document, &QObject::destroyed, this, [this] { setDocument(nullptr); });
        // The tracker, stabiliser and retimer send signals of their own, so they are connected
        // beside the document. The objects connected are those the document returns at this
        // moment.
        MCMovieTracker* tracker = document->tracker();
        c << connect(tracker, &MCMovieTracker::probesChanged, this, refresh);
        c << connect(tracker, &MCMovieTracker::selectedProbeIndexesChanged, this, refresh);
        c << connect(tracker, &MCMovieTracker::dualWayChanged, this, refresh);
        MCMovieStabilizer* stabilizer = document->stabilizer();
        c << connect(stabilizer, &MCMovieStabilizer::settingsChanged, this, refresh);
        c << connect(stabilizer, &MCMovieStabilizer::stabilizationModeChanged, this, refresh);
        c << connect(document, &MCDocument::currentSceneSegmentChanged, this, refresh);
        c << connect(document, &MCDocument::MCSceneSegmentTransformDidChangeNotification, this, refresh);
        c << connect(document->retimer(), &MCMovieRetimer::methodChanged, this, refresh);
        c << connect(document->retimer(), &MCMovieRetimer::frameDurationChanged, this, refresh);
        c << connect(document->retimer(), &MCMovieRetimer::accuracyLevelChanged, this, refresh);
    }
    // This part runs for a null document too, which is how the panel empties and disables its
    // controls. documentChanged goes out last, when the panel already shows the new state.
    redisplayInspectorContent();
    refreshAll();
    emit documentChanged();
}

// Must run once, before the first setDocument, because viewForMode and the refreshers use the
// pointers set here. The order of the calls is also the order in which the refreshers run.
void MCInspectorController::buildViews() {
    buildModeView();
    buildFocusView();
    buildTrackingView();
    buildEffectsView();
    buildStabilizationView();
    buildRetimeView();

    // The views begin as children of the panel and would appear along with it, so the five mode
    // views stay hidden until setInspectorViews picks one. The mode row is not in this list
    // because it belongs to every configuration.
    for (QWidget* v : {viewFocus_, viewTracking_, viewEffects_, viewStabilization_, viewRetime_}) v->hide();
}

// The mode buttons, one per editing mode.
void MCInspectorController::buildModeView() {
    viewMode_ = new QWidget(this);
    auto* row = new QHBoxLayout(viewMode_);
    row->setContentsMargins(6, 8, 6, 8);
    row->setSpacing(2);
    auto* group = new QButtonGroup(viewMode_);
    const char* names[] = {"Focus", "Track", "Compose", "Stabilise", "Retime"};
    // The loop index becomes the button's id and is passed to setMode, so the names have to stand
    // in the order of the mode values.
    for (int mode = 0; mode < 5; ++mode) {
        auto* b = new QToolButton(viewMode_);
        b->setText(tr(names[mode]));
        b->setCheckable(true);
        // Five titles share the panel's width: each button takes an equal part of it.
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setMinimumWidth(0);
        b->setStyleSheet(QStringLiteral("QToolButton { padding-left: 1px; padding-right: 1px; }"));
        b->setObjectName(QStringLiteral("mode%1").arg(mode));
        group->addButton(b, mode);
        row->addWidget(b);
    }
    // idClicked comes from a click and not from setChecked, so the refresh below cannot set the
    // mode, and the handler needs no test of refreshing_.
    connect(group, &QButtonGroup::idClicked, this, [this](int mode) {
        if (document_) document_->setMode(mode);
    });
    // Without a document the focus button is checked, matching the view that
    // viewsForCurrentConfiguration chooses then. The buttons need a movie, not just a document.
    follow([this, group] {
        const int mode = document_ ? document_->mode() : MCFocusMode;
        if (QAbstractButton* b = group->button(mode)) b->setChecked(true);
        for (QAbstractButton* b : group->buttons()) b->setEnabled(document_ && document_->hasMovie());
    });
    fixedHeight(viewMode_);
}

// Focus: crop, rotation, flips.
void MCInspectorController::buildFocusView() {
    viewFocus_ = new QWidget(this);
    auto* form = new QFormLayout(viewFocus_);
    auto* crop = new QCheckBox(tr("Crop the picture"), viewFocus_);
    crop->setObjectName("cropped");
    // The switch goes straight to the document, with no undo step recorded here, unlike the four
    // frame fields below.
    connect(crop, &QCheckBox::toggled, this, [this](bool on) {
        if (document_ && !refreshing_) document_->setCropped(on);
    });
    form->addRow(crop);
    const char* edges[] = {"cropX", "cropY", "cropWidth", "cropHeight"};
    const QString labels[] = {tr("X"), tr("Y"), tr("Width"), tr("Height")};
    QDoubleSpinBox* fields[4];
    for (int i = 0; i < 4; ++i) {
        auto* f = new QDoubleSpinBox(viewFocus_);
        f->setObjectName(QLatin1String(edges[i]));
        // X and Y start at 0 but width and height at 1, so the fields cannot ask for an empty crop
        // frame.
        f->setRange(i < 2 ? 0 : 1, 100000);
        f->setDecimals(0);
        // With keyboard tracking off a typed number is reported when the entry is finished, not
        // after each digit: typing 1920 gives one undo step instead of four.
        f->setKeyboardTracking(false);
        fields[i] = f;
        form->addRow(labels[i], f);
        connect(f, &QDoubleSpinBox::valueChanged, this, [this, i](double v) {
            if (!document_ || refreshing_) return;
            QPointer<MCDocument> d = document_;
            // The undo step holds the whole frame, not the single edge, so undoing puts back the
            // four values together.
            setUndoably(
                d, tr("Crop"), [d] { return QVariant(d->cropFrame()); },
                [d](const QVariant& r) { d->setCropFrame(r.toRectF()); },
                [&] {
                    // Starts from the document's frame and replaces one value, so the others keep
                    // fractions that the fields round away. From x 10, y 20, width 300, height
                    // 200, entering 50 for X moves the frame to x 50 with its width still 300,
                    // while entering 400 for the width leaves x at 10.
                    QRectF r = document_->cropFrame();
                    if (i == 0) r.moveLeft(v);
                    if (i == 1) r.moveTop(v);
                    if (i == 2) r.setWidth(v);
                    if (i == 3) r.setHeight(v);
                    return QVariant(r);
                }());
        });
    }
    auto* turns = new QHBoxLayout;
    auto* left = button(tr("Rotate Left"), "rotateLeft", viewFocus_);
    auto* right = button(tr("Rotate Right"), "rotateRight", viewFocus_);
    auto* flipH = button(tr("Flip Horizontally"), "flipHorizontally", viewFocus_);
    auto* flipV = button(tr("Flip Vertically"), "flipVertically", viewFocus_);
    turns->addWidget(left);
    turns->addWidget(right);
    form->addRow(turns);
    auto* flips = new QHBoxLayout;
    flips->addWidget(flipH);
    flips->addWidget(flipV);
    form->addRow(flips);
    connect(left, &QPushButton::clicked, this, [this] { if (document_) document_->rotateLeft(); });
    connect(right, &QPushButton::clicked, this, [this] { if (document_) document_->rotateRight(); });
    connect(flipH, &QPushButton::clicked, this, [this] { if (document_) document_->flipHorizontally(); });
    connect(flipV, &QPushButton::clicked, this, [this] { if (document_) document_->flipVertically(); });
    // `fields` is captured as a copy of the array, so the four pointers remain usable after this
    // method has returned.
    follow([this, crop, fields, left, right, flipH, flipV] {
        const bool movie = document_ && document_->hasMovie();
        // Turning and flipping are blocked during a long operation; the crop controls need only a
        // movie, and the frame fields a crop that is switched on.
        const bool idle = movie && !document_->isRunningLongOperation();
        crop->setEnabled(movie);
        crop->setChecked(document_ && document_->cropped());
        // Without a document the values are zeros, which the width and height fields show as 1,
        // their minimum. Nothing is written back, since this runs inside a refresh.
        const QRectF r = document_ ? document_->cropFrame() : QRectF();
        const double values[] = {r.x(), r.y(), r.width(), r.height()};
        for (int i = 0; i < 4; ++i) {
            fields[i]->setEnabled(movie && document_->cropped());
            fields[i]->setValue(values[i]);
        }
        for (QWidget* w : {static_cast<QWidget*>(left), static_cast<QWidget*>(right),
                           static_cast<QWidget*>(flipH), static_cast<QWidget*>(flipV)})
            w->setEnabled(idle);
    });
    fixedHeight(viewFocus_);
}

// Tracking: probes, two-way, track and stop.
void MCInspectorController::buildTrackingView() {
    viewTracking_ = new QWidget(this);
    auto* column = new QVBoxLayout(viewTracking_);
    auto* probes = new QListWidget(viewTracking_);
    probes->setObjectName("probes");
    showsNames(probes);
    probes->setSelectionMode(QAbstractItemView::ExtendedSelection);
    probes->setFixedHeight(110);
    column->addWidget(new QLabel(tr("Probes"), viewTracking_));
    column->addWidget(probes);
    auto* twoWay = new QCheckBox(tr("Track both ways"), viewTracking_);
    twoWay->setObjectName("dualWay");
    column->addWidget(twoWay);
    auto* row = new QHBoxLayout;
    auto* track = button(tr("Track"), "track", viewTracking_);
    auto* stop = button(tr("Stop"), "stop", viewTracking_);
    row->addWidget(track);
    row->addWidget(stop);
    column->addLayout(row);
    // Sends the full set of selected rows, not the one that changed. Row numbers serve as probe
    // indexes because the refresh lists the probes in the tracker's order. No undo step is
    // recorded here for the selection.
    connect(probes, &QListWidget::itemSelectionChanged, this, [this, probes] {
        if (!document_ || refreshing_) return;
        std::set<size_t> selected;
        for (int i = 0; i < probes->count(); ++i)
            if (probes->item(i)->isSelected()) selected.insert(size_t(i));
        document_->tracker()->setSelectedProbeIndexes(selected);
    });
    // The closures reach the tracker through the document each time they run, rather than holding
    // a tracker pointer in the undo step.
    connect(twoWay, &QCheckBox::toggled, this, [this](bool on) {
        if (!document_ || refreshing_) return;
        QPointer<MCDocument> d = document_;
        setUndoably(
            d, tr("Track Both Ways"), [d] { return QVariant(d->tracker()->dualWay()); },
            [d](const QVariant& v) { d->tracker()->setDualWay(v.toBool()); }, on);
    });
    connect(track, &QPushButton::clicked, this, [this] { if (document_) document_->trackProbes(); });
    // The Stop button of the stabilisation view makes the same call; which of the two is enabled
    // depends on the operation that is running.
    connect(stop, &QPushButton::clicked, this, [this] { if (document_) document_->stopProgress(); });
    follow([this, probes, twoWay, track, stop] {
        QStringList rows;
        if (document_)
            for (const auto& probe : document_->tracker()->probes()) rows << probeRowText(probe.get());
        // The rows are brought up to date before the selection, so that index i means the same
        // probe in the list and in the tracker. Without a document the empty list of texts removes
        // the rows.
        showRows(probes, rows);
        if (document_) {
            MCMovieTracker* tracker = document_->tracker();
            for (int i = 0; i < probes->count(); ++i) probes->item(i)->setSelected(tracker->selectedProbeIndexes().count(size_t(i)) > 0);
        }
        twoWay->setChecked(document_ && document_->tracker()->dualWay());
        twoWay->setEnabled(document_ != nullptr);
        // Track relies on the document's own check of the command, while Stop is offered only
        // while the current action is tracking.
        track->setEnabled(document_ && document_->validateCommand("trackProbes:"));
        stop->setEnabled(document_ && document_->actionType() == MCActionTracking);
    });
    fixedHeight(viewTracking_);
}

// Effects: list, anchors, time limit, frame transform, parameters.
// The effects view's controls: made by its build steps, read by its refresh.
struct MCInspectorController::EffectControls {
    // One row for each of the document's compositions, in their order, so a row number is a
    // composition index.
    QListWidget* list = nullptr;
    QPushButton* add = nullptr;
    QPushButton* remove = nullptr;
    QPushButton* up = nullptr;
    QPushButton* down = nullptr;
    // The time limit's switch, followed by its two ends in seconds, which are enabled while the
    // limit is on.
    QCheckBox* limit = nullptr;
    QDoubleSpinBox* start = nullptr;
    QDoubleSpinBox* end = nullptr;
    // Position, rotation and size, in the order of kTrackGetters and kTrackSetters.
    QCheckBox* tracks[3] = {};
    QListWidget* anchors = nullptr;
    // X, Y, the angle in degrees and the scale. buildEffectFrame and refreshEffectsView both
    // depend on this order.
    QDoubleSpinBox* frame[4] = {};
};

// Defined here, where EffectControls is a complete type, because the unique_ptr that holds it
// needs that to delete it.
MCInspectorController::~MCInspectorController() = default;

namespace {
using TrackGetter = bool (MCComposition::*)() const;
using TrackSetter = void (MCComposition::*)(bool);
// What the three "Follows" boxes switch: position, rotation and size.
const TrackGetter kTrackGetters[3] = {&MCComposition::tracksTranslation, &MCComposition::tracksRotation,
                                      &MCComposition::tracksScale};
// Entry i must set what entry i of kTrackGetters reads. The boxes pair the two by index, and an
// undo step reads with one and restores with the other.
const TrackSetter kTrackSetters[3] = {&MCComposition::setTracksTranslation, &MCComposition::setTracksRotation,
                                      &MCComposition::setTracksScale};
}  // namespace

// Null without a document or when the document names no selected composition; callers have to test
// for it.
std::shared_ptr<MCComposition> MCInspectorController::selectedEffect() const {
    return document_ ? document_->selectedComposition() : nullptr;
}

// Applies a change to the effect that is selected now and binds the undo step to that effect, so a
// later change of selection does not redirect an undo. The weak pointer keeps the step from
// holding the effect alive: once the effect is gone, reading gives an invalid QVariant and setting
// does nothing.
void MCInspectorController::editEffectUndoably(const QString& name, std::function<QVariant(MCComposition*)> get,
                                               std::function<void(MCComposition*, const QVariant&)> set, const QVariant& value) {
    auto effect = selectedEffect();
    if (!effect || refreshing_) return;
    std::weak_ptr<MCComposition> weak = effect;
    setUndoably(
        document_, name, [weak, get] { auto e = weak.lock(); return e ? get(e.get()) : QVariant(); },
        [weak, set](const QVariant& v) { if (auto e = weak.lock()) set(e.get(), v); }, value);
}

// The control struct must exist before the build steps, which store their widgets in it. The steps
// fill the column from top to bottom, and the refresher is registered after them because it
// touches the widgets of them all.
void MCInspectorController::buildEffectsView() {
    viewEffects_ = new QWidget(this);
    effectControls_ = std::make_unique<EffectControls>();
    auto* column = new QVBoxLayout(viewEffects_);
    buildEffectList(column);
    buildEffectTimeLimit(column);
    buildEffectTracking(column);
    buildEffectFrame(column);
    buildEffectParameters(column);
    follow([this] { refreshEffectsView(); });
    // This is a starting height. refreshEffectsView sets it again, since the parameter rows depend
    // on the selected effect.
    fixedHeight(viewEffects_);
}

// The document's effects, drawn from the top, with Add, Remove, Up and Down.
void MCInspectorController::buildEffectList(QVBoxLayout* column) {
    EffectControls& c = *effectControls_;
    c.list = new QListWidget(viewEffects_);
    c.list->setObjectName("effects");
    showsNames(c.list);
    c.list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    c.list->setFixedHeight(90);
    column->addWidget(new QLabel(tr("Effects, drawn from the top"), viewEffects_));
    column->addWidget(c.list);
    auto* row = new QHBoxLayout;
    c.add = button(tr("Add"), "addEffect", viewEffects_);
    c.remove = button(tr("Remove"), "removeEffect", viewEffects_);
    c.up = button(tr("Up"), "effectUp", viewEffects_);
    c.down = button(tr("Down"), "effectDown", viewEffects_);
    for (QPushButton* b : {c.add, c.remove, c.up, c.down}) row->addWidget(b);
    column->addLayout(row);
    auto* addMenu = new QMenu(c.add);
    c.add->setMenu(addMenu);
    // The menu is filled anew at each opening, so it lists what the library holds at that time.
    // Entries that carry an error are left out. The localised name is for display only; the action
    // captures the type name, which the document needs to create the effect.
    connect(addMenu, &QMenu::aboutToShow, this, [this, addMenu] {
        addMenu->clear();
        for (const MCCompositionEntry& e : MCCompositionLibrary::sharedCompositionLibrary().compositionEntries()) {
            if (!e.error.isEmpty()) continue;
            const QString name = e.name;
            addMenu->addAction(e.localizedName.isEmpty() ? name : e.localizedName, this, [this, name] {
                if (document_) document_->createCompositionWithTypeName(name);
            });
        }
    });
    connect(c.remove, &QPushButton::clicked, this, [this] { if (document_) document_->removeSelectedComposition(); });
    // Rows run in drawing order from the top, so moving an effect up means drawing it earlier,
    // which is further back. That is why Up calls the backward command and Down the forward one.
    connect(c.up, &QPushButton::clicked, this, [this] { if (document_) document_->sendCompositionBackward(); });
    connect(c.down, &QPushButton::clicked, this, [this] { if (document_) document_->sendCompositionForward(); });
    QListWidget* list = c.list;
    connect(list, &QListWidget::itemSelectionChanged, this, [this, list] {
        if (!document_ || refreshing_) return;
        // The rows are visited from the top, so the indexes are handed over in ascending order.
        std::vector<int> selected;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->isSelected()) selected.push_back(i);
        document_->setSelectedCompositionIndexes(selected);
    });
}

// "Only between" two times: the selected effect's time limit.
void MCInspectorController::buildEffectTimeLimit(QVBoxLayout* column) {
    EffectControls& c = *effectControls_;
    c.limit = new QCheckBox(tr("Only between"), viewEffects_);
    c.limit->setObjectName("timeLimited");
    c.start = new QDoubleSpinBox(viewEffects_);
    c.end = new QDoubleSpinBox(viewEffects_);
    c.start->setObjectName("startTime");
    c.end->setObjectName("endTime");
    for (QDoubleSpinBox* f : {c.start, c.end}) {
        // The fields show hundredths of a second. A start of 1.234 is displayed as 1.23, yet the
        // effect keeps 1.234 until the user edits the field, because a refresh does not write
        // back.
        f->setRange(0, 1e6);
        f->setDecimals(2);
        f->setSuffix(tr(" s"));
        f->setKeyboardTracking(false);
    }
    // The check box on its own line: beside two time fields its title would be cut.
    column->addWidget(c.limit);
    auto* limitRow = new QHBoxLayout;
    limitRow->setContentsMargins(20, 0, 0, 0);
    limitRow->addWidget(c.start);
    limitRow->addWidget(new QLabel(tr("and"), viewEffects_));
    limitRow->addWidget(c.end);
    column->addLayout(limitRow);
    // The switch and the two times are separate undo steps that share one name. The times are kept
    // when the limit is switched off, as each handler changes a single property.
    connect(c.limit, &QCheckBox::toggled, this, [this](bool on) {
        editEffectUndoably(tr("Time Limit"), [](MCComposition* e) { return QVariant(e->timeLimited()); },
                           [](MCComposition* e, const QVariant& v) { e->setTimeLimited(v.toBool()); }, on);
    });
    connect(c.start, &QDoubleSpinBox::valueChanged, this, [this](double t) {
        editEffectUndoably(tr("Time Limit"), [](MCComposition* e) { return QVariant(e->startTime()); },
                           [](MCComposition* e, const QVariant& v) { e->setStartTime(v.toDouble()); }, t);
    });
    connect(c.end, &QDoubleSpinBox::valueChanged, this, [this](double t) {
        editEffectUndoably(tr("Time Limit"), [](MCComposition* e) { return QVariant(e->endTime()); },
                           [](MCComposition* e, const QVariant& v) { e->setEndTime(v.toDouble()); }, t);
    });
}

// What of the probes' motion the effect follows, and the probes it is anchored to.
void MCInspectorController::buildEffectTracking(QVBoxLayout* column) {
    EffectControls& c = *effectControls_;
    auto* follows = new QHBoxLayout;
    follows->addWidget(new QLabel(tr("Follows"), viewEffects_));
    const char* trackNames[] = {"tracksTranslation", "tracksRotation", "tracksScale"};
    const QString trackLabels[] = {tr("Position"), tr("Rotation"), tr("Size")};
    for (int i = 0; i < 3; ++i) {
        c.tracks[i] = new QCheckBox(trackLabels[i], viewEffects_);
        c.tracks[i]->setObjectName(QLatin1String(trackNames[i]));
        follows->addWidget(c.tracks[i]);
        // The member pointers are copied into locals so that the closures, which may run much
        // later from the undo stack, hold them by value.
        const TrackGetter g = kTrackGetters[i];
        const TrackSetter s = kTrackSetters[i];
        connect(c.tracks[i], &QCheckBox::toggled, this, [this, g, s](bool on) {
            editEffectUndoably(tr("Follow the Probes"), [g](MCComposition* e) { return QVariant((e->*g)()); },
                               [s](MCComposition* e, const QVariant& v) { (e->*s)(v.toBool()); }, on);
        });
    }
    column->addLayout(follows);

    c.anchors = new QListWidget(viewEffects_);
    c.anchors->setObjectName("effectAnchors");
    showsNames(c.anchors);
    c.anchors->setFixedHeight(60);
    column->addWidget(new QLabel(tr("Anchored to the probes"), viewEffects_));
    column->addWidget(c.anchors);
    QListWidget* anchors = c.anchors;
    // itemChanged reports changes of text as well as of the check mark, so filling the rows fires
    // it too; the refreshing_ test filters that out. The row number is the index into the effect's
    // anchors.
    connect(anchors, &QListWidget::itemChanged, this, [this, anchors](QListWidgetItem* item) {
        auto effect = selectedEffect();
        if (!effect || refreshing_) return;
        const int row = anchors->row(item);
        if (row < 0 || size_t(row) >= effect->anchors().size()) return;
        const bool on = item->checkState() == Qt::Checked;
        std::weak_ptr<MCComposition> weak = effect;
        // The step remembers the row and not the anchor, so both closures check the row against
        // the present number of anchors: by the time of an undo the effect may have fewer.
        setUndoably(
            document_, tr("Anchor"),
            [weak, row] {
                auto e = weak.lock();
                return e && size_t(row) < e->anchors().size() ? QVariant(e->anchors()[size_t(row)]->isEnabled()) : QVariant();
            },
            [weak, row](const QVariant& v) {
                auto e = weak.lock();
                if (e && size_t(row) < e->anchors().size()) {
                    e->anchors()[size_t(row)]->setEnabled(v.toBool());
                    // Being inside the setter, this update also follows an undo or redo of the
                    // check mark.
                    e->updateInitialReferenceFrame();
                }
            },
            on);
    });
}

// The effect's frame: position, angle and scale (its setters record their own undo step).
void MCInspectorController::buildEffectFrame(QVBoxLayout* column) {
    EffectControls& c = *effectControls_;
    auto* transform = new QGridLayout;
    const char* frameNames[] = {"transX", "transY", "rotationDegrees", "scale"};
    const QString frameLabels[] = {tr("X"), tr("Y"), tr("Angle"), tr("Scale")};
    for (int i = 0; i < 4; ++i) {
        QDoubleSpinBox* field = c.frame[i] = new QDoubleSpinBox(viewEffects_);
        field->setObjectName(QLatin1String(frameNames[i]));
        field->setRange(i == 2 ? -180.0 : -1e5, i == 2 ? 180.0 : 1e5);
        field->setWrapping(i == 2);  // stepping past half a turn goes on from the other side
        field->setDecimals(i == 3 ? 3 : 1);
        field->setKeyboardTracking(false);
        field->setToolTip(frameLabels[i]);
        // Two label and field pairs to a grid row: X and Y in row 0, angle and scale in row 1. For
        // the scale, i = 3 puts the label in column 2 and the field in column 3.
        transform->addWidget(new QLabel(frameLabels[i], viewEffects_), i / 2, (i % 2) * 2);
        transform->addWidget(field, i / 2, (i % 2) * 2 + 1);
        connect(field, &QDoubleSpinBox::valueChanged, this, [this, i](double x) {
            auto e = selectedEffect();
            if (!e || refreshing_) return;
            if (i == 0) e->setTransX(x);
            if (i == 1) e->setTransY(x);
            // The effect keeps its rotation in radians and the field shows degrees, so 90 is
            // stored as about 1.5708. refreshEffectsView converts back.
            if (i == 2) e->setRotation(x * M_PI / 180.0);
            if (i == 3) e->setScale(x);
        });
    }
    column->addLayout(transform);
}

// The selected effect's own inputs.
void MCInspectorController::buildEffectParameters(QVBoxLayout* column) {
    parameterView_ = new MCCompositionParameterView(viewEffects_);
    parameterView_->setStyle(MCCompositionParameterView::HeadsUp);
    // These inputs get no row in the parameter view. The time limit, for one, has its own controls
    // higher up in this column.
    parameterView_->setIgnoredKeys({"rotation", "translation_x", "translation_y", "width", "start_time", "end_time",
                                    "time_limited", "inputFrame", "mirror_x", "mirror_y"});
    // Narrower than the panel by 20, which leaves room at the sides within the column.
    parameterView_->setFixedWidth(kPanelWidth - 20);
    // The heads-up style draws light titles: they sit on the heads-up display's dark ground.
    parameterView_->setAutoFillBackground(true);
    QPalette dark = parameterView_->palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 40, 235));
    parameterView_->setPalette(dark);
    column->addWidget(parameterView_);
}

// Runs as a refresher inside refreshAll, so the signals its changes cause are ignored by the
// handlers. Lists are filled before their rows are selected or checked, and the parameter view is
// sized before the whole view, whose height includes it.
void MCInspectorController::refreshEffectsView() {
    EffectControls& c = *effectControls_;
    QStringList effectRows;
    if (document_)
        for (const auto& effect : document_->compositions()) effectRows << ex_displayText(effect->name());
    showRows(c.list, effectRows);
    if (document_) {
        const auto& sel = document_->selectedCompositionIndexes();
        for (int i = 0; i < c.list->count(); ++i) c.list->item(i)->setSelected(std::find(sel.begin(), sel.end(), i) != sel.end());
    }
    auto effect = selectedEffect();
    // The panel listens to the selected effect alone. The connections are rebuilt on each refresh,
    // so a new selection drops the signals of the former effect.
    for (const auto& connection : std::as_const(effectConnections_)) disconnect(connection);
    effectConnections_.clear();
    if (effect) {
        for (auto signal : {&MCComposition::timeLimitChanged, &MCComposition::frameTransformChanged,
                            &MCComposition::trackingChanged, &MCComposition::nameChanged})
            effectConnections_ << connect(effect.get(), signal, this, [this] { refreshAll(); });
    }
    const bool one = effect != nullptr;
    const bool movie = document_ && document_->hasMovie();
    c.add->setEnabled(movie);
    // Remove needs some selection, while Up and Down need the document to name one selected
    // effect.
    c.remove->setEnabled(document_ && !document_->selectedCompositionIndexes().empty());
    c.up->setEnabled(one);
    c.down->setEnabled(one);
    for (QWidget* w : {static_cast<QWidget*>(c.limit), static_cast<QWidget*>(c.anchors)}) w->setEnabled(one);
    c.limit->setChecked(one && effect->timeLimited());
    c.start->setEnabled(one && effect->timeLimited());
    c.end->setEnabled(one && effect->timeLimited());
    c.start->setValue(one ? effect->startTime() : 0);
    c.end->setValue(one ? effect->endTime() : 0);
    for (int i = 0; i < 3; ++i) {
        c.tracks[i]->setEnabled(one);
        // The test of `one` comes first and stops the evaluation, so a missing effect is not
        // dereferenced.
        c.tracks[i]->setChecked(one && ((*effect).*kTrackGetters[i])());
    }
    // Without an effect the fields show 0, 0, 0 and a scale of 1. A rotation of 4.712 radians is
    // 270 degrees and is shown as -90.
    const double values[] = {one ? effect->transX() : 0, one ? effect->transY() : 0,
                             one ? shownDegrees(effect->rotation() * 180.0 / M_PI) : 0, one ? effect->scale() : 1};
    for (int i = 0; i < 4; ++i) {
        c.frame[i]->setEnabled(one);
        c.frame[i]->setValue(values[i]);
    }
    QStringList anchorRows;
    if (one)
        for (const auto& anchor : effect->anchors()) anchorRows << probeRowText(anchor->probe().get());
    showRows(c.anchors, anchorRows);
    // Without an effect the list has just been emptied, so the loop body, which dereferences the
    // effect, does not run.
    for (int i = 0; i < c.anchors->count(); ++i) {
        QListWidgetItem* item = c.anchors->item(i);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(effect->anchors()[size_t(i)]->isEnabled() ? Qt::Checked : Qt::Unchecked);
    }
    parameterView_->setComposition(effect);
    // The parameter view places its rows itself; the column's layout gives it their height.
    const QRect rows = parameterView_->childrenRect();
    // QRect's bottom is one less than top plus height, so adding 9 leaves 8 pixels below the last
    // row: rows from 0 with a height of 100 have their bottom at 99 and give 108. With no keys
    // shown the view takes no height.
    parameterView_->setFixedHeight(parameterView_->shownKeys().isEmpty() || rows.isEmpty() ? 0 : rows.bottom() + 9);
    // refreshAll notices the changed height after the refreshers have run and stacks the views
    // again.
    viewEffects_->setFixedHeight(viewEffects_->sizeHint().height());
}

// Stabilisation: mode, degrees of freedom, smoothing, scale, border, probe anchors, analyse and stop.
void MCInspectorController::buildStabilizationView() {
    viewStabilization_ = new QWidget(this);
    auto* form = new QFormLayout(viewStabilization_);
    auto* stabilized = new QCheckBox(tr("Stabilise the picture"), viewStabilization_);
    stabilized->setObjectName("stabilized");
    form->addRow(stabilized);
    auto* mode = new QComboBox(viewStabilization_);
    mode->setObjectName("stabilizationMode");
    // The index in this box is used as the stabilisation mode, in both directions, so the order of
    // the items must match the mode values. The border box below follows the same rule.
    mode->addItems({tr("Automatic"), tr("Manual, from the probes")});
    form->addRow(tr("Motion"), mode);
    auto* dof = new QHBoxLayout;
    QCheckBox* axes[4];
    const char* axisNames[] = {"stabilizeX", "stabilizeY", "stabilizeR", "stabilizeS"};
    const QString axisLabels[] = {tr("X"), tr("Y"), tr("Turn"), tr("Size")};
    for (int i = 0; i < 4; ++i) {
        axes[i] = new QCheckBox(axisLabels[i], viewStabilization_);
        axes[i]->setObjectName(QLatin1String(axisNames[i]));
        dof->addWidget(axes[i]);
    }
    form->addRow(tr("Hold"), dof);
    auto* softness = new QSlider(Qt::Horizontal, viewStabilization_);
    softness->setObjectName("softness");
    softness->setRange(0, 100);
    // Without tracking the slider reports its value on release, so one drag makes one undo step
    // instead of one for each position passed.
    softness->setTracking(false);
    form->addRow(tr("Smoothing"), softness);
    auto* scale = new QDoubleSpinBox(viewStabilization_);
    scale->setObjectName("autoScale");
    scale->setRange(0.5, 4.0);
    scale->setSingleStep(0.05);
    scale->setDecimals(2);
    scale->setKeyboardTracking(false);
    form->addRow(tr("Scale"), scale);
    auto* border = new QComboBox(viewStabilization_);
    border->setObjectName("borderMode");
    border->addItems({tr("Black"), tr("Stretch the edge"), tr("Mirror")});
    form->addRow(tr("Border"), border);
    auto* anchors = new QListWidget(viewStabilization_);
    anchors->setObjectName("stabilizerAnchors");
    showsNames(anchors);
    anchors->setFixedHeight(60);
    form->addRow(tr("Probes"), anchors);
    // Adds the scene fields at this place in the form and registers a refresher of its own.
    buildSceneCorrection(form);
    auto* row = new QHBoxLayout;
    auto* analyse = button(tr("Analyse"), "analyse", viewStabilization_);
    auto* stop = button(tr("Stop"), "stopAnalysis", viewStabilization_);
    row->addWidget(analyse);
    row->addWidget(stop);
    form->addRow(row);

    // A wrapper around setUndoably for settings of the stabiliser. The handlers below copy it,
    // since it is a local that ends with this method. The closures ask the document for its
    // stabiliser when they run.
    auto stab = [this](const QString& name, std::function<QVariant(MCMovieStabilizer*)> get,
                       std::function<void(MCMovieStabilizer*, const QVariant&)> set, const QVariant& v) {
        if (!document_ || refreshing_) return;
        QPointer<MCDocument> d = document_;
        setUndoably(
            d, name, [d, get] { return get(d->stabilizer()); },
            [d, set](const QVariant& value) { set(d->stabilizer(), value); }, v);
    };
    connect(stabilized, &QCheckBox::toggled, this, [this](bool on) {
        if (document_ && !refreshing_) document_->setStabilized(on);  // undoable on the stabiliser
    });
    connect(mode, &QComboBox::currentIndexChanged, this, [stab](int m) {
        stab(tr("Stabilisation Mode"), [](MCMovieStabilizer* s) { return QVariant(uint(s->stabilizationMode())); },
             [](MCMovieStabilizer* s, const QVariant& v) { s->setStabilizationMode(v.toUInt()); }, uint(m));
    });
    using SGet = bool (MCMovieStabilizer::*)() const;
    using SSet = void (MCMovieStabilizer::*)(bool);
    // Getters and setters are paired by index with the four boxes, X, Y, turn and size.
    const SGet sget[] = {&MCMovieStabilizer::stabilizeX, &MCMovieStabilizer::stabilizeY,
                         &MCMovieStabilizer::stabilizeR, &MCMovieStabilizer::stabilizeS};
    const SSet sset[] = {&MCMovieStabilizer::setStabilizeX, &MCMovieStabilizer::setStabilizeY,
                         &MCMovieStabilizer::setStabilizeR, &MCMovieStabilizer::setStabilizeS};
    for (int i = 0; i < 4; ++i) {
        const SGet g = sget[i];
        const SSet s = sset[i];
        connect(axes[i], &QCheckBox::toggled, this, [stab, g, s](bool on) {
            stab(tr("Hold"), [g](MCMovieStabilizer* st) { return QVariant((st->*g)()); },
                 [s](MCMovieStabilizer* st, const QVariant& v) { (st->*s)(v.toBool()); }, on);
        });
    }
    connect(softness, &QSlider::valueChanged, this, [stab](int v) {
        stab(tr("Smoothing"), [](MCMovieStabilizer* s) { return QVariant(s->softness()); },
             [](MCMovieStabilizer* s, const QVariant& x) { s->setSoftness(x.toDouble()); }, double(v));
    });
    connect(scale, &QDoubleSpinBox::valueChanged, this, [stab](double v) {
        stab(tr("Scale"), [](MCMovieStabilizer* s) { return QVariant(s->autoScale()); },
             [](MCMovieStabilizer* s, const QVariant& x) { s->setAutoScale(x.toDouble()); }, v);
    });
    connect(border, &QComboBox::currentIndexChanged, this, [stab](int b) {
        stab(tr("Border"), [](MCMovieStabilizer* s) { return QVariant(uint(s->borderMode())); },
             [](MCMovieStabilizer* s, const QVariant& v) { s->setBorderMode(v.toUInt()); }, uint(b));
    });
    // stab returns early during a refresh, so filling in names and check marks changes nothing.
    // The getter tests the row again because the anchor list may be shorter when an undo runs.
    connect(anchors, &QListWidget::itemChanged, this, [stab, anchors](QListWidgetItem* item) {
        const int row = anchors->row(item);
        const bool on = item->checkState() == Qt::Checked;
        stab(
            tr("Anchor"),
            [row](MCMovieStabilizer* s) {
                return size_t(row) < s->probeAnchors().size() ? QVariant(s->probeAnchors()[size_t(row)].enabled) : QVariant();
            },
            [row](MCMovieStabilizer* s, const QVariant& v) { s->setProbeAnchorEnabled(size_t(row), v.toBool()); }, on);
    });
    connect(analyse, &QPushButton::clicked, this, [this] { if (document_) document_->stabilizeMovie(); });
    connect(stop, &QPushButton::clicked, this, [this] { if (document_) document_->stopProgress(); });
    // The capture copies the control pointers, the array of axis boxes included, so they outlast
    // this method.
    follow([=, this] {
        MCMovieStabilizer* s = document_ ? document_->stabilizer() : nullptr;
        const bool movie = document_ && document_->hasMovie();
        for (QWidget* w : {static_cast<QWidget*>(stabilized), static_cast<QWidget*>(mode),
                           static_cast<QWidget*>(softness), static_cast<QWidget*>(scale),
                           static_cast<QWidget*>(border), static_cast<QWidget*>(anchors)})
            w->setEnabled(movie);
        stabilized->setChecked(s && s->stabilized());
        mode->setCurrentIndex(s ? int(s->stabilizationMode()) : 0);
        const SGet gs[] = {&MCMovieStabilizer::stabilizeX, &MCMovieStabilizer::stabilizeY,
                           &MCMovieStabilizer::stabilizeR, &MCMovieStabilizer::stabilizeS};
        for (int i = 0; i < 4; ++i) {
            axes[i]->setEnabled(movie);
            axes[i]->setChecked(s && (s->*gs[i])());
        }
        // The slider holds whole numbers: a softness of 30.4 is shown as 30 and stays 30.4 in the
        // stabiliser, as a refresh does not write back. Without a document the slider rests at 30.
        softness->setValue(s ? int(std::lround(s->softness())) : 30);
        scale->setValue(s ? s->autoScale() : 1.0);
        border->setCurrentIndex(s ? int(s->borderMode()) : 0);
        QStringList rows;
        if (s)
            for (const MCProbeAnchor& a : s->probeAnchors()) rows << probeRowText(a.probe.get());
        showRows(anchors, rows);
        // Rows exist only when there is a stabiliser, so `s` is not null inside the loop.
        for (int i = 0; i < anchors->count(); ++i) {
            QListWidgetItem* item = anchors->item(i);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(s->probeAnchors()[size_t(i)].enabled ? Qt::Checked : Qt::Unchecked);
        }
        analyse->setEnabled(document_ && document_->validateCommand("stabilizeMovie:"));
        stop->setEnabled(document_ && document_->isStabilizing());
    });
    fixedHeight(viewStabilization_);
}

// The manual stabiliser's correction of the current scene: an offset in percent of the
// picture's size, a turn in degrees and an enlargement.  Each field changes the segment it was
// shown for, also when undone after the time moved on.
void MCInspectorController::buildSceneCorrection(QFormLayout* form) {
    struct SceneField {
        const char* name;
        QString label, suffix;
        double low, high, step;
        int decimals;
    };
    // The index i ties this table to the getters, setters and units below; a field added or moved
    // here has to be added or moved there too.
    const SceneField sceneFields[] = {
        {"sceneOffsetX", tr("Scene offset X"), tr(" %"), -50, 50, 0.5, 1},
        {"sceneOffsetY", tr("Scene offset Y"), tr(" %"), -50, 50, 0.5, 1},
        {"sceneAngle", tr("Scene turn"), tr("°"), -180, 180, 0.5, 1},
        {"sceneScale", tr("Scene scale"), QString(), 0.25, 4, 0.01, 2},
    };
    using SceneGet = float (MCSceneSegment::*)() const;
    using SceneSet = void (MCSceneSegment::*)(float);
    // Static, because the refresher at the end uses this table after the method has returned and
    // does not capture it.
    static const SceneGet sceneGet[] = {&MCSceneSegment::tx, &MCSceneSegment::ty, &MCSceneSegment::angle, &MCSceneSegment::scale};
    static const SceneSet sceneSet[] = {&MCSceneSegment::setTx, &MCSceneSegment::setTy, &MCSceneSegment::setAngle,
                                        &MCSceneSegment::setScale};
    // An offset kept as 0.125 appears as 12.5, and typing 12.5 stores 0.125 again. The angle and
    // the scale pass through unchanged.
    static const double sceneUnit[] = {100, 100, 1, 1};  // shown as percent, degrees, times
    std::array<QDoubleSpinBox*, 4> scene{};
    for (int i = 0; i < 4; ++i) {
        scene[i] = new QDoubleSpinBox(viewStabilization_);
        scene[i]->setObjectName(QLatin1String(sceneFields[i].name));
        scene[i]->setRange(sceneFields[i].low, sceneFields[i].high);
        scene[i]->setSingleStep(sceneFields[i].step);
        scene[i]->setDecimals(sceneFields[i].decimals);
        scene[i]->setSuffix(sceneFields[i].suffix);
        scene[i]->setKeyboardTracking(false);
        scene[i]->setToolTip(tr("Corrects the manual stabilisation of the scene at the current time"));
        form->addRow(sceneFields[i].label, scene[i]);
        const SceneGet g = sceneGet[i];
        const SceneSet st = sceneSet[i];
        const double unit = sceneUnit[i];
        const QString label = sceneFields[i].label;
        connect(scene[i], &QDoubleSpinBox::valueChanged, this, [this, g, st, unit, label](double shown) {
            if (!document_ || refreshing_ || !document_->currentSceneSegment()) return;
            // The segment is taken at the time of the edit and held weakly, so undo reaches the
            // same scene wherever the current time is, and does nothing once the segment is gone.
            std::weak_ptr<MCSceneSegment> segment = document_->currentSceneSegment();
            // The segment stores floats, so the comparison below needs a tolerance: 0.1 as a float
            // times 100 is about 10.00000015, which must still count as the 10 that the field
            // shows.
            const float value = float(shown / unit);
            // A value the field only shows rounded is no change.
            if (std::abs(double((segment.lock().get()->*g)()) * unit - shown) < 1e-6) return;
            // If the segment has gone, reading gives an invalid QVariant. The setter tests for
            // that, because converting it would otherwise store 0.
            setUndoably(
                document_, label,
                [segment, g] { auto s = segment.lock(); return s ? QVariant((s.get()->*g)()) : QVariant(); },
                [segment, st](const QVariant& v) { if (auto s = segment.lock(); s && v.isValid()) (s.get()->*st)(v.toFloat()); },
                QVariant(value));
        });
    }
    follow([this, scene] {
        MCMovieStabilizer* s = document_ ? document_->stabilizer() : nullptr;
        const bool movie = document_ && document_->hasMovie();
        const std::shared_ptr<MCSceneSegment>& segment = document_ ? document_->currentSceneSegment() : nullptr;
        const bool manual = s && s->stabilizationMode() != MCStabilizationAutomatic;
        for (int i = 0; i < 4; ++i) {
            // The fields need a movie, a stabilisation mode other than automatic and a segment at
            // the current time.
            scene[i]->setEnabled(movie && manual && segment);
            // Without a segment the fields show the neutral correction: offsets and turn of 0 and
            // a scale of 1.
            const double value = segment ? double((segment.get()->*sceneGet[i])()) * sceneUnit[i] : (i == 3 ? 1.0 : 0.0);
            // The turn is wrapped to fit the field's range: a segment at 270 degrees shows -90,
            // where the field would otherwise stop at 180.
            scene[i]->setValue(i == 2 ? shownDegrees(value) : value);
        }
    });
}

// Retiming: the switch, the in-between method, the speed-curve window.
void MCInspectorController::buildRetimeView() {
    viewRetime_ = new QWidget(this);
    auto* form = new QFormLayout(viewRetime_);
    auto* uses = new QCheckBox(tr("Change the speed along the curve"), viewRetime_);
    uses->setObjectName("usesRetiming");
    form->addRow(uses);
    auto* method = new QComboBox(viewRetime_);
    method->setObjectName("retimingMethod");
    // The index is used as the retimer's method, so the order of the items must match the method
    // values.
    method->addItems({tr("Nearest frame"), tr("Dissolve"), tr("Morph along the motion")});
    form->addRow(tr("In-betweens"), method);
    // The rates a retimed movie can be made at (the first follows the movie's own rate), and how
    // closely the morph follows the motion.
    static constexpr float kRates[] = {0, 24, 25, 29.97f, 30, 50, 60};
    auto* rate = new QComboBox(viewRetime_);
    rate->setObjectName("retimingFrameRate");
    // Each item carries its rate as data. The handler and the refresh read that data and not the
    // text, which may be translated or rounded.
    for (float r : kRates)
        rate->addItem(r == 0 ? tr("The movie's") : tr("%1 fps").arg(double(r)), double(r));
    form->addRow(tr("Frame rate"), rate);
    auto* accuracy = new QComboBox(viewRetime_);
    accuracy->setObjectName("retimingAccuracy");
    accuracy->addItems({tr("Fast"), tr("Normal"), tr("Best")});
    form->addRow(tr("Accuracy"), accuracy);
    auto* curve = button(tr("Speed Curve…"), "showSpeedEditor", viewRetime_);
    form->addRow(curve);
    connect(uses, &QCheckBox::toggled, this, [this](bool on) {
        if (document_ && !refreshing_) document_->setUsesRetiming(on);
    });
    connect(method, &QComboBox::currentIndexChanged, this, [this](int m) {
        if (!document_ || refreshing_) return;
        QPointer<MCDocument> d = document_;
        setUndoably(
            d, tr("In-between Frames"), [d] { return QVariant(uint(d->retimer()->method())); },
            [d](const QVariant& v) { d->retimer()->setMethod(v.toUInt()); }, uint(m));
    });
    // A rate is kept as a number, 0 standing for the movie's own.
    connect(rate, &QComboBox::currentIndexChanged, this, [this, rate](int index) {
        // A combo box reports index -1 when it has no current item, and there is no rate to read
        // then.
        if (!document_ || refreshing_ || index < 0) return;
        QPointer<MCDocument> d = document_;
        setUndoably(
            d, tr("Frame Rate"),
            [d] { return QVariant(d->retimer()->followsMovieRate() ? 0.0 : double(d->retimer()->frameRate())); },
            [d](const QVariant& v) {
                // Following the movie's rate and a fixed rate are two separate settings, which the
                // single number joins for undo. Changing from the movie's rate to 25 records 0,
                // and undoing passes that 0 here and turns following on again.
                if (v.toDouble() == 0)
                    d->retimer()->setFollowsMovieRate(true);
                else
                    d->retimer()->setFrameRate(v.toFloat());
            },
            rate->itemData(index));
    });
    connect(accuracy, &QComboBox::currentIndexChanged, this, [this](int level) {
        if (!document_ || refreshing_ || level < 0) return;
        QPointer<MCDocument> d = document_;
        setUndoably(
            d, tr("Motion Accuracy"), [d] { return QVariant(uint(d->retimer()->accuracyLevel())); },
            [d](const QVariant& v) { d->retimer()->setAccuracyLevel(v.toUInt()); }, uint(level));
    });
    connect(curve, &QPushButton::clicked, this,
            [] { MCSpeedEditorController::sharedSpeedEditorController().showWindow(); });
    follow([this, uses, method, rate, accuracy, curve] {
        const bool movie = document_ && document_->hasMovie();
        uses->setEnabled(movie);
        uses->setChecked(document_ && document_->usesRetiming());
        method->setEnabled(movie);
        method->setCurrentIndex(document_ ? int(document_->retimer()->method()) : 0);
        const MCMovieRetimer* retimer = document_ ? document_->retimer() : nullptr;
        rate->setEnabled(movie);
        // The first entry is relabelled on each refresh to name the present movie's rate, for
        // example 29.97 in brackets, and loses the number when the rate is not known.
        const float own = retimer ? retimer->movieFrameRate() : 0;
        rate->setItemText(0, own > 0 ? tr("The movie's (%1)").arg(double(own), 0, 'f', 2) : tr("The movie's"));
        int chosen = 0;
        if (retimer && !retimer->followsMovieRate()) {
            // The listed rate giving the retimer's frame duration; an unlisted one is added.
            const EXTimeValue duration = retimer->frameDuration();
            // -1 marks that no entry has matched yet. The search starts at 1, since entry 0 stands
            // for the movie's own rate and has no fixed duration.
            chosen = -1;
            for (int i = 1; i < rate->count() && chosen < 0; ++i) {
                // Durations are compared and not rates. Time value and time scale must both be
                // equal, so an equal duration written with another scale does not match.
                const EXTimeValue listed = MCMovieRetimer::frameDurationForRate(rate->itemData(i).toFloat());
                if (listed.timeScale == duration.timeScale && listed.timeValue == duration.timeValue) chosen = i;
            }
            if (chosen < 0) {
                // The added entry carries the retimer's rate as data like the others, and it stays
                // in the list, where later refreshes search it too.
                rate->addItem(tr("%1 fps").arg(double(retimer->frameRate()), 0, 'f', 2), double(retimer->frameRate()));
                chosen = rate->count() - 1;
            }
        }
        rate->setCurrentIndex(chosen);
        // Accuracy matters to the morph, so it is enabled from that method on. The test reads the
        // method box, which therefore has to be set earlier in this refresher.
        accuracy->setEnabled(movie && method->currentIndex() >= int(MCRetimerMorph));
        // The level is capped at 2, the last of the three items, so a higher one shows as Best.
        // Without a document Normal is shown.
        accuracy->setCurrentIndex(retimer ? int(std::min<uint32_t>(retimer->accuracyLevel(), 2)) : 1);
        curve->setEnabled(movie);
    });
    fixedHeight(viewRetime_);
}
