/*
 * Records where a file lies in three ways (absolute path, path relative to a base, device and
 * inode numbers) and later tries them in turn until one leads to an existing file. Recording looks
 * at the disk once, and resolving looks again on each call and leaves the record unchanged. For
 * storage the record becomes a binary property list, and reading one back goes through the same
 * checks whether it comes from plain bytes or from a keyed archive.
 */
#include "platform/KZAlias.h"

#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <filesystem>

#include <sys/stat.h>

namespace plat {

namespace fs = std::filesystem;

namespace {

// A record holds two paths and two numbers: a megabyte is far beyond any.
constexpr size_t kMaxAliasData = size_t(1) << 20;

// Follows symbolic links, so the numbers are those of the link's target. On failure the outputs
// keep their values, which is how a missing file stays at 0 in the record.
bool statFile(const std::string& path, uint64_t& device, uint64_t& inode) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    return true;
}

// The error code form keeps a path that cannot be examined from throwing: it counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

std::string stringItem(const PlistNode& dict, const char* key) {
    const PlistNode* node = dict.find(key);
    return node && node->type == PlistType::String ? node->text : std::string();
}

// A negative integer wraps: -1 reads as 18446744073709551615.
uint64_t uintItem(const PlistNode& dict, const char* key) {
    const PlistNode* node = dict.find(key);
    return node && node->type == PlistType::Integer ? uint64_t(node->integer) : 0;
}

}  // namespace

TARVIX_REGISTER_CODABLE(KZAlias, "KZAlias");

std::shared_ptr<KZAlias> KZAlias::aliasWithPath(const std::string& path, const std::string& base) {
    auto alias = std::make_shared<KZAlias>();
    if (path.empty()) return alias;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec).lexically_normal();
    alias->path_ = absolute.string();
    if (!base.empty()) {
        fs::path b = fs::absolute(base, ec).lexically_normal();
        // For example, /docs/m.mov against the base /docs/P/Contents gives ../../m.mov.
        alias->relativePath_ = absolute.lexically_relative(b).string();
    }
    statFile(alias->path_, alias->device_, alias->inode_);
    return alias;
}

bool KZAlias::sameFile(const std::string& candidate) const {
    uint64_t device = 0, inode = 0;
    // Inode numbers are unique only within one device, so both must match; inode 0 means no
    // identity was recorded and matches nothing.
    return inode_ != 0 && statFile(candidate, device, inode) && device == device_ && inode == inode_;
}

std::string KZAlias::resolvedPath(const std::string& base) const {
    if (exists(path_) && (inode_ == 0 || sameFile(path_))) return path_;
    std::string relative;
    if (!base.empty() && !relativePath_.empty()) {
        relative = (fs::path(base) / relativePath_).lexically_normal().string();
        // Taken on existence alone: a document copied along with its file has a new inode there.
        if (exists(relative)) return relative;
    }
    if (inode_ != 0) {
        for (const std::string& near : {path_, relative}) {
            if (near.empty()) continue;
            std::error_code ec;
            fs::path folder = fs::path(near).parent_path();
            // Looks at the folder's direct entries only; a folder that cannot be read ends the
            // loop through ec instead of throwing.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (sameFile(it->path().string())) return it->path().string();
        }
    }
    return exists(path_) ? path_ : std::string();
}

std::vector<uint8_t> KZAlias::data() const {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "path", plist_new_string(path_.c_str()));
    plist_dict_set_item(dict, "relativePath", plist_new_string(relativePath_.c_str()));
    plist_dict_set_item(dict, "device", plist_new_uint(device_));
    plist_dict_set_item(dict, "inode", plist_new_uint(inode_));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    // The dictionary took ownership of its items, so this frees them too.
    plist_free(dict);
    std::vector<uint8_t> bytes;
    if (bin) bytes.assign(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    return bytes;
}

std::shared_ptr<KZAlias> KZAlias::aliasWithData(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kMaxAliasData) return nullptr;
    auto alias = std::make_shared<KZAlias>();
    static const char magic[] = "bplist00";
    if (data.size() >= 8 && std::equal(magic, magic + 8, data.begin())) {
        PlistNodePtr dict = plistParseBinary(data.data(), data.size(), nullptr);
        if (!dict) return nullptr;
        if (dict->type == PlistType::Dictionary) {
            alias->path_ = stringItem(*dict, "path");
            alias->relativePath_ = stringItem(*dict, "relativePath");
            alias->device_ = uintItem(*dict, "device");
            alias->inode_ = uintItem(*dict, "inode");
        }
        bool usable = !alias->path_.empty() || !alias->relativePath_.empty();
        // File calls stop at the first NUL and would reach a different path. A list that is no
        // dictionary leaves both paths empty and is refused here as well.
        return usable && alias->path_.find('\0') == std::string::npos &&
                       alias->relativePath_.find('\0') == std::string::npos
                   ? alias : nullptr;
    }
    // Device and inode stay 0, so such a record resolves by existence alone.
    alias->path_.assign(data.begin(), data.end());
    if (alias->path_.find('\0') != std::string::npos) return nullptr;
    return alias;
}

void KZAlias::encodeWithCoder(KeyedArchiver& coder) const {
    std::vector<uint8_t> bytes = data();
    coder.encodeBytes(bytes.data(), bytes.size(), "KZAlias_data");
}

void KZAlias::initWithCoder(KeyedUnarchiver& coder) {
    // A damaged record reads as no record: the document then asks for its movie.
    // (a record longer than aliasWithData takes is told without reading it whole)
    auto bytes = coder.decodeBytesPrefix("KZAlias_data", kMaxAliasData + 1);
    // A block over the limit arrives cut to 1048577 bytes, one more than aliasWithData accepts,
    // and so gives null.
    std::shared_ptr<KZAlias> record = bytes ? aliasWithData(*bytes) : nullptr;
    // Assigned into this object because the unarchiver has already registered it for other
    // references.
    if (record) *this = *record;
}

}  // namespace plat
