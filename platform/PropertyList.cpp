/*
 * Turns property lists into a tree of PlistNode and back into XML; input that starts with the
 * binary signature is passed on to plistParseBinary. XmlReader walks the source once with a single
 * cursor, and its value() calls itself for nested elements. Data elements keep their base64 text,
 * which is decoded only when dataBytes or the writer needs the bytes. Writing has two steps:
 * XmlWriter::value collects markup and a list of encoding jobs, then emit sends both in order. The
 * jobs point into the tree, so the tree must stay unchanged until emit returns.
 */
#include "platform/PropertyList.h"

#include "platform/Threads.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>

namespace plat {

// ---------------------------------------------------------------------------------------------
// Nodes

namespace {

// The callback runs before the function returns, so the factories below can capture their
// arguments by reference and move them straight into the new node.
template <class Fill> PlistNodePtr makeNode(PlistType type, Fill fill) {
    auto n = std::make_shared<PlistNode>(type);
    fill(*n);
    return n;
}

}  // namespace

PlistNodePtr PlistNode::string(std::string s) {
    return makeNode(PlistType::String, [&](PlistNode& n) { n.text = std::move(s); });
}
PlistNodePtr PlistNode::data(std::vector<uint8_t> bytes) {
    return makeNode(PlistType::Data, [&](PlistNode& n) { n.bytes = std::move(bytes); });
}
PlistNodePtr PlistNode::boolean_(bool b) {
    return makeNode(PlistType::Boolean, [&](PlistNode& n) { n.boolean = b; });
}
PlistNodePtr PlistNode::integer_(int64_t v) {
    return makeNode(PlistType::Integer, [&](PlistNode& n) { n.integer = v; });
}
PlistNodePtr PlistNode::real_(double v) {
    return makeNode(PlistType::Real, [&](PlistNode& n) { n.real = v; });
}
PlistNodePtr PlistNode::uid(uint64_t v) {
    // A reference shares the integer field with ordinary integers, so only the node's type tells
    // them apart. Values from 2^63 up are stored as negative numbers with the same bits.
    return makeNode(PlistType::Uid, [&](PlistNode& n) { n.integer = int64_t(v); });
}

// A linear search. Null means either that the key is missing or that this node is not a
// dictionary. The returned node still belongs to the tree.
PlistNode* PlistNode::find(std::string_view key) const {
    if (type != PlistType::Dictionary) return nullptr;
    for (const auto& [k, v] : entries)
        if (k == key) return v.get();
    return nullptr;
}

// A known key keeps its place and only its value is exchanged; a new key goes to the end. The
// returned pointer survives later growth of entries, since it points at the node itself, but
// setting the same key again may free that node.
PlistNode* PlistNode::set(std::string key, PlistNodePtr value) {
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(value);
            return v.get();
        }
    entries.emplace_back(std::move(key), std::move(value));
    return entries.back().second.get();
}

// Lets the reader append entries without searching for duplicates each time, and settles them all
// with one sort at the end. For a=1, b=2, a=3 the sorted order is 0, 2, 1; entry 0 takes the value
// 3, entry 2 is dropped, and a=3, b=2 remain.
void PlistNode::keepLastOfEachKey() {
    if (entries.size() < 2) return;
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The sort must be stable: equal keys then stay in their original order, so the first index of
    // a run is the earliest place and the last index holds the latest value.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].first < entries[b].first; });
    std::vector<bool> dropped(entries.size(), false);
    bool any = false;
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && entries[order[j]].first == entries[order[i]].first) ++j;
        if (j - i > 1) {  // the first place takes the last value
            entries[order[i]].second = std::move(entries[order[j - 1]].second);
            for (size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
            any = true;
        }
        i = j;
    }
    if (!any) return;
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!dropped[i]) {
            // kept never runs ahead of i, so a move only overwrites an entry that was dropped or
            // already moved. The test avoids moving an entry onto itself.
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
        }
    entries.resize(kept);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Base64

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64Line = 76;  // characters per line of a byte block

// 0-63: a digit; 64: white space (skipped); 65: '='; 66: anything else.
struct Base64Table {
    uint8_t v[256];
    // The order matters: everything is first marked as invalid, then digits, white space and
    // padding overwrite their own places. Every code that is not a digit is 64 or more, which
    // decodeBase64 uses to test several characters at once.
    constexpr Base64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 66;
        for (int i = 0; i < 64; ++i) v[uint8_t(kBase64[i])] = uint8_t(i);
        v[uint8_t(' ')] = v[uint8_t('\t')] = v[uint8_t('\n')] = v[uint8_t('\r')] = 64;
        v[uint8_t('=')] = 65;
    }
};
constexpr Base64Table kDigits;

// Encodes whole groups of three bytes (n a multiple of 3, except for the block's last call).
char* encodeBase64(const uint8_t* in, size_t n, char* out) {
    // The caller provides room for (n + 2) / 3 * 4 characters. No terminator is written, so the
    // returned end pointer is what tells the length.
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out[0] = kBase64[v >> 18];
        out[1] = kBase64[(v >> 12) & 63];
        out[2] = kBase64[(v >> 6) & 63];
        out[3] = kBase64[v & 63];
        out += 4;
    }
    // One or two bytes are left over; the missing bits are zero and '=' fills the group. The
    // single byte 0x4D gives v = 0x4D0000, digits 19 and 16, and so "TQ==".
    if (i < n) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0);
        out[0] = kBase64[v >> 18];
        out[1] = kBase64[(v >> 12) & 63];
        out[2] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return out;
}

// Decodes base64 text with white space anywhere and optional '=' padding at the end.
bool decodeBase64(std::string_view text, std::vector<uint8_t>& out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
    const uint8_t* end = p + text.size();
    // After a false return the contents of out have no meaning.
    out.clear();
    // An upper bound, cut to the real length at the end. Seven digits reserve 7 / 4 * 3 + 3 = 6
    // bytes and decode to 5; white space and padding only lower the need.
    out.resize(text.size() / 4 * 3 + 3);
    uint8_t* o = out.data();
    uint32_t acc = 0;
    int have = 0;
    while (p < end) {
        // Whole quartets without white space go four at a time.
        while (have == 0 && end - p >= 4) {
            const uint8_t a = kDigits.v[p[0]], b = kDigits.v[p[1]], c = kDigits.v[p[2]], d = kDigits.v[p[3]];
            // The codes 64, 65 and 66 share bit 6, which no digit has, so a single comparison
            // finds a character among the four that needs the slow path below. That path takes one
            // character at a time, and the fast loop resumes only when have is back at 0, because
            // a pending digit would shift the grouping.
            if ((a | b | c | d) >= 64) break;
            const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
            o[0] = uint8_t(v >> 16);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v);
            o += 3;
            p += 4;
        }
        if (p >= end) break;
        const uint8_t d = kDigits.v[*p++];
        if (d == 64) continue;
        if (d == 66) return false;
        if (d == 65) {  // padding: only white space and '=' may follow
            // The padding characters are not counted: "TQ", "TQ=" and "TQ==" all decode to the
            // byte 0x4D.
            for (; p < end; ++p)
                if (kDigits.v[*p] < 64 || kDigits.v[*p] == 66) return false;
            break;
        }
        acc = acc << 6 | d;
        if (++have == 4) {
            o[0] = uint8_t(acc >> 16);
            o[1] = uint8_t(acc >> 8);
            o[2] = uint8_t(acc);
            o += 3;
            have = 0;
            acc = 0;
        }
    }
    // A single leftover digit carries six bits, too few for a byte. Two digits carry 12 bits, of
    // which the upper 8 count: "TQ" gives acc = 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D. Three
    // digits carry 18 bits and give two bytes.
    if (have == 1) return false;
    if (have == 2) *o++ = uint8_t(acc >> 4);
    if (have == 3) {
        *o++ = uint8_t(acc >> 10);
        *o++ = uint8_t(acc >> 2);
    }
    out.resize(size_t(o - out.data()));
    return true;
}

// ---------------------------------------------------------------------------------------------
// XML writer
//
// The markup goes into a text buffer as the tree is walked; large byte blocks only leave a mark
// there.  The output then goes to the sink in order, the marked blocks encoded a window of
// chunks at a time on every core into buffers that are reused, so the whole text is never held.

constexpr size_t kInlineBlock = 64 * 1024;                  // smaller blocks go into the markup
// 57 * 16384 = 933888 bytes. It must stay a multiple of the 57 bytes in one line: each chunk but a
// block's last then ends with a full line and without padding, so separately encoded chunks can
// simply be joined.
constexpr size_t kChunkBytes = kBase64Line / 4 * 3 * 16384;  // input of one encoding job

// Call put() and value() until the document is complete, then emit(). Jobs hold plain pointers
// into the nodes' bytes or into decoded_, so both must live and stay unchanged until then.
class XmlWriter {
public:
    void put(std::string_view s) { text_.append(s); }

    // Writes one element with its own indentation and a closing newline, so siblings can follow
    // one another without separators. Containers call it again for their children with depth + 1.
    void value(const PlistNode& n, int depth) {
        indent(depth);
        switch (n.type) {
        case PlistType::Dictionary:
            if (n.entries.empty()) {
                put("<dict/>\n");
                return;
            }
            put("<dict>\n");
            for (const auto& [k, v] : n.entries) {
                indent(depth + 1);
                put("<key>");
                escaped(k);
                put("</key>\n");
                value(*v, depth + 1);
            }
            indent(depth);
            put("</dict>\n");
            return;
        case PlistType::Array:
            if (n.items.empty()) {
                put("<array/>\n");
                return;
            }
            put("<array>\n");
            for (const auto& item : n.items) value(*item, depth + 1);
            indent(depth);
            put("</array>\n");
            return;
        case PlistType::String:
            put("<string>");
            escaped(n.text);
            put("</string>\n");
            return;
        case PlistType::Date:
            put("<date>");
            escaped(n.text);
            put("</date>\n");
            return;
        case PlistType::Data: data(n, depth); return;
        case PlistType::Boolean: put(n.boolean ? "<true/>\n" : "<false/>\n"); return;
        case PlistType::Integer:
            put("<integer>");
            number(n.integer);
            put("</integer>\n");
            return;
        case PlistType::Uid:  // the XML form of a reference
            // XmlReader::value turns a dictionary of exactly this shape back into a Uid node,
            // which keeps the type through writing and reading.
            put("<dict>\n");
            indent(depth + 1);
            put("<key>CF$UID</key>\n");
            indent(depth + 1);
            put("<integer>");
            number(n.uidValue());
            put("</integer>\n");
            indent(depth);
            put("</dict>\n");
            return;
        case PlistType::Real: {
            put("<real>");
            // These spellings are set by hand because to_chars would write an infinity as "inf".
            // parseReal reads all three back.
            if (std::isnan(n.real)) put("nan");
            else if (std::isinf(n.real)) put(n.real > 0 ? "+infinity" : "-infinity");
            else number(n.real);
            put("</real>\n");
            return;
        }
        }
    }

    // The number of bytes emit() sends.
    size_t outputSize() const {
        // This has to follow the line layout of encode(): tabs, digits and a newline per line. At
        // depth 1, 58 bytes make one full line of 1 + 76 + 1 = 78 characters and a short one of 1
        // + 4 + 1 = 6, together 84.
        constexpr size_t kLineBytes = kBase64Line / 4 * 3;
        size_t size = text_.size();
        for (const Job& job : jobs_) {
            const size_t rest = job.size % kLineBytes;
            size += job.size / kLineBytes * (size_t(job.depth) + kBase64Line + 1) +
                    (rest ? size_t(job.depth) + (rest + 2) / 3 * 4 + 1 : 0);
        }
        return size;
    }

    // Sends everything to the sink; false as soon as the sink refuses.
    bool emit(const PlistSink& sink) {
        size_t textDone = 0;
        // Sends the markup not yet sent, up to the given offset. An empty stretch skips the sink;
        // this happens between two chunks of one block, whose jobs share the same offset.
        auto text = [&](size_t upTo) {
            const bool ok = upTo == textDone ||
                            sink(reinterpret_cast<const uint8_t*>(text_.data()) + textDone, upTo - textDone);
            textDone = upTo;
            return ok;
        };
        // Limits how much encoded text exists at once: with a thread count of 7, at most 16 chunks
        // are held, however large the blocks are.
        const size_t window = 2 * (size_t(sharedPool().threadCount()) + 1);
        std::vector<std::vector<char>> buffers(std::min(window, jobs_.size()));
        for (size_t first = 0; first < jobs_.size(); first += window) {
            const size_t count = std::min(window, jobs_.size() - first);
            // Each job writes into a buffer of its own, so the encoding needs no lock. The sink is
            // called only in the loop below, by the calling thread, after the whole window is
            // encoded.
            parallelFor(0, count, [&](size_t from, size_t to) {
                for (size_t i = from; i < to; ++i) encode(jobs_[first + i], buffers[i]);
            });
            for (size_t i = 0; i < count; ++i) {
                const std::vector<char>& b = buffers[i];
                // Jobs were added in document order, so their offsets never decrease. The markup
                // before a chunk goes out first, then the chunk itself.
                if (!text(jobs_[first + i].textOffset) || !sink(reinterpret_cast<const uint8_t*>(b.data()), b.size()))
                    return false;
            }
        }
        // The markup after the last large block, or the whole document when there were no jobs.
        return text(text_.size());
    }

private:
    struct Job {
        size_t textOffset;  // where in the markup the encoded chunk goes
        const uint8_t* bytes;
        size_t size;
        int depth;
    };

    void indent(int depth) { text_.append(size_t(depth), '\t'); }

    // Copies the stretches between special characters in one piece: "a<b" is put as "a", "&lt;"
    // and "b". Quotes stay as they are, since the result is used only as element content and not
    // inside attributes.
    void escaped(std::string_view s) {
        size_t start = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            const char* entity = nullptr;
            switch (s[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            default: continue;
            }
            put(s.substr(start, i - start));
            put(entity);
            start = i + 1;
        }
        put(s.substr(start));
    }

    template <class T> void number(T v) {
        // Long enough for the longest results, 20 characters for a 64-bit integer and 24 for a
        // double, so the error code is not looked at. For a double, to_chars picks the shortest
        // text that reads back as the same value.
        char buffer[32];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
        put(std::string_view(buffer, size_t(r.ptr - buffer)));
    }

    // Base64 lines of kBase64Line characters, each indented like the element.
    static void encode(const Job& job, std::vector<char>& out) {
        constexpr size_t kLineBytes = kBase64Line / 4 * 3;
        const size_t lines = (job.size + kLineBytes - 1) / kLineBytes;
        // Sized as if the last line were full, then cut to what was written. Since emit() reuses
        // its buffers, later windows mostly find the capacity already there.
        out.resize(lines * (kBase64Line + size_t(job.depth) + 1));
        char* o = out.data();
        const uint8_t* in = job.bytes;
        for (size_t left = job.size; left > 0;) {
            const size_t n = std::min(left, kLineBytes);
            std::memset(o, '\t', size_t(job.depth));
            o = encodeBase64(in, n, o + job.depth);
            *o++ = '\n';
            in += n;
            left -= n;
        }
        out.resize(size_t(o - out.data()));
    }

    void data(const PlistNode& n, int depth) {
        const std::vector<uint8_t>* bytes = &n.bytes;
        if (n.bytes.empty() && !n.base64.empty()) {  // a parsed block written again
            decoded_.emplace_back();
            if (decodeBase64(n.base64, decoded_.back())) bytes = &decoded_.back();
        }
        if (bytes->empty()) {
            put("<data></data>\n");
            return;
        }
        put("<data>\n");
        for (size_t offset = 0; offset < bytes->size(); offset += kChunkBytes) {
            // All chunks of a block record the same offset, because no markup is added between
            // them.
            Job job{text_.size(), bytes->data() + offset, std::min(kChunkBytes, bytes->size() - offset), depth};
            // A block this small is below kChunkBytes, so the loop runs once and the job is
            // encoded on the spot instead of being queued.
            if (bytes->size() <= kInlineBlock) {
                std::vector<char> out;
                encode(job, out);
                text_.append(out.data(), out.size());
            } else {
                jobs_.push_back(job);
            }
        }
        indent(depth);
        put("</data>\n");
    }

    std::string text_;
    std::vector<Job> jobs_;
    std::list<std::vector<uint8_t>> decoded_;  // blocks decoded for writing; stay put while jobs point in
};

// ---------------------------------------------------------------------------------------------
// XML reader


class XmlReader {
public:
    // The range needs no terminating null; the end is taken from end_. Element names are handled
    // as views into the source.
    XmlReader(const char* begin, const char* end) : p_(begin), begin_(begin), end_(end) {}

    // Accepts either a value wrapped in <plist> or a bare value, with comments and declarations
    // around it, and nothing else up to the end. A failure returns null and passes out the first
    // message that was recorded.
    PlistNodePtr document(std::string* error) {
        PlistNodePtr root;
        if (startsWith("\xEF\xBB\xBF")) p_ += 3;  // a byte-order mark
        if (!skipMisc()) return fail(error);
        std::string_view name;
        bool empty = false;
        // value() reads its own opening tag, so for a bare value the cursor has to return to this
        // point.
        const char* tagStart = p_;
        if (!openTag(name, empty)) return fail(error);
        if (name == "plist") {
            if (empty) return setError("the property list is empty"), fail(error);
            if (!skipMisc()) return fail(error);
            root = value();
            if (!root || !skipMisc() || !closeTag("plist")) return fail(error);
        } else {
            p_ = tagStart;  // a bare value
            root = value();
            if (!root) return fail(error);
        }
        if (!skipMisc()) return fail(error);
        if (p_ != end_) return setError("text after the property list"), fail(error);
        return root;
    }

private:
    PlistNodePtr fail(std::string* error) {
        if (error) *error = error_.empty() ? "not a property list" : error_;
        return nullptr;
    }
    // Keeps the first message, since outer levels may report errors of their own while the calls
    // unwind. It always returns false, so a caller can report and leave in one statement;
    // functions that return a node add nullptr behind a comma.
    bool setError(const std::string& what) {
        if (error_.empty()) error_ = what + " (at byte " + std::to_string(p_ - begin_) + ")";
        return false;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    bool startsWith(std::string_view s) const {
        return size_t(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
    }
    bool skipPast(std::string_view terminator) {
        const char* hit = static_cast<const char*>(
            memmem(p_, size_t(end_ - p_), terminator.data(), terminator.size()));
        if (!hit) return setError("unterminated markup");
        p_ = hit + terminator.size();
        return true;
    }

    // White space, comments, processing instructions and the document type.
    bool skipMisc() {
        for (;;) {
            while (p_ < end_ && isSpace(*p_)) ++p_;
            if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<!DOCTYPE")) {
                // An internal subset in square brackets can contain '>' itself, so only a '>'
                // outside the brackets ends the declaration. In <!DOCTYPE plist [<!ENTITY x "y">]>
                // that is the last character.
                int brackets = 0;
                for (p_ += 9; p_ < end_; ++p_) {
                    if (*p_ == '[') ++brackets;
                    else if (*p_ == ']') --brackets;
                    else if (*p_ == '>' && brackets <= 0) break;
                }
                if (p_ >= end_) return setError("unterminated document type");
                ++p_;
            } else {
                // Also reached at the end of the input. Whether that is an error is for the
                // caller's next step to decide.
                return true;
            }
        }
    }

    // "<name attributes>" or "<name/>".
    bool openTag(std::string_view& name, bool& empty) {
        if (p_ >= end_ || *p_ != '<') return setError("expected an element");
        const char* start = ++p_;
        while (p_ < end_ && (std::isalnum(uint8_t(*p_)) || *p_ == '_' || *p_ == '-' || *p_ == ':')) ++p_;
        name = std::string_view(start, size_t(p_ - start));
        if (name.empty()) return setError("expected an element");
        // Attributes are skipped without being read. Quotes are tracked only so that a '>' inside
        // an attribute value does not end the tag.
        char quote = 0;
        for (; p_ < end_; ++p_) {
            if (quote) {
                if (*p_ == quote) quote = 0;
            } else if (*p_ == '"' || *p_ == '\'') {
                quote = *p_;
            } else if (*p_ == '>') {
                empty = p_[-1] == '/' && p_ - 1 >= start + name.size();
                ++p_;
                return true;
            }
        }
        return setError("unterminated element <" + std::string(name) + ">");
    }

    bool closeTag(std::string_view name) {
        if (!startsWith("</") || size_t(end_ - p_) < name.size() + 2 ||
            std::memcmp(p_ + 2, name.data(), name.size()) != 0)
            return setError("expected </" + std::string(name) + ">");
        // The comparison above matches only the beginning of the name. Demanding '>' after
        // optional white space is what refuses </dictionary> where </dict> is expected.
        p_ += 2 + name.size();
        while (p_ < end_ && isSpace(*p_)) ++p_;
        if (p_ >= end_ || *p_ != '>') return setError("expected </" + std::string(name) + ">");
        ++p_;
        return true;
    }

    // Character data up to the element's end tag, entities and CDATA sections resolved.
    bool text(std::string_view element, std::string& out) {
        out.clear();
        for (;;) {
            // Each round takes the characters before the next '<' and then looks at what it opens.
            // CDATA and comments continue the text, while anything else must be the element's own
            // end tag, so child elements are refused. For example, a&amp;<![CDATA[<b>]]>c yields
            // a&<b>c.
            const char* lt = static_cast<const char*>(std::memchr(p_, '<', size_t(end_ - p_)));
            if (!lt) return setError("unterminated <" + std::string(element) + ">");
            if (!appendCharacters(p_, lt, out)) return false;
            p_ = lt;
            if (startsWith("<![CDATA[")) {
                p_ += 9;
                const char* start = p_;
                if (!skipPast("]]>")) return false;
                // skipPast has already moved p_ behind the three characters of "]]>", which do not
                // belong to the text.
                out.append(start, size_t(p_ - 3 - start));
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else {
                return closeTag(element);
            }
        }
    }

    bool appendCharacters(const char* from, const char* to, std::string& out) {
        while (from < to) {
            const char* amp = static_cast<const char*>(std::memchr(from, '&', size_t(to - from)));
            if (!amp) {
                out.append(from, size_t(to - from));
                return true;
            }
            out.append(from, size_t(amp - from));
            const char* semi = static_cast<const char*>(std::memchr(amp, ';', size_t(to - amp)));
            if (!semi) return setError("unterminated entity");
            const std::string_view entity(amp + 1, size_t(semi - amp - 1));
            if (entity == "amp") out += '&';
            else if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                // For "&#x41;" the entity is "#x41", the digits start at offset 2 and the code is
                // 65, so 'A' is added. The digits must fill the entity completely, and zero,
                // surrogates and values above 0x10FFFF are refused because plistAppendUtf8 does
                // not check its input.
                uint32_t code = 0;
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                const char* digits = entity.data() + (hex ? 2 : 1);
                auto r = std::from_chars(digits, entity.data() + entity.size(), code, hex ? 16 : 10);
                if (r.ec != std::errc() || r.ptr != entity.data() + entity.size() || code == 0 || code > 0x10FFFF ||
                    (code >= 0xD800 && code <= 0xDFFF))
                    return setError("bad character reference");
                plistAppendUtf8(code, out);
            } else {
                return setError("unknown entity &" + std::string(entity) + ";");
            }
            from = semi + 1;
        }
        return true;
    }

    // Skips white space and comments between a container's elements.
    bool skipSpace() {
        for (;;) {
            while (p_ < end_ && isSpace(*p_)) ++p_;
            if (!startsWith("<!--")) return true;
            if (!skipPast("-->")) return false;
        }
    }

    // Reads one complete element, its end tag included, and leaves the cursor behind it. A null
    // result means that setError has been called.
    PlistNodePtr value() {
        std::string_view name;
        bool empty = false;
        if (!openTag(name, empty)) return nullptr;
        // The destructor lowers depth_ again on each of the many return paths, so siblings do not
        // add up.
        struct Depth {
            int& d;
            explicit Depth(int& depth) : d(depth) { ++d; }
            ~Depth() { --d; }
        } depth(depth_);
        // Bounds the recursion and with it the use of the stack. Scalars count as a level too.
        if (depth_ > kPlistMaxNesting) return setError("containers are nested too deeply"), nullptr;

        if (name == "dict") {
            auto dict = PlistNode::dictionary();
            if (empty) return dict;
            std::string key;
            for (;;) {
                if (!skipSpace()) return nullptr;
                if (startsWith("</")) {
                    if (!closeTag("dict")) return nullptr;
                    break;
                }
                std::string_view keyName;
                bool keyEmpty = false;
                if (!openTag(keyName, keyEmpty)) return nullptr;
                if (keyName != "key") return setError("expected <key> in a dictionary"), nullptr;
                if (keyEmpty) key.clear();
                else if (!text("key", key)) return nullptr;
                if (!skipSpace()) return nullptr;
                auto v = value();
                if (!v) return nullptr;
                // The key is copied, because its string is reused for the next entry. Duplicates
                // are simply appended here and settled after the loop.
                dict->entries.emplace_back(key, std::move(v));
            }
            // Comes before the size test below, so a dictionary that repeats CF$UID counts as
            // having one entry.
            dict->keepLastOfEachKey();
            // A dictionary holding only "CF$UID" is how XML writes a reference.
            if (dict->entries.size() == 1 && dict->entries[0].first == "CF$UID" &&
                dict->entries[0].second->type == PlistType::Integer)
                return PlistNode::uid(uint64_t(dict->entries[0].second->integer));
            return dict;
        }
        if (name == "array") {
            auto array = PlistNode::array();
            if (empty) return array;
            for (;;) {
                if (!skipSpace()) return nullptr;
                if (startsWith("</")) {
                    if (!closeTag("array")) return nullptr;
                    return array;
                }
                auto v = value();
                if (!v) return nullptr;
                array->items.push_back(std::move(v));
            }
        }
        if (name == "true" || name == "false") {
            // Accepts <true></true> as well as <true/>, but nothing between the tags, not even
            // white space.
            if (!empty && !closeTag(name)) return nullptr;
            return PlistNode::boolean_(name == "true");
        }
        if (name == "data") {
            auto node = std::make_shared<PlistNode>(PlistType::Data);
            if (empty) return node;
            // Only the extent of the text is found here; wrong digits show up later, when the
            // block is decoded. The first '<' must begin the end tag, so comments and CDATA are
            // refused inside a data element.
            const char* start = p_;
            const char* lt = static_cast<const char*>(std::memchr(p_, '<', size_t(end_ - p_)));
            if (!lt) return setError("unterminated <data>"), nullptr;
            p_ = lt;
            if (!closeTag("data")) return nullptr;
            node->base64 = std::string_view(start, size_t(lt - start));
            return node;
        }
        std::string content;
        // An empty element leaves content empty: <string/> becomes an empty string, while
        // <integer/> and <real/> fail in their parsers.
        if (!empty && !text(name, content)) return nullptr;
        if (name == "string") return PlistNode::string(std::move(content));
        if (name == "date") {
            // The date stays as text and its format is not checked.
            auto node = std::make_shared<PlistNode>(PlistType::Date);
            node->text = std::move(content);
            return node;
        }
        if (name == "integer") {
            int64_t v = 0;
            if (!parseInteger(content, v)) return setError("bad integer \"" + content + "\""), nullptr;
            return PlistNode::integer_(v);
        }
        if (name == "real") {
            double v = 0;
            if (!parseReal(content, v)) return setError("bad real \"" + content + "\""), nullptr;
            return PlistNode::real_(v);
        }
        if (name == "key") return setError("a key outside a dictionary"), nullptr;
        return setError("unknown element <" + std::string(name) + ">"), nullptr;
    }

    static std::string_view trimmed(std::string_view s) {
        while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
        while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
        return s;
    }

    // Decimal or 0x-hexadecimal, signed; values past the signed range up to 2^64 - 1 wrap (an
    // unsigned writer's form of a negative number).
    static bool parseInteger(std::string_view s, int64_t& v) {
        s = trimmed(s);
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            negative = s[0] == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        // The length test leaves a bare "0x" to the decimal path, where the 'x' remains unread and
        // the text is refused.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
        if (negative) {
            // The limit is 2^63 itself, so that the smallest value, -9223372036854775808, is
            // accepted. Negating while still unsigned avoids the signed overflow this value would
            // cause.
            if (magnitude > uint64_t(1) << 63) return false;
            v = int64_t(0 - magnitude);
        } else {
            // "18446744073709551615" becomes -1 here.
            v = int64_t(magnitude);
        }
        return true;
    }

    static bool parseReal(std::string_view s, double& v) {
        s = trimmed(s);
        // from_chars does not accept a leading plus sign, which the writer's "+infinity" has.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size()) return false;
        // from_chars leaves v untouched when the number is out of range, so strtod supplies the
        // result: "1e999" becomes infinity.
        if (r.ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);  // ±inf or 0
        return true;
    }

    const char* p_;
    const char* begin_;
    const char* end_;
    int depth_ = 0;
    std::string error_;
};

}  // namespace

bool PlistNode::dataBytes(std::vector<uint8_t>& out) const {
    // Stored bytes take precedence over base64 text, and a node with neither gives an empty result
    // and true. Decoded bytes are not kept in the node, so each call on a parsed block decodes it
    // again.
    if (!bytes.empty() || base64.empty()) {
        out = bytes;
        return true;
    }
    return decodeBase64(base64, out);
}

namespace {

void writeDocument(XmlWriter& writer, const PlistNode& root) {
    writer.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n");
    writer.value(root, 0);
    writer.put("</plist>\n");
}

}  // namespace

// The sink sees nothing until the whole tree has been walked. False means that the sink refused a
// piece, in which case the pieces before it have already been delivered.
bool plistWriteXml(const PlistNode& root, const PlistSink& sink) {
    XmlWriter writer;
    writeDocument(writer, root);
    return writer.emit(sink);
}

std::vector<uint8_t> plistToXml(const PlistNode& root) {
    XmlWriter writer;
    writeDocument(writer, root);
    std::vector<uint8_t> out;
    // outputSize() counts markup and encoded lines in advance, so the vector does not have to grow
    // while the pieces arrive. This sink never refuses, which is why the result of emit() is not
    // used.
    out.reserve(writer.outputSize());
    writer.emit([&](const uint8_t* bytes, size_t size) {
        out.insert(out.end(), bytes, bytes + size);
        return true;
    });
    return out;
}

PlistNodePtr plistParse(const uint8_t* source, size_t size, std::string* error, bool* sharesNodes) {
    // The size is tested first so that memcmp does not read past a short input. Everything without
    // this signature is treated as XML.
    if (size >= 8 && std::memcmp(source, "bplist00", 8) == 0) return plistParseBinary(source, size, error, sharesNodes);
    if (sharesNodes) *sharesNodes = false;  // every XML element is a node of its own
    const char* begin = reinterpret_cast<const char*>(source);
    return XmlReader(begin, begin + size).document(error);
}

// The caller must have ruled out surrogates and values above 0x10FFFF. Each following byte carries
// six bits: 0x20AC takes the three-byte form and gives E2 82 AC.
void plistAppendUtf8(uint32_t c, std::string& out) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace plat
