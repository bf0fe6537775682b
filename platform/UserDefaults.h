// The user's preferences: values stored in an INI file (QSettings' format) over registered
// defaults.
//
// A key that the user never set reads as its registered default; a key with neither reads as an
// invalid QVariant (0 / false / empty through the typed getters).  Main thread only.
//
// The file is read once, when the defaults are made, and written on synchronize(), when they go,
// and (for the process-wide ones) at exit; in between the values live in memory.  Every reading
// and every writing looks at the path again: only a regular file (links followed) is read, never
// more than kMaxFileBytes, and nothing is ever opened in a way that waits.  A write goes to a new
// file beside the old one that then takes its place, only where the path holds nothing or a
// regular file (a link to a regular file is written through to it): a named pipe, a device or a
// folder put there is left as it is.  A write merges what another process wrote meanwhile, as
// QSettings does: the keys changed here win, the others are kept.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstddef>
#include <optional>

namespace plat {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The most a settings file may hold: a few keys and a list of recent documents take a few
    // KB; a larger file is refused with a message rather than read into memory.
    static constexpr size_t kMaxFileBytes = size_t(4) << 20;

    // The process-wide defaults, stored in the user's configuration folder
    // ("<config>/Tarvix/Tarvix.ini").  The first call creates them; they are written at exit.
    static UserDefaults& standard();

    // Defaults kept in the given INI file (tests use a scratch file).
    explicit UserDefaults(const QString& iniPath, QObject* parent = nullptr);
    // Writes what changed, as synchronize().
    ~UserDefaults() override;

    // Adds the values as registered defaults; later registrations override earlier ones.
    void registerDefaults(const QVariantMap& defaults);
    QVariantMap registeredDefaults() const { return registered_; }

    QVariant value(const QString& key) const;
    bool hasStoredValue(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    void removeValue(const QString& key);

    QString string(const QString& key) const { return value(key).toString(); }
    qint64 integer(const QString& key) const { return value(key).toLongLong(); }
    bool boolean(const QString& key) const { return value(key).toBool(); }
    QByteArray data(const QString& key) const { return value(key).toByteArray(); }

    // Writes the values changed since the last write to the file.  True when the file holds them
    // (or nothing changed); false when they could not be written (problem() says why, the log
    // and problemFound too) -- the values stay in memory for the session, and the next call
    // tries again.  Always false when the file could not be read at the start: it is then
    // never written.
    bool synchronize();

    // Why the settings file could not be read or written, or "" while it could: something that
    // is no file (a named pipe, a device, a folder, a link to nothing) at its path or its
    // folder's, a file too large or not readable, a failed write.  The settings of the session
    // are kept in memory meanwhile.
    QString problem() const { return problem_; }

signals:
    // Emitted after setValue/removeValue with the key that changed.
    void valueChanged(const QString& key);
    // Emitted when a write fails, with the new problem().
    void problemFound(const QString& problem);

private:
    UserDefaults();
    void open(const QString& path);

    QString path_;
    QVariantMap values_;             // what is stored: the file's values and this session's changes
    QSet<QString> changed_;          // keys set or removed since the last write
    std::optional<QByteArray> seen_;  // the file's bytes when last read or written; none: no file
    bool writable_ = true;           // false once the file could not be read at the start
    QString problem_;
    QVariantMap registered_;
};

}  // namespace plat
