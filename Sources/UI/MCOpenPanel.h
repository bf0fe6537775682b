// The open panel of documents and movies: Qt's own file dialog (the same on every desktop), in
// which a document package, a folder on disk, is one item.  Choosing it with Open, double-
// clicking it or typing its name gives the package as the chosen file (fileSelected and
// filesSelected), never walks into it; it is shown with a file's icon.
#pragma once

#include <QFileDialog>

// A new panel, deleted when it closes; open it with open() or exec().
QFileDialog* mc_newOpenPanel(QWidget* parent, const QString& title, const QString& filter,
                             QFileDialog::FileMode mode = QFileDialog::ExistingFiles);

// Whether `path` is a document package: a folder whose name ends in ".magnet".
bool mc_isPackageFolder(const QString& path);
