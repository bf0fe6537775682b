#include "platform/KeyedArchive.h"

#include "AllocationMeter.h"
#include "BinaryPlist.h"

#include "platform/EXException.h"
#include "platform/PropertyList.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

using namespace plat;
using tarvix_test::binaryForm;
using tarvix_test::binaryOf;

namespace {

// A node of an object graph: scalars inline, references to other nodes.
struct Node : Codable {
    std::string name;
    int64_t count = 0;
    double ratio = 0;
    bool flag = false;
    std::vector<uint8_t> bytes;
    std::shared_ptr<Node> next;    // may close a cycle
    std::shared_ptr<Node> shared;  // may be shared by several nodes
    ArchiveValue items;
    std::string reserved;          // stored under a key that starts with '$'

    std::string archiveClassName() const override { return "TestNode"; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        c.encodeObject(name, "name");
        c.encodeInt64(count, "count");
        c.encodeDouble(ratio, "ratio");
        c.encodeBool(flag, "flag");
        c.encodeBytes(bytes.data(), bytes.size(), "bytes");
        c.encodeObject(next, "next");
        c.encodeObject(shared, "shared");
        c.encodeObject(items, "items");
        c.encodeObject(reserved, "$class");
    }
    void initWithCoder(KeyedUnarchiver& c) override {
        name = c.decodeString("name");
        count = c.decodeInt64("count");
        ratio = c.decodeDouble("ratio");
        flag = c.decodeBool("flag");
        bytes = c.decodeBytes("bytes").value_or(std::vector<uint8_t>{});
        next = c.decodeObjectOf<Node>("next");
        shared = c.decodeObjectOf<Node>("shared");
        items = c.decodeObject("items");
        reserved = c.decodeString("$class");
    }
    // Nodes may point at each other: a failed decode has them let go.
    void releaseArchivedReferences() override {
        next.reset();
        shared.reset();
        items = {};
    }
};
TARVIX_REGISTER_CODABLE(Node, "TestNode");

// Holds one object conditionally and, optionally, the same object unconditionally.
struct Holder : Codable {
    CodablePtr weak;
    CodablePtr strong;
    bool strongFirst = false;
    bool weakUnowned = false;  // the conditional reference is given without an owner (a back pointer)
    std::string archiveClassName() const override { return "TestHolder"; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        if (strongFirst) c.encodeObject(strong, "strong");
        c.encodeConditionalObject(weakUnowned ? CodablePtr(std::shared_ptr<void>(), weak.get()) : weak, "weak");
        if (!strongFirst) c.encodeObject(strong, "strong");
    }
    void initWithCoder(KeyedUnarchiver& c) override {
        weak = c.decodeCodable("weak");
        strong = c.decodeCodable("strong");
    }
};
TARVIX_REGISTER_CODABLE(Holder, "TestHolder");

struct Unregistered : Codable {
    std::string archiveClassName() const override { return "TestUnregistered"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    void initWithCoder(KeyedUnarchiver&) override {}
};

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A keyed archive in XML around the given "$top" and "$objects" contents.
std::vector<uint8_t> xmlArchive(const std::string& top, const std::string& objects) {
    return bytesOf(R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                   "<key>$archiver</key><string>NSKeyedArchiver</string>"
                   "<key>$version</key><integer>100000</integer>"
                   "<key>$top</key><dict>" + top + "</dict>"
                   "<key>$objects</key><array><string>$null</string>" + objects + "</array>"
                   "</dict></plist>");
}
std::string uid(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }

// Deep equality of decoded values (numbers by kind, NaN equal to NaN).
bool same(const ArchiveValue& a, const ArchiveValue& b) {
    if (a.value.index() != b.value.index()) return false;
    if (auto x = std::get_if<double>(&a.value)) {
        double y = std::get<double>(b.value);
        return (std::isnan(*x) && std::isnan(y)) || *x == y;
    }
    if (auto x = a.array()) {
        auto y = b.array();
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i], (*y)[i])) return false;
        return true;
    }
    if (auto x = a.dictionary()) {
        auto y = b.dictionary();
        if (x->size() != y->size()) return false;
        for (size_t i = 0; i < x->size(); ++i)
            if (!same((*x)[i].first, (*y)[i].first) || !same((*x)[i].second, (*y)[i].second)) return false;
        return true;
    }
    if (a.object() || b.object()) return false;  // objects are compared by the tests themselves
    if (a.string()) return *a.string() == *b.string();
    if (a.data()) return *a.data() == *b.data();
    return a.value == b.value;
}

// A graph of three nodes: a and b point at each other (a cycle) and both at c (shared); a also
// holds c twice in an array.
std::shared_ptr<Node> makeGraph() {
    auto a = std::make_shared<Node>(), b = std::make_shared<Node>(), c = std::make_shared<Node>();
    a->name = "a & <b>";
    a->count = -1234567890123;
    a->ratio = 1.0 / 3.0;
    a->flag = true;
    a->bytes = {0, 1, 2, 255};
    a->reserved = "not the class";
    b->name = "b";
    c->name = "c";
    a->next = b;
    b->next = a;
    a->shared = c;
    b->shared = c;
    a->items = ArchiveArray{c, c, "tail"};
    return a;
}

// Clears every reference among the nodes reachable from `root`, so that cycles free.
void breakCycle(const ArchiveValue& root) {
    std::vector<ArchiveValue> pending{root};
    std::vector<std::shared_ptr<Node>> nodes;
    while (!pending.empty()) {
        ArchiveValue v = pending.back();
        pending.pop_back();
        if (auto n = v.objectAs<Node>()) {
            if (std::find(nodes.begin(), nodes.end(), n) != nodes.end()) continue;
            nodes.push_back(n);
            pending.insert(pending.end(), {n->next, n->shared, n->items});
        } else if (auto a = v.array()) {
            pending.insert(pending.end(), a->begin(), a->end());
        }
    }
    for (auto& n : nodes) {
        n->next.reset();
        n->shared.reset();
        n->items = {};
    }
}

}  // namespace

TEST(KeyedArchive, GraphRoundTripKeepsOneObjectPerIdentity) {
    auto a = makeGraph();
    auto data = KeyedArchiver::archivedData(a, "rootObject");
    breakCycle(a);

    auto a2 = KeyedUnarchiver::unarchivedValue(data, "rootObject").objectAs<Node>();
    ASSERT_TRUE(a2);
    ASSERT_TRUE(a2->next);
    EXPECT_EQ(a2->next->next, a2);                 // the cycle closes on the same object
    ASSERT_TRUE(a2->shared);
    EXPECT_EQ(a2->next->shared, a2->shared);       // shared, not copied
    ASSERT_TRUE(a2->items.array());
    ASSERT_EQ(a2->items.array()->size(), 3u);
    EXPECT_EQ((*a2->items.array())[0].object(), a2->shared);
    EXPECT_EQ((*a2->items.array())[1].object(), a2->shared);
    EXPECT_EQ(*(*a2->items.array())[2].string(), "tail");

    EXPECT_EQ(a2->name, "a & <b>");
    EXPECT_EQ(a2->count, -1234567890123);
    EXPECT_EQ(a2->ratio, 1.0 / 3.0);
    EXPECT_TRUE(a2->flag);
    EXPECT_EQ(a2->bytes, (std::vector<uint8_t>{0, 1, 2, 255}));
    EXPECT_EQ(a2->reserved, "not the class");      // a '$' key does not clobber "$class"
    EXPECT_EQ(a2->next->name, "b");
    EXPECT_EQ(a2->shared->name, "c");
    EXPECT_FALSE(a2->next->flag);
    breakCycle(a2);
}

TEST(KeyedArchive, ValuesRoundTrip) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<uint8_t> allBytes(256);
    for (int i = 0; i < 256; ++i) allBytes[size_t(i)] = uint8_t(i);
    ArchiveDictionary dict{{"b", 1}, {"a", 2}, {int64_t(7), "seven"}, {"nested", ArchiveArray{1.5, false}}};
    const std::vector<ArchiveValue> cases = {
        ArchiveValue(), true, false, 0, -1,
        std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
        1.0 / 3.0, -1e-300, 1.7e308, inf, -inf, std::nan(""), 2.0,
        "", "plain", "a<b>&c\"' ]]> é €", "$null",
        std::vector<uint8_t>{}, allBytes,
        ArchiveArray{}, ArchiveArray{1, 2.5, "x", ArchiveValue(), ArchiveArray{true}},
        ArchiveDictionary{}, dict,
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        auto back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(cases[i]));
        EXPECT_TRUE(same(back, cases[i]));
    }

    // Inline scalars at the top level, and one dictionary stored twice decodes once.
    KeyedArchiver archiver;
    archiver.encodeBool(true, "bool");
    archiver.encodeInt32(std::numeric_limits<int32_t>::min(), "int32");
    archiver.encodeInt64(std::numeric_limits<int64_t>::max(), "int64");
    archiver.encodeFloat(0.1f, "float");
    archiver.encodeDouble(-2.5e-7, "double");
    archiver.encodeBytes("\x01\x00\x02", 3, "bytes");
    ArchiveValue shared(dict);
    archiver.encodeObject(shared, "d1");
    archiver.encodeObject(shared, "d2");
    KeyedUnarchiver u(archiver.finishEncoding());
    EXPECT_TRUE(u.decodeBool("bool"));
    EXPECT_EQ(u.decodeInt32("int32"), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(u.decodeInt64("int64"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(u.decodeFloat("float"), 0.1f);
    EXPECT_EQ(u.decodeDouble("double"), -2.5e-7);
    EXPECT_EQ(u.decodeBytes("bytes"), (std::vector<uint8_t>{1, 0, 2}));
    EXPECT_EQ(u.decodeObject("d1").dictionary(), u.decodeObject("d2").dictionary());
}

TEST(KeyedArchive, ArchiverRefusesBadUse) {
    // A string with a NUL would be cut short: refused, and the archive cannot be finished.
    KeyedArchiver archiver;
    try {
        archiver.encodeObject(ArchiveArray{"fine", std::string("ab\0cd", 5)}, "s");
        FAIL() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
    }
    EXPECT_THROW(archiver.finishEncoding(), EXException);

    // Finishing twice gives the same bytes; encoding after finishing is refused.
    KeyedArchiver done;
    done.encodeInt32(1, "one");
    auto bytes = done.finishEncoding();
    EXPECT_EQ(done.finishEncoding(), bytes);
    try {
        done.encodeInt32(2, "two");
        FAIL() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
    }
}

TEST(KeyedArchive, ConditionalObjects) {
    struct Case { const char* name; bool alsoStrong; bool strongFirst; bool unowned; };
    for (Case c : {Case{"absent", false, false, false}, Case{"strong later", true, false, false},
                   Case{"strong earlier", true, true, false}, Case{"absent, given without an owner", false, false, true},
                   Case{"strong later, given without an owner", true, false, true},
                   Case{"strong earlier, given without an owner", true, true, true}}) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<Node>();
        target->name = "target";
        auto holder = std::make_shared<Holder>();
        holder->weak = target;
        holder->strongFirst = c.strongFirst;
        holder->weakUnowned = c.unowned;
        if (c.alsoStrong) holder->strong = target;
        auto back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(holder)).objectAs<Holder>();
        ASSERT_TRUE(back);
        if (!c.alsoStrong) {
            EXPECT_FALSE(back->weak);
            EXPECT_FALSE(back->strong);
        } else {
            ASSERT_TRUE(back->weak);
            EXPECT_EQ(back->weak, back->strong);
            EXPECT_EQ(std::dynamic_pointer_cast<Node>(back->weak)->name, "target");
        }
    }
}

TEST(KeyedArchive, AbsentKeysReadAsDefaults) {
    KeyedArchiver archiver;
    archiver.encodeObject(nullptr, "nil");
    KeyedUnarchiver u(archiver.finishEncoding());
    EXPECT_TRUE(u.containsValueForKey("nil"));
    EXPECT_TRUE(u.decodeObject("nil").isNil());
    EXPECT_FALSE(u.containsValueForKey("missing"));
    EXPECT_FALSE(u.decodeBool("missing"));
    EXPECT_EQ(u.decodeInt32("missing"), 0);
    EXPECT_EQ(u.decodeInt64("missing"), 0);
    EXPECT_EQ(u.decodeDouble("missing"), 0.0);
    EXPECT_EQ(u.decodeFloat("missing"), 0.0f);
    EXPECT_FALSE(u.decodeBytes("missing"));
    EXPECT_TRUE(u.decodeObject("missing").isNil());
    EXPECT_EQ(u.decodeString("missing"), "");
}

TEST(KeyedArchive, UnknownClassIsRefusedWhenDecoded) {
    KeyedArchiver archiver;
    archiver.encodeObject(std::make_shared<Unregistered>(), "unknown");
    archiver.encodeObject("fine", "other");
    auto data = archiver.finishEncoding();

    KeyedUnarchiver u(data);
    EXPECT_EQ(u.decodeString("other"), "fine");  // decoding is on demand
    try {
        u.decodeObject("unknown");
        FAIL() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
        EXPECT_EQ(e.reason(), "cannot decode object of class (TestUnregistered)");
    }

    KeyedUnarchiver withClass(data);
    withClass.setClass("TestUnregistered", [] { return std::make_shared<Unregistered>(); });
    EXPECT_TRUE(std::dynamic_pointer_cast<Unregistered>(withClass.decodeCodable("unknown")));
}

TEST(KeyedArchive, DamagedArchivesAreRefused) {
    const std::string node = "<dict><key>$class</key>" + uid(2) + "<key>next</key>" + uid(1) + "</dict>";
    const std::string nodeClass = "<dict><key>$classname</key><string>TestNode</string>"
                                  "<key>$classes</key><array><string>TestNode</string></array></dict>";
    const std::string arrayClass = "<dict><key>$classname</key><string>NSArray</string></dict>";
    struct Case { const char* name; std::vector<uint8_t> data; const char* exceptionName; };
    const Case cases[] = {
        {"empty", {}, NSInvalidArgumentException},
        {"not a plist", bytesOf("hello, world"), NSInvalidArgumentException},
        {"truncated binary", bytesOf("bplist00\xd1\x01"), NSInvalidArgumentException},
        {"an array", bytesOf("<plist><array><string>$null</string></array></plist>"), NSInvalidArgumentException},
        {"no $objects", bytesOf("<plist><dict><key>$top</key><dict/></dict></plist>"), NSInvalidArgumentException},
        {"no $top", bytesOf("<plist><dict><key>$objects</key><array><string>$null</string></array></dict></plist>"),
         NSInvalidArgumentException},
        {"other archiver", bytesOf("<plist><dict><key>$archiver</key><string>Other</string><key>$top</key><dict/>"
                                   "<key>$objects</key><array><string>$null</string></array></dict></plist>"),
         NSInvalidArgumentException},
        {"UID out of range", xmlArchive("<key>root</key>" + uid(5), ""), NSInvalidUnarchiveOperationException},
        {"huge UID", xmlArchive("<key>root</key>" + uid(-1), ""), NSInvalidUnarchiveOperationException},
        {"no class", xmlArchive("<key>root</key>" + uid(1), "<dict><key>x</key><integer>1</integer></dict>"),
         NSInvalidUnarchiveOperationException},
        {"class not a dictionary", xmlArchive("<key>root</key>" + uid(1), "<dict><key>$class</key>" + uid(0) + "</dict>"),
         NSInvalidUnarchiveOperationException},
        {"array without elements", xmlArchive("<key>root</key>" + uid(1), "<dict><key>$class</key>" + uid(2) + "</dict>" + arrayClass),
         NSInvalidUnarchiveOperationException},
        {"element not a reference",
         xmlArchive("<key>root</key>" + uid(1), "<dict><key>$class</key>" + uid(2) +
                    "<key>NS.objects</key><array><integer>3</integer></array></dict>" + arrayClass),
         NSInvalidUnarchiveOperationException},
        {"keys and values differ",
         xmlArchive("<key>root</key>" + uid(1), "<dict><key>$class</key>" + uid(2) +
                    "<key>NS.keys</key><array>" + uid(0) + "</array><key>NS.objects</key><array/></dict>"
                    "<dict><key>$classname</key><string>NSDictionary</string></dict>"),
         NSInvalidUnarchiveOperationException},
        {"date object", xmlArchive("<key>root</key>" + uid(1), "<date>2020-01-01T00:00:00Z</date>"),
         NSInvalidUnarchiveOperationException},
        {"inline value read as object", xmlArchive("<key>root</key><integer>3</integer>", ""),
         NSInvalidUnarchiveOperationException},
        {"cycle through a damaged node", xmlArchive("<key>root</key>" + uid(1), node + nodeClass + "<dict/>"),
         nullptr},  // decodes: next points back at the node itself
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto v = KeyedUnarchiver::unarchivedValue(c.data, "root");
            EXPECT_EQ(c.exceptionName, nullptr) << "no exception";
            breakCycle(v);
        } catch (const EXException& e) {
            ASSERT_NE(c.exceptionName, nullptr) << e.what();
            EXPECT_EQ(e.name(), c.exceptionName) << e.what();
            EXPECT_FALSE(e.reason().empty());
        }
    }

    // Wrong inline types and out-of-range numbers.
    KeyedUnarchiver u(xmlArchive("<key>s</key><string>x</string><key>big</key><integer>4294967296</integer>"
                                 "<key>nan</key><real>nan</real><key>obj</key>" + uid(1), "<string>text</string>"));
    EXPECT_THROW(u.decodeInt64("s"), EXException);
    EXPECT_THROW(u.decodeBool("s"), EXException);
    EXPECT_THROW(u.decodeDouble("obj"), EXException);
    EXPECT_THROW(u.decodeInt32("big"), EXException);
    EXPECT_EQ(u.decodeInt64("big"), 4294967296);
    EXPECT_THROW(u.decodeInt64("nan"), EXException);
    EXPECT_FALSE(u.decodeBytes("s"));
    EXPECT_EQ(u.decodeString("obj"), "text");
}

// The keyed archive (its tree) of an array, or a dictionary, whose every element is the string
// or byte block `element`, `times` times: all named through one object of the archive, or each
// through an object of its own that holds the same text.
PlistNodePtr namingArchive(const PlistNodePtr& element, size_t times, bool dictionary, bool oneObject) {
    auto root = PlistNode::dictionary();
    root->set("$archiver", PlistNode::string("NSKeyedArchiver"));
    root->set("$version", PlistNode::integer_(100000));
    root->set("$top", PlistNode::dictionary())->set("root", PlistNode::uid(1));
    PlistNode* objects = root->set("$objects", PlistNode::array());
    objects->items = {PlistNode::string("$null"), PlistNode::dictionary(), PlistNode::dictionary()};
    PlistNode* container = objects->items[1].get();
    PlistNode* cls = objects->items[2].get();
    cls->set("$classname", PlistNode::string(dictionary ? "NSDictionary" : "NSArray"));
    container->set("$class", PlistNode::uid(2));
    PlistNode* keys = dictionary ? container->set("NS.keys", PlistNode::array()) : nullptr;
    PlistNode* values = container->set("NS.objects", PlistNode::array());
    size_t named = 0;
    for (size_t i = 0; i < times; ++i) {
        if (i == 0 || !oneObject) {
            objects->items.push_back(element);
            named = objects->items.size() - 1;
        }
        values->items.push_back(PlistNode::uid(named));
        if (keys) {
            objects->items.push_back(PlistNode::string("k" + std::to_string(i)));
            keys->items.push_back(PlistNode::uid(objects->items.size() - 1));
        }
    }
    return root;
}

// A long string or byte block named from every element of an array or a dictionary, through one
// object of the archive or (binary) many that share the text: decoded once, every element
// sharing it, in little more than the archive's size; named so often that copies would pass
// the bound, refused before anything is copied.
TEST(KeyedArchive, AStringOrBlockNamedOverAndOverIsDecodedOnce) {
    struct Size { size_t length, times; bool refused; };
    for (const Size& size : {Size{256 << 10, 100, false}, Size{64 << 10, 2000, true}})
        for (bool data : {false, true})
            for (bool dictionary : {false, true})
                for (bool oneObject : {true, false})
                    for (bool binary : {false, true}) {
                        // (Objects of equal text share it only in the binary form, and libplist's
                        // writer stores equal strings once but every block.)
                        if (!oneObject && (!binary || data)) continue;
                        SCOPED_TRACE(std::string(data ? "block" : "string") + (dictionary ? " in a dictionary" : " in an array") +
                                     (oneObject ? ", one object" : ", objects of equal text") + (binary ? ", binary" : ", XML") +
                                     ", " + std::to_string(size.times) + " times");
                        const PlistNodePtr element = data ? PlistNode::data(std::vector<uint8_t>(size.length, 0xA5))
                                                          : PlistNode::string(std::string(size.length, 'x'));
                        const PlistNodePtr tree = namingArchive(element, size.times, dictionary, oneObject);
                        const std::vector<uint8_t> archive = binary ? binaryOf(*tree) : plistToXml(*tree);
                        ASSERT_LT(archive.size() * 64, size.length * size.times);  // copies would take far more
                        size_t peak = 0;
                        ArchiveValue root;
                        std::string refusal;
                        {
                            tarvix_test::AllocationMeter meter;
                            try {
                                root = KeyedUnarchiver::unarchivedValue(archive, "root");
                            } catch (const EXException& e) {  // (by the unarchiver, or the binary list's reader)
                                refusal = e.reason();
                            }
                            peak = meter.peakBytes();
                        }
                        EXPECT_LT(peak, 3 * archive.size() + size.length + (1 << 20)) << archive.size() << " bytes";
                        if (size.refused) {
                            EXPECT_NE(refusal.find("times its size"), std::string::npos) << refusal;
                            continue;
                        }
                        ASSERT_EQ(refusal, "");
                        std::vector<ArchiveValue> elements;
                        if (dictionary) {
                            ASSERT_TRUE(root.dictionary());
                            for (const auto& [key, value] : *root.dictionary()) elements.push_back(value);
                        } else {
                            ASSERT_TRUE(root.array());
                            elements = *root.array();
                        }
                        ASSERT_EQ(elements.size(), size.times);
                        for (const ArchiveValue& e : elements) {
                            ASSERT_EQ(e.storage(), elements[0].storage());
                            ASSERT_TRUE(data ? e.data() && e.data()->size() == size.length : e.string() && e.string()->size() == size.length);
                        }
                    }
}

// Collections that each hold the next one twice, D deep, make an archive of a few kilobytes
// that a caller copying what it is handed (an effect's parameters turned into Qt values) would
// make 2^D values of: refused at once in either form, holding under 64 MB on the way.  The same
// sharing a few levels deep is read, each collection once.
TEST(KeyedArchive, CollectionsNamedOverAndOverAreRefused) {
    auto nestedArchive = [](int levels, bool dictionaries, bool binary) {
        ArchiveValue nested("bottom");
        for (int i = 0; i < levels; ++i)
            nested = dictionaries ? ArchiveValue(ArchiveDictionary{{"a", nested}, {"b", nested}}) : ArchiveValue(ArchiveArray{nested, nested});
        auto xml = KeyedArchiver::archivedData(ArchiveDictionary{{"param", nested}}, "rootObject");
        return binary ? binaryForm(xml) : xml;
    };
    for (int levels : {20, 40})
        for (bool dictionaries : {false, true})
            for (bool binary : {false, true}) {
                SCOPED_TRACE(std::to_string(levels) + (dictionaries ? " dictionaries" : " arrays") + (binary ? " binary" : " XML"));
                const auto archive = nestedArchive(levels, dictionaries, binary);
                ASSERT_FALSE(archive.empty());
                ASSERT_LT(archive.size(), 32u * 1024);
                tarvix_test::AllocationMeter meter;
                try {
                    KeyedUnarchiver::unarchivedValue(archive, "rootObject");
                    ADD_FAILURE() << "read";
                } catch (const EXException& e) {
                    EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
                    EXPECT_NE(e.reason().find("times its size"), std::string::npos) << e.reason();
                }
                EXPECT_LT(meter.peakBytes(), size_t(64) << 20);
            }
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        ArchiveValue v = KeyedUnarchiver::unarchivedValue(nestedArchive(8, false, binary), "rootObject");
        ASSERT_TRUE(v.dictionary() && v.dictionary()->size() == 1);
        const ArchiveArray* level = (*v.dictionary())[0].second.array();
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(level && level->size() == 2);
            EXPECT_EQ((*level)[0].array(), (*level)[1].array());
            level = (*level)[0].array();
        }
    }
}

// Objects that name one text: a copier keeps its own std::string of it, a sharer the value it
// is handed.  Both archive the text they were given.
struct TextCopier : Codable {
    ArchiveValue given;
    std::string text;
    std::string archiveClassName() const override { return "TestTextReader"; }
    void encodeWithCoder(KeyedArchiver& c) const override { c.encodeObject(given, "text"); }
    void initWithCoder(KeyedUnarchiver& c) override { text = c.decodeString("text"); }
};
struct TextSharer : Codable {
    ArchiveValue text;
    std::string archiveClassName() const override { return "TestTextReader"; }
    void encodeWithCoder(KeyedArchiver& c) const override { c.encodeObject(text, "text"); }
    void initWithCoder(KeyedUnarchiver& c) override { text = c.decodeObject("text"); }
};
// A copier through Qt: what it keeps is allocated with malloc alone.  It copies no more than
// gQtCopyLimit bytes in all (just past where it must be refused), so that a net that misses it
// fails the test in a moment rather than at the end of the machine's memory.
size_t gQtCopyLimit = 0;
struct TextQtCopier : Codable {
    QByteArray text;
    std::string archiveClassName() const override { return "TestTextReader"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    void initWithCoder(KeyedUnarchiver& c) override {
        const ArchiveValue v = c.decodeObject("text");
        if (auto s = v.string(); s && gQtCopyLimit >= s->size()) {
            text = QByteArray(s->data(), qsizetype(s->size()));
            gQtCopyLimit -= s->size();
        }
    }
};

// What opening an archive really allocates is measured, the decoding classes' own copies
// included: 10 000 objects that each copy the 1 MB string they all name are refused near the
// bound (256 times the archive's size), in either form, while the same objects keeping the
// value they are handed open in little more than the archive.
TEST(KeyedArchiveMemory, ACopyingDecoderIsRefusedNearTheBound) {
    constexpr size_t kLength = 1 << 20, kObjects = 10000;
    ArchiveArray objects;
    {
        const ArchiveValue text(std::string(kLength, 't'));
        for (size_t i = 0; i < kObjects; ++i) {
            auto o = std::make_shared<TextSharer>();
            o->text = text;
            objects.emplace_back(CodablePtr(o));
        }
    }
    const std::vector<uint8_t> xml = KeyedArchiver::archivedData(std::move(objects));
    ASSERT_LT(xml.size(), kLength + kObjects * 400);  // the text once
    const std::vector<uint8_t> binary = binaryForm(xml);
    enum Reader { Copier, QtCopier, Sharer };
    struct Row { const char* name; Reader reader; bool binary; };
    const Row rows[] = {
        {"copier, XML", Copier, false}, {"copier, binary", Copier, true},
        {"copier through Qt, XML", QtCopier, false}, {"copier through Qt, binary", QtCopier, true},
        {"sharer, XML", Sharer, false}, {"sharer, binary", Sharer, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
#ifdef TARVIX_SANITIZED
        if (row.reader == QtCopier) continue;  // (the sanitizer's runtime owns malloc: new alone is counted)
#endif
        const bool copies = row.reader != Sharer;
        const std::vector<uint8_t>& archive = row.binary ? binary : xml;
        ASSERT_FALSE(archive.empty());
        const size_t bound = size_t(plistExpansionBudget(archive.size()));
        gQtCopyLimit = bound + 4 * kLength;
        ArchiveValue root;
        std::string refusal;
        size_t peak = 0;
        {
            tarvix_test::AllocationMeter meter;
            try {
                KeyedUnarchiver reader(archive.data(), archive.size(), nullptr);
                if (row.reader == Copier) reader.setClass("TestTextReader", [] { return std::make_shared<TextCopier>(); });
                else if (row.reader == QtCopier) reader.setClass("TestTextReader", [] { return std::make_shared<TextQtCopier>(); });
                else reader.setClass("TestTextReader", [] { return std::make_shared<TextSharer>(); });
                root = reader.decodeObject("root");
            } catch (const EXException& e) {
                EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
                refusal = e.reason();
            }
            peak = meter.peakBytes();
        }
        if (copies) {
            EXPECT_NE(refusal.find("objects would take more than 256 times its size"), std::string::npos) << refusal;
            EXPECT_GT(peak, bound - 2 * kLength);  // (the refusal is the measure's, not an estimate's)
            EXPECT_LT(peak, bound + 2 * kLength);  // at most one object's copy past it
            continue;
        }
        ASSERT_EQ(refusal, "");
        EXPECT_LT(peak, 3 * kLength + kObjects * 2048) << archive.size() << " bytes";
        ASSERT_TRUE(root.array() && root.array()->size() == kObjects);
        for (const ArchiveValue& v : *root.array()) {
            auto o = v.objectAs<TextSharer>();
            ASSERT_TRUE(o && o->text.string() && o->text.string()->size() == kLength);
            ASSERT_EQ(o->text.storage(), root.array()->front().objectAs<TextSharer>()->text.storage());
        }
    }
}

// A decoder that charges what it is about to make before making it (a picture of its declared
// size): "share" thousandths of gReserveBound, after holding "hold" thousandths of it.
uint64_t gReserveBound = 0;
struct Reserver : Codable {
    int64_t share = 0, hold = 0, index = 0;
    std::vector<uint8_t> held;
    std::string archiveClassName() const override { return "TestReserver"; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        c.encodeInt64(share, "share");
        c.encodeInt64(hold, "hold");
        c.encodeInt64(index, "index");
    }
    void initWithCoder(KeyedUnarchiver& c) override {
        held.assign(size_t(gReserveBound * uint64_t(c.decodeInt64("hold")) / 1000), 1);
        c.reserve(gReserveBound * uint64_t(c.decodeInt64("share")) / 1000, "block " + std::to_string(c.decodeInt64("index")));
    }
};
TARVIX_REGISTER_CODABLE(Reserver, "TestReserver");

// What decoders charge adds up over the archive: charges that each fit the budget are refused
// at the one that passes it together with those before, or with what is held already, and the
// refusal names what was being made; charges that fit together open.
TEST(KeyedArchiveMemory, ChargesOfDecodersAddUpAndAreRefusedBeforeTheMemoryIsSpent) {
    struct Row { const char* name; int share, hold, objects, refusedAt; };  // -1: opens
    const Row rows[] = {
        {"eight charges of three tenths", 300, 0, 8, 3},
        {"three charges of a quarter", 250, 0, 3, -1},
        {"a charge of a half after a half is held", 500, 600, 2, 0},
        {"one charge past the budget", 1001, 0, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ArchiveArray objects;
        for (int i = 0; i < row.objects; ++i) {
            auto o = std::make_shared<Reserver>();
            o->share = row.share;
            o->hold = i == 0 ? row.hold : 0;
            o->index = i;
            objects.emplace_back(CodablePtr(o));
        }
        const std::vector<uint8_t> archive = KeyedArchiver::archivedData(std::move(objects));
        gReserveBound = plistExpansionBudget(archive.size());
        std::string refusal;
        ArchiveValue root;
        try {
            root = KeyedUnarchiver::unarchivedValue(archive);
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
            refusal = e.reason();
        }
        if (row.refusedAt < 0) {
            EXPECT_EQ(refusal, "");
            EXPECT_TRUE(root.array() && root.array()->size() == size_t(row.objects));
        } else {
            EXPECT_EQ(refusal.rfind("block " + std::to_string(row.refusedAt) + " would take ", 0), 0u) << refusal;
        }
    }
}

// Makes a fresh value each time it is encoded (a class building its archived form on the fly):
// a string, a byte block, an array, a dictionary or an object, of text `seed` repeated.
// `keep` holds on to each one made, as a class caching what it archived would; `scratch` bytes
// are made and dropped first, as a class working on a large copy of its state would.
struct FreshMaker : Codable {
    // StringAfterObjects: the string is made first and stored after objects of its own.
    enum Kind { String, Block, Array, Dictionary, Object, StringAfterObjects } kind = String;
    std::string seed;
    size_t length = 0;
    bool keep = false;
    size_t scratch = 0;
    mutable std::vector<ArchiveValue> kept;
    std::string text;  // decoded
    static inline size_t encodings = 0;  // encodeWithCoder calls, counted by the test
    std::string archiveClassName() const override { return "TestFreshMaker"; }
    void encodeWithCoder(KeyedArchiver& c) const override {
        ++encodings;
        if (scratch) {
            const std::string work(scratch, 'w');
            asm volatile("" : : "g"(work.data()) : "memory");  // made, whatever the optimiser sees
        }
        std::string t = seed;
        t.reserve(length);
        while (!t.empty() && t.size() < length) t.append(t, 0, std::min(t.size(), length - t.size()));
        ArchiveValue v;
        switch (kind) {
        case String: v = ArchiveValue(std::move(t)); break;
        case StringAfterObjects:
            for (int i = 0; i < 3; ++i) {
                auto o = std::make_shared<FreshMaker>();
                o->seed = "inner";
                o->length = 64;
                c.encodeObject(o, "inner" + std::to_string(i));
            }
            v = ArchiveValue(std::move(t));
            break;
        case Block: v = ArchiveValue(std::vector<uint8_t>(t.begin(), t.end())); break;
        case Array: v = ArchiveArray{ArchiveValue(std::move(t))}; break;
        case Dictionary: {
            ArchiveDictionary d;
            d.emplace_back(ArchiveValue("t"), ArchiveValue(std::move(t)));
            v = ArchiveValue(std::move(d));
            break;
        }
        case Object: {  // one that makes its own fresh string of the text
            auto o = std::make_shared<FreshMaker>();
            o->length = t.size();
            o->seed = std::move(t);
            v = ArchiveValue(o);
            break;
        }
        }
        c.encodeInt32(int32_t(kind), "kind");
        c.encodeObject(v, "value");
        if (keep) kept.push_back(v);
    }
    void initWithCoder(KeyedUnarchiver& c) override {
        kind = Kind(c.decodeInt32("kind"));
        const ArchiveValue v = c.decodeObject("value");
        if (auto s = v.string()) text = *s;
        else if (auto d = v.data()) text.assign(d->begin(), d->end());
        else if (auto a = v.array(); a && a->size() == 1 && (*a)[0].string()) text = *(*a)[0].string();
        else if (auto m = v.dictionary(); m && m->size() == 1 && (*m)[0].second.string()) text = *(*m)[0].second.string();
        else if (auto o = v.objectAs<FreshMaker>()) text = o->text;
    }
};
TARVIX_REGISTER_CODABLE(FreshMaker, "TestFreshMaker");

// What encoding really allocates is measured too, and the save is stopped at the object that
// passes the bound, not at its end: no object after it is encoded.  A class that makes a fresh
// 4 MB string each time it is encoded (240 objects of one text) is stored once, in about the
// string's size, the strings going as they are made; one that keeps a copy of each (300 of
// 1 MB) is refused near the bound (by some 263 MB, the 1 MB text 256 times over), and the
// archive is never finished; one that makes and drops 16 MB of its own before it stores a
// small value is refused at the first object, while the archive is still small; one that holds
// the string it made while it encodes objects of its own first (its archive still small) is
// not.  Fresh values of different contents, made and dropped one after the other (each may
// take the address of the one before), are each stored as what they hold.
TEST(KeyedArchiveMemory, EncodingIsMeasuredAndEqualTextStoredOnce) {
    struct Row {
        const char* name;
        FreshMaker::Kind kind;
        size_t length, objects;
        bool sameText, keep, refused;
        size_t scratch = 0;
    };
    const Row rows[] = {
        {"fresh 4 MB string, 240 objects, one text", FreshMaker::String, 4 << 20, 240, true, false, false},
        {"fresh 1 MB string kept, 300 objects, one text", FreshMaker::String, 1 << 20, 300, true, true, true},
        {"16 MB made and dropped by each of 100 objects", FreshMaker::String, 64, 100, false, false, true, 16 << 20},
        {"fresh 4 MB string held while objects of its own are encoded", FreshMaker::StringAfterObjects, 4 << 20, 2, true, false, false},
        {"fresh strings of different text", FreshMaker::String, 64 << 10, 64, false, false, false},
        {"fresh blocks of different bytes", FreshMaker::Block, 64 << 10, 64, false, false, false},
        {"fresh arrays of different text", FreshMaker::Array, 1 << 10, 64, false, false, false},
        {"fresh dictionaries of different text", FreshMaker::Dictionary, 1 << 10, 64, false, false, false},
        {"fresh objects of different text", FreshMaker::Object, 1 << 10, 64, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ArchiveArray objects;
        for (size_t i = 0; i < row.objects; ++i) {
            auto o = std::make_shared<FreshMaker>();
            o->kind = row.kind;
            o->seed = row.sameText ? "x" : "object " + std::to_string(i) + ";";
            o->length = row.length;
            o->keep = row.keep;
            o->scratch = row.scratch;
            objects.emplace_back(CodablePtr(o));
        }
        FreshMaker::encodings = 0;
        const ArchiveValue root(std::move(objects));
        std::vector<uint8_t> archive;
        std::string refusal;
        size_t peak = 0;
        {
            tarvix_test::AllocationMeter meter;
            KeyedArchiver archiver;
            try {
                archiver.encodeObject(root, "root");
                archive = archiver.finishEncoding();
            } catch (const EXException& e) {
                EXPECT_EQ(e.name(), NSInvalidArgumentException);
                refusal = e.reason();
                try {
                    archiver.finishEncoding();
                    ADD_FAILURE() << "finished after the refusal";
                } catch (const EXException& again) {
                    EXPECT_EQ(again.name(), NSInternalInconsistencyException);
                }
            }
            peak = meter.peakBytes();
        }
        for (const ArchiveValue& o : *root.array()) o.objectAs<FreshMaker>()->kept.clear();
        if (row.refused) {
            EXPECT_NE(refusal.find("times its size"), std::string::npos) << refusal;
            EXPECT_TRUE(archive.empty());
            // Refused by the object that passed the bound, before the next one was encoded.
            EXPECT_LT(FreshMaker::encodings, row.objects) << "the refusal came only at the end";
            if (row.scratch) {
                EXPECT_EQ(FreshMaker::encodings, 1u);
            }
            // The archive's text by then is the string once and under 256 bytes per object; one
            // object's making may pass the bound.
            EXPECT_LT(peak, plistExpansionBudget(row.length + row.objects * 256) + 2 * std::max(row.length, row.scratch));
            continue;
        }
        ASSERT_EQ(refusal, "");
        if (row.sameText) {
            EXPECT_LT(archive.size(), row.length + 8192 + row.objects * 1024);  // the text once
            EXPECT_LT(peak, 5 * row.length) << "the strings made were kept";
        }
        KeyedUnarchiver reader(archive);
        ArchiveValue back = reader.decodeObject("root");
        ASSERT_TRUE(back.array() && back.array()->size() == row.objects);
        for (size_t i = 0; i < row.objects; ++i) {
            auto o = (*back.array())[i].objectAs<FreshMaker>();
            ASSERT_TRUE(o);
            const std::string seed = row.sameText ? "x" : "object " + std::to_string(i) + ";";
            ASSERT_GE(o->text.size(), row.length);
            ASSERT_EQ(o->text.substr(0, seed.size()), seed) << "object " << i;
        }
    }
}

TEST(KeyedArchive, DeepOrMutatedArchivesNeverCrash) {
    // Arrays nested far deeper than any document: refused, not a stack overflow.
    std::string objects;
    const int depth = 100000;
    for (int i = 1; i <= depth; ++i)
        objects += "<dict><key>$class</key>" + uid(depth + 1) + "<key>NS.objects</key><array>" +
                   (i < depth ? uid(i + 1) : "") + "</array></dict>";
    objects += "<dict><key>$classname</key><string>NSArray</string></dict>";
    EXPECT_THROW(KeyedUnarchiver::unarchivedValue(xmlArchive("<key>root</key>" + uid(1), objects), "root"), EXException);
    // Two chains of 600 arrays, the second holding the first at its bottom: each is within the
    // bound where it is first read, but the first, named again at the second's bottom, nests
    // 1200 deep there.  Refused as well.
    ArchiveValue first("bottom");
    for (int i = 0; i < 600; ++i) first = ArchiveArray{first};
    ArchiveValue second = first;
    for (int i = 0; i < 600; ++i) second = ArchiveArray{second};
    const auto chains = KeyedArchiver::archivedData(ArchiveDictionary{{"first", first}, {"second", second}}, "root");
    try {
        KeyedUnarchiver::unarchivedValue(chains, "root");
        ADD_FAILURE() << "read";
    } catch (const EXException& e) {
        EXPECT_NE(e.reason().find("nested deeper"), std::string::npos) << e.reason();
    }

    // The writer refuses what the reader would refuse: 1000 nested objects round-trip, 1001
    // are not written at all.
    auto chain = [](int length) {
        auto head = std::make_shared<Node>();
        auto tail = head;
        for (int i = 1; i < length; ++i) tail = tail->next = std::make_shared<Node>();
        tail->name = "tail";
        return head;
    };
    auto back = KeyedUnarchiver::unarchivedValue(KeyedArchiver::archivedData(chain(1000))).objectAs<Node>();
    int length = 0;
    for (auto n = back; n; n = n->next) ++length;
    EXPECT_EQ(length, 1000);
    try {
        KeyedArchiver::archivedData(chain(1001));
        ADD_FAILURE() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
    }

    // Random byte changes of a real archive: every outcome is a value or an EXException.
    auto a = makeGraph();
    const auto good = KeyedArchiver::archivedData(a, "rootObject");
    breakCycle(a);
    std::mt19937 random(1234);
    for (int round = 0; round < 400; ++round) {
        auto bad = good;
        for (int k = 0; k < 1 + round % 4; ++k)
            bad[random() % bad.size()] = uint8_t("0123456789<>/$ay\x01"[random() % 17]);
        try {
            breakCycle(KeyedUnarchiver::unarchivedValue(bad, "rootObject"));
        } catch (const EXException&) {
        }
    }
}

TEST(KeyedArchive, ReadByPlistlibAndXmllint) {
    auto a = makeGraph();
    KeyedArchiver archiver;
    archiver.encodeObject(a, "rootObject");
    archiver.encodeInt32(7, "count");
    auto data = archiver.finishEncoding();
    breakCycle(a);
    const std::string dir = tarvix_test::scratchDir();
    const std::string xml = dir + "/archive.plist", binary = dir + "/archive.bplist", script = dir + "/check.py";
    writeFile(xml, data);

    std::string out;
    ASSERT_EQ(tarvix_test::run("xmllint --noout '" + xml + "'", &out, true), 0) << out;

    // Checks the layout, then writes the same archive as a binary property list with real UIDs.
    std::ofstream(script) << R"(import plistlib, sys
root = plistlib.load(open(sys.argv[1], 'rb'))
assert root['$archiver'] == 'NSKeyedArchiver', root['$archiver']
assert root['$version'] == 100000 and type(root['$version']) is int
objs = root['$objects']
assert objs[0] == '$null'
def is_uid(v):
    return isinstance(v, dict) and list(v) == ['CF$UID'] and type(v['CF$UID']) is int and 0 <= v['CF$UID'] < len(objs)
top = root['$top']
assert sorted(top) == ['count', 'rootObject'], top
assert is_uid(top['rootObject']) and top['count'] == 7
names = [o['$classname'] for o in objs if isinstance(o, dict) and '$classname' in o]
assert sorted(names) == ['NSArray', 'TestNode'], names
nodes = [o for o in objs if isinstance(o, dict) and '$class' in o and objs[o['$class']['CF$UID']]['$classname'] == 'TestNode']
assert len(nodes) == 3, len(nodes)
for o in nodes:
    assert all(is_uid(o[k]) for k in ('$class', 'name', 'next', 'shared', 'items')), o
def to_uid(v):
    if is_uid(v): return plistlib.UID(v['CF$UID'])
    if isinstance(v, dict): return {k: to_uid(x) for k, x in v.items()}
    if isinstance(v, list): return [to_uid(x) for x in v]
    return v
plistlib.dump(to_uid(root), open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)
print('ok')
)";
    ASSERT_EQ(tarvix_test::run("python3 '" + script + "' '" + xml + "' '" + binary + "'", &out, true), 0) << out;

    KeyedUnarchiver u(tarvix_test::readFile(binary));
    EXPECT_EQ(u.decodeInt32("count"), 7);
    auto a2 = u.decodeObjectOf<Node>("rootObject");
    ASSERT_TRUE(a2 && a2->next);
    EXPECT_EQ(a2->next->next, a2);
    EXPECT_EQ(a2->next->shared, a2->shared);
    EXPECT_EQ(a2->name, "a & <b>");
    breakCycle(a2);
}

TEST(KeyedArchive, ReadsTheXmlFormsOfOtherWriters) {
    // Character references, CDATA and comments in text; integers as an unsigned writer, in
    // hexadecimal and with spaces; reals spelled out; byte blocks broken into lines and padded.
    KeyedUnarchiver u(xmlArchive(
        "<key>s</key>" + uid(1) +
            "<key>unsigned</key><integer>18446744073709551611</integer>"
            "<key>hex</key><integer>0x10</integer><key>spaced</key><integer> -3 </integer>"
            "<key>inf</key><real>+infinity</real><key>ninf</key><real>-infinity</real><key>exp</key><real>1e3</real>"
            "<key>int-real</key><real>5</real><key>huge</key><real>1e999</real>"
            "<key>t</key><true/><key>f</key><false></false>"
            "<!-- a comment between keys -->"
            "<key>lines</key><data>\n\tAAEC\n\tAw==\n</data><key>empty</key><data/><key>bad</key><data>A*==</data>",
        "<string>a&amp;b&#x41;&#66;&lt;<![CDATA[<c>&amp;]]><!-- gone -->\xc3\xa9</string>"));
    EXPECT_EQ(u.decodeString("s"), "a&bAB<<c>&amp;\xc3\xa9");
    EXPECT_EQ(u.decodeInt64("unsigned"), -5);
    EXPECT_EQ(u.decodeInt64("hex"), 16);
    EXPECT_EQ(u.decodeInt64("spaced"), -3);
    EXPECT_EQ(u.decodeDouble("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(u.decodeDouble("ninf"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(u.decodeDouble("exp"), 1000.0);
    EXPECT_EQ(u.decodeDouble("int-real"), 5.0);
    EXPECT_EQ(u.decodeDouble("huge"), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(u.decodeBool("t"));
    EXPECT_FALSE(u.decodeBool("f"));
    EXPECT_EQ(u.decodeBytes("lines"), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(u.decodeBytes("empty"), std::vector<uint8_t>{});
    try {
        u.decodeBytes("bad");
        ADD_FAILURE() << "no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
    }

    auto withMark = xmlArchive("<key>n</key><integer>4</integer>", "");  // behind a byte-order mark
    withMark.insert(withMark.begin(), {0xEF, 0xBB, 0xBF});
    EXPECT_EQ(KeyedUnarchiver(withMark).decodeInt32("n"), 4);

    // Markup that is not a property list: refused with a reason, containers nested without end
    // included (no stack overflow).
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "<array>";
    const std::pair<const char*, std::string> bad[] = {
        {"mismatched end tag", "<plist><string>x</integer></plist>"},
        {"unknown entity", "<plist><string>&nbsp;</string></plist>"},
        {"key outside a dictionary", "<plist><key>k</key></plist>"},
        {"unknown element", "<plist><set/></plist>"},
        {"bad integer", "<plist><integer>12z</integer></plist>"},
        {"unterminated", "<plist><dict><key>a</key><string>b"},
        {"text after the end", "<plist><dict/></plist>trailing"},
        {"nested without end", "<plist>" + nested},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        try {
            KeyedUnarchiver v(bytesOf(text));
            ADD_FAILURE() << "no exception";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInvalidArgumentException);
            EXPECT_NE(e.reason().find("not a property list"), std::string::npos) << e.reason();
        }
    }
}

TEST(KeyedArchive, StreamedArchiveEqualsItsBytesAndStopsWhenTheSinkFails) {
    // Blocks below, at and across the sizes the writer encodes in parallel chunks.
    std::mt19937 random(7);
    auto block = [&](size_t size) {
        std::vector<uint8_t> b(size);
        for (auto& x : b) x = uint8_t(random());
        return b;
    };
    const std::vector<std::vector<uint8_t>> blocks = {block(10), block(64 * 1024 + 1), block(2'000'000), block(57 * 16384)};
    auto encode = [&](KeyedArchiver& archiver) {
        for (size_t i = 0; i < blocks.size(); ++i) archiver.encodeBytes(blocks[i].data(), blocks[i].size(), "b" + std::to_string(i));
        archiver.encodeObject("between", "s");
    };
    KeyedArchiver a, b;
    encode(a);
    encode(b);
    const std::vector<uint8_t> bytes = a.finishEncoding();
    std::vector<uint8_t> streamed;
    size_t pieces = 0;
    EXPECT_TRUE(b.finishEncoding([&](const uint8_t* p, size_t n) {
        streamed.insert(streamed.end(), p, p + n);
        ++pieces;
        return true;
    }));
    EXPECT_GT(pieces, 2u);
    EXPECT_TRUE(streamed == bytes);

    KeyedUnarchiver u(streamed);
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_TRUE(u.decodeBytes("b" + std::to_string(i)) == blocks[i]) << i;
    EXPECT_EQ(u.decodeString("s"), "between");

    // Python's reader sees the same large block.
    const std::string dir = tarvix_test::scratchDir();
    writeFile(dir + "/big.plist", bytes);
    std::string out;
    ASSERT_EQ(tarvix_test::run("python3 -c \"import plistlib,sys; sys.stdout.buffer.write(plistlib.load(open('" + dir +
                                   "/big.plist','rb'))['\\$top']['b2'])\" > '" + dir + "/b2.bin'", &out, true), 0) << out;
    EXPECT_TRUE(tarvix_test::readFile(dir + "/b2.bin") == blocks[2]);

    // A sink that fails stops the writing at once.
    KeyedArchiver c;
    encode(c);
    size_t calls = 0;
    EXPECT_FALSE(c.finishEncoding([&](const uint8_t*, size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2u);
}

TEST(TypedStream, NumberBytes) {
    const std::string hex200 =
        "040b73747265616d747970656481e803840140848484084e534e756d626572008484074e5356616c7565008484"
        "084e534f626a656374008584012a848401699781c80086";
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < hex200.size(); i += 2) expected.push_back(uint8_t(std::stoi(hex200.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(typedStreamEncodeNumber(200), expected);
    EXPECT_EQ(typedStreamDecodeNumber(expected), 200);

    // The integer takes 1, 3 or 5 bytes; a one-byte value must not look like a tag (-128...-111).
    struct Case { int64_t value; size_t width; };
    for (Case c : {Case{0, 1}, Case{127, 1}, Case{-110, 1}, Case{-111, 3}, Case{-128, 3}, Case{128, 3},
                   Case{-32768, 3}, Case{32768, 5}, Case{-32769, 5}, Case{INT32_MAX, 5}, Case{INT32_MIN, 5}}) {
        SCOPED_TRACE(c.value);
        auto bytes = typedStreamEncodeNumber(c.value);
        EXPECT_EQ(bytes.size(), expected.size() - 3 + c.width);
        EXPECT_EQ(typedStreamDecodeNumber(bytes), c.value);
    }
    EXPECT_THROW(typedStreamEncodeNumber(int64_t(INT32_MAX) + 1), EXException);
}

TEST(TypedStream, RefusesAnythingElse) {
    const auto good = typedStreamEncodeNumber(200);
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(typedStreamDecodeNumber(std::vector<uint8_t>(good.begin(), good.begin() + long(n)))) << n;

    auto withTrailingByte = good;
    withTrailingByte.push_back(0);
    auto bigEndian = good;
    std::string("typedstream").copy(reinterpret_cast<char*>(&bigEndian[2]), 11);
    auto otherClass = good;
    otherClass[26] = 'X';  // "NSNumber" becomes "NSNXmber"
    auto floatType = good;
    floatType[62] = 'f';
    auto badReference = good;
    badReference[63] = 0x9f;
    auto version5 = good;
    version5[0] = 5;
    for (const auto& bad : {withTrailingByte, bigEndian, otherClass, floatType, badReference, version5,
                            bytesOf("plain text, no typedstream at all")})
        EXPECT_FALSE(typedStreamDecodeNumber(bad));

    // A keyed archive is not a typedstream either.
    EXPECT_FALSE(typedStreamDecodeNumber(KeyedArchiver::archivedData(200)));
}

// --- Ownership of decoded graphs

namespace {

// Objects that count how many of them live, point at each other and fail on request.
struct Linked : Codable {
    static inline int alive = 0;
    std::shared_ptr<Linked> next;
    ArchiveValue items;
    Linked* owner = nullptr;  // non-owning, like a probe's tracker
    std::vector<std::shared_ptr<Linked>> owned;
    Linked() { ++alive; }
    ~Linked() override { --alive; }
    std::string archiveClassName() const override { return "TestLinked"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    void initWithCoder(KeyedUnarchiver& c) override {
        owner = c.decodeBackPointer<Linked>("owner", [this] { owner = nullptr; });
        next = c.decodeObjectOf<Linked>("next");
        items = c.decodeObject("items");
        if (auto list = c.decodeObject("owned").array())
            for (const ArchiveValue& v : *list)
                if (auto o = v.objectAs<Linked>()) owned.push_back(o);
        if (c.decodeBool("fail")) EXException::raise(NSInvalidUnarchiveOperationException, "asked to fail");
    }
    void releaseArchivedReferences() override {
        next.reset();
        items = {};
        owned.clear();
    }
};
TARVIX_REGISTER_CODABLE(Linked, "TestLinked");

const std::string kLinkedClass = "<dict><key>$classname</key><string>TestLinked</string></dict>";
const std::string kArrayClass = "<dict><key>$classname</key><string>NSArray</string></dict>";

}  // namespace

// An owned object archived as the root keeps no pointer to an owner that only the unarchiver
// held; archived under its owner, the pointer is the owner's.
TEST(KeyedArchiveOwnership, BackPointersNeverDangle) {
    // 1: owner {owned: [2]}; 2: child {owner: 1}; 3: the array; 4: the class.
    const std::string objects =
        "<dict><key>$class</key>" + uid(4) + "<key>owned</key>" + uid(3) + "</dict>"
        "<dict><key>$class</key>" + uid(4) + "<key>owner</key>" + uid(1) + "</dict>"
        "<dict><key>$class</key>" + uid(5) + "<key>NS.objects</key><array>" + uid(2) + "</array></dict>" +
        kLinkedClass + kArrayClass;
    {
        auto child = KeyedUnarchiver::unarchivedValue(xmlArchive("<key>root</key>" + uid(2), objects), "root")
                         .objectAs<Linked>();
        ASSERT_TRUE(child);
        EXPECT_EQ(child->owner, nullptr);  // the owner went with the unarchiver
        EXPECT_EQ(Linked::alive, 1);
    }
    {
        auto owner = KeyedUnarchiver::unarchivedValue(xmlArchive("<key>root</key>" + uid(1), objects), "root")
                         .objectAs<Linked>();
        ASSERT_TRUE(owner);
        ASSERT_EQ(owner->owned.size(), 1u);
        EXPECT_EQ(owner->owned[0]->owner, owner.get());
    }
    EXPECT_EQ(Linked::alive, 0);
}

// Collections that hold themselves are refused; a failed decode frees what it built, cycles
// of objects included.
TEST(KeyedArchiveOwnership, CyclesAreRefusedOrFreed) {
    struct Case { const char* name; std::string top; std::string objects; bool refused; };
    const std::string selfArray = "<dict><key>$class</key>" + uid(2) + "<key>NS.objects</key><array>" + uid(1) + "</array></dict>" + kArrayClass;
    const Case cases[] = {
        {"array holding itself", "<key>root</key>" + uid(1), selfArray, true},
        {"dictionary holding itself",
         "<key>root</key>" + uid(1),
         "<dict><key>$class</key>" + uid(2) + "<key>NS.keys</key><array>" + uid(3) + "</array><key>NS.objects</key><array>" +
             uid(1) + "</array></dict><dict><key>$classname</key><string>NSDictionary</string></dict><string>me</string>",
         true},
        {"array holding itself through an object",
         "<key>root</key>" + uid(1),
         "<dict><key>$class</key>" + uid(3) + "<key>NS.objects</key><array>" + uid(2) + "</array></dict>"
         "<dict><key>$class</key>" + uid(4) + "<key>items</key>" + uid(1) + "</dict>" + kArrayClass + kLinkedClass,
         true},
        {"objects pointing at each other, then a failure",
         "<key>root</key>" + uid(1),
         "<dict><key>$class</key>" + uid(3) + "<key>next</key>" + uid(2) + "<key>fail</key><true/></dict>"
         "<dict><key>$class</key>" + uid(3) + "<key>next</key>" + uid(1) + "</dict>" + kLinkedClass,
         true},
        {"object holding itself, then a failure",
         "<key>root</key>" + uid(1),
         "<dict><key>$class</key>" + uid(2) + "<key>next</key>" + uid(1) + "<key>fail</key><true/></dict>" + kLinkedClass,
         true},
        {"a cycle of objects broken by its class", "<key>root</key>" + uid(1),
         "<dict><key>$class</key>" + uid(3) + "<key>next</key>" + uid(2) + "</dict>"
         "<dict><key>$class</key>" + uid(3) + "<key>next</key>" + uid(1) + "</dict>" + kLinkedClass,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            auto v = KeyedUnarchiver::unarchivedValue(xmlArchive(c.top, c.objects), "root");
            EXPECT_FALSE(c.refused);
            if (auto o = v.objectAs<Linked>()) {
                EXPECT_TRUE(o->next && o->next->next == o);
                o->releaseArchivedReferences();
            }
        } catch (const EXException& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.name(), NSInvalidUnarchiveOperationException);
        }
        EXPECT_EQ(Linked::alive, 0);
    }

    // A failed read leaves the unarchiver usable for the other keys, and drops only its graph.
    KeyedUnarchiver u(xmlArchive("<key>bad</key>" + uid(1) + "<key>good</key>" + uid(3),
                                 "<dict><key>$class</key>" + uid(2) + "<key>next</key>" + uid(1) +
                                     "<key>fail</key><true/></dict>" + kLinkedClass +
                                     "<dict><key>$class</key>" + uid(2) + "</dict>"));
    EXPECT_THROW(u.decodeObject("bad"), EXException);
    EXPECT_EQ(Linked::alive, 0);
    EXPECT_TRUE(u.decodeObjectOf<Linked>("good"));
    EXPECT_THROW(u.decodeObject("bad"), EXException);
}
