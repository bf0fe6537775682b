// Resource bundles: folders of resources (string tables, images, settings, colour profiles)
// named "<Name>.bundle", in place of the platform's bundles.
//
// The main bundle is the application's resources folder (resources/ of the source tree); the
// libraries keep their resources in bundles inside it ("OstrelResources.bundle", ...).  A string
// table "<table>" is the JSON object <bundle>/<table>.json mapping keys to texts; the main one is
// "translate".
//
// Identifiers: a folder "<Name>.bundle" has the identifier kBundleIdentifierPrefix + "." + Name;
// the main bundle has kBundleIdentifierPrefix + ".Tarvix".  Only loaded bundles are found by
// identifier: the main bundle is always loaded, any other once load() was called on it (the way a
// library that ships its own resources somewhere else makes them known).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <QImage>
#include <QString>

#include <optional>
#include <string>

namespace plat {

// The reverse-domain prefix of every bundle identifier.
inline constexpr const char* kBundleIdentifierPrefix = "org.tarvix";

class Bundle {
public:
    // The application's resources folder.  Never null.
    static std::shared_ptr<Bundle> mainBundle();

    // The bundle of the folder at `path` (one object per folder: repeated calls give the same
    // object, so parsed string tables are shared).  Null when `path` is not a folder.
    static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

    // The loaded bundle with this identifier, or null.
    static std::shared_ptr<Bundle> bundleWithIdentifier(const std::string& identifier);

    // --- set at construction, read anywhere
    const std::string& bundlePath() const { return path_; }
    const std::string& bundleIdentifier() const { return identifier_; }

    // Makes the bundle findable by its identifier (a later bundle with the same identifier
    // replaces an earlier one); unload() takes it out again.  The main bundle stays loaded.
    void load();
    void unload();
    bool isLoaded() const;

    // Path of the resource `name` with the extension `type` (`type` empty: `name` is the whole
    // file name) directly inside the bundle folder; "" when there is no such file or folder.
    std::string pathForResource(const std::string& name, const std::string& type) const;

    // The whole content of that resource file; nullopt when there is none or it cannot be read.
    std::optional<std::string> contentsOfResource(const std::string& name, const std::string& type) const;
    // The picture of that resource file (PNG, ...); a null QImage when there is none or it
    // cannot be read.
    QImage imageForResource(const std::string& name, const std::string& type = "png") const;

    // The text of `key` in the string table `table`.  When the table or the key is missing, the
    // result is `value`, or `key` itself when `value` is empty.  A table that is not a JSON object
    // of strings is logged once and treated as empty.
    std::string localizedString(const std::string& key, const std::string& value = {},
                                const std::string& table = "translate") const;

    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

private:
    Bundle(std::string path, std::string identifier);
    const std::map<std::string, std::string>& stringTable(const std::string& table) const;

    const std::string path_;
    const std::string identifier_;

    // Parsed string tables by table name, filled on first use.
    mutable std::mutex tablesMutex_;
    mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

using BundleRef = std::shared_ptr<Bundle>;

// The application's text of `key` (the main bundle's "translate" table; the key when missing).
QString localizedText(const char* key);

}  // namespace plat

// Finds a library's resource bundle by name: the loaded bundle with the identifier
// kBundleIdentifierPrefix + "." + name when there is one, otherwise the folder "<name>.bundle"
// among the main bundle's resources.  Null when neither exists.
plat::BundleRef ex_bundleNamed(const std::string& name);
