// The older archiver's "typedstream" form of one integer NSNumber, little-endian variant
// ("streamtyped").  Layout of the stream for the number n:
//   04 0b "streamtyped" 81 e8 03          version 4, signature, system version 1000
//   84 01 "@"                             type of the root value: an object
//   84 84 84 08 "NSNumber" 00             new object of a new class, version 0,
//      84 84 07 "NSValue" 00              whose superclasses are NSValue
//      84 84 08 "NSObject" 00 85          and NSObject, then nil
//   84 01 "*" 84 84 01 "i"                the number's type as a C string: "i"
//   97 <n>                                type "i" (shared string 5), the integer
//   86                                    end of object
// Integers: one signed byte unless the byte would be a tag (-128...-111), else 0x81 + int16 or
// 0x82 + int32, little-endian.  Strings are shared: 0x84 starts a new one (length, bytes), and
// 0x92 + k refers back to the k-th one.
#include "platform/KeyedArchive.h"

#include "platform/EXException.h"

#include <limits>

namespace plat {

namespace {

constexpr uint8_t kTagInt16 = 0x81;
constexpr uint8_t kTagInt32 = 0x82;
constexpr uint8_t kTagNew = 0x84;
constexpr uint8_t kTagNil = 0x85;
constexpr uint8_t kTagEndOfObject = 0x86;
constexpr int kFirstTag = -128;        // 0x80 as a signed byte
constexpr int kLastTag = -111;         // 0x91
constexpr uint8_t kFirstReference = 0x92;
constexpr int64_t kSystemVersion = 1000;

void putInteger(std::vector<uint8_t>& out, int64_t v) {
    if (v >= kLastTag + 1 && v <= 127) {
        out.push_back(uint8_t(int8_t(v)));
    } else if (v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max()) {
        out.push_back(kTagInt16);
        for (int i = 0; i < 2; ++i) out.push_back(uint8_t(uint16_t(v) >> (8 * i)));
    } else {
        out.push_back(kTagInt32);
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    }
}

void putNewString(std::vector<uint8_t>& out, const std::string& s) {
    out.push_back(kTagNew);
    putInteger(out, int64_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads the stream front to back; every read answers false (or nullopt) past the end or on a
// byte that does not belong there.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& data) : data_(data) {}

    bool atEnd() const { return pos_ == data_.size(); }

    bool expect(uint8_t byte) {
        if (pos_ >= data_.size() || data_[pos_] != byte) return false;
        ++pos_;
        return true;
    }

    std::optional<int64_t> integer() {
        if (pos_ >= data_.size()) return std::nullopt;
        int8_t head = int8_t(data_[pos_++]);
        if (uint8_t(head) == kTagInt16) return little(2);
        if (uint8_t(head) == kTagInt32) return little(4);
        if (head >= kFirstTag && head <= kLastTag) return std::nullopt;  // some other tag
        return head;
    }

    // A shared string: new (appended to the table) or a reference to an earlier one.
    std::optional<std::string> sharedString() {
        if (pos_ >= data_.size()) return std::nullopt;
        uint8_t head = data_[pos_];
        if (head == kTagNew) {
            ++pos_;
            auto length = integer();
            if (!length || *length < 0 || uint64_t(*length) > data_.size() - pos_) return std::nullopt;
            std::string s(data_.begin() + pos_, data_.begin() + pos_ + *length);
            pos_ += size_t(*length);
            strings_.push_back(s);
            return s;
        }
        if (head >= kFirstReference) {
            ++pos_;
            size_t index = head - kFirstReference;
            if (index >= strings_.size()) return std::nullopt;
            return strings_[index];
        }
        return std::nullopt;
    }

    bool sharedStringIs(const std::string& expected) {
        auto s = sharedString();
        return s && *s == expected;
    }

    // A class in the chain: new class, its name and version.
    bool newClass(const std::string& name) {
        return expect(kTagNew) && sharedStringIs(name) && integer().has_value();
    }

private:
    // A signed little-endian integer of `bytes` bytes.
    std::optional<int64_t> little(int bytes) {
        if (data_.size() - pos_ < size_t(bytes)) return std::nullopt;
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += size_t(bytes);
        if ((v >> (8 * bytes - 1)) & 1) v |= ~uint64_t(0) << (8 * bytes);
        return int64_t(v);
    }

    const std::vector<uint8_t>& data_;
    size_t pos_ = 0;
    std::vector<std::string> strings_;
};

}  // namespace

std::vector<uint8_t> typedStreamEncodeNumber(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        EXException::raise(NSInvalidArgumentException,
                           "a typedstream number holds a 32-bit integer, not " + std::to_string(value));
    std::vector<uint8_t> out;
    out.push_back(4);
    out.push_back(11);
    const std::string signature = "streamtyped";
    out.insert(out.end(), signature.begin(), signature.end());
    putInteger(out, kSystemVersion);
    putNewString(out, "@");                       // shared string 0
    out.push_back(kTagNew);                       // the object
    for (const char* name : {"NSNumber", "NSValue", "NSObject"}) {  // shared strings 1-3
        out.push_back(kTagNew);
        putNewString(out, name);
        putInteger(out, 0);                       // class version
    }
    out.push_back(kTagNil);                       // end of the class chain
    putNewString(out, "*");                       // shared string 4
    out.push_back(kTagNew);                       // the C string object ...
    putNewString(out, "i");                       // ... holding shared string 5
    out.push_back(kFirstReference + 5);           // type "i"
    putInteger(out, value);
    out.push_back(kTagEndOfObject);
    return out;
}

std::optional<int64_t> typedStreamDecodeNumber(const std::vector<uint8_t>& data) {
    Reader r(data);
    if (!r.expect(4) || !r.expect(11)) return std::nullopt;
    for (char c : std::string("streamtyped"))
        if (!r.expect(uint8_t(c))) return std::nullopt;
    if (!r.integer()) return std::nullopt;  // system version: any
    if (!r.sharedStringIs("@") || !r.expect(kTagNew)) return std::nullopt;
    for (const char* name : {"NSNumber", "NSValue", "NSObject"})
        if (!r.newClass(name)) return std::nullopt;
    if (!r.expect(kTagNil)) return std::nullopt;
    // The number's own type, as a C string, then a value of that type.  Signed integer types
    // only: short, int, long (32 bits) and long long all use the variable-length integer.
    if (!r.sharedStringIs("*") || !r.expect(kTagNew)) return std::nullopt;
    auto type = r.sharedString();
    if (!type || (*type != "s" && *type != "i" && *type != "l" && *type != "q")) return std::nullopt;
    if (!r.sharedStringIs(*type)) return std::nullopt;
    auto value = r.integer();
    if (!value || !r.expect(kTagEndOfObject) || !r.atEnd()) return std::nullopt;
    return value;
}

}  // namespace plat
