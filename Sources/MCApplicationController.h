// The application's one controller: registers the user defaults, checks the media libraries at
// start-up, opens the files the system hands over, and keeps the current document for the
// shared windows.  Main thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "Sources/MCDocument.h"

// The open documents (in place of the platform's stock document controller).
class MCDocumentController : public QObject {
    Q_OBJECT
public:
    const std::vector<MCDocument*>& documents() const { return documents_; }
    // The document of the frontmost window: the application's current document, else the most
    // recently opened one; nullptr with no document.
    MCDocument* currentDocument() const;
    // A new empty document (owned by the controller until closed).
    MCDocument* newDocument();
    // Takes a document made elsewhere (a package read before its window opens).
    MCDocument* addDocument(MCDocument* document);
    // Takes the document out of the list and deletes it later.
    void closeDocument(MCDocument* document);

signals:
    void documentAdded(MCDocument* document);
    void documentRemoved(MCDocument* document);

private:
    std::vector<MCDocument*> documents_;
};

class MCApplicationController : public QObject {
    Q_OBJECT
    Q_PROPERTY(MCDocument* currentDocument READ currentDocument WRITE setCurrentDocument NOTIFY currentDocumentChanged)
public:
    // The shared controller, created (with the defaults registered) on first use.
    static MCApplicationController& sharedAppController();
    static bool exists();

    // Registered defaults: "selectionColor" magenta, "outputFolderChoice" 1, automatic update
    // checks on.  Runs once per process.
    static void registerDefaults();
    static constexpr const char* kAutomaticChecksKey = "automaticUpdateChecks";

    // Start-up: the media libraries must have what opening and exporting need.  Empty when
    // they do; otherwise the message to show before quitting.
    QString applicationDidFinishLaunching();
    bool applicationShouldOpenUntitledFile() const { return documents_.documents().empty(); }

    // Opens a file handed over by the system (command line, open panel, drop): a document
    // package (or a file inside one) opens as a document; a movie fills the current document
    // when that one has no movie and waits for none, otherwise goes into a new document.  A
    // folder named as a document without a document's data inside is reported as damaged.
    // False when nothing was opened; *error then says why.
    bool openFile(const QString& path, QString* error = nullptr);

    MCDocument* currentDocument() const { return currentDocument_; }
    void setCurrentDocument(MCDocument* document);
    MCDocumentController& documentController() { return documents_; }

    QColor selectionColor() const;
    // Stores the colour (archived) under "selectionColor"; views repaint on the change.
    void setSelectionColor(const QColor& color);
    qint64 outputFolderChoice() const;

    // Whether the command may be used now ("showInspector:" needs a current document with a
    // movie; every other command is allowed).
    bool validateCommand(const QString& action) const;

    // Closes every untitled document without a movie and without a movie still to load (a
    // document read from a package stays, even while its movie is being located).
    void closeEmptyDocuments();
    // The recent-documents list of the File menu, most recent first, at most 10 existing paths
    // (user default "recentDocuments").
    QStringList recentDocuments() const;
    void noteNewRecentDocument(const QString& path);
    void clearRecentDocuments();
    // Opens a document package in a new document; its movie opens once its window has loaded
    // (MCDocument::windowDidLoad).  An untitled empty document closes once the event loop
    // turns.  Null, with the message to show in *error, when the package cannot be read.
    MCDocument* openDocumentPackage(const QString& path, QString* error = nullptr);

signals:
    void currentDocumentChanged();

private:
    MCApplicationController();
    MCDocumentController documents_;
    QPointer<MCDocument> currentDocument_;
    int startupChoice_ = 3;
};
