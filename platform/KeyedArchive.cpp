#include "platform/KeyedArchive.h"

#include "platform/EXException.h"

#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace plat {

namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr uint64_t kArchiveVersion = 100000;
constexpr const char* kUIDKey = "CF$UID";

// Objects nested inside each other (an object's key holding an object holding ...) at most.
// Decoding refuses deeper archives as damaged, and encoding refuses to write what could not be
// read back.  Each level costs about 1 KB of stack (ours plus the class's own coder method), so
// 1000 levels stay far inside a worker thread's stack; no document nests its objects that deep.
constexpr int kMaxNesting = 1000;

struct PlistFree {
    void operator()(void* node) const {
        if (node) plist_free(static_cast<plist_t>(node));
    }
};
using PlistOwner = std::unique_ptr<void, PlistFree>;

// Keys beginning with '$' are reserved for the archive's own entries ("$class"); a caller's key
// that begins with '$' is stored with one more '$' in front.
std::string storedKey(const std::string& key) {
    return !key.empty() && key[0] == '$' ? "$" + key : key;
}

bool isBuiltinArray(const std::string& name) { return name == "NSArray" || name == "NSMutableArray"; }
bool isBuiltinDictionary(const std::string& name) {
    return name == "NSDictionary" || name == "NSMutableDictionary";
}

[[noreturn]] void refuseArchive(const std::string& reason) {
    EXException::raise(NSInvalidArgumentException, reason);
}
[[noreturn]] void refuseDecode(const std::string& reason) {
    EXException::raise(NSInvalidUnarchiveOperationException, reason);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, KeyedUnarchiver::Factory> factories;
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ArchiveValue

CodablePtr ArchiveValue::object() const {
    if (auto p = std::get_if<CodablePtr>(&value)) return *p;
    return nullptr;
}

const ArchiveArray* ArchiveValue::array() const {
    auto p = std::get_if<std::shared_ptr<ArchiveArray>>(&value);
    return p ? p->get() : nullptr;
}

const ArchiveDictionary* ArchiveValue::dictionary() const {
    auto p = std::get_if<std::shared_ptr<ArchiveDictionary>>(&value);
    return p ? p->get() : nullptr;
}

int64_t ArchiveValue::integer() const {
    if (auto b = std::get_if<bool>(&value)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&value)) return *i;
    if (auto r = std::get_if<double>(&value)) {
        // Truncation toward zero, saturating; NaN reads as 0.
        if (std::isnan(*r)) return 0;
        if (*r >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (*r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return int64_t(*r);
    }
    return 0;
}

double ArchiveValue::real() const {
    if (auto b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<int64_t>(&value)) return double(*i);
    if (auto r = std::get_if<double>(&value)) return *r;
    return 0.0;
}

bool ArchiveValue::boolean() const {
    if (auto b = std::get_if<bool>(&value)) return *b;
    if (auto i = std::get_if<int64_t>(&value)) return *i != 0;
    if (auto r = std::get_if<double>(&value)) return *r != 0.0;
    return false;
}

// ---------------------------------------------------------------------------------------------
// KeyedArchiver

struct KeyedArchiver::Impl {
    KeyedArchiver* self = nullptr;

    // Owned nodes until finishEncoding moves them into the archive.  objects[0] is "$null".
    std::vector<plist_t> objects;
    plist_t top = nullptr;
    std::vector<plist_t> current;  // dictionaries being filled; front() is "$top"

    std::unordered_map<const void*, uint64_t> uidByIdentity;  // objects, arrays, dictionaries
    std::unordered_map<std::string, uint64_t> uidByValue;     // strings and numbers, tagged
    std::unordered_map<std::string, uint64_t> uidByClass;
    // Keeps every archived object alive so that no address is reused for another object while
    // the archive is built (identity is the address).
    std::vector<std::shared_ptr<const void>> retained;
    // Conditional references: (dictionary, stored key) -> object, resolved by finishEncoding.
    std::map<std::pair<plist_t, std::string>, const void*> conditionals;

    int depth = 0;        // containers being encoded inside each other
    bool broken = false;  // an encodeWithCoder threw: the archive would miss data
    std::optional<std::vector<uint8_t>> finished;

    ~Impl() {
        for (plist_t node : objects)
            if (node) plist_free(node);
        if (top) plist_free(top);
    }

    void checkOpen() const {
        if (finished || current.empty())
            EXException::raise(NSInternalInconsistencyException,
                               "the archiver has finished encoding");
    }

    // Stores `node` (taking it over, also when this throws) under the key of the current object.
    void set(const std::string& key, plist_t node) {
        if (finished || current.empty()) plist_free(node);
        checkOpen();
        plist_t dict = current.back();
        std::string k = storedKey(key);
        conditionals.erase({dict, k});
        plist_dict_set_item(dict, k.c_str(), node);
    }

    uint64_t reserve(plist_t node) {
        objects.push_back(node);
        return objects.size() - 1;
    }

    uint64_t valueUid(std::string tag, plist_t (*make)(const ArchiveValue&), const ArchiveValue& v) {
        auto it = uidByValue.find(tag);
        if (it != uidByValue.end()) return it->second;
        uint64_t uid = reserve(make(v));
        uidByValue.emplace(std::move(tag), uid);
        return uid;
    }

    uint64_t classUid(const Codable& object) {
        std::string name = object.archiveClassName();
        auto it = uidByClass.find(name);
        if (it != uidByClass.end()) return it->second;
        std::vector<std::string> hierarchy = object.archiveClassHierarchy();
        if (hierarchy.empty()) hierarchy = {name, "NSObject"};
        return classUid(name, hierarchy);
    }

    uint64_t classUid(const std::string& name, const std::vector<std::string>& hierarchy) {
        auto it = uidByClass.find(name);
        if (it != uidByClass.end()) return it->second;
        plist_t dict = plist_new_dict();
        uint64_t uid = reserve(dict);
        plist_t classes = plist_new_array();
        plist_dict_set_item(dict, "$classes", classes);
        for (const auto& c : hierarchy) plist_array_append_item(classes, plist_new_string(c.c_str()));
        plist_dict_set_item(dict, "$classname", plist_new_string(name.c_str()));
        uidByClass.emplace(name, uid);
        return uid;
    }

    // A fresh dictionary object for `identity`, registered before its contents are encoded so
    // that references back to it (cycles) find its UID.
    uint64_t beginObject(const void* identity, std::shared_ptr<const void> keepAlive, plist_t* dict) {
        if (depth >= kMaxNesting)
            EXException::raise(NSInvalidArgumentException, "objects are nested deeper than " +
                                                               std::to_string(kMaxNesting) + " levels");
        *dict = plist_new_dict();
        uint64_t uid = reserve(*dict);
        uidByIdentity.emplace(identity, uid);
        retained.push_back(std::move(keepAlive));
        return uid;
    }

    uint64_t encodeCodable(const CodablePtr& object) {
        auto it = uidByIdentity.find(object.get());
        if (it != uidByIdentity.end()) return it->second;
        plist_t dict;
        uint64_t uid = beginObject(object.get(), object, &dict);
        Nesting nest(depth);
        current.push_back(dict);
        try {
            object->encodeWithCoder(*self);
        } catch (...) {
            current.pop_back();
            broken = true;
            throw;
        }
        current.pop_back();
        plist_dict_set_item(dict, "$class", plist_new_uid(classUid(*object)));
        return uid;
    }

    uint64_t encodeArray(const std::shared_ptr<ArchiveArray>& array) {
        auto it = uidByIdentity.find(array.get());
        if (it != uidByIdentity.end()) return it->second;
        plist_t dict;
        uint64_t uid = beginObject(array.get(), array, &dict);
        Nesting nest(depth);
        plist_t items = plist_new_array();
        plist_dict_set_item(dict, "NS.objects", items);
        for (const auto& element : *array) plist_array_append_item(items, plist_new_uid(encodeValue(element)));
        plist_dict_set_item(dict, "$class", plist_new_uid(classUid("NSArray", {"NSArray", "NSObject"})));
        return uid;
    }

    uint64_t encodeDictionary(const std::shared_ptr<ArchiveDictionary>& dictionary) {
        auto it = uidByIdentity.find(dictionary.get());
        if (it != uidByIdentity.end()) return it->second;
        plist_t dict;
        uint64_t uid = beginObject(dictionary.get(), dictionary, &dict);
        Nesting nest(depth);
        plist_t keys = plist_new_array();
        plist_t values = plist_new_array();
        plist_dict_set_item(dict, "NS.keys", keys);
        plist_dict_set_item(dict, "NS.objects", values);
        for (const auto& [k, v] : *dictionary) {
            plist_array_append_item(keys, plist_new_uid(encodeValue(k)));
            plist_array_append_item(values, plist_new_uid(encodeValue(v)));
        }
        plist_dict_set_item(dict, "$class",
                            plist_new_uid(classUid("NSDictionary", {"NSDictionary", "NSObject"})));
        return uid;
    }

    // One level deeper while a container's contents are encoded.
    struct Nesting {
        int& depth;
        explicit Nesting(int& d) : depth(d) { ++depth; }
        ~Nesting() { --depth; }
    };

    // The UID of the value in "$objects" (0, "$null", for nil).
    uint64_t encodeValue(const ArchiveValue& v) {
        const auto& s = v.value;
        if (auto b = std::get_if<bool>(&s))
            return valueUid(*b ? "b1" : "b0", [](const ArchiveValue& x) {
                return plist_new_bool(std::get<bool>(x.value)); }, v);
        if (auto i = std::get_if<int64_t>(&s))
            return valueUid("i" + std::to_string(*i), [](const ArchiveValue& x) {
                return plist_new_uint(uint64_t(std::get<int64_t>(x.value))); }, v);
        if (auto r = std::get_if<double>(&s)) {
            // Keyed by bit pattern: -0.0 and 0.0 stay distinct, NaN equals itself.
            std::string tag(1 + sizeof(double), 'r');
            std::memcpy(tag.data() + 1, r, sizeof(double));
            return valueUid(std::move(tag), [](const ArchiveValue& x) {
                return plist_new_real(std::get<double>(x.value)); }, v);
        }
        if (auto str = std::get_if<std::string>(&s)) {
            // A property-list string ends at its first NUL: refuse rather than cut it short.
            if (str->find('\0') != std::string::npos)
                EXException::raise(NSInvalidArgumentException, "a string to archive contains a NUL character");
            return valueUid("s" + *str, [](const ArchiveValue& x) {
                const auto& text = std::get<std::string>(x.value);
                return plist_new_string(text.c_str()); }, v);
        }
        if (auto data = std::get_if<std::vector<uint8_t>>(&s))
            // Byte blocks carry no identity and may be large: stored once per reference.
            return reserve(plist_new_data(reinterpret_cast<const char*>(data->data()), data->size()));
        if (auto o = std::get_if<CodablePtr>(&s)) return *o ? encodeCodable(*o) : 0;
        if (auto a = std::get_if<std::shared_ptr<ArchiveArray>>(&s)) return *a ? encodeArray(*a) : 0;
        if (auto d = std::get_if<std::shared_ptr<ArchiveDictionary>>(&s)) return *d ? encodeDictionary(*d) : 0;
        return 0;
    }
};

KeyedArchiver::KeyedArchiver() : d_(std::make_unique<Impl>()) {
    d_->self = this;
    d_->objects.push_back(plist_new_string("$null"));
    d_->top = plist_new_dict();
    d_->current.push_back(d_->top);
}

KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::encodeBool(bool value, const std::string& key) { d_->set(key, plist_new_bool(value)); }
void KeyedArchiver::encodeInt32(int32_t value, const std::string& key) {
    d_->set(key, plist_new_uint(uint64_t(int64_t(value))));
}
void KeyedArchiver::encodeInt64(int64_t value, const std::string& key) {
    d_->set(key, plist_new_uint(uint64_t(value)));
}
void KeyedArchiver::encodeFloat(float value, const std::string& key) { d_->set(key, plist_new_real(value)); }
void KeyedArchiver::encodeDouble(double value, const std::string& key) { d_->set(key, plist_new_real(value)); }
void KeyedArchiver::encodeBytes(const void* bytes, size_t length, const std::string& key) {
    d_->set(key, plist_new_data(static_cast<const char*>(bytes), bytes ? length : 0));
}

void KeyedArchiver::encodeObject(const ArchiveValue& value, const std::string& key) {
    d_->checkOpen();
    // The value is encoded before the reference is stored: the current dictionary does not
    // change while the object's own keys are written (they go into its own dictionary).
    uint64_t uid;
    try {
        uid = d_->encodeValue(value);
    } catch (...) {
        d_->broken = true;  // a container may be half written
        throw;
    }
    d_->set(key, plist_new_uid(uid));
}

void KeyedArchiver::encodeConditionalObject(const CodablePtr& object, const std::string& key) {
    d_->checkOpen();
    if (!object) {
        d_->set(key, plist_new_uid(0));
        return;
    }
    auto it = d_->uidByIdentity.find(object.get());
    if (it != d_->uidByIdentity.end()) {
        d_->set(key, plist_new_uid(it->second));
        return;
    }
    // Unknown so far: "$null" unless the object is archived unconditionally later on.
    d_->set(key, plist_new_uid(0));
    d_->conditionals[{d_->current.back(), storedKey(key)}] = object.get();
    d_->retained.push_back(object);
}

std::vector<uint8_t> KeyedArchiver::finishEncoding() {
    if (d_->finished) return *d_->finished;
    if (d_->broken)
        EXException::raise(NSInternalInconsistencyException,
                           "an object failed to encode; the archive is incomplete");
    for (const auto& [where, identity] : d_->conditionals) {
        auto it = d_->uidByIdentity.find(identity);
        plist_t node = plist_dict_get_item(where.first, where.second.c_str());
        if (it != d_->uidByIdentity.end() && node) plist_set_uid_val(node, it->second);
    }
    d_->conditionals.clear();

    PlistOwner root(plist_new_dict());
    plist_dict_set_item(root.get(), "$version", plist_new_uint(kArchiveVersion));
    plist_dict_set_item(root.get(), "$archiver", plist_new_string(kArchiverName));
    plist_dict_set_item(root.get(), "$top", d_->top);
    d_->top = nullptr;
    plist_t objects = plist_new_array();
    plist_dict_set_item(root.get(), "$objects", objects);
    for (plist_t& node : d_->objects) {
        plist_array_append_item(objects, node);
        node = nullptr;
    }
    d_->objects.clear();
    d_->current.clear();

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml)
        EXException::raise(NSInternalInconsistencyException, "the property list could not be written");
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(xml), reinterpret_cast<uint8_t*>(xml) + length);
    plist_to_xml_free(xml);
    d_->finished = std::move(bytes);
    d_->retained.clear();
    return *d_->finished;
}

std::vector<uint8_t> KeyedArchiver::archivedData(const ArchiveValue& root, const std::string& key) {
    KeyedArchiver archiver;
    archiver.encodeObject(root, key);
    archiver.finishEncoding();
    return std::move(*archiver.d_->finished);  // the archiver goes: its bytes need no copy
}

// ---------------------------------------------------------------------------------------------
// KeyedUnarchiver

struct KeyedUnarchiver::Impl {
    KeyedUnarchiver* self = nullptr;
    PlistOwner root;
    std::vector<plist_t> objects;  // borrowed from root
    std::vector<plist_t> current;  // dictionaries being read; front() is "$top"
    std::unordered_map<uint64_t, ArchiveValue> decoded;
    std::map<std::string, Factory> classes;
    int depth = 0;

    // --- ownership of the decoded graph (see the header)
    std::unordered_set<uint64_t> inProgress;  // objects and containers whose decoding runs
    std::vector<CodablePtr> decodingObjects;   // the objects among them, outermost first
    std::vector<uint64_t> firstDecoded;        // every decoded reference, in order of first decoding
    std::vector<ArchiveValue> failed;          // objects whose own decoding failed part-way
    struct BackPointer {
        std::weak_ptr<Codable> holder;
        std::weak_ptr<Codable> target;
        std::function<void()> clear;
    };
    std::vector<BackPointer> backPointers;

    ArchiveValue& registerDecoded(uint64_t uid) {
        auto [it, inserted] = decoded.try_emplace(uid);
        if (inserted) firstDecoded.push_back(uid);
        return it->second;
    }

    // Drops every reference the value holds to other decoded values (a failed graph).
    static void release(const ArchiveValue& value) {
        if (auto object = value.object()) {
            object->releaseArchivedReferences();
        } else if (auto array = std::get_if<std::shared_ptr<ArchiveArray>>(&value.value)) {
            if (*array) (*array)->clear();
        } else if (auto dict = std::get_if<std::shared_ptr<ArchiveDictionary>>(&value.value)) {
            if (*dict) (*dict)->clear();
        }
    }

    // Back pointers whose owner is gone are cleared while their holder still lives.
    void clearDanglingBackPointers() {
        std::vector<BackPointer> kept;
        for (BackPointer& b : backPointers) {
            if (!b.target.expired()) {
                kept.push_back(std::move(b));
            } else if (auto holder = b.holder.lock()) {
                b.clear();
            }
        }
        backPointers = std::move(kept);
    }

    // A top-level decode failed: the objects it decoded (from the `mark`th first decoding on)
    // and the objects that failed part-way release their references and are dropped.
    void dropFailedGraph(size_t mark) {
        std::vector<ArchiveValue> dropped = std::move(failed);
        failed.clear();
        for (size_t i = mark; i < firstDecoded.size(); ++i) {
            auto it = decoded.find(firstDecoded[i]);
            if (it == decoded.end()) continue;
            dropped.push_back(std::move(it->second));
            decoded.erase(it);
        }
        firstDecoded.resize(std::min(mark, firstDecoded.size()));
        for (const ArchiveValue& v : dropped) release(v);
        dropped.clear();
        clearDanglingBackPointers();
    }

    ~Impl() {
        for (const ArchiveValue& v : failed) release(v);
        failed.clear();
        decoded.clear();
        clearDanglingBackPointers();
    }

    plist_t lookup(const std::string& key) const {
        return plist_dict_get_item(current.back(), storedKey(key).c_str());
    }

    // A UID node: PLIST_UID (binary archives) or, as XML is parsed back, a dictionary whose only
    // key is "CF$UID".  nullopt for anything else.
    static std::optional<uint64_t> uidOf(plist_t node) {
        if (!node) return std::nullopt;
        uint64_t v = 0;
        if (plist_get_node_type(node) == PLIST_UID) {
            plist_get_uid_val(node, &v);
            return v;
        }
        if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_size(node) == 1) {
            plist_t n = plist_dict_get_item(node, kUIDKey);
            if (n && plist_get_node_type(n) == PLIST_UINT) {
                plist_get_uint_val(n, &v);
                return v;
            }
        }
        return std::nullopt;
    }

    plist_t objectNode(uint64_t uid) const {
        if (uid >= objects.size())
            refuseDecode("reference " + std::to_string(uid) + " is out of range of the archive's " +
                         std::to_string(objects.size()) + " objects");
        return objects[uid];
    }

    std::string classNameOf(uint64_t uid, plist_t dict) const {
        auto classRef = uidOf(plist_dict_get_item(dict, "$class"));
        if (!classRef) refuseDecode("object " + std::to_string(uid) + " has no class");
        plist_t classDict = objectNode(*classRef);
        plist_t name = plist_get_node_type(classDict) == PLIST_DICT
                           ? plist_dict_get_item(classDict, "$classname") : nullptr;
        if (!name || plist_get_node_type(name) != PLIST_STRING)
            refuseDecode("class of object " + std::to_string(uid) + " has no class name");
        return stringValue(name);
    }

    Factory factoryFor(const std::string& name) const {
        auto it = classes.find(name);
        if (it != classes.end()) return it->second;
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto g = r.factories.find(name);
        return g != r.factories.end() ? g->second : Factory{};
    }

    // The elements of an "NS.objects"/"NS.keys" array of the object, each a UID.
    std::vector<uint64_t> references(uint64_t uid, plist_t dict, const char* key,
                                     const std::string& className) const {
        plist_t array = plist_dict_get_item(dict, key);
        if (!array || plist_get_node_type(array) != PLIST_ARRAY)
            refuseDecode(className + " object " + std::to_string(uid) + " has no \"" + key + "\" array");
        std::vector<uint64_t> refs;
        uint32_t n = plist_array_get_size(array);
        refs.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto ref = uidOf(plist_array_get_item(array, i));
            if (!ref)
                refuseDecode(className + " object " + std::to_string(uid) + " has an element that is not a reference");
            refs.push_back(*ref);
        }
        return refs;
    }

    static std::string stringValue(plist_t node) {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        return p ? std::string(p, length) : std::string();
    }
    static std::vector<uint8_t> dataValue(plist_t node) {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>();
    }

    ArchiveValue decodeUid(uint64_t uid) {
        if (uid == 0) return {};
        auto cached = decoded.find(uid);
        if (cached != decoded.end()) {
            // An array or dictionary reached again while its own elements are decoded holds
            // itself: a cycle that no owner could ever break.
            if (!cached->second.object() && inProgress.count(uid))
                refuseDecode("collection " + std::to_string(uid) + " contains itself");
            return cached->second;
        }
        plist_t node = objectNode(uid);
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: return registerDecoded(uid) = ArchiveValue(stringValue(node));
        case PLIST_DATA: return registerDecoded(uid) = ArchiveValue(dataValue(node));
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return registerDecoded(uid) = ArchiveValue(b != 0);
        }
        case PLIST_UINT: {
            uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return registerDecoded(uid) = ArchiveValue(int64_t(v));
        }
        case PLIST_REAL: {
            double v = 0;
            plist_get_real_val(node, &v);
            return registerDecoded(uid) = ArchiveValue(v);
        }
        case PLIST_DICT: break;
        default: refuseDecode("object " + std::to_string(uid) + " has an unsupported type");
        }
        if (uidOf(node)) refuseDecode("object " + std::to_string(uid) + " is a reference, not an object");
        if (depth >= kMaxNesting)
            refuseDecode("objects are nested deeper than " + std::to_string(kMaxNesting) + " levels");
        std::string className = classNameOf(uid, node);

        // One level deeper while the contents are decoded; the object's dictionary becomes the
        // current one for its initWithCoder.  Restored on every exit, exceptions included.
        struct Nesting {
            Impl& d;
            uint64_t uid;
            bool pushed;
            bool isObject;
            Nesting(Impl& impl, uint64_t ref, plist_t dict, CodablePtr object = nullptr)
                : d(impl), uid(ref), pushed(dict != nullptr), isObject(object != nullptr) {
                ++d.depth;
                if (pushed) d.current.push_back(dict);
                d.inProgress.insert(uid);
                if (isObject) d.decodingObjects.push_back(std::move(object));
            }
            ~Nesting() {
                --d.depth;
                if (pushed) d.current.pop_back();
                d.inProgress.erase(uid);
                if (isObject) d.decodingObjects.pop_back();
            }
        };
        try {
            if (isBuiltinArray(className)) {
                auto array = std::make_shared<ArchiveArray>();
                registerDecoded(uid).value = array;  // registered first: a reference to it is a cycle
                Nesting nest(*this, uid, nullptr);
                for (uint64_t ref : references(uid, node, "NS.objects", className)) array->push_back(decodeUid(ref));
                return decoded[uid];
            }
            if (isBuiltinDictionary(className)) {
                auto dict = std::make_shared<ArchiveDictionary>();
                registerDecoded(uid).value = dict;
                Nesting nest(*this, uid, nullptr);
                auto keys = references(uid, node, "NS.keys", className);
                auto values = references(uid, node, "NS.objects", className);
                if (keys.size() != values.size())
                    refuseDecode(className + " object " + std::to_string(uid) + " has " +
                                 std::to_string(keys.size()) + " keys for " + std::to_string(values.size()) + " values");
                for (size_t i = 0; i < keys.size(); ++i) {
                    ArchiveValue k = decodeUid(keys[i]);
                    dict->emplace_back(std::move(k), decodeUid(values[i]));
                }
                return decoded[uid];
            }
            if (className == "NSString" || className == "NSMutableString") {
                plist_t s = plist_dict_get_item(node, "NS.string");
                if (!s || plist_get_node_type(s) != PLIST_STRING)
                    refuseDecode(className + " object " + std::to_string(uid) + " has no \"NS.string\"");
                return registerDecoded(uid) = ArchiveValue(stringValue(s));
            }
            if (className == "NSData" || className == "NSMutableData") {
                plist_t b = plist_dict_get_item(node, "NS.bytes");
                if (!b || plist_get_node_type(b) != PLIST_DATA)
                    refuseDecode(className + " object " + std::to_string(uid) + " has no \"NS.bytes\"");
                return registerDecoded(uid) = ArchiveValue(dataValue(b));
            }
            Factory factory = factoryFor(className);
            CodablePtr object = factory ? factory() : nullptr;
            if (!object) refuseDecode("cannot decode object of class (" + className + ")");
            registerDecoded(uid) = ArchiveValue(object);  // registered before its keys are read (cycles)
            Nesting nest(*this, uid, node, object);
            object->initWithCoder(*self);
            return decoded[uid];
        } catch (...) {
            // A half-decoded object is never handed out by a later read; it releases what it
            // holds once the failed decode is over.
            auto it = decoded.find(uid);
            if (it != decoded.end()) {
                failed.push_back(std::move(it->second));
                decoded.erase(it);
            }
            throw;
        }
    }

    [[noreturn]] static void refuseType(const std::string& key, const char* what) {
        refuseDecode("value for key (" + key + ") is not " + what);
    }
};

KeyedUnarchiver::KeyedUnarchiver(const std::vector<uint8_t>& data) : d_(std::make_unique<Impl>()) {
    d_->self = this;
    if (data.empty()) refuseArchive("the archive is empty");
    if (data.size() > std::numeric_limits<uint32_t>::max())
        refuseArchive("the archive is too large (" + std::to_string(data.size()) + " bytes)");
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &root);
    d_->root.reset(root);
    if (!root) refuseArchive("the archive is not a property list");
    if (plist_get_node_type(root) != PLIST_DICT) refuseArchive("the archive is not a keyed archive (no dictionary)");
    plist_t archiver = plist_dict_get_item(root, "$archiver");
    if (archiver && (plist_get_node_type(archiver) != PLIST_STRING ||
                     Impl::stringValue(archiver) != kArchiverName))
        refuseArchive("the archive was not written by a keyed archiver");
    plist_t version = plist_dict_get_item(root, "$version");
    if (version && plist_get_node_type(version) != PLIST_UINT)
        refuseArchive("the archive's \"$version\" is not an integer");
    plist_t top = plist_dict_get_item(root, "$top");
    if (!top || plist_get_node_type(top) != PLIST_DICT) refuseArchive("the archive has no \"$top\" dictionary");
    plist_t objects = plist_dict_get_item(root, "$objects");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || plist_array_get_size(objects) == 0)
        refuseArchive("the archive has no \"$objects\" array");
    uint32_t n = plist_array_get_size(objects);
    d_->objects.reserve(n);
    for (uint32_t i = 0; i < n; ++i) d_->objects.push_back(plist_array_get_item(objects, i));
    d_->current.push_back(top);
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return d_->lookup(key) != nullptr; }

bool KeyedUnarchiver::decodeBool(const std::string& key) {
    plist_t node = d_->lookup(key);
    if (!node) return false;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: return plist_bool_val_is_true(node);
    case PLIST_UINT: case PLIST_REAL: return decodeDouble(key) != 0.0;
    default: Impl::refuseType(key, "a boolean");
    }
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
    plist_t node = d_->lookup(key);
    if (!node) return 0;
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return int64_t(v);
    }
    case PLIST_BOOLEAN: return plist_bool_val_is_true(node) ? 1 : 0;
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
            refuseDecode("value (" + std::to_string(v) + ") for key (" + key + ") does not fit in a 64-bit integer");
        return int64_t(v);
    }
    default: Impl::refuseType(key, "an integer number");
    }
}

int32_t KeyedUnarchiver::decodeInt32(const std::string& key) {
    int64_t v = decodeInt64(key);
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        refuseDecode("value (" + std::to_string(v) + ") for key (" + key + ") does not fit in a 32-bit integer");
    return int32_t(v);
}

double KeyedUnarchiver::decodeDouble(const std::string& key) {
    plist_t node = d_->lookup(key);
    if (!node) return 0.0;
    switch (plist_get_node_type(node)) {
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v;
    }
    case PLIST_UINT: return double(decodeInt64(key));
    case PLIST_BOOLEAN: return plist_bool_val_is_true(node) ? 1.0 : 0.0;
    default: Impl::refuseType(key, "a real number");
    }
}

float KeyedUnarchiver::decodeFloat(const std::string& key) { return float(decodeDouble(key)); }

std::optional<std::vector<uint8_t>> KeyedUnarchiver::decodeBytes(const std::string& key) {
    plist_t node = d_->lookup(key);
    if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    return Impl::dataValue(node);
}

ArchiveValue KeyedUnarchiver::decodeObject(const std::string& key) {
    plist_t node = d_->lookup(key);
    if (!node) return {};
    auto uid = Impl::uidOf(node);
    if (!uid) Impl::refuseType(key, "an object reference");
    if (!d_->inProgress.empty()) return d_->decodeUid(*uid);
    // A read of the caller's (not an object's own key): when it fails, the graph it built goes.
    const size_t mark = d_->firstDecoded.size();
    try {
        return d_->decodeUid(*uid);
    } catch (...) {
        d_->dropFailedGraph(mark);
        throw;
    }
}

CodablePtr KeyedUnarchiver::decodeBackReference(const std::string& key, std::function<void()> clear) {
    CodablePtr target = decodeObject(key).object();
    if (target && clear && !d_->decodingObjects.empty())
        d_->backPointers.push_back({d_->decodingObjects.back(), target, std::move(clear)});
    return target;
}

std::string KeyedUnarchiver::decodeString(const std::string& key) {
    ArchiveValue v = decodeObject(key);
    const std::string* s = v.string();
    return s ? *s : std::string();
}

void KeyedUnarchiver::registerClass(const std::string& className, Factory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[className] = std::move(factory);
}

void KeyedUnarchiver::setClass(const std::string& className, Factory factory) {
    d_->classes[className] = std::move(factory);
}

ArchiveValue KeyedUnarchiver::unarchivedValue(const std::vector<uint8_t>& data, const std::string& key) {
    KeyedUnarchiver unarchiver(data);
    return unarchiver.decodeObject(key);
}

}  // namespace plat
