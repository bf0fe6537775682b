/*
 * Pins down how times, ranges, timed booleans and timebases are archived, and how they react to
 * keys that are missing, old or inconsistent. Intact objects are archived, read back and compared
 * with the original. For other input a test writes chosen keys through RawObject, which poses as
 * the real class, so that the real class's decoding runs on them. Single times are built and
 * spliced as 16-byte blocks, which lets a test alter one field of a stored list. Refused input
 * must raise an exception with a given name and an empty reason.
 */
#include "TimeTestSupport.h"
#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"

#include "platform/EXException.h"
#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using timetest::fin;

using timetest::SameFields;

Bytes block(const EXTimeValue& t) {
    // The conversion puts the fields into their stored byte order first, so copying the struct's
    // memory gives the bytes as they appear in an archive. The tests rely on this being 16 bytes
    // per time.
    const EXSwappedTimeValue s = ex_time_value_to_swapped(t);
    Bytes b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

// An archive whose top level holds what `fill` writes.
Bytes archive(const std::function<void(plat::KeyedArchiver&)>& fill) {
    plat::KeyedArchiver coder;
    fill(coder);
    return coder.finishEncoding();
}

// A stand-in for a class whose archived keys we choose, decoded as `className`.
class RawObject : public plat::Codable {
public:
    RawObject(std::string className, std::function<void(plat::KeyedArchiver&)> fill)
        : className_(std::move(className)), fill_(std::move(fill)) {}
    // This name goes into the archive in place of RawObject's own, and decoding picks the class to
    // create by it.
    std::string archiveClassName() const override { return className_; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override { fill_(coder); }
    // There is nothing to read: the tests decode the archive as the class named in className_, not
    // as a RawObject.
    void initWithCoder(plat::KeyedUnarchiver&) override {}

private:
    std::string className_;
    std::function<void(plat::KeyedArchiver&)> fill_;
};

// Archives a RawObject under the given class name and decodes the result as T. What the decoding
// throws passes through to the caller, which is how expectRaises gets to see it.
template <class T>
std::shared_ptr<T> decodeRaw(const std::string& className, const std::function<void(plat::KeyedArchiver&)>& fill) {
    const Bytes data = plat::KeyedArchiver::archivedData(std::make_shared<RawObject>(className, fill));
    return plat::KeyedUnarchiver::unarchivedValue(data).objectAs<T>();
}

template <class T> std::shared_ptr<T> roundTrip(const std::shared_ptr<T>& object) {
    // The argument's type depends on T, so the compiler needs the template keyword to parse
    // objectAs<T> as a template call.
    return plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(object)).template objectAs<T>();
}

// Fails when the call returns normally or when the exception's name differs or its reason is not
// empty. An exception of another type is not caught here and fails the test through the framework.
void expectRaises(const std::function<void()>& call, const char* name) {
    try {
        call();
        ADD_FAILURE() << "expected " << name;
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), name);
        EXPECT_EQ(e.reason(), "");
    }
}

}  // namespace

TEST(TimeArchive, TimeValueIsSixteenLittleEndianBytes) {
    // Good and bad entries share one archive, which works because a value is checked when its key
    // is decoded, not when the archive is opened.
    const Bytes data = archive([](plat::KeyedArchiver& c) {
        ex_encodeTimeValue(c, fin(1, 1000), "t");
        ex_encodeTimeValue(c, fin(-2, 600), "negative");
        ex_encodeTimeValue(c, ex_time_value_positive_infinity(), "inf");
        // Eight bytes are half a time value, so both the time and the vector decoder must refuse
        // this key.
        c.encodeBytes("12345678", 8, "short");
        c.encodeBytes(Bytes(16).data(), 16, "allZero");
        c.encodeBytes(block(fin(5, 0)).data(), 16, "scaleZero");
        c.encodeBytes(block(fin(5, -600)).data(), 16, "scaleNegative");
        const double xy[2] = {1.0, -2.5};
        ex_encodeVector2(c, xy, "vector");
    });
    plat::KeyedUnarchiver coder(data);
    // The value 1 fills eight bytes, low byte first; the scale 1000 is 0x3E8, stored as e8 03 00
    // 00; the last four bytes are the special field, 0 for a finite time.
    EXPECT_EQ(*coder.decodeBytes("t"), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(SameFields(ex_decodeTimeValueForKey(coder, "t"), fin(1, 1000)));
    EXPECT_TRUE(SameFields(ex_decodeTimeValueForKey(coder, "negative"), fin(-2, 600)));
    EXPECT_TRUE(SameFields(ex_decodeTimeValueForKey(coder, "inf"), ex_time_value_positive_infinity()));
    // The all-zero record (an empty timebase's period) reads back; a scale that would divide
    // by zero or flip the order does not.
    EXPECT_TRUE(SameFields(ex_decodeTimeValueForKey(coder, "allZero"), EXTimeValue{0, 0, kEXTimeValueFinite}));
    for (const char* key : {"short", "absent", "scaleZero", "scaleNegative"})
        expectRaises([&] { ex_decodeTimeValueForKey(coder, key); }, "EXTimeValue encoding mismatch");

    // Unlike times, vectors are stored high byte first: 1.0 is 3f f0 followed by zeros, and -2.5
    // is c0 04 followed by zeros.
    EXPECT_EQ(*coder.decodeBytes("vector"),
              (Bytes{0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc0, 0x04, 0, 0, 0, 0, 0, 0}));
    double xy[2] = {0, 0};
    ex_decodeVector2(coder, xy, "vector");
    EXPECT_EQ(xy[0], 1.0);
    EXPECT_EQ(xy[1], -2.5);
    // The vector decoder reports a wrong size under the same exception name as the time decoder.
    expectRaises([&] { ex_decodeVector2(coder, xy, "short"); }, "EXTimeValue encoding mismatch");
}

TEST(TimeArchive, TimeRoundTripAndOlderKeys) {
    const auto t = roundTrip(EXTime::timeWithTimeValue(fin(7, 30)));
    ASSERT_TRUE(t);
    EXPECT_TRUE(SameFields(t->timeValue(), fin(7, 30)));

    struct Case { const char* what; std::function<void(plat::KeyedArchiver&)> fill; EXTimeValue expected; };
    // Three stored forms are accepted. Seconds as a double are converted to scale 1000 with the
    // fraction dropped: 0.0015 s is 1.5 ticks and reads as 1. A separate scale and value are kept
    // as they are, and a full time value wins over seconds when both are present. With none of
    // them the time is zero.
    const Case cases[] = {
        {"seconds", [](plat::KeyedArchiver& c) { c.encodeDouble(0.0015, "time"); }, fin(1, 1000)},
        {"scale and value",
         [](plat::KeyedArchiver& c) { c.encodeInt32(600, "EXTime_timeScale"); c.encodeInt64(-42, "EXTime_timeValue"); },
         fin(-42, 600)},
        {"time value wins",
         [](plat::KeyedArchiver& c) { c.encodeDouble(9.0, "time"); ex_encodeTimeValue(c, fin(3, 4), "EXTimeValue"); },
         fin(3, 4)},
        {"no key", [](plat::KeyedArchiver&) {}, ex_time_value_zero()},
    };
    for (const Case& c : cases) {
        const auto decoded = decodeRaw<EXTime>("EXTime", c.fill);
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_TRUE(SameFields(decoded->timeValue(), c.expected)) << c.what;
    }
    // The older pair of keys passes the same check as the 16-byte form, so a scale of 0 is refused
    // here too.
    expectRaises([] { decodeRaw<EXTime>("EXTime", [](plat::KeyedArchiver& c) {
                     c.encodeInt32(0, "EXTime_timeScale");
                     c.encodeInt64(5, "EXTime_timeValue");
                 }); },
                 "EXTimeValue encoding mismatch");
}

TEST(TimeArchive, RangeAndTimedBooleanRoundTrip) {
    const auto range = roundTrip(EXTimeRange::timeRangeWithStart_end(fin(1, 600), ex_time_value_positive_infinity()));
    ASSERT_TRUE(range);
    EXPECT_TRUE(SameFields(range->start(), fin(1, 600)));
    EXPECT_TRUE(SameFields(range->end(), ex_time_value_positive_infinity()));
    // A range needs both ends: a missing end raises instead of reading as zero or infinity.
    expectRaises([] { decodeRaw<EXTimeRange>("EXTimeRange", [](plat::KeyedArchiver& c) {
                     ex_encodeTimeValue(c, fin(1, 600), "EXTimeRange_start");
                 }); },
                 "EXTimeValue encoding mismatch");

    auto b = EXTimedBoolean::timedBooleanWithValue(false);
    b->setValue_from_to(true, fin(2, 1), fin(5, 1));
    const auto decoded = roundTrip(b);
    ASSERT_TRUE(decoded);
    // The text before the colon differs from object to object, so only the part from the colon on
    // can be compared.
    EXPECT_EQ(decoded->description().substr(decoded->description().find(':')),
              b->description().substr(b->description().find(':')));

    // Stored ranges are kept as stored (here out of order and overlapping) until the next merge;
    // a missing stop reads as zero.
    const auto raw = decodeRaw<EXTimedBoolean>("EXTimedBoolean", [](plat::KeyedArchiver& c) {
        c.encodeObject(plat::ArchiveArray{
                           plat::ArchiveDictionary{{"start", EXTime::timeWithTimeValue(fin(4, 1))},
                                                   {"stop", EXTime::timeWithTimeValue(fin(6, 1))},
                                                   {"value", true}},
                           plat::ArchiveDictionary{{"start", EXTime::timeWithTimeValue(fin(1, 1))},
                                                   {"stop", EXTime::timeWithTimeValue(fin(5, 1))}},
                           plat::ArchiveDictionary{{"start", EXTime::timeWithTimeValue(fin(-1, 1))},
                                                   {"value", true}},
                       },
                       "EXTimedBoolean_ranges");
    });
    ASSERT_TRUE(raw);
    // The second dictionary has no value key and reads as NO. The third has no stop, which gives a
    // range from -1 to 0.
    EXPECT_EQ(raw->description().substr(raw->description().find(':')),
              ": YES [4.000000s, 6.000000s], NO [1.000000s, 5.000000s], YES [-1.000000s, 0]");
    // 4.5 s lies in both the YES range [4, 6) and the NO range [1, 5); the one stored first
    // decides.
    EXPECT_TRUE(raw->valueAtTime(fin(45, 10)));
    // No stored range contains 7 s, and a time outside every range reads as false.
    EXPECT_FALSE(raw->valueAtTime(fin(7, 1)));
    // Without the ranges key the object still decodes but holds no range for either value, unlike
    // a newly made one, which has a single range over the whole time line.
    const auto empty = decodeRaw<EXTimedBoolean>("EXTimedBoolean", [](plat::KeyedArchiver&) {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->timeRangesForValue(false).empty());
    EXPECT_TRUE(empty->timeRangesForValue(true).empty());
}

TEST(TimeArchive, TimebaseRoundTrip) {
    auto list = EXTimebase::emptyTimebase();
    // Ticks of 512 at scale 12800 are 1/25 s apart, the same step as the periodic timebase below,
    // but stored as a list.
    for (int64_t v : {0, 512, 1024, 1536}) list->appendTime(fin(v, 12800));
    list->setName("movie");
    const auto periodic = EXTimebase::timebaseWithPeriod(fin(1, 25), ex_time_value_zero(), fin(250, 25));
    const auto empty = EXTimebase::emptyTimebase();
    // One timebase of each kind: listed times, a period between two ends, and one without times,
    // whose period is the all-zero record.
    for (const auto& original : {list, periodic, empty}) {
        const auto copy = roundTrip(original);
        ASSERT_TRUE(copy);
        EXPECT_TRUE(copy->areTimesEqualWith(original.get()));
        EXPECT_EQ(copy->name(), original->name());
        EXPECT_EQ(copy->type(), original->type());
        EXPECT_TRUE(SameFields(copy->period(), original->period()));
        EXPECT_EQ(copy->timeCount(), original->timeCount());
    }
    const auto copy = roundTrip(list);
    // 2/25 s is 1024/12800, the third entry. The lookup goes by instant and not by equal fields,
    // so another scale finds it too.
    EXPECT_EQ(copy->indexOfTime(fin(2, 25)), 2u);  // the index is rebuilt

    // The stored times are the 16-byte forms one after the other.
    plat::KeyedArchiver coder;
    // Calling this directly writes the timebase's keys at the top level of the archive, where the
    // reader can fetch them by name.
    list->encodeWithCoder(coder);
    plat::KeyedUnarchiver reader(coder.finishEncoding());
    const Bytes times = *reader.decodeBytes("EXTimebase_times");
    ASSERT_EQ(times.size(), 64u);
    // Each time takes 16 bytes, so four make 64 and the second one occupies bytes 16 to 31.
    EXPECT_EQ(Bytes(times.begin() + 16, times.begin() + 32), block(fin(512, 12800)));
    EXPECT_EQ(reader.decodeInt64("EXTimebase_timeCount"), 4);
}

// A damaged document: the stored count disagrees with the time array (including a count whose
// 16-fold does not fit in 64 bits), a listed time with scale 0, or a periodic timebase with
// period 0, which must behave like an empty timebase instead of dividing by zero.
TEST(TimeArchive, DamagedTimebases) {
    auto timebaseKeys = [](uint32_t type, EXTimeValue period) {
        // The returned function runs after this call has ended, so it must hold copies of the type
        // and the period, not references.
        return [=](plat::KeyedArchiver& c) {
            c.encodeBool(true, "EXTimebase_hasBeginning");
            c.encodeBool(true, "EXTimebase_hasEnd");
            c.encodeInt32(int32_t(type), "EXTimebase_type");
            ex_encodeTimeValue(c, fin(0, 600), "EXTimebase_beginning");
            ex_encodeTimeValue(c, fin(6000, 600), "EXTimebase_end");
            ex_encodeTimeValue(c, period, "EXTimebase_period");
        };
    };
    // Adds a count and raw time bytes to the common keys. The two are passed separately so that a
    // test can make them disagree.
    auto listWith = [&](int64_t count, Bytes times) {
        return [=](plat::KeyedArchiver& c) {
            timebaseKeys(kEXTimebaseTimeList, fin(10, 600))(c);
            c.encodeInt64(count, "EXTimebase_timeCount");
            c.encodeBytes(times.data(), times.size(), "EXTimebase_times");
        };
    };
    Bytes two = block(fin(0, 600));
    const Bytes second = block(fin(10, 600));
    two.insert(two.end(), second.begin(), second.end());

    EXPECT_EQ(decodeRaw<EXTimebase>("EXTimebase", listWith(2, two))->timeCount(), 2u);
    // Two times are 32 bytes, while a count of 3 needs 48 and a count of 1 only 16. The last count
    // is 2^60 + 2: times 16 it is 2^64 + 32, which wraps to exactly 32 in 64 bits, so comparing a
    // wrapped product with the array's size would accept it.
    for (int64_t count : {int64_t(3), int64_t(1), int64_t(0x1000000000000002)})
        expectRaises([&] { decodeRaw<EXTimebase>("EXTimebase", listWith(count, two)); },
                     NSInternalInconsistencyException);
    Bytes broken = two;
    // The second block starts at byte 16 and its scale at byte 24. 600 is 0x0258, stored as 58 02
    // 00 00, so clearing two bytes makes it 0.
    broken[24] = 0;  // the second time's scale: 0
    broken[25] = 0;
    expectRaises([&] { decodeRaw<EXTimebase>("EXTimebase", listWith(2, broken)); }, "EXTimeValue encoding mismatch");
    // Listed times must be strictly increasing (snapping bisects the list): out of order, the
    // same instant twice in two scales, or an undefined time after a finite one is refused.
    auto listOf = [&](std::initializer_list<EXTimeValue> times) {
        Bytes bytes;
        for (const EXTimeValue& t : times) {
            const Bytes b = block(t);
            bytes.insert(bytes.end(), b.begin(), b.end());
        }
        // The count is taken from the list itself, so the count check passes and only the order of
        // the times can cause a refusal.
        return listWith(int64_t(times.size()), bytes);
    };
    for (const auto& times : {listOf({fin(0, 600), fin(20, 600), fin(10, 600)}),
                              listOf({fin(0, 600), fin(10, 600), fin(1, 60)}),
                              listOf({fin(0, 600), ex_time_value_undefined()})})
        expectRaises([&] { decodeRaw<EXTimebase>("EXTimebase", times); }, "EXTimeValue encoding mismatch");
    // Infinite times are allowed at the two ends, since they keep the order strictly increasing.
    // Snapping still prefers the finite entry: 1 s goes to 0, not to an infinity.
    const auto infinite = decodeRaw<EXTimebase>(
        "EXTimebase", listOf({ex_time_value_negative_infinity(), fin(0, 600), ex_time_value_positive_infinity()}));
    ASSERT_TRUE(infinite);
    EXPECT_TRUE(SameFields(infinite->timeNearestToTime(fin(1, 1)), fin(0, 600)));
    // With only the type stored, the times a timebase needs are absent, which raises like any
    // other missing time.
    expectRaises([&] { decodeRaw<EXTimebase>("EXTimebase", [](plat::KeyedArchiver& c) {
                     c.encodeInt32(0, "EXTimebase_type");
                 }); },
                 "EXTimeValue encoding mismatch");

    const auto zeroPeriod = decodeRaw<EXTimebase>("EXTimebase", timebaseKeys(kEXTimebasePeriodic, fin(0, 600)));
    ASSERT_TRUE(zeroPeriod);
    EXTimeValue out, before, after;
    // Starts at a value the call would not leave behind, so that the final 0 shows it was really
    // written.
    double alpha = -1;
    // With no steps to snap to, a time between the ends goes to the beginning, while one past the
    // end, such as 7000/600 further down, is held at the end, 6000/600.
    EXPECT_TRUE(SameFields(zeroPeriod->timeNearestToTime(fin(77, 600)), fin(0, 600)));
    EXPECT_TRUE(SameFields(zeroPeriod->timeGreaterThanOrEqualToSeconds(0.5), fin(0, 600)));
    EXPECT_TRUE(SameFields(zeroPeriod->timeNearestToTime(fin(7000, 600)), fin(6000, 600)));
    // There is no next or previous time to step to, so both calls must return false instead of
    // repeating the same time.
    EXPECT_FALSE(zeroPeriod->getTime_after(out, fin(0, 600)));
    EXPECT_FALSE(zeroPeriod->getTime_before(out, fin(60, 600)));
    EXPECT_FALSE(zeroPeriod->isInTimebase(fin(60, 600)));
    // Still succeeds, with an alpha of 0, where dividing by the distance between two neighbours
    // would have no meaning.
    EXPECT_TRUE(zeroPeriod->getTimesAround(fin(60, 600), before, after, alpha));
    EXPECT_EQ(alpha, 0.0);
}
