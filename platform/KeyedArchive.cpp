#include "platform/KeyedArchive.h"

#include "platform/AllocationCount.h"
#include "platform/EXException.h"
#include "platform/PropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>

namespace plat {

namespace {

constexpr const char* kArchiverName = "NSKeyedArchiver";
constexpr uint64_t kArchiveVersion = 100000;

// Objects nested inside each other (an object's key holding an object holding ...) at most.
// Decoding refuses deeper archives as damaged, and encoding refuses to write what could not be
// read back.  Each level costs about 1 KB of stack (ours plus the class's own coder method), so
// 1000 levels stay far inside a worker thread's stack; no document nests its objects that deep.
constexpr int kMaxNesting = 1000;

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

const std::string* ArchiveValue::string() const {
    auto p = std::get_if<String>(&value);
    return p ? p->get() : nullptr;
}

const std::vector<uint8_t>* ArchiveValue::data() const {
    auto p = std::get_if<Data>(&value);
    return p ? p->get() : nullptr;
}

std::shared_ptr<const void> ArchiveValue::storage() const {
    return std::visit([](const auto& v) -> std::shared_ptr<const void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, String> || std::is_same_v<T, Data> ||
                      std::is_same_v<T, std::shared_ptr<ArchiveArray>> || std::is_same_v<T, std::shared_ptr<ArchiveDictionary>>)
            return v;
        else
            return nullptr;
    }, value);
}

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
    std::vector<ArchiveValue> keptAlive;  // what callers asked to live as long as the archiver

    // The archive being built.  objects[0] is "$null".
    std::vector<PlistNodePtr> objects;
    PlistNodePtr top;
    std::vector<PlistNode*> current;  // dictionaries being filled; front() is "$top"

    // What has been archived, by address: objects, arrays, dictionaries, strings and blocks.
    // Nothing is kept alive for it (a value that a class makes afresh in each encodeWithCoder
    // goes when the class lets it go): an entry counts only while its value lives, so that an
    // address taken over by another value is never mistaken for the one archived before.
    // A value given through a pointer that owns nothing (an aliasing pointer with no owner, as
    // a back pointer to an owner is passed) lives as long as its owner says: its address
    // counts for the whole archive, as the value's identity.
    struct Known {
        std::weak_ptr<const void> alive;
        uint64_t uid = 0;
        bool owned = false;
        bool live() const { return !owned || !alive.expired(); }
        // The value archived under this entry is `object` (at the same address).
        bool is(const std::weak_ptr<const void>& object, bool objectOwned) const {
            return !owned || !objectOwned || (!alive.owner_before(object) && !object.owner_before(alive));
        }
    };
    std::unordered_map<const void*, Known> uidByIdentity;
    // Strings by their text, the key a view of the text of the archive's own node (equal
    // strings are stored once); numbers by a short tag of kind and value.
    std::unordered_map<std::string_view, uint64_t> uidByText;
    std::unordered_map<std::string, uint64_t> uidByValue;
    std::unordered_map<std::string, uint64_t> uidByClass;
    // Conditional references: (dictionary, stored key) -> object, resolved by finishEncoding.
    struct Conditional {
        const void* address = nullptr;
        std::weak_ptr<const void> object;
        bool owned = false;
    };
    std::map<std::pair<PlistNode*, std::string>, Conditional> conditionals;

    int depth = 0;        // containers being encoded inside each other
    bool broken = false;  // an encodeWithCoder threw: the archive would miss data
    PlistNodePtr tree;                              // the finished archive
    std::optional<std::vector<uint8_t>> finished;  // its bytes, once asked for

    // What encoding really allocates on this thread, from the first value encoded to the end
    // (the classes' encodeWithCoder included), against what the archive's text takes: at least
    // `produced` bytes, counted as the tree is built (each node at least kNodeText bytes of
    // markup, a string its text, a block its base64 text).  An honest archive takes about ten
    // times its text while it is built (a node of the tree is some 170 bytes for the 20 bytes
    // of its markup) and once more while it is written, far inside kPlistMaxExpansion times;
    // a class that keeps a copy of what it archives, object after object (one long string
    // stored once and copied for each), passes it, and the archive is refused at the next
    // outermost object done, or at the finish (NSInvalidArgumentException), instead of taking
    // the memory of the machine.
    std::optional<AllocationScope> allocations;
    uint64_t produced = 0;
    int objectsInProgress = 0;  // objects whose encodeWithCoder runs
    static constexpr uint64_t kNodeText = 16;

    void startCounting() {
        if (!allocations) allocations.emplace();
    }

    void checkMemory() {
        if (!allocations) return;
        const uint64_t bound = plistExpansionBudget(size_t(produced));
        if (allocations->peakBytes() > bound) {
            broken = true;
            refuseArchive("encoding the archive took more than " + std::to_string(kPlistMaxExpansion) +
                          " times its size (" + std::to_string(allocations->peakBytes() >> 20) + " MB for an archive of " +
                          std::to_string(produced >> 10) + " KB)");
        }
    }

    void countNode(const PlistNode& node, size_t keyBytes = 0) {
        produced += kNodeText + keyBytes + node.text.size() + node.bytes.size() / 3 * 4;
    }

    void checkOpen() const {
        if (tree || current.empty())
            EXException::raise(NSInternalInconsistencyException,
                               "the archiver has finished encoding");
    }

    // Stores `node` under the key of the current object.
    void set(const std::string& key, PlistNodePtr node) {
        checkOpen();
        startCounting();
        PlistNode* dict = current.back();
        std::string k = storedKey(key);
        conditionals.erase({dict, k});
        countNode(*node, k.size());
        dict->set(std::move(k), std::move(node));
    }

    uint64_t reserve(PlistNodePtr node) {
        countNode(*node);
        objects.push_back(std::move(node));
        return objects.size() - 1;
    }

    // The UID under which the value at `address` was archived, while that value lives.
    std::optional<uint64_t> knownUid(const void* address) const {
        auto it = uidByIdentity.find(address);
        if (it == uidByIdentity.end() || !it->second.live()) return std::nullopt;
        return it->second.uid;
    }
    void remember(const std::shared_ptr<const void>& value, uint64_t uid) {
        uidByIdentity.insert_or_assign(value.get(), Known{value, uid, value.use_count() > 0});
    }
    // An item of an "NS.objects" or "NS.keys" array.
    void appendReference(PlistNode* array, uint64_t uid) {
        produced += kNodeText;
        array->items.push_back(PlistNode::uid(uid));
    }

    uint64_t valueUid(std::string tag, PlistNodePtr (*make)(const ArchiveValue&), const ArchiveValue& v) {
        auto it = uidByValue.find(tag);
        if (it != uidByValue.end()) return it->second;
        uint64_t uid = reserve(make(v));
        uidByValue.emplace(std::move(tag), uid);
        return uid;
    }

    // The UID of a string or byte block, stored by `store` the first time its storage is met.
    template <class Store> uint64_t sharedUid(const ArchiveValue& v, Store store) {
        std::shared_ptr<const void> storage = v.storage();
        if (auto uid = knownUid(storage.get())) return *uid;
        const uint64_t uid = store();
        remember(storage, uid);
        return uid;
    }

    // The UID of a string of this text: the one stored before, else a new one.  Looked up by a
    // hash of the text and compared with the stored text on a hit; no copy of it is made but the
    // node's own.
    uint64_t textUid(const std::string& text) {
        // A property-list string ends at its first NUL: refuse rather than cut it short.
        if (text.find('\0') != std::string::npos)
            EXException::raise(NSInvalidArgumentException, "a string to archive contains a NUL character");
        auto it = uidByText.find(std::string_view(text));
        if (it != uidByText.end()) return it->second;
        PlistNodePtr node = PlistNode::string(text);
        const std::string_view key = node->text;  // stays put: the node lives as long as the archive
        const uint64_t uid = reserve(std::move(node));
        uidByText.emplace(key, uid);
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
        auto dict = PlistNode::dictionary();
        PlistNode* classes = dict->set("$classes", PlistNode::array());
        for (const auto& c : hierarchy) classes->items.push_back(PlistNode::string(c));
        dict->set("$classname", PlistNode::string(name));
        uint64_t uid = reserve(std::move(dict));
        uidByClass.emplace(name, uid);
        return uid;
    }

    // A fresh dictionary object for `identity`, registered before its contents are encoded so
    // that references back to it (cycles) find its UID.
    uint64_t beginObject(const std::shared_ptr<const void>& identity, PlistNode** dict) {
        if (depth >= kMaxNesting)
            EXException::raise(NSInvalidArgumentException, "objects are nested deeper than " +
                                                               std::to_string(kMaxNesting) + " levels");
        auto node = PlistNode::dictionary();
        *dict = node.get();
        uint64_t uid = reserve(std::move(node));
        remember(identity, uid);
        return uid;
    }

    // Sets a member of an object's dictionary that the archiver itself names.
    void setMember(PlistNode* dict, const char* key, PlistNodePtr node) {
        countNode(*node, std::strlen(key));
        dict->set(key, std::move(node));
    }

    uint64_t encodeCodable(const CodablePtr& object) {
        if (auto known = knownUid(object.get())) return *known;
        PlistNode* dict;
        uint64_t uid = beginObject(object, &dict);
        Nesting nest(depth);
        current.push_back(dict);
        ++objectsInProgress;
        try {
            object->encodeWithCoder(*self);
        } catch (...) {
            current.pop_back();
            --objectsInProgress;
            broken = true;
            throw;
        }
        current.pop_back();
        --objectsInProgress;
        setMember(dict, "$class", PlistNode::uid(classUid(*object)));
        // What the object's encodeWithCoder made is counted now.  Not for an object inside
        // another one's encodeWithCoder: the outer object may still hold a value it made to
        // archive (its Qt data as a std::string) and has not stored yet; it is counted when the
        // outer object is done.
        if (objectsInProgress == 0) checkMemory();
        return uid;
    }

    uint64_t encodeArray(const std::shared_ptr<ArchiveArray>& array) {
        if (auto known = knownUid(array.get())) return *known;
        PlistNode* dict;
        uint64_t uid = beginObject(array, &dict);
        Nesting nest(depth);
        PlistNode* items = dict->set("NS.objects", PlistNode::array());
        items->items.reserve(array->size());
        for (const auto& element : *array) appendReference(items, encodeValue(element));
        setMember(dict, "$class", PlistNode::uid(classUid("NSArray", {"NSArray", "NSObject"})));
        return uid;
    }

    uint64_t encodeDictionary(const std::shared_ptr<ArchiveDictionary>& dictionary) {
        if (auto known = knownUid(dictionary.get())) return *known;
        PlistNode* dict;
        uint64_t uid = beginObject(dictionary, &dict);
        Nesting nest(depth);
        PlistNode* keys = dict->set("NS.keys", PlistNode::array());
        PlistNode* values = dict->set("NS.objects", PlistNode::array());
        for (const auto& [k, v] : *dictionary) {
            appendReference(keys, encodeValue(k));
            appendReference(values, encodeValue(v));
        }
        setMember(dict, "$class", PlistNode::uid(classUid("NSDictionary", {"NSDictionary", "NSObject"})));
        return uid;
    }

    // Builds the archive's tree (once).
    void finishTree() {
        if (broken)
            EXException::raise(NSInternalInconsistencyException,
                               "an object failed to encode; the archive is incomplete");
        if (tree) return;
        for (const auto& [where, target] : conditionals) {
            // Archived unconditionally when the archive holds that very object (not another
            // one that took its address after it went).
            auto it = uidByIdentity.find(target.address);
            if (it == uidByIdentity.end() || !it->second.is(target.object, target.owned)) continue;
            PlistNode* node = where.first->find(where.second);
            if (node && node->type == PlistType::Uid) node->integer = int64_t(it->second.uid);
        }
        conditionals.clear();

        tree = PlistNode::dictionary();
        tree->set("$version", PlistNode::integer_(int64_t(kArchiveVersion)));
        tree->set("$archiver", PlistNode::string(kArchiverName));
        tree->set("$top", std::move(top));
        PlistNode* list = tree->set("$objects", PlistNode::array());
        list->items = std::move(objects);
        objects.clear();
        current.clear();
        uidByIdentity.clear();
        uidByText.clear();  // (its keys are views into the tree, which the writing may drop)
    }

    // Builds the archive's bytes (once).
    void finish() {
        if (finished) return;
        startCounting();
        finishTree();
        finished = plistToXml(*tree);
        tree = PlistNode::dictionary();  // the bytes stand for it from now on
        produced = std::max<uint64_t>(produced, finished->size());
        try {
            checkMemory();
        } catch (...) {
            finished.reset();  // refused: never handed out
            throw;
        }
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
                return PlistNode::boolean_(std::get<bool>(x.value)); }, v);
        if (auto i = std::get_if<int64_t>(&s))
            return valueUid("i" + std::to_string(*i), [](const ArchiveValue& x) {
                return PlistNode::integer_(std::get<int64_t>(x.value)); }, v);
        if (auto r = std::get_if<double>(&s)) {
            // Keyed by bit pattern: -0.0 and 0.0 stay distinct, NaN equals itself.
            std::string tag(1 + sizeof(double), 'r');
            std::memcpy(tag.data() + 1, r, sizeof(double));
            return valueUid(std::move(tag), [](const ArchiveValue& x) {
                return PlistNode::real_(std::get<double>(x.value)); }, v);
        }
        if (auto str = v.string())
            // A string that several values share is looked up once by its storage, then by
            // its text (equal strings are stored once).
            return sharedUid(v, [&] { return textUid(*str); });
        if (auto data = v.data())
            // Byte blocks may be large and are not compared: stored once per block.
            return sharedUid(v, [&] { return reserve(PlistNode::data(*data)); });
        if (auto o = std::get_if<CodablePtr>(&s)) return *o ? encodeCodable(*o) : 0;
        if (auto a = std::get_if<std::shared_ptr<ArchiveArray>>(&s)) return *a ? encodeArray(*a) : 0;
        if (auto d = std::get_if<std::shared_ptr<ArchiveDictionary>>(&s)) return *d ? encodeDictionary(*d) : 0;
        return 0;
    }
};

KeyedArchiver::KeyedArchiver() : d_(std::make_unique<Impl>()) {
    d_->self = this;
    d_->objects.push_back(PlistNode::string("$null"));
    d_->top = PlistNode::dictionary();
    d_->current.push_back(d_->top.get());
}

KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::encodeBool(bool value, const std::string& key) { d_->set(key, PlistNode::boolean_(value)); }
void KeyedArchiver::encodeInt32(int32_t value, const std::string& key) { d_->set(key, PlistNode::integer_(value)); }
void KeyedArchiver::encodeInt64(int64_t value, const std::string& key) { d_->set(key, PlistNode::integer_(value)); }
void KeyedArchiver::encodeFloat(float value, const std::string& key) { d_->set(key, PlistNode::real_(value)); }
void KeyedArchiver::encodeDouble(double value, const std::string& key) { d_->set(key, PlistNode::real_(value)); }
void KeyedArchiver::encodeBytes(const void* bytes, size_t length, const std::string& key) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    d_->set(key, PlistNode::data(p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>()));
}
void KeyedArchiver::encodeBytes(std::vector<uint8_t>&& bytes, const std::string& key) {
    d_->set(key, PlistNode::data(std::move(bytes)));
}

void KeyedArchiver::encodeObject(const ArchiveValue& value, const std::string& key) {
    d_->checkOpen();
    d_->startCounting();
    // The value is encoded before the reference is stored: the current dictionary does not
    // change while the object's own keys are written (they go into its own dictionary).
    uint64_t uid;
    try {
        uid = d_->encodeValue(value);
    } catch (...) {
        d_->broken = true;  // a container may be half written
        throw;
    }
    d_->set(key, PlistNode::uid(uid));
    if (d_->objectsInProgress == 0) d_->checkMemory();
}

void KeyedArchiver::encodeConditionalObject(const CodablePtr& object, const std::string& key) {
    d_->checkOpen();
    if (!object) {
        d_->set(key, PlistNode::uid(0));
        return;
    }
    if (auto known = d_->knownUid(object.get())) {
        d_->set(key, PlistNode::uid(*known));
        return;
    }
    // Unknown so far: "$null" unless the object is archived unconditionally later on.
    d_->set(key, PlistNode::uid(0));
    d_->conditionals[{d_->current.back(), storedKey(key)}] = Impl::Conditional{object.get(), object, object.use_count() > 0};
}

std::vector<uint8_t> KeyedArchiver::finishEncoding() {
    d_->finish();
    return *d_->finished;
}

bool KeyedArchiver::finishEncoding(const ArchiveSink& sink) {
    if (d_->finished) return sink(d_->finished->data(), d_->finished->size());
    d_->startCounting();
    d_->finishTree();
    const bool written = plistWriteXml(*d_->tree, sink);
    d_->checkMemory();  // (the sink has the text: the caller's save fails on the exception)
    return written;
}

void KeyedArchiver::keepAlive(const ArchiveValue& value) const { d_->keptAlive.push_back(value); }

std::vector<uint8_t> KeyedArchiver::archivedData(const ArchiveValue& root, const std::string& key) {
    KeyedArchiver archiver;
    archiver.encodeObject(root, key);
    archiver.d_->finish();
    return std::move(*archiver.d_->finished);  // the archiver goes: its bytes need no copy
}

// ---------------------------------------------------------------------------------------------
// KeyedUnarchiver

struct KeyedUnarchiver::Impl {
    // What opening the archive really allocates on this thread, from the parse to the last
    // object decoded (the classes' initWithCoder included): past memoryBound, the archive is
    // refused at the next safe point (a value handed out, an object done), so that a class that
    // copies what it reads is stopped near the bound, not at the end of the machine's memory.
    AllocationScope allocations;
    uint64_t memoryBound = 0;
    uint64_t reserved = 0;  // what decoders charged before making it (reserve)

    KeyedUnarchiver* self = nullptr;
    // The archive's bytes, which the tree's byte blocks point into: held or kept alive.
    std::vector<uint8_t> source;
    std::vector<uint8_t> bytesRead;  // the last block read in place from its text
    std::shared_ptr<const void> sourceOwner;
    PlistNodePtr root;
    std::vector<const PlistNode*> objects;  // borrowed from root
    std::vector<const PlistNode*> current;  // dictionaries being read; front() is "$top"
    std::unordered_map<uint64_t, ArchiveValue> decoded;
    std::map<std::string, Factory> classes;
    int depth = 0;
    // Bytes still allowed to be handed out.  A value named from many places is decoded once and
    // shared, and so is what a caller makes of it through convertedOnce; but a caller may still
    // copy what it is given into each place (an object keeping its own std::string), and the
    // references of a binary list are a byte or two: every value handed out costs what such a
    // copy of it would take, so that no caller's copies pass the bound.
    uint64_t copyBudget = 0;
    struct Cost {
        uint64_t bytes = 0;  // the value with everything it holds, as copied
        int height = 0;      // collections nested inside each other in it (0: none)
    };
    // An object (shared by identity, never copied), a number or nil costs one value; a string or
    // byte block its bytes more; a collection its own storage and its elements' costs more.
    static constexpr uint64_t kValueCost = sizeof(ArchiveValue);
    std::unordered_map<uint64_t, Cost> costs;  // of the strings, blocks and collections decoded
    // The first reference decoded of each string, block and collection, by what it holds (its
    // text node, or its elements' and keys' arrays): a binary list may name one node from many
    // references, and they all get the value decoded first.  Only a node that the list names
    // from more than one place can be found here (an XML list has none).
    struct PairHash {
        template <class A, class B> size_t operator()(const std::pair<A, B>& p) const {
            const size_t a = std::hash<A>()(p.first), b = std::hash<B>()(p.second);
            return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };
    bool sharesNodes = false;  // the parser met a node named from more than one place
    std::unordered_map<std::pair<const PlistNode*, const PlistNode*>, uint64_t, PairHash> firstByContents;
    // What callers made of decoded values (convertedOnce), by the value's storage (kept, so that
    // no other value takes its address) and the type made.
    std::unordered_map<std::pair<const void*, std::type_index>, std::pair<std::shared_ptr<const void>, std::shared_ptr<void>>, PairHash>
        conversions;
    std::unordered_map<uint64_t, const std::string*> classNames;  // by the class's reference; into root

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

    // Parses the archive and checks its frame.
    void open(KeyedUnarchiver* unarchiver, const uint8_t* data, size_t size);

    const PlistNode* lookup(const std::string& key) const { return current.back()->find(storedKey(key)); }

    // A reference (the parser turns XML's { "CF$UID": n } into one); nullopt for anything else.
    static std::optional<uint64_t> uidOf(const PlistNode* node) {
        if (!node || node->type != PlistType::Uid) return std::nullopt;
        return node->uidValue();
    }

    const PlistNode* objectNode(uint64_t uid) const {
        if (uid >= objects.size())
            refuseDecode("reference " + std::to_string(uid) + " is out of range of the archive's " +
                         std::to_string(objects.size()) + " objects");
        return objects[uid];
    }

    // Looked up once per class: a class's dictionary may be long, and every object names it.
    const std::string& classNameOf(uint64_t uid, const PlistNode* dict) {
        auto classRef = uidOf(dict->find("$class"));
        if (!classRef) refuseDecode("object " + std::to_string(uid) + " has no class");
        auto known = classNames.find(*classRef);
        if (known != classNames.end()) return *known->second;
        const PlistNode* name = objectNode(*classRef)->find("$classname");
        if (!name || name->type != PlistType::String)
            refuseDecode("class of object " + std::to_string(uid) + " has no class name");
        classNames.emplace(*classRef, &name->text);
        return name->text;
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
    std::vector<uint64_t> references(uint64_t uid, const PlistNode* dict, const char* key,
                                     const std::string& className) const {
        const PlistNode* array = dict->find(key);
        if (!array || array->type != PlistType::Array)
            refuseDecode(className + " object " + std::to_string(uid) + " has no \"" + key + "\" array");
        std::vector<uint64_t> refs;
        refs.reserve(array->items.size());
        for (const auto& item : array->items) {
            auto ref = uidOf(item.get());
            if (!ref)
                refuseDecode(className + " object " + std::to_string(uid) + " has an element that is not a reference");
            refs.push_back(*ref);
        }
        return refs;
    }

    // The bytes of a Data node; `what` names it when its text is damaged.
    static std::vector<uint8_t> dataValue(const PlistNode* node, const std::string& what) {
        std::vector<uint8_t> bytes;
        if (!node->dataBytes(bytes)) refuseDecode(what + " holds damaged data");
        return bytes;
    }

    // Spends `bytes` of the budget; refuses the archive past it, or past its memory bound.
    void charge(uint64_t bytes) {
        if (bytes > copyBudget)
            refuseDecode("the archive refers to its objects so often that they would take more than " +
                         std::to_string(kPlistMaxExpansion) + " times its size");
        copyBudget -= bytes;
        checkMemory();
    }

    void checkMemory() const {
        if (allocations.peakBytes() > memoryBound)
            refuseDecode("the archive's objects would take more than " + std::to_string(kPlistMaxExpansion) +
                         " times its size (" + std::to_string(allocations.peakBytes() >> 20) + " MB for an archive of " +
                         std::to_string(sourceSize >> 10) + " KB)");
    }
    size_t sourceSize = 0;

    // A string or byte block decoded for the first time: charged and remembered.
    const ArchiveValue& chargedLeaf(uint64_t uid, ArchiveValue value, Cost& cost) {
        if (auto s = value.string()) cost.bytes += s->size();
        else if (auto d = value.data()) cost.bytes += d->size();
        charge(cost.bytes);
        costs[uid] = cost;
        return registerDecoded(uid) = std::move(value);
    }

    // The reference under which the string, block or collection of reference `uid` was first
    // decoded (`uid` itself the first time, and for any other object).
    uint64_t firstOfSameContents(uint64_t uid) {
        if (!sharesNodes) return uid;
        const PlistNode* node = objectNode(uid);
        std::pair<const PlistNode*, const PlistNode*> contents{nullptr, nullptr};
        bool known = false;  // whatever the value holds is in `contents`
        if (node->type == PlistType::String || node->type == PlistType::Data) {
            if (!node->shared) return uid;
            contents.first = node;
            known = true;
        } else if (node->type == PlistType::Dictionary) {
            auto member = [node](const char* key, PlistType type) {
                const PlistNode* m = node->find(key);
                return m && m->type == type ? m : nullptr;
            };
            const std::string& className = classNameOf(uid, node);
            if (className == "NSString" || className == "NSMutableString") {
                contents.first = member("NS.string", PlistType::String);
                known = contents.first;
            } else if (className == "NSData" || className == "NSMutableData") {
                contents.first = member("NS.bytes", PlistType::Data);
                known = contents.first;
            } else if (isBuiltinArray(className)) {
                contents.first = member("NS.objects", PlistType::Array);
                known = contents.first;
            } else if (isBuiltinDictionary(className)) {
                contents = {member("NS.objects", PlistType::Array), member("NS.keys", PlistType::Array)};
                known = contents.first && contents.second;
            }
        }
        // (a damaged string or collection is refused by its own decoding)
        if (!known || !(contents.first->shared || (contents.second && contents.second->shared))) return uid;
        return firstByContents.try_emplace(contents, uid).first->second;
    }

    // The value of reference `uid`, decoded the first time and shared from then on; `cost`
    // (when given) receives what it was charged.
    ArchiveValue decodeUid(uint64_t uid, Cost* cost = nullptr) {
        Cost own;
        Cost& c = cost ? *cost : own;
        c = Cost{kValueCost, 0};
        if (uid == 0) {
            charge(c.bytes);
            return {};
        }
        if (!decoded.count(uid)) uid = firstOfSameContents(uid);
        auto cached = decoded.find(uid);
        if (cached != decoded.end()) {
            // An array or dictionary reached again while its own elements are decoded holds
            // itself: a cycle that no owner could ever break.
            if (!cached->second.object() && inProgress.count(uid))
                refuseDecode("collection " + std::to_string(uid) + " contains itself");
            auto known = costs.find(uid);
            // A string or block handed again to a decoding object (not placed in a collection)
            // costs one value: what the object copies of it is measured as it is allocated.
            // A collection's places are counted as copies all the same, so that what a caller
            // makes of each place of a collection is refused before it is made.
            if (known != costs.end() && (cost || !(cached->second.string() || cached->second.data()))) c = known->second;
            // A collection named again further down nests as deep as it goes from there.
            if (depth + c.height > kMaxNesting)
                refuseDecode("objects are nested deeper than " + std::to_string(kMaxNesting) + " levels");
            charge(c.bytes);
            return cached->second;
        }
        const PlistNode* node = objectNode(uid);
        switch (node->type) {
        case PlistType::String: return chargedLeaf(uid, ArchiveValue(node->text), c);
        case PlistType::Data: return chargedLeaf(uid, ArchiveValue(dataValue(node, "object " + std::to_string(uid))), c);
        case PlistType::Boolean: charge(c.bytes); return registerDecoded(uid) = ArchiveValue(node->boolean);
        case PlistType::Integer: charge(c.bytes); return registerDecoded(uid) = ArchiveValue(node->integer);
        case PlistType::Real: charge(c.bytes); return registerDecoded(uid) = ArchiveValue(node->real);
        case PlistType::Dictionary: break;
        case PlistType::Uid: refuseDecode("object " + std::to_string(uid) + " is a reference, not an object");
        default: refuseDecode("object " + std::to_string(uid) + " has an unsupported type");
        }
        if (depth >= kMaxNesting)
            refuseDecode("objects are nested deeper than " + std::to_string(kMaxNesting) + " levels");
        const std::string& className = classNameOf(uid, node);

        // One level deeper while the contents are decoded; the object's dictionary becomes the
        // current one for its initWithCoder.  Restored on every exit, exceptions included.
        struct Nesting {
            Impl& d;
            uint64_t uid;
            bool pushed;
            bool isObject;
            Nesting(Impl& impl, uint64_t ref, const PlistNode* dict, CodablePtr object = nullptr)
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
            // A collection costs its own value and, element by element, what each element was
            // charged (an element's charge covers its place); it nests one deeper than its
            // deepest element.
            auto addElement = [&c](const Cost& element) {
                c.bytes += element.bytes;
                c.height = std::max(c.height, element.height + 1);
            };
            if (isBuiltinArray(className)) {
                auto array = std::make_shared<ArchiveArray>();
                registerDecoded(uid).value = array;  // registered first: a reference to it is a cycle
                Nesting nest(*this, uid, nullptr);
                auto refs = references(uid, node, "NS.objects", className);
                c.bytes += sizeof(ArchiveArray);
                c.height = 1;
                charge(c.bytes);
                array->reserve(refs.size());
                for (uint64_t ref : refs) {
                    Cost element;
                    array->push_back(decodeUid(ref, &element));
                    addElement(element);
                }
                costs[uid] = c;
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
                c.bytes += sizeof(ArchiveDictionary);
                c.height = 1;
                charge(c.bytes);
                dict->reserve(keys.size());
                for (size_t i = 0; i < keys.size(); ++i) {
                    Cost keyCost, valueCost;
                    ArchiveValue k = decodeUid(keys[i], &keyCost);
                    dict->emplace_back(std::move(k), decodeUid(values[i], &valueCost));
                    addElement(keyCost);
                    addElement(valueCost);
                }
                costs[uid] = c;
                return decoded[uid];
            }
            if (className == "NSString" || className == "NSMutableString") {
                const PlistNode* s = node->find("NS.string");
                if (!s || s->type != PlistType::String)
                    refuseDecode(className + " object " + std::to_string(uid) + " has no \"NS.string\"");
                return chargedLeaf(uid, ArchiveValue(s->text), c);
            }
            if (className == "NSData" || className == "NSMutableData") {
                const PlistNode* b = node->find("NS.bytes");
                if (!b || b->type != PlistType::Data)
                    refuseDecode(className + " object " + std::to_string(uid) + " has no \"NS.bytes\"");
                return chargedLeaf(uid, ArchiveValue(dataValue(b, className + " object " + std::to_string(uid))), c);
            }
            Factory factory = factoryFor(className);
            CodablePtr object = factory ? factory() : nullptr;
            if (!object) refuseDecode("cannot decode object of class (" + className + ")");
            charge(c.bytes);
            registerDecoded(uid) = ArchiveValue(object);  // registered before its keys are read (cycles)
            {
                Nesting nest(*this, uid, node, object);
                object->initWithCoder(*self);
            }
            checkMemory();  // what the object made of its keys is counted now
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

KeyedUnarchiver::KeyedUnarchiver(std::vector<uint8_t> data) : d_(std::make_unique<Impl>()) {
    d_->source = std::move(data);
    d_->open(this, d_->source.data(), d_->source.size());
}

KeyedUnarchiver::KeyedUnarchiver(const uint8_t* data, size_t size, std::shared_ptr<const void> keepAlive)
    : d_(std::make_unique<Impl>()) {
    d_->sourceOwner = std::move(keepAlive);
    d_->open(this, data, size);
}

void KeyedUnarchiver::Impl::open(KeyedUnarchiver* unarchiver, const uint8_t* data, size_t size) {
    self = unarchiver;
    if (size == 0) refuseArchive("the archive is empty");
    sourceSize = size;
    copyBudget = memoryBound = plistExpansionBudget(size);
    std::string why;
    root = plistParse(data, size, &why, &sharesNodes);
    if (!root) refuseArchive("the archive is not a property list: " + why);
    if (root->type != PlistType::Dictionary) refuseArchive("the archive is not a keyed archive (no dictionary)");
    const PlistNode* archiver = root->find("$archiver");
    if (archiver && (archiver->type != PlistType::String || archiver->text != kArchiverName))
        refuseArchive("the archive was not written by a keyed archiver");
    const PlistNode* version = root->find("$version");
    if (version && version->type != PlistType::Integer) refuseArchive("the archive's \"$version\" is not an integer");
    const PlistNode* top = root->find("$top");
    if (!top || top->type != PlistType::Dictionary) refuseArchive("the archive has no \"$top\" dictionary");
    const PlistNode* list = root->find("$objects");
    if (!list || list->type != PlistType::Array || list->items.empty())
        refuseArchive("the archive has no \"$objects\" array");
    objects.reserve(list->items.size());
    for (const auto& item : list->items) objects.push_back(item.get());
    current.push_back(top);
    checkMemory();  // the tree
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

const std::shared_ptr<void>* KeyedUnarchiver::conversion(const void* storage, const std::type_info& type) const {
    auto it = d_->conversions.find({storage, std::type_index(type)});
    return it == d_->conversions.end() ? nullptr : &it->second.second;
}

void KeyedUnarchiver::keepConversion(std::shared_ptr<const void> storage, const std::type_info& type,
                                     std::shared_ptr<void> made) {
    const void* key = storage.get();
    d_->conversions.emplace(std::make_pair(key, std::type_index(type)), std::make_pair(std::move(storage), std::move(made)));
}

bool KeyedUnarchiver::containsValueForKey(const std::string& key) const { return d_->lookup(key) != nullptr; }

bool KeyedUnarchiver::decodeBool(const std::string& key) {
    const PlistNode* node = d_->lookup(key);
    if (!node) return false;
    switch (node->type) {
    case PlistType::Boolean: return node->boolean;
    case PlistType::Integer: return node->integer != 0;
    case PlistType::Real: return node->real != 0.0;
    default: Impl::refuseType(key, "a boolean");
    }
}

int64_t KeyedUnarchiver::decodeInt64(const std::string& key) {
    const PlistNode* node = d_->lookup(key);
    if (!node) return 0;
    switch (node->type) {
    case PlistType::Integer: return node->integer;
    case PlistType::Boolean: return node->boolean ? 1 : 0;
    case PlistType::Real: {
        const double v = node->real;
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
    const PlistNode* node = d_->lookup(key);
    if (!node) return 0.0;
    switch (node->type) {
    case PlistType::Real: return node->real;
    case PlistType::Integer: return double(node->integer);
    case PlistType::Boolean: return node->boolean ? 1.0 : 0.0;
    default: Impl::refuseType(key, "a real number");
    }
}

float KeyedUnarchiver::decodeFloat(const std::string& key) { return float(decodeDouble(key)); }

std::optional<std::vector<uint8_t>> KeyedUnarchiver::decodeBytes(const std::string& key) {
    const PlistNode* node = d_->lookup(key);
    if (!node || node->type != PlistType::Data) return std::nullopt;
    return Impl::dataValue(node, "value for key (" + key + ")");
}

const uint8_t* KeyedUnarchiver::decodeBytes(const std::string& key, size_t* length) {
    *length = 0;
    const PlistNode* node = d_->lookup(key);
    if (!node || node->type != PlistType::Data) return nullptr;
    if (!node->bytes.empty()) {  // held as bytes already (a binary list)
        *length = node->bytes.size();
        return node->bytes.data();
    }
    if (!node->dataBytes(d_->bytesRead)) refuseDecode("value for key (" + key + ") holds damaged data");
    *length = d_->bytesRead.size();
    return d_->bytesRead.data();
}

std::optional<std::vector<uint8_t>> KeyedUnarchiver::decodeBytesPrefix(const std::string& key, size_t maxLength) {
    const PlistNode* node = d_->lookup(key);
    if (!node || node->type != PlistType::Data) return std::nullopt;
    if (!node->bytes.empty() || node->base64.empty()) {  // held as bytes (a binary list), or empty
        const size_t n = std::min(maxLength, node->bytes.size());
        return std::vector<uint8_t>(node->bytes.begin(), node->bytes.begin() + ptrdiff_t(n));
    }
    // The base64 text up to the quartet that holds the last byte wanted (white space may stand
    // anywhere in it; '=' ends it).
    const std::string_view text = node->base64;
    const size_t digitsWanted = (maxLength + 2) / 3 * 4;
    size_t digits = 0, end = 0;
    while (end < text.size() && digits < digitsWanted && text[end] != '=') {
        const char c = text[end++];
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) ++digits;
    }
    if (end < text.size() && text[end] == '=') end = text.size();  // the padding at the end
    PlistNode prefix(PlistType::Data);
    prefix.base64 = text.substr(0, end);
    std::vector<uint8_t> bytes;
    if (!prefix.dataBytes(bytes)) refuseDecode("value for key (" + key + ") holds damaged data");
    if (bytes.size() > maxLength) bytes.resize(maxLength);
    return bytes;
}

void KeyedUnarchiver::reserve(uint64_t bytes, const std::string& what) {
    const uint64_t bound = d_->memoryBound;
    const uint64_t held = d_->allocations.heldBytes();
    if (bytes > bound || d_->reserved > bound - bytes || held > bound - bytes)
        refuseDecode(what + " would take " + std::to_string(bytes >> 20) + " MB, more than an archive of " +
                     std::to_string(d_->sourceSize >> 10) + " KB may take (" + std::to_string(bound >> 20) +
                     " MB, with " + std::to_string((d_->reserved + held) >> 20) + " MB taken already)");
    d_->reserved += bytes;
}

std::string numbersText(std::string_view text, size_t maxLength) {
    if (text.size() <= maxLength) return std::string(text);
    std::string_view start = text.substr(0, maxLength);
    auto inNumber = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; };
    while (!start.empty() && inNumber(start.back())) start.remove_suffix(1);
    return std::string(start);
}

ArchiveValue KeyedUnarchiver::decodeObject(const std::string& key) {
    const PlistNode* node = d_->lookup(key);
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

ArchiveValue KeyedUnarchiver::unarchivedValue(std::vector<uint8_t> data, const std::string& key) {
    KeyedUnarchiver unarchiver(std::move(data));
    return unarchiver.decodeObject(key);
}

}  // namespace plat
