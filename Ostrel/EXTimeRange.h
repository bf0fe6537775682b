// EXTimeRange: one half-open interval [start, end) of time values (start included, end
// excluded; the order of the two is not enforced).  Archived under the class name
// "EXTimeRange" with the keys "EXTimeRange_start" and "EXTimeRange_end".
//
// Threads: each read or write of start or end is indivisible (a 16-byte record under a lock).
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <mutex>
#include <string>

class EXTimeRange : public plat::Codable {
public:
    // [zero, zero): the fresh object that decoding fills.
    EXTimeRange();
    EXTimeRange(EXTimeValue start, EXTimeValue end);

    static std::shared_ptr<EXTimeRange> timeRangeWithStart_end(EXTimeValue start, EXTimeValue end);
    // end = ex_time_value_add(start, duration), so the end takes the start's scale.
    static std::shared_ptr<EXTimeRange> timeRangeWithStart_duration(EXTimeValue start,
                                                                    EXTimeValue duration);

    EXTimeValue start() const;
    void setStart(EXTimeValue start);
    EXTimeValue end() const;
    void setEnd(EXTimeValue end);
    EXTimeValue startTimeValue() const { return start(); }
    EXTimeValue endTimeValue() const { return end(); }

    // end - start, in the end's scale.
    EXTimeValue durationTimeValue() const;
    // start <= t and t < end.
    bool containsTimeValue(EXTimeValue t) const;
    // false for null; true when this range contains the other's start, else whether the other
    // contains this range's start (so an empty [2, 2) intersects [0, 5)).
    bool intersectsTimeRange(const EXTimeRange* other) const;
    // "[%fs, %fs]" with start and end in seconds.
    std::string description() const;

    // plat::Codable.  Decoding throws "EXTimeValue encoding mismatch" when a key is absent or
    // malformed.
    std::string archiveClassName() const override { return "EXTimeRange"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    mutable std::mutex lock_;  // guards start_ and end_
    EXTimeValue start_;
    EXTimeValue end_;
};

using EXTimeRangePtr = std::shared_ptr<EXTimeRange>;
