// The user's preferences: values stored in an INI file (QSettings' format) over registered
// defaults.
//
// A key that the user never set reads as its registered default; a key with neither reads as an
// invalid QVariant (0 / false / empty through the typed getters).  Main thread only.
//
// The file is read once, when the defaults are made.  A change is written shortly after it is
// made, once the event loop turns (many changes at once make one write), and what is left on
// synchronize(), when the defaults go, and (for the process-wide ones) at exit: a crash loses
// at most the last moment.  Every reading and every writing looks at the path again: only a
// regular file (links followed) is read, never more than kMaxFileBytes, and nothing is ever
// opened in a way that waits.  A write goes to a new file beside the old one that then takes its
// place, only where the path holds nothing or a regular file that may be written (a link to a
// regular file is written through to it): a named pipe, a device, a folder or a read-only file
// put there is left as it is.  A new file is the user's alone (0600); an existing file keeps its
// mode.  A write killed midway leaves nothing behind: its new file has no name until it is
// whole (where the file system allows), and what a killed write left beside the settings (by
// the name of a write's new file) is removed at the next opening or writing.
//
// Only the value types the editor stores are read and written (see SettingsText.h): a value of
// another of Qt's types in the file, or one over kMaxValueBytes, is skipped unread and said.
//
// A write merges what another process wrote meanwhile: the keys changed here win, the others are
// kept; a list of texts changed here (the recent documents) keeps the other's entries too.
#pragma once

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstddef>
#include <optional>

namespace plat {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The bounds, chosen so that a file that could be read can always be written back with the
    // session's changes, and a write always gives a file the next start reads:
    // - kMaxFileBytes: the most a settings file may hold, at every reading and every writing (a
    //   write that would be larger is refused with a message, never written).  A few keys and a
    //   list of recent documents take a few KB.
    // - kMaxValueBytes: the most one value's text may take (ten recent paths of the longest a
    //   path may be take 40 KB, 160 KB if every character must be escaped); a longer value in
    //   the file is skipped unread, a longer one set is refused at the write.
    // - kMaxKeptBytes: of a file read at the start, the values kept (as they will be written
    //   back) take at most this; past it the largest are skipped.  The room left under
    //   kMaxFileBytes is for the session's changes: the editor sets a handful of keys, each held
    //   to kMaxValueBytes.
    static constexpr size_t kMaxFileBytes = size_t(4) << 20;
    static constexpr size_t kMaxValueBytes = size_t(256) << 10;
    static constexpr size_t kMaxKeptBytes = kMaxFileBytes - (size_t(1) << 20);
    // How long after a change the write comes (ms): changes made meanwhile join it.
    static constexpr int kWriteDelayMs = 100;

    // The process-wide defaults, stored in the user's configuration folder
    // ("<config>/Tarvix/Tarvix.ini").  The first call creates them; what is left unwritten is
    // written at exit.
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
    // (or nothing changed); false when they could not be written (problem() says why, and the
    // log and problemFound once for each cause) -- the values stay in memory for the session,
    // and the next call (or change) tries again.  Always false when the file could not be read
    // at the start: it is then never written.
    bool synchronize();

    // Why the settings file could not be read or written, or "" while it could: something that
    // is no file (a named pipe, a device, a folder, a link to nothing) at its path or its
    // folder's, a file too large, not readable or read-only, a failed write; or which values of
    // the file were skipped at the start.  "" again once a write succeeds.  The settings of the
    // session are kept in memory meanwhile.
    QString problem() const { return problem_; }

signals:
    // Emitted after setValue/removeValue with the key that changed.
    void valueChanged(const QString& key);
    // Emitted when a write fails for another cause than the last failed write, with the new
    // problem(): a failure that goes on is said once.
    void problemFound(const QString& problem);

private:
    UserDefaults();
    void open(const QString& path);
    void changed(const QString& key);

    QString path_;
    QVariantMap values_;              // what is stored: the file's values and this session's changes
    QSet<QString> changed_;           // keys set or removed since the last write
    std::optional<QByteArray> seen_;  // the file's bytes when last read or written; none: no file
    QVariantMap base_;                // the values of seen_ (what this session's changes were made on)
    bool writable_ = true;            // false once the file could not be read at the start
    QString problem_;
    QString said_;                    // the failed write last said, "" since a write succeeded
    QVariantMap registered_;
    QTimer* writeTimer_ = nullptr;    // the write after a change
    const QObject* timerApplication_ = nullptr;  // the application the timer was started in
};

}  // namespace plat
