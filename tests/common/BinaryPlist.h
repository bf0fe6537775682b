// The binary form of a property list, written by libplist, for tests that read both forms.
// libplist's binary writer stores equal strings once: a tree that holds one text at several
// places gives a list that names one string object from all of them (as the archiver does).
#pragma once

#include "platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdint>
#include <vector>

namespace tarvix_test {

inline plist_t libplistTree(const plat::PlistNode& n) {
    switch (n.type) {
    case plat::PlistType::Dictionary: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, value] : n.entries) plist_dict_set_item(dict, key.c_str(), libplistTree(*value));
        return dict;
    }
    case plat::PlistType::Array: {
        plist_t array = plist_new_array();
        for (const auto& item : n.items) plist_array_append_item(array, libplistTree(*item));
        return array;
    }
    case plat::PlistType::Uid: return plist_new_uid(n.uidValue());
    case plat::PlistType::Integer: return plist_new_uint(uint64_t(n.integer));
    case plat::PlistType::Real: return plist_new_real(n.real);
    case plat::PlistType::Boolean: return plist_new_bool(n.boolean);
    case plat::PlistType::Data: {
        std::vector<uint8_t> bytes;
        n.dataBytes(bytes);
        return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    default: return plist_new_string(n.text.c_str());
    }
}

inline std::vector<uint8_t> binaryOf(const plat::PlistNode& tree) {
    plist_t root = libplistTree(tree);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bin, &length);
    plist_free(root);
    std::vector<uint8_t> out(bin, bin + length);
    plist_to_bin_free(bin);
    return out;
}

// The binary form of an XML property list (empty when it does not parse).
inline std::vector<uint8_t> binaryForm(const std::vector<uint8_t>& xml) {
    plat::PlistNodePtr tree = plat::plistParse(xml.data(), xml.size(), nullptr);
    return tree ? binaryOf(*tree) : std::vector<uint8_t>{};
}

}  // namespace tarvix_test
