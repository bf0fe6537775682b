// The application's windows besides the documents: the preferences window, the start-up
// window, the acknowledgments, the Help actions, and the installation of the window layer at
// start-up (a document window for every document, the shared windows' implementation).
// Main thread only.
#pragma once

#include "Sources/MCInterface.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <functional>

class MCDocument;
class MCDocumentWindow;

// Installs the windows: every document of the controller (present and future) gets its window,
// shown at once; the shared windows become real ones.  Calling it again does nothing.
void mc_installWindows();
// The window of a document; nullptr when it has none.
MCDocumentWindow* mc_windowForDocument(const MCDocument* document);
// Gives a window of ours the desktop's Close keys (Ctrl+W among them), and Escape where
// `withEscape`, as the document windows close with theirs.  An Escape that closes an open list
// of the window closes the list only.
void mc_addCloseKeys(QWidget* window, bool withEscape);

// --- Help actions.  Our documents show in the help window (MCHelpWindow); web and mail
// addresses go to the desktop through the opener, which tests replace (it answers whether the
// address could be opened).  Each answers whether something was shown or handed over; an
// address the desktop could not open is named in a message.
void mc_setUrlOpener(std::function<bool(const QUrl&)> opener);
bool mc_showHelp();          // the quick reference
bool mc_showManual();        // the user guide
bool mc_showReleaseNotes();  // the release notes
bool mc_showFAQs();          // the "faq_url" text (relative: one of our documents)
bool mc_sendFeedback();      // a mail to the support address with a prepared subject
// The user guide on the web: an alert asks first (window-modal on `parent`, else on the active
// window); OK hands the "userguide_url" address to the desktop, which names it in a message
// when it cannot open it.  Returns the alert.
QWidget* mc_getUserGuide(QWidget* parent = nullptr);
// The mail address of the feedback action (for tests).
QUrl mc_feedbackUrl();
// Hands an address that is not one of our documents to the desktop; when that fails, a
// message on `parent` (the active window when null) names the address that could not be
// opened.  True when the desktop took it.
bool mc_openExternalUrl(const QUrl& url, QWidget* parent = nullptr);
// Hands an exported movie to the desktop's program for movies; when there is none, a message
// on the current document's window says where the movie is.  True when the desktop took it.
bool mc_openExportedMovie(const QString& path);
// --- examples (their names: mc_exampleNames of MCExampleMaker.h): documents made by our own
// code on first use, opened like any document.  False, after an alert naming the reason, when
// the example cannot be made or read.
bool mc_openExample(const QString& name);
// No update feed exists for this build: the check says so.
void mc_checkForUpdates(QWidget* parent);
QWidget* mc_showAcknowledgments();

// --- preferences: the selection colour and where exports go by default.  Changes apply at once.
QWidget* mc_showPreferences();
// --- the start-up window: a small chooser beside the empty document's welcome (which alone
// greets the user): open a movie, open an example, read the user guide.  It closes once a
// document is opened by any path (a movie in the empty document, a document package, a new
// document).
QWidget* mc_showStartupWindow();
// Says in a window that the file `fileName` could not be opened, and why (every way of opening
// a file reports so; a reason of two lines is the headline and what to do): on the document window of `actedIn` (the canvas dropped on, the window
// whose panel or menu was used), else where showError puts its alerts.
void mc_showOpenError(const QString& fileName, const QString& reason, QWidget* actedIn = nullptr);

// The shared windows of the application.  Tool windows made by other parts of the window layer
// (inspector, speed editor, effect library) register here and follow these calls.
class MCSharedWindowsUI : public MCSharedWindows {
public:
    static MCSharedWindowsUI& instance();
    enum Kind { Inspector, SpeedEditor, Library, KindCount };
    void registerWindow(Kind kind, QWidget* window) { windows_[kind] = window; }
    QWidget* window(Kind kind) const { return windows_[kind]; }

    void showInspector() override;  // makes the inspector on first use
    void closeInspector() override { close(Inspector); }
    void updateSpeedEditorChannelView() override;
    void closeSpeedEditor() override { close(SpeedEditor); }
    void showLibrary() override;  // makes the effect library window on first use
    void closeLibrary() override { close(Library); }
    void showError(const QString& message, const QString& informative) override;
    // A modal alert on the effect library window when it is shown, else on the active window.
    int runAlert(const QString& title, const QString& message, const QStringList& buttons) override;

private:
    void show(Kind kind);
    void close(Kind kind);
    QPointer<QWidget> windows_[KindCount];
};
