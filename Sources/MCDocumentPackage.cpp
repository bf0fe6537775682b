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
#include "platform/LocalFile.h"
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
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kPkgInfo[] = "chazMoCh";
constexpr int64_t kDocumentVersion = 200;
// The largest files of a package that are read: neither is ever near these sizes, and larger
// ones are damaged and refused unread.  A file of exactly the size is read; one byte more is not.
constexpr qint64 kMaxVersionBytes = 4096;
constexpr qint64 kMaxArchiveBytes = (qint64(1) << 31) - 1;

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

// An exclusive lock on a folder, held while files of a package are renamed or removed in place
// (flock on the folder itself; released when the process ends, however it ends).  Without
// `wait`, held() says whether another process had it.
class FolderLock {
public:
    explicit FolderLock(const QString& folder, bool wait = true)
        : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            int r;
            while ((r = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {}
            held_ = r == 0;
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// A movie copy of ours, directly inside a package's "Contents": "<name>.mov".
bool isMovieCopyName(const QString& name) {
    return !name.startsWith(QLatin1Char('.')) && name.endsWith(QLatin1String(".mov"), Qt::CaseInsensitive);
}

// Removes the movie copies in `contents` that `keep` does not name.
void removeMovieCopiesBut(const QString& contents, const std::function<bool(const QString& name)>& keep) {
    QDir folder(contents);
    for (const QString& name : folder.entryList(QDir::Files | QDir::System))
        if (isMovieCopyName(name) && !keep(name)) folder.remove(name);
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

// What is wrong with the thing at `path` where a folder (or a regular file) is expected, as the
// end of a sentence naming it: "is missing", "is a link to “/x”, which is missing", "is a named
// pipe, not a folder", "cannot be read (Permission denied)"; empty when it is one and this
// process may read it.
QString problemAt(const QString& path, bool folder) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        if (errno != ENOENT) return QStringLiteral("cannot be read (%1)").arg(errnoText(errno));
        if (::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return QStringLiteral("is a link to \u201c%1\u201d, which is missing").arg(QFileInfo(path).symLinkTarget());
        return QStringLiteral("is missing");
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return QStringLiteral("is %1, not a %2")
            .arg(QString::fromStdString(plat::kindOfThingAt(native.toStdString())),
                 folder ? QStringLiteral("folder") : QStringLiteral("file"));
    if (::access(native.constData(), folder ? R_OK | X_OK : R_OK) != 0)
        return QStringLiteral("cannot be read (%1)").arg(errnoText(errno));
    return {};
}

// "is too large (over 4 KB)" for LocalFile's "it is too large (over 4 KB)".
QString predicate(const std::string& why) {
    return QString::fromStdString(why.rfind("it ", 0) == 0 ? why.substr(3) : why);
}

// Whether the first bytes of a file can begin a property list, binary or XML.
bool looksLikePropertyList(QByteArray head) {
    if (head.startsWith("bplist")) return true;
    if (head.startsWith("\xEF\xBB\xBF")) head.remove(0, 3);
    for (char c : head) {
        if (c == '<') return true;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;  // blank so far: the parser judges the rest
}

QString readFailure(const QString& package, const QString& file, const QString& cause) {
    return QStringLiteral("The document \u201c%1\u201d could not be read: %2 %3.")
        .arg(QFileInfo(package).fileName(), file, cause);
}

}  // namespace

// The keys of the document dictionary.  A worker is one line of `workers()`; the document's
// own values are the lines of write/read below.
struct MCDocumentPackage {
    struct Save;  // one save, step by step (see writeToPath)
    struct Read;  // one read, step by step (see readFromPath)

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
// Overlay file systems give EXDEV for a folder of a lower layer.
bool refusesExchange(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EXDEV; }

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

// One save of a package, in the steps that writeToPath runs in order.  Each step returns false
// with the error set, after undoing what the save did so far (the old package is untouched
// until the switch).
struct MCDocumentPackage::Save {
    MCDocument& doc;
    const QString path;
    QString* const error;

    QString package, parent;        // the package's absolute path and its folder
    QString staging, contents;      // where the new files are written, and its "Contents"
    QString finalContents;          // "Contents" of the package once saved
    bool fresh = false;             // no package yet: the staging folder is renamed into place
    bool inPlace = false;           // the files are renamed into the old package one by one
    std::vector<std::pair<QString, QString>> renames;  // staged file -> name in `contents` (in place)
    QString source;                 // the document's movie
    QString copyName;               // the movie copy the new archive names
    bool copyHeld = false;          // the new archive names a copy ...
    bool copyWritten = false;       // ... written by this save
    int32_t oldSource = 0;          // the tracker's bookkeeping before the save
    std::string oldRelative, oldRoot;
    bool trackerChanged = false;
    plat::KeyedArchiver archive;

    Save(MCDocument& d, const QString& p, QString* e) : doc(d), path(p), error(e) {}

    bool fail(const QString& file, const QString& cause) {
        if (error)
            *error = QStringLiteral("The document \u201c%1\u201d could not be saved: %2 could not be written (%3).")
                         .arg(QFileInfo(path).fileName(), file, cause);
        restoreTracker();
        cleanUp();
        return false;
    }
    // The same for a failed switch, whose cause is in errno.
    bool switchFailed(const QString& what) { return fail(what, errnoText(errno)); }

    // What the save staged goes; the old package stays as it was.
    void cleanUp() {
        if (staging.isEmpty()) return;
        if (!inPlace) {
            QDir(staging).removeRecursively();
        } else {
            for (const auto& r : renames) QFile::remove(r.first);
        }
        renames.clear();
    }
    void restoreTracker() {
        if (!trackerChanged) return;
        doc.tracker_->setPathSource(oldSource);
        doc.tracker_->setRelativeMoviePath(oldRelative);
        doc.tracker_->setDocumentRootPath(oldRoot);
        trackerChanged = false;
    }

    // The place: not a file, not a link to nothing; a new package, one to exchange with the new,
    // or one whose files are renamed in place (a package reached through a symbolic link keeps
    // the link; a volume that cannot exchange folders).
    bool choosePlace(bool exchangeRefused) {
        if (path.isEmpty()) return fail(QStringLiteral("the package"), QStringLiteral("no file name"));
        package = QFileInfo(path).absoluteFilePath();
        const QFileInfo info(package);
        if (info.isSymLink() && !info.exists())
            return fail(QStringLiteral("the package"),
                        QStringLiteral("its place is a broken symbolic link, to \u201c%1\u201d, which does not exist")
                            .arg(info.symLinkTarget()));
        if (info.exists() && !info.isDir())
            return fail(QStringLiteral("the package"), QStringLiteral("a file that is not a folder lies at its place"));
        removeDeadSaves(package, true);
        fresh = !info.exists();
        parent = info.absolutePath();
        inPlace = !fresh && (exchangeRefused || info.isSymLink() || !canExchangeFolders(parent, info.fileName()));
        staging = inPlace ? package : QStringLiteral("%1.saving-%2").arg(package).arg(::getpid());
        finalContents = QDir(package).filePath(QStringLiteral("Contents"));
        contents = QDir(staging).filePath(QStringLiteral("Contents"));
        if (!inPlace) QDir(staging).removeRecursively();  // a stale one of this process
        if (!QDir().mkpath(contents) || !QFileInfo(contents).isDir())
            return fail(QStringLiteral("\u201cContents\u201d"), QStringLiteral("the folder could not be made"));
        saveStep("staging");
        return true;
    }

    // Where a file of the new package is written: its own name in a staging folder, a name of
    // our own beside the old file in place.
    QString stage(const QString& name) {
        QString staged = QDir(contents).filePath(inPlace ? QStringLiteral(".%1.saving-%2").arg(name).arg(::getpid()) : name);
        QFile::remove(staged);
        return staged;
    }

    // The movie copy: written only when the movie changed or the copy is missing, and never
    // onto itself (the movie may be the package's own copy).
    bool writeMovieCopy() {
        source = doc.hasMovie() ? doc.inputMoviePath() : QString();
        if (!doc.savesMovieCopy_ || !doc.hasMovie()) return true;
        const QString base = QFileInfo(source).completeBaseName();
        copyName = base + QStringLiteral(".mov");
        const QString finalCopy = QDir(finalContents).filePath(copyName);
        if (sameFile(source, finalCopy) || (!fresh && !doc.movieNeedsResave_ && QFileInfo(finalCopy).isFile())) {
            copyHeld = true;  // the copy in place is the movie
            return true;
        }
        // Renamed into place one by one, a new copy never takes the old one's name: the old
        // archive keeps its movie until the new archive is in place.
        for (int n = 2; inPlace && QFileInfo::exists(QDir(finalContents).filePath(copyName)); ++n)
            copyName = QStringLiteral("%1-%2.mov").arg(base).arg(n);
        const QString staged = stage(copyName);
        std::string why;
        QString cause;
        const bool written = plat::WritableMovie::flatten(source.toStdString(), staged.toStdString(), {}, &why);
        if (!written || !syncFile(staged, &cause)) {
            QFile::remove(staged);
            return fail(QStringLiteral("the movie copy \u201c%1\u201d").arg(copyName), written ? cause : QString::fromStdString(why));
        }
        if (inPlace) renames.emplace_back(staged, copyName);
        copyHeld = copyWritten = true;
        return true;
    }

    // The archive names the movie as it will be after the switch; the tracker's bookkeeping
    // comes back as it was when the save fails.
    bool encodeArchive() {
        MCMovieTracker& tracker = *doc.tracker_;
        oldSource = tracker.pathSource();
        oldRelative = tracker.relativeMoviePath();
        oldRoot = tracker.documentRootPath();
        trackerChanged = true;
        tracker.setPathSource(copyHeld ? MCMoviePathSourceRelative : MCMoviePathSourceAlias);
        if (copyHeld) tracker.setRelativeMoviePath(copyName.toStdString());
        tracker.setDocumentRootPath(finalContents.toStdString());
        try {
            plat::ArchiveDictionary root;
            for (const auto& w : MCDocumentPackage::workers()) root.emplace_back(w.key, w.get(doc));
            plat::ArchiveArray effects;
            for (const auto& effect : doc.compositions_) effects.emplace_back(plat::CodablePtr(effect));
            root.emplace_back("EX_compositions", std::move(effects));
            plat::ArchiveArray segments;
            for (const auto& segment : doc.sceneSegments_) segments.emplace_back(plat::CodablePtr(segment));
            root.emplace_back("EX_sceneSegments", std::move(segments));
            root.emplace_back("EX_savesMovieCopy", doc.savesMovieCopy_);
            root.emplace_back("_usesRetiming", doc.usesRetiming_);
            root.emplace_back("_cropped", doc.cropped_);
            root.emplace_back("_cropFrame", stringFromRect(doc.cropFrame_).toStdString());
            root.emplace_back("_horizontalFlip", doc.horizontalFlip_);
            root.emplace_back("_verticalFlip", doc.verticalFlip_);
            root.emplace_back("_rotation", doc.rotation_);
            archive.encodeObject(plat::ArchiveValue(std::move(root)), "rootObject");
        } catch (const EXException& e) {
            return fail(QStringLiteral("\u201cdata.plist\u201d"), QString::fromStdString(e.reason()));
        }
        return true;
    }

    // PkgInfo, data.version and data.plist, each written and synced.
    bool writeFiles() {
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
            const QString staged = stage(file.name);
            QString cause;
            bool written = false;
            try {
                written = writeDurably(staged, file.produce, &cause);
            } catch (const EXException& e) {
                cause = QString::fromStdString(e.reason());
            }
            if (!written) {
                QFile::remove(staged);
                return fail(QStringLiteral("\u201c%1\u201d").arg(file.name), cause);
            }
            if (inPlace) renames.emplace_back(staged, file.name);
        }
        return true;
    }

    // Whether `name`, a file directly inside the old package's "Contents", stays beside the new
    // archive: anything but the package's own files, movie copies the archive does not name
    // (the document's own movie excepted) and the files this save replaces.
    bool keepsOldFile(const QString& name) const {
        if (name == QLatin1String("PkgInfo") || name == QLatin1String("data.plist") || name == QLatin1String("data.version"))
            return false;
        if (copyHeld && name == copyName) return !copyWritten;
        return !isMovieCopyName(name) || sameFile(source, QDir(finalContents).filePath(name));
    }

    // Exchange: everything else of the old package comes along as hard links, but for what
    // keepsOldFile leaves out and the leftovers of saves.
    bool carryOverOldFiles() {
        if (fresh || inPlace) return true;
        const QString contentsPrefix = QStringLiteral("Contents/");
        auto skip = [&](const QString& relative) {
            const QString name = QFileInfo(relative).fileName();
            if (stagedFileName().match(name).hasMatch()) return true;
            if (!relative.startsWith(contentsPrefix) || relative.indexOf(QLatin1Char('/'), contentsPrefix.size()) >= 0)
                return false;
            return !keepsOldFile(name);
        };
        QString cause;
        if (!mirrorByLinks(package, staging, skip, &cause)) return fail(QStringLiteral("the package"), cause);
        return true;
    }

    // Every folder of the new package synced, before anything of the old one changes.
    void syncFolders() {
        if (!inPlace) {
            namespace fs = std::filesystem;
            std::error_code ec;
            for (fs::recursive_directory_iterator it(QFile::encodeName(staging).toStdString(), ec), end; !ec && it != end;
                 it.increment(ec))
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    syncFolder(QFile::decodeName(QByteArray::fromStdString(it->path().string())));
        }
        syncFolder(contents);
        syncFolder(staging);
        saveStep("built");
    }

    // One by one, data.plist last: until it is in place the old archive names the old copy.
    // The movie copies the new archive does not name go last.
    bool switchInPlace() {
        FolderLock lock(contents);
        for (const auto& [staged, name] : renames) {
            if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(QDir(contents).filePath(name)).constData()) != 0)
                return switchFailed(QStringLiteral("\u201c%1\u201d").arg(name));
            saveStep(("renamed " + name.toStdString()).c_str());
        }
        renames.clear();
        syncFolder(contents);
        removeMovieCopiesBut(contents, [&](const QString& name) { return keepsOldFile(name) || (copyHeld && name == copyName); });
        return true;
    }

    bool switchFresh() {
        if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(package).constData()) != 0)
            return switchFailed(QStringLiteral("the package"));
        syncFolder(parent);
        return true;
    }

    // The one step from the old package to the new: the two folders change places.  Where the
    // volume refuses, `refused` is set and nothing of the old package has changed.
    bool exchange(bool& refused) {
        int& injected = saveHooks().exchangeError;
        const bool exchanged = injected ? (errno = std::exchange(injected, 0), false)
                                        : ::renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                                                      QFile::encodeName(package).constData(), RENAME_EXCHANGE) == 0;
        if (!exchanged && refusesExchange(errno)) {
            refused = true;
            restoreTracker();
            cleanUp();
            cannotExchangeFolders(parent);
            return false;
        }
        if (!exchanged) return switchFailed(QStringLiteral("the package"));
        syncFolder(parent);
        saveStep("switched");
        QDir(staging).removeRecursively();  // the old package
        return true;
    }

    static MCDocument::SaveHooks& saveHooks() { return MCDocument::saveHooks(); }
};

bool MCDocument::writeToPath(const QString& path, QString* error) {
    for (bool exchangeRefused = false;;) {
        MCDocumentPackage::Save save(*this, path, error);
        if (!save.choosePlace(exchangeRefused) || !save.writeMovieCopy() || !save.encodeArchive() || !save.writeFiles() ||
            !save.carryOverOldFiles())
            return false;
        save.syncFolders();
        if (save.inPlace) {
            if (!save.switchInPlace()) return false;
        } else if (save.fresh) {
            if (!save.switchFresh()) return false;
        } else if (!save.exchange(exchangeRefused)) {
            if (exchangeRefused) continue;  // saved again, one file at a time
            return false;
        }
        saveStep("done");
        if (save.copyHeld) movieNeedsResave_ = false;
        return true;
    }
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// After a read: the movie copies in `contents` that the archive read does not name (`named`
// is its movie) were left by a save killed part-way, and go.  Not while a running process
// saves the package in place (its staged files or its lock), nor when the archive changed
// since it was read (its copies are not the ones read).
void removeUnnamedMovieCopies(const QString& contents, const struct stat& archiveRead, const QString& named) {
    FolderLock lock(contents, false);
    if (!lock.held()) return;
    for (const QString& name : QDir(contents).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (stagedFileName().match(name).hasMatch()) return;  // removeDeadSaves left only a live save's
    struct stat now {};
    if (::stat(QFile::encodeName(QDir(contents).filePath(QStringLiteral("data.plist"))).constData(), &now) != 0 ||
        now.st_dev != archiveRead.st_dev || now.st_ino != archiveRead.st_ino || now.st_size != archiveRead.st_size ||
        now.st_mtim.tv_sec != archiveRead.st_mtim.tv_sec || now.st_mtim.tv_nsec != archiveRead.st_mtim.tv_nsec)
        return;
    removeMovieCopiesBut(contents, [&](const QString& name) {
        return !named.isEmpty() && sameFile(named, QDir(contents).filePath(name));
    });
}

}  // namespace

// One read, step by step (see readFromPath): everything is read and checked before the
// document changes, then the document takes what was read.
struct MCDocumentPackage::Read {
    MCDocument& doc;
    QString* const error;
    const QString package, contents;                // the package's absolute path and its "Contents"
    const QString archiveName = QStringLiteral("\u201cdata.plist\u201d");
    struct stat archiveRead {};                     // the archive read, told from a later save's by its identity
    std::shared_ptr<uint8_t> bytes;                 // the archive's text
    size_t size = 0;
    std::map<std::string, const plat::ArchiveValue*> values;  // the root's, while it is decoded

    // What was read.
    std::map<std::string, plat::CodablePtr> workers;
    std::optional<std::vector<std::shared_ptr<MCSceneSegment>>> segments;  // absent: keep the document's
    std::optional<std::vector<std::shared_ptr<MCComposition>>> effects;    // absent: keep the document's
    bool savesCopy = false, usesRetiming = false, cropped = false, hFlip = false, vFlip = false;
    int rotation = 0;
    QRectF cropFrame;

    Read(MCDocument& d, const QString& path, QString* e)
        : doc(d), error(e), package(QFileInfo(path).absoluteFilePath()),
          contents(QDir(package).filePath(QStringLiteral("Contents"))) {}

    bool fail(const QString& file, const QString& cause) {
        if (error) *error = readFailure(package, file, cause);
        return false;
    }

    // The package and its "Contents" are folders this process may read; each that is not is
    // named with what stands there, or why it cannot be read.
    bool checkPackage() {
        if (QString problem = problemAt(package, true); !problem.isEmpty())
            return fail(QStringLiteral("the package"), problem == QLatin1String("is missing") ? QStringLiteral("does not exist") : problem);
        if (const QString problem = problemAt(contents, true); !problem.isEmpty())
            return fail(QStringLiteral("\u201cContents\u201d"), problem);
        removeDeadSaves(package, false);
        return true;
    }

    // Anything but 200 is refused, naming the version file and what is wrong with it: missing,
    // a link to nothing, empty, holding no number, another number, no file, unreadable, too
    // large.  A version that is not 200 beside an archive that is no usable file says what that
    // is: no document of any version is there, and the archive's place says more.
    bool checkVersion() {
        const QString file = QDir(contents).filePath(QStringLiteral("data.version"));
        const QString name = QStringLiteral("\u201cdata.version\u201d");
        QString problem = problemAt(file, false);
        // Missing, or a link to nothing: the archive's place may say more.
        const bool missing = problem.endsWith(QLatin1String("is missing"));
        if (!problem.isEmpty() && !missing) return fail(name, problem);
        if (problem.isEmpty()) {
            QByteArray bytes;
            std::string why;
            if (!plat::readLocalFile(QFile::encodeName(file).toStdString(), kMaxVersionBytes, &bytes, &why))
                return fail(name, predicate(why));
            const std::optional<int64_t> version = plat::typedStreamDecodeNumber(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            if (version == kDocumentVersion) return true;
            problem = bytes.isEmpty() ? QStringLiteral("is empty")
                      : !version      ? QStringLiteral("is damaged (it holds no version number)")
                                      : QStringLiteral("gives version %1, and this editor reads documents of version %2 only")
                                       .arg(*version)
                                       .arg(kDocumentVersion);
        }
        if (const QString archive = problemAt(QDir(contents).filePath(QStringLiteral("data.plist")), false); !archive.isEmpty())
            return fail(archiveName, archive);
        return fail(name, problem);
    }

    bool loadArchive() {
        const QString file = QDir(contents).filePath(QStringLiteral("data.plist"));
        // "is missing", "is a named pipe, not a file", "cannot be read (Permission denied)"
        if (const QString problem = problemAt(file, false); !problem.isEmpty()) return fail(archiveName, problem);
        std::string why;
        const int fd = plat::openLocalFile(QFile::encodeName(file).toStdString(), &why);
        if (fd < 0) return fail(archiveName, predicate(why));
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        auto unreadable = [&](const QString& cause) { return fail(archiveName, QStringLiteral("cannot be read (%1)").arg(cause)); };
        const QString tooLarge = QStringLiteral("is too large (over %1)").arg(QString::fromStdString(plat::sizeInWords(size_t(kMaxArchiveBytes))));
        if (::fstat(fd, &archiveRead) != 0) return unreadable(errnoText(errno));
        if (archiveRead.st_size > kMaxArchiveBytes) return fail(archiveName, tooLarge);
        size = size_t(archiveRead.st_size);
        if (size == 0) return true;
        // A property list begins with "bplist" or, past a byte-order mark and blank space, with
        // "<": anything else is refused before the rest is read.
        char head[64];
        ssize_t got;
        while ((got = ::pread(fd, head, sizeof head, 0)) < 0 && errno == EINTR) {}
        if (got < 0) return unreadable(errnoText(errno));
        if (!looksLikePropertyList(QByteArray::fromRawData(head, int(got))))
            return fail(archiveName, QStringLiteral("is damaged (it is not a property list)"));
        // The archive's text stays in memory while it is decoded (its byte blocks are decoded
        // from it): memory of its own, in large pages mapped in by one call rather than page by
        // page, as its hundreds of megabytes are written once and read through twice.
        bytes = plat::largeReadBuffer(size);
        if (!bytes) return unreadable(errnoText(errno));
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::read(fd, bytes.get() + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return unreadable(errnoText(errno));
            if (n == 0) return unreadable(QStringLiteral("it ended early"));
            done += size_t(n);
        }
        // One byte past the size read tells a file that grew meanwhile: at most the bound plus
        // one is ever read.
        char more;
        ssize_t n;
        while ((n = ::read(fd, &more, 1)) < 0 && errno == EINTR) {}
        if (n > 0)
            return size == size_t(kMaxArchiveBytes) ? fail(archiveName, tooLarge)
                                                    : unreadable(QStringLiteral("it changed while it was read"));
        return true;
    }

    bool decodeArchive() {
        try {
            plat::KeyedUnarchiver unarchiver(bytes.get(), size, bytes);
            plat::ArchiveValue rootValue = unarchiver.decodeObject("rootObject");
            const plat::ArchiveDictionary* root = rootValue.dictionary();
            if (!root) return fail(archiveName, QStringLiteral("holds no document"));
            for (const auto& [key, value] : *root)
                if (const std::string* name = key.string()) values.emplace(*name, &value);
            const bool decoded = decodeWorkers() && decodeLists() && decodeSettings();
            values.clear();
            return decoded;
        } catch (const EXException& e) {
            return fail(archiveName, QStringLiteral("is damaged (%1)").arg(QString::fromStdString(e.reason().empty() ? e.name() : e.reason())));
        } catch (const std::bad_alloc&) {
            return fail(archiveName, QStringLiteral("is damaged (it asks for more memory than there is)"));
        } catch (const std::exception& e) {
            return fail(archiveName, QStringLiteral("is damaged (%1)").arg(QString::fromLocal8Bit(e.what())));
        }
    }

    const plat::ArchiveValue* find(const char* key) const {
        auto it = values.find(key);
        return it == values.end() || it->second->isNil() ? nullptr : it->second;
    }

    bool wrongType(const char* key, const char* what) {
        return fail(archiveName, QStringLiteral("is damaged: the value of \u201c%1\u201d is not %2")
                                     .arg(QLatin1String(key), QLatin1String(what)));
    }

    bool decodeWorkers() {
        for (const auto& w : MCDocumentPackage::workers()) {
            const plat::ArchiveValue* v = find(w.key);
            if (!v) {
                workers[w.key] = w.make();
                continue;
            }
            if (!w.isA(v->object())) return wrongType(w.key, "the expected object");
            workers[w.key] = v->object();
        }
        return true;
    }

    // A list of objects of class T under `key`, into `list` (left absent without the key).
    template <class T>
    bool decodeList(const char* key, const char* what, std::optional<std::vector<std::shared_ptr<T>>>& list) {
        const plat::ArchiveValue* v = find(key);
        if (!v) return true;
        if (!v->array()) return wrongType(key, what);
        list.emplace();
        for (const plat::ArchiveValue& element : *v->array()) {
            auto object = element.objectAs<T>();
            if (!object) return wrongType(key, what);
            list->push_back(std::move(object));
        }
        return true;
    }

    bool decodeLists() {
        return decodeList("EX_compositions", "a list of effects", effects) &&
               decodeList("EX_sceneSegments", "a list of scene segments", segments);
    }

    bool decodeSettings() {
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
            cropFrame = rectFromString(QString::fromStdString(plat::numbersText(*v->string())));
        }
        return true;
    }

    // The scenes, the workers and the effects read replace the document's.
    void giveWorkers() {
        if (segments) {
            for (const auto& segment : doc.sceneSegments_) doc.releaseSceneSegment(*segment);
            doc.setCurrentSceneSegment(nullptr);
            doc.sceneSegments_ = std::move(*segments);
            for (const auto& segment : doc.sceneSegments_) doc.adoptSceneSegment(*segment);
            emit doc.sceneSegmentsChanged();
        }
        doc.playData_.mustStop = true;
        doc.tickTimer_.stop();
        doc.unconnectWorkers();
        doc.speedWarper_->prepareForDeallocation();
        for (const auto& w : MCDocumentPackage::workers()) w.set(doc, workers[w.key]);
        doc.connectWorkers();
        // The effects read, each given the document, the first one selected.
        if (effects) {
            doc.detachCompositions();
            doc.compositions_ = std::move(*effects);
            doc.setSelectedCompositionIndexes({});
            for (const auto& effect : doc.compositions_) effect->setDocument(&doc);
            emit doc.compositionsChanged();
            doc.selectFirstComposition();
        }
        // Without archived segments the scenes follow the breaks that were read.
        if (!segments) doc.updateSceneSegments();
        emit doc.hasMovieChanged();
        emit doc.canTrackProbesChanged();
    }

    // The movie the tracker read names, when it is there to be loaded.
    void giveMovie() {
        doc.savesMovieCopy_ = savesCopy;
        doc.movieNeedsResave_ = !doc.savesMovieCopy_;
        MCMovieTracker& tracker = *doc.tracker_;
        tracker.setDocumentRootPath(contents.toStdString());
        // A copy inside the package is named by a plain relative path; anything else in the
        // archive (an absolute path, "..") would reach outside the package and is not followed.
        std::string moviePath;
        if (tracker.pathSource() != MCMoviePathSourceRelative || isConfinedRelativePath(tracker.relativeMoviePath()))
            moviePath = tracker.savedMoviePath();
        // Something in the movie's place that is no file (a named pipe, a device, a folder) is
        // named for what it is, and kept.
        const QString named = QString::fromStdString(moviePath);
        doc.missingMovieReason_.clear();
        if (!moviePath.empty()) {
            struct stat st {};
            const QString name = QFileInfo(named).fileName();
            if (::stat(moviePath.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    doc.missingMovieReason_ = QStringLiteral("\u201c%1\u201d cannot be reached (%2).").arg(name, errnoText(errno));
                moviePath.clear();
            } else if (!S_ISREG(st.st_mode)) {
                doc.missingMovieReason_ = QStringLiteral("\u201c%1\u201d is %2, not a movie file.")
                                              .arg(name, QString::fromStdString(plat::kindOfThingAt(moviePath)));
                moviePath.clear();
            }
        }
        doc.setPendingMoviePath(QString::fromStdString(moviePath));
        doc.movieLoadingFailed_ = moviePath.empty();
        removeUnnamedMovieCopies(contents, archiveRead, named);
        if (!doc.movieLoadingFailed_) doc.setCanRender(true);
    }

    void giveSettings() {
        doc.usesRetiming_ = usesRetiming;
        doc.cropped_ = cropped;
        doc.horizontalFlip_ = hFlip;
        doc.verticalFlip_ = vFlip;
        doc.rotation_ = rotation;
        doc.cropFrame_ = cropFrame;
        for (auto changed : {&MCDocument::usesRetimingChanged, &MCDocument::croppedChanged, &MCDocument::horizontalFlipChanged,
                             &MCDocument::verticalFlipChanged, &MCDocument::rotationChanged, &MCDocument::cropFrameChanged,
                             &MCDocument::outputDurationChanged, &MCDocument::timeStringsChanged})
            emit(doc.*changed)();
    }
};

bool MCDocument::readFromPath(const QString& path, QString* error) {
    MCDocumentPackage::Read read(*this, path, error);
    if (!read.checkPackage() || !read.checkVersion() || !read.loadArchive() || !read.decodeArchive()) return false;
    read.giveWorkers();
    read.giveMovie();
    read.giveSettings();
    if (filePath_ != read.package) {
        filePath_ = read.package;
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
