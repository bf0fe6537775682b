#include "Ostrel/EXSharedString.h"

#include <map>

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

plat::ArchiveValue ex_archivedListOnce(const plat::KeyedArchiver& coder, std::shared_ptr<const void> list,
                                       const std::function<plat::ArchiveArray()>& make) {
    // The lists met by the archiver at work on this thread; those of an earlier one are
    // forgotten.  An entry keeps its list alive, so no other list takes its address meanwhile;
    // the array made of it lives as long as the archiver.
    struct Made {
        std::shared_ptr<const void> list;
        std::weak_ptr<plat::ArchiveArray> array;
    };
    thread_local const plat::KeyedArchiver* archiver = nullptr;
    thread_local std::map<const void*, Made> made;
    if (archiver != &coder) {
        made.clear();
        archiver = &coder;
    }
    if (!list)
        return plat::ArchiveValue(make());
    Made& entry = made[list.get()];
    plat::ArchiveValue value;
    if (auto array = entry.array.lock()) {
        value.value = std::move(array);
        return value;
    }
    auto array = std::make_shared<plat::ArchiveArray>(make());
    entry = {std::move(list), array};
    value.value = std::move(array);
    coder.keepAlive(value);
    return value;
}
