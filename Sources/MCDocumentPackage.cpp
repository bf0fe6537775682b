// The document package: writing, reading and the File menu's cores.
//
//   <name>.magnet/Contents/PkgInfo        "chazMoCh", no line end
//                          data.plist     keyed archive, "rootObject" = the document dictionary
//                          data.version   typedstream of the number 200
//                          <movie>.mov    the movie copy, when the document keeps one
//
// Saving never writes over a file that is still needed: the new package is built whole beside
// the old one, every file synced, and the two folders exchange places in one step; a package
// that does not exist yet is renamed into place.  Where folders cannot be exchanged, the files
// are renamed into the old package one by one, data.plist last, with a changed movie copy under
// a name of its own.
#include "Sources/MCDocument.h"

#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCApplicationController.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieRetimer.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSceneSegment.h"
#include "platform/EXException.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"
#include "platform/UndoManager.h"
#include "platform/WritableMovie.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kPkgInfo[] = "chazMoCh";
constexpr int64_t kDocumentVersion = 200;
constexpr const char* kUnsupportedVersion = "Unsupported document version";
// Neither file of a package is ever near these sizes; larger ones are damaged and are not read.
constexpr qint64 kMaxVersionBytes = 4096;
constexpr qint64 kMaxArchiveBytes = qint64(1) << 31;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Writes the file that `produce` streams through the sink it is given, then syncs it to the disk.
bool writeDurably(const QString& path, const std::function<bool(const plat::KeyedArchiver::ArchiveSink&)>& produce,
                  QString* cause) {
    QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *cause = errnoText(errno);
        return false;
    }
    auto sink = [&](const uint8_t* bytes, size_t size) {
        for (size_t left = size; left > 0;) {
            ssize_t n = ::write(fd, bytes, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *cause = errnoText(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += n;
            left -= size_t(n);
        }
        return true;
    };
    if (!produce(sink)) {
        if (cause->isEmpty()) *cause = QStringLiteral("could not be written");
        ::close(fd);
        return false;
    }
    // The descriptor is closed whether or not the sync succeeded.
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        *cause = errnoText(synced ? errno : syncError);
        return false;
    }
    return true;
}

void syncFolder(const QString& folder) {
    int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool sameFile(const QString& a, const QString& b) {
    struct stat sa {}, sb {};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The platform's rectangle text: "{{x, y}, {w, h}}".
QString stringFromRect(const QRectF& r) {
    return QStringLiteral("{{%1, %2}, {%3, %4}}")
        .arg(QString::number(r.x(), 'g', 9), QString::number(r.y(), 'g', 9), QString::number(r.width(), 'g', 9),
             QString::number(r.height(), 'g', 9));
}

// The four numbers of a rectangle text in their order, whatever the braces; the zero rectangle
// for text without four finite numbers.
QRectF rectFromString(const QString& text) {
    static const QRegularExpression number(QStringLiteral("[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?"));
    double v[4] = {0, 0, 0, 0};
    int n = 0;
    for (auto it = number.globalMatch(text); it.hasNext() && n < 4;) {
        bool ok = false;
        double x = it.next().captured().toDouble(&ok);
        if (!ok || !std::isfinite(x)) return {};
        v[n++] = x;
    }
    return n == 4 ? QRectF(v[0], v[1], v[2], v[3]) : QRectF();
}

// A path read from an archive that must stay inside the package: one or more plain names, no
// absolute path, no "..".
bool isConfinedRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    for (const QString& part : QString::fromStdString(path).split(QLatin1Char('/')))
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
    return true;
}

QString readFailure(const QString& package, const QString& file, const QString& cause) {
    return QStringLiteral("The document \u201c%1\u201d could not be read: %2 %3.")
        .arg(QFileInfo(package).fileName(), file, cause);
}

}  // namespace

// The keys of the document dictionary.  A worker is one line of `workers()`; the document's
// own values are the lines of write/read below.
struct MCDocumentPackage {
    struct Worker {
        const char* key;
        std::function<plat::CodablePtr(const MCDocument&)> get;
        std::function<bool(const plat::CodablePtr&)> isA;         // the archived object fits
        std::function<plat::CodablePtr()> make;                   // the default when absent
        std::function<void(MCDocument&, const plat::CodablePtr&)> set;
    };

    // A worker held by the document as std::shared_ptr<T>; absent from an archive it is
    // created with `make` (by default T's plain constructor).
    template <class T>
    static Worker worker(const char* key, std::shared_ptr<T> MCDocument::*field,
                         std::function<std::shared_ptr<T>()> make = [] { return std::make_shared<T>(); }) {
        return {key,
                [field](const MCDocument& d) { return plat::CodablePtr(d.*field); },
                [](const plat::CodablePtr& p) { return dynamic_cast<T*>(p.get()) != nullptr; },
                [make] { return plat::CodablePtr(make()); },
                [field](MCDocument& d, const plat::CodablePtr& p) { d.*field = std::dynamic_pointer_cast<T>(p); }};
    }

    static const std::vector<Worker>& workers() {
        static const std::vector<Worker> list = {
            worker("EX_tracker", &MCDocument::tracker_),
            worker("EX_stabilizer", &MCDocument::stabilizer_),
            worker("EX_retimer", &MCDocument::retimer_),
            worker("EX_speedWarper", &MCDocument::speedWarper_),
            worker<EXTimedBoolean>("EX_sceneBreaks", &MCDocument::sceneBreaks_,
                                   [] { return EXTimedBoolean::timedBooleanWithValue(false); }),
        };
        return list;
    }
};

bool MCDocument::isPackagePath(const QString& path) {
    return QFileInfo(QDir(path).filePath(QStringLiteral("Contents/data.plist"))).isFile();
}

// ---------------------------------------------------------------------------------------------
// Writing

MCDocument::SaveHooks& MCDocument::saveHooks() {
    static SaveHooks hooks;
    return hooks;
}

namespace {

void saveStep(const char* step) {
    if (MCDocument::saveHooks().step) MCDocument::saveHooks().step(step);
}

// Whether a volume can exchange two folders in one step, by its device number.
std::mutex knownMutex;
std::map<dev_t, bool> known;

// Whether an exchange that failed with `error` says that the file system cannot exchange.
bool refusesExchange(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

// Whether the folder `parent` can exchange two of its folders in one step (not every file
// system can).  Tried on two empty folders of our own, once per volume: the answer is kept
// when the exchange worked or the file system refused it, not when the try itself failed (a
// folder that could not be made).
bool canExchangeFolders(const QString& parent, const QString& name) {
    if (MCDocument::saveHooks().noExchange) return false;
    struct stat volume {};
    if (::stat(QFile::encodeName(parent).constData(), &volume) != 0) return false;
    {
        std::lock_guard lock(knownMutex);
        if (auto it = known.find(volume.st_dev); it != known.end()) return it->second;
    }
    const QString a = QDir(parent).filePath(QStringLiteral(".%1.exchange-%2-a").arg(name).arg(::getpid()));
    const QString b = QDir(parent).filePath(QStringLiteral(".%1.exchange-%2-b").arg(name).arg(::getpid()));
    QDir().mkdir(a);
    QDir().mkdir(b);
    const bool ok = ::renameat2(AT_FDCWD, QFile::encodeName(a).constData(), AT_FDCWD, QFile::encodeName(b).constData(),
                                RENAME_EXCHANGE) == 0;
    const int error = ok ? 0 : errno;
    QDir().rmdir(a);
    QDir().rmdir(b);
    if (ok || refusesExchange(error)) {
        std::lock_guard lock(knownMutex);
        known[volume.st_dev] = ok;
    }
    return ok;
}

// The volume of `parent` refused an exchange after all: a device number is reused by the next
// volume mounted, so the answer kept may have been another volume's.
void cannotExchangeFolders(const QString& parent) {
    struct stat volume {};
    if (::stat(QFile::encodeName(parent).constData(), &volume) != 0) return;
    std::lock_guard lock(knownMutex);
    known[volume.st_dev] = false;
}

// Whether process `pid` still runs (a process of another user counts as running).
bool processRuns(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH); }

// Our temporary names: "<package>.saving-<pid>" beside the package, and in its "Contents"
// ".tmp-<pid>-<name>" (the movie writer's) and ".<name>.saving-<pid>" (ours).
const QRegularExpression& stagingFolderName() {
    static const QRegularExpression re(QStringLiteral("^(.+)\\.saving-(\\d+)$"));
    return re;
}
const QRegularExpression& stagedFileName() {
    static const QRegularExpression re(QStringLiteral("^\\.(?:tmp-(\\d+)-.*|.+\\.saving(?:-(\\d+))?)$"));
    return re;
}

// Removes what saves of `package` by processes that no longer run left behind; `saving`
// also removes staged files of earlier versions, which carry no process number.
void removeDeadSaves(const QString& package, bool saving) {
    const QFileInfo info(package);
    QDir parent = info.absoluteDir();
    for (const QString& name : parent.entryList({info.fileName() + QStringLiteral(".saving-*")},
                                                QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
        auto m = stagingFolderName().match(name);
        const long pid = m.captured(2).toLong();
        if (m.hasMatch() && m.captured(1) == info.fileName() && pid != ::getpid() && !processRuns(pid))
            QDir(parent.filePath(name)).removeRecursively();
    }
    // The two empty folders of canExchangeFolders.
    static const QRegularExpression probe(QStringLiteral("^\\.(.+)\\.exchange-(\\d+)-[ab]$"));
    for (const QString& name : parent.entryList({QLatin1Char('.') + info.fileName() + QStringLiteral(".exchange-*")},
                                                QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
        auto m = probe.match(name);
        const long pid = m.captured(2).toLong();
        if (m.hasMatch() && m.captured(1) == info.fileName() && pid != ::getpid() && !processRuns(pid)) parent.rmdir(name);
    }
    QDir contents(QDir(package).filePath(QStringLiteral("Contents")));
    if (!contents.exists()) return;
    for (const QString& name : contents.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        auto m = stagedFileName().match(name);
        if (!m.hasMatch()) continue;
        const QString pidText = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
        const long pid = pidText.toLong();
        if (pidText.isEmpty() ? saving : (pid != ::getpid() && !processRuns(pid))) contents.remove(name);
    }
}

// Syncs a written file's data to the disk.  False with the cause.
bool syncFile(const QString& path, QString* cause) {
    int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *cause = errnoText(errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced) *cause = errnoText(errno);
    ::close(fd);
    return synced;
}

// Mirrors the tree `from` into `to` with hard links (a copy, synced, where the file system
// refuses a link), leaving out what `skip` names (paths relative to `from`).
bool mirrorByLinks(const QString& from, const QString& to, const std::function<bool(const QString&)>& skip,
                   QString* cause) {
    namespace fs = std::filesystem;
    const fs::path root(QFile::encodeName(from).toStdString()), target(QFile::encodeName(to).toStdString());
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(root);
        const fs::path destination = target / relative;
        const QString name = QFile::decodeName(QByteArray::fromStdString(relative.string()));
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (skip(name)) {
            if (fs::is_directory(status)) it.disable_recursion_pending();
            continue;
        }
        if (fs::is_directory(status)) {
            fs::create_directories(destination, ec);
        } else if (fs::is_symlink(status)) {
            fs::copy_symlink(it->path(), destination, ec);
        } else if (fs::is_regular_file(status)) {
            if (::link(it->path().c_str(), destination.c_str()) != 0) {
                fs::copy_file(it->path(), destination, fs::copy_options::overwrite_existing, ec);
                if (!ec && !syncFile(QFile::decodeName(QByteArray::fromStdString(destination.string())), cause)) return false;
            }
        }
        if (ec) break;
    }
    if (ec) *cause = QString::fromLocal8Bit(ec.message().c_str());
    return !ec;
}

}  // namespace

bool MCDocument::writeToPath(const QString& path, QString* error) {
    auto fail = [&](const QString& file, const QString& cause) {
        if (error)
            *error = QStringLiteral("The document \u201c%1\u201d could not be saved: %2 could not be written (%3).")
                         .arg(QFileInfo(path).fileName(), file, cause);
        return false;
    };
    if (path.isEmpty()) return fail(QStringLiteral("the package"), QStringLiteral("no file name"));
    const QString package = QFileInfo(path).absoluteFilePath();
    QFileInfo packageInfo(package);
    if (packageInfo.exists() && !packageInfo.isDir())
        return fail(QStringLiteral("the package"), QStringLiteral("a file that is not a folder lies at its place"));
    removeDeadSaves(package, true);

    // A new package, or an old one to exchange, is built whole in a staging folder beside its
    // place; without exchange the files are staged inside the old package.
    const bool fresh = !packageInfo.exists();
    const QString parent = packageInfo.absolutePath();
    // A package reached through a symbolic link keeps the link: its files are renamed in place.
    const bool inPlace = !fresh && (packageInfo.isSymLink() || !canExchangeFolders(parent, packageInfo.fileName()));
    const QString staging = inPlace ? package : QStringLiteral("%1.saving-%2").arg(package).arg(::getpid());
    const QString finalContents = QDir(package).filePath(QStringLiteral("Contents"));
    const QString contents = QDir(staging).filePath(QStringLiteral("Contents"));
    if (!inPlace) QDir(staging).removeRecursively();  // a stale one of this process
    if (!QDir().mkpath(contents) || !QFileInfo(contents).isDir())
        return fail(QStringLiteral("\u201cContents\u201d"), QStringLiteral("the folder could not be made"));
    std::vector<std::pair<QString, QString>> renames;  // staged file -> final name in `contents` (in place only)
    auto cleanUp = [&] {
        if (!inPlace) {
            QDir(staging).removeRecursively();
        } else {
            for (const auto& r : renames) QFile::remove(r.first);
        }
    };
    auto stage = [&](const QString& name) {
        QString staged = QDir(contents).filePath(inPlace ? QStringLiteral(".%1.saving-%2").arg(name).arg(::getpid()) : name);
        QFile::remove(staged);
        return staged;
    };
    saveStep("staging");

    // The movie copy: written only when the movie changed or the copy is missing, and never
    // onto itself (the movie may be the package's own copy).
    bool copyHeld = false, copyWritten = false;
    QString copyName;
    const QString source = hasMovie() ? inputMoviePath() : QString();
    if (savesMovieCopy_ && hasMovie()) {
        copyName = QFileInfo(source).completeBaseName() + QStringLiteral(".mov");
        const QString finalCopy = QDir(finalContents).filePath(copyName);
        if (sameFile(source, finalCopy) || (!fresh && !movieNeedsResave_ && QFileInfo(finalCopy).isFile())) {
            copyHeld = true;  // the copy in place is the movie
        } else {
            // Renamed into place one by one, a new copy never takes the old one's name: the
            // old archive keeps its movie until the new archive is in place.
            const QString base = QFileInfo(source).completeBaseName();
            for (int n = 2; inPlace && QFileInfo::exists(QDir(finalContents).filePath(copyName)); ++n)
                copyName = QStringLiteral("%1-%2.mov").arg(base).arg(n);
            QString staged = stage(copyName);
            std::string why;
            QString cause;
            const bool written = plat::WritableMovie::flatten(source.toStdString(), staged.toStdString(), {}, &why);
            if (!written || !syncFile(staged, &cause)) {
                QFile::remove(staged);
                cleanUp();
                return fail(QStringLiteral("the movie copy \u201c%1\u201d").arg(copyName),
                            written ? cause : QString::fromStdString(why));
            }
            if (inPlace) renames.emplace_back(staged, copyName);
            copyHeld = copyWritten = true;
        }
    }
    // The copy the package held until now, when this save leaves it unused.
    QString droppedCopy;
    if (!fresh && filePath_ == package && tracker_->pathSource() == MCMoviePathSourceRelative) {
        const QString old = QString::fromStdString(tracker_->relativeMoviePath());
        const QString oldPath = QDir(finalContents).filePath(old);
        if (isConfinedRelativePath(old.toStdString()) && old != copyName && !sameFile(source, oldPath)) droppedCopy = old;
    }

    // The archive names the movie as it will be after the renames; the tracker's bookkeeping
    // comes back as it was when the save fails.
    const int32_t oldSource = tracker_->pathSource();
    const std::string oldRelative = tracker_->relativeMoviePath();
    const std::string oldRoot = tracker_->documentRootPath();
    auto restoreTracker = [&] {
        tracker_->setPathSource(oldSource);
        tracker_->setRelativeMoviePath(oldRelative);
        tracker_->setDocumentRootPath(oldRoot);
    };
    tracker_->setPathSource(copyHeld ? MCMoviePathSourceRelative : MCMoviePathSourceAlias);
    if (copyHeld) tracker_->setRelativeMoviePath(copyName.toStdString());
    tracker_->setDocumentRootPath(finalContents.toStdString());

    plat::KeyedArchiver archive;
    try {
        plat::ArchiveDictionary root;
        for (const auto& w : MCDocumentPackage::workers()) root.emplace_back(w.key, w.get(*this));
        plat::ArchiveArray effects;
        for (const auto& effect : compositions_) effects.emplace_back(plat::CodablePtr(effect));
        root.emplace_back("EX_compositions", std::move(effects));
        plat::ArchiveArray segments;
        for (const auto& segment : sceneSegments_) segments.emplace_back(plat::CodablePtr(segment));
        root.emplace_back("EX_sceneSegments", std::move(segments));
        root.emplace_back("EX_savesMovieCopy", savesMovieCopy_);
        root.emplace_back("_usesRetiming", usesRetiming_);
        root.emplace_back("_cropped", cropped_);
        root.emplace_back("_cropFrame", stringFromRect(cropFrame_).toStdString());
        root.emplace_back("_horizontalFlip", horizontalFlip_);
        root.emplace_back("_verticalFlip", verticalFlip_);
        root.emplace_back("_rotation", rotation_);
        archive.encodeObject(plat::ArchiveValue(std::move(root)), "rootObject");
    } catch (const EXException& e) {
        restoreTracker();
        cleanUp();
        return fail(QStringLiteral("\u201cdata.plist\u201d"), QString::fromStdString(e.reason()));
    }

    const std::vector<uint8_t> version = plat::typedStreamEncodeNumber(kDocumentVersion);
    using Sink = plat::KeyedArchiver::ArchiveSink;
    struct File { QString name; std::function<bool(const Sink&)> produce; };
    const File files[] = {
        {QStringLiteral("PkgInfo"), [](const Sink& sink) { return sink(reinterpret_cast<const uint8_t*>(kPkgInfo), 8); }},
        {QStringLiteral("data.version"), [&](const Sink& sink) { return sink(version.data(), version.size()); }},
        // The archive's text is streamed to the file, never held whole.
        {QStringLiteral("data.plist"), [&](const Sink& sink) { return archive.finishEncoding(sink); }},
    };
    for (const File& file : files) {
        const QString& name = file.name;
        QString staged = stage(name);
        QString cause;
        bool written = false;
        try {
            written = writeDurably(staged, file.produce, &cause);
        } catch (const EXException& e) {
            cause = QString::fromStdString(e.reason());
        }
        if (!written) {
            QFile::remove(staged);
            restoreTracker();
            cleanUp();
            return fail(QStringLiteral("\u201c%1\u201d").arg(name), cause);
        }
        if (inPlace) renames.emplace_back(staged, name);
    }

    auto switchFailed = [&](const QString& what) {
        QString cause = errnoText(errno);
        restoreTracker();
        cleanUp();
        return fail(what, cause);
    };
    if (!fresh && !inPlace) {
        // Everything else of the old package comes along, but for what this save replaces
        // and the leftovers of saves.
        const QString contentsPrefix = QStringLiteral("Contents/");
        auto replaced = [&](const QString& relative) {
            const QString name = QFileInfo(relative).fileName();
            if (stagedFileName().match(name).hasMatch()) return true;
            if (!relative.startsWith(contentsPrefix) || relative.indexOf(QLatin1Char('/'), contentsPrefix.size()) >= 0)
                return false;
            return name == QLatin1String("PkgInfo") || name == QLatin1String("data.plist") ||
                   name == QLatin1String("data.version") || (copyWritten && name == copyName) ||
                   (!droppedCopy.isEmpty() && name == droppedCopy);
        };
        QString cause;
        if (!mirrorByLinks(package, staging, replaced, &cause)) {
            restoreTracker();
            cleanUp();
            return fail(QStringLiteral("the package"), cause);
        }
    }
    syncFolder(contents);
    syncFolder(staging);
    saveStep("built");

    if (inPlace) {
        // One by one, data.plist last: until it is in place the old archive names the old copy.
        for (const auto& [staged, name] : renames) {
            if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(QDir(contents).filePath(name)).constData()) != 0)
                return switchFailed(QStringLiteral("\u201c%1\u201d").arg(name));
            saveStep(("renamed " + name.toStdString()).c_str());
        }
        syncFolder(contents);
        if (!droppedCopy.isEmpty()) QFile::remove(QDir(contents).filePath(droppedCopy));
    } else if (fresh) {
        if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(package).constData()) != 0)
            return switchFailed(QStringLiteral("the package"));
        syncFolder(parent);
    } else {
        // The one step from the old package to the new: the two folders change places.
        int& injected = saveHooks().exchangeError;
        const bool exchanged = injected ? (errno = std::exchange(injected, 0), false)
                                        : ::renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                                                      QFile::encodeName(package).constData(), RENAME_EXCHANGE) == 0;
        if (!exchanged && refusesExchange(errno)) {
            // Saved again, one file at a time; nothing of the old package has changed yet.
            restoreTracker();
            cleanUp();
            cannotExchangeFolders(parent);
            return writeToPath(path, error);
        }
        if (!exchanged) return switchFailed(QStringLiteral("the package"));
        syncFolder(parent);
        saveStep("switched");
        QDir(staging).removeRecursively();  // the old package
    }
    saveStep("done");
    if (copyHeld) movieNeedsResave_ = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool MCDocument::readFromPath(const QString& path, QString* error) {
    const QString package = QFileInfo(path).absoluteFilePath();
    const QString contents = QDir(package).filePath(QStringLiteral("Contents"));
    auto fail = [&](const QString& file, const QString& cause) {
        if (error) *error = readFailure(package, file, cause);
        return false;
    };
    if (!QFileInfo(package).isDir()) return fail(QStringLiteral("the package"), QStringLiteral("is not a folder"));
    removeDeadSaves(package, false);

    // The version: anything but 200 (a missing file reads as 0) is refused.
    {
        QFile file(QDir(contents).filePath(QStringLiteral("data.version")));
        std::optional<int64_t> version;
        if (file.size() <= kMaxVersionBytes && file.open(QIODevice::ReadOnly)) {
            QByteArray bytes = file.readAll();
            version = plat::typedStreamDecodeNumber(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        if (version.value_or(0) != kDocumentVersion) {
            if (error) *error = QString::fromLatin1(kUnsupportedVersion);
            return false;
        }
    }

    const QString archiveName = QStringLiteral("\u201cdata.plist\u201d");
    QFile archiveFile(QDir(contents).filePath(QStringLiteral("data.plist")));
    if (!archiveFile.exists()) return fail(archiveName, QStringLiteral("is missing"));
    if (archiveFile.size() > kMaxArchiveBytes) return fail(archiveName, QStringLiteral("is too large"));
    if (!archiveFile.open(QIODevice::ReadOnly)) return fail(archiveName, QStringLiteral("cannot be opened: ") + archiveFile.errorString());
    // The archive's text stays in memory while it is decoded (its byte blocks are decoded from
    // it): memory of its own, faulted in by one call rather than page by page.
    const size_t size = size_t(archiveFile.size());
    std::shared_ptr<uint8_t> bytes;
    if (size > 0) {
        void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory == MAP_FAILED) return fail(archiveName, QStringLiteral("cannot be read: ") + errnoText(errno));
        bytes.reset(static_cast<uint8_t*>(memory), [size](uint8_t* p) { ::munmap(p, size); });
        if (archiveFile.read(reinterpret_cast<char*>(bytes.get()), qint64(size)) != qint64(size))
            return fail(archiveName, QStringLiteral("cannot be read: ") + archiveFile.errorString());
    }
    archiveFile.close();

    // Everything is read and checked before the document changes.
    std::map<std::string, plat::CodablePtr> workers;
    std::optional<std::vector<std::shared_ptr<MCSceneSegment>>> segments;  // absent: keep the document's
    std::optional<std::vector<std::shared_ptr<MCComposition>>> effects;    // absent: keep the document's
    bool savesCopy = false, usesRetiming = false, cropped = false, hFlip = false, vFlip = false;
    int rotation = 0;
    QRectF cropFrame;
    try {
        plat::KeyedUnarchiver unarchiver(bytes.get(), size, bytes);
        plat::ArchiveValue rootValue = unarchiver.decodeObject("rootObject");
        const plat::ArchiveDictionary* root = rootValue.dictionary();
        if (!root) return fail(archiveName, QStringLiteral("holds no document"));
        std::map<std::string, const plat::ArchiveValue*> values;
        for (const auto& [key, value] : *root)
            if (const std::string* name = key.string()) values.emplace(*name, &value);
        auto find = [&](const char* key) -> const plat::ArchiveValue* {
            auto it = values.find(key);
            return it == values.end() || it->second->isNil() ? nullptr : it->second;
        };
        auto wrongType = [&](const char* key, const char* what) {
            return fail(archiveName, QStringLiteral("is damaged: the value of \u201c%1\u201d is not %2")
                                         .arg(QLatin1String(key), QLatin1String(what)));
        };
        for (const auto& w : MCDocumentPackage::workers()) {
            const plat::ArchiveValue* v = find(w.key);
            if (!v) {
                workers[w.key] = w.make();
                continue;
            }
            if (!w.isA(v->object())) return wrongType(w.key, "the expected object");
            workers[w.key] = v->object();
        }
        if (const plat::ArchiveValue* v = find("EX_compositions")) {
            if (!v->array()) return wrongType("EX_compositions", "a list of effects");
            effects.emplace();
            for (const plat::ArchiveValue& element : *v->array()) {
                auto effect = element.objectAs<MCComposition>();
                if (!effect) return wrongType("EX_compositions", "a list of effects");
                effects->push_back(std::move(effect));
            }
        }
        if (const plat::ArchiveValue* v = find("EX_sceneSegments")) {
            if (!v->array()) return wrongType("EX_sceneSegments", "a list of scene segments");
            segments.emplace();
            for (const plat::ArchiveValue& element : *v->array()) {
                auto segment = element.objectAs<MCSceneSegment>();
                if (!segment) return wrongType("EX_sceneSegments", "a list of scene segments");
                segments->push_back(std::move(segment));
            }
        }
        auto number = [](const plat::ArchiveValue* v) {
            return std::holds_alternative<bool>(v->value) || std::holds_alternative<int64_t>(v->value) ||
                   std::holds_alternative<double>(v->value);
        };
        struct Flag { const char* key; bool* field; };
        for (const Flag& f : {Flag{"EX_savesMovieCopy", &savesCopy}, Flag{"_usesRetiming", &usesRetiming},
                              Flag{"_cropped", &cropped}, Flag{"_horizontalFlip", &hFlip}, Flag{"_verticalFlip", &vFlip}}) {
            const plat::ArchiveValue* v = find(f.key);
            if (!v) continue;
            if (!number(v)) return wrongType(f.key, "a boolean");
            *f.field = v->boolean();
        }
        if (const plat::ArchiveValue* v = find("_rotation")) {
            if (!number(v)) return wrongType("_rotation", "a number");
            rotation = int(((v->integer() % 4) + 4) % 4);
        }
        if (const plat::ArchiveValue* v = find("_cropFrame")) {
            if (!v->string()) return wrongType("_cropFrame", "a rectangle");
            cropFrame = rectFromString(QString::fromStdString(*v->string()));
        }
    } catch (const EXException& e) {
        return fail(archiveName, QStringLiteral("is damaged (%1)").arg(QString::fromStdString(e.reason().empty() ? e.name() : e.reason())));
    } catch (const std::bad_alloc&) {
        return fail(archiveName, QStringLiteral("is damaged (it asks for more memory than there is)"));
    } catch (const std::exception& e) {
        return fail(archiveName, QStringLiteral("is damaged (%1)").arg(QString::fromLocal8Bit(e.what())));
    }

    // The document takes what was read.
    if (segments) {
        for (const auto& segment : sceneSegments_) releaseSceneSegment(*segment);
        setCurrentSceneSegment(nullptr);
        sceneSegments_ = std::move(*segments);
        for (const auto& segment : sceneSegments_) adoptSceneSegment(*segment);
        emit sceneSegmentsChanged();
    }
    playData_.mustStop = true;
    tickTimer_.stop();
    unconnectWorkers();
    speedWarper_->prepareForDeallocation();
    for (const auto& w : MCDocumentPackage::workers()) w.set(*this, workers[w.key]);
    connectWorkers();
    // The effects read, each given the document, the first one selected.
    if (effects) {
        detachCompositions();
        compositions_ = std::move(*effects);
        setSelectedCompositionIndexes({});
        for (const auto& effect : compositions_) effect->setDocument(this);
        emit compositionsChanged();
        selectFirstComposition();
    }
    // Without archived segments the scenes follow the breaks that were read.
    if (!segments) updateSceneSegments();
    emit hasMovieChanged();
    emit canTrackProbesChanged();

    savesMovieCopy_ = savesCopy;
    movieNeedsResave_ = !savesMovieCopy_;
    tracker_->setDocumentRootPath(contents.toStdString());
    // A copy inside the package is named by a plain relative path; anything else in the
    // archive (an absolute path, "..") would reach outside the package and is not followed.
    std::string moviePath;
    if (tracker_->pathSource() != MCMoviePathSourceRelative || isConfinedRelativePath(tracker_->relativeMoviePath()))
        moviePath = tracker_->savedMoviePath();
    if (!moviePath.empty() && !QFileInfo(QString::fromStdString(moviePath)).isFile()) moviePath.clear();
    setPendingMoviePath(QString::fromStdString(moviePath));
    movieLoadingFailed_ = moviePath.empty();
    if (!movieLoadingFailed_) setCanRender(true);

    usesRetiming_ = usesRetiming;
    cropped_ = cropped;
    horizontalFlip_ = hFlip;
    verticalFlip_ = vFlip;
    rotation_ = rotation;
    cropFrame_ = cropFrame;
    for (auto changed : {&MCDocument::usesRetimingChanged, &MCDocument::croppedChanged, &MCDocument::horizontalFlipChanged,
                         &MCDocument::verticalFlipChanged, &MCDocument::rotationChanged, &MCDocument::cropFrameChanged,
                         &MCDocument::outputDurationChanged, &MCDocument::timeStringsChanged})
        emit(this->*changed)();

    if (filePath_ != package) {
        filePath_ = package;
        emit filePathChanged();
    }
    undoManager_->removeAllActions();
    updateChangeCountCleared();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The File menu

bool MCDocument::saveDocument(QString* error) {
    if (filePath_.isEmpty()) {
        if (error) *error = QStringLiteral("The document has no file yet: choose where to save it.");
        return false;
    }
    return saveDocumentAs(filePath_, savesMovieCopy_, error);
}

bool MCDocument::saveDocumentAs(const QString& path, bool keepMovieCopy, QString* error) {
    QString target = path;
    if (QFileInfo(target).suffix() != QLatin1String(kPackageExtension))
        target += QLatin1Char('.') + QLatin1String(kPackageExtension);
    target = QFileInfo(target).absoluteFilePath();
    const bool wasCopying = savesMovieCopy_;
    savesMovieCopy_ = keepMovieCopy;
    // A copy belongs to its package: a new place needs its own.
    if (target != filePath_) movieNeedsResave_ = true;
    if (!writeToPath(target, error)) {
        savesMovieCopy_ = wasCopying;
        return false;
    }
    if (filePath_ != target) {
        filePath_ = target;
        emit filePathChanged();
    }
    updateChangeCountCleared();
    MCApplicationController::sharedAppController().noteNewRecentDocument(target);
    return true;
}

bool MCDocument::revertDocumentToSaved(QString* error) {
    if (filePath_.isEmpty()) {
        if (error) *error = QStringLiteral("The document has never been saved.");
        return false;
    }
    // The movie comes back from the package with the tracker that reading makes.
    if (!readFromPath(filePath_, error)) return false;
    setTime();
    loadPendingMovieIfNeeded();
    return true;
}

// ---------------------------------------------------------------------------------------------
// The locate sheet

void MCDocument::showLocateSheet() { emit locateSheetRequested(); }

void MCDocument::locateSheetDidEnd(bool locate) {
    if (locate)
        openMovie();
    else
        QTimer::singleShot(0, this, &MCDocument::closeWindowRequested);
}
