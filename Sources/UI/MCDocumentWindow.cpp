/*
 * Builds the window of one document: a canvas with the heads-up display on it, menus, a tool bar
 * and window-modal sheets. Commands are actions kept by name in one map; running one calls the
 * document or a shared window and then validateActions, which also runs on document signals and
 * when a menu opens, so that enabled, checked and title state follow the document. Sheets open
 * without blocking, so their handlers test the document again when the answer comes. Resizing is
 * corrected to the picture's shape, and closing an edited document first goes through a question
 * that may end in a save.
 */
#include "Sources/UI/MCDocumentWindow.h"
#include "Sources/UI/MCOpenPanel.h"

#include "Ostrel/Views/EXDisplayText.h"
#include "Sources/MCApplicationController.h"
#include "Ostrel/Views/EXLogFilterWindowController.h"
#include "Sources/MCCompositionLibrary.h"
#include "Sources/MCExampleMaker.h"
#include "Sources/MCCaptureController.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/UI/MCApplicationWindows.h"
#include "Sources/UI/MCDocumentCommands.h"
#include "Sources/UI/MCEditorView2.h"
#include "Sources/UI/MCHUDView.h"
#include "Sources/UI/MCTimeLine2.h"
#include "Sources/UI/MCToolWindowPlacement.h"
#include "Sources/UI/MCSpeedEditorController.h"
#include "platform/Bundle.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QCloseEvent>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The position in this list is the document's mode number: buildViewMenu passes it to setMode and
// validateActions compares it with mode(). The order must therefore match the mode values and the
// titles in buildViewMenu, and each name must end in "Mode:", which validateActions looks for.
const char* const kModeCommands[5] = {"focusMode:", "trackMode:", "composeMode:", "stabilizeMode:", "retimingMode:"};

// The Open panel also shows documents (packages are folders: a file picked inside one opens it).
const char* const kOpenFileFilter =
    "Documents and movies (*.magnet *.mov *.mp4 *.m4v *.avi *.mkv *.mpg *.mpeg *.m2ts *.mts *.dv *.webm *.wmv *.flv *.3gp "
    "*.ogv);;Tarvix documents (*.magnet);;All files (*)";

// A name shown as a menu item: an ampersand in it is shown, not taken as the item's mnemonic.
QString menuText(QString name) { return name.replace(QLatin1Char('&'), QLatin1String("&&")); }

// A title from the string table with its mnemonic on the first `letter` it holds (either case),
// so that a command keeps its key whichever of its titles shows.
QString menuText(const QString& name, QChar letter) {
    // Ampersands are doubled before the mnemonic goes in; the other way round the mnemonic's own
    // mark would be doubled too. "Cut & Break" with 'b' becomes "Cut && Break" and then "Cut &&
    // &Break". A title without the letter stays without a mnemonic.
    QString text = menuText(name);
    const qsizetype at = text.indexOf(letter, 0, Qt::CaseInsensitive);
    if (at >= 0) text.insert(at, QLatin1Char('&'));
    return text;
}

const char* const kMovieFileFilter =
    "Movies (*.mov *.mp4 *.m4v *.avi *.mkv *.mpg *.mpeg *.m2ts *.mts *.dv *.webm *.wmv *.flv *.3gp *.ogv);;All files (*)";

}  // namespace

// The order matters: the canvas comes before the display that sits on it, the menus before the
// tool bar, and the whole interface before the document is attached, since the attached document
// may call back into it. A null document still gives a complete window with its title and command
// states set.
MCDocumentWindow::MCDocumentWindow(MCDocument* document, QWidget* parent) : QMainWindow(parent), document_(document) {
    // Closing deletes the window, which is why callbacks that can outlive it hold a QPointer to it
    // and test that first.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("MCDocumentWindow"));
    setWindowIcon(QIcon(QPixmap::fromImage(plat::Bundle::mainBundle()->imageForResource("tarvix"))));
    canvas_ = new MCEditorView2(this);
    setCentralWidget(canvas_);
    hud_ = new MCHUDView(canvas_);
    prepareTimeLineView();
    canvas_->setHUDView(hud_);
    connect(canvas_, &MCEditorView2::openMovieRequested, this, &MCDocumentWindow::openMovie);
    connect(&MCApplicationController::sharedAppController(), &MCApplicationController::currentDocumentChanged, this,
            &MCDocumentWindow::placeToolWindowsSoon);
    // Menus come first: buildToolBar takes the mode actions and the originals of its buttons out
    // of actions_, which the menu builders fill.
    buildMenus();
    buildToolBar();
    resize(760, 520);
    // Lays the window out now instead of on a later event, so that the canvas has its real size
    // when the document is attached below.
    layout()->activate();

    if (document) {
        // One handler for every change that can affect a command. It recomputes the whole state,
        // so a signal needs no knowledge of which commands depend on it; a new kind of document
        // state that enables or ticks a command needs its signal added to this list.
        auto validate = [this] { validateActions(); };
        connections_ << connect(document, &MCDocument::modeChanged, this, validate);
        connections_ << connect(document, &MCDocument::hasMovieChanged, this, validate);
        connections_ << connect(document, &MCDocument::hasMovieChanged, this, &MCDocumentWindow::updateTitle);
        connections_ << connect(document, &MCDocument::documentEditedChanged, this, &MCDocumentWindow::updateTitle);
        connections_ << connect(document, &MCDocument::filePathChanged, this, &MCDocumentWindow::updateTitle);
        connections_ << connect(document, &MCDocument::actionTypeChanged, this, validate);
        connections_ << connect(document, &MCDocument::actionTypeChanged, this, &MCDocumentWindow::updateProgressSheet);
        connections_ << connect(document, &MCDocument::progressChanged, this, &MCDocumentWindow::updateProgressSheet);
        connections_ << connect(document, &MCDocument::isPlayingChanged, this, validate);
        connections_ << connect(document, &MCDocument::outputTimeChanged, this, validate);
        connections_ << connect(document, &MCDocument::croppedChanged, this, validate);
        connections_ << connect(document, &MCDocument::canTrackProbesChanged, this, validate);
        connections_ << connect(document, &MCDocument::MCProbeMovedNotification, this, validate);
        connections_ << connect(document->tracker(), &MCMovieTracker::selectedProbeIndexesChanged, this, validate);
        connections_ << connect(document->tracker(), &MCMovieTracker::editingMaskChanged, this, validate);
        connections_ << connect(document, &MCDocument::compositionsChanged, this, validate);
        connections_ << connect(document, &MCDocument::stabilizedChanged, this, validate);
        connections_ << connect(document, &MCDocument::selectedCompositionIndexesChanged, this, validate);
        // Undo titles and availability belong to the undo manager, which signals them itself;
        // without these three connections the Edit menu's titles would change only at the next
        // validation from elsewhere.
        plat::UndoManager* undo = document->undoManager();
        connections_ << connect(undo, &plat::UndoManager::canUndoChanged, this, validate);
        connections_ << connect(undo, &plat::UndoManager::canRedoChanged, this, validate);
        connections_ << connect(undo, &plat::UndoManager::actionNamesChanged, this, validate);
        // The document's sheets and panels: the locate sheet of a package whose movie is
        // missing, the movie open panel it leads to, and the closing it may ask for.
        connections_ << connect(document, &MCDocument::locateSheetRequested, this, &MCDocumentWindow::showLocateSheet,
                                Qt::QueuedConnection);
        connections_ << connect(document, &MCDocument::openPanelRequested, this, &MCDocumentWindow::openMovie);
        connections_ << connect(document, &MCDocument::closeWindowRequested, this, &QWidget::close);
        // Attached before windowDidLoad, so that what the document sends to its views while
        // loading reaches this window. A locate request made during that call waits for the event
        // loop, because its connection is queued, and so shows after the constructor has finished.
        document->setViews(this);
        document->windowDidLoad();
        if (document->hasMovie()) setWindowSizeFromContent();
    }
    updateTitle();
    validateActions();
}

MCDocumentWindow::~MCDocumentWindow() {
    // Cut by hand before anything else: Qt would drop these connections only in the QObject
    // destructor, when this class's members are already gone, and a document signal in between
    // would run validateActions on them.
    for (const auto& c : connections_) disconnect(c);
    // Cleared only while the document still points here, so that a window which has taken over as
    // its views is not detached by this one going away.
    if (document_ && document_->views() == this) document_->setViews(nullptr);
    // The canvas and the display are child widgets and live until the base class destructor runs,
    // so they are told to let go of the document while they can still be called.
    canvas_->setDocument(nullptr);
    hud_->setDocument(nullptr);
}

MCTimeLine2* MCDocumentWindow::timeLine() const { return hud_->timeLine(); }

// The heads-up display's background: the "hud_bkg" picture, made once per process, cut at
// 23, 24, 23, 24 with its centre; dragging it moves the window, never the display itself.
void MCDocumentWindow::prepareTimeLineView() {
    static const QImage background(QString::fromStdString(plat::Bundle::mainBundle()->pathForResource("hud_bkg", "png")));
    hud_->setImage(background, {23, 24, 23, 24}, true);
    hud_->setMoveable(false);
    hud_->setCanMoveWindow(true);
}

// ---------------------------------------------------------------------------------------------
// Menus and tool bar

QAction* MCDocumentWindow::addCommand(QMenu* menu, const QString& command, const QString& title,
                                      const QKeySequence& shortcut, std::function<void()> run) {
    // The window owns the action, so one without a menu is deleted with the window too. The
    // command name serves as object name and as key in actions_, where a second action of the same
    // name would replace the first for validation.
    auto* action = new QAction(title, this);
    action->setObjectName(command);
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    // Validation follows every run. Qt flips a checkable action before it reports the trigger, so
    // if the document refused the change, the tick would be wrong until validateActions sets it
    // back from the document's state.
    connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
        if (run) run();
        validateActions();
    });
    // Without a menu the action is only registered; buildToolBar uses this for the two probe
    // tools, which it places on the bar itself.
    if (menu) menu->addAction(action);
    actions_.insert(command, action);
    return action;
}

void MCDocumentWindow::buildMenus() {
    QMenuBar* bar = menuBar();
    // Each builder adds its own menu to the bar, and a braced list is evaluated from left to
    // right, so this order is the order on screen.
    QList<QMenu*> menus{buildFileMenu(bar), buildEditMenu(bar), buildMovieMenu(bar),
                        buildViewMenu(bar), buildWindowMenu(bar), buildHelpMenu(bar)};
    if (plat::UserDefaults::standard().boolean(QLatin1String(kShowDebugMenuKey))) menus << buildDebugMenu(bar);
    // Opening a menu validates again, which catches state that changed without one of the signals
    // connected in the constructor.
    for (QMenu* menu : menus) connect(menu, &QMenu::aboutToShow, this, &MCDocumentWindow::validateActions);
}

QMenu* MCDocumentWindow::buildFileMenu(QMenuBar* bar) {
    auto& app = MCApplicationController::sharedAppController();
    QMenu* file = bar->addMenu(tr("&File"));
    addCommand(file, QStringLiteral("newDocument:"), tr("&New"), QKeySequence::New,
               [&app] { app.documentController().newDocument(); });
    addCommand(file, QStringLiteral("openDocument:"), tr("&Open…"), QKeySequence::Open, [this] {
        QFileDialog* dialog = mc_newOpenPanel(this, tr("Open"), tr(kOpenFileFilter));
        connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
            // One choice can hold several files; the first stands for the panel's choice. Each
            // file is then opened on its own, so a failure shows its error and the remaining files
            // are still tried.
            if (!files.isEmpty()) mc_notePanelChoice(files.first());
            for (const QString& path : files) {
                QString error;
                if (!MCApplicationController::sharedAppController().openFile(path, &error))
                    mc_showOpenError(QFileInfo(path).fileName(), error, this);
            }
        });
        dialog->open();
    });
    addCommand(file, QStringLiteral("openMovie:"), tr("Open &Movie…"), QKeySequence(tr("Ctrl+Shift+O")),
               [this] { openMovie(); });
    addCommand(file, QStringLiteral("captureVideo:"), tr("Recor&d Movie…"), {}, [this] { captureVideo(); });
    QMenu* recent = file->addMenu(tr("Open &Recent"));
    recent->setObjectName(QStringLiteral("openRecentMenu"));
    // The list is rebuilt each time the menu is about to show, so it follows files opened or
    // cleared through any window. Clearing the menu also deletes the entries it owned from the
    // last time.
    connect(recent, &QMenu::aboutToShow, this, [this, recent] {
        recent->clear();
        auto& controller = MCApplicationController::sharedAppController();
        for (const QString& path : controller.recentDocuments())
            recent->addAction(menuText(ex_displayText(QFileInfo(path).fileName())), this, [this, path] {
                // The path was copied into this handler: the entry outlives the loop, and the
                // recent list may have changed by the time the entry is chosen.
                QString error;
                if (!MCApplicationController::sharedAppController().openFile(path, &error))
                    mc_showOpenError(QFileInfo(path).fileName(), error, this);
            });
        recent->addSeparator();
        recent->addAction(QObject::tr("Clear Menu"), [] { MCApplicationController::sharedAppController().clearRecentDocuments(); });
    });
    file->addSeparator();
    addCommand(file, QStringLiteral("saveDocument:"), tr("&Save"), QKeySequence::Save, [this] { saveDocument(); });
    addCommand(file, QStringLiteral("saveDocumentAs:"), tr("Save &As…"), QKeySequence::SaveAs,
               [this] { saveDocumentAs(); });
    addCommand(file, QStringLiteral("revertDocumentToSaved:"), tr("Re&vert to Saved"), {}, [this] { revertDocument(); });
    file->addSeparator();
    addCommand(file, QStringLiteral("showRenderSheet:"), tr("&Export Movie…"), QKeySequence(tr("Ctrl+E")), [this] {
        if (document_) document_->showRenderSheet();
    });
    file->addSeparator();
    addCommand(file, QStringLiteral("performClose:"), tr("&Close"), QKeySequence::Close, [this] { close(); });
    file->addSeparator();
    QAction* quit = addCommand(file, QStringLiteral("terminate:"), tr("&Quit"), QKeySequence::Quit,
                               [] { terminate(); });
    // The role lets Qt move the item to the application menu on macOS, whatever its translated
    // title; Preferences and Acknowledgments get theirs for the same reason.
    quit->setMenuRole(QAction::QuitRole);
    return file;
}

QMenu* MCDocumentWindow::buildEditMenu(QMenuBar* bar) {
    QMenu* edit = bar->addMenu(tr("&Edit"));
    addCommand(edit, QStringLiteral("undo:"), tr("&Undo"), QKeySequence::Undo, [this] {
        if (document_) document_->undoManager()->undo();
    });
    addCommand(edit, QStringLiteral("redo:"), tr("&Redo"), QKeySequence::Redo, [this] {
        if (document_) document_->undoManager()->redo();
    });
    edit->addSeparator();
    // The mode decides what is deleted: the selected effect in compose mode, otherwise the
    // selected probes. mc_validateCommand uses the same split to enable the command, so the two
    // must change together.
    addCommand(edit, QStringLiteral("delete:"), tr("&Delete"), QKeySequence::Delete, [this] {
        if (!document_) return;
        if (document_->isInComposeMode()) document_->removeSelectedComposition();
        else mc_removeSelectedProbe(document_);
        canvas_->update();
    });
    // The effects of the library, added at the picture's centre (compose mode).
    QMenu* effects = edit->addMenu(tr("Add &Effect"));
    effects->setObjectName(QStringLiteral("addEffectMenu"));
    // Filled when it opens, so the entries follow the library's present contents and names.
    connect(effects, &QMenu::aboutToShow, this, [this, effects] {
        effects->clear();
        const auto entries = MCCompositionLibrary::sharedCompositionLibrary().compositionEntries();
        // The tag is the entry's position in the library at this moment and is what
        // createComposition receives. It is meaningful only while the library keeps that order,
        // which holds between opening the menu and choosing from it.
        for (int tag = 0; tag < int(entries.size()); ++tag) {
            QAction* a = effects->addAction(menuText(ex_displayText(entries[size_t(tag)].localizedName)), this, [this, tag] {
                if (!document_) return;
                // The effect is created before the switch to compose mode, so the mode change
                // already finds it in the document.
                document_->createComposition(tag);
                document_->setMode(MCComposeMode);
            });
            // These entries are not in actions_, so validateActions never touches them; their
            // state has to be set here, each time they are made.
            a->setEnabled(mc_validateCommand(document_, QStringLiteral("createComposition:")));
        }
    });
    addCommand(edit, QStringLiteral("sendCompositionForward:"), tr("Bring Effect &Forward"), QKeySequence(tr("Ctrl+]")),
               [this] { if (document_) document_->sendCompositionForward(); });
    addCommand(edit, QStringLiteral("sendCompositionBackward:"), tr("Send Effect &Backward"), QKeySequence(tr("Ctrl+[")),
               [this] { if (document_) document_->sendCompositionBackward(); });
    edit->addSeparator();
    QAction* preferences = addCommand(edit, QStringLiteral("showPreferences:"), tr("Prefere&nces…"),
                                      QKeySequence(tr("Ctrl+,")), [] { mc_showPreferences(); });
    preferences->setMenuRole(QAction::PreferencesRole);
    return edit;
}

QMenu* MCDocumentWindow::buildMovieMenu(QMenuBar* bar) {
    // Turns one of the plain document functions into a command callback. The document is tested
    // when the command runs, not when the menu is built, because the window can outlast it.
    auto onDocument = [this](void (*command)(MCDocument*)) {
        return [this, command] {
            if (document_) command(document_);
        };
    };
    QMenu* movie = bar->addMenu(tr("&Movie"));
    // Text after a tab appears in the menu's shortcut column but registers no shortcut. The key is
    // shown to the user without the action taking it away from the widget that has the focus; the
    // frame and key frame commands below do the same.
    addCommand(movie, QStringLiteral("play:"), tr("&Play") + QStringLiteral("\t") + tr("Space"), {}, [this] {
        if (document_) document_->play();
    });
    addCommand(movie, QStringLiteral("nextFrame:"), tr("&Next Frame") + QStringLiteral("\t") + tr("Right"), {},
               [this] { if (document_) document_->nextFrame(); });
    addCommand(movie, QStringLiteral("previousFrame:"), tr("P&revious Frame") + QStringLiteral("\t") + tr("Left"), {},
               [this] { if (document_) document_->previousFrame(); });
    addCommand(movie, QStringLiteral("gotoNextKey:"), tr("Next &Key Frame") + QStringLiteral("\t") + tr("Alt+Right"), {},
               [this] { if (document_) document_->gotoNextKey(); });
    addCommand(movie, QStringLiteral("gotoPreviousKey:"), tr("Previous Key &Frame") + QStringLiteral("\t") + tr("Alt+Left"),
               {}, [this] { if (document_) document_->gotoPreviousKey(); });
    movie->addSeparator();
    addCommand(movie, QStringLiteral("trackProbes:"), tr("&Track Probes"), QKeySequence(tr("Ctrl+T")),
               [this] { trackProbes(); });
    addCommand(movie, QStringLiteral("createKeyframe:"), tr("&Set Key Frame"), QKeySequence(tr("Ctrl+K")),
               onDocument(mc_createKeyframe));
    addCommand(movie, QStringLiteral("removeKeyframe:"), tr("Remove Ke&y Frame"), QKeySequence(tr("Ctrl+Shift+K")),
               onDocument(mc_removeKeyframe));
    addCommand(movie, QStringLiteral("resetTracking:"), tr("R&eset Tracking"), {}, [this] {
        if (document_) document_->resetTracking();
        timeLine()->update();
    });
    // The probes' selection masks: shown on the picture, set in the mask view beside the
    // selected probe.
    QAction* masks = addCommand(movie, QStringLiteral("toggleEditingMask:"), tr("Edit Selection &Masks"),
                                QKeySequence(tr("Ctrl+Shift+M")), [this] {
        // The new state comes from the tracker, not from the action's tick, so the command toggles
        // correctly from the menu, the shortcut and the tool bar button alike.
        if (!document_) return;
        MCMovieTracker* tracker = document_->tracker();
        tracker->setEditingMask(!tracker->editingMask());
        // The hint appears only when masks have just been switched on with no probe selected,
        // since then there is no probe whose mask could be edited.
        if (tracker->editingMask() && tracker->selectedProbeCount() == 0)
            canvas_->showTemporaryHelpMessage(tr("Click a probe to set its selection mask."));
    });
    masks->setCheckable(true);
    addCommand(movie, QStringLiteral("toggleSceneBreak:"), tr("Define Scene &Break"), QKeySequence(tr("Ctrl+B")), [this] {
        // A false result means that the scene break was not changed, and the beep is the only sign
        // of it. The time line is redrawn in either case.
        if (document_ && !document_->toggleSceneBreak()) QApplication::beep();
        timeLine()->update();
    });
    addCommand(movie, QStringLiteral("stabilizeMovie:"), tr("&Analyse Motion"), QKeySequence(tr("Ctrl+Shift+A")), [this] {
        if (!document_) return;
        // The analysis can finish after the window has been closed and deleted, so the completion
        // holds a guarded pointer and does nothing once it is null.
        QPointer<MCDocumentWindow> self(this);
        document_->stabilizeMovie([self] {
            if (self) self->canvas()->redrawContent();
        });
    });
    movie->addSeparator();
    addCommand(movie, QStringLiteral("rotateLeft:"), tr("Rotate &Left"), QKeySequence(tr("Ctrl+L")), onDocument(mc_rotateLeft));
    addCommand(movie, QStringLiteral("rotateRight:"), tr("Rotate R&ight"), QKeySequence(tr("Ctrl+R")), onDocument(mc_rotateRight));
    addCommand(movie, QStringLiteral("flipHorizontally:"), tr("Flip &Horizontally"), QKeySequence(tr("Ctrl+Shift+H")),
               onDocument(mc_flipHorizontally));
    addCommand(movie, QStringLiteral("flipVertically:"), tr("Flip &Vertically"), QKeySequence(tr("Ctrl+Shift+V")),
               onDocument(mc_flipVertically));
    // Like the crop command, this sets the opposite of the document's own value. The tick then
    // comes from validateActions, through stabilizedChanged or at the end of the command.
    QAction* stabilized = addCommand(movie, QStringLiteral("toggleStabilized:"), tr("Stabilise Pict&ure"), {}, [this] {
        if (document_) document_->setStabilized(!document_->stabilized());
    });
    stabilized->setCheckable(true);
    QAction* crop = addCommand(movie, QStringLiteral("toggleCrop:"), tr("&Crop"), QKeySequence(tr("Ctrl+Shift+C")), [this] {
        if (document_) document_->setCropped(!document_->cropped());
    });
    crop->setCheckable(true);
    return movie;
}

QMenu* MCDocumentWindow::buildViewMenu(QMenuBar* bar) {
    QMenu* view = bar->addMenu(tr("&View"));
    // The exclusive group keeps one mode ticked. Choosing the ticked mode again still triggers it,
    // and validateActions then ticks whichever mode the document is really in.
    modeGroup_ = new QActionGroup(this);
    modeGroup_->setExclusive(true);
    const QString modeTitles[5] = {tr("&Focus"), tr("&Track"), tr("&Compose"), tr("&Stabilise"), tr("&Retime")};
    for (int mode = 0; mode < 5; ++mode) {
        // The shortcuts count from 1 while modes count from 0: mode 0 gets Ctrl+1 and mode 4 gets
        // Ctrl+5.
        QAction* a = addCommand(view, QString::fromLatin1(kModeCommands[mode]), modeTitles[mode],
                                QKeySequence(QStringLiteral("Ctrl+%1").arg(mode + 1)), [this, mode] {
                                    if (document_) document_->setMode(mode);
                                });
        a->setCheckable(true);
        modeGroup_->addAction(a);
    }
    view->addSeparator();
    // The zoom scales the picture about the canvas's centre, beyond the fit to its height.
    addCommand(view, QStringLiteral("zoomIn:"), tr("Zoom &In"), QKeySequence::ZoomIn,
               [this] { canvas_->setZoom(std::min(8.0, canvas_->zoom() * 1.25)); });
    // Divides by the 1.25 that Zoom In multiplies by, so a step each way cancels out: 1.0, 1.25,
    // 1.0. The limits are 0.125 and 8. A step out from 0.15 would give 0.12 and is held at 0.125,
    // after which a step in leads to about 0.156 and not back to 0.15.
    addCommand(view, QStringLiteral("zoomOut:"), tr("Zoom &Out"), QKeySequence::ZoomOut,
               [this] { canvas_->setZoom(std::max(0.125, canvas_->zoom() / 1.25)); });
    // A zoom of 1.0 is the fit itself, because the canvas applies the zoom on top of fitting the
    // picture to its height.
    addCommand(view, QStringLiteral("zoomToFit:"), tr("Fit to &Window"), QKeySequence(tr("Ctrl+0")),
               [this] { canvas_->setZoom(1.0); });
    view->addSeparator();
    addCommand(view, QStringLiteral("showLastHelpMessage:"), tr("Show &Hint"), QKeySequence(tr("Ctrl+/")),
               [this] { canvas_->showTemporaryHelpMessage(QString()); });
    return view;
}

QMenu* MCDocumentWindow::buildWindowMenu(QMenuBar* bar) {
    QMenu* window = bar->addMenu(tr("&Window"));
    addCommand(window, QStringLiteral("performMiniaturize:"), tr("&Minimise"), QKeySequence(tr("Ctrl+M")),
               [this] { showMinimized(); });
    // The inspector, library and speed curve windows are shared by all document windows, so these
    // callbacks capture nothing of this one.
    addCommand(window, QStringLiteral("showInspector:"), tr("&Inspector"), QKeySequence(tr("Ctrl+I")),
               [] { MCSharedWindows::shared().showInspector(); });
    addCommand(window, QStringLiteral("showLibrary:"), tr("Effect &Library"), {}, [] { MCSharedWindows::shared().showLibrary(); });
    addCommand(window, QStringLiteral("showSpeedEditor:"), tr("&Speed Curve"), {},
               [] { MCSpeedEditorController::sharedSpeedEditorController().showWindow(); });
    return window;
}

QMenu* MCDocumentWindow::buildHelpMenu(QMenuBar* bar) {
    QMenu* help = bar->addMenu(tr("&Help"));
    addCommand(help, QStringLiteral("showManual:"), tr("Tarvix &User Guide"), {}, [] { mc_showManual(); });
    addCommand(help, QStringLiteral("showHelp:"), tr("Tarvix &Quick Reference"), QKeySequence::HelpContents,
               [] { mc_showHelp(); });
    // The examples open as documents; each is made the first time it is asked for.
    QMenu* examples = help->addMenu(tr("&Examples"));
    examples->setObjectName(QStringLiteral("examplesMenu"));
    for (const QString& name : mc_exampleNames()) {
        // The name is copied into the callback because the loop variable is gone when the item is
        // chosen. The entries stay out of actions_, so document state does not enable or disable
        // them.
        QAction* a = examples->addAction(menuText(name), this, [name] { mc_openExample(name); });
        a->setObjectName(QStringLiteral("openExample:"));
    }
    addCommand(help, QStringLiteral("getUserGuide:"), tr("User Guide on the &Web…"), {}, [this] { mc_getUserGuide(this); });
    help->addSeparator();
    addCommand(help, QStringLiteral("showReleaseNotes:"), tr("&Release Notes"), {}, [] { mc_showReleaseNotes(); });
    addCommand(help, QStringLiteral("showFAQs:"), tr("&Frequently Asked Questions"), {}, [] { mc_showFAQs(); });
    addCommand(help, QStringLiteral("sendFeedback:"), tr("Send Feed&back…"), {}, [] { mc_sendFeedback(); });
    help->addSeparator();
    addCommand(help, QStringLiteral("checkForUpdates:"), tr("Check for U&pdates…"), {}, [this] { mc_checkForUpdates(this); });
    QAction* about = addCommand(help, QStringLiteral("showAcknowledgments:"), tr("&Acknowledgments"), {},
                                [] { mc_showAcknowledgments(); });
    about->setMenuRole(QAction::AboutRole);
    return help;
}

// Tools for looking inside the program: the effect library's badges as pictures, and the log
// filters.  Only windows made while the "showDebugMenu" setting is on have it.
QMenu* MCDocumentWindow::buildDebugMenu(QMenuBar* bar) {
    QMenu* debug = bar->addMenu(tr("&Debug"));
    debug->setObjectName(QStringLiteral("debugMenu"));
    addCommand(debug, QStringLiteral("saveBadgesToDesktop:"), tr("Save &Badges to Desktop"), {},
               [] { MCCompositionLibrary::sharedCompositionLibrary().saveBadgesToDesktop(); });
    addCommand(debug, QStringLiteral("showLogFilters:"), tr("Show &Log Filters"), {},
               [] { EXLogFilterWindowController::shared()->showWindow(); });
    return debug;
}

// Needs the menus to be built already. The mode buttons are the View menu's own actions, so tick
// and enabled state are shared; the command buttons further down use separate actions because they
// are hidden by mode.
void MCDocumentWindow::buildToolBar() {
    QToolBar* tools = addToolBar(tr("Modes"));
    tools->setObjectName(QStringLiteral("modesToolBar"));
    tools->setMovable(false);
    // Neither the bar nor its buttons take the keyboard focus, so that a click on a tool does not
    // take key presses away from the canvas.
    tools->setFocusPolicy(Qt::NoFocus);
    tools->setToolButtonStyle(Qt::ToolButtonTextOnly);
    for (const char* command : kModeCommands) tools->addAction(actions_.value(QString::fromLatin1(command)));
    tools->addSeparator();
    // The tools of track mode.
    auto* toolGroup = new QActionGroup(this);
    // The two probe tools exist only on the tool bar, hence the null menu. They are still
    // registered, and validateActions enables them with a movie in track mode.
    QAction* select = addCommand(nullptr, QStringLiteral("toolSelect:"), tr("Select"), {}, [this] { canvas_->setToolSelect(true); });
    QAction* insert = addCommand(nullptr, QStringLiteral("toolInsert:"), tr("Add Probes"), {}, [this] { canvas_->setToolInsert(true); });
    select->setToolTip(tr("Click a probe to select it and drag it; double-click to add one"));
    insert->setToolTip(tr("Every click adds a probe"));
    for (QAction* a : {select, insert}) {
        a->setCheckable(true);
        toolGroup->addAction(a);
        tools->addAction(a);
    }
    // Sets the starting tick without running the command, since setChecked does not emit
    // triggered.
    select->setChecked(true);
    // The canvas can change its tool by itself; this brings the ticks along, and because triggered
    // is not emitted, the tool is not set a second time.
    connect(canvas_, &MCEditorView2::toolChanged, this, [this, select, insert] {
        select->setChecked(canvas_->toolSelect());
        insert->setChecked(canvas_->toolInsert());
    });
    // Buttons for menu commands: their own actions (so that hiding one by mode keeps the menu
    // item), following the command's enabled and checked state.
    auto button = [this, tools](const char* command) {
        // The command must already have been registered by a menu, because its action is used at
        // once. The name is the only link, so renaming a command there means renaming it here and
        // in validateActions.
        QAction* original = actions_.value(QString::fromLatin1(command));
        // A tool button needs no mnemonic, so the mark is removed: "&Track Probes" shows as "Track
        // Probes".
        auto* proxy = new QAction(original->text().remove(QLatin1Char('&')), this);
        proxy->setCheckable(original->isCheckable());
        // A click runs the original command, whose handler ends in validateActions. That copies
        // the original's state back here, so the tick Qt has just flipped on the button does not
        // survive if the document did not change.
        connect(proxy, &QAction::triggered, original, [original] { original->trigger(); });
        tools->addAction(proxy);
        // validateActions walks this list to keep the pair in step; a proxy left out of it would
        // keep the state it was created with.
        toolProxies_.push_back({proxy, original});
        return proxy;
    };
    QAction* track = button("trackProbes:");
    QAction* masks = button("toggleEditingMask:");
    masks->setText(tr("Masks"));
    masks->setToolTip(tr("Show and set the probes' selection masks"));
    QAction* analyse = button("stabilizeMovie:");
    QAction* stabilized = button("toggleStabilized:");
    // The crop frame is edited in focus mode and shows the stabilised picture's edges in
    // stabilise mode; elsewhere the Movie menu has it, so that the bar fits a small window.
    QAction* crop = button("toggleCrop:");
    // Lists the modes in which a tool is visible. In stabilise mode, for example, the analyse,
    // stabilise and crop buttons show, while the two probe tools, tracking and masks are hidden. A
    // tool not listed here shows in every mode.
    modeTools_ = {{select, {MCTrackMode}}, {insert, {MCTrackMode}}, {track, {MCTrackMode}}, {masks, {MCTrackMode}},
                  {analyse, {MCStabilizeMode}}, {stabilized, {MCStabilizeMode}}, {crop, {MCFocusMode, MCStabilizeMode}}};
    // Done last, because the bar creates a button for an action when the action is added; buttons
    // added after this line would take the focus.
    for (QToolButton* button : tools->findChildren<QToolButton*>()) button->setFocusPolicy(Qt::NoFocus);
}

// Derives the state of every action anew from the document and keeps nothing between calls, so it
// may run as often as needed and in any order. The calls it makes on actions do not emit
// triggered, so validating never runs a command.
void MCDocumentWindow::validateActions() {
    MCDocument* d = document_;
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it) {
        const QString& command = it.key();
        QAction* a = it.value();
        // The five mode commands share one test, named "changeMode:", so that they are enabled or
        // disabled together.
        if (command.endsWith(QLatin1String("Mode:"))) a->setEnabled(mc_validateCommand(d, QStringLiteral("changeMode:")));
        else if (command == QLatin1String("toolSelect:") || command == QLatin1String("toolInsert:"))
            a->setEnabled(d && d->hasMovie() && d->isInTrackMode());
        else a->setEnabled(mc_validateCommand(d, command));
    }
    // Everything after this reads from the document. Without one the actions have been disabled
    // above and keep their last ticks and titles.
    if (!d) return;
    for (int mode = 0; mode < 5; ++mode)
        actions_.value(QString::fromLatin1(kModeCommands[mode]))->setChecked(d->mode() == mode);
    // The tick shows the document's value, not the number of clicks, so undo or a change from
    // another place shows here too.
    actions_.value(QStringLiteral("toggleCrop:"))->setChecked(d->cropped());
    actions_.value(QStringLiteral("toggleStabilized:"))->setChecked(d->stabilized());
    actions_.value(QStringLiteral("toggleEditingMask:"))->setChecked(d->tracker()->editingMask());
    // The tool bar shows the tools of the current mode only.
    for (const auto& [proxy, original] : toolProxies_) {
        // Copies from the originals, so it has to come after they have been enabled and ticked
        // above.
        proxy->setEnabled(original->isEnabled());
        proxy->setChecked(original->isChecked());
    }
    // Hiding acts on the tool bar's action. For the command buttons that is the proxy, so the menu
    // item stays available in every mode.
    for (const auto& [tool, modes] : modeTools_)
        tool->setVisible(std::find(modes.begin(), modes.end(), d->mode()) != modes.end());
    // setText replaces the whole title, so the tab and the key name have to be added again with
    // either word.
    actions_.value(QStringLiteral("play:"))->setText((d->isPlaying() ? tr("&Pause") : tr("&Play")) + QStringLiteral("\t") + tr("Space"));
    const plat::UndoManager* undo = d->undoManager();
    // The mnemonic is put in front of the escaped title and is therefore its first letter: "Undo A
    // & B" becomes "&Undo A && B". Escaping after adding it would show the mark as text.
    actions_.value(QStringLiteral("undo:"))->setText(QStringLiteral("&") + menuText(undo->undoMenuItemTitle()));
    actions_.value(QStringLiteral("redo:"))->setText(QStringLiteral("&") + menuText(undo->redoMenuItemTitle()));
    // The title changes with the scene break, but its mnemonic stays on the first 'b' of whichever
    // one shows.
    actions_.value(QStringLiteral("toggleSceneBreak:"))->setText(menuText(d->toggleSceneBreakLabel(), QLatin1Char('b')));
}

// The document's own file comes first, then the movie's file name for a document not yet saved,
// and "Untitled" when there is neither. The save question shows the same name as the title bar.
QString MCDocumentWindow::displayName() const {
    if (document_ && !document_->filePath().isEmpty()) return ex_displayText(QFileInfo(document_->filePath()).fileName());
    if (document_ && document_->hasMovie()) return ex_displayText(QFileInfo(document_->inputMoviePath()).fileName());
    return tr("Untitled");
}

void MCDocumentWindow::updateTitle() {
    // Qt puts its unsaved mark where the title holds "[*]" and leaves that place empty otherwise,
    // so the placeholder set below must stay in the title for this call to have an effect.
    if (document_) setWindowModified(document_->isDocumentEdited());
    setWindowTitle(displayName() + QStringLiteral("[*] — Tarvix"));
}

// ---------------------------------------------------------------------------------------------
// Commands

void MCDocumentWindow::openMovie() {
    // A document takes its movie once; with one loaded the request is ignored, whether it came
    // from the menu, the canvas or the document.
    if (!document_ || document_->hasMovie()) return;
    auto* dialog = new QFileDialog(this, tr("Open Movie"), mc_panelStartFolder(document_), tr(kMovieFileFilter));
    dialog->setObjectName(QStringLiteral("openMoviePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setWindowModality(Qt::WindowModal);
    // Its end goes to the document, which also brings back the locate sheet when a package's
    // movie is still missing.
    auto chosen = std::make_shared<bool>(false);
    connect(dialog, &QFileDialog::fileSelected, this, [this, chosen](const QString& path) {
        *chosen = true;
        // Noted before the document is tested, so the choice counts even if the document went away
        // while the panel was open.
        mc_notePanelChoice(path);
        if (!document_) return;
        QString error;
        // An error sheet appears only if the document gives a reason; a failure without a text
        // stays silent.
        if (!document_->openPanelDidEnd({path}, &error) && !error.isEmpty()) mc_showOpenError(QFileInfo(path).fileName(), error, this);
    });
    connect(dialog, &QDialog::finished, this, [this, chosen] {
        // The finished signal also follows a successful choice. The shared flag tells the two
        // apart, so the document hears of one end per panel: with the path, or with an empty list
        // when cancelled.
        if (!*chosen && document_) document_->openPanelDidEnd({});
    });
    dialog->open();
}

void MCDocumentWindow::captureVideo() {
    // The command is validated again here, so a direct call obeys the same conditions as the menu
    // item.
    if (!document_ || !mc_validateCommand(document_, QStringLiteral("captureVideo:"))) return;
    QString message;
    // A false result covers every ending without a recording to offer. The sheet below is built
    // only after a true result.
    if (!document_->captureVideo(&message)) {
        // The capture window has said why; the canvas keeps a word of it.
        if (!message.isEmpty()) canvas_->showTemporaryHelpMessage(message);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, tr("Tarvix"), plat::localizedText("capture_done_title"),
                                QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("captureDoneSheet"));
    box->setInformativeText(plat::localizedText("capture_done_msg"));
    box->button(QMessageBox::Ok)->setText(plat::localizedText("OK"));
    box->button(QMessageBox::Cancel)->setText(plat::localizedText("Cancel"));
    box->setDefaultButton(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Ok counts only if that very button was clicked; closing the sheet in another way is treated
    // as Cancel.
    connect(box, &QMessageBox::finished, this, [this, box] {
        const bool ok = box->clickedButton() == box->button(QMessageBox::Ok);
        QString error;
        // The document is told of both answers, so that it can finish the capture either way, but
        // an error is shown only when the user wanted the recording. With Cancel nothing was asked
        // for that could fail in the user's eyes.
        if (document_ && !document_->captureSheetDidEnd(ok, &error) && ok && !error.isEmpty())
            mc_showOpenError(QFileInfo(QString::fromStdString(VellicapController::sharedController()->moviePath())).fileName(), error, this);
    });
    captureDoneSheet_ = box;
    box->open();
}

void MCDocumentWindow::showLocateSheet() {
    if (!document_) return;
    auto text = [](const char* key) { return QString::fromStdString(plat::Bundle::mainBundle()->localizedString(key)); };
    // The request can come for a window that lies behind others, and a sheet on it would go
    // unseen.
    raise();
    activateWindow();
    // A movie that is not there "cannot be found"; something else in its place is named.
    const QString reason = document_->missingMovieReason();
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Tarvix"), text(reason.isEmpty() ? "missingmovie_title" : "unusablemovie_title"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("locateSheet"));
    box->setInformativeText(reason.isEmpty() ? text("missingmovie_msg") : text("unusablemovie_msg").arg(reason));
    QPushButton* locate = box->addButton(text("missingmovie_locate"), QMessageBox::AcceptRole);
    locate->setObjectName(QStringLiteral("locateButton"));
    box->addButton(text("missingmovie_close"), QMessageBox::RejectRole)->setObjectName(QStringLiteral("closeButton"));
    box->setDefaultButton(locate);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // Anything other than the Locate button, including Escape, is passed on as a refusal. What
    // follows, the movie panel or closing the window, comes back from the document through
    // openPanelRequested and closeWindowRequested.
    connect(box, &QMessageBox::finished, this, [this, box, locate] {
        if (document_) document_->locateSheetDidEnd(box->clickedButton() == locate);
    });
    box->open();
}

// Save: to the document's file, or through the save panel when it has none yet.
void MCDocumentWindow::saveDocument(std::function<void(bool saved)> done) {
    if (!document_) {
        // `done` may be empty, as it is for the menu item. When it is given, closing depends on
        // it, so a missing document is answered with false and not with silence.
        if (done) done(false);
        return;
    }
    if (document_->filePath().isEmpty()) {
        // Hands the callback on and returns; the answer comes when the save panel ends, long after
        // this call.
        saveDocumentAs(std::move(done));
        return;
    }
    QString error;
    const bool saved = document_->saveDocument(&error);
    // The error sheet opens without waiting, so `done` reports the failure while the message is
    // still on screen.
    if (!saved) showError(tr("The document could not be saved."), error);
    if (done) done(saved);
}

// The save panel, with the choice of keeping a copy of the movie inside the document.
void MCDocumentWindow::saveDocumentAs(std::function<void(bool saved)> done) {
    if (!document_) {
        if (done) done(false);
        return;
    }
    auto* dialog = new QFileDialog(this, tr("Save As"), mc_panelStartFolder(document_), tr("Tarvix documents (*.magnet)"));
    dialog->setObjectName(QStringLiteral("savePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix(QLatin1String(MCDocument::kPackageExtension));
    // The check box below is inserted into the dialog's own grid layout, which a native panel does
    // not have.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    const QString current = document_->filePath();
    // An already saved document offers its present file. Otherwise the movie's name without its
    // extension is suggested, so "clip.mov" gives "clip" and the default suffix completes it.
    if (!current.isEmpty()) dialog->selectFile(current);
    else if (document_->hasMovie()) dialog->selectFile(ex_displayText(QFileInfo(document_->inputMoviePath()).completeBaseName()));
    auto* keepCopy = new QCheckBox(tr("Keep a copy of the movie in the document"), dialog);
    keepCopy->setObjectName(QStringLiteral("keepMovieCopy"));
    keepCopy->setChecked(document_->savesMovieCopy());
    // A new last row, starting in column 1 and reaching to the last column. If the dialog's layout
    // is not a grid, the box is not placed in it, but its value is still read on saving.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) grid->addWidget(keepCopy, grid->rowCount(), 0, 1, -1);
    // Shared by the two handlers below: the choice records whether saving worked, and the end of
    // the panel passes it on. A cancelled panel leaves it false.
    auto saved = std::make_shared<bool>(false);
    connect(dialog, &QFileDialog::fileSelected, this, [this, keepCopy, saved](const QString& path) {
        if (!document_) return;
        QString error;
        mc_notePanelChoice(path);
        *saved = document_->saveDocumentAs(path, keepCopy->isChecked(), &error);
        if (!*saved) showError(tr("The document could not be saved."), error);
        updateTitle();
    });
    // The panel's end comes after its choice (or without one when cancelled).
    if (done) connect(dialog, &QDialog::finished, this, [saved, done = std::move(done)] { done(*saved); });
    dialog->open();
}

// ---------------------------------------------------------------------------------------------
// Closing with changes

void MCDocumentWindow::shouldCloseDocument(std::function<void(bool shouldClose)> done) {
    // Nothing to lose, so the answer comes at once, before this call returns. Callers must be
    // ready for an immediate answer as well as a late one.
    if (!document_ || !document_->isDocumentEdited()) {
        done(true);
        return;
    }
    raise();
    activateWindow();
    if (saveChangesSheet_) return;  // the question is already asked
    QPointer<MCDocumentWindow> self(this);
    // Turns the choice into the final answer. Cancel gives false and Don't Save gives true, while
    // Save answers with the result of saving, so a failed save or a cancelled save panel keeps the
    // window open. It begins by testing window and document, since either may have gone while the
    // question was shown.
    auto answered = [self, done = std::move(done)](SaveChoice choice) {
        if (!self) return done(false);
        if (!self->document_) return done(choice != SaveChoice::Cancel);  // nothing left to save
        if (choice != SaveChoice::Save) return done(choice == SaveChoice::DontSave);
        MCDocument* document = self->document_;
        // With no operation running the save starts immediately, and `done` goes along to report
        // how it ended.
        if (!document->isRunningLongOperation()) return self->saveDocument(done);
        // What a running operation has done so far is saved once it has stopped.
        auto waiting = std::make_shared<QMetaObject::Connection>();
        *waiting = connect(document, &MCDocument::actionTypeChanged, self, [self, document, waiting, done] {
            // The signal reports any change of the operation, so the wait goes on until none is
            // running.
            if (document->isRunningLongOperation()) return;
            // Ends the wait after one save. Without it, every later operation on this document
            // would save it again when it finished and call `done` once more. The connection is
            // kept in shared storage because the handler needs it and is created before it is
            // known.
            disconnect(*waiting);
            self->saveDocument(done);
        });
        // Called after the connection is made, so the change is not missed even if the operation
        // stops during this very call.
        document->stopProgress();
    };
    // When set, the hook supplies the choice and no sheet is shown; the choice then takes the same
    // path as a clicked button.
    if (saveChoiceHook) {
        answered(saveChoiceHook(this));
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Tarvix"),
                                tr("Do you want to save the changes made to the document “%1”?").arg(displayName()),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("saveChangesSheet"));
    box->setInformativeText(tr("Your changes will be lost if you don't save them."));
    QPushButton* save = box->addButton(QMessageBox::Save);
    QPushButton* dontSave = box->addButton(tr("Don't Save"), QMessageBox::DestructiveRole);
    dontSave->setObjectName(QStringLiteral("dontSaveButton"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Return saves and Escape cancels, so neither key can discard changes.
    box->setDefaultButton(save);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, save, dontSave, answered = std::move(answered)] {
        // Forgotten before the answer is acted on: the sheet object still exists at this point,
        // and a new question raised by the answer would otherwise be taken for one already being
        // asked.
        saveChangesSheet_.clear();
        QAbstractButton* clicked = box->clickedButton();
        // Only the two named buttons count as Save or Don't Save; every other way of ending the
        // sheet is a Cancel.
        answered(clicked == save ? SaveChoice::Save : clicked == dontSave ? SaveChoice::DontSave : SaveChoice::Cancel);
    });
    saveChangesSheet_ = box;
    box->open();
}

// Asks about one changed document at a time and starts over after each answer. With A and B
// changed, A is asked and closed, the next call finds B, and the one after that finds none and
// closes what is left. Cancelling at B stops the quit, but A has already been closed.
void MCDocumentWindow::terminate() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* window = qobject_cast<MCDocumentWindow*>(widget);
        // Windows with an approved close are passed over because they may still be on their way
        // out; asking them again would repeat the question. Hidden windows and unchanged documents
        // need no question here.
        if (!window || !window->isVisible() || window->closeApproved_ || !window->document_ ||
            !window->document_->isDocumentEdited())
            continue;
        QPointer<MCDocumentWindow> guard(window);
        window->shouldCloseDocument([guard](bool close) {
            if (!close) return;  // cancelled: the quit stops here
            if (guard) {
                // Set before close(), so that closeEvent does not ask a second time for the same
                // changes.
                guard->closeApproved_ = true;
                guard->close();
            }
            terminate();  // the next changed document
        });
        // The loop ends after the first question. The answer comes later, and its callback
        // continues with a fresh list of windows, as this one may be out of date by then.
        return;
    }
    QApplication::closeAllWindows();
}

void MCDocumentWindow::revertDocument() {
    // A document that was never saved has no version to go back to.
    if (!document_ || document_->filePath().isEmpty()) return;
    auto* box = new QMessageBox(QMessageBox::Question, tr("Tarvix"),
                                tr("Do you want to revert to the most recently saved version of the document?"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("revertSheet"));
    box->setInformativeText(tr("Your current changes will be lost."));
    QPushButton* revert = box->addButton(tr("Revert"), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    // The document is tested again because it may have closed while the sheet was open. Any button
    // but Revert leaves it as it is.
    connect(box, &QMessageBox::finished, this, [this, box, revert] {
        if (!document_ || box->clickedButton() != revert) return;
        QString error;
        if (!document_->revertDocumentToSaved(&error)) showError(tr("The document could not be reverted."), error);
        // Runs after a failed revert too, so that the canvas and the commands show whatever state
        // the document is in now.
        redrawContent();
        validateActions();
    });
    box->open();
}

void MCDocumentWindow::trackProbes() {
    if (!document_) return;
    // The failure message can arrive after this window has been deleted; the guarded pointer then
    // drops it.
    QPointer<MCDocumentWindow> self(this);
    document_->trackProbes([self](const QString& message) {
        if (self) self->showError(tr("Tracking stopped."), message);
    });
}

// Opens a sheet that deletes itself and returns at once, so the caller's next steps run while the
// message is still showing. Nothing may rely on the user having read it.
void MCDocumentWindow::showError(const QString& message, const QString& informative) {
    auto* box = new QMessageBox(QMessageBox::Warning, tr("Tarvix"), ex_displayText(message, kEXEditorTextChars), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("errorSheet"));
    box->setInformativeText(ex_displayText(informative, kEXEditorTextChars));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

// The progress sheet covers the window while a long operation runs.
void MCDocumentWindow::updateProgressSheet() {
    if (!document_) return;
    const bool running = document_->isRunningLongOperation();
    // Made for the first long operation and kept for the later ones; afterwards it is only hidden
    // and shown again.
    if (running && !progressSheet_) {
        progressSheet_ = new QDialog(this);
        progressSheet_->setObjectName(QStringLiteral("progressSheet"));
        progressSheet_->setWindowModality(Qt::WindowModal);
        progressSheet_->setWindowTitle(tr("Working"));
        auto* layout = new QVBoxLayout(progressSheet_);
        auto* label = new QLabel(progressSheet_);
        label->setObjectName(QStringLiteral("progressLabel"));
        layout->addWidget(label);
        progressBar_ = new QProgressBar(progressSheet_);
        progressBar_->setRange(0, 1000);
        progressBar_->setMinimumWidth(320);
        layout->addWidget(progressBar_);
        auto* stop = new QPushButton(tr("Stop"), progressSheet_);
        stop->setObjectName(QStringLiteral("stopButton"));
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        row->addWidget(stop);
        layout->addLayout(row);
        connect(stop, &QPushButton::clicked, this, [this] {
            if (document_) document_->stopProgress();
        });
        // Escape or the dialog's close button ends in rejected and counts as Stop. The running
        // test keeps a late dismissal from reaching a document whose operation has already ended.
        connect(progressSheet_, &QDialog::rejected, this, [this] {
            if (document_ && document_->isRunningLongOperation()) document_->stopProgress();
        });
    }
    // No operation has run yet, so there is nothing to hide.
    if (!progressSheet_) return;
    if (running) {
        // Set at every update, because the same sheet serves both analysing and tracking.
        progressSheet_->findChild<QLabel*>(QStringLiteral("progressLabel"))
            ->setText(document_->isStabilizing() ? tr("Analysing the movie…") : tr("Tracking the probes…"));
        // Progress runs from 0 to 1 and the bar from 0 to 1000, so 0.256 shows as 256 and small
        // steps of a long operation stay visible.
        progressBar_->setValue(int(document_->progress() * 1000));
        // Progress signals arrive repeatedly, so the sheet is opened only when it is hidden. If it
        // was dismissed while the operation is still running down, the next signal brings it back.
        if (!progressSheet_->isVisible()) progressSheet_->open();
    } else if (progressSheet_->isVisible()) {
        progressSheet_->hide();
    }
}

// ---------------------------------------------------------------------------------------------
// Sizing

QSize MCDocumentWindow::fixedWindowSizeForSize(const QSize& wantedCanvas) const {
    // Without a movie there is no picture shape to follow, so the present size is the answer.
    if (!document_ || !document_->hasMovie()) return size();
    // What the window needs around the canvas, such as the menu and tool bars. It is measured from
    // the current sizes, so the layout must be up to date when this runs.
    const QSize overhead = size() - canvas_->size();
    QSizeF screenSize;
    // The room a canvas can have on this screen: the area free of system bars, less the window's
    // own surroundings. Without a screen the size stays empty.
    if (QScreen* s = screen()) screenSize = QSizeF(s->availableGeometry().size() - overhead);
    const QSizeF content = document_->fixedContentSizeForSize(QSizeF(wantedCanvas), screenSize);
    // An empty result gives no usable shape, so the window is left as it is.
    if (content.isEmpty()) return size();
    // Back from canvas to window size. For a window of 760 by 520 with a canvas of 760 by 460, the
    // overhead is 0 by 60, and a content of 640 by 360 gives a window of 640 by 420.
    return QSize(int(std::lround(content.width())), int(std::lround(content.height()))) + overhead;
}

QSize MCDocumentWindow::windowWillResize(const QSize& proposed) const {
    if (!document_ || !document_->hasMovie()) return proposed;
    // The proposal is a window size, while the document reasons in canvas sizes. With an overhead
    // of 0 by 60, a proposed 800 by 600 asks for a canvas of 800 by 540, and
    // fixedWindowSizeForSize adds the 60 again.
    return fixedWindowSizeForSize(proposed - (size() - canvas_->size()));
}

void MCDocumentWindow::setWindowSizeFromContent() {
    if (!document_ || !document_->hasMovie()) return;
    // Brings the canvas to its current size first, because the overhead is worked out from it.
    layout()->activate();
    const QSizeF picture = document_->uncroppedRenderSize();
    const QSize wanted(int(picture.width()), int(picture.height()));
    // Qt keeps the top edge where it is.
    sizing_ = true;
    // The sizing flag is up around this call, since resizing can bring resizeEvent back in before
    // it returns, and that would start a second correction of a size that is already right.
    resize(fixedWindowSizeForSize(wanted));
    sizing_ = false;
}

void MCDocumentWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    placeToolWindowsSoon();
    // A maximised or full-screen window keeps the size the system gave it, and a resize made by
    // this class is already in shape.
    if (sizing_ || !document_ || !document_->hasMovie() || isMaximized() || isFullScreen()) return;
    // Live resizing keeps the picture's aspect ratio.
    QTimer::singleShot(0, this, [this] {
        // This runs on a later pass of the event loop, so the conditions are tested again: the
        // movie or the document may have gone in the meantime.
        if (sizing_ || !document_ || !document_->hasMovie()) return;
        // Uses the size the window has now, not that of the event, so several resizes in quick
        // succession all settle on the latest one.
        const QSize want = windowWillResize(size());
        // This ends the chain: once the size fits the picture, the correction finds nothing to do.
        if (want == size()) return;
        sizing_ = true;
        resize(want);
        sizing_ = false;
    });
}

// ---------------------------------------------------------------------------------------------
// MCDocumentViews

void MCDocumentWindow::setDocument(MCDocument* document) { canvas_->setDocument(document); }
void MCDocumentWindow::updateLayersAnimate(bool animate) { canvas_->updateLayersAnimate(animate); }
void MCDocumentWindow::redrawContent() { canvas_->redrawContent(); }
void MCDocumentWindow::showTemporaryHelpMessage(const QString& text) { canvas_->showTemporaryHelpMessage(text); }
void MCDocumentWindow::hideHelpMessage() { canvas_->hideHelpMessage(); }
void MCDocumentWindow::showWelcomeAnimation() { canvas_->showWelcomeAnimation(); }
// The display gets its document through this separate call; setDocument above reaches the canvas
// alone, so both are needed to show a document completely.
void MCDocumentWindow::setTimeLineDocument(MCDocument* document) { hud_->setDocument(document); }
void MCDocumentWindow::setTimeLineNeedsDisplay() { timeLine()->update(); }

// ---------------------------------------------------------------------------------------------
// Window events

void MCDocumentWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    placeToolWindowsSoon();
}

void MCDocumentWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    placeToolWindowsSoon();
}

void MCDocumentWindow::placeToolWindowsSoon() {
    // Moving, resizing and showing can send many events in a row. While one placement is pending
    // the others are dropped, and the pending one uses the final position.
    if (placingToolWindows_) return;
    placingToolWindows_ = true;
    // After the layouts have settled: the display and the bars are where they will be.
    QTimer::singleShot(0, this, [this] {
        // Lowered before the placement, so that an event caused by it can ask for another.
        placingToolWindows_ = false;
        const MCDocument* current = MCApplicationController::sharedAppController().currentDocument();
        // The tool windows are shared, so only the window of the current document may move them;
        // otherwise several open windows would pull them back and forth.
        if (isVisible() && document_ && document_ == current) mc_placeToolWindows(this);
    });
}

void MCDocumentWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The same event reports gaining and losing activation; isActiveWindow picks out the gain,
    // which tells the document that its window is now in front.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && document_) document_->windowDidBecomeMain();
}

void MCDocumentWindow::closeEvent(QCloseEvent* event) {
    // A changed document asks first (unless the controller has already closed it); the window
    // closes again once the answer allows it.
    const auto& open = MCApplicationController::sharedAppController().documentController().documents();
    // Asks only if no earlier step has settled the matter: the close is not under way, no answer
    // has approved it, there are changes, and the controller still lists the document.
    if (!closing_ && !closeApproved_ && document_ && document_->isDocumentEdited() &&
        std::find(open.begin(), open.end(), document_.data()) != open.end()) {
        // The answer may come much later, so this close is refused for now and the window stays
        // open meanwhile.
        event->ignore();
        QPointer<MCDocumentWindow> self(this);
        shouldCloseDocument([self](bool close) {
            if (!close || !self) return;
            self->closeApproved_ = true;
            // Queued, because the answer can arrive while this event is still being handled, for
            // example from saveChoiceHook, and a close() made inside a close would not start a new
            // one. The window is tested again when the queued call runs.
            QMetaObject::invokeMethod(self.data(), [self] { if (self) self->close(); }, Qt::QueuedConnection);
        });
        return;
    }
    if (!closing_ && document_) {
        // Raised before the controller is called, so that if closing the document leads to another
        // close of this window, neither the question nor this block runs again.
        closing_ = true;
        // A running operation stops before its next step; the document's workers wind down
        // when it is destroyed.
        if (document_->isRunningLongOperation()) document_->stopProgress();
        // A plain copy for the call, as the guarded member can turn null while the controller
        // closes the document.
        MCDocument* document = document_;
        MCApplicationController::sharedAppController().documentController().closeDocument(document);
        // Tested again, because the document may have been destroyed by the call above; if it
        // lives on, it must not keep a pointer to a window about to be deleted.
        if (document_ && document_->views() == this) document_->setViews(nullptr);
        // Canvas and display drop the document now, since the window and its children are deleted
        // only later, after the close has been accepted.
        canvas_->setDocument(nullptr);
        hud_->setDocument(nullptr);
    }
    event->accept();
}
