/*
 * Keeps two time values under one mutex and derives duration, containment and overlap from them
 * through the ex_time_value functions. The derived methods call start() and end(), which lock
 * separately; the mutex is not recursive, so a method must not hold it while calling them.
 */
#include "Ostrel/EXTimeRange.h"

#include <cstdio>

TARVIX_REGISTER_CODABLE(EXTimeRange, "EXTimeRange");

EXTimeRange::EXTimeRange() : start_(ex_time_value_zero()), end_(ex_time_value_zero()) {}

EXTimeRange::EXTimeRange(EXTimeValue start, EXTimeValue end) : start_(start), end_(end) {}

std::shared_ptr<EXTimeRange> EXTimeRange::timeRangeWithStart_end(EXTimeValue start, EXTimeValue end) {
    return std::make_shared<EXTimeRange>(start, end);
}

std::shared_ptr<EXTimeRange> EXTimeRange::timeRangeWithStart_duration(EXTimeValue start,
                                                                      EXTimeValue duration) {
    return std::make_shared<EXTimeRange>(start, ex_time_value_add(start, duration));
}

EXTimeValue EXTimeRange::start() const {
    std::lock_guard guard(lock_);
    return start_;
}

void EXTimeRange::setStart(EXTimeValue start) {
    std::lock_guard guard(lock_);
    start_ = start;
}

EXTimeValue EXTimeRange::end() const {
    std::lock_guard guard(lock_);
    return end_;
}

void EXTimeRange::setEnd(EXTimeValue end) {
    std::lock_guard guard(lock_);
    end_ = end;
}

// With end {1500, 600} and start {1000, 1000} the start becomes 600 ticks, giving {900, 600}, or
// 1.5 s.
EXTimeValue EXTimeRange::durationTimeValue() const { return ex_time_value_subtract(end(), start()); }

bool EXTimeRange::containsTimeValue(EXTimeValue t) const {
    // An undefined t compares as 2 with finite bounds, so both tests fail.
    return ex_time_value_greater_or_equal(t, start()) && ex_time_value_less(t, end());
}

bool EXTimeRange::intersectsTimeRange(const EXTimeRange* other) const {
    if (!other) return false;
    // Touching ranges do not intersect: for [0, 5) and [5, 8) neither contains the other's start.
    // The two locks are never held together.
    return containsTimeValue(other->start()) || other->containsTimeValue(start());
}

std::string EXTimeRange::description() const {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "[%fs, %fs]", ex_time_value_to_seconds(start()),
                  ex_time_value_to_seconds(end()));
    return buffer;
}

void EXTimeRange::encodeWithCoder(plat::KeyedArchiver& coder) const {
    ex_encodeTimeValue(coder, start(), "EXTimeRange_start");
    ex_encodeTimeValue(coder, end(), "EXTimeRange_end");
}

void EXTimeRange::initWithCoder(plat::KeyedUnarchiver& coder) {
    const EXTimeValue start = ex_decodeTimeValueForKey(coder, "EXTimeRange_start");
    const EXTimeValue end = ex_decodeTimeValueForKey(coder, "EXTimeRange_end");
    // Both values are decoded before locking, so a throw changes neither and no archive work runs
    // under the lock.
    std::lock_guard guard(lock_);
    start_ = start;
    end_ = end;
}
