// EXTime: a time value as an object, used where an object is needed (animation-channel keys,
// observed current times, archived dictionaries).  Seconds accessors use the scale 1000.
// Archived under the class name "EXTime" with one key, "EXTimeValue" (the 16-byte form).
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <string>

class EXTime : public plat::Codable {
public:
    // {0, 1000, finite}
    EXTime();
    explicit EXTime(EXTimeValue value);

    static std::shared_ptr<EXTime> timeWithTimeValue(EXTimeValue value);
    // Float seconds widened to double, then ex_time_value_from_seconds(1000, seconds).
    static std::shared_ptr<EXTime> timeWithSeconds(float seconds);
    static std::shared_ptr<EXTime> timeWithReal(float seconds) { return timeWithSeconds(seconds); }
    // Holds ex_time_value_zero().
    static std::shared_ptr<EXTime> zeroTime();

    // ex_time_value_to_seconds narrowed to float.
    float time() const;
    float seconds() const { return time(); }
    // Replaces the value by ex_time_value_from_seconds(1000, seconds).
    void setTime(float seconds);
    void setSeconds(float seconds) { setTime(seconds); }

    EXTimeValue timeValue() const { return timeValue_; }
    void setTimeValue(EXTimeValue value) { timeValue_ = value; }

    // false for null, else ex_time_value_equal with the other's value.
    bool isEqualTo(const EXTime* other) const;
    // false unless the other is an EXTime (or derived from it), then isEqualTo.
    bool isEqual(const plat::Codable* other) const;
    uint32_t hash() const { return ex_time_value_hash(timeValue_); }
    // ex_time_value_compare(self, other): -1, 0, 1 or 2; a null other counts as finite zero.
    long compare(const EXTime* other) const;
    // Always an EXTime with the same value.
    std::shared_ptr<EXTime> copy() const;
    // "-Inf", "+Inf", "Undef", "0" for anything that reads as zero, else "%fs".
    std::string description() const;

    // plat::Codable
    std::string archiveClassName() const override { return "EXTime"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    // Reads "EXTimeValue"; else the older "time" (float seconds); else "EXTime_timeScale" with
    // "EXTime_timeValue"; with none of them the value is ex_time_value_zero().  Throws
    // "EXTimeValue encoding mismatch" for a malformed block or an unusable scale.
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    EXTimeValue timeValue_;
};

using EXTimePtr = std::shared_ptr<EXTime>;
