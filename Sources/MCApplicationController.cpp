#include "Sources/MCApplicationController.h"

#include "Sources/MCDocument.h"
#include "Sources/MCMovieOpening.h"
#include "platform/MediaToolkit.h"
#include "platform/Movie.h"
#include "platform/UserDefaults.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace {
MCApplicationController* shared = nullptr;

QByteArray archivedColor(const QColor& color) {
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << color;
    return data;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

MCDocument* MCDocumentController::currentDocument() const {
    if (MCApplicationController::exists()) {
        if (MCDocument* current = MCApplicationController::sharedAppController().currentDocument()) return current;
    }
    return documents_.empty() ? nullptr : documents_.back();
}

MCDocument* MCDocumentController::newDocument() { return addDocument(new MCDocument(this)); }

MCDocument* MCDocumentController::addDocument(MCDocument* document) {
    document->setParent(this);
    documents_.push_back(document);
    emit documentAdded(document);
    if (MCApplicationController::exists()) MCApplicationController::sharedAppController().setCurrentDocument(document);
    return document;
}

void MCDocumentController::closeDocument(MCDocument* document) {
    auto it = std::find(documents_.begin(), documents_.end(), document);
    if (it == documents_.end()) return;
    document->windowWillClose();
    documents_.erase(it);
    emit documentRemoved(document);
    document->deleteLater();
}

// ---------------------------------------------------------------------------------------------

MCApplicationController& MCApplicationController::sharedAppController() {
    if (!shared) {
        registerDefaults();
        shared = new MCApplicationController();  // lives for the process
    }
    return *shared;
}

bool MCApplicationController::exists() { return shared != nullptr; }

MCApplicationController::MCApplicationController() = default;

void MCApplicationController::registerDefaults() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    plat::UserDefaults::standard().registerDefaults({
        {QStringLiteral("selectionColor"), archivedColor(QColor::fromRgbF(1, 0, 1, 1))},
        {QStringLiteral("outputFolderChoice"), 1},
        {QString::fromLatin1(kAutomaticChecksKey), true},
        {QStringLiteral("movieCacheMegabytes"), qint64(plat::Movie::kDefaultCacheBytes >> 20)},
    });
    // Decoded frames each open movie may keep for stepping back (see README.md).
    const qint64 megabytes = plat::UserDefaults::standard().integer(QStringLiteral("movieCacheMegabytes"));
    plat::Movie::setDefaultCacheBytes(size_t(std::max<qint64>(0, megabytes)) << 20);
}

QString MCApplicationController::applicationDidFinishLaunching() {
    // Update checks have no network here: the automatic check does nothing.
    return QString::fromStdString(plat::mediaToolkitProblem());
}

void MCApplicationController::setCurrentDocument(MCDocument* document) {
    if (currentDocument_ == document) return;
    currentDocument_ = document;
    emit currentDocumentChanged();
}

bool MCApplicationController::openFile(const QString& given, QString* error) {
    // The desktop hands files over as "file:" addresses as well as paths.  Any other address
    // is left as it is, and the movie reader refuses it: only files of this computer open.
    const QUrl url(given);
    const QString path = url.isLocalFile() ? url.toLocalFile() : given;
    // A package, or a file picked inside one (file panels show packages as folders).
    for (QFileInfo at(path); !at.filePath().isEmpty() && !at.isRoot(); at = QFileInfo(at.absolutePath())) {
        if (at.suffix() == QLatin1String(MCDocument::kPackageExtension) && MCDocument::isPackagePath(at.absoluteFilePath()))
            return openDocumentPackage(at.absoluteFilePath(), error) != nullptr;
        if (at.absoluteFilePath() == at.absolutePath()) break;
    }
    if (MCDocument::isPackagePath(path)) return openDocumentPackage(path, error) != nullptr;
    const QFileInfo info(path);
    // Named as a document: whatever it is (a damaged package, one this process may not read, a
    // file or a named pipe under a document's name, nothing), the document's reading says what
    // is wrong with it.
    const bool named = info.suffix().compare(QLatin1String(MCDocument::kPackageExtension), Qt::CaseInsensitive) == 0;
    if (named) return openDocumentPackage(path, error) != nullptr;
    if (info.isDir()) {
        if (error) *error = QStringLiteral("\u201c%1\u201d is a folder, not a movie or a Tarvix document.").arg(info.fileName());
        return false;
    }
    auto movie = mc_openMovie(path, error);
    if (!movie) return false;
    MCDocument* document = documents_.currentDocument();
    // A document that still waits for the movie of its package is not empty.
    const bool made = !document || document->hasMovie() || document->pendingMovieRead();
    if (made) document = documents_.newDocument();
    QString why;
    if (!document->setMovie(movie, &why)) {
        if (error) *error = why;
        if (made) documents_.closeDocument(document);  // no empty window is left behind
        return false;
    }
    return true;
}

QColor MCApplicationController::selectionColor() const {
    QByteArray data = plat::UserDefaults::standard().data(QStringLiteral("selectionColor"));
    QDataStream in(&data, QIODevice::ReadOnly);
    QColor color;
    in >> color;
    return color.isValid() ? color : QColor::fromRgbF(1, 0, 1, 1);
}

void MCApplicationController::setSelectionColor(const QColor& color) {
    plat::UserDefaults::standard().setValue(QStringLiteral("selectionColor"), archivedColor(color));
}

qint64 MCApplicationController::outputFolderChoice() const {
    return plat::UserDefaults::standard().integer(QStringLiteral("outputFolderChoice"));
}

bool MCApplicationController::validateCommand(const QString& action) const {
    if (action == QLatin1String("showInspector:")) return currentDocument_ && currentDocument_->hasMovie();
    return true;
}

void MCApplicationController::closeEmptyDocuments() {
    std::vector<MCDocument*> copy = documents_.documents();
    for (MCDocument* document : copy)
        if (!document->hasMovie() && !document->pendingMovieRead() && document->filePath().isEmpty() &&
            !document->isDocumentEdited())
            documents_.closeDocument(document);
}

namespace {
constexpr int kMaxRecentDocuments = 10;
const QString kRecentDocumentsKey = QStringLiteral("recentDocuments");
}  // namespace

QStringList MCApplicationController::recentDocuments() const {
    QStringList list;
    for (const QString& path : plat::UserDefaults::standard().value(kRecentDocumentsKey).toStringList())
        if (QFileInfo::exists(path) && !list.contains(path) && list.size() < kMaxRecentDocuments) list << path;
    return list;
}

void MCApplicationController::noteNewRecentDocument(const QString& path) {
    QStringList list = recentDocuments();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > kMaxRecentDocuments) list.removeLast();
    plat::UserDefaults::standard().setValue(kRecentDocumentsKey, list);
}

void MCApplicationController::clearRecentDocuments() { plat::UserDefaults::standard().removeValue(kRecentDocumentsKey); }

MCDocument* MCApplicationController::openDocumentPackage(const QString& path, QString* error) {
    const QString absolute = QFileInfo(path).absoluteFilePath();
    for (MCDocument* open : documents_.documents())
        if (open->filePath() == absolute) return open;  // already open
    // Read before the document joins the list, so that its window opens on the read document
    // (the pending movie, or the locate sheet).
    auto document = std::make_unique<MCDocument>();
    if (!document->readFromPath(absolute, error)) return nullptr;
    documents_.addDocument(document.release());
    noteNewRecentDocument(absolute);
    QTimer::singleShot(0, this, &MCApplicationController::closeEmptyDocuments);
    return documents_.documents().back();
}
