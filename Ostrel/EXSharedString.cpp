#include "Ostrel/EXSharedString.h"

EXSharedString ex_sharedString(std::string text) {
    if (text.empty())
        return ex_emptySharedString();
    return std::make_shared<const std::string>(std::move(text));
}

const EXSharedString& ex_emptySharedString() {
    static const EXSharedString empty = std::make_shared<const std::string>();
    return empty;
}

EXSharedString ex_decodeSharedString(plat::KeyedUnarchiver& coder, const std::string& key) {
    const plat::ArchiveValue v = coder.decodeObject(key);
    if (const auto* s = std::get_if<plat::ArchiveValue::String>(&v.value); s && *s)
        return *s;
    return ex_emptySharedString();
}

plat::ArchiveValue ex_archiveValueOfString(const EXSharedString& text) {
    plat::ArchiveValue v;
    if (text)
        v.value = text;
    return v;
}
