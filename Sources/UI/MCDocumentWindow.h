// MCDocumentWindow: the window of one document.  The canvas fills it; the heads-up display
// floats over the canvas's bottom edge; the tool bar holds the five editing modes; the menu bar
// holds File, Edit, Movie, View, Window and Help, every action routed to this window's
// document and enabled exactly when its command can run.  Long operations show a window-modal
// progress sheet with a Stop button.  The window sizes itself to the picture and keeps the
// picture's aspect ratio when the user resizes it.
//
// It is the document's MCDocumentViews.  Closing it stops a running long operation and closes
// the document.  Main thread only.
#pragma once

#include "Sources/MCDocument.h"
#include "Sources/MCInterface.h"

#include <QActionGroup>
#include <QDialog>
#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <utility>
#include <vector>

class MCDocument;
class MCEditorView2;
class MCHUDView;
class MCTimeLine2;
class QMenu;
class QMenuBar;
class QProgressBar;
class QToolBar;

class MCDocumentWindow : public QMainWindow, public MCDocumentViews {
    Q_OBJECT
public:
    // Attaches itself to the document (views, canvas, timeline) and loads it.
    explicit MCDocumentWindow(MCDocument* document, QWidget* parent = nullptr);
    ~MCDocumentWindow() override;

    MCDocument* document() const { return document_; }
    MCEditorView2* canvas() const { return canvas_; }
    MCHUDView* hudView() const { return hud_; }
    MCTimeLine2* timeLine() const;
    // The action of a command ("rotateLeft:", "undo:", ...); nullptr when there is none.
    QAction* action(const QString& command) const { return actions_.value(command); }
    const QHash<QString, QAction*>& actions() const { return actions_; }
    QDialog* progressSheet() const { return progressSheet_; }

    // Closing the window of a changed document asks first whether to save the changes.
    enum class SaveChoice { Save, DontSave, Cancel };
    // When set, answers in place of the sheet (so that nothing waits for a person).
    static inline std::function<SaveChoice(MCDocumentWindow*)> saveChoiceHook;
    // Whether the document may close: true at once when it is unchanged; otherwise the sheet
    // asks (Save runs the save flow, an untitled document through the save panel; a long
    // operation is stopped first).  `done(false)` for Cancel, a cancelled panel or a failed
    // save.  Asking again while the sheet is up only brings the window forward.
    void shouldCloseDocument(std::function<void(bool shouldClose)> done);
    QDialog* saveChangesSheet() const { return saveChangesSheet_; }
    // The Quit command: every changed document's window asks in turn and closes once answered;
    // a Cancel stops the quit there.  Then every window closes.
    static void terminate();

    // The user default that adds the Debug menu to windows made while it is on (off unless set).
    static constexpr const char* kShowDebugMenuKey = "showDebugMenu";

    // Enables every action by its command's state.
    void validateActions();

    // Window sizing: the window size whose canvas has the picture's aspect for a wanted canvas
    // width (at least 480, at most the screen); the current size without a movie.
    QSize fixedWindowSizeForSize(const QSize& wantedCanvas) const;
    QSize windowWillResize(const QSize& proposed) const;
    void prepareTimeLineView();

    // The commands of the window (also the targets of the menu actions).
    void openMovie();
    // The File menu's panels and sheets (window-modal).  `done` (when given) learns whether
    // the document was saved: false for a failed save (its error sheet shows) or a cancelled
    // save panel.
    void saveDocument(std::function<void(bool saved)> done = {});
    void saveDocumentAs(std::function<void(bool saved)> done = {});
    void revertDocument();
    void showLocateSheet();
    void trackProbes();
    // Records a movie from the camera into this empty document: the capture window, then (when
    // a movie was recorded) the question whether to edit it here.
    void captureVideo();
    QPointer<QMessageBox> captureDoneSheet() const { return captureDoneSheet_; }

    // --- MCDocumentViews
    void setDocument(MCDocument* document) override;
    void updateLayersAnimate(bool animate) override;
    void redrawContent() override;
    void showTemporaryHelpMessage(const QString& text) override;
    void hideHelpMessage() override;
    void showWelcomeAnimation() override;
    void setWindowSizeFromContent() override;
    // Whether a placement of the tool windows is queued (it runs once the events under way are
    // handled).
    bool placesToolWindowsSoon() const { return placingToolWindows_; }
    void setTimeLineDocument(MCDocument* document) override;
    void setTimeLineNeedsDisplay() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The menu bar, one step per menu; every menu validates its commands as it opens.
    void buildMenus();
    QMenu* buildFileMenu(QMenuBar* bar);
    QMenu* buildEditMenu(QMenuBar* bar);
    QMenu* buildMovieMenu(QMenuBar* bar);
    QMenu* buildViewMenu(QMenuBar* bar);
    QMenu* buildWindowMenu(QMenuBar* bar);
    QMenu* buildHelpMenu(QMenuBar* bar);
    QMenu* buildDebugMenu(QMenuBar* bar);
    void buildToolBar();
    QAction* addCommand(QMenu* menu, const QString& command, const QString& title, const QKeySequence& shortcut,
                        std::function<void()> run);
    void updateProgressSheet();
    void updateTitle();
    QString displayName() const;  // the document's name in the title and the sheets
    void showError(const QString& message, const QString& informative);
    // Once the events under way are handled, the shown tool windows are placed off this
    // window's bars and controls (when it is the current document's window).
    void placeToolWindowsSoon();

    QPointer<MCDocument> document_;
    MCEditorView2* canvas_;
    MCHUDView* hud_;
    QDialog* progressSheet_ = nullptr;
    QPointer<QDialog> saveChangesSheet_;
    QPointer<QMessageBox> captureDoneSheet_;
    QProgressBar* progressBar_ = nullptr;
    QActionGroup* modeGroup_ = nullptr;
    std::vector<std::pair<QAction*, QAction*>> toolProxies_;  // tool bar button, menu action
    std::vector<std::pair<QAction*, std::vector<int>>> modeTools_;  // tool bar actions and the modes they show in
    QHash<QString, QAction*> actions_;
    QList<QMetaObject::Connection> connections_;
    bool sizing_ = false;  // our own resize is under way
    bool placingToolWindows_ = false;  // placeToolWindowsSoon() has a placement queued
    bool closing_ = false;
    bool closeApproved_ = false;  // the save question was answered: the next close goes through
};
