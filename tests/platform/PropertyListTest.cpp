#include "platform/PropertyList.h"

#include "AllocationMeter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using plat::PlistNodePtr;
using plat::PlistType;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

void putBE(Bytes& out, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) out.push_back(uint8_t(v >> (8 * i)));
}

// A binary property list of the given encoded objects (references one byte wide), the top
// object first unless told; trailer fields can be overridden to damage it.
struct Bplist {
    std::vector<Bytes> objects;
    uint64_t top = 0;
    int countDelta = 0;
    uint64_t tableShift = 0;
    uint8_t offsetSize = 2, refSize = 1;

    Bytes build() const {
        Bytes out = bytesOf("bplist00");
        std::vector<uint64_t> offsets;
        for (const Bytes& o : objects) {
            offsets.push_back(out.size());
            out.insert(out.end(), o.begin(), o.end());
        }
        const uint64_t table = out.size() + tableShift;
        for (uint64_t o : offsets) putBE(out, o, offsetSize);
        out.insert(out.end(), 6, 0);
        out.push_back(offsetSize);
        out.push_back(refSize);
        putBE(out, objects.size() + countDelta, 8);
        putBE(out, top, 8);
        putBE(out, table, 8);
        return out;
    }
};

Bytes ascii(const std::string& s) {
    Bytes b = bytesOf(" " + s);
    b[0] = uint8_t(0x50 | s.size());
    return b;
}
Bytes utf16(const std::vector<uint16_t>& units) {
    Bytes b{uint8_t(0x60 | units.size())};
    for (uint16_t u : units) putBE(b, u, 2);
    return b;
}
Bytes array(const std::vector<uint8_t>& refs) {
    Bytes b{uint8_t(0xA0 | refs.size())};
    b.insert(b.end(), refs.begin(), refs.end());
    return b;
}

PlistNodePtr parse(const Bytes& b, std::string* error = nullptr) { return plat::plistParse(b.data(), b.size(), error); }

}  // namespace

// Every kind of value the binary form holds reads into the tree as the XML form would give it.
TEST(PropertyList, ReadsTheBinaryForm) {
    Bplist p;
    Bytes data{0x4F, 0x10, 20};  // a byte block whose length follows as an integer
    for (int i = 0; i < 20; ++i) data.push_back(uint8_t(i));
    Bytes dict{0xD8};
    for (uint8_t k = 1; k <= 8; ++k) dict.push_back(k);
    for (uint8_t v = 9; v <= 16; ++v) dict.push_back(v);
    p.objects = {dict,
                 ascii("i1"), ascii("i8"), ascii("neg"), ascii("f"), ascii("d"), ascii("s"), ascii("data"), ascii("more"),
                 Bytes{0x10, 0xFE},
                 Bytes{0x13, 0, 0, 0, 1, 0, 0, 0, 0},
                 Bytes{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD},
                 Bytes{0x22, 0x3F, 0xC0, 0, 0},                     // 1.5f
                 Bytes{0x23, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},  // pi
                 utf16({0x00E9, 0xD83D, 0xDE00, 0xD800}),          // é, a pair, a lone surrogate
                 data,
                 array({17, 18, 19})};
    p.objects.push_back(Bytes{0x81, 0x01, 0x02});  // UID 258
    p.objects.push_back(Bytes{0x09});
    p.objects.push_back(ascii("caf\xE9"));  // one byte per character: Latin-1
    // A string whose last unit is a high surrogate, followed in the file by bytes that would
    // make a low one (an object nothing refers to): the string ends at its own length.
    p.objects[0][0] = 0xD9;
    p.objects[0].insert(p.objects[0].begin() + 1 + 8, uint8_t(p.objects.size()));
    p.objects[0].insert(p.objects[0].begin() + 1 + 9 + 8, uint8_t(p.objects.size() + 1));
    p.objects.push_back(ascii("cut"));
    p.objects.push_back(utf16({'a', 0xD83D}));
    p.objects.push_back(Bytes{0xDE, 0x00});
    std::string error;
    auto root = parse(p.build(), &error);
    ASSERT_TRUE(root) << error;
    ASSERT_EQ(root->type, PlistType::Dictionary);
    EXPECT_EQ(root->find("i1")->integer, 254);
    EXPECT_EQ(root->find("i8")->integer, int64_t(1) << 32);
    EXPECT_EQ(root->find("neg")->integer, -3);
    EXPECT_EQ(root->find("f")->real, 1.5);
    EXPECT_DOUBLE_EQ(root->find("d")->real, 3.141592653589793);
    EXPECT_EQ(root->find("s")->text, "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
    Bytes got;
    ASSERT_TRUE(root->find("data")->dataBytes(got));
    EXPECT_EQ(got, Bytes(data.begin() + 3, data.end()));
    const auto& more = root->find("more")->items;
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[0]->type, PlistType::Uid);
    EXPECT_EQ(more[0]->uidValue(), 258u);
    EXPECT_TRUE(more[1]->boolean);
    EXPECT_EQ(more[2]->text, "caf\xC3\xA9");
    ASSERT_TRUE(root->find("cut"));
    EXPECT_EQ(root->find("cut")->text, "a\xEF\xBF\xBD");
}

// Damaged binary and XML lists give an error, never a crash, a read outside the input or an
// endless walk (run under the sanitizers to see the reads).
TEST(PropertyList, DamagedListsAreRefused) {
    auto good = [] {
        Bplist p;
        p.objects = {array({1, 2}), ascii("ab"), utf16({'c', 'd'})};
        return p;
    };
    Bplist chain;  // arrays nested deeper than any document
    chain.refSize = 2;
    for (int i = 0; i < 599; ++i) chain.objects.push_back(Bytes{0xA1, uint8_t((i + 1) >> 8), uint8_t(i + 1)});
    chain.objects.push_back(ascii("x"));
    Bplist chains;  // two chains of 400 arrays, the second holding the first at its bottom
    chains.refSize = 2;
    auto arrayOf = [](std::vector<uint16_t> refs) {
        Bytes b{uint8_t(0xA0 | refs.size())};
        for (uint16_t r : refs) putBE(b, r, 2);
        return b;
    };
    chains.objects.push_back(arrayOf({1, 402}));
    for (uint16_t i = 1; i <= 400; ++i) chains.objects.push_back(arrayOf({uint16_t(i + 1)}));
    chains.objects.push_back(ascii("x"));
    for (uint16_t i = 402; i < 801; ++i) chains.objects.push_back(arrayOf({uint16_t(i + 1)}));
    chains.objects.push_back(arrayOf({1}));
    Bplist doubling;  // each array holds the next twice: 2^40 nodes if copied out
    for (uint8_t i = 0; i < 40; ++i) doubling.objects.push_back(array({uint8_t(i + 1), uint8_t(i + 1)}));
    doubling.objects.push_back(ascii("leaf"));

    struct Case { const char* name; Bytes data; const char* why; };
    std::vector<Case> cases;
    auto add = [&](const char* name, Bplist p, const char* why) { cases.push_back({name, p.build(), why}); };
    {
        Bplist p = good();
        p.objects[1] = utf16({'a', 0, 'b'});
        add("UTF-16 string holding U+0000", p, "U+0000");
    }
    {
        Bplist p = good();
        p.objects[1] = Bytes{0x52, 'a', 0};
        add("byte string holding U+0000", p, "U+0000");
    }
    {
        Bplist p = good();
        p.objects[0] = array({1, 7});
        add("reference out of range", p, "out of range");
    }
    {
        Bplist p = good();
        p.top = 3;
        add("top object out of range", p, "out of range");
    }
    {
        Bplist p = good();
        p.countDelta = 1000;
        add("more objects than the table holds", p, "out of range");
    }
    {
        Bplist p = good();
        p.tableShift = 100000;
        add("offset table past the end", p, "out of range");
    }
    {
        Bplist p = good();
        p.refSize = 0;
        add("references of no width", p, "trailer");
    }
    {
        Bplist p = good();
        p.objects[2] = Bytes{0x6F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0};  // 2^62 characters
        add("string longer than the file", p, "past its end");
    }
    {
        Bplist p = good();
        p.objects[0] = Bytes{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1};
        add("array longer than the file", p, "past its end");
    }
    {
        Bplist p = good();
        p.objects[0] = array({1, 0});
        add("array holding itself", p, "cycle");
    }
    {
        Bplist p = good();
        p.objects.push_back(array({0}));
        p.objects[0] = array({1, 3});
        add("cycle through two arrays", p, "cycle");
    }
    {
        Bplist p = good();
        p.objects[0] = Bytes{0xD1, 3, 1};
        p.objects.push_back(Bytes{0x10, 5});
        add("dictionary key that is not a string", p, "not a string");
    }
    add("nested too deeply", chain, "nested too deeply");
    add("nested too deeply where a shared chain is named again", chains, "nested too deeply");
    add("shared containers that copy out without end", doubling, "times its size");
    cases.push_back({"bare header", bytesOf("bplist00"), "truncated"});
    cases.push_back({"header and a marker", bytesOf("bplist00\xd1\x01"), "truncated"});
    cases.push_back({"XML cut inside a string", bytesOf("<plist><dict><key>a</key><string>b"), "unterminated"});
    cases.push_back({"XML with an unknown element", bytesOf("<plist><foo/></plist>"), "unknown element"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(parse(c.data, &error));
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }

    // Every prefix of good lists, and random changes of them, are a tree or an error.
    const Bytes binary = good().build();
    const Bytes xml = bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><array><string>x&amp;y</string>"
                              "<integer>-3</integer><data>AAEC</data><dict><key>CF$UID</key><integer>2</integer></dict>"
                              "</array><key>b</key><real>1.5</real><true/></dict></plist>");
    std::mt19937 random(7);
    for (const Bytes* source : {&binary, &xml}) {
        for (size_t n = 0; n < source->size(); ++n) parse(Bytes(source->begin(), source->begin() + long(n)));
        for (int round = 0; round < 3000; ++round) {
            Bytes bad = *source;
            for (int k = 0; k < 1 + round % 5; ++k) bad[random() % bad.size()] = uint8_t(random());
            parse(bad);
        }
    }
    const Bytes lists = doubling.build();
    for (int round = 0; round < 3000; ++round) {
        Bytes bad = lists;
        bad[random() % bad.size()] = uint8_t(random());
        parse(bad);
    }
}

namespace {

// A binary list of large objects: references two bytes wide, offsets four.
Bplist wide() {
    Bplist p;
    p.refSize = 2;
    p.offsetSize = 4;
    return p;
}
Bytes lengthMarker(uint8_t kind, uint64_t n) {
    Bytes b;
    if (n < 15) return Bytes{uint8_t(kind << 4 | n)};
    b.push_back(uint8_t(kind << 4 | 0xF));
    b.push_back(0x12);  // a 4-byte integer follows
    putBE(b, n, 4);
    return b;
}
// A container of `n` references (two bytes each): `refOf(i)` for the i-th (of keys, then values).
Bytes container(uint8_t kind, uint64_t n, const std::function<uint64_t(uint64_t)>& refOf) {
    Bytes b = lengthMarker(kind, n);
    const uint64_t refs = kind == 0xD ? 2 * n : n;
    for (uint64_t i = 0; i < refs; ++i) putBE(b, refOf(i), 2);
    return b;
}

}  // namespace

// Lists that refer to their objects over and over, which copied into every place would make a
// tree thousands of times their size (a string, a byte block, arrays and dictionaries, shared
// wide and deep): each is refused with a message that says why, holding under 64 MB on the way;
// a list as heavily shared as honest ones get is read.
TEST(PropertyList, SharedObjectsNeverCostMoreThanAFewHundredTimesTheFile) {
    struct Case { const char* name; Bytes data; };
    std::vector<Case> cases;
    const uint64_t n = 20000, length = 20000;
    {
        Bplist p = wide();  // an array holding one long string 20000 times
        p.objects = {container(0xA, n, [](uint64_t) { return 1; }), lengthMarker(0x5, length)};
        p.objects[1].insert(p.objects[1].end(), length, 'x');
        cases.push_back({"string", p.build()});
    }
    {
        Bplist p = wide();
        p.objects = {container(0xA, n, [](uint64_t) { return 1; }), lengthMarker(0x4, length)};
        p.objects[1].insert(p.objects[1].end(), length, 0xAB);
        cases.push_back({"byte block", p.build()});
    }
    {
        // 228 places of one string of 60000 UTF-16 units, each of three bytes in UTF-8: past the
        // bound counted as the text read, under it counted as two bytes a unit.
        Bplist p = wide();
        p.objects = {container(0xA, 228, [](uint64_t) { return 1; }), lengthMarker(0x6, 60000)};
        for (uint64_t i = 0; i < 60000; ++i) putBE(p.objects[1], 0x4E2D, 2);
        cases.push_back({"UTF-16 string", p.build()});
    }
    {
        Bplist p = wide();  // 1000 x 1000 arrays
        p.objects = {container(0xA, 1000, [](uint64_t) { return 1; }), container(0xA, 1000, [](uint64_t) { return 2; }),
                     ascii("x")};
        cases.push_back({"array of arrays", p.build()});
    }
    {
        Bplist p = wide();  // 1000 keys, each value the next dictionary of the same 1000 keys
        p.objects = {container(0xD, 1000, [](uint64_t i) { return i < 1000 ? 3 + i : 1; }),
                     container(0xD, 1000, [](uint64_t i) { return i < 1000 ? 3 + i : 2; }), Bytes{0x10, 1}};
        for (int k = 0; k < 1000; ++k) p.objects.push_back(ascii("k" + std::to_string(k)));
        cases.push_back({"dictionary of dictionaries", p.build()});
    }
    {
        Bplist p = wide();  // 400 levels, each holding the next three times
        for (uint64_t level = 0; level < 400; ++level)
            p.objects.push_back(container(0xA, 3, [level](uint64_t) { return level + 1; }));
        p.objects.push_back(ascii("leaf"));
        cases.push_back({"deep and wide", p.build()});
    }
    {
        Bplist p = wide();  // a dictionary of 5000 entries whose values are all one 8000-byte block
        p.objects = {container(0xD, 5000, [](uint64_t i) { return i < 5000 ? 2 + i : 1; }), lengthMarker(0x4, 8000)};
        p.objects[1].insert(p.objects[1].end(), 8000, 0);
        for (int k = 0; k < 5000; ++k) p.objects.push_back(ascii(std::to_string(k)));
        cases.push_back({"dictionary of byte blocks", p.build()});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.data.size(), 200u * 1024);
        std::string error;
        size_t peak = 0;
        {
            tarvix_test::AllocationMeter meter;
            EXPECT_FALSE(parse(c.data, &error));
            peak = meter.peakBytes();
        }
        EXPECT_NE(error.find("times its size"), std::string::npos) << error;
        EXPECT_LT(peak, size_t(64) << 20) << c.data.size() << " bytes held " << peak << " at once";
    }
    // An honest list shares its small objects as often (a million references to one number,
    // as a wide list of flags or small numbers is written): read, the number once, in a few
    // bytes per reference.
    Bplist honest = wide();
    honest.objects = {container(0xA, 1000000, [](uint64_t) { return 1; }), Bytes{0x10, 7}};
    const Bytes list = honest.build();
    std::string error;
    PlistNodePtr root;
    size_t peak = 0;
    {
        tarvix_test::AllocationMeter meter;
        root = parse(list, &error);
        peak = meter.peakBytes();
    }
    ASSERT_TRUE(root) << error;
    ASSERT_EQ(root->items.size(), 1000000u);
    EXPECT_EQ(root->items.back()->integer, 7);
    EXPECT_EQ(root->items.front(), root->items.back());
    EXPECT_LT(peak, 12 * list.size()) << list.size() << " bytes held " << peak << " at once";
}

// A key given twice keeps its first place and takes its last value, in both forms.
TEST(PropertyList, AKeyGivenTwiceKeepsItsPlaceAndItsLastValue) {
    Bplist p;
    p.objects = {Bytes{0xD3, 1, 2, 1, 3, 4, 5}, ascii("a"), ascii("b"), Bytes{0x10, 1}, Bytes{0x10, 2}, Bytes{0x10, 3}};
    const Bytes xml = bytesOf("<plist><dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                              "<key>a</key><integer>3</integer></dict></plist>");
    for (const Bytes& list : {p.build(), xml}) {
        std::string error;
        auto root = parse(list, &error);
        ASSERT_TRUE(root) << error;
        ASSERT_EQ(root->entries.size(), 2u);
        EXPECT_EQ(root->entries[0].first, "a");
        EXPECT_EQ(root->entries[0].second->integer, 3);
        EXPECT_EQ(root->entries[1].first, "b");
        EXPECT_EQ(root->entries[1].second->integer, 2);
    }
}
