// EXResource: a document's reference to a file it uses (an image, a sound), kept either as a
// copy inside the document package ("internal", storage type 0) or as a reference to the file
// where it lies ("external", storage type 1, the default), found again through an alias record,
// the remembered absolute path or the path relative to the document.
//
// Archived (keyed only) under "EX_sourceFilename", "EX_storageType", "EX_internalFilename",
// "EX_internalSubpath", "EX_externalAbsoluteFilename", "EX_externalRelativeFilename" and
// "EX_externalAlias"; the document path is not archived (its owner sets it after reading).
//
// The internal name and subpath come from the archive: a name or subpath that is absolute,
// holds "..", or would otherwise lead outside the package is refused (the internal file then
// is none), so a document never reads or writes outside its own package through them.
//
// Main thread only; file checks and the copy are synchronous.
#pragma once

#include "Ostrel/EXSharedString.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <optional>
#include <string>

namespace plat {
class KZAlias;
}

class EXResource : public plat::Codable {
public:
    enum StorageType : int32_t { Internal = 0, External = 1 };

    EXResource() = default;  // external, no paths
    static std::shared_ptr<EXResource> resource() { return std::make_shared<EXResource>(); }

    const std::string& sourceFilename() const { return *sourceFilename_; }
    void setSourceFilename(const std::string& path) { sourceFilename_ = ex_sharedString(path); }
    const std::string& documentPath() const { return documentPath_; }
    void setDocumentPath(const std::string& path) { documentPath_ = path; }
    const std::string& internalFilename() const { return *internalFilename_; }
    void setInternalFilename(const std::string& name) { internalFilename_ = ex_sharedString(name); }
    const std::string& internalSubpath() const { return *internalSubpath_; }
    void setInternalSubpath(const std::string& subpath) { internalSubpath_ = ex_sharedString(subpath); }
    int32_t storageType() const { return storageType_; }
    void setStorageType(int32_t type) { storageType_ = type; }

    // document path / (subpath or ".") / internal name, for storage type 0 with a document path
    // and an internal name that stay inside the package; nullopt otherwise.
    std::optional<std::string> absoluteInternalFilename() const;
    bool absoluteInternalFileExists() const;
    // The first existing of: the alias's resolved path, the remembered absolute path, the
    // remembered relative path (as stored, then joined to the document path).
    std::optional<std::string> absoluteExternalFilename() const;
    // Storage type 1: the external file; otherwise the internal file when it exists; failing
    // those, the source path (which may be none).
    std::optional<std::string> absoluteFilename() const;

    // Copies the source file into the package.  Throws EXException "External resource cannot
    // be copied into doc wrapper" for storage type 1 and "Unknown document path" without a
    // document path or internal name (both with an empty reason; the second also for an
    // internal name that would leave the package).  False when the source or the internal
    // path is missing, both are the same file, or the copy fails (the file is written under a
    // temporary name and renamed, so a failed copy leaves no half file).
    bool writeInternalResourceFileToDocument();
    // Remembers the source's path relative to the document (when the document path is set),
    // its absolute path and a new alias record.
    void updateExternalReferences();
    // The source path becomes absoluteFilename() when that gives a path.
    void reanchorSource();

    std::string archiveClassName() const override { return "EXResource"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // The archived paths are the archive's own strings when read from one.
    EXSharedString sourceFilename_ = ex_emptySharedString();
    int32_t storageType_ = External;
    std::string documentPath_;
    EXSharedString internalFilename_ = ex_emptySharedString();
    EXSharedString internalSubpath_ = ex_emptySharedString();
    EXSharedString externalAbsoluteFilename_ = ex_emptySharedString();
    EXSharedString externalRelativeFilename_ = ex_emptySharedString();
    std::shared_ptr<plat::KZAlias> externalAlias_;
};
