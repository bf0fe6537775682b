// The user's preferences: values stored with QSettings over registered defaults.
//
// A key that the user never set reads as its registered default; a key with neither reads as an
// invalid QVariant (0 / false / empty through the typed getters).  Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

class QSettings;
class QTemporaryDir;

namespace plat {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    // The process-wide defaults, stored in the user's configuration folder (organisation and
    // application "Tarvix").  The first call creates them.
    static UserDefaults& standard();

    // Defaults kept in the given INI file (tests use a scratch file).
    explicit UserDefaults(const QString& iniPath, QObject* parent = nullptr);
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

    void synchronize();

    // Why the settings file could not be used, or "" when it could: something that is no file
    // (a named pipe, a device, a folder) standing in its place.  Such a file is left alone, and
    // the settings of this session are kept in a file of their own that goes with the process.
    QString problem() const { return problem_; }

signals:
    // Emitted after setValue/removeValue with the key that changed.
    void valueChanged(const QString& key);

private:
    UserDefaults();
    void open(const QString& path);
    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<QTemporaryDir> standIn_;
    QString problem_;
    QVariantMap registered_;
};

}  // namespace plat
