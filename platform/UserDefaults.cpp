#include "platform/UserDefaults.h"

#include <QSettings>

namespace plat {

UserDefaults& UserDefaults::standard() {
    static UserDefaults* shared = new UserDefaults();  // lives for the process
    return *shared;
}

UserDefaults::UserDefaults()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Tarvix"), QStringLiteral("Tarvix"))) {}

UserDefaults::UserDefaults(const QString& iniPath, QObject* parent)
    : QObject(parent), settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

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
