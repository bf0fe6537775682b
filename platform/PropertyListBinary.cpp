// Reader of the binary property-list form ("bplist00") into the shared tree.
//
// Every offset, count and reference is checked against the bytes it points into before it is
// followed, so a truncated, damaged or hostile file gives an error and never a read outside the
// source, an endless walk of a cycle or an unbounded tree.  An object referenced from several
// places is read once and its node shared by them, so the tree itself is never larger than the
// objects of the file.  What a reader of the tree may build from it is counted too: every
// reference costs, in bytes, the tree below it as if it were copied there (every node, string,
// byte block and container), and a list that would pass kPlistMaxExpansion bytes per byte of
// the file is refused, as is one whose shared objects, placed where they are named, would nest
// deeper than kPlistMaxNesting.
#include "platform/PropertyList.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat {

namespace {

constexpr size_t kHeaderSize = 8;    // "bplist00"
constexpr size_t kTrailerSize = 32;  // 6 unused bytes, offset size, reference size, 3 × 64-bit

class BinaryReader {
public:
    BinaryReader(const uint8_t* data, size_t size) : d_(data), size_(size) {}

    PlistNodePtr document(std::string* error, bool* sharesNodes) {
        PlistNodePtr root = read();
        if (!root && error) *error = error_.empty() ? "the binary property list is damaged" : error_;
        if (sharesNodes) *sharesNodes = root && shares_;
        return root;
    }

private:
    PlistNodePtr read() {
        if (size_ < kHeaderSize + kTrailerSize + 1)
            return fail("the binary property list is truncated");
        const uint8_t* trailer = d_ + size_ - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const uint64_t count = be(trailer + 8, 8);
        const uint64_t top = be(trailer + 16, 8);
        const uint64_t table = be(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return fail("the binary property list's trailer is damaged");
        const uint64_t objectsEnd = size_ - kTrailerSize;
        if (count == 0 || top >= count || table < kHeaderSize || table > objectsEnd ||
            count > (objectsEnd - table) / offsetSize_)
            return fail("the binary property list's offset table is out of range");
        table_ = d_ + table;
        objectsEnd_ = table;
        count_ = count;
        budget_ = plistExpansionBudget(size_);
        visiting_.assign(count, false);
        read_.assign(count, nullptr);
        cost_.assign(count, Cost{});
        return object(top, 0);
    }

    // What a copy of an object's tree costs (bytes, as spent) and how many containers deep it
    // nests (0 for anything but a container).
    struct Cost {
        uint64_t bytes = 0;
        int height = 0;
    };

    // Counts `bytes` more of the tree; false (the list refused) past the budget.
    bool spend(uint64_t bytes) {
        if (bytes > budget_) {
            fail("the binary property list refers to its objects so often that its contents would take more "
                 "than " + std::to_string(kPlistMaxExpansion) + " times its size");
            return false;
        }
        budget_ -= bytes;
        return true;
    }

    PlistNodePtr fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return nullptr;
    }

    static uint64_t be(const uint8_t* p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
        return v;
    }

    // The bytes [at, at + n) lie among the objects.
    bool within(uint64_t at, uint64_t n) const { return at <= objectsEnd_ && n <= objectsEnd_ - at; }

    // The length that follows a marker whose low nibble is 0xF: an integer object.
    bool length(uint64_t& at, uint8_t nibble, uint64_t& n) {
        if (nibble != 0xF) {
            n = nibble;
            return true;
        }
        if (!within(at, 1) || (d_[at] & 0xF0) != 0x10) return fail("a length in the binary property list is damaged"), false;
        const unsigned bytes = 1u << (d_[at] & 0x0F);
        if (bytes > 8 || !within(at + 1, bytes)) return fail("a length in the binary property list is damaged"), false;
        n = be(d_ + at + 1, bytes);
        at += 1 + bytes;
        return true;
    }

    // The object `index` at `depth` containers below the top: read the first time it is named,
    // shared from then on.  Each reference spends what a copy of the object's tree would take.
    PlistNodePtr object(uint64_t index, int depth) {
        if (index >= count_) return fail("an object reference in the binary property list is out of range");
        if (visiting_[index]) return fail("the binary property list refers to itself in a cycle");
        if (read_[index]) {
            if (depth + cost_[index].height > kPlistMaxNesting) return fail("containers are nested too deeply");
            if (!spend(cost_[index].bytes)) return nullptr;
            read_[index]->shared = shares_ = true;
            return read_[index];
        }
        if (depth > kPlistMaxNesting) return fail("containers are nested too deeply");
        const uint64_t before = budget_;
        visiting_[index] = true;
        PlistNodePtr node = build(index, depth);
        visiting_[index] = false;
        if (!node) return nullptr;
        // Everything spent while the object was read (its own node and what it refers to) is
        // what a copy of it costs.
        cost_[index].bytes = before - budget_;
        read_[index] = node;
        return node;
    }

    PlistNodePtr build(uint64_t index, int depth) {
        if (!spend(sizeof(PlistNode) + sizeof(PlistNodePtr))) return nullptr;
        const uint64_t offset = be(table_ + index * offsetSize_, offsetSize_);
        if (offset < kHeaderSize || offset >= objectsEnd_)
            return fail("an object offset in the binary property list is out of range");
        uint64_t at = offset + 1;
        const uint8_t marker = d_[offset];
        const uint8_t nibble = marker & 0x0F;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08 || marker == 0x09) return PlistNode::boolean_(marker == 0x09);
            return fail("the binary property list holds a value of unknown kind");
        case 0x1: {
            if (nibble > 4) return fail("an integer in the binary property list is damaged");
            const unsigned bytes = 1u << nibble;
            if (!within(at, bytes)) return fail("an integer in the binary property list runs past its end");
            // 16-byte integers hold an unsigned 64-bit value in their low half.
            const uint64_t v = bytes == 16 ? be(d_ + at + 8, 8) : be(d_ + at, bytes);
            return PlistNode::integer_(int64_t(v));
        }
        case 0x2: {
            if (nibble != 2 && nibble != 3) return fail("a real number in the binary property list is damaged");
            const unsigned bytes = 1u << nibble;
            if (!within(at, bytes)) return fail("a real number in the binary property list runs past its end");
            return PlistNode::real_(real(d_ + at, bytes));
        }
        case 0x3: {
            if (marker != 0x33 || !within(at, 8)) return fail("a date in the binary property list is damaged");
            auto node = std::make_shared<PlistNode>(PlistType::Date);
            const double seconds = real(d_ + at, 8);
            node->text = std::to_string(std::isfinite(seconds) && std::abs(seconds) < 1e18 ? int64_t(seconds) : 0);
            return node;
        }
        case 0x4: {
            uint64_t n = 0;
            if (!length(at, nibble, n)) return nullptr;
            if (!within(at, n)) return fail("a byte block in the binary property list runs past its end");
            if (!spend(n)) return nullptr;
            return PlistNode::data(std::vector<uint8_t>(d_ + at, d_ + at + n));
        }
        case 0x5:  // one byte per character
        case 0x7: {  // UTF-8
            uint64_t n = 0;
            if (!length(at, nibble, n)) return nullptr;
            if (!within(at, n)) return fail("a string in the binary property list runs past its end");
            std::string text;
            text.reserve(size_t(n));
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t c = d_[at + i];
                if (c == 0) return fail("a string in the binary property list holds the character U+0000");
                if ((marker >> 4) == 0x7)
                    text += char(c);  // already UTF-8
                else
                    plistAppendUtf8(c, text);  // Latin-1
            }
            // Read once (at most twice the file's bytes), counted as what it came to.
            if (!spend(text.size())) return nullptr;
            return PlistNode::string(std::move(text));
        }
        case 0x6: {
            uint64_t n = 0;
            if (!length(at, nibble, n)) return nullptr;
            if (n > objectsEnd_ / 2 || !within(at, 2 * n)) return fail("a string in the binary property list runs past its end");
            std::string text;
            if (!utf16(d_ + at, size_t(n), text)) return nullptr;
            if (!spend(text.size())) return nullptr;
            return PlistNode::string(std::move(text));
        }
        case 0x8: {
            const unsigned bytes = nibble + 1u;
            if (bytes > 8 || !within(at, bytes)) return fail("a reference in the binary property list is damaged");
            return PlistNode::uid(be(d_ + at, bytes));
        }
        case 0xA:
        case 0xC:  // a set reads as an array
        case 0xD: {
            const bool dictionary = (marker >> 4) == 0xD;
            uint64_t n = 0;
            if (!length(at, nibble, n)) return nullptr;
            const uint64_t refs = dictionary ? 2 : 1;
            if (n > objectsEnd_ / refSize_ / refs || !within(at, n * refs * refSize_))
                return fail("a container in the binary property list runs past its end");
            if (!spend(n * (dictionary ? sizeof(decltype(PlistNode::entries)::value_type) : sizeof(PlistNodePtr)))) return nullptr;
            return dictionary ? dictionaryAt(index, at, size_t(n), depth) : arrayAt(index, at, size_t(n), depth);
        }
        default:
            return fail("the binary property list holds a value of unknown kind");
        }
    }

    uint64_t ref(uint64_t at, uint64_t i) const { return be(d_ + at + i * refSize_, refSize_); }

    // The container `index` notes how deep its elements nest.
    void noteHeight(uint64_t index, uint64_t element) {
        cost_[index].height = std::max(cost_[index].height, cost_[element].height + 1);
    }

    PlistNodePtr arrayAt(uint64_t index, uint64_t at, size_t n, int depth) {
        auto array = PlistNode::array();
        array->items.reserve(n);
        cost_[index].height = 1;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t element = ref(at, i);
            auto item = object(element, depth + 1);
            if (!item) return nullptr;
            noteHeight(index, element);
            array->items.push_back(std::move(item));
        }
        return array;
    }

    PlistNodePtr dictionaryAt(uint64_t index, uint64_t at, size_t n, int depth) {
        auto dict = PlistNode::dictionary();
        dict->entries.reserve(n);
        cost_[index].height = 1;
        for (size_t i = 0; i < n; ++i) {
            auto key = object(ref(at, i), depth + 1);
            if (!key) return nullptr;
            if (key->type != PlistType::String) return fail("a dictionary key in the binary property list is not a string");
            // The key's text is copied into the entry: its node may be named elsewhere too.
            if (!spend(key->text.size())) return nullptr;
            const uint64_t element = ref(at, n + i);
            auto value = object(element, depth + 1);
            if (!value) return nullptr;
            noteHeight(index, element);
            dict->entries.emplace_back(key->text, std::move(value));
        }
        dict->keepLastOfEachKey();
        return dict;
    }

    static double real(const uint8_t* p, unsigned bytes) {
        const uint64_t bits = be(p, bytes);
        if (bytes == 4) {
            float f;
            const uint32_t b32 = uint32_t(bits);
            std::memcpy(&f, &b32, 4);
            return f;
        }
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }

    // Big-endian UTF-16 to UTF-8.  A lone surrogate becomes U+FFFD; U+0000 is refused, since
    // strings reach file names and C interfaces where it would cut them short.
    bool utf16(const uint8_t* p, size_t n, std::string& out) {
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t c = uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
            if (c == 0) return fail("a string in the binary property list holds the character U+0000"), false;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
                const uint32_t low = uint32_t(p[2 * i + 2]) << 8 | p[2 * i + 3];
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
            plistAppendUtf8(c, out);
        }
        return true;
    }

    const uint8_t* d_;
    size_t size_;
    const uint8_t* table_ = nullptr;
    uint64_t objectsEnd_ = 0;
    uint64_t count_ = 0;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    uint64_t budget_ = 0;               // bytes of tree still allowed
    std::vector<bool> visiting_;         // objects on the path from the top object
    std::vector<PlistNodePtr> read_;     // objects read so far, by index
    std::vector<Cost> cost_;             // what a copy of each object read costs
    bool shares_ = false;                // some object is named from more than one place
    std::string error_;
};

}  // namespace

PlistNodePtr plistParseBinary(const uint8_t* source, size_t size, std::string* error, bool* sharesNodes) {
    if (sharesNodes) *sharesNodes = false;
    if (size < kHeaderSize || std::memcmp(source, "bplist00", kHeaderSize) != 0) {
        if (error) *error = "not a binary property list";
        return nullptr;
    }
    return BinaryReader(source, size).document(error, sharesNodes);
}

}  // namespace plat
