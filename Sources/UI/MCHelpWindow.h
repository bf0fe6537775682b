// The help window: our own documents (the quick reference, the user guide, the release notes)
// shown inside the application, whether or not the desktop has a viewer for them.  A list of
// the documents at the left, the page at the right, Back and Forward above it.  Links between
// our documents stay in the window; web and mail addresses go to the desktop, and when the
// desktop cannot open one a message says which address could not be opened.  Ctrl+W closes it.
//
// Main thread only.
#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <vector>

class QListWidget;
class QTextBrowser;
class QToolButton;

class MCHelpWindow : public QWidget {
    Q_OBJECT
public:
    // The one help window, made on first use.
    static MCHelpWindow& shared();
    static bool exists();

    // Shows the document of our resources `file` ("QuickRef.html") at `fragment`; false (and
    // nothing shown) when the resource is missing.
    bool showDocument(const QString& file, const QString& fragment = {});
    // The file of the page shown ("UserGuide.html"), empty before the first.
    QString currentDocument() const;
    QTextBrowser* browser() const { return browser_; }
    QListWidget* contents() const { return contents_; }

    // The documents of the list: file and title.
    struct Entry {
        const char* file;
        const char* title;
    };
    static const std::vector<Entry>& entries();

private:
    MCHelpWindow();
    void followLink(const QUrl& url);
    void updateButtons();

    QTextBrowser* browser_;
    QListWidget* contents_;
    QToolButton* back_;
    QToolButton* forward_;
};
