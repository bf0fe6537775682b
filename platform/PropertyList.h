// A property-list tree with its own XML writer and reader, built for archives whose byte blocks
// run to hundreds of megabytes (a long movie's tracking records):
// - the writer streams its output, encoding byte blocks on every core into reused buffers;
// - the reader keeps a byte block as the base64 text inside the source it parsed and decodes
//   it only when asked, straight into the caller's buffer.
// Binary property lists are read by a reader of our own into the same tree; no input reaches
// a library's assertions.  An object that a binary list names from several places is read once
// and its node shared by every place (a parsed tree is read, never changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

struct PlistNode;
using PlistNodePtr = std::shared_ptr<PlistNode>;

enum class PlistType : uint8_t { Dictionary, Array, String, Data, Boolean, Integer, Real, Uid, Date };

struct PlistNode {
    PlistType type;
    bool boolean = false;
    bool shared = false;   // parsed: the list names this node from more than one place
    int64_t integer = 0;   // Integer; a UID's value (unsigned) in Uid
    double real = 0;
    std::string text;      // String; Date as written
    // Data: either held (`bytes`) or, as parsed from XML, still base64 text in the source.
    std::vector<uint8_t> bytes;
    std::string_view base64;
    std::vector<PlistNodePtr> items;                          // Array
    std::vector<std::pair<std::string, PlistNodePtr>> entries;  // Dictionary, in order

    explicit PlistNode(PlistType t) : type(t) {}

    static PlistNodePtr dictionary() { return std::make_shared<PlistNode>(PlistType::Dictionary); }
    static PlistNodePtr array() { return std::make_shared<PlistNode>(PlistType::Array); }
    static PlistNodePtr string(std::string s);
    static PlistNodePtr data(std::vector<uint8_t> bytes);
    static PlistNodePtr boolean_(bool b);
    static PlistNodePtr integer_(int64_t v);
    static PlistNodePtr real_(double v);
    static PlistNodePtr uid(uint64_t v);

    uint64_t uidValue() const { return uint64_t(integer); }
    // Dictionary lookup (null when absent or not a dictionary) and replacement by key.
    PlistNode* find(std::string_view key) const;
    PlistNode* set(std::string key, PlistNodePtr value);
    // A dictionary's entries appended in order, a key possibly more than once: each key keeps its
    // first place and its last value (as set() one by one would leave them), in n log n steps.
    void keepLastOfEachKey();
    // The bytes of a Data node.  False when its base64 text is damaged.
    bool dataBytes(std::vector<uint8_t>& out) const;
};

// Receives the output piece by piece; false stops the writing.
using PlistSink = std::function<bool(const uint8_t* bytes, size_t size)>;

// Writes the XML property list of `root`, as the platform's tools write and read it, through
// `sink`, encoding large byte blocks on every core.  False when the sink refused a piece.
bool plistWriteXml(const PlistNode& root, const PlistSink& sink);
std::vector<uint8_t> plistToXml(const PlistNode& root);  // the same, held in memory

// Containers inside containers that either reader follows before it refuses the list; archives
// use a handful.
inline constexpr int kPlistMaxNesting = 512;

// What a list read from a file may cost: its tree (nodes, strings, byte blocks, containers),
// counted as if every place that names a shared object held a copy of it (as a reader that
// walks the tree and copies what it finds would make), and what an archive hands out of it,
// take at most this many bytes per byte of the file, plus a megabyte.  A binary list names a
// small object with a byte or two; honest lists need under half of it.
inline constexpr uint64_t kPlistMaxExpansion = 256;
inline uint64_t plistExpansionBudget(size_t sourceBytes) {
    return kPlistMaxExpansion * uint64_t(sourceBytes) + (uint64_t(1) << 20);
}

// Parses an XML or binary property list.  XML byte blocks keep pointing into `source`, which
// must outlive the tree.  Null, with `error` set, for anything that is not a property list.
// `sharesNodes` (when given) tells whether any node of the tree is named from more than one
// place (only a binary list's can be; each such node has `shared` set).
PlistNodePtr plistParse(const uint8_t* source, size_t size, std::string* error, bool* sharesNodes = nullptr);
// The binary form alone ("bplist00"): null, with `error` set, for anything damaged.
PlistNodePtr plistParseBinary(const uint8_t* source, size_t size, std::string* error, bool* sharesNodes = nullptr);

// Appends the UTF-8 bytes of the code point `c` (at most U+10FFFF) to `out`.
void plistAppendUtf8(uint32_t c, std::string& out);

}  // namespace plat
