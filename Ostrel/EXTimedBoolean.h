// EXTimedBoolean: a yes/no function of time, held as a sorted list of half-open ranges
// [start, stop), each with a value.  Made covering the whole time line (-infinity to
// +infinity) with one value; every later change splits and relabels that covering without
// enlarging it, so and/or/subtract combinations give the expected set algebra.  Scene breaks,
// the probes' invalid and active zones and the tracker's zones are kept as timed booleans.
// Archived under the class name "EXTimedBoolean" as an array of {"start", "stop", "value"}
// dictionaries under "EXTimedBoolean_ranges".
//
// Threads: none; used on one thread at a time.
#pragma once

#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimeValue.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <string>
#include <vector>

class EXTimedBoolean : public plat::Codable {
public:
    // One stored range, copied by value into and out of the list.
    struct range {
        EXTimeValue start;  // first instant of the range
        EXTimeValue stop;   // first instant after the range
        bool value;         // the function's value on [start, stop)
    };

    // Merge modes: the value combined from an existing v and a merged r.
    enum MergeMode : int {
        kMergeSet = 0,       // r
        kMergeAnd = 1,       // v and r
        kMergeOr = 2,        // v or r
        kMergeSubtract = 3,  // v and not r (any other mode also subtracts)
    };

    // NO everywhere.
    EXTimedBoolean() : EXTimedBoolean(false) {}
    explicit EXTimedBoolean(bool value);
    static std::shared_ptr<EXTimedBoolean> timedBooleanWithValue(bool value);

    // The value on the whole time line (one range).
    void setValue(bool value);
    // The value on [from, to) (from <= to), merged into the existing ranges; parts outside
    // every existing range are not added.
    void setValue_from_to(bool value, EXTimeValue from, EXTimeValue to);
    void setValue_from(bool value, EXTimeValue from);  // to +infinity
    void setValue_to(bool value, EXTimeValue to);      // from -infinity
    // setValue_from_to for each range in order (null entries are skipped).
    void setValue_forTimeRanges(bool value, const std::vector<EXTimeRangePtr>& ranges);

    // The value of the first range with start <= t < stop; NO when there is none.
    bool valueAtTime(EXTimeValue t) const;

    // Merge every range of the other, in order, in mode and / or.  Null throws
    // NSInvalidArgumentException (empty reason).
    void intersectWith(const EXTimedBoolean* other);
    void unionWith(const EXTimedBoolean* other);
    // A copy of this one with every range of the other merged in mode subtract; this one is
    // unchanged.  Null throws NSInvalidArgumentException (empty reason).
    std::shared_ptr<EXTimedBoolean> timeBooleanBySubtracting(const EXTimedBoolean* other) const;
    // YES everywhere, then every range of every element merged in mode and.  A null element
    // throws NSInvalidArgumentException (empty reason).
    static std::shared_ptr<EXTimedBoolean> andCombinationOf(
        const std::vector<std::shared_ptr<EXTimedBoolean>>& booleans);
    // NO everywhere, then every range of every element merged in mode or.
    static std::shared_ptr<EXTimedBoolean> orCombinationOf(
        const std::vector<std::shared_ptr<EXTimedBoolean>>& booleans);

    // New ranges [start, stop), one per stored range holding the value, in time order.
    std::vector<EXTimeRangePtr> timeRangesForValue(bool value) const;

    std::shared_ptr<EXTimedBoolean> copy() const;
    // "EXTimedBool 0x%x: " then "YES [start, stop], NO [...]" with EXTime descriptions.
    std::string description() const;

    // plat::Codable.  Decoding keeps the stored ranges exactly as stored (no merging, no order
    // test); an absent array leaves no range (NO at every time), an absent start or stop reads
    // as ex_time_value_zero().  Timed booleans that name one stored list share what it gave,
    // and an archiver stores a list that several of them share once.  Throws "EXTimeValue encoding mismatch" for a malformed time.
    std::string archiveClassName() const override { return "EXTimedBoolean"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    using Ranges = std::vector<range>;
    // The list to change, copied first when other objects share it.
    Ranges& ownRanges();

    // --- Owned by the object's single user.  Copies, and the timed booleans read from one
    // stored list, share the list until one of them changes it (never null).
    std::shared_ptr<const Ranges> ranges_ = std::make_shared<Ranges>();
};

// Merges one range into a list of ranges in the given mode: every existing range is split at
// the merged range's bounds and the overlapping pieces get the combined value; then runs of
// neighbouring pieces with the same value are joined and empty runs dropped.
void ex_timed_boolean_merge(const EXTimedBoolean::range& r, std::vector<EXTimedBoolean::range>& ranges,
                            int mode);

using EXTimedBooleanPtr = std::shared_ptr<EXTimedBoolean>;
