/*
 * Pins down a time value made of ticks over a scale plus a special code for undefined and the two
 * infinities: how such values order, hash, add, rescale and turn into seconds or text. The free
 * functions are driven mostly by tables of operands and expected results, checked with SameFields
 * where the expected value names a particular scale as well as an instant. Comparison is the base
 * for the rest: hashing, minimum and maximum have to agree with it across scales and codes. The
 * last test runs the same rules through the EXTime object.
 */
#include "TimeTestSupport.h"
#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

using timetest::fin;
const EXTimeValue kZero = ex_time_value_zero();
const EXTimeValue kUndef = ex_time_value_undefined();
const EXTimeValue kNegInf = ex_time_value_negative_infinity();
const EXTimeValue kPosInf = ex_time_value_positive_infinity();
// The largest 64-bit tick count. One more tick, or a move to a finer scale, no longer fits in 64
// bits, so cases built on it test saturation and wide intermediate products.
constexpr int64_t kBig = std::numeric_limits<int64_t>::max();

using timetest::SameFields;

}  // namespace

// The result is -1, 0 or 1 for ordered operands and 2 when an undefined value meets a finite one.
// Undefined still equals itself and sits between the two infinities. For 1/3 against 333/1000 the
// cross products are 1000 and 999, so the result is 1. With equal ticks the larger scale is the
// smaller time, hence -1 in the last row.
TEST(TimeValue, CompareOrdersAcrossScalesAndCodes) {
    struct Case { EXTimeValue a, b; int32_t expected; };
    const Case cases[] = {
        {kZero, fin(0, 600), 0},
        {fin(1, 1), fin(1000, 1000), 0},
        {fin(1, 3), fin(333, 1000), 1},
        {fin(-1, 600), kZero, -1},
        {kUndef, fin(5, 600), 2},
        {fin(5, 600), kUndef, 2},
        {kUndef, kUndef, 0},
        {kUndef, kNegInf, 1},
        {kUndef, kPosInf, -1},
        {kNegInf, kUndef, -1},
        {kPosInf, fin(1, 1), 1},
        {fin(1, 1), kPosInf, -1},
        {kPosInf, kPosInf, 0},
        {kNegInf, kPosInf, -1},
        // Cross products beyond 64 bits still order correctly.
        {fin(kBig, 1000), fin(kBig - 1, 1000), 1},
        {fin(kBig, 2147483647), fin(kBig, 2147483646), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_time_value_compare(c.a, c.b), c.expected)
            << c.a.timeValue << "/" << c.a.timeScale << " code " << c.a.special << " vs " << c.b.timeValue << "/"
            << c.b.timeScale << " code " << c.b.special;

    // Unordered counts as not equal, and as neither less nor greater.
    const EXTimeValue five = fin(5, 600);
    // The result 2 must not be mistaken for an ordinary sign. When an operand is undefined, a
    // false less-or-equal does not imply greater, so one of these predicates cannot be had by
    // negating another.
    EXPECT_TRUE(ex_time_value_not_equal(kUndef, five));
    EXPECT_FALSE(ex_time_value_less(kUndef, five));
    EXPECT_FALSE(ex_time_value_greater(kUndef, five));
    EXPECT_FALSE(ex_time_value_less_or_equal(kUndef, five));
    // Zero separates the two tests: it is non-negative but not positive, while a single tick of
    // 1/600 is already positive.
    EXPECT_TRUE(ex_time_value_is_non_negative(kZero));
    EXPECT_FALSE(ex_time_value_is_positive(fin(0, 600)));
    EXPECT_TRUE(ex_time_value_is_positive(fin(1, 600)));
}

// Which neighbour is nearer, decided without rounding: ties that doubles miss, and distances
// that doubles cannot tell apart.
TEST(TimeValue, CompareDistancesIsExact) {
    // Multiplied by kBig this scale gives a product near 2^94, so 64-bit arithmetic cannot hold
    // it. Just below 2^63 doubles are 1024 apart, so the neighbouring tick counts used in the last
    // rows would round to the same double.
    constexpr int32_t kMaxScale = 2147483647;
    // expected is -1 when a is nearer to t, 1 when b is, 0 for a tie and 2 when an operand is
    // undefined. For t = 59/1000 the distances are 19 and 21 ticks, so a wins. Two infinite
    // distances tie, but an infinite t is nearer to the same infinity than to a finite time.
    struct Case { EXTimeValue t, a, b; int32_t expected; };
    const Case cases[] = {
        {fin(60, 1000), fin(40, 1000), fin(80, 1000), 0},  // doubles make 80 ms look farther
        {fin(59, 1000), fin(40, 1000), fin(80, 1000), -1},
        {fin(61, 1000), fin(40, 1000), fin(80, 1000), 1},
        {fin(60, 1000), fin(80, 1000), fin(40, 1000), 0},   // either order
        {fin(61, 1000), fin(80, 1000), fin(40, 1000), -1},
        {fin(3, 50), fin(1, 25), fin(2, 25), 0},            // the same instants in other scales
        {fin(1001, 60000), fin(0, 30000), fin(1001, 30000), 0},
        {fin(40, 1000), fin(40, 1000), fin(80, 1000), -1},  // at a
        {fin(5, 10), fin(1, 2), fin(500, 1000), 0},         // at both
        {fin(70, 1000), fin(80, 1000), fin(90, 1000), -1},  // both on one side
        {kZero, fin(-1, 10), fin(1, 10), 0},
        {fin(0, 0), fin(-1, 10), fin(2, 10), -1},           // the all-zero record reads as zero
        {fin(5, 10), kNegInf, fin(9, 10), 1},
        {fin(5, 10), kNegInf, kPosInf, 0},
        {kPosInf, fin(1, 1), kPosInf, 1},
        {kPosInf, fin(1, 1), fin(2, 1), 0},
        {fin(5, 10), kUndef, fin(9, 10), 2},
        {kUndef, fin(1, 10), fin(9, 10), 2},
        // Beyond 53 bits: a tie and a one-tick difference at the largest ticks and scales.
        {fin(kBig - 1, kMaxScale), fin(kBig - 2, kMaxScale), fin(kBig, kMaxScale), 0},
        {fin(kBig - 1, kMaxScale), fin(kBig - 3, kMaxScale), fin(kBig, kMaxScale), 1},
        {fin(-kBig + 1, kMaxScale - 1), fin(-kBig, kMaxScale - 1), fin(-kBig + 3, kMaxScale - 1), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_time_value_compare_distances(c.t, c.a, c.b), c.expected)
            << ex_time_value_description(c.t) << " between " << ex_time_value_description(c.a) << " and "
            << ex_time_value_description(c.b);
}

// Values that compare equal must hash equal, or a hash table would keep 1/1 and 1000/1000 as two
// keys. The literal results fix the hash itself, while the paired calls check that a reducible
// fraction such as 7000/30000 meets 7/30.
TEST(TimeValue, HashAgreesWithEqualityAcrossScales) {
    EXPECT_EQ(ex_time_value_hash(fin(1, 1)), 1108u);
    EXPECT_EQ(ex_time_value_hash(fin(1000, 1000)), 1108u);
    EXPECT_EQ(ex_time_value_hash(fin(7, 30)), ex_time_value_hash(fin(7000, 30000)));
    EXPECT_EQ(ex_time_value_hash(fin(-9, 4)), ex_time_value_hash(fin(-900, 400)));
    EXPECT_EQ(ex_time_value_hash(kNegInf), 3u);
    EXPECT_EQ(ex_time_value_hash(kZero), 0u);
    EXPECT_EQ(ex_time_value_hash(fin(0, 600)), 0u);
    // Large scales and tick counts: 99 x scale and 999 x value would overflow 32 / 64 bits.
    EXPECT_EQ(ex_time_value_hash(fin(2, 2147483646)), ex_time_value_hash(fin(1, 1073741823)));
    // kBig is odd, so kBig - 1 halves exactly and both sides are the same instant.
    EXPECT_EQ(ex_time_value_hash(fin(kBig - 1, 2)), ex_time_value_hash(fin((kBig - 1) / 2, 1)));
}

// The result keeps a's scale, and b is truncated into it: 5/1000 becomes 3/600 before the
// addition. When a is the zero constant, b's scale is used instead. An infinite a decides the
// result even against the opposite infinity; otherwise an infinite b does, with its sign flipped
// for the difference. Undefined wins over finite values.
TEST(TimeValue, AddAndSubtractFollowTheRuleTable) {
    struct Case { EXTimeValue a, b, sum, difference; };
    // The negative saturation row subtracts 2 because -kBig - 1 is still the lowest 64-bit value;
    // -kBig - 2 is the first to fall outside. In the rescaling row the product (kBig / 10) x 1000
    // needs more than 64 bits although the quotient kBig / 10000 fits.
    const Case cases[] = {
        {fin(1, 3), fin(1, 2), fin(2, 3), fin(0, 3)},           // 1 x 3 / 2 truncates to 1
        {fin(0, 600), fin(5, 1000), fin(3, 600), fin(-3, 600)}, // finite 0 keeps its scale
        {kZero, fin(7, 30), fin(7, 30), fin(-7, 30)},
        {kZero, kZero, kZero, kZero},
        {kZero, fin(0, 30), fin(0, 30), fin(0, 30)},
        {fin(5, 10), kZero, fin(5, 10), fin(5, 10)},
        {fin(5, 10), kUndef, kUndef, kUndef},
        {fin(5, 10), kNegInf, kNegInf, kPosInf},
        {fin(0, 10), kPosInf, kPosInf, kNegInf},
        {kUndef, fin(0, 10), kUndef, kUndef},
        {kUndef, kPosInf, kPosInf, kNegInf},
        {kPosInf, kPosInf, kPosInf, kPosInf},
        {kNegInf, kPosInf, kNegInf, kNegInf},
        // Sums beyond 64 bits saturate instead of wrapping.
        {fin(kBig, 1), fin(1, 1), kPosInf, fin(kBig - 1, 1)},
        {fin(-kBig, 1), fin(2, 1), fin(2 - kBig, 1), kNegInf},
        // Rescaling b into a's scale is done in 128 bits.
        {fin(1, 1000), fin(kBig / 10, 1000000), fin(1 + kBig / 10000, 1000), fin(1 - kBig / 10000, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ex_time_value_description(c.a) + " and " + ex_time_value_description(c.b));
        EXPECT_TRUE(SameFields(ex_time_value_add(c.a, c.b), c.sum));
        EXPECT_TRUE(SameFields(ex_time_value_subtract(c.a, c.b), c.difference));
    }
}

TEST(TimeValue, RescaleNegateMultiplyAndSeconds) {
    // Rescaling truncates towards zero, so -1/3 gives -333/1000 and not -334/1000. The zero
    // constant takes on the requested scale, positive infinity ignores it, and a tick count that
    // outgrows 64 bits saturates.
    EXPECT_TRUE(SameFields(ex_time_value_rescale(fin(1, 3), 1000), fin(333, 1000)));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(fin(-1, 3), 1000), fin(-333, 1000)));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(kZero, 600), fin(0, 600)));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(kPosInf, 600), kPosInf));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(fin(kBig, 1), 1000), kPosInf));

    EXPECT_TRUE(SameFields(ex_time_value_negate(fin(4, 9)), fin(-4, 9)));
    EXPECT_TRUE(SameFields(ex_time_value_negate(kNegInf), kPosInf));
    EXPECT_TRUE(SameFields(ex_time_value_negate(kZero), kZero));
    // Code 9 gives undefined and not -1/2, so the ticks and scale do not survive it.
    EXPECT_TRUE(SameFields(ex_time_value_negate(EXTimeValue{1, 2, 9}), kUndef));

    // The scale stays and the tick product is truncated towards zero: 10 x 1.55 = 15.5 gives 15,
    // and -15.5 gives -15. An infinite time goes by the sign of the factor, with NaN landing on
    // the negative side, whereas a finite time multiplied by NaN is undefined.
    EXPECT_TRUE(SameFields(ex_time_value_multiply(fin(10, 600), 1.55), fin(15, 600)));
    EXPECT_TRUE(SameFields(ex_time_value_multiply(fin(-10, 600), 1.55), fin(-15, 600)));
    EXPECT_TRUE(SameFields(ex_time_value_multiply(kPosInf, -1.0), kNegInf));
    EXPECT_TRUE(SameFields(ex_time_value_multiply(kPosInf, std::nan("")), kNegInf));
    EXPECT_TRUE(SameFields(ex_time_value_multiply(fin(10, 600), std::nan("")), kUndef));
    EXPECT_TRUE(SameFields(ex_time_value_multiply(fin(kBig, 600), 4.0), kPosInf));

    struct SecondsCase { int32_t scale; double seconds; EXTimeValue expected; };
    // Seconds times scale is truncated, so 0.0009 s at scale 1000 is 0.9 ticks and becomes 0. NaN,
    // the infinities and 1e30 have no int64_t equivalent, and converting such a double to an
    // integer is undefined behaviour in C++, so they need results of their own.
    const SecondsCase fromSeconds[] = {
        {1000, 0.0005, fin(0, 1000)},
        {1000, 0.0009, fin(0, 1000)},
        {1000, -0.0019, fin(-1, 1000)},
        {600, -1.5, fin(-900, 600)},
        {600, std::nan(""), kUndef},
        {600, INFINITY, kPosInf},
        {600, -INFINITY, kNegInf},
        {600, 1e30, kPosInf},
    };
    for (const SecondsCase& c : fromSeconds)
        EXPECT_TRUE(SameFields(ex_time_value_from_seconds(c.scale, c.seconds), c.expected)) << c.seconds;

    // Zero ticks over scale 0 give NaN here, although comparison reads the same record as zero.
    // Positive infinity becomes the largest finite float, so std::isinf does not detect it in the
    // result.
    EXPECT_TRUE(std::isnan(ex_time_value_to_seconds(EXTimeValue{0, 0, kEXTimeValueFinite})));
    EXPECT_EQ(ex_time_value_to_seconds(kZero), 0.0);
    EXPECT_EQ(ex_time_value_to_seconds(kPosInf), 3.4028234663852886e38);
    EXPECT_EQ(ex_time_value_to_seconds(fin(3, 4)), 0.75);
}

TEST(TimeValue, MinMaxAndRatio) {
    // Zero operands come back as {0, 1000, finite}; ties give the right operand.
    EXPECT_TRUE(SameFields(ex_time_value_max(kZero, fin(-1, 10)), fin(0, 1000)));
    EXPECT_TRUE(SameFields(ex_time_value_max(fin(1, 1), fin(1000, 1000)), fin(1000, 1000)));
    EXPECT_TRUE(SameFields(ex_time_value_min(fin(1, 1), fin(1000, 1000)), fin(1000, 1000)));
    // Undefined keeps its place in the order: it beats negative infinity and loses to positive
    // infinity. Against a finite time, where there is no order, the maximum is undefined.
    EXPECT_TRUE(SameFields(ex_time_value_max(fin(1, 10), kUndef), kUndef));
    EXPECT_TRUE(SameFields(ex_time_value_max(kUndef, kNegInf), kUndef));
    EXPECT_TRUE(SameFields(ex_time_value_max(kUndef, kPosInf), kPosInf));
    EXPECT_TRUE(SameFields(ex_time_value_min(kPosInf, fin(2, 10)), fin(2, 10)));
    EXPECT_TRUE(SameFields(ex_time_value_min(fin(2, 10), kNegInf), kNegInf));

    // 0.25 s lies a quarter of the way from 0 to 1 s. With an infinite second argument the ratio
    // is exactly 0.
    EXPECT_DOUBLE_EQ(ex_time_value_ratio(kZero, fin(10, 10), fin(25, 100)), 0.25);
    EXPECT_EQ(ex_time_value_ratio(kZero, kPosInf, fin(1, 1)), 0.0);
}

// A finite value with scale 0 and ticks (read from a damaged file, or made in code) must not
// divide by zero anywhere: every operation treats it as undefined.
TEST(TimeValue, ScaleZeroNeverDividesByZero) {
    // The ticks tell the two scale-0 records apart: 5 over 0 is no time at all, while 0 over 0 can
    // stand for zero.
    const EXTimeValue broken{5, 0, kEXTimeValueFinite};
    const EXTimeValue allZero{0, 0, kEXTimeValueFinite};
    EXPECT_TRUE(SameFields(ex_time_value_add(fin(1, 600), broken), kUndef));
    EXPECT_TRUE(SameFields(ex_time_value_subtract(broken, fin(1, 600)), kUndef));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(broken, 600), kUndef));
    EXPECT_EQ(ex_time_value_compare(broken, fin(1, 600)), 2);
    EXPECT_EQ(ex_time_value_hash(broken), uint32_t(kEXTimeValueUndefined));
    EXPECT_TRUE(std::isnan(ex_time_value_to_seconds(broken)));
    // The all-zero record reads as zero and has no scale to compute in.
    EXPECT_TRUE(SameFields(ex_time_value_add(allZero, fin(5, 600)), fin(5, 600)));
    EXPECT_TRUE(SameFields(ex_time_value_subtract(fin(5, 600), allZero), fin(5, 600)));
    EXPECT_TRUE(SameFields(ex_time_value_rescale(allZero, 600), fin(0, 600)));
    EXPECT_EQ(ex_time_value_compare(allZero, kZero), 0);
}

TEST(TimeValue, TextForms) {
    // The free function shows seconds and the raw fraction, while the EXTime description below is
    // shorter and writes zero as a bare 0 whatever its scale.
    EXPECT_EQ(ex_time_value_description(fin(3, 2)), "[1.500000 sec, (3/2)]");
    struct Case { EXTimeValue t; const char* text; };
    const Case cases[] = {
        {fin(0, 600), "0"}, {kZero, "0"}, {fin(1500, 1000), "1.500000s"},
        {kNegInf, "-Inf"}, {kPosInf, "+Inf"}, {kUndef, "Undef"},
    };
    for (const Case& c : cases) EXPECT_EQ(EXTime(c.t).description(), c.text);
}

TEST(Time, SecondsEqualityAndCompare) {
    EXTime t;
    // A default-constructed time is 0 at scale 1000, and setSeconds gives that scale too, so 1.5 s
    // reads back as 1500/1000.
    EXPECT_TRUE(SameFields(t.timeValue(), fin(0, 1000)));
    t.setSeconds(1.5f);
    EXPECT_TRUE(SameFields(t.timeValue(), fin(1500, 1000)));
    EXPECT_FLOAT_EQ(t.seconds(), 1.5f);

    // 3/2 and 1500/1000 differ in their fields but are the same instant, so both equality methods
    // and the hash must treat them alike.
    const auto same = EXTime::timeWithTimeValue(fin(3, 2));
    EXPECT_TRUE(t.isEqualTo(same.get()));
    EXPECT_TRUE(t.isEqual(same.get()));
    EXPECT_FALSE(t.isEqualTo(nullptr));
    EXPECT_EQ(t.hash(), same->hash());
    EXPECT_EQ(t.compare(nullptr), 1);  // null counts as finite zero
    // Unordered is 2 here as well, so a caller that looks just at the sign would take undefined
    // for greater.
    EXPECT_EQ(EXTime::timeWithTimeValue(kUndef)->compare(&t), 2);
    auto copied = t.copy();
    EXPECT_NE(copied.get(), &t);
    EXPECT_TRUE(copied->isEqualTo(&t));
    // zeroTime carries the zero constant, not the 0/1000 of a default-constructed time.
    EXPECT_TRUE(SameFields(EXTime::zeroTime()->timeValue(), kZero));
}
