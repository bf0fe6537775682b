// KZAlias: a reference to a file that still finds it after the file, or the document that
// refers to it, has been moved or renamed.
//
// The record holds the file's absolute path, its path relative to a base folder (the document
// package's "Contents" folder), and its device and inode numbers.  It resolves to the first of
// these that names an existing file:
//   1. the absolute path, when the file there is still the recorded one (same device and inode);
//   2. the relative path, joined to the base folder given at resolution (the document and its
//      file moved together);
//   3. a file with the recorded device and inode in the absolute path's folder or in the
//      relative path's folder (the file was renamed where it lies);
//   4. the absolute path, when some other file now lies there.
// Nothing found resolves to "".
//
// Archived under the class name "KZAlias": the record as a binary property list (keys "path",
// "relativePath", "device", "inode") in the byte block "KZAlias_data".  A block that is no
// such property list is read as a bare UTF-8 path (the record of older documents).
#pragma once

#include "platform/KeyedArchive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class KZAlias : public Codable {
public:
    KZAlias() = default;
    // The record of the file at `path` (made absolute), with its path relative to `base` when a
    // base is given.  The device and inode are 0 when the file does not exist.
    static std::shared_ptr<KZAlias> aliasWithPath(const std::string& path, const std::string& base = "");

    // The file's path by the order above; "" when none exists.
    std::string resolvedPath(const std::string& base = "") const;
    // The recorded absolute path (the alias's "path").
    const std::string& path() const { return path_; }
    const std::string& relativePath() const { return relativePath_; }
    uint64_t device() const { return device_; }
    uint64_t inode() const { return inode_; }

    // The record's bytes, and a record from bytes (null when they are neither a record nor a
    // path: empty, a damaged property list, or holding a NUL character).
    std::vector<uint8_t> data() const;
    static std::shared_ptr<KZAlias> aliasWithData(const std::vector<uint8_t>& data);

    std::string archiveClassName() const override { return "KZAlias"; }
    void encodeWithCoder(KeyedArchiver& coder) const override;
    void initWithCoder(KeyedUnarchiver& coder) override;

private:
    bool sameFile(const std::string& candidate) const;
    std::string path_;
    std::string relativePath_;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace plat
