// EXTimebase: the set of admissible frame times of a movie or of an output.  Either periodic
// (every multiple of a period counted from time zero, optionally bounded by a beginning and an
// end) or an explicit, strictly increasing list of times (a movie's frame start times, or the
// times appended by the movie writer).  It snaps a time to an admissible one, steps to the
// next or previous one, brackets a time between two with an interpolation fraction, maps
// listed times to indexes and back (in constant time, whatever scale the time is given in),
// and archives itself under the class name "EXTimebase".
//
// A periodic timebase whose period is not a positive finite value (period 0 read from a file,
// the zero timebase) behaves like an empty list: snapping gives the clamped bound or the
// beginning value, steps and membership answer false.  Nothing divides by its period.
//
// Threads: a timebase is not changed after it has been handed out; readers on any thread see
// a fixed object.  The name and the three time values are read and written under a lock.
#pragma once

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTimeValue.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {
class Movie;
}

enum EXTimebaseType : uint32_t {
    kEXTimebasePeriodic = 0,
    kEXTimebaseTimeList = 1,
};

class EXTimebase : public plat::Codable {
public:
    // indexOfTime's answer for a time that is not listed.
    static constexpr uint32_t kNotFound = 2147483647;

    // The empty timebase: a list, no times, both flags off, beginning and end
    // ex_time_value_zero(), period all zero bytes.  Also the fresh object decoding fills.
    EXTimebase();
    // Periodic; values stored unchanged.  hasBeginning unless the beginning is -infinity,
    // hasEnd unless the end is +infinity.
    EXTimebase(EXTimeValue period, EXTimeValue beginning, EXTimeValue end);
    // Periodic and unbounded.
    explicit EXTimebase(EXTimeValue period);

    static std::shared_ptr<EXTimebase> timebaseWithPeriod(EXTimeValue period);
    static std::shared_ptr<EXTimebase> timebaseWithPeriod(EXTimeValue period, EXTimeValue beginning,
                                                          EXTimeValue end);
    // Periodic with period, beginning and end all ex_time_value_zero() (both flags set).
    static std::shared_ptr<EXTimebase> zeroTimebase();
    static std::shared_ptr<EXTimebase> emptyTimebase();
    // A list of the movie's frame start times.  Defined with the movie layer
    // (EXTimebaseMovie.cpp), which documents its failure value.
    static std::shared_ptr<EXTimebase> timebaseWithMovie(const std::shared_ptr<plat::Movie>& movie);
    // Replaces the list by the movie's frame start times (see the private list helpers).
    void updateFromMovie(const std::shared_ptr<plat::Movie>& movie);

    // --- Snapping.  Bounds first: with a beginning, a time at or before it gives the beginning;
    // with an end, a time at or after it gives the end.  Periodic: the nearest / lower / upper
    // multiple of the period counted from zero (halves round up, a negative multiple gives 0,
    // not clamped again).  List: the nearest listed time (a tie goes to the later one), the
    // listed time at or before, at or after; past the list the last listed time.  Times are
    // compared exactly, never through seconds, so a true tie always goes to the later time.
    // O(log n) on a list.
    EXTimeValue timeNearestToTime(EXTimeValue t) const;
    EXTimeValue timeLowerThanOrEqualToTime(EXTimeValue t) const;
    EXTimeValue timeGreaterThanOrEqualToTime(EXTimeValue t) const;
    // The same with every comparison made on seconds.  For nearest, the double closest to the
    // exact midpoint of two neighbours counts as the midpoint (it goes to the later one), so
    // 0.06 lies halfway between 40 and 80 ms although no double equals 0.06 exactly.
    EXTimeValue timeNearestToSeconds(double seconds) const;
    EXTimeValue timeLowerThanOrEqualToSeconds(double seconds) const;
    EXTimeValue timeGreaterThanOrEqualToSeconds(double seconds) const;

    // --- Stepping.  `out` is first set to ex_time_value_zero().  List: the listed time after /
    // before t (false when t is not listed or is the last / first).  Periodic: t plus / minus
    // the period in t's scale (false when that leaves a bound).  A zero timebase gives false.
    bool getTime_after(EXTimeValue& out, EXTimeValue t) const;
    bool getTime_before(EXTimeValue& out, EXTimeValue t) const;
    // next - t when there is a next time, else false with `out` = ex_time_value_zero().
    bool getDuration(EXTimeValue& out, EXTimeValue t) const;
    // Brackets t between the admissible times at or before and at or after it, with alpha the
    // fraction of the way from before to after (0.0 when they are equal).  Before the
    // beginning or after the end: both are that bound, alpha 0.0, result false.
    bool getTimesAround(EXTimeValue t, EXTimeValue& before, EXTimeValue& after, double& alpha) const;

    // Zero timebase: whether t reads as zero.  List: whether t is listed (in any scale).
    // Periodic: t (in the period's scale) is a multiple of the period from the beginning.
    bool isInTimebase(EXTimeValue t) const;
    // Both flags set and both bounds read as zero.
    bool isZeroTimebase() const;
    // Same flags and type, equal bounds where set; periodic: equal periods; list: equal times
    // in order.  false for null.
    bool areTimesEqualWith(const EXTimebase* other) const;

    // --- The list
    uint32_t timeCount() const;  // periodic: 0
    // Throws EXException NSInvalidArgumentException (empty reason) at or beyond the count.
    EXTimeValue timeAtIndex(uint32_t index) const;
    // The time's position (found in any scale), or kNotFound.
    uint32_t indexOfTime(EXTimeValue t) const;
    // The whole list; throws NSInvalidArgumentException (empty reason) on a periodic timebase.
    std::vector<EXTimeValue> getTimes() const;
    // Appends t (strictly after the last listed time, else NSInvalidArgumentException with an
    // empty reason; a time unordered against the last, such as undefined after a finite
    // time, is refused too); then both flags are set, the beginning is the first time, the end t, and
    // the period (end - beginning) with its tick count divided by the number of times.
    void appendTime(EXTimeValue t);

    // --- Accessors
    bool hasBeginning() const { return hasBeginning_; }
    bool hasEnd() const { return hasEnd_; }
    EXTimeValue beginning() const;
    EXTimeValue end() const;
    EXTimeValue period() const;
    EXTimebaseType type() const { return type_; }
    std::string name() const;  // empty when unnamed
    void setName(const std::string& name);

    // plat::Codable.  Decoding throws "EXTimeValue encoding mismatch" for an absent or
    // malformed time value (listed times included) or listed times that are not strictly
    // increasing, and NSInternalInconsistencyException (empty reason) when the stored time
    // array's length is not 16 bytes per stored time.
    std::string archiveClassName() const override { return "EXTimebase"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // --- List helpers for filling a list from a movie (updateFromMovie):
    //   removeAllTimes(); appendListedTime(t) for every frame time in order;
    //   finishListBounds();
    // Empties the list and its index.
    void removeAllTimes();
    // Appends t and indexes it at its position, without the ordering test (a time listed
    // twice is found at its later position).
    void appendListedTime(EXTimeValue t);
    // Sets both flags, beginning = first listed time, end = last, period = (end - beginning)
    // with its tick count divided by the number of listed times (not intervals: 25 frames of
    // 600 ticks from 0 give 576).  No effect on an empty list.
    void finishListBounds();

    // Whether the periodic arithmetic can run: a finite period with positive ticks and scale.
    bool hasUsablePeriod() const;
    // The periodic or list part of snapping, after the bound clamps.  mode: 0 nearest,
    // -1 at or before, 1 at or after.  A list is searched by bisection (it is strictly
    // increasing: appendTime and decoding refuse anything else, a movie's frame times are).
    EXTimeValue snap(EXTimeValue t, int mode) const;
    EXTimeValue snapSeconds(double x, int mode) const;
    // The multiple n x period for the exact quotient t / period (128-bit integers): 0 for a
    // negative n, +infinity beyond 64-bit ticks, undefined for an undefined t.
    EXTimeValue periodicMultiple(EXTimeValue t, int mode) const;
    // The same for seconds: the double quotient, corrected by comparing x with the seconds of
    // the neighbouring multiples (or of the midpoints between them, for nearest).
    EXTimeValue periodicMultipleOfSeconds(double x, int mode) const;
    bool step(EXTimeValue& out, EXTimeValue t, int direction) const;

    // --- Set at construction or decoding (the list also by appendTime / updateFromMovie)
    mutable std::mutex lock_;  // guards name_, period_, beginning_, end_
    EXSharedString name_ = ex_emptySharedString();  // the archive's own string when read from one
    bool hasBeginning_ = false;
    bool hasEnd_ = false;
    EXTimeValue period_{0, 0, kEXTimeValueFinite};
    EXTimeValue beginning_{0, 0, kEXTimeValueZero};
    EXTimeValue end_{0, 0, kEXTimeValueZero};
    EXTimebaseType type_ = kEXTimebaseTimeList;
    std::vector<EXTimeValue> times_;
    std::unordered_map<EXTimeValue, uint32_t, EXTimeValueHash, EXTimeValueEqual> index_;
};

using EXTimebasePtr = std::shared_ptr<EXTimebase>;
