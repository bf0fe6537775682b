/*
 * Keeps one shared Bundle object per folder and finds files, pictures and translated texts inside
 * it. A process-wide registry under one mutex maps canonical paths to bundles, which gives each
 * folder its single object, and identifiers to the bundles that are loaded. The main bundle is
 * registered before any other lookup, so asking for its folder by path yields the same object.
 * File lookups go through pathForResource; string tables are parsed on first use and cached in the
 * bundle under its own tablesMutex_.
 */
#include "platform/Bundle.h"

#include "platform/Image.h"
#include "platform/LocalFile.h"
#include "platform/Log.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <filesystem>

namespace plat {

namespace fs = std::filesystem;

namespace {

// Every bundle made so far, by canonical folder path, and the loaded ones by identifier.
// Bundles live as long as the process (they are few, and callers may keep raw references to
// their tables' texts through the returned strings only, so nothing dangles either way).
struct Registry {
    // Guards both maps. It is not recursive, so nothing that locks it may be called while it is
    // held.
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Bundle>> byPath;
    std::map<std::string, std::shared_ptr<Bundle>> loaded;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: bundles may be used during exit
    return *r;
}

// A resource of ours is a small text: a string table, settings, a page.
constexpr size_t kMaxResourceBytes = size_t(16) << 20;

std::string identifierForFolder(const fs::path& folder) {
    // "/opt/Ostrel.bundle" gives "org.tarvix.Ostrel". A folder without that extension gets an
    // empty identifier, and load() then does nothing.
    if (folder.extension() == ".bundle")
        return std::string(kBundleIdentifierPrefix) + "." + folder.stem().string();
    return {};
}

}  // namespace

Bundle::Bundle(std::string path, std::string identifier)
    : path_(std::move(path)), identifier_(std::move(identifier)) {}

std::shared_ptr<Bundle> Bundle::mainBundle() {
    // The initializer runs once, even when several threads arrive together. It locks the registry,
    // so mainBundle() has to be called before a caller takes that lock, not under it.
    static const std::shared_ptr<Bundle> main = [] {
        std::error_code ec;
        fs::path dir = fs::weakly_canonical(fs::path(TARVIX_RESOURCES_DIR), ec);
        if (ec)
            dir = fs::path(TARVIX_RESOURCES_DIR);
        std::shared_ptr<Bundle> b(
            new Bundle(dir.string(), std::string(kBundleIdentifierPrefix) + ".Tarvix"));
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.byPath.emplace(b->path_, b);
        r.loaded[b->identifier_] = b;
        return b;
    }();
    return main;
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
    if (path.empty())
        return nullptr;
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return nullptr;
    // Resolves links and ".." so that two spellings of one folder, such as "a/../b" and "b",
    // become the same key in byPath.
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return nullptr;
    mainBundle();  // registers the main bundle under its path first
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byPath.find(canonical.string());
    if (it != r.byPath.end())
        return it->second;
    std::shared_ptr<Bundle> b(new Bundle(canonical.string(), identifierForFolder(canonical)));
    r.byPath.emplace(b->path_, b);
    return b;
}

std::shared_ptr<Bundle> Bundle::bundleWithIdentifier(const std::string& identifier) {
    // Ensures that the main bundle is already in the loaded map, and comes before the lock because
    // its first call takes the same mutex.
    mainBundle();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loaded.find(identifier);
    return it == r.loaded.end() ? nullptr : it->second;
}

void Bundle::load() {
    if (identifier_.empty())
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The map needs an owning pointer and a method has only this, so the shared pointer is fetched
    // from byPath, where mainBundle and bundleWithPath both store it.
    auto self = r.byPath.find(path_);
    if (self != r.byPath.end())
        r.loaded[identifier_] = self->second;
}

void Bundle::unload() {
    if (this == mainBundle().get())
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loaded.find(identifier_);
    // A later bundle may have taken over the identifier. Unloading the earlier one then leaves the
    // later one findable.
    if (it != r.loaded.end() && it->second.get() == this)
        r.loaded.erase(it);
}

bool Bundle::isLoaded() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.loaded.find(identifier_);
    return it != r.loaded.end() && it->second.get() == this;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // A name with a slash counts as not found. Otherwise "translate" with type "json" looks for
    // "translate.json", and an error while checking counts as missing too.
    if (name.empty() || name.find('/') != std::string::npos)
        return {};
    fs::path p = fs::path(path_) / (type.empty() ? name : name + "." + type);
    std::error_code ec;
    return fs::exists(p, ec) ? p.string() : std::string();
}

std::optional<std::string> Bundle::contentsOfResource(const std::string& name,
                                                      const std::string& type) const {
    std::string file = pathForResource(name, type);
    if (file.empty())
        return std::nullopt;
    QByteArray bytes;
    std::string why;
    if (!readLocalFile(file, kMaxResourceBytes, &bytes, &why)) {
        plat::log("cannot read resource %s: %s", file.c_str(), why.c_str());
        return std::nullopt;
    }
    return bytes.toStdString();
}

QImage Bundle::imageForResource(const std::string& name, const std::string& type) const {
    const std::string file = pathForResource(name, type);
    std::string why;
    QImage picture = file.empty() ? QImage() : imageFromLocalFile(file, &why);
    // Only a file that exists but gives no picture is logged; a missing one returns the null image
    // silently.
    if (!file.empty() && picture.isNull()) plat::log("cannot read picture %s: %s", file.c_str(), why.c_str());
    return picture;
}

const std::map<std::string, std::string>& Bundle::stringTable(const std::string& table) const {
    // tablesMutex_ is held by the caller.
    auto it = tables_.find(table);
    if (it != tables_.end())
        return it->second;
    // The empty table is entered before the file is read, so a missing or broken file is
    // remembered as empty and is neither read nor logged again. Map nodes do not move, so the
    // returned reference survives later insertions.
    std::map<std::string, std::string>& entries = tables_[table];
    std::string file = pathForResource(table, "json");
    if (file.empty())
        return entries;
    QByteArray bytes;
    std::string why;
    if (!readLocalFile(file, kMaxResourceBytes, &bytes, &why)) {
        plat::log("cannot read string table %s: %s", file.c_str(), why.c_str());
        return entries;
    }
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        plat::log("string table %s is not a JSON object: %s", file.c_str(),
                  error.errorString().toUtf8().constData());
        return entries;
    }
    const QJsonObject object = doc.object();
    for (auto e = object.begin(); e != object.end(); ++e) {
        // Values that are not strings are skipped; localizedString then treats their keys as
        // missing.
        if (e.value().isString())
            entries.emplace(e.key().toStdString(), e.value().toString().toStdString());
    }
    return entries;
}

std::string Bundle::localizedString(const std::string& key, const std::string& value,
                                    const std::string& table) const {
    {
        // Held until the text has been copied into the result, since stringTable may insert into
        // tables_ during the call.
        std::lock_guard<std::mutex> lock(tablesMutex_);
        const auto& entries = stringTable(table.empty() ? std::string("translate") : table);
        auto it = entries.find(key);
        if (it != entries.end())
            return it->second;
    }
    return value.empty() ? key : value;
}

QString localizedText(const char* key) {
    return QString::fromStdString(Bundle::mainBundle()->localizedString(key));
}

}  // namespace plat

plat::BundleRef ex_bundleNamed(const std::string& name) {
    if (name.empty())
        return nullptr;
    // A loaded bundle wins over the folder inside the main bundle, so a library that ships its
    // resources elsewhere is found first.
    if (auto loaded =
            plat::Bundle::bundleWithIdentifier(std::string(plat::kBundleIdentifierPrefix) + "." + name))
        return loaded;
    // pathForResource accepts folders as well as files; a plain file of that name is turned into
    // null by bundleWithPath.
    std::string path = plat::Bundle::mainBundle()->pathForResource(name, "bundle");
    return path.empty() ? nullptr : plat::Bundle::bundleWithPath(path);
}
