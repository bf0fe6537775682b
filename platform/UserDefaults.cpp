#include "platform/UserDefaults.h"

#include "platform/LocalFile.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdlib>

namespace plat {

UserDefaults& UserDefaults::standard() {
    static UserDefaults* shared = [] {
        auto* defaults = new UserDefaults();  // lives for the process
        // At exit what is not yet written is written, and a stand-in's folder goes.
        std::atexit([] {
            standard().settings_->sync();
            standard().standIn_.reset();
        });
        return defaults;
    }();
    return *shared;
}

UserDefaults::UserDefaults() {
    // Where QSettings keeps the user's INI settings of organisation and application "Tarvix"
    // (looked at before QSettings reads it).
    open(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tarvix/Tarvix.ini"));
}

UserDefaults::UserDefaults(const QString& iniPath, QObject* parent) : QObject(parent) { open(iniPath); }

UserDefaults::~UserDefaults() = default;

void UserDefaults::open(const QString& path) {
    // The settings file and its lock file are read whole by QSettings, which would wait for
    // good on a named pipe or write into a device.
    for (const QString& file : {path, path + QStringLiteral(".lock")}) {
        const std::string why = whyNotAFile(QFile::encodeName(file).toStdString());
        if (why.empty()) continue;
        problem_ = QStringLiteral("The settings file \u201c%1\u201d cannot be used: %2; settings changed now are not kept.")
                       .arg(file, QString::fromStdString(why));
        log("%s", problem_.toUtf8().constData());
        standIn_ = std::make_unique<QTemporaryDir>();
        settings_ = std::make_unique<QSettings>(QDir(standIn_->path()).filePath(QStringLiteral("Tarvix.ini")), QSettings::IniFormat);
        return;
    }
    settings_ = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

void UserDefaults::registerDefaults(const QVariantMap& defaults) {
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

QVariant UserDefaults::value(const QString& key) const {
    if (settings_->contains(key)) return settings_->value(key);
    return registered_.value(key);
}

bool UserDefaults::hasStoredValue(const QString& key) const { return settings_->contains(key); }

void UserDefaults::setValue(const QString& key, const QVariant& value) {
    settings_->setValue(key, value);
    emit valueChanged(key);
}

void UserDefaults::removeValue(const QString& key) {
    settings_->remove(key);
    emit valueChanged(key);
}

void UserDefaults::synchronize() { settings_->sync(); }

}  // namespace plat
