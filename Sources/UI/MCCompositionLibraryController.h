// MCCompositionLibraryController: the effect library window, one per process.  It shows every
// effect of the shared composition library as a grid of badges; a double click adds the effect
// to the current document, a drag carries the effect's type name as plain text (which the
// canvas accepts as a drop), and "Import…" copies a user's composition file into the library
// (name clashes are asked about by the library, on this window).
//
// The window places itself on the first show that finds a current document: under that
// document's window, left edges aligned, its top 16 points below the document window's bottom,
// or where that has no room, beside it or over its picture, always inside the screen's available
// area and off the document's play button and time (see MCToolWindowPlacement.h).  Later shows
// move it only when it would cover those controls.  The badges are made for the device pixel
// ratio of the screen the window shows on, again when it moves to another.  Main thread only.
#pragma once

#include "Sources/UI/MCCollectionView.h"

#include <QStringList>
#include <QWidget>

class QPushButton;

class MCCompositionLibraryController : public QWidget, public MCCollectionViewDelegate {
    Q_OBJECT

public:
    static MCCompositionLibraryController& sharedLibraryController();
    static bool exists();

    // Places the window (see above), then shows it.
    void showWindow();
    MCCollectionView* collectionView() const { return collectionView_; }
    QPushButton* importButton() const { return importButton_; }

    // The open panel (a sheet on this window); its end imports the one chosen file.
    void importEffect();
    void importPanelEnded(int result, const QStringList& files);

    // MCCollectionViewDelegate
    void doubleClick(QMouseEvent* event) override;
    bool canDragItems(MCCollectionView* view, const QList<int>& indexes, QMouseEvent* event) override;
    bool writeItems(MCCollectionView* view, const QList<int>& indexes, QMimeData* data) override;
    QImage draggingImage(MCCollectionView* view, const QList<int>& indexes, QMouseEvent* event) override;

protected:
    bool event(QEvent* event) override;  // a show or a change of screen: the badges' pixels

private:
    MCCompositionLibraryController();
    void reloadContent();

    MCCollectionView* collectionView_ = nullptr;
    QPushButton* importButton_ = nullptr;
    bool firstShow_ = true;
};
