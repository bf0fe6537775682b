// The open panel of documents and movies: Qt's own file dialog (the same on every desktop), in
// which a document package, a folder on disk, is one item.  Choosing it with Open, double-
// clicking it or typing its name gives the package as the chosen file (fileSelected and
// filesSelected), never walks into it; it is shown with a file's icon.
#pragma once

#include <QFileDialog>

class MCDocument;

// A new panel, deleted when it closes; open it with open() or exec().
QFileDialog* mc_newOpenPanel(QWidget* parent, const QString& title, const QString& filter,
                             QFileDialog::FileMode mode = QFileDialog::ExistingFiles);

// Whether `path` is a document package: a folder whose name ends in ".magnet".
bool mc_isPackageFolder(const QString& path);

// The folder a file panel starts in: the folder of `document`'s file or movie; else of the file
// last chosen in a panel; else of the most recent document; else the user's Videos folder;
// else the home folder.  Only folders that exist are taken.
QString mc_panelStartFolder(const MCDocument* document = nullptr);
// Notes a file chosen in a panel (or opened from one), so that the next panel starts beside it.
void mc_notePanelChoice(const QString& path);
