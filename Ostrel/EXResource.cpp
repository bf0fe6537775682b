/*
 * Resolves a document's resource to a path on disk, copies it into the document package, and saves
 * and restores the reference. Lookups choose by storage type and fall back on the source path. The
 * document path must be set before internal paths can be formed, which also holds after
 * unarchiving. Updating the external references records where the source lies now, and reanchoring
 * later turns whatever is found back into the source path.
 */
#include "Ostrel/EXResource.h"

#include "Ostrel/EXStringCategories.h"
#include "platform/EXException.h"
#include "platform/KZAlias.h"

#include <filesystem>

#include <unistd.h>

TARVIX_REGISTER_CODABLE(EXResource, "EXResource");

namespace fs = std::filesystem;

namespace {

bool fileExists(const std::string& path) {
    // With an error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

// A relative path of plain names: no root, no "." or ".." part, no empty part.
bool staysInside(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    // A trailing slash shows up as an empty last part, so "media/" is refused while "media/sounds"
    // passes.
    for (const auto& part : fs::path(path)) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == "..") return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> EXResource::absoluteInternalFilename() const {
    if (storageType_ != Internal || documentPath_.empty() || internalFilename_->empty()) return std::nullopt;
    // An empty subpath is allowed and means the package folder itself: "/d/doc" with name "a.png"
    // gives "/d/doc/./a.png".
    if (!staysInside(*internalFilename_) || (!internalSubpath_->empty() && !staysInside(*internalSubpath_)))
        return std::nullopt;
    fs::path path = fs::path(documentPath_) / (internalSubpath_->empty() ? std::string(".") : *internalSubpath_) / *internalFilename_;
    return path.string();
}

bool EXResource::absoluteInternalFileExists() const {
    auto path = absoluteInternalFilename();
    return path && fileExists(*path);
}

std::optional<std::string> EXResource::absoluteExternalFilename() const {
    if (externalAlias_) {
        // The alias is asked first, and its answer counts only when a file exists there; otherwise
        // the remembered paths are tried.
        std::string resolved = externalAlias_->resolvedPath(documentPath_);
        if (fileExists(resolved)) return resolved;
    }
    if (fileExists(*externalAbsoluteFilename_)) return *externalAbsoluteFilename_;
    if (!externalRelativeFilename_->empty()) {
        // As stored, a relative path is looked up from the process's working directory.
        if (fileExists(*externalRelativeFilename_)) return *externalRelativeFilename_;
        // Relative to the document, as it was remembered.
        if (!documentPath_.empty() && externalRelativeFilename_->front() != '/') {
            // Document "/d/doc" and relative path "../img/x.png" join to "/d/img/x.png".
            std::string joined = (fs::path(documentPath_) / *externalRelativeFilename_).lexically_normal().string();
            if (fileExists(joined)) return joined;
        }
    }
    return std::nullopt;
}

std::optional<std::string> EXResource::absoluteFilename() const {
    std::optional<std::string> path;
    if (storageType_ == External)
        path = absoluteExternalFilename();
    else if (absoluteInternalFileExists())
        path = absoluteInternalFilename();
    if (path) return path;
    if (sourceFilename_->empty()) return std::nullopt;
    // The source path is returned without checking that it exists, so a result here does not prove
    // there is a file.
    return *sourceFilename_;
}

bool EXResource::writeInternalResourceFileToDocument() {
    if (storageType_ == External) EXException::raise("External resource cannot be copied into doc wrapper");
    auto internal = absoluteInternalFilename();
    if (documentPath_.empty() || internalFilename_->empty() || !internal) EXException::raise("Unknown document path");
    if (sourceFilename_->empty()) return false;
    std::error_code ec;
    // Compares the files themselves, so a link to the internal file counts as the same file and is
    // not copied onto itself.
    if (fs::exists(*internal, ec) && fs::equivalent(*sourceFilename_, *internal, ec)) return false;
    if (fs::absolute(*sourceFilename_, ec).lexically_normal() == fs::absolute(*internal, ec).lexically_normal()) return false;
    if (!fileExists(*sourceFilename_)) return false;
    // The error is not examined here: if the folder could not be made, the copy below fails and
    // returns false.
    fs::create_directories(fs::path(*internal).parent_path(), ec);
    // The temporary file lies beside its target so that the rename stays within one file system;
    // the process ID keeps two processes from sharing a name.
    const std::string temporary = *internal + ".copying-" + std::to_string(::getpid());
    fs::remove(temporary, ec);
    if (!fs::copy_file(*sourceFilename_, temporary, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(temporary, ec);
        return false;
    }
    // Replaces an existing internal file only once the copy is complete.
    fs::rename(temporary, *internal, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return false;
    }
    return true;
}

void EXResource::updateExternalReferences() {
    externalRelativeFilename_ = ex_sharedString(documentPath_.empty() || sourceFilename_->empty()
                                                    ? std::string()
                                                    : ex_relativePathFrom(*sourceFilename_, documentPath_));
    // Shares the immutable string. Setting a new source later replaces only the source's pointer,
    // so this remembered path stays until the next update.
    externalAbsoluteFilename_ = sourceFilename_;
    externalAlias_ = plat::KZAlias::aliasWithPath(*sourceFilename_, documentPath_);
}

void EXResource::reanchorSource() {
    // Since absoluteFilename() falls back on the source, a resource that is not found keeps its
    // source path.
    if (auto path = absoluteFilename()) sourceFilename_ = ex_sharedString(*path);
}

void EXResource::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(ex_archiveValueOfString(sourceFilename_), "EX_sourceFilename");
    coder.encodeInt32(storageType_, "EX_storageType");
    coder.encodeObject(ex_archiveValueOfString(internalFilename_), "EX_internalFilename");
    coder.encodeObject(ex_archiveValueOfString(internalSubpath_), "EX_internalSubpath");
    coder.encodeObject(ex_archiveValueOfString(externalAbsoluteFilename_), "EX_externalAbsoluteFilename");
    coder.encodeObject(ex_archiveValueOfString(externalRelativeFilename_), "EX_externalRelativeFilename");
    coder.encodeObject(externalAlias_, "EX_externalAlias");
}

void EXResource::initWithCoder(plat::KeyedUnarchiver& coder) {
    sourceFilename_ = ex_decodeSharedString(coder, "EX_sourceFilename");
    // The value is not checked. With anything but 0 or 1, absoluteInternalFilename() gives none
    // and absoluteFilename() ends at the source path.
    storageType_ = coder.decodeInt32("EX_storageType");
    internalFilename_ = ex_decodeSharedString(coder, "EX_internalFilename");
    internalSubpath_ = ex_decodeSharedString(coder, "EX_internalSubpath");
    externalAbsoluteFilename_ = ex_decodeSharedString(coder, "EX_externalAbsoluteFilename");
    externalRelativeFilename_ = ex_decodeSharedString(coder, "EX_externalRelativeFilename");
    externalAlias_ = coder.decodeObjectOf<plat::KZAlias>("EX_externalAlias");
}
