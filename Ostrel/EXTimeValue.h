// The rational time value every part of the editor uses: a 64-bit tick count over a 32-bit
// tick rate, with a code for the values that are not finite (zero, undefined, infinities).
//
// All ex_time_value_* functions are pure and allocation-free (except the two text functions).
// Rules that hold throughout:
//  - A value reads as zero when its code is kEXTimeValueZero, or when it is finite with
//    timeValue 0.  Comparison, minimum, maximum and ratio first replace such an operand by
//    {0, 1000, finite}.
//  - Equality is by value (cross multiplication, 128-bit), never by fields, and the hash
//    agrees with it: {1, 1} equals and hashes like {1000, 1000}.
//  - Scales are never reduced or unified implicitly: an operation on two finite values returns
//    the scale of its left operand.
//  - A finite value with scale 0 and a non-zero tick count has no meaning (it would divide by
//    zero); every function treats it as undefined.  Finite 0 over scale 0 (the all-zero
//    record) reads as zero.
//  - Results that do not fit in 64 bits saturate to the infinity of their sign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {
class KeyedArchiver;
class KeyedUnarchiver;
}

enum EXTimeValueSpecial : uint32_t {
    kEXTimeValueFinite = 0,            // timeValue / timeScale seconds
    kEXTimeValueZero = 1,              // zero, whatever the other two fields hold
    kEXTimeValueUndefined = 2,         // no value
    kEXTimeValueNegativeInfinity = 3,  // before every other time
    kEXTimeValuePositiveInfinity = 4,  // after every other time
};

// Passed and returned by value.
struct EXTimeValue {
    int64_t timeValue;  // number of ticks
    int32_t timeScale;  // ticks per second (positive for every meaningful finite value)
    uint32_t special;   // an EXTimeValueSpecial code
};
static_assert(sizeof(EXTimeValue) == 16);

// The archived form: the same three fields in the same order, each holding its little-endian
// byte pattern (a plain copy on a little-endian host).  Its 16 bytes are the archive block.
struct EXSwappedTimeValue {
    int64_t timeValue;
    int32_t timeScale;
    uint32_t special;
};
static_assert(sizeof(EXSwappedTimeValue) == 16);

// --- Constants and construction
EXTimeValue ex_time_value_zero();                             // {0, 0, zero}
EXTimeValue ex_time_value_zero_with_scale(int32_t scale);     // {0, scale, finite}
EXTimeValue ex_time_value_undefined();                        // {0, 0, undefined}
EXTimeValue ex_time_value_negative_infinity();                // {0, 0, -infinity}
EXTimeValue ex_time_value_positive_infinity();                // {0, 0, +infinity}
EXTimeValue ex_time_value_make(int32_t scale, int64_t value); // {value, scale, finite}
// {trunc(scale x seconds), scale, finite}, the product formed in double precision and
// truncated toward zero.  NaN gives undefined; an infinity, or a product beyond 64 bits, the
// infinity of its sign.
EXTimeValue ex_time_value_from_seconds(int32_t scale, double seconds);
// Zero code: {0, scale, finite}; other non-finite codes: t unchanged; finite:
// {(value x scale) / t.timeScale, scale, finite} truncated toward zero.
EXTimeValue ex_time_value_rescale(EXTimeValue t, int32_t scale);

// --- Conversion and inspection
// Finite: value / scale (NaN for finite 0 over scale 0); zero code 0.0; the infinities
// +-3.4028234663852886e38; undefined and unknown codes a quiet NaN.
double ex_time_value_to_seconds(EXTimeValue t);
// Agrees with ex_time_value_equal across scales; {1, 1} gives 1108.
uint32_t ex_time_value_hash(EXTimeValue t);
// "[%f sec, (%lld/%d)]"
std::string ex_time_value_description(EXTimeValue t);
// Writes "Time= (scale: %d val: %lld special: %d), or %f\n" to standard output.
void ex_time_value_print(EXTimeValue t);

EXSwappedTimeValue ex_time_value_to_swapped(EXTimeValue t);
EXTimeValue ex_time_value_from_swapped(EXSwappedTimeValue s);

// --- Comparison: -1 (a before b), 0 (same), 1 (a after b) or 2 (unordered: undefined against
// a finite value, in either order).
int32_t ex_time_value_compare(EXTimeValue a, EXTimeValue b);
bool ex_time_value_less(EXTimeValue a, EXTimeValue b);
bool ex_time_value_less_or_equal(EXTimeValue a, EXTimeValue b);
bool ex_time_value_greater(EXTimeValue a, EXTimeValue b);
bool ex_time_value_greater_or_equal(EXTimeValue a, EXTimeValue b);
bool ex_time_value_equal(EXTimeValue a, EXTimeValue b);
bool ex_time_value_not_equal(EXTimeValue a, EXTimeValue b);  // unordered counts as not equal
bool ex_time_value_is_non_negative(EXTimeValue t);
bool ex_time_value_is_positive(EXTimeValue t);
// Which of a and b lies nearer to t, decided exactly (128-bit cross products, no rounding):
// -1 a is nearer, 1 b is nearer, 0 both are as near (a true tie, a equal to b, or both
// infinitely far), 2 unordered (an operand undefined against a finite one).  A value equal to
// t is at distance 0; an infinity is infinitely far from every other time.
int32_t ex_time_value_compare_distances(EXTimeValue t, EXTimeValue a, EXTimeValue b);

// --- Arithmetic (never fails: the special codes carry infinities and undefined results)
EXTimeValue ex_time_value_add(EXTimeValue a, EXTimeValue b);
EXTimeValue ex_time_value_subtract(EXTimeValue a, EXTimeValue b);  // a - b
EXTimeValue ex_time_value_negate(EXTimeValue t);
EXTimeValue ex_time_value_multiply(EXTimeValue t, double factor);
EXTimeValue ex_time_value_min(EXTimeValue a, EXTimeValue b);
EXTimeValue ex_time_value_max(EXTimeValue a, EXTimeValue b);
// (seconds(t) - seconds(start)) / (seconds(end) - seconds(start)); 0.0 when an operand is not
// finite.
double ex_time_value_ratio(EXTimeValue start, EXTimeValue end, EXTimeValue t);

// Hash-map helpers agreeing with ex_time_value_hash / ex_time_value_equal.
struct EXTimeValueHash {
    size_t operator()(EXTimeValue t) const noexcept { return ex_time_value_hash(t); }
};
struct EXTimeValueEqual {
    bool operator()(EXTimeValue a, EXTimeValue b) const noexcept { return ex_time_value_equal(a, b); }
};

// --- Coder operations
// Writes the 16-byte archive form as a byte block under the key.
void ex_encodeTimeValue(plat::KeyedArchiver& coder, EXTimeValue t, const std::string& key);
// Reads the byte block of the key.  Throws EXException "EXTimeValue encoding mismatch" (empty
// reason) when the block is absent or not 16 bytes long, or holds a finite value that would
// divide by zero or by a negative scale (a non-positive scale with a non-zero tick count, or a
// negative scale).
EXTimeValue ex_decodeTimeValueForKey(plat::KeyedUnarchiver& coder, const std::string& key);
// x then y, each an 8-byte IEEE double in big-endian byte order.
void ex_encodeVector2(plat::KeyedArchiver& coder, const double xy[2], const std::string& key);
// Fills xy; a block of any length but 16 (an absent key included) throws "EXTimeValue
// encoding mismatch" and leaves xy unchanged.
void ex_decodeVector2(plat::KeyedUnarchiver& coder, double xy[2], const std::string& key);

// Whether a time value read from a file can be used: not finite, or finite with a positive
// scale, or the all-zero finite record.  ex_decodeTimeValueForKey refuses the rest.
bool ex_time_value_is_storable(EXTimeValue t);

inline constexpr const char* EXTimeValueEncodingMismatch = "EXTimeValue encoding mismatch";
