#include "Sources/UI/MCOpenPanel.h"

#include "Sources/MCApplicationController.h"
#include "Sources/MCDocument.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

const QString kLastPanelFolderKey = QStringLiteral("lastPanelFolder");

class PackageIconProvider : public QFileIconProvider {
public:
    QIcon icon(const QFileInfo& info) const override {
        if (mc_isPackageFolder(info.absoluteFilePath())) return QFileIconProvider::icon(QAbstractFileIconProvider::File);
        return QFileIconProvider::icon(info);
    }
    QString type(const QFileInfo& info) const override {
        if (mc_isPackageFolder(info.absoluteFilePath())) return QObject::tr("Tarvix document");
        return QFileIconProvider::type(info);
    }
};

// Open (the button, or Return in the name field) takes a chosen package as a file; the stock
// dialog would enter it as a folder.
class OpenPanel : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void choose(const QStringList& files) {
        emit fileSelected(files.value(0));
        emit filesSelected(files);
        QFileDialog::done(QDialog::Accepted);
    }

    void accept() override {
        const QStringList files = selectedFiles();
        for (const QString& file : files)
            if (mc_isPackageFolder(file)) return choose(files);
        QFileDialog::accept();
    }
};

}  // namespace

bool mc_isPackageFolder(const QString& path) {
    const QFileInfo info(path);
    return info.suffix().compare(QLatin1String(MCDocument::kPackageExtension), Qt::CaseInsensitive) == 0 && info.isDir();
}

QFileDialog* mc_newOpenPanel(QWidget* parent, const QString& title, const QString& filter, QFileDialog::FileMode mode) {
    static PackageIconProvider icons;  // outlives every panel
    auto* dialog = new OpenPanel(parent, title, mc_panelStartFolder(MCApplicationController::sharedAppController().currentDocument()), filter);
    dialog->setObjectName(QStringLiteral("openPanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setFileMode(mode);
    dialog->setIconProvider(&icons);
    // The dialog enters every folder it is asked to open (double-click, Open, a typed name): a
    // package is turned back at the door and chosen instead.
    QObject::connect(dialog, &QFileDialog::directoryEntered, dialog, [dialog](const QString& folder) {
        if (!mc_isPackageFolder(folder)) return;
        const QString package = QFileInfo(folder).absoluteFilePath();
        dialog->setDirectory(QFileInfo(package).absolutePath());
        if (dialog->isVisible()) dialog->choose({package});
    });
    return dialog;
}

QString mc_panelStartFolder(const MCDocument* document) {
    QStringList candidates;
    if (document) {
        // The folder holding the document (a package is a folder of its own).
        if (!document->filePath().isEmpty()) candidates << QFileInfo(document->filePath()).absolutePath();
        if (document->hasMovie()) candidates << QFileInfo(document->inputMoviePath()).absolutePath();
    }
    candidates << plat::UserDefaults::standard().value(kLastPanelFolderKey).toString();
    const QStringList recent = MCApplicationController::sharedAppController().recentDocuments();
    if (!recent.isEmpty()) candidates << QFileInfo(recent.first()).absolutePath();
    candidates << QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    for (const QString& folder : candidates)
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    return QDir::homePath();
}

void mc_notePanelChoice(const QString& path) {
    if (path.isEmpty()) return;
    plat::UserDefaults::standard().setValue(kLastPanelFolderKey, QFileInfo(path).absolutePath());
}
