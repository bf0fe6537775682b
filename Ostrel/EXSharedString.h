// Texts that objects read from an archive and keep (names, formulas, paths): each object keeps
// the archive's own string, which every object that names it shares, and hands that very
// string back when it is archived again.  A document that names one long text from many
// objects so costs what the text costs once, when it is opened and when it is saved.  Lists
// that objects share are archived once in the same way (ex_archivedListOnce).
//
// Any thread; ex_archivedListOnce keeps what one archiver met, per thread.
#pragma once

#include "platform/KeyedArchive.h"

#include <functional>
#include <string>
#include <string_view>

// An immutable text that copies share.  The functions below never give null.
using EXSharedString = plat::ArchiveValue::String;

// A shared string holding `text`.
EXSharedString ex_sharedString(std::string text);
// The one shared empty string.
const EXSharedString& ex_emptySharedString();

// The string under `key` as the unarchiver holds it (the same string for every object that
// names it); the empty string when the key is absent or holds no string.
EXSharedString ex_decodeSharedString(plat::KeyedUnarchiver& coder, const std::string& key);

// An archive value holding `text` itself (nil for null).  The archiver stores a string it has
// met before by identity: encoding it from many objects never copies the text.
plat::ArchiveValue ex_archiveValueOfString(const EXSharedString& text);

// Orders shared strings by their text.  Transparent: a map keyed by shared strings is searched
// with a plain text.
struct EXSharedStringLess {
    using is_transparent = void;
    bool operator()(const EXSharedString& a, const EXSharedString& b) const { return *a < *b; }
    bool operator()(const EXSharedString& a, std::string_view b) const { return std::string_view(*a) < b; }
    bool operator()(std::string_view a, const EXSharedString& b) const { return a < std::string_view(*b); }
};

// The array that archives a list several objects share (`list`, kept alive meanwhile): made by
// `make` once for every object that `coder` archives with that list, so the archive stores the
// list once.  The array itself lives as long as the archiver holds it.
plat::ArchiveValue ex_archivedListOnce(const plat::KeyedArchiver& coder, std::shared_ptr<const void> list,
                                       const std::function<plat::ArchiveArray()>& make);
