/*
 * Puts one EXTimeValue behind a shareable, archivable object and leaves arithmetic, ordering and
 * special cases to the ex_time_value functions. Factories and setters build the value, those
 * taking seconds at scale 1000, and readers convert it on each call, so no seconds are cached.
 * Decoding overwrites the value of an existing object and accepts three key layouts, trying
 * "EXTimeValue" first, while encoding writes just that one. No lock guards the value.
 */
#include "Ostrel/EXTime.h"

#include "platform/EXException.h"

#include <cstdio>

TARVIX_REGISTER_CODABLE(EXTime, "EXTime");

EXTime::EXTime() : timeValue_(ex_time_value_from_seconds(1000, 0.0)) {}

EXTime::EXTime(EXTimeValue value) : timeValue_(value) {}

std::shared_ptr<EXTime> EXTime::timeWithTimeValue(EXTimeValue value) {
    return std::make_shared<EXTime>(value);
}

std::shared_ptr<EXTime> EXTime::timeWithSeconds(float seconds) {
    return std::make_shared<EXTime>(ex_time_value_from_seconds(1000, double(seconds)));
}

std::shared_ptr<EXTime> EXTime::zeroTime() { return std::make_shared<EXTime>(ex_time_value_zero()); }

float EXTime::time() const { return float(ex_time_value_to_seconds(timeValue_)); }

void EXTime::setTime(float seconds) { timeValue_ = ex_time_value_from_seconds(1000, double(seconds)); }

bool EXTime::isEqualTo(const EXTime* other) const {
    return other && ex_time_value_equal(timeValue_, other->timeValue_);
}

// A failed cast gives null, which isEqualTo answers with false, so other types need no test of
// their own.
bool EXTime::isEqual(const plat::Codable* other) const {
    return isEqualTo(dynamic_cast<const EXTime*>(other));
}

long EXTime::compare(const EXTime* other) const {
    const EXTimeValue b = other ? other->timeValue_ : ex_time_value_zero_with_scale(1000);
    return ex_time_value_compare(timeValue_, b);
}

std::shared_ptr<EXTime> EXTime::copy() const { return std::make_shared<EXTime>(timeValue_); }

std::string EXTime::description() const {
    switch (timeValue_.special) {
    case kEXTimeValueNegativeInfinity: return "-Inf";
    case kEXTimeValuePositiveInfinity: return "+Inf";
    case kEXTimeValueUndefined: return "Undef";
    case kEXTimeValueZero: return "0";
    default: break;
    }
    // The switch misses a finite zero such as {0, 1000}. Catching it here also keeps a finite {0,
    // 0} from being divided and printed as NaN.
    if (timeValue_.special == kEXTimeValueFinite && timeValue_.timeValue == 0) return "0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%fs", double(seconds()));
    return buffer;
}

void EXTime::encodeWithCoder(plat::KeyedArchiver& coder) const {
    ex_encodeTimeValue(coder, timeValue_, "EXTimeValue");
}

void EXTime::initWithCoder(plat::KeyedUnarchiver& coder) {
    if (coder.containsValueForKey("EXTimeValue")) {
        timeValue_ = ex_decodeTimeValueForKey(coder, "EXTimeValue");
    } else if (coder.containsValueForKey("time")) {
        // Older archives: float seconds.
        const float seconds = float(coder.decodeDouble("time"));
        timeValue_ = ex_time_value_from_seconds(1000, double(seconds));
    } else if (coder.containsValueForKey("EXTime_timeScale")) {
        const EXTimeValue t = ex_time_value_make(coder.decodeInt32("EXTime_timeScale"),
                                                 coder.decodeInt64("EXTime_timeValue"));
        // Checked on a local, so a throw leaves timeValue_ as it was. This layout does not pass
        // through ex_decodeTimeValueForKey, hence the separate check.
        if (!ex_time_value_is_storable(t)) EXException::raise(EXTimeValueEncodingMismatch);
        timeValue_ = t;
    } else {
        // No key at all: zero rather than the all-zero record, whose seconds would be NaN.
        timeValue_ = ex_time_value_zero();
    }
}
