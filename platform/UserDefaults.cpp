#include "platform/UserDefaults.h"

#include "platform/LocalFile.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// A folder of this process's own (0700, in the temporary folder), where QSettings reads and
// writes the INI text: it keeps Qt's own encoding of every type (numbers, bools, byte arrays,
// lists, maps) without ever opening the user's path.  The folder goes with the object.
class PrivateIni {
public:
    PrivateIni() : dir_(QDir::tempPath() + QStringLiteral("/Tarvix-settings-XXXXXX")) {}
    bool valid(QString* why) const {
        if (dir_.isValid()) return true;
        *why = QStringLiteral("no private temporary folder could be made in \u201c%1\u201d (%2)")
                   .arg(QDir::tempPath(), dir_.errorString());
        return false;
    }
    QString file() const { return dir_.filePath(QStringLiteral("Tarvix.ini")); }

private:
    QTemporaryDir dir_;
};

// The values in QSettings' INI text, or false with why not.
bool decodeIni(const QByteArray& bytes, QVariantMap* values, QString* why) {
    PrivateIni ini;
    if (!ini.valid(why)) return false;
    QFile file(ini.file());
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()) {
        *why = QStringLiteral("it cannot be copied to read (%1)").arg(file.errorString());
        return false;
    }
    file.close();
    QSettings settings(ini.file(), QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    if (settings.status() != QSettings::NoError) {
        *why = QStringLiteral("its text is not in the settings\u2019 INI form");
        return false;
    }
    values->clear();
    for (const QString& key : keys) values->insert(key, settings.value(key));
    return true;
}

// QSettings' INI text of the values, or false with why not.
bool encodeIni(const QVariantMap& values, QByteArray* bytes, QString* why) {
    PrivateIni ini;
    if (!ini.valid(why)) return false;
    {
        QSettings settings(ini.file(), QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it) settings.setValue(it.key(), it.value());
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *why = QStringLiteral("its text cannot be made in the temporary folder");
            return false;
        }
    }
    if (!QFileInfo::exists(ini.file())) {  // nothing to write
        bytes->clear();
        return true;
    }
    QString reason;
    if (!readLocalFile(ini.file(), UserDefaults::kMaxFileBytes, bytes, &reason)) {
        *why = QStringLiteral("the settings would be too large: %1").arg(reason);
        return false;
    }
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

// Puts `bytes` at `path` through a new file beside it that takes its place, where the path holds
// nothing or a regular file (a link to a regular file: the file it names takes them).  Anything
// else at the path is refused untouched, and nothing is ever opened but the new file.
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
    // Where the bytes go: the path itself, or the regular file its link names.
    std::string target = local(path);
    struct stat st {};
    bool existed = true;
    mode_t mode = 0600;  // the settings hold the user's paths: a new file is the user's alone
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *why = statReason(errno);
            return false;
        }
        existed = false;
    } else if (S_ISLNK(st.st_mode)) {
        if (::stat(target.c_str(), &st) != 0) {
            *why = errno == ENOENT ? QStringLiteral("it is a link to nothing") : statReason(errno);
            return false;
        }
        char resolved[PATH_MAX];
        if (!S_ISREG(st.st_mode) || !::realpath(target.c_str(), resolved)) {
            *why = QStringLiteral("it is a link to %1, not to a file").arg(fromLocal(kindOfThingAt(target)));
            return false;
        }
        target = resolved;
    }
    if (existed && !S_ISREG(st.st_mode)) {
        *why = QStringLiteral("it is %1, not a file").arg(fromLocal(kindOfThingAt(target)));
        return false;
    }
    if (existed) mode = st.st_mode & 07777;

    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("no new file can be made beside it (%1)").arg(fromLocal(std::strerror(errno)));
        return false;
    }
    bool ok = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    auto fail = [&](const QString& reason) {
        ::unlink(temp.c_str());
        *why = reason;
        return false;
    };
    if (!ok) return fail(QStringLiteral("it cannot be written (%1)").arg(fromLocal(std::strerror(error))));

    // The new file takes the place of a regular file or of nothing, never of anything else put
    // there meanwhile: swapped in one step with what is there, which is looked at after and
    // swapped back when it is no regular file.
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
    // The renaming itself reaches the disk with the folder.
    if (const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* shared = [] {
        auto* defaults = new UserDefaults();  // lives for the process
        // At exit what is not yet written is written.  Exit handlers run in the reverse order of
        // their registration, and Qt's settings machinery (its cache of files) registers its
        // own end when it is first used: one round trip first, so that it outlives the handler.
        QByteArray text;
        QVariantMap values;
        QString why;
        if (encodeIni({{QStringLiteral("key"), 1}}, &text, &why)) decodeIni(text, &values, &why);
        std::atexit([] { standard().synchronize(); });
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
    if (readSettingsFile(path, &seen_, &why) && (!seen_ || decodeIni(*seen_, &values_, &why))) return;
    // The file is left as it is, and never written: the session runs on the defaults.
    values_.clear();
    writable_ = false;
    problem_ = QStringLiteral("The settings file \u201c%1\u201d cannot be read: %2; the settings of this session are not kept.")
                   .arg(path, why);
    log("%s", problem_.toUtf8().constData());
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
    changed_.insert(key);
    emit valueChanged(key);
}

void UserDefaults::removeValue(const QString& key) {
    values_.remove(key);
    changed_.insert(key);
    emit valueChanged(key);
}

bool UserDefaults::synchronize() {
    if (!writable_) return false;
    if (changed_.isEmpty()) return true;
    // The file as it is now: what another process wrote meanwhile is kept under this session's
    // changes.
    std::optional<QByteArray> now;
    QString why;
    QByteArray bytes;
    bool ok = readSettingsFile(path_, &now, &why);
    if (ok && now && now != seen_) {
        QVariantMap merged;
        ok = decodeIni(*now, &merged, &why);
        if (ok) {
            for (const QString& key : changed_) {
                if (values_.contains(key))
                    merged.insert(key, values_.value(key));
                else
                    merged.remove(key);
            }
            values_ = merged;
            seen_ = now;
        }
    }
    ok = ok && encodeIni(values_, &bytes, &why) && writeSettingsFile(path_, bytes, &why);
    if (ok) {
        seen_ = bytes;
        changed_.clear();
        return true;
    }
    problem_ = QStringLiteral("The settings file \u201c%1\u201d cannot be written: %2; the settings changed in this session are not kept.")
                   .arg(path_, why);
    log("%s", problem_.toUtf8().constData());
    emit problemFound(problem_);
    return false;
}

}  // namespace plat
