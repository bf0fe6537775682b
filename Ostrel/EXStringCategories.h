// Helpers on texts and paths: the user's standard folders, temporary files, four-character codes,
// relative paths, URL encoding and image properties of a file.
//
// Texts and paths are UTF-8 std::string; "" stands for "no path".  No state: any thread.
#pragma once

#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string>

// The user's Movies (XDG videos), Pictures and Desktop folders; the home folder when the
// folder is not known.  The folder is not created.
std::string ex_pathToMoviesFolder();
std::string ex_pathToPicturesFolder();
std::string ex_pathToDesktopFolder();

// "/var/tmp/", or the absolute folder $TARVIX_TEMPORARY_DIR names (with a "/" at its end), where
// a process (a test) is to keep its temporary files elsewhere.  A relative or empty setting is
// ignored.
std::string ex_temporaryDir();

// Creates a new empty file "<ex_temporaryDir()><prefix>XXXXXX.<extension>" (the X replaced by a
// unique suffix) and returns its path.  "" when prefix and extension together take 241 bytes or more
// (the file name would come close to the file system's 255-byte limit), when either holds a "/",
// or when the file cannot be created.
std::string ex_temporaryPathWithPrefix(const std::string& prefix, const std::string& extension);

// The code's four bytes, most significant first, read as Mac OS Roman text ('moov' -> "moov").
std::string ex_stringWithOSType(uint32_t code);

// `path` relative to the folder `base`: ".." for every component of `base` after the components
// both share, then the rest of `path` ("/a/b/c/file" from "/a/x" is "../b/c/file").  The last
// component of `path` is never counted as shared ("/a/b" from "/a/b" is "../b"); "." when nothing
// remains ("/" from "/").  Repeated and trailing slashes are ignored.  An absolute path from a
// relative folder, or a relative one from an absolute folder, is returned unchanged.
std::string ex_relativePathFrom(const std::string& path, const std::string& base);

// The text percent-escaped as UTF-8 for a URL query: everything but letters, digits and
// "-._~!$'()*,;:@/" is escaped, so "?", "=", "&", "+", "%", "#" and the space are
// ("a b&c=d" -> "a%20b%26c%3Dd").
std::string ex_urlEncodedValue(const std::string& text);

// The properties of the first image of the file at `path` (see EXImageProperties.h); nullopt
// when the file is no readable image.
std::optional<QVariantMap> ex_propertiesOfImageFile(const std::string& path);
