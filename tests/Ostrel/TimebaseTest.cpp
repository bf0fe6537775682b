/*
 * Checks how a timebase maps a time to one of its frames: the nearest, the last at or before it,
 * or the first at or after it. A timebase is either periodic, with a period and optional bounds,
 * or a list grown by appending times in rising order, and a zero timebase holds the single instant
 * 0. Hand-written tables cover ties, bounds and special values, then two sweeps compare the
 * snapping methods with answers worked out in integers. The remaining tests cover stepping,
 * membership, indexing, bracketing and equality, where the periodic and list kinds follow
 * different rules.
 */
#include "TimeTestSupport.h"
#include "Ostrel/EXTimebase.h"

#include "platform/EXException.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using timetest::fin;

using timetest::SameFields;

// The list {0, 10, 20} at scale 600, built by appending.
std::shared_ptr<EXTimebase> list0_10_20() {
    auto tb = EXTimebase::emptyTimebase();
    for (int64_t v : {0, 10, 20}) tb->appendTime(fin(v, 600));
    return tb;
}

// Passes if the call throws an EXException with this name and an empty reason. ADD_FAILURE records
// a failure and carries on, so a call that returns normally is reported without reaching the
// handler. Another exception type is not caught here and goes on to the test framework.
void expectRaises(const std::function<void()>& call, const char* name) {
    try {
        call();
        ADD_FAILURE() << "expected " << name;
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), name);
        EXPECT_EQ(e.reason(), "");
    }
}

using Snap = EXTimeValue (EXTimebase::*)(EXTimeValue) const;
// Member pointers let a table row name the method it exercises, so one loop can run the three
// snapping rules. The variants that take seconds have another signature and are called directly.
const Snap kNearest = &EXTimebase::timeNearestToTime;
const Snap kBefore = &EXTimebase::timeLowerThanOrEqualToTime;
const Snap kAfter = &EXTimebase::timeGreaterThanOrEqualToTime;

// expected is compared field by field, so it must carry the scale the timebase answers in, not
// just the right instant.
struct SnapCase {
    Snap snap;
    EXTimeValue t;
    EXTimeValue expected;
};

}  // namespace

// A periodic snap divides the time by the period, rounds the quotient and returns that multiple in
// the period's scale. 1/8 s over 1/4 s is 0.5 periods, giving 0/4 at or before and 1/4 at or
// after. A time outside the bounds returns the bound itself, so -1 s gives the zero constant that
// was passed in and not 0/4.
TEST(Timebase, PeriodicSnapping) {
    const auto tb = EXTimebase::timebaseWithPeriod(fin(1, 4), ex_time_value_zero(), fin(40, 4));
    const auto unbounded = EXTimebase::timebaseWithPeriod(fin(1, 4));
    // The end at 10.5 s is not a multiple of the 1 s period. 10.2 s is still inside the bounds, so
    // its next multiple, 11 s, is returned although it lies past the end.
    const auto endAt10_5 = EXTimebase::timebaseWithPeriod(fin(1, 1), ex_time_value_zero(), fin(21, 2));
    // These periods have no exact double in seconds. 3003/48000 s is exactly 1.5 periods of
    // 1001/24000 s, which rounds up to 2 and gives 2002/24000, but a quotient a hair below 1.5
    // would pick the frame before.
    const auto ntsc24 = EXTimebase::timebaseWithPeriod(fin(1001, 24000));
    const auto ntsc30 = EXTimebase::timebaseWithPeriod(fin(1001, 30000));
    const struct { const EXTimebase* tb; SnapCase c; } cases[] = {
        {tb.get(), {kNearest, fin(1, 8), fin(1, 4)}},  // x = 0.5 rounds up
        {tb.get(), {kBefore, fin(1, 8), fin(0, 4)}},
        {tb.get(), {kAfter, fin(1, 8), fin(1, 4)}},
        {tb.get(), {kNearest, fin(-1, 1), ex_time_value_zero()}},  // the beginning itself
        {tb.get(), {kNearest, fin(20, 1), fin(40, 4)}},
        {tb.get(), {kNearest, fin(2, 5), fin(2, 4)}},  // 1.6 periods
        {unbounded.get(), {kNearest, fin(-3, 1), fin(0, 4)}},  // negative multiples give 0
        {unbounded.get(), {kAfter, fin(1, 1000), fin(1, 4)}},
        {endAt10_5.get(), {kAfter, fin(102, 10), fin(11, 1)}},  // not clamped again
        // No multiple exists: no undefined float-to-integer conversion either.
        {unbounded.get(), {kNearest, ex_time_value_positive_infinity(), ex_time_value_positive_infinity()}},
        {unbounded.get(), {kNearest, ex_time_value_undefined(), ex_time_value_undefined()}},
        {unbounded.get(), {kNearest, ex_time_value_negative_infinity(), fin(0, 4)}},
        // Exact quotients: in doubles 1.5 periods came out as 1.4999999999999998 and one period
        // as 1.0000000000000002 (the next frame for at-or-after).
        {ntsc24.get(), {kNearest, fin(3003, 48000), fin(2002, 24000)}},
        {ntsc30.get(), {kAfter, fin(2002, 60000), fin(1001, 30000)}},
        {ntsc30.get(), {kBefore, fin(1001, 1000), fin(30030, 30000)}},
    };
    for (const auto& [timebase, c] : cases)
        EXPECT_TRUE(SameFields((timebase->*c.snap)(c.t), c.expected)) << ex_time_value_description(c.t);

    // The variants taking seconds follow the same rules: 0.3 s is 1.2 periods, so it falls between
    // 1/4 and 2/4, and 11 s is past the end and gives 40/4. The last two arguments are rounded
    // doubles that must still count as exactly 1.5 periods and 1 period.
    EXPECT_TRUE(SameFields(tb->timeNearestToSeconds(0.125), fin(1, 4)));
    EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToSeconds(0.3), fin(1, 4)));
    EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToSeconds(0.3), fin(2, 4)));
    EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToSeconds(11.0), fin(40, 4)));
    EXPECT_TRUE(SameFields(ntsc24->timeNearestToSeconds(3003.0 / 48000), fin(2002, 24000)));
    EXPECT_TRUE(SameFields(ntsc30->timeGreaterThanOrEqualToSeconds(2002.0 / 60000), fin(1001, 30000)));
}

TEST(Timebase, PeriodicSteppingAndMembership) {
    const auto tb = EXTimebase::timebaseWithPeriod(fin(1, 4), ex_time_value_zero(), fin(40, 4));
    EXTimeValue out;
    // The stepping calls return whether a neighbour exists and write it to out.
    EXPECT_TRUE(tb->getTime_after(out, ex_time_value_zero()));
    EXPECT_TRUE(SameFields(out, fin(1, 4)));
    EXPECT_TRUE(tb->getTime_after(out, fin(39, 4)));  // reaching the end is accepted
    EXPECT_FALSE(tb->getTime_after(out, fin(40, 4)));
    // Nothing precedes the beginning, so the call fails and leaves zero in out. A zero there is
    // therefore no proof of success; the return value has to be checked.
    EXPECT_FALSE(tb->getTime_before(out, fin(0, 4)));
    EXPECT_TRUE(SameFields(out, ex_time_value_zero()));
    EXPECT_FALSE(tb->getTime_before(out, ex_time_value_zero()));
    // A frame lasts one period, except at the end, where no frame follows: the call fails and out
    // is zero.
    EXPECT_TRUE(tb->getDuration(out, fin(3, 4)));
    EXPECT_TRUE(SameFields(out, fin(1, 4)));
    EXPECT_FALSE(tb->getDuration(out, fin(40, 4)));
    EXPECT_TRUE(SameFields(out, ex_time_value_zero()));

    EXPECT_TRUE(tb->isInTimebase(fin(7, 4)));
    EXPECT_TRUE(tb->isInTimebase(ex_time_value_zero()));
    EXPECT_FALSE(tb->isInTimebase(fin(7, 8)));  // a different scale is never a member
    // Membership counts from the beginning.
    const auto shifted = EXTimebase::timebaseWithPeriod(fin(2, 4), fin(1, 4), ex_time_value_positive_infinity());
    // This timebase holds 1/4, 3/4, 5/4 and so on. 4/4 is a multiple of the period 2/4 but not a
    // whole number of periods after 1/4, so it is no member.
    EXPECT_TRUE(shifted->isInTimebase(fin(5, 4)));
    EXPECT_FALSE(shifted->isInTimebase(fin(4, 4)));
    // A periodic timebase stores no list: the count is 0, even a member such as 1/4 has no index,
    // and asking for the times raises.
    EXPECT_EQ(tb->timeCount(), 0u);
    EXPECT_EQ(tb->indexOfTime(fin(1, 4)), EXTimebase::kNotFound);
    expectRaises([&] { tb->getTimes(); }, NSInvalidArgumentException);
}

// A list answers with a stored time in its stored scale, whatever scale was asked in. Outside the
// list the first or last entry is returned, so 30/600 gives 20/600 even for at or after.
TEST(Timebase, ListSnappingTiesGoToTheLaterFrame) {
    const auto tb = list0_10_20();
    auto ms = EXTimebase::emptyTimebase();  // frames every 40 ms
    for (int64_t v : {0, 40, 80, 120}) ms->appendTime(fin(v, 1000));
    const struct { const EXTimebase* tb; SnapCase c; } cases[] = {
        {tb.get(), {kNearest, fin(5, 600), fin(10, 600)}},  // tie
        {tb.get(), {kNearest, fin(4, 600), fin(0, 600)}},
        {tb.get(), {kNearest, fin(16, 600), fin(20, 600)}},
        {tb.get(), {kBefore, fin(15, 600), fin(10, 600)}},
        {tb.get(), {kBefore, fin(10, 600), fin(10, 600)}},
        {tb.get(), {kAfter, fin(15, 600), fin(20, 600)}},
        {tb.get(), {kAfter, fin(10, 600), fin(10, 600)}},
        {tb.get(), {kAfter, fin(30, 600), fin(20, 600)}},  // the end
        {tb.get(), {kBefore, fin(-1, 1), fin(0, 600)}},    // the beginning
        {tb.get(), {kNearest, fin(1, 40), fin(20, 600)}},  // 15/600 in another scale: tie to the later
        // Ties that double seconds sent to the earlier frame (|0.08 - 0.06| > |0.04 - 0.06|).
        {ms.get(), {kNearest, fin(60, 1000), fin(80, 1000)}},
        {ms.get(), {kNearest, fin(3, 50), fin(80, 1000)}},
        {ms.get(), {kNearest, fin(59, 1000), fin(40, 1000)}},
        {ms.get(), {kNearest, fin(100, 1000), fin(120, 1000)}},
    };
    for (const auto& [timebase, c] : cases)
        EXPECT_TRUE(SameFields((timebase->*c.snap)(c.t), c.expected)) << ex_time_value_description(c.t);
    EXPECT_TRUE(SameFields(tb->timeNearestToSeconds(5.0 / 600), fin(10, 600)));
    EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToSeconds(19.0 / 600), fin(10, 600)));
    EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToSeconds(11.0 / 600), fin(20, 600)));
    // 60 ms is 20 ms from both neighbours and goes to the later one, while 59.9 ms is 19.9 ms from
    // 40 and 20.1 ms from 80, so it goes to the earlier.
    EXPECT_TRUE(SameFields(ms->timeNearestToSeconds(0.06), fin(80, 1000)));
    EXPECT_TRUE(SameFields(ms->timeNearestToSeconds(0.0599), fin(40, 1000)));
}

// Every snap and bracket of an irregular (variable frame rate) list, checked against plain
// integer answers at every half tick and every third of a tick, in time values and in seconds.
TEST(Timebase, ListSearchAgreesWithAnExhaustiveAnswer) {
    // The formula gives the same list on each run: the gaps go 9, 8, 7 down to 1 and then repeat,
    // so the frames start 0, 9, 17, 24. Odd and even gaps put midpoints both between ticks and on
    // them.
    std::vector<int64_t> frames{0};
    for (int i = 1; i < 60; ++i) frames.push_back(frames.back() + 1 + (i * 7919) % 9);  // gaps 1..9
    auto tb = EXTimebase::emptyTimebase();
    for (int64_t f : frames) tb->appendTime(fin(f, 90000));

    for (const int64_t split : {2, 3}) {
        // q counts parts of a tick, split parts to each, so frame times are multiplied by split
        // before they are compared with q. At split 2 and q = 9 the time is 4.5 ticks, midway
        // between frames 0 and 9, and the expected nearest frame is 9. The range starts and ends
        // three ticks outside the list to cover clamping.
        const int32_t scale = int32_t(90000 * split);
        for (int64_t q = -3 * split; q <= (frames.back() + 3) * split; ++q) {
            // Listed frames at or before and at or after q / scale, clamped to the list.
            size_t k = 0;
            while (k + 1 < frames.size() && frames[k + 1] * split <= q) ++k;
            // The scan leaves k at 0 for a time ahead of the list, which is the one case where
            // frames[k] lies after q.
            const int64_t before = frames[k] * split > q ? frames[0] : frames[k];
            const int64_t after = frames[k] * split >= q ? frames[k] : (k + 1 < frames.size() ? frames[k + 1] : frames[k]);
            // Ties go to the later frame.
            const int64_t nearest = q - before * split < after * split - q ? before : after;
            const EXTimeValue t = fin(q, scale);
            // The division rounds, yet the seconds variants are held to the same integer answers
            // as the exact time, ties included.
            const double x = double(q) / scale;
            SCOPED_TRACE(ex_time_value_description(t));
            EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToTime(t), fin(before, 90000)));
            EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToTime(t), fin(after, 90000)));
            EXPECT_TRUE(SameFields(tb->timeNearestToTime(t), fin(nearest, 90000)));
            EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToSeconds(x), fin(before, 90000)));
            EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToSeconds(x), fin(after, 90000)));
            EXPECT_TRUE(SameFields(tb->timeNearestToSeconds(x), fin(nearest, 90000)));
            EXTimeValue b, a;
            // -1 lies outside the range 0 to 1 of a real result, so an alpha left unwritten would
            // fail the check below.
            double alpha = -1;
            // Both ends of the list count as inside. On a frame the two neighbours coincide and
            // alpha is 0, since there is no gap to divide by.
            EXPECT_EQ(tb->getTimesAround(t, b, a, alpha), q >= 0 && q <= frames.back() * split);
            if (q >= 0 && q <= frames.back() * split) {
                EXPECT_TRUE(SameFields(b, fin(before, 90000)));
                EXPECT_TRUE(SameFields(a, fin(after, 90000)));
                // alpha is formed from seconds: a few rounding errors.
                EXPECT_NEAR(alpha, before == after ? 0.0 : double(q - before * split) / double((after - before) * split),
                            1e-9);
            }
        }
    }
}

// Periodic snapping at NTSC periods against integer answers, for times in several scales.
TEST(Timebase, PeriodicSnappingAgreesWithIntegerQuotients) {
    const auto tb = EXTimebase::timebaseWithPeriod(fin(1001, 30000), ex_time_value_zero(),
                                                   ex_time_value_positive_infinity());
    for (const int32_t scale : {1000, 44100, 48000, 60000, 90000}) {
        // The sweep covers the first 0.6 s, close to 18 periods. Starting at 1 keeps the
        // numerators positive, so integer division rounds down as the formulas below need.
        for (int64_t q = 1; q <= 6 * scale / 10; ++q) {
            // q / scale seconds over a period of 1001 / 30000 s is num / den periods.
            const int64_t num = q * 30000, den = int64_t(scale) * 1001;
            // Adding den - 1 rounds up, and adding half the divisor rounds to nearest with halves
            // going up. At scale 60000 and q = 1001, num is 30030000 and den 60060000, exactly
            // half a period, so lower is 0 while upper and nearest are 1. Doubling num passes 32
            // bits at the larger scales, hence int64_t.
            const int64_t lower = num / den, upper = (num + den - 1) / den, nearest = (2 * num + den) / (2 * den);
            const EXTimeValue t = fin(q, scale);
            const double x = double(q) / scale;
            SCOPED_TRACE(ex_time_value_description(t));
            EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToTime(t), fin(1001 * lower, 30000)));
            EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToTime(t), fin(1001 * upper, 30000)));
            EXPECT_TRUE(SameFields(tb->timeNearestToTime(t), fin(1001 * nearest, 30000)));
            EXPECT_TRUE(SameFields(tb->timeLowerThanOrEqualToSeconds(x), fin(1001 * lower, 30000)));
            EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToSeconds(x), fin(1001 * upper, 30000)));
            EXPECT_TRUE(SameFields(tb->timeNearestToSeconds(x), fin(1001 * nearest, 30000)));
        }
    }
}

TEST(Timebase, ListSteppingIndexAndBracketing) {
    const auto tb = list0_10_20();
    EXTimeValue out;
    // Stepping in a list starts from a listed time and does not snap first. The match is by value,
    // so 1/60 finds the entry 10/600.
    EXPECT_FALSE(tb->getTime_after(out, fin(15, 600)));  // not listed
    EXPECT_TRUE(tb->getTime_after(out, fin(1, 60)));     // 10/600 in another scale
    EXPECT_TRUE(SameFields(out, fin(20, 600)));
    EXPECT_FALSE(tb->getTime_after(out, fin(20, 600)));
    EXPECT_TRUE(tb->getTime_before(out, fin(10, 600)));
    EXPECT_TRUE(SameFields(out, fin(0, 600)));
    EXPECT_FALSE(tb->getTime_before(out, ex_time_value_zero()));

    EXPECT_EQ(tb->timeCount(), 3u);
    EXPECT_EQ(tb->indexOfTime(fin(2, 60)), 2u);
    EXPECT_EQ(tb->indexOfTime(ex_time_value_zero()), 0u);
    // A time between entries gives this marker, not the index of a neighbour.
    EXPECT_EQ(tb->indexOfTime(fin(5, 600)), 2147483647u);
    EXPECT_TRUE(SameFields(tb->timeAtIndex(1), fin(10, 600)));
    EXPECT_EQ(tb->getTimes().size(), 3u);
    expectRaises([&] { tb->timeAtIndex(3); }, NSInvalidArgumentException);
    // Unlike a periodic timebase, a list accepts a member in another scale: 1/30 is the entry
    // 20/600.
    EXPECT_TRUE(tb->isInTimebase(fin(1, 30)));
    EXPECT_FALSE(tb->isInTimebase(fin(1, 600)));

    // inside is the expected return value. Outside the list both neighbours are the closest end
    // and alpha is 0, the same outputs as for a time exactly on that frame, so the return value
    // alone tells the cases apart.
    struct AroundCase { EXTimeValue t, before, after; double alpha; bool inside; };
    const AroundCase cases[] = {
        {fin(5, 600), fin(0, 600), fin(10, 600), 0.5, true},
        {fin(10, 600), fin(10, 600), fin(10, 600), 0.0, true},
        {fin(30, 600), fin(20, 600), fin(20, 600), 0.0, false},
        {fin(-3, 600), fin(0, 600), fin(0, 600), 0.0, false},
    };
    for (const AroundCase& c : cases) {
        EXTimeValue before, after;
        double alpha = -1;
        EXPECT_EQ(tb->getTimesAround(c.t, before, after, alpha), c.inside);
        EXPECT_TRUE(SameFields(before, c.before));
        EXPECT_TRUE(SameFields(after, c.after));
        EXPECT_DOUBLE_EQ(alpha, c.alpha);
    }
}

TEST(Timebase, AppendSetsBoundsAndPeriod) {
    auto tb = EXTimebase::emptyTimebase();
    EXPECT_FALSE(tb->hasBeginning());
    EXPECT_EQ(tb->type(), kEXTimebaseTimeList);
    // Frames are 600 ticks apart and the last is at 14400. The period is 14400 / 25 = 576, not the
    // 600 between neighbours.
    for (int64_t frame = 0; frame < 25; ++frame) tb->appendTime(fin(600 * frame, 15000));
    EXPECT_TRUE(tb->hasBeginning());
    EXPECT_TRUE(tb->hasEnd());
    EXPECT_TRUE(SameFields(tb->beginning(), fin(0, 15000)));
    EXPECT_TRUE(SameFields(tb->end(), fin(14400, 15000)));
    EXPECT_TRUE(SameFields(tb->period(), fin(576, 15000)));  // divided by the count, not the intervals
    // Times must rise strictly: repeating the last one raises, and so does 1/2 s, which is before
    // 14400/15000 = 0.96 s. The count checked afterwards shows that a refused time is not added.
    expectRaises([&] { tb->appendTime(fin(14400, 15000)); }, NSInvalidArgumentException);
    expectRaises([&] { tb->appendTime(fin(1, 2)); }, NSInvalidArgumentException);
    // Unordered against the last time: the list would no longer be searchable.
    expectRaises([&] { tb->appendTime(ex_time_value_undefined()); }, NSInvalidArgumentException);
    EXPECT_EQ(tb->timeCount(), 25u);

    // One frame at 0 spans no time, so the period is 0 in that frame's scale.
    auto one = EXTimebase::emptyTimebase();
    one->appendTime(fin(0, 600));
    EXPECT_TRUE(SameFields(one->period(), fin(0, 600)));
}

TEST(Timebase, ZeroTimebase) {
    const auto tb = EXTimebase::zeroTimebase();
    EXPECT_TRUE(tb->isZeroTimebase());
    // Snapping gives zero even for undefined and infinite times, which a periodic timebase would
    // hand back or clamp, and there is no neighbour to step to.
    for (EXTimeValue t : {fin(7, 600), fin(-7, 600), ex_time_value_undefined(), ex_time_value_positive_infinity()}) {
        EXPECT_TRUE(SameFields(tb->timeNearestToTime(t), ex_time_value_zero()));
        EXPECT_TRUE(SameFields(tb->timeGreaterThanOrEqualToTime(t), ex_time_value_zero()));
        EXTimeValue out;
        EXPECT_FALSE(tb->getTime_after(out, t));
        EXPECT_FALSE(tb->getTime_before(out, t));
    }
    EXPECT_TRUE(tb->isInTimebase(fin(0, 25)));
    EXPECT_TRUE(tb->isInTimebase(ex_time_value_zero()));
    EXPECT_FALSE(tb->isInTimebase(fin(1, 25)));
    EXPECT_FALSE(tb->isInTimebase(ex_time_value_undefined()));
    // An empty list has no times, which is not the same as holding the instant 0.
    EXPECT_FALSE(EXTimebase::emptyTimebase()->isZeroTimebase());
}

// Lists are equal when their times match one by one as values: 0, 1 and 2 at scale 60 are 0, 10
// and 20 at scale 600. One extra time at the end breaks equality.
TEST(Timebase, TimesEqual) {
    const auto a = list0_10_20();
    auto b = EXTimebase::emptyTimebase();
    for (int64_t v : {0, 1, 2}) b->appendTime(fin(v, 60));
    EXPECT_TRUE(a->areTimesEqualWith(b.get()));
    b->appendTime(fin(3, 60));
    EXPECT_FALSE(a->areTimesEqualWith(b.get()));
    EXPECT_FALSE(a->areTimesEqualWith(nullptr));

    // The period is compared by value, so 1/25 equals 24/600. The bounds count too: leaving them
    // out is not equal to spelling out a beginning at zero and an infinite end.
    const auto p = EXTimebase::timebaseWithPeriod(fin(1, 25));
    EXPECT_TRUE(p->areTimesEqualWith(EXTimebase::timebaseWithPeriod(fin(24, 600)).get()));
    EXPECT_FALSE(p->areTimesEqualWith(EXTimebase::timebaseWithPeriod(fin(1, 30)).get()));
    EXPECT_FALSE(p->areTimesEqualWith(
        EXTimebase::timebaseWithPeriod(fin(1, 25), ex_time_value_zero(), ex_time_value_positive_infinity()).get()));
}
