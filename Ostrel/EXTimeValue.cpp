/*
 * Implements exact time arithmetic on records of 64-bit ticks, a 32-bit scale (ticks per second)
 * and a kind: finite, zero, undefined or either infinity. Operations first normalise their inputs
 * through sane() or zeroReplaced(), then handle the special kinds, and compute finite values in
 * 128 bits or in double, turning results that do not fit into an infinity. Comparison is the base
 * of the predicates and of minimum and maximum. The coding functions at the end fix the byte order
 * of archived times and of pairs of doubles, and reject blocks of the wrong size. Nothing here
 * keeps state.
 */
#include "Ostrel/EXTimeValue.h"

#include "platform/EXException.h"
#include "platform/KeyedArchive.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace {

using i128 = __int128;

// Infinities read as the largest float rather than as a real infinity, so EXTime::time() can
// narrow the result and still return a finite number.
constexpr double kInfinitySeconds = 3.4028234663852886e38;  // FLT_MAX
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

bool isFinite(EXTimeValue t) { return t.special == kEXTimeValueFinite; }
bool isInfinite(EXTimeValue t) {
    return t.special == kEXTimeValueNegativeInfinity || t.special == kEXTimeValuePositiveInfinity;
}
bool readsAsZero(EXTimeValue t) {
    return t.special == kEXTimeValueZero || (isFinite(t) && t.timeValue == 0);
}

// A finite value with scale 0 and ticks would divide by zero: it is taken as undefined.
EXTimeValue sane(EXTimeValue t) {
    if (isFinite(t) && t.timeScale == 0 && t.timeValue != 0) return ex_time_value_undefined();
    return t;
}

// The zero replacement of comparison, minimum, maximum and ratio.
EXTimeValue zeroReplaced(EXTimeValue t) {
    // A usable scale matters here: with {0, 0} both cross products of a comparison would be 0, and
    // zero would equal every finite time.
    t = sane(t);
    return readsAsZero(t) ? EXTimeValue{0, 1000, kEXTimeValueFinite} : t;
}

// A finite result from a 128-bit tick count; beyond 64 bits the infinity of its sign.
EXTimeValue finiteOrInfinity(i128 ticks, int32_t scale) {
    if (ticks > kInt64Max) return ex_time_value_positive_infinity();
    if (ticks < kInt64Min) return ex_time_value_negative_infinity();
    return EXTimeValue{int64_t(ticks), scale, kEXTimeValueFinite};
}

// The same for a double product, truncated toward zero; NaN gives undefined.
EXTimeValue finiteFromDouble(double ticks, int32_t scale) {
    if (std::isnan(ticks)) return ex_time_value_undefined();
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (ticks >= 9223372036854775808.0) return ex_time_value_positive_infinity();
    // Strictly less, unlike the upper test, because -2^63 itself fits in 64 bits.
    if (ticks < -9223372036854775808.0) return ex_time_value_negative_infinity();
    return EXTimeValue{int64_t(std::trunc(ticks)), scale, kEXTimeValueFinite};
}

// b's ticks in a's scale (both finite, b's scale non-zero), truncated toward zero.
i128 ticksInScale(EXTimeValue b, int32_t scale) {
    if (b.timeScale == scale) return b.timeValue;
    // Multiplying before dividing keeps the precision: {1, 3} in scale 1000 is 1 * 1000 / 3 = 333
    // ticks. The product stays below 2^95.
    return i128(b.timeValue) * scale / b.timeScale;
}

// Sum (sign +1) or difference (sign -1) of a and b after the first rule of add/subtract.
EXTimeValue addOrSubtract(EXTimeValue a, EXTimeValue b, int sign) {
    a = sane(a);
    b = sane(b);
    auto negated = [&](EXTimeValue t) { return sign > 0 ? t : ex_time_value_negate(t); };
    // The all-zero finite record reads as zero but has no scale to compute in.
    const bool aZero = a.special == kEXTimeValueZero || (isFinite(a) && a.timeScale == 0);
    // Tested first because a zero without a scale cannot set the scale of the result; b then
    // passes through in its own scale.
    if (aZero) return negated(b);
    if (isFinite(a) && isFinite(b)) {
        if (b.timeScale == 0) return a;  // b is the all-zero record
        // The result keeps a's scale and drops b's remainder, so operand order matters: {1, 2} +
        // {1, 3} is 1 + 2 / 3 = {1, 2}, while {1, 3} + {1, 2} is 1 + 3 / 2 = {2, 3}.
        return finiteOrInfinity(i128(a.timeValue) + sign * ticksInScale(b, a.timeScale), a.timeScale);
    }
    if (isFinite(a) && a.timeValue == 0) return negated(b);  // b is not finite here
    if (readsAsZero(b)) return a;
    // The first infinity wins, even against an opposite one or an undefined b: +Inf minus +Inf is
    // +Inf. An undefined a likewise yields to an infinite b, so undefined results remain for
    // undefined with undefined or with a non-zero finite time.
    if (isInfinite(a)) return a;
    if (isInfinite(b)) return negated(b);
    return ex_time_value_undefined();
}

// Swaps bytes on a big-endian host; a plain copy on a little-endian one.
template <class T> T toLittleEndian(T v) {
    // Swapping is its own inverse, so the same helper serves both writing and reading.
    if constexpr (std::endian::native == std::endian::little) {
        return v;
    } else {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof b);
        for (size_t i = 0; i < sizeof b / 2; ++i) std::swap(b[i], b[sizeof b - 1 - i]);
        std::memcpy(&v, b, sizeof b);
        return v;
    }
}

}  // namespace

EXTimeValue ex_time_value_zero() { return {0, 0, kEXTimeValueZero}; }
EXTimeValue ex_time_value_zero_with_scale(int32_t scale) { return {0, scale, kEXTimeValueFinite}; }
EXTimeValue ex_time_value_undefined() { return {0, 0, kEXTimeValueUndefined}; }
EXTimeValue ex_time_value_negative_infinity() { return {0, 0, kEXTimeValueNegativeInfinity}; }
EXTimeValue ex_time_value_positive_infinity() { return {0, 0, kEXTimeValuePositiveInfinity}; }
// Stores the pair unchecked; a zero scale with non-zero ticks is treated as undefined once an
// operation passes it through sane().
EXTimeValue ex_time_value_make(int32_t scale, int64_t value) { return {value, scale, kEXTimeValueFinite}; }

EXTimeValue ex_time_value_from_seconds(int32_t scale, double seconds) {
    if (std::isnan(seconds)) return ex_time_value_undefined();
    if (std::isinf(seconds))
        return seconds > 0 ? ex_time_value_positive_infinity() : ex_time_value_negative_infinity();
    // Truncation acts on the double product, so 0.0015 s at scale 1000 gives 1 tick, and 0.29 s at
    // scale 100 gives 28, as the product falls just below 29.
    return finiteFromDouble(double(scale) * seconds, scale);
}

EXTimeValue ex_time_value_rescale(EXTimeValue t, int32_t scale) {
    t = sane(t);
    if (t.special == kEXTimeValueZero) return {0, scale, kEXTimeValueFinite};
    if (!isFinite(t)) return t;
    if (t.timeScale == 0) return {0, scale, kEXTimeValueFinite};  // the all-zero record
    // Going to a coarser scale loses time for good: {333, 1000} in scale 3 is 999 / 1000 = 0
    // ticks.
    return finiteOrInfinity(i128(t.timeValue) * scale / t.timeScale, scale);
}

double ex_time_value_to_seconds(EXTimeValue t) {
    t = sane(t);
    switch (t.special) {
    // sane() lets a finite {0, 0} through, and 0.0 / 0.0 is NaN; callers that may hold one test
    // for zero first.
    case kEXTimeValueFinite: return double(t.timeValue) / double(t.timeScale);
    case kEXTimeValueZero: return 0.0;
    case kEXTimeValuePositiveInfinity: return kInfinitySeconds;
    case kEXTimeValueNegativeInfinity: return -kInfinitySeconds;
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

uint32_t ex_time_value_hash(EXTimeValue t) {
    t = sane(t);
    if (t.special == kEXTimeValueZero) return 0;
    // The kind itself is the hash, which agrees with comparison, where two values of the same
    // special kind are equal.
    if (!isFinite(t)) return t.special;
    if (t.timeValue == 0) return 0;
    // Every term depends only on the rational value, so equal times in any scale hash alike.
    // Products in 128 bits so that neither 99 x scale nor 999 x value overflows; 64-bit
    // arithmetic (same quotients, faster division) when 999 x value fits.
    if (t.timeValue <= kInt64Max / 999 && t.timeValue >= -(kInt64Max / 999)) {
        const int64_t v = t.timeValue, s = t.timeScale;
        // For {1, 2} the terms are 0, 0, 0, 4, 49 and 499, sum 552; {500, 1000} gives the same
        // six. Changing a factor or the rounding in one branch only would break this for equal
        // times that take different branches.
        const int64_t terms[] = {v / (99 * s), v / (9 * s), v / s, (9 * v) / s, (99 * v) / s, (999 * v) / s};
        uint32_t sum = 0;
        for (int64_t term : terms) sum += uint32_t(uint64_t(term));
        return sum;
    }
    const i128 v = t.timeValue, s = t.timeScale;
    const i128 terms[] = {v / (99 * s), v / (9 * s), v / s, (9 * v) / s, (99 * v) / s, (999 * v) / s};
    uint32_t sum = 0;
    for (i128 term : terms) sum += uint32_t(uint64_t(term));  // wrapping sum of the low 32 bits
    return sum;
}

std::string ex_time_value_description(EXTimeValue t) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "[%f sec, (%lld/%d)]", ex_time_value_to_seconds(t),
                  static_cast<long long>(t.timeValue), t.timeScale);
    return buffer;
}

void ex_time_value_print(EXTimeValue t) {
    std::printf("Time= (scale: %d val: %lld special: %d), or %f\n", t.timeScale,
                static_cast<long long>(t.timeValue), int(t.special), ex_time_value_to_seconds(t));
}

EXSwappedTimeValue ex_time_value_to_swapped(EXTimeValue t) {
    return {toLittleEndian(t.timeValue), toLittleEndian(t.timeScale), toLittleEndian(t.special)};
}

EXTimeValue ex_time_value_from_swapped(EXSwappedTimeValue s) {
    return {toLittleEndian(s.timeValue), toLittleEndian(s.timeScale), toLittleEndian(s.special)};
}

// Returns -1, 0 or 1, and 2 when no order exists. {1, 2} against {500, 1000} gives 1000 on both
// sides, hence 0. Cross products follow the order of the times when both scales are positive.
int32_t ex_time_value_compare(EXTimeValue a, EXTimeValue b) {
    a = zeroReplaced(a);
    b = zeroReplaced(b);
    if (isFinite(a) && isFinite(b)) {
        // Cross products in 128 bits: 64-bit ticks times 32-bit scales cannot overflow.
        const i128 p = i128(a.timeValue) * b.timeScale;
        const i128 q = i128(b.timeValue) * a.timeScale;
        return p < q ? -1 : (p > q ? 1 : 0);
    }
    // Two undefined values therefore count as equal. The infinities are ordered even against
    // undefined, so 2 is left for undefined against finite.
    if (a.special == b.special) return 0;
    if (a.special == kEXTimeValueNegativeInfinity) return -1;
    if (a.special == kEXTimeValuePositiveInfinity) return 1;
    if (b.special == kEXTimeValueNegativeInfinity) return 1;
    if (b.special == kEXTimeValuePositiveInfinity) return -1;
    return 2;
}

bool ex_time_value_less(EXTimeValue a, EXTimeValue b) { return ex_time_value_compare(a, b) == -1; }
bool ex_time_value_less_or_equal(EXTimeValue a, EXTimeValue b) {
    const int32_t c = ex_time_value_compare(a, b);
    return c == -1 || c == 0;
}
// Compared with 1 exactly: a test for "above 0" would also accept 2 and make undefined greater
// than a finite time.
bool ex_time_value_greater(EXTimeValue a, EXTimeValue b) { return ex_time_value_compare(a, b) == 1; }
bool ex_time_value_greater_or_equal(EXTimeValue a, EXTimeValue b) {
    const int32_t c = ex_time_value_compare(a, b);
    return c == 0 || c == 1;
}
bool ex_time_value_equal(EXTimeValue a, EXTimeValue b) { return ex_time_value_compare(a, b) == 0; }
// Also true for the unordered result 2, so this stays the exact opposite of ex_time_value_equal.
bool ex_time_value_not_equal(EXTimeValue a, EXTimeValue b) { return ex_time_value_compare(a, b) != 0; }
// Tells which of a and b lies nearer to t: -1 for a, 1 for b, 0 for a tie, 2 when t cannot be
// ordered against one of them.
int32_t ex_time_value_compare_distances(EXTimeValue t, EXTimeValue a, EXTimeValue b) {
    t = zeroReplaced(t);
    a = zeroReplaced(a);
    b = zeroReplaced(b);
    const int32_t ta = ex_time_value_compare(t, a), tb = ex_time_value_compare(t, b);
    if (ta == 2 || tb == 2) return 2;
    // A point equal to t is at distance zero and wins unless the other equals t too. This also
    // settles equal infinities before the finite arithmetic.
    if (ta == 0 || tb == 0) return ta == tb ? 0 : (ta == 0 ? -1 : 1);
    // t differs from both: an infinite (or undefined) t is infinitely far from both.
    if (!isFinite(t)) return 0;
    // t is finite from here on, so a finite point beats an infinite one and two infinite points
    // tie.
    if (!isFinite(a) || !isFinite(b)) return isFinite(a) ? -1 : (isFinite(b) ? 1 : 0);
    // |t - a|^2 - |t - b|^2 = (b - a)(2t - a - b): the sign of the product decides.  Scales
    // made positive; every product stays below 2^127 (ticks < 2^63, scales <= 2^31).
    auto positive = [](EXTimeValue v, i128& ticks, i128& scale) {
        ticks = v.timeScale < 0 ? -i128(v.timeValue) : i128(v.timeValue);
        scale = v.timeScale < 0 ? -i128(v.timeScale) : i128(v.timeScale);
    };
    i128 tv, ts, av, as, bv, bs;
    positive(t, tv, ts);
    positive(a, av, as);
    positive(b, bv, bs);
    // All three times are brought to the common denominator ts * as * bs, so no division rounds
    // the result. For t = 4, a = 1, b = 9 at scale 1, twiceT is 8 and sum is 10, so side is -1.
    const i128 twiceT = 2 * tv * as * bs;
    const i128 sum = (av * bs + bv * as) * ts;
    const int32_t side = twiceT < sum ? -1 : (twiceT > sum ? 1 : 0);  // sign of 2t - a - b
    const i128 ba = bv * as, ab = av * bs;
    const int32_t order = ba < ab ? -1 : (ba > ab ? 1 : 0);            // sign of b - a
    // Signs are multiplied because the product of the full differences could exceed 128 bits. In
    // the example order is 1, so the result is -1: a is nearer, 3 against 5. Equal a and b make
    // order 0, a tie.
    return side * order;
}

// An undefined t compares as 2 with zero, so it is neither non-negative nor positive.
bool ex_time_value_is_non_negative(EXTimeValue t) { return ex_time_value_greater_or_equal(t, ex_time_value_zero()); }
bool ex_time_value_is_positive(EXTimeValue t) { return ex_time_value_greater(t, ex_time_value_zero()); }

EXTimeValue ex_time_value_add(EXTimeValue a, EXTimeValue b) { return addOrSubtract(a, b, 1); }
EXTimeValue ex_time_value_subtract(EXTimeValue a, EXTimeValue b) { return addOrSubtract(a, b, -1); }

EXTimeValue ex_time_value_negate(EXTimeValue t) {
    t = sane(t);
    switch (t.special) {
    case kEXTimeValueFinite:
        // The negation of the smallest 64-bit value does not fit and would overflow, so it becomes
        // the infinity that finiteOrInfinity would give.
        if (t.timeValue == kInt64Min) return ex_time_value_positive_infinity();
        return {-t.timeValue, t.timeScale, kEXTimeValueFinite};
    case kEXTimeValueZero: return t;
    case kEXTimeValueNegativeInfinity: return ex_time_value_positive_infinity();
    case kEXTimeValuePositiveInfinity: return ex_time_value_negative_infinity();
    default: return ex_time_value_undefined();
    }
}

EXTimeValue ex_time_value_multiply(EXTimeValue t, double factor) {
    t = sane(t);
    // Ticks pass through double, so beyond 2^53 low digits can be lost. {3, 1000} times 0.5 is 1.5
    // ticks, kept as 1; a NaN factor gives undefined.
    if (isFinite(t)) return finiteFromDouble(double(t.timeValue) * factor, t.timeScale);
    // An infinity times 0 stays that infinity, as just the sign of the factor counts here.
    return factor >= 0 ? t : ex_time_value_negate(t);  // a NaN factor also negates
}

// An undefined operand makes the result undefined unless the other is positive infinity. A zero of
// either form comes back as {0, 1000}, not as the record passed in.
EXTimeValue ex_time_value_max(EXTimeValue a, EXTimeValue b) {
    a = zeroReplaced(a);
    b = zeroReplaced(b);
    switch (a.special) {
    case kEXTimeValueNegativeInfinity: return b;
    case kEXTimeValuePositiveInfinity: return a;
    case kEXTimeValueFinite:
        if (b.special == kEXTimeValueNegativeInfinity) return a;
        // On a tie b is returned, so the result carries the second operand's scale.
        if (isFinite(b)) return ex_time_value_compare(a, b) == 1 ? a : b;
        if (b.special == kEXTimeValuePositiveInfinity) return b;
        return ex_time_value_undefined();
    default:
        if (b.special == kEXTimeValueNegativeInfinity) return a;
        if (b.special == kEXTimeValuePositiveInfinity) return b;
        return ex_time_value_undefined();
    }
}

// Mirrors ex_time_value_max: here negative infinity beats undefined, and positive infinity gives
// way to whatever the other operand is.
EXTimeValue ex_time_value_min(EXTimeValue a, EXTimeValue b) {
    a = zeroReplaced(a);
    b = zeroReplaced(b);
    switch (a.special) {
    case kEXTimeValuePositiveInfinity: return b;
    case kEXTimeValueNegativeInfinity: return a;
    case kEXTimeValueFinite:
        if (b.special == kEXTimeValuePositiveInfinity) return a;
        if (isFinite(b)) return ex_time_value_compare(a, b) == -1 ? a : b;
        if (b.special == kEXTimeValueNegativeInfinity) return b;
        return ex_time_value_undefined();
    default:
        if (b.special == kEXTimeValuePositiveInfinity) return a;
        if (b.special == kEXTimeValueNegativeInfinity) return b;
        return ex_time_value_undefined();
    }
}

// The position of t between start and end, not clamped: from 1 s to 5 s, 2 s gives 0.25 and 7 s
// gives 1.5. A non-finite input gives 0.0, the same answer as t at start.
double ex_time_value_ratio(EXTimeValue start, EXTimeValue end, EXTimeValue t) {
    start = zeroReplaced(start);
    end = zeroReplaced(end);
    t = zeroReplaced(t);
    if (!isFinite(start) || !isFinite(end) || !isFinite(t)) return 0.0;
    const double s = ex_time_value_to_seconds(start);
    return (ex_time_value_to_seconds(t) - s) / (ex_time_value_to_seconds(end) - s);
}

// Limits what decoding accepts. The scale of a special kind is not examined; a finite record needs
// a positive scale, except {0, 0}, which addition and rescaling treat as zero.
bool ex_time_value_is_storable(EXTimeValue t) {
    if (!isFinite(t)) return true;
    return t.timeScale > 0 || (t.timeScale == 0 && t.timeValue == 0);
}

void ex_encodeTimeValue(plat::KeyedArchiver& coder, EXTimeValue t, const std::string& key) {
    const EXSwappedTimeValue swapped = ex_time_value_to_swapped(t);
    coder.encodeBytes(&swapped, sizeof swapped, key);
}

EXTimeValue ex_decodeTimeValueForKey(plat::KeyedUnarchiver& coder, const std::string& key) {
    // (one byte more than a time value: a longer block is told without reading it whole)
    const std::optional<std::vector<uint8_t>> bytes = coder.decodeBytesPrefix(key, sizeof(EXSwappedTimeValue) + 1);
    // The raise must leave the function, since the lines below read through bytes. An absent key
    // and a wrong length give the same error.
    if (!bytes || bytes->size() != sizeof(EXSwappedTimeValue)) EXException::raise(EXTimeValueEncodingMismatch);
    EXSwappedTimeValue swapped;
    std::memcpy(&swapped, bytes->data(), sizeof swapped);
    const EXTimeValue t = ex_time_value_from_swapped(swapped);
    // Possible only after the byte order is restored, as the test reads the scale and kind as
    // numbers.
    if (!ex_time_value_is_storable(t)) EXException::raise(EXTimeValueEncodingMismatch);
    return t;
}

void ex_encodeVector2(plat::KeyedArchiver& coder, const double xy[2], const std::string& key) {
    uint8_t block[16];
    for (int i = 0; i < 2; ++i) {
        const uint64_t bits = std::bit_cast<uint64_t>(xy[i]);
        // Most significant byte first, the opposite of the time values above: 1.0 starts with the
        // bytes 3F F0. Both coding functions must keep this order.
        for (int k = 0; k < 8; ++k) block[8 * i + k] = uint8_t(bits >> (56 - 8 * k));
    }
    coder.encodeBytes(block, sizeof block, key);
}

void ex_decodeVector2(plat::KeyedUnarchiver& coder, double xy[2], const std::string& key) {
    // One byte beyond the 16 expected, so that a longer block fails the size test instead of
    // passing as a cut-off one.
    const std::optional<std::vector<uint8_t>> bytes = coder.decodeBytesPrefix(key, 17);
    if (!bytes || bytes->size() != 16) EXException::raise(EXTimeValueEncodingMismatch);
    // xy is written after the size test, so a throw leaves the caller's numbers untouched.
    for (int i = 0; i < 2; ++i) {
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits = (bits << 8) | (*bytes)[8 * i + k];
        xy[i] = std::bit_cast<double>(bits);
    }
}
