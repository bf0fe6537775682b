// Keyed archiving in the platform's XML property-list layout:
//   { "$archiver": "NSKeyedArchiver", "$version": 100000,
//     "$top": { <key>: UID, ... },
//     "$objects": [ "$null", <object>, ... ] }
// Each archived object is a dictionary of its keys plus "$class" (a UID of a
// { "$classname", "$classes" } dictionary stored once per class).  Strings, numbers and data
// referenced as objects are plain property-list values in "$objects".  Arrays are objects of
// class NSArray with "NS.objects", dictionaries of class NSDictionary with "NS.keys" and
// "NS.objects".  Scalars (bool, integers, reals, byte blocks) are stored inline in the
// encoding object's dictionary.
//
// Objects are identified by address: an object written twice is stored once, and decoding
// gives one object per identity (cycles work because an object is registered before its own
// decoding runs).  Equal strings and numbers are stored once (a string is found by the storage
// it shares with values met before, else by a hash of its text, never by a copy of it); a byte
// block once for each block given (a block that several values share, once).  The archiver
// keeps none of the values it was given alive.
//
// What archiving and unarchiving really allocate on their thread is measured
// (platform/AllocationCount.h): operator new and every form of malloc, so what Qt (QString,
// QByteArray, QImage, QVariant) and the C libraries allocate is counted with the rest, the
// classes' own encodeWithCoder and initWithCoder included (only operator new under the
// sanitizer, whose runtime owns malloc):
// - the unarchiver, from the parse on, refuses the archive (NSInvalidUnarchiveOperationException,
//   "... would take more than 256 times its size") once its peak passes
//   plistExpansionBudget(size of the archive), at the next value handed out or object decoded;
// - a decoder about to make something whose size it knows before making it (a picture of the
//   size its header declares) charges it first (reserve): the charges of one archive add up,
//   and the archive is refused, with the decoder's words for what it was making, before the
//   memory is spent once they would pass the same budget, or what is held now and the charge
//   together would;
// - the archiver, from the first value encoded to the finished text, refuses it
//   (NSInvalidArgumentException; finishing then refuses too) once its peak passes
//   plistExpansionBudget(bytes of the archive's text so far), checked after each outermost object
//   (an outer object may hold a value it made to archive, not yet stored) and at the finish.
// Either way a class that copies what it is handed, object after object, or makes one thing
// for each element of a list, is stopped near the bound.  A class turning what it reads into Qt
// values should still do it once per value (convertedOnce), and read of a value no more than
// its purpose needs (decodeBytesPrefix).
// A caller's key that begins with '$' is stored with one more '$' in front, so it never meets
// the archive's own "$class".  Objects nest at most 1000 deep (an object holding an object
// holding ...): the reader refuses deeper archives and the writer refuses to write them.
//
// Ownership of a decoded graph:
// - Cycles of shared pointers between objects survive decoding; the classes that make them
//   break them.  When a decode fails, every object first decoded by that failed call is told
//   releaseArchivedReferences() and dropped, so a half-built cycle never outlives it.
// - An array or dictionary can hold no cycle (no class could break it): one that contains
//   itself, directly or through objects, is refused as damaged.
// - A non-owning pointer back to an owner (a probe's tracker) is read with decodeBackPointer:
//   when the unarchiver goes and nothing but the unarchiver kept the owner alive (an archive
//   whose root is the owned object), the pointer is cleared instead of left dangling.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

namespace plat {

class KeyedArchiver;
class KeyedUnarchiver;

// An object that can be keyed-archived.  Decoding creates the object through its class's
// registered factory (a fresh, zeroed object) and then calls initWithCoder.
class Codable {
public:
    virtual ~Codable() = default;
    // "$classname" and "$classes" (most derived first, ending with "NSObject").
    virtual std::string archiveClassName() const = 0;
    virtual std::vector<std::string> archiveClassHierarchy() const {
        return {archiveClassName(), "NSObject"};
    }
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
    virtual void initWithCoder(KeyedUnarchiver& coder) = 0;
    // Called on the objects of a graph whose decoding failed, before the unarchiver lets them
    // go: a class whose objects can point at each other drops those references here.
    virtual void releaseArchivedReferences() {}
};

using CodablePtr = std::shared_ptr<Codable>;

// A value inside an archived array or dictionary (or an object-valued key).
struct ArchiveValue;
using ArchiveArray = std::vector<ArchiveValue>;
using ArchiveDictionary = std::vector<std::pair<ArchiveValue, ArchiveValue>>;  // key order kept

struct ArchiveValue {
    // nil, bool (NSNumber boolean), integer, real, string, data, object, array, dictionary.
    // A string or byte block is held, like an array or a dictionary, once for every copy of the
    // value: copying a value never copies its text or its bytes.
    using String = std::shared_ptr<const std::string>;
    using Data = std::shared_ptr<const std::vector<uint8_t>>;
    using Storage = std::variant<std::monostate, bool, int64_t, double, String, Data, CodablePtr,
                                 std::shared_ptr<ArchiveArray>, std::shared_ptr<ArchiveDictionary>>;
    Storage value;

    ArchiveValue() = default;
    ArchiveValue(std::nullptr_t) {}
    ArchiveValue(bool b) : value(b) {}
    ArchiveValue(int v) : value(int64_t(v)) {}
    ArchiveValue(int64_t v) : value(v) {}
    ArchiveValue(double v) : value(v) {}
    ArchiveValue(const char* s) : value(String(std::make_shared<const std::string>(s))) {}
    ArchiveValue(std::string s) : value(String(std::make_shared<const std::string>(std::move(s)))) {}
    ArchiveValue(std::vector<uint8_t> d) : value(Data(std::make_shared<const std::vector<uint8_t>>(std::move(d)))) {}
    ArchiveValue(CodablePtr o) : value(std::move(o)) {}
    template <class T, class = std::enable_if_t<std::is_base_of_v<Codable, T>>>
    ArchiveValue(std::shared_ptr<T> o) : value(CodablePtr(std::move(o))) {}
    ArchiveValue(ArchiveArray a) : value(std::make_shared<ArchiveArray>(std::move(a))) {}
    ArchiveValue(ArchiveDictionary d) : value(std::make_shared<ArchiveDictionary>(std::move(d))) {}

    bool isNil() const { return std::holds_alternative<std::monostate>(value); }
    // Typed reads; a mismatching type reads as the default (nil object, 0, empty).
    const std::string* string() const;
    const std::vector<uint8_t>* data() const;
    CodablePtr object() const;
    template <class T> std::shared_ptr<T> objectAs() const { return std::dynamic_pointer_cast<T>(object()); }
    const ArchiveArray* array() const;
    const ArchiveDictionary* dictionary() const;
    int64_t integer() const;   // integers, reals truncated, bools as 0/1
    double real() const;       // reals, integers, bools
    bool boolean() const;      // non-zero numbers
    // What every copy of a string, byte block, array or dictionary shares (null for any other
    // value): two values with the same storage are one value.
    std::shared_ptr<const void> storage() const;
};

class KeyedArchiver {
public:
    KeyedArchiver();
    ~KeyedArchiver();
    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

    // Scalars, inline in the current object.
    void encodeBool(bool value, const std::string& key);
    void encodeInt32(int32_t value, const std::string& key);
    void encodeInt64(int64_t value, const std::string& key);
    void encodeInteger(int64_t value, const std::string& key) { encodeInt64(value, key); }
    void encodeFloat(float value, const std::string& key);
    void encodeDouble(double value, const std::string& key);
    void encodeBytes(const void* bytes, size_t length, const std::string& key);
    void encodeBytes(std::vector<uint8_t>&& bytes, const std::string& key);  // takes the block over

    // Objects and values by reference (a UID in the current object).  A nil value stores the
    // UID of "$null".  Throws EXException (NSInvalidArgumentException) for a string holding a
    // NUL character or objects nested deeper than 1000 levels; the archiver then refuses to
    // finish, so a partial archive is never written.
    void encodeObject(const ArchiveValue& value, const std::string& key);
    // Stores the object's UID when the object is also encoded unconditionally somewhere in the
    // archive, else "$null".
    void encodeConditionalObject(const CodablePtr& object, const std::string& key);

    // Finishes the archive and returns its XML property-list bytes (a second call returns the
    // same bytes).  Encoding after this throws NSInternalInconsistencyException, and so does
    // finishing after an object failed to encode.
    std::vector<uint8_t> finishEncoding();
    // The same, streamed through `sink` piece by piece, so that a large archive's text is never
    // held whole.  False when the sink refused a piece (the sink knows why).
    using ArchiveSink = std::function<bool(const uint8_t* bytes, size_t size)>;
    bool finishEncoding(const ArchiveSink& sink);

    // One-call form: the archive of `root` under the top-level key `key`.
    static std::vector<uint8_t> archivedData(const ArchiveValue& root, const std::string& key = "root");

    // Holds `value` for as long as the archiver lives.  The archiver finds a value it stored
    // before by its storage's address only while that storage lives; a caller that makes a value
    // for the archive once and hands it out again for later objects (a shared list, the text of
    // a Qt string) keeps it alive with the archiver, and it goes with the archiver.
    void keepAlive(const ArchiveValue& value) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

class KeyedUnarchiver {
public:
    using Factory = std::function<CodablePtr()>;

    // Parses the archive (XML or binary property list).  Throws EXException
    // (NSInvalidArgumentException, reason naming what is wrong) when the data is not a keyed
    // archive.  Byte blocks are decoded from the archive's text when they are read, so the
    // unarchiver keeps the data: pass it by move to spare a copy of a large archive.
    explicit KeyedUnarchiver(std::vector<uint8_t> data);
    // The same for an archive held elsewhere (a mapped file): `keepAlive` keeps its bytes.
    KeyedUnarchiver(const uint8_t* data, size_t size, std::shared_ptr<const void> keepAlive);
    ~KeyedUnarchiver();
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    // Reads of the current object's keys (at the top: the "$top" keys).  An absent key reads
    // as NO / 0 / nil / empty.  Numbers convert between bool, integer and real; a value of
    // another type, or one that does not fit (decodeInt32 of 2^31, decodeInt64 of NaN), throws
    // EXException (NSInvalidUnarchiveOperationException).
    bool containsValueForKey(const std::string& key) const;
    bool decodeBool(const std::string& key);
    int32_t decodeInt32(const std::string& key);
    int64_t decodeInt64(const std::string& key);
    int64_t decodeInteger(const std::string& key) { return decodeInt64(key); }
    float decodeFloat(const std::string& key);
    double decodeDouble(const std::string& key);
    // The byte block under the key; nullopt when absent or not data.  A block whose text is
    // damaged throws EXException (NSInvalidUnarchiveOperationException).
    std::optional<std::vector<uint8_t>> decodeBytes(const std::string& key);
    // The same block without a copy of it: its first byte, and its length in *length; null (and
    // 0) when absent or not data.  The bytes stay valid until the next call of this form or until
    // the unarchiver goes: a block stored as text is decoded into one buffer that every call
    // reuses, so that reading many large blocks one after the other takes the memory of one.
    const uint8_t* decodeBytes(const std::string& key, size_t* length);
    // At most the first `maxLength` bytes of the block under the key (nullopt when absent or
    // not data), for a reader that uses a few bytes of it (a colour's numbers, a time value): a
    // block of any length then costs what the prefix costs.  A reader that needs the exact
    // length asks for one byte more than it takes.  Only the prefix read is checked for damage.
    std::optional<std::vector<uint8_t>> decodeBytesPrefix(const std::string& key, size_t maxLength);

    // Charges `bytes` that the caller is about to allocate for what it decodes (a picture of the
    // size its header declares) to the archive's budget, before it allocates them.  The charges
    // of one archive add up: past the budget, or when what this thread holds now and `bytes`
    // together would pass it, throws EXException (NSInvalidUnarchiveOperationException) with a
    // reason that names `what` ("a picture declaring 8000 x 8000 pixels").
    void reserve(uint64_t bytes, const std::string& what);

    // The value under the key, decoding objects on demand (one object per identity).  Objects
    // of class NSArray/NSMutableArray, NSDictionary/NSMutableDictionary, NSString/
    // NSMutableString ("NS.string") and NSData/NSMutableData ("NS.bytes") decode as values.
    // A damaged object graph (reference out of range, object without class, malformed
    // container, nesting deeper than 1000) throws NSInvalidUnarchiveOperationException; a key
    // that holds an inline value instead of a reference throws too.  A string, byte block, array
    // or dictionary is decoded once, however many references (or, in a binary list, places of
    // the list) name it, and every place gets the same shared value.  What the collections
    // handed out would take if each of their places held a copy is counted all the same (so what
    // a caller makes of each place is refused before it is made), and an archive past
    // kPlistMaxExpansion times its size (one long string named over and over in arrays,
    // collections that hold the next one twice, level after level) throws the same exception
    // before its values are made.  A string or block handed to many decoding objects costs its
    // bytes once: what an object copies of it is measured as it happens (see above).
    ArchiveValue decodeObject(const std::string& key);
    CodablePtr decodeCodable(const std::string& key) { return decodeObject(key).object(); }
    template <class T> std::shared_ptr<T> decodeObjectOf(const std::string& key) {
        return std::dynamic_pointer_cast<T>(decodeObject(key).object());
    }
    std::string decodeString(const std::string& key);  // empty when absent

    // What a caller makes of a decoded string, byte block, array or dictionary (its Qt value,
    // say): `make` runs for the first place that names the value, and every later place, in
    // this object or any other of the archive, gets a copy of the same result while the
    // unarchiver lives.  A caller that turns what it is handed into values of its own (values
    // that share their data when copied) so makes one for each value of the archive, not one
    // for each place that names it.  Any other value (nil, a number, an object) is made each
    // time.
    template <class T, class Make> T convertedOnce(const ArchiveValue& value, Make&& make) {
        std::shared_ptr<const void> storage = value.storage();
        if (!storage) return make();
        if (const std::shared_ptr<void>* known = conversion(storage.get(), typeid(T)))
            return *static_cast<const T*>(known->get());
        T made = make();  // may convert what the value holds first
        keepConversion(std::move(storage), typeid(T), std::make_shared<T>(made));
        return made;
    }

    // A non-owning pointer to the object under the key (an owner of the object being decoded,
    // possibly still being decoded itself); null when absent or not a T.  When the unarchiver
    // goes, or the decode fails, and that object is no longer alive, `clear` runs (while the
    // decoding object itself still lives) so that the pointer can be reset.
    template <class T> T* decodeBackPointer(const std::string& key, std::function<void()> clear) {
        return dynamic_cast<T*>(decodeBackReference(key, std::move(clear)).get());
    }
    CodablePtr decodeBackReference(const std::string& key, std::function<void()> clear);

    // Class registry: archived class name to factory.  The process-wide registry is consulted
    // when the unarchiver has no class of its own for the name.  An object of an unknown class
    // throws EXException (NSInvalidUnarchiveOperationException, "cannot decode object of class
    // (<name>)").
    static void registerClass(const std::string& className, Factory factory);
    void setClass(const std::string& className, Factory factory);

    // One-call form: the value under the top-level key `key`.
    static ArchiveValue unarchivedValue(std::vector<uint8_t> data, const std::string& key = "root");

private:
    const std::shared_ptr<void>* conversion(const void* storage, const std::type_info& type) const;
    void keepConversion(std::shared_ptr<const void> storage, const std::type_info& type, std::shared_ptr<void> made);

    struct Impl;
    std::unique_ptr<Impl> d_;
};

// The start of a decoded text that a reader parses a few numbers from (a point "{12.5, 40}", a
// rectangle's four, a colour's components): at most `maxLength` bytes, cut before a number
// that would be cut short, so that a text of any length costs what its first numbers take.
inline constexpr size_t kNumbersTextBytes = 256;
std::string numbersText(std::string_view text, size_t maxLength = kNumbersTextBytes);

// Registers T (default-constructible, derived from Codable) under `name` at static-init time:
//   TARVIX_REGISTER_CODABLE(EXTime, "EXTime")
#define TARVIX_REGISTER_CODABLE(Type, name)                                                    \
    static const bool tarvix_codable_registered_##Type = [] {                                  \
        ::plat::KeyedUnarchiver::registerClass(name, [] { return ::plat::CodablePtr(std::make_shared<Type>()); }); \
        return true;                                                                           \
    }()

// The older archiver's "typedstream" form, limited to one integer NSNumber (the document
// package's version file).  The number is stored with type "i": a value outside the 32-bit
// range throws EXException (NSInvalidArgumentException).
std::vector<uint8_t> typedStreamEncodeNumber(int64_t value);
// nullopt when the bytes are not a little-endian typedstream holding exactly one NSNumber of a
// signed integer type ("s", "i", "l", "q"), with nothing after it.
std::optional<int64_t> typedStreamDecodeNumber(const std::vector<uint8_t>& data);

}  // namespace plat
