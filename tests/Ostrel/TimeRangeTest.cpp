/*
 * Covers half-open time ranges and the timed boolean, which keeps an ordered list of ranges, each
 * with a YES or NO value. Setting a value cuts the ranges at the interval's edges and joins
 * neighbours that agree; the combining operations build on the same list. The tests read that list
 * as text through layout, so a wrong split or a missed join shows up directly. Within a test the
 * steps build on each other's state, so their order matters.
 */
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimedBoolean.h"

#include "platform/EXException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The scale comes first in ex_time_value_make, then the value.
EXTimeValue sec(int64_t seconds) { return ex_time_value_make(1, seconds); }

// The ranges in order, e.g. "NO [-Inf, 2.000000s], YES [2.000000s, 5.000000s]" (the description
// without its address prefix).
std::string layout(const EXTimedBoolean& b) {
    const std::string text = b.description();
    // Skips the colon and the space after it, leaving only the list of ranges.
    return text.substr(text.find(": ") + 2);
}

}  // namespace

TEST(TimeRange, ContainsIntersectsAndDuration) {
    // The start belongs to a range and the end does not: 2 s and 4.999 s are inside, 5 s is not.
    // This lets adjoining ranges share a boundary without both claiming it.
    const EXTimeRange r(sec(2), sec(5));
    EXPECT_TRUE(r.containsTimeValue(sec(2)));
    EXPECT_TRUE(r.containsTimeValue(ex_time_value_make(1000, 4999)));
    EXPECT_FALSE(r.containsTimeValue(sec(5)));
    EXPECT_FALSE(r.containsTimeValue(ex_time_value_undefined()));

    const EXTimeRange empty(sec(2), sec(2));
    const EXTimeRange wide(sec(0), sec(5));
    // With start and end equal, not even the start is inside, although the range can still
    // intersect another one.
    EXPECT_FALSE(empty.containsTimeValue(sec(2)));
    EXPECT_TRUE(empty.intersectsTimeRange(&wide));  // [0, 5) contains its start
    EXPECT_TRUE(wide.intersectsTimeRange(&empty));
    EXPECT_FALSE(EXTimeRange(sec(5), sec(7)).intersectsTimeRange(&wide));  // touching only
    EXPECT_FALSE(wide.intersectsTimeRange(nullptr));

    const EXTimeValue d = EXTimeRange(ex_time_value_make(600, 1), ex_time_value_make(1000, 3000)).durationTimeValue();
    // The result uses scale 1000. The start, 1/600 s, is about 1.67 of those ticks and counts as
    // 1, so 3000 - 1 = 2999; rounding it to 2 would give 2998.
    EXPECT_EQ(d.timeValue, 2999);
    EXPECT_EQ(d.timeScale, 1000);
    const auto byDuration = EXTimeRange::timeRangeWithStart_duration(ex_time_value_make(600, 600), sec(2));
    // One second plus two is three seconds, given at the start's scale of 600: 1800 ticks, not 3
    // at the duration's scale of 1.
    EXPECT_EQ(byDuration->end().timeValue, 1800);
    EXPECT_EQ(byDuration->end().timeScale, 600);
    EXPECT_EQ(r.description(), "[2.000000s, 5.000000s]");
}

TEST(TimedBoolean, SetSplitsAndJoinsRanges) {
    EXTimedBoolean b(false);
    EXPECT_EQ(layout(b), "NO [-Inf, +Inf]");
    b.setValue_from_to(true, sec(2), sec(5));
    EXPECT_EQ(layout(b), "NO [-Inf, 2.000000s], YES [2.000000s, 5.000000s], NO [5.000000s, +Inf]");
    // The boundary belongs to the range that begins there, so 5 s is already NO and 2 s is already
    // YES.
    EXPECT_FALSE(b.valueAtTime(sec(5)));
    EXPECT_TRUE(b.valueAtTime(sec(2)));
    b.setValue_from_to(true, sec(5), sec(8));  // touching YES ranges join
    EXPECT_EQ(layout(b), "NO [-Inf, 2.000000s], YES [2.000000s, 8.000000s], NO [8.000000s, +Inf]");

    // An empty interval at a boundary changes nothing; strictly inside a range it splits the
    // range in two halves that keep their value until the next merge joins them.
    EXTimedBoolean c = *b.copy();
    c.setValue_from_to(false, sec(2), sec(2));
    EXPECT_EQ(layout(c), layout(b));
    // The value passed is false, yet both halves stay YES: an empty interval covers no time to
    // change, so only the cut remains.
    c.setValue_from_to(false, sec(4), sec(4));
    EXPECT_EQ(layout(c), "NO [-Inf, 2.000000s], YES [2.000000s, 4.000000s], YES [4.000000s, 8.000000s], NO [8.000000s, +Inf]");
    // This change is far from the cut at 4 s, but its merge runs over the whole list and joins the
    // two halves again.
    c.setValue_from_to(true, sec(20), sec(30));
    EXPECT_EQ(layout(c), "NO [-Inf, 2.000000s], YES [2.000000s, 8.000000s], NO [8.000000s, 20.000000s], "
                         "YES [20.000000s, 30.000000s], NO [30.000000s, +Inf]");

    // Reaches from 3 s to the end of the time line: the YES range up to 8 s is cut at 3 s, and its
    // NO remainder joins the NO range after it. The next call does the mirror image, from the
    // beginning up to -1 s.
    b.setValue_from(false, sec(3));
    b.setValue_to(true, sec(-1));
    EXPECT_EQ(layout(b), "YES [-Inf, -1.000000s], NO [-1.000000s, 2.000000s], YES [2.000000s, 3.000000s], NO [3.000000s, +Inf]");
    b.setValue(true);
    EXPECT_EQ(layout(b), "YES [-Inf, +Inf]");

    EXTimedBoolean d(false);
    // Null entries in the list are skipped and the ranges around them are still applied.
    d.setValue_forTimeRanges(true, {EXTimeRange::timeRangeWithStart_end(sec(1), sec(2)), nullptr,
                                    EXTimeRange::timeRangeWithStart_end(sec(4), sec(6))});
    const auto yes = d.timeRangesForValue(true);
    ASSERT_EQ(yes.size(), 2u);
    EXPECT_EQ(yes[1]->description(), "[4.000000s, 6.000000s]");
    // The NO ranges are those before 1 s, from 2 s to 4 s and after 6 s.
    EXPECT_EQ(d.timeRangesForValue(false).size(), 3u);
    EXPECT_TRUE(EXTimedBoolean(false).timeRangesForValue(true).empty());
}

TEST(TimedBoolean, UndefinedTimeOnlyInsideTheWholeTimeLine) {
    EXTimedBoolean whole(true);
    // While a single range covers the whole time line, it answers for an undefined time as well.
    EXPECT_TRUE(whole.valueAtTime(ex_time_value_undefined()));
    whole.setValue_from_to(true, sec(0), sec(1));  // one range still (a no-op)
    EXPECT_TRUE(whole.valueAtTime(ex_time_value_undefined()));
    whole.setValue_from_to(false, sec(0), sec(1));
    // Once the line is split, no range contains an undefined time and the answer falls back to
    // false, although YES still holds on both outer parts.
    EXPECT_FALSE(whole.valueAtTime(ex_time_value_undefined()));
}

TEST(TimedBoolean, AndOrSubtract) {
    EXTimedBoolean a(false), b(false);
    a.setValue_from_to(true, sec(0), sec(10));
    b.setValue_from_to(true, sec(5), sec(15));
    const std::shared_ptr<EXTimedBoolean> aPtr = a.copy(), bPtr = b.copy();

    struct Case { std::shared_ptr<EXTimedBoolean> result; const char* expected; };
    // intersectWith and unionWith change their receiver, so each starts from a fresh copy. The
    // cases below still need a as it was.
    EXTimedBoolean intersected = *a.copy();
    intersected.intersectWith(&b);
    EXTimedBoolean united = *a.copy();
    united.unionWith(&b);
    // a is YES on [0, 10) and b on [5, 15): both hold on [5, 10), either on [0, 15), and a without
    // b on [0, 5). Combining an empty list gives the neutral value, YES for "and" and NO for "or",
    // so that adding the first operand would yield that operand.
    const Case cases[] = {
        {intersected.copy(), "NO [-Inf, 5.000000s], YES [5.000000s, 10.000000s], NO [10.000000s, +Inf]"},
        {united.copy(), "NO [-Inf, 0], YES [0, 15.000000s], NO [15.000000s, +Inf]"},
        {a.timeBooleanBySubtracting(&b), "NO [-Inf, 0], YES [0, 5.000000s], NO [5.000000s, +Inf]"},
        {a.timeBooleanBySubtracting(&a), "NO [-Inf, +Inf]"},
        {EXTimedBoolean::andCombinationOf({aPtr, bPtr}), "NO [-Inf, 5.000000s], YES [5.000000s, 10.000000s], NO [10.000000s, +Inf]"},
        {EXTimedBoolean::orCombinationOf({aPtr, bPtr}), "NO [-Inf, 0], YES [0, 15.000000s], NO [15.000000s, +Inf]"},
        {EXTimedBoolean::andCombinationOf({}), "YES [-Inf, +Inf]"},
        {EXTimedBoolean::orCombinationOf({}), "NO [-Inf, +Inf]"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(layout(*cases[i].result), cases[i].expected) << i;
    // Subtracting leaves the receiver unchanged.
    EXPECT_EQ(layout(a), "NO [-Inf, 0], YES [0, 10.000000s], NO [10.000000s, +Inf]");
    // Intersecting with itself is safe (the other's ranges are read while this one changes).
    a.intersectWith(&a);
    EXPECT_EQ(layout(a), "NO [-Inf, 0], YES [0, 10.000000s], NO [10.000000s, +Inf]");

    // The unary plus turns each lambda into a plain function pointer. Lambdas each have a type of
    // their own, and the braced list needs one common type.
    for (auto call : {+[](EXTimedBoolean& t) { t.intersectWith(nullptr); },
                      +[](EXTimedBoolean& t) { t.unionWith(nullptr); },
                      +[](EXTimedBoolean& t) { t.timeBooleanBySubtracting(nullptr); },
                      +[](EXTimedBoolean&) { EXTimedBoolean::andCombinationOf({nullptr}); }}) {
        try {
            call(a);
            ADD_FAILURE() << "expected an exception";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInvalidArgumentException);
            EXPECT_EQ(e.reason(), "");
        }
    }
}
