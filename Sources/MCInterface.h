// What the application core asks of the windows.  The core links no widgets: the window layer
// installs its implementations at start-up; until then (and in headless tests) every call is a
// no-op and nothing is shown.
#pragma once

#include <QString>
#include <QStringList>

class MCDocument;

// The views of one document window: its canvas and its timeline bar.  Owned by the window; the
// document keeps a non-owning pointer, cleared when the window closes.
class MCDocumentViews {
public:
    virtual ~MCDocumentViews() = default;

    // Canvas.
    virtual void setDocument(MCDocument* document) = 0;   // nil detaches
    virtual void updateLayersAnimate(bool animate) = 0;
    virtual void redrawContent() = 0;
    // Shows the (already localized) text for a few seconds; empty keeps the previous text.
    virtual void showTemporaryHelpMessage(const QString& text) = 0;
    virtual void hideHelpMessage() = 0;
    virtual void showWelcomeAnimation() = 0;
    virtual void setWindowSizeFromContent() = 0;

    // Timeline bar.
    virtual void setTimeLineDocument(MCDocument* document) = 0;
    virtual void setTimeLineNeedsDisplay() = 0;
};

// The process-wide windows shared by all documents (inspector, speed editor, effect library).
class MCSharedWindows {
public:
    virtual ~MCSharedWindows() = default;
    virtual void showInspector() = 0;
    virtual void closeInspector() = 0;
    virtual void updateSpeedEditorChannelView() = 0;
    virtual void closeSpeedEditor() = 0;
    virtual void showLibrary() = 0;
    virtual void closeLibrary() = 0;
    // A modal message for a failure the user must know about (e.g. a movie that cannot be used).
    virtual void showError(const QString& message, const QString& informative) = 0;
    // A modal alert with the buttons in order (the first is the default); returns the index of
    // the button pressed.  Without windows: -1 (nothing chosen).
    virtual int runAlert(const QString& title, const QString& message, const QStringList& buttons) {
        (void)title, (void)message, (void)buttons;
        return -1;
    }

    // The installed windows; a no-op implementation until the window layer installs its own.
    static MCSharedWindows& shared();
    static void install(MCSharedWindows* windows);  // not owned; nullptr restores the no-op one
};
