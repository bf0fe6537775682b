#include "platform/UserDefaults.h"

#include "platform/LocalFile.h"
#include "platform/Log.h"
#include "platform/SettingsText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

std::string local(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString fromLocal(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

// Why a path whose stat() failed with `error` cannot be used.
QString statReason(int error) {
    if (error == ELOOP) return QStringLiteral("it is a loop of links");
    if (error == ENOTDIR) return QStringLiteral("a folder on its path is not a folder");
    if (error == EACCES) return QStringLiteral("it cannot be reached (%1)").arg(fromLocal(std::strerror(error)));
    return QStringLiteral("it cannot be examined (%1)").arg(fromLocal(std::strerror(error)));
}

// The folder of the settings: "" when it is a folder (through links) or nothing stands there yet
// (*absent), else why not.
QString examineFolder(const QString& folder, bool* absent) {
    *absent = false;
    const std::string at = local(folder);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *absent = true;
            return {};
        }
        return QStringLiteral("its folder \u201c%1\u201d: %2").arg(folder, statReason(errno));
    }
    if (::stat(at.c_str(), &st) != 0)
        return QStringLiteral("its folder \u201c%1\u201d: %2")
            .arg(folder, errno == ENOENT ? QStringLiteral("it is a link to nothing") : statReason(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("its folder \u201c%1\u201d is %2, not a folder").arg(folder, fromLocal(kindOfThingAt(at)));
    return {};
}

// Reads the settings file at `path`: true with its bytes, or with none when nothing is there;
// false with why not (its folder or itself is no folder / no regular file, a link to nothing,
// too large, not readable).  Never waits, never reads past the bound.
bool readSettingsFile(const QString& path, std::optional<QByteArray>* bytes, QString* why) {
    bytes->reset();
    bool noFolder = false;
    if (QString reason = examineFolder(QFileInfo(path).path(), &noFolder); !reason.isEmpty()) {
        *why = reason;
        return false;
    }
    if (noFolder) return true;
    const std::string at = local(path);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *why = statReason(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode) && ::stat(at.c_str(), &st) != 0) {
        *why = errno == ENOENT ? QStringLiteral("it is a link to nothing") : statReason(errno);
        return false;
    }
    QByteArray data;
    if (!readLocalFile(path, UserDefaults::kMaxFileBytes, &data, why)) return false;
    *bytes = std::move(data);
    return true;
}

// write() all of `bytes` to `fd`; false with errno set.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* at = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += n;
        left -= size_t(n);
    }
    return true;
}

// Where the settings' bytes go: the path itself, or the regular file its link names, with
// whether a file stands there (*existed) and its mode; false with why when something else stands
// there (or a file that may not be written).
bool settingsTarget(const QString& path, std::string* target, bool* existed, mode_t* mode, QString* why) {
    *target = local(path);
    *existed = true;
    struct stat st {};
    if (::lstat(target->c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *why = statReason(errno);
            return false;
        }
        *existed = false;
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        if (::stat(target->c_str(), &st) != 0) {
            *why = errno == ENOENT ? QStringLiteral("it is a link to nothing") : statReason(errno);
            return false;
        }
        char resolved[PATH_MAX];
        if (!S_ISREG(st.st_mode) || !::realpath(target->c_str(), resolved)) {
            *why = QStringLiteral("it is a link to %1, not to a file").arg(fromLocal(kindOfThingAt(*target)));
            return false;
        }
        *target = resolved;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = QStringLiteral("it is %1, not a file").arg(fromLocal(kindOfThingAt(*target)));
        return false;
    }
    *mode = st.st_mode & 07777;
    // A file made read-only is kept as it is, though its folder would let it be replaced (and
    // though the super-user could write it).
    if ((*mode & 0222) == 0) {
        *why = QStringLiteral("it is read-only, and is left as it is");
        return false;
    }
    if (::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0) {
        *why = QStringLiteral("it may not be written (%1), and is left as it is").arg(fromLocal(std::strerror(errno)));
        return false;
    }
    return true;
}

// The new files a write makes beside the settings file "<folder>/<name>" are named
// ".<name>.XXXXXX" (six letters or digits): by that name the leftovers of a killed write are
// known.
constexpr size_t kTemporaryLetters = 6;

bool isTemporaryName(const std::string& entry, const std::string& name) {
    const std::string prefix = "." + name + ".";
    if (entry.size() != prefix.size() + kTemporaryLetters || entry.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(entry.begin() + long(prefix.size()), entry.end(), [](char c) { return std::isalnum(uchar(c)); });
}

std::string temporaryPath(const std::string& dir, const std::string& name) {
    static std::mt19937 random{std::random_device{}()};
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string path = dir + "/." + name + ".";
    for (size_t i = 0; i < kTemporaryLetters; ++i) path += kLetters[random() % (sizeof(kLetters) - 1)];
    return path;
}

// Removes the leftovers of killed writes beside the settings file `target`: regular files of
// this user named as a write's new files that no write holds (a write holds its new file locked
// while it lives, in this process or another).  Nothing else is touched, nothing is opened but
// regular files, and never in a way that waits.
void removeLeftovers(const std::string& target) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder)) {
        if (!isTemporaryName(entry->d_name, name)) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat seen {}, opened {};
        if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == seen.st_ino &&
            opened.st_dev == seen.st_dev && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &seen) == 0 &&
            opened.st_ino == seen.st_ino && opened.st_dev == seen.st_dev) {
            ::unlink(path.c_str());
            log("removed %s, left by a write of the settings that did not end", path.c_str());
        }
        ::close(fd);
    }
    ::closedir(folder);
}

// A new file beside the settings holding `bytes` with `mode`, locked while *fd stays open, named
// *temp: made unnamed (where the file system allows it) and named only once written, so that a
// write killed meanwhile leaves nothing.  False with why.
bool writeNewFile(const std::string& dir, const std::string& name, const QByteArray& bytes, mode_t mode, int* fd,
                  std::string* temp, QString* why) {
    auto finish = [&](bool named) {
        if (::flock(*fd, LOCK_EX) != 0 || !writeAll(*fd, bytes) || ::fchmod(*fd, mode) != 0 || ::fsync(*fd) != 0)
            return false;
        if (named) return true;
        const std::string self = "/proc/self/fd/" + std::to_string(*fd);
        for (int attempt = 0; attempt < 100; ++attempt) {
            *temp = temporaryPath(dir, name);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
            if (errno != EEXIST) break;
        }
        temp->clear();
        return false;
    };
    *fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (*fd >= 0) {
        if (finish(false)) return true;
        const int error = errno;
        ::close(*fd);
        *fd = -1;
        if (error != ENOENT && error != EPERM && error != EXDEV) {  // not a missing /proc: a real failure
            *why = QStringLiteral("it cannot be written (%1)").arg(fromLocal(std::strerror(error)));
            return false;
        }
    }
    // A file system without unnamed files: a named new file from the start.
    *temp = dir + "/." + name + ".XXXXXX";
    *fd = ::mkostemp(temp->data(), O_CLOEXEC);
    if (*fd < 0) {
        *why = QStringLiteral("no new file can be made beside it (%1)").arg(fromLocal(std::strerror(errno)));
        temp->clear();
        return false;
    }
    if (finish(true)) return true;
    *why = QStringLiteral("it cannot be written (%1)").arg(fromLocal(std::strerror(errno)));
    ::unlink(temp->c_str());
    ::close(*fd);
    *fd = -1;
    return false;
}

// Puts `bytes` at `path` through a new file beside it that takes its place, where the path holds
// nothing or a regular file that may be written (a link to a regular file: the file it names
// takes them).  Anything else at the path is refused untouched, and nothing is ever opened but
// the new file.
bool writeSettingsFile(const QString& path, const QByteArray& bytes, QString* why) {
    const QString folder = QFileInfo(path).path();
    bool noFolder = false;
    if (QString reason = examineFolder(folder, &noFolder); !reason.isEmpty()) {
        *why = reason;
        return false;
    }
    if (noFolder && !QDir().mkpath(folder)) {
        bool stillNone = false;
        const QString reason = examineFolder(folder, &stillNone);
        *why = QStringLiteral("its folder \u201c%1\u201d cannot be made%2")
                   .arg(folder, reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason));
        return false;
    }
    std::string target;
    bool existed = false;
    mode_t mode = 0600;  // the settings hold the user's paths: a new file is the user's alone
    if (!settingsTarget(path, &target, &existed, &mode, why)) return false;
    removeLeftovers(target);

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp;
    int fd = -1;
    if (!writeNewFile(dir, name, bytes, mode, &fd, &temp, why)) return false;
    auto fail = [&](const QString& reason) {
        ::unlink(temp.c_str());
        ::close(fd);
        *why = reason;
        return false;
    };

    // The new file takes the place of a regular file or of nothing, never of anything else put
    // there meanwhile: swapped in one step with what is there, which is looked at after and
    // swapped back when it is no regular file.  The old settings, now under the new file's name,
    // go at once.
    struct stat st {};
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), existed ? RENAME_EXCHANGE : RENAME_NOREPLACE) == 0) {
        if (existed) {
            if (::lstat(temp.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
                return fail(QStringLiteral("it is %1, not a file").arg(fromLocal(kindOfThingAt(target))));
            }
            ::unlink(temp.c_str());  // the old settings
        }
    } else if (errno == EINVAL || errno == ENOSYS || errno == EEXIST || errno == ENOENT) {
        // A file system without these renames, or the path changed since it was looked at: a
        // last look, then an ordinary rename.
        if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(QStringLiteral("it is %1, not a file").arg(fromLocal(kindOfThingAt(target))));
        if (::rename(temp.c_str(), target.c_str()) != 0)
            return fail(QStringLiteral("it cannot be replaced (%1)").arg(fromLocal(std::strerror(errno))));
    } else {
        return fail(QStringLiteral("it cannot be replaced (%1)").arg(fromLocal(std::strerror(errno))));
    }
    ::close(fd);
    // The renaming itself reaches the disk with the folder.
    if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// A list of texts changed here (most recent first) over the list the file holds now: the
// entries this session put first (those before the run it kept in the order it found them),
// then the file's entries that this session neither removed nor moved, the oldest dropped while
// its text would be over `maxBytes`.  `base` is the list this session's changes were made on.
QStringList mergeRecent(const QStringList& base, const QStringList& mine, const QStringList& theirs, qsizetype maxBytes) {
    qsizetype fresh = mine.size(), at = base.size();
    while (fresh > 0 && at > 0) {
        const qsizetype found = base.lastIndexOf(mine[fresh - 1], at - 1);
        if (found < 0) break;
        at = found;
        --fresh;
    }
    QStringList merged = mine.first(fresh);
    for (const QString& entry : theirs)
        if (!merged.contains(entry) && (mine.contains(entry) || !base.contains(entry))) merged << entry;
    QByteArray text;
    QString why;
    while (merged.size() > 1 && !writeIniText({{QStringLiteral("list"), merged}}, maxBytes, &text, &why)) merged.removeLast();
    return merged;
}

QString sizeText(size_t bytes) { return QString::fromStdString(sizeInWords(bytes)); }

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* shared = [] {
        auto* defaults = new UserDefaults();  // lives for the process
        std::atexit([] { standard().synchronize(); });  // what is not yet written
        return defaults;
    }();
    return *shared;
}

UserDefaults::UserDefaults() {
    open(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tarvix/Tarvix.ini"));
}

UserDefaults::UserDefaults(const QString& iniPath, QObject* parent) : QObject(parent) { open(iniPath); }

UserDefaults::~UserDefaults() { synchronize(); }

void UserDefaults::open(const QString& path) {
    path_ = path;
    QString why;
    IniReading reading;
    if (!readSettingsFile(path, &seen_, &why) || (seen_ && !readIniText(*seen_, kMaxValueBytes, &reading, &why))) {
        // The file is left as it is, and never written: the session runs on the defaults.
        seen_.reset();
        writable_ = false;
        problem_ = QStringLiteral("The settings file \u201c%1\u201d cannot be read: %2; the settings of this session are not kept.")
                       .arg(path, why);
        log("%s", problem_.toUtf8().constData());
        return;
    }
    {
        std::string target;
        bool existed = false;
        mode_t mode = 0;
        QString unused;
        settingsTarget(path, &target, &existed, &mode, &unused);  // a read-only file still has its folder cleaned
        removeLeftovers(target);
    }
    // What is kept leaves room under the file's bound for the session's changes: past it the
    // largest values go first.
    qsizetype kept = 0;
    for (const qsizetype bytes : reading.written) kept += bytes;
    if (size_t(kept) > kMaxKeptBytes) {
        QStringList bySize = reading.written.keys();
        std::stable_sort(bySize.begin(), bySize.end(),
                         [&](const QString& a, const QString& b) { return reading.written[a] > reading.written[b]; });
        for (const QString& key : bySize) {
            if (size_t(kept) <= kMaxKeptBytes) break;
            kept -= reading.written[key];
            reading.values.remove(key);
            reading.skipped << QStringLiteral("\u201c%1\u201d is past the %2 of values the settings keep").arg(key, sizeText(kMaxKeptBytes));
        }
    }
    values_ = base_ = reading.values;
    if (!reading.skipped.isEmpty()) {
        constexpr qsizetype kNamed = 10;  // the rest are counted: the message stays readable
        QString which = reading.skipped.first(std::min(kNamed, reading.skipped.size())).join(QStringLiteral(", "));
        if (reading.skipped.size() > kNamed) which += QStringLiteral(" and %1 more").arg(reading.skipped.size() - kNamed);
        problem_ = QStringLiteral("Values of the settings file \u201c%1\u201d were skipped unread: %2; they are left out when the settings are next written.")
                       .arg(path, which);
        log("%s", problem_.toUtf8().constData());
    }
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariant UserDefaults::value(const QString& key) const {
    if (auto it = values_.find(key); it != values_.end()) return *it;
    return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const { return values_.contains(key); }

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    values_.insert(key, value);
    changed(key);
}

void UserDefaults::removeValue(const QString& key) {
    values_.remove(key);
    changed(key);
}

void UserDefaults::changed(const QString& key) {
    changed_.insert(key);
    // The write comes once the event loop turns, where there is one (else at synchronize()).
    const QCoreApplication* application = QCoreApplication::instance();
    if (writable_ && application && QThread::currentThread() == application->thread()) {
        if (!writeTimer_) {
            writeTimer_ = new QTimer(this);
            writeTimer_->setSingleShot(true);
            writeTimer_->setTimerType(Qt::PreciseTimer);  // due when said: never after a later timer of the same delay
            writeTimer_->setInterval(kWriteDelayMs);
            connect(writeTimer_, &QTimer::timeout, this, [this] { synchronize(); });
        }
        if (!writeTimer_->isActive() || timerApplication_ != application) {
            timerApplication_ = application;
            writeTimer_->start();
        }
    }
    emit valueChanged(key);
}

bool UserDefaults::synchronize() {
    if (writeTimer_ && timerApplication_ == QCoreApplication::instance() && timerApplication_) writeTimer_->stop();
    if (!writable_) return false;
    if (changed_.isEmpty()) return true;
    // The file as it is now: what another process wrote meanwhile is kept under this session's
    // changes.
    std::optional<QByteArray> now;
    QString why;
    QByteArray bytes;
    bool ok = readSettingsFile(path_, &now, &why);
    if (ok && now && now != seen_) {
        IniReading theirs;
        ok = readIniText(*now, kMaxValueBytes, &theirs, &why);
        if (ok) {
            QVariantMap merged = theirs.values;
            for (const QString& key : changed_) {
                if (!values_.contains(key))
                    merged.remove(key);
                else if (values_.value(key).metaType().id() == QMetaType::QStringList)
                    merged.insert(key, mergeRecent(base_.value(key).toStringList(), values_.value(key).toStringList(),
                                                   theirs.values.value(key).toStringList(), kMaxValueBytes));
                else
                    merged.insert(key, values_.value(key));
            }
            values_ = merged;
            base_ = theirs.values;
            seen_ = now;
        }
    }
    ok = ok && writeIniText(values_, kMaxValueBytes, &bytes, &why);
    if (ok && size_t(bytes.size()) > kMaxFileBytes) {
        // Never written: the next start would refuse the file, and every setting with it.
        ok = false;
        why = QStringLiteral("the settings would be too large (over %1)").arg(sizeText(kMaxFileBytes));
    }
    ok = ok && writeSettingsFile(path_, bytes, &why);
    if (ok) {
        seen_ = bytes;
        base_ = values_;
        changed_.clear();
        problem_.clear();
        said_.clear();
        return true;
    }
    problem_ = QStringLiteral("The settings file \u201c%1\u201d cannot be written: %2; the settings changed in this session are not kept.")
                   .arg(path_, why);
    if (problem_ != said_) {
        said_ = problem_;
        log("%s", problem_.toUtf8().constData());
        emit problemFound(problem_);
    }
    return false;
}

}  // namespace plat
