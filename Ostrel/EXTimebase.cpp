#include "Ostrel/EXTimebase.h"

#include "platform/EXException.h"

#include <algorithm>
#include <cmath>
#include <cstring>

TARVIX_REGISTER_CODABLE(EXTimebase, "EXTimebase");

namespace {

using i128 = __int128;

bool readsAsZero(EXTimeValue t) {
    return t.special == kEXTimeValueZero || (t.special == kEXTimeValueFinite && t.timeValue == 0);
}

// Snapping modes.
constexpr int kNearest = 0;
constexpr int kAtOrBefore = -1;
constexpr int kAtOrAfter = 1;

}  // namespace

// --- Construction

EXTimebase::EXTimebase() = default;

EXTimebase::EXTimebase(EXTimeValue period, EXTimeValue beginning, EXTimeValue end)
    : hasBeginning_(beginning.special != kEXTimeValueNegativeInfinity),
      hasEnd_(end.special != kEXTimeValuePositiveInfinity),
      period_(period), beginning_(beginning), end_(end), type_(kEXTimebasePeriodic) {}

EXTimebase::EXTimebase(EXTimeValue period)
    : EXTimebase(period, ex_time_value_negative_infinity(), ex_time_value_positive_infinity()) {}

std::shared_ptr<EXTimebase> EXTimebase::timebaseWithPeriod(EXTimeValue period) {
    return std::make_shared<EXTimebase>(period);
}

std::shared_ptr<EXTimebase> EXTimebase::timebaseWithPeriod(EXTimeValue period, EXTimeValue beginning,
                                                           EXTimeValue end) {
    return std::make_shared<EXTimebase>(period, beginning, end);
}

std::shared_ptr<EXTimebase> EXTimebase::zeroTimebase() {
    return std::make_shared<EXTimebase>(ex_time_value_zero(), ex_time_value_zero(), ex_time_value_zero());
}

std::shared_ptr<EXTimebase> EXTimebase::emptyTimebase() { return std::make_shared<EXTimebase>(); }

// --- Accessors

EXTimeValue EXTimebase::beginning() const {
    std::lock_guard guard(lock_);
    return beginning_;
}

EXTimeValue EXTimebase::end() const {
    std::lock_guard guard(lock_);
    return end_;
}

EXTimeValue EXTimebase::period() const {
    std::lock_guard guard(lock_);
    return period_;
}

std::string EXTimebase::name() const {
    std::lock_guard guard(lock_);
    return *name_;
}

void EXTimebase::setName(const std::string& name) {
    EXSharedString shared = ex_sharedString(name);
    std::lock_guard guard(lock_);
    name_ = std::move(shared);
}

bool EXTimebase::hasUsablePeriod() const {
    const EXTimeValue p = period();
    return p.special == kEXTimeValueFinite && p.timeValue > 0 && p.timeScale > 0;
}

bool EXTimebase::isZeroTimebase() const {
    return hasBeginning_ && hasEnd_ && readsAsZero(beginning()) && readsAsZero(end());
}

// --- Snapping

namespace {

// floor(num / den) and ceil(num / den) for den > 0.
i128 floorDiv(i128 num, i128 den) {
    i128 q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
}
i128 ceilDiv(i128 num, i128 den) { return -floorDiv(-num, den); }

// A time's ticks and scale with the scale made positive; a time that reads as zero gives 0/1.
// false for anything that is not a finite time (a zero scale with ticks included).
bool positiveRational(EXTimeValue t, i128& ticks, i128& scale) {
    if (readsAsZero(t)) {
        ticks = 0;
        scale = 1;
        return true;
    }
    if (t.special != kEXTimeValueFinite || t.timeScale == 0) return false;
    ticks = t.timeScale < 0 ? -i128(t.timeValue) : i128(t.timeValue);
    scale = t.timeScale < 0 ? -i128(t.timeScale) : i128(t.timeScale);
    return true;
}

// Seconds of a listed time for the seconds comparisons.  A time that reads as zero gives 0.0
// (the all-zero record would otherwise give NaN and break the order of the list).
double listedSeconds(EXTimeValue t) { return readsAsZero(t) ? 0.0 : ex_time_value_to_seconds(t); }

// Seconds of the exact midpoint of a and b, rounded once when its numerator and denominator
// fit in 53 bits (always for two times of one scale below 2^52 ticks), within a few units in
// the last place otherwise.  NaN when either is not a finite time.
double midpointSeconds(EXTimeValue a, EXTimeValue b) {
    i128 av, as, bv, bs;
    if (!positiveRational(a, av, as) || !positiveRational(b, bv, bs)) return std::nan("");
    if (as == bs) return double(av + bv) / double(2 * as);
    return double(av * bs + bv * as) / double(2 * as * bs);
}

// The walk of a snap over a strictly increasing list, by bisection.  The walk visits the pairs
// (prev, p) = (first, t_0), (t_0, t_1), ... and stops at the first pair where `started(prev)`
// (true, then false along the list) and `reached(p)` (false, then true) both hold; it answers
// pick(prev, p) there, or the last listed time when no pair stops it (`first` for an empty
// list).  `first` is the beginning value, which need not be listed.
template <class Started, class Reached, class Pick>
EXTimeValue searchList(const std::vector<EXTimeValue>& times, EXTimeValue first, Started started,
                       Reached reached, Pick pick) {
    if (times.empty()) return first;
    if (started(first) && reached(times.front())) return pick(first, times.front());
    // Past the first pair, only the first p that is reached can stop the walk: before it no p
    // is reached, after it no prev has started any more.
    const auto p = std::partition_point(times.begin() + 1, times.end(),
                                        [&](const EXTimeValue& q) { return !reached(q); });
    if (p != times.end() && started(*(p - 1))) return pick(*(p - 1), *p);
    return times.back();
}

// n times the period: 0 for a negative n, +infinity beyond 64-bit ticks.
EXTimeValue multipleOfPeriod(EXTimeValue period, i128 n) {
    if (n <= 0) return ex_time_value_make(period.timeScale, 0);
    if (n > INT64_MAX) return ex_time_value_positive_infinity();
    const i128 ticks = i128(period.timeValue) * n;  // < 2^126
    if (ticks > INT64_MAX) return ex_time_value_positive_infinity();
    return ex_time_value_make(period.timeScale, int64_t(ticks));
}

}  // namespace

EXTimeValue EXTimebase::periodicMultiple(EXTimeValue t, int mode) const {
    const EXTimeValue p = period();
    if (t.special == kEXTimeValuePositiveInfinity) return ex_time_value_positive_infinity();
    if (t.special == kEXTimeValueNegativeInfinity) return ex_time_value_make(p.timeScale, 0);
    i128 ticks, scale;
    if (!positiveRational(t, ticks, scale)) return ex_time_value_undefined();  // no multiple
    // t / period = num / den, both below 2^95; halves round up (negative ones give 0 anyway).
    const i128 num = ticks * p.timeScale, den = scale * p.timeValue;
    const i128 n = mode == kNearest      ? floorDiv(2 * num + den, 2 * den)
                   : mode == kAtOrBefore ? floorDiv(num, den)
                                         : ceilDiv(num, den);
    return multipleOfPeriod(p, n);
}

EXTimeValue EXTimebase::periodicMultipleOfSeconds(double x, int mode) const {
    const EXTimeValue p = period();
    const double quotient = double(p.timeScale) * x / double(p.timeValue);
    if (std::isnan(quotient)) return ex_time_value_undefined();  // an undefined time has no multiple
    const double n = mode == kNearest ? std::round(quotient)
                                      : (mode == kAtOrBefore ? std::floor(quotient) : std::ceil(quotient));
    // A multiple beyond 64-bit ticks is after every representable time.
    if (n >= 9223372036854775808.0) return ex_time_value_positive_infinity();
    if (n <= -4503599627370496.0) return ex_time_value_make(p.timeScale, 0);
    if (n < 4503599627370496.0) {
        // The quotient is rounded twice: x may be the seconds of an exact multiple (or of an
        // exact midpoint between two) that the quotient misses by an ulp.  Compare x with the
        // seconds of the neighbouring multiples and midpoints instead.  seconds(h) is the time
        // of h half periods, rounded once: multiple k is h = 2k (the same double as
        // ex_time_value_to_seconds of that multiple), the midpoint after it h = 2k + 1.
        const double twoScale = 2.0 * double(p.timeScale);
        auto seconds = [&](i128 halves) { return double(halves * p.timeValue) / twoScale; };
        i128 k = i128(n);
        for (int pass = 0; pass < 3; ++pass) {
            if (mode == kNearest) {
                if (x >= seconds(2 * k + 1)) ++k;
                else if (x < seconds(2 * k - 1)) --k;
                else break;
            } else if (mode == kAtOrBefore) {
                if (seconds(2 * k) > x) --k;
                else if (seconds(2 * k + 2) <= x) ++k;
                else break;
            } else {
                if (seconds(2 * k) < x) ++k;
                else if (seconds(2 * k - 2) >= x) --k;
                else break;
            }
        }
        return multipleOfPeriod(p, k);
    }
    return multipleOfPeriod(p, i128(n));
}

EXTimeValue EXTimebase::snap(EXTimeValue t, int mode) const {
    if (type_ == kEXTimebasePeriodic && hasUsablePeriod()) return periodicMultiple(t, mode);
    // A periodic timebase without a usable period lists nothing: its beginning value.
    const EXTimeValue first = beginning();
    if (type_ == kEXTimebasePeriodic) return first;
    auto atOrBefore = [&](EXTimeValue q) { return ex_time_value_less_or_equal(q, t); };
    auto atOrAfter = [&](EXTimeValue q) { return ex_time_value_greater_or_equal(q, t); };
    switch (mode) {
    case kNearest:
        return searchList(times_, first, atOrBefore, atOrAfter, [&](EXTimeValue prev, EXTimeValue p) {
            return ex_time_value_compare_distances(t, prev, p) == -1 ? prev : p;  // a tie: p
        });
    case kAtOrBefore:
        return searchList(times_, first, atOrBefore, [&](EXTimeValue q) { return ex_time_value_greater(q, t); },
                          [](EXTimeValue prev, EXTimeValue) { return prev; });
    default:
        return searchList(times_, first, [&](EXTimeValue q) { return ex_time_value_less(q, t); }, atOrAfter,
                          [](EXTimeValue, EXTimeValue p) { return p; });
    }
}

EXTimeValue EXTimebase::snapSeconds(double x, int mode) const {
    if (type_ == kEXTimebasePeriodic && hasUsablePeriod()) return periodicMultipleOfSeconds(x, mode);
    const EXTimeValue first = beginning();
    if (type_ == kEXTimebasePeriodic) return first;
    auto atOrBefore = [&](EXTimeValue q) { return listedSeconds(q) <= x; };
    auto atOrAfter = [&](EXTimeValue q) { return listedSeconds(q) >= x; };
    switch (mode) {
    case kNearest:
        return searchList(times_, first, atOrBefore, atOrAfter, [&](EXTimeValue prev, EXTimeValue p) {
            const double middle = midpointSeconds(prev, p);
            if (!std::isnan(middle)) return x >= middle ? p : prev;
            // An infinite neighbour: plain distances.
            return std::fabs(listedSeconds(p) - x) > std::fabs(listedSeconds(prev) - x) ? prev : p;
        });
    case kAtOrBefore:
        return searchList(times_, first, atOrBefore, [&](EXTimeValue q) { return listedSeconds(q) > x; },
                          [](EXTimeValue prev, EXTimeValue) { return prev; });
    default:
        return searchList(times_, first, [&](EXTimeValue q) { return listedSeconds(q) < x; }, atOrAfter,
                          [](EXTimeValue, EXTimeValue p) { return p; });
    }
}

EXTimeValue EXTimebase::timeNearestToTime(EXTimeValue t) const {
    if (hasBeginning_ && ex_time_value_less_or_equal(t, beginning())) return beginning();
    if (hasEnd_ && ex_time_value_greater_or_equal(t, end())) return end();
    return snap(t, kNearest);
}

EXTimeValue EXTimebase::timeLowerThanOrEqualToTime(EXTimeValue t) const {
    if (hasBeginning_ && ex_time_value_less_or_equal(t, beginning())) return beginning();
    if (hasEnd_ && ex_time_value_greater_or_equal(t, end())) return end();
    return snap(t, kAtOrBefore);
}

EXTimeValue EXTimebase::timeGreaterThanOrEqualToTime(EXTimeValue t) const {
    if (hasBeginning_ && ex_time_value_less_or_equal(t, beginning())) return beginning();
    if (hasEnd_ && ex_time_value_greater_or_equal(t, end())) return end();
    return snap(t, kAtOrAfter);
}

EXTimeValue EXTimebase::timeNearestToSeconds(double x) const {
    if (hasBeginning_ && x <= ex_time_value_to_seconds(beginning())) return beginning();
    if (hasEnd_ && x >= ex_time_value_to_seconds(end())) return end();
    return snapSeconds(x, kNearest);
}

EXTimeValue EXTimebase::timeLowerThanOrEqualToSeconds(double x) const {
    if (hasBeginning_ && x <= ex_time_value_to_seconds(beginning())) return beginning();
    if (hasEnd_ && x >= ex_time_value_to_seconds(end())) return end();
    return snapSeconds(x, kAtOrBefore);
}

EXTimeValue EXTimebase::timeGreaterThanOrEqualToSeconds(double x) const {
    if (hasBeginning_ && x <= ex_time_value_to_seconds(beginning())) return beginning();
    if (hasEnd_ && x >= ex_time_value_to_seconds(end())) return end();
    return snapSeconds(x, kAtOrAfter);
}

// --- Stepping and bracketing

bool EXTimebase::step(EXTimeValue& out, EXTimeValue t, int direction) const {
    out = ex_time_value_zero();
    if (isZeroTimebase()) return false;
    if (type_ != kEXTimebasePeriodic) {
        const uint32_t index = indexOfTime(t);
        if (index == kNotFound) return false;
        const int64_t next = int64_t(index) + direction;
        if (next < 0 || next >= int64_t(times_.size())) return false;
        out = times_[size_t(next)];
        return true;
    }
    if (!hasUsablePeriod()) return false;
    const EXTimeValue p = period();
    if (readsAsZero(t)) t = ex_time_value_zero_with_scale(p.timeScale);
    EXTimeValue next = t;
    const bool overflow = direction > 0 ? __builtin_add_overflow(t.timeValue, p.timeValue, &next.timeValue)
                                        : __builtin_sub_overflow(t.timeValue, p.timeValue, &next.timeValue);
    if (overflow) return false;
    if (hasEnd_ && ex_time_value_greater(next, end())) return false;
    if (hasBeginning_ && ex_time_value_less(next, beginning())) return false;
    out = next;
    return true;
}

bool EXTimebase::getTime_after(EXTimeValue& out, EXTimeValue t) const { return step(out, t, 1); }

bool EXTimebase::getTime_before(EXTimeValue& out, EXTimeValue t) const { return step(out, t, -1); }

bool EXTimebase::getDuration(EXTimeValue& out, EXTimeValue t) const {
    EXTimeValue next;
    if (!getTime_after(next, t)) {
        out = ex_time_value_zero();
        return false;
    }
    out = ex_time_value_subtract(next, t);
    return true;
}

bool EXTimebase::getTimesAround(EXTimeValue t, EXTimeValue& before, EXTimeValue& after, double& alpha) const {
    const EXTimeValue first = beginning(), last = end();
    alpha = 0.0;
    if (ex_time_value_less(t, first)) {
        before = after = first;
        return false;
    }
    if (ex_time_value_greater(t, last)) {
        before = after = last;
        return false;
    }
    before = timeLowerThanOrEqualToTime(t);
    after = timeGreaterThanOrEqualToTime(t);
    if (ex_time_value_less(before, after)) {
        const double b = ex_time_value_to_seconds(before);
        alpha = (ex_time_value_to_seconds(t) - b) / (ex_time_value_to_seconds(after) - b);
    }
    return true;
}

// --- Membership and equality

bool EXTimebase::isInTimebase(EXTimeValue t) const {
    if (isZeroTimebase()) return readsAsZero(t);
    if (type_ != kEXTimebasePeriodic) return index_.count(t) != 0;
    if (!hasUsablePeriod()) return false;
    const EXTimeValue p = period();
    if (readsAsZero(t)) t = ex_time_value_zero_with_scale(p.timeScale);
    if (t.special != kEXTimeValueFinite || t.timeScale != p.timeScale) return false;
    int64_t v = t.timeValue;
    if (hasBeginning_) {
        const EXTimeValue b = beginning();
        if (__builtin_sub_overflow(v, b.timeValue, &v)) return false;
    }
    return v % p.timeValue == 0;
}

bool EXTimebase::areTimesEqualWith(const EXTimebase* other) const {
    if (!other) return false;
    if (other == this) return true;
    if (hasBeginning_ != other->hasBeginning_ || hasEnd_ != other->hasEnd_ || type_ != other->type_)
        return false;
    if (hasBeginning_ && !ex_time_value_equal(beginning(), other->beginning())) return false;
    if (hasEnd_ && !ex_time_value_equal(end(), other->end())) return false;
    if (type_ == kEXTimebasePeriodic) return ex_time_value_equal(period(), other->period());
    if (times_.size() != other->times_.size()) return false;
    for (size_t i = 0; i < times_.size(); ++i)
        if (!ex_time_value_equal(times_[i], other->times_[i])) return false;
    return true;
}

// --- The list

uint32_t EXTimebase::timeCount() const {
    return type_ == kEXTimebasePeriodic ? 0 : uint32_t(times_.size());
}

EXTimeValue EXTimebase::timeAtIndex(uint32_t index) const {
    if (index >= timeCount()) EXException::raise(NSInvalidArgumentException);
    return times_[index];
}

uint32_t EXTimebase::indexOfTime(EXTimeValue t) const {
    if (type_ == kEXTimebasePeriodic) return kNotFound;
    const auto found = index_.find(t);
    return found == index_.end() ? kNotFound : found->second;
}

std::vector<EXTimeValue> EXTimebase::getTimes() const {
    if (type_ == kEXTimebasePeriodic) EXException::raise(NSInvalidArgumentException);
    return times_;
}

void EXTimebase::appendTime(EXTimeValue t) {
    // Only a time strictly after the last keeps the list searchable by bisection: one equal to
    // it, before it or unordered against it (undefined after a finite time) is refused.
    if (!times_.empty() && ex_time_value_compare(t, times_.back()) != 1)
        EXException::raise(NSInvalidArgumentException);
    appendListedTime(t);
    finishListBounds();
}

void EXTimebase::removeAllTimes() {
    times_.clear();
    index_.clear();
}

void EXTimebase::appendListedTime(EXTimeValue t) {
    const uint32_t position = uint32_t(times_.size());
    times_.push_back(t);
    index_.insert_or_assign(t, position);
}

void EXTimebase::finishListBounds() {
    if (times_.empty()) return;
    const EXTimeValue first = times_.front(), last = times_.back();
    EXTimeValue span = ex_time_value_subtract(last, first);
    span.timeValue /= int64_t(times_.size());
    hasBeginning_ = true;
    hasEnd_ = true;
    std::lock_guard guard(lock_);
    beginning_ = first;
    end_ = last;
    period_ = span;
}

// --- Archiving

void EXTimebase::encodeWithCoder(plat::KeyedArchiver& coder) const {
    EXSharedString n;
    {
        std::lock_guard guard(lock_);
        n = name_;
    }
    coder.encodeObject(n->empty() ? plat::ArchiveValue() : ex_archiveValueOfString(n), "EXTimebase_name");
    coder.encodeBool(hasBeginning_, "EXTimebase_hasBeginning");
    coder.encodeBool(hasEnd_, "EXTimebase_hasEnd");
    coder.encodeInt32(int32_t(type_), "EXTimebase_type");
    ex_encodeTimeValue(coder, beginning(), "EXTimebase_beginning");
    ex_encodeTimeValue(coder, end(), "EXTimebase_end");
    ex_encodeTimeValue(coder, period(), "EXTimebase_period");
    if (type_ == kEXTimebasePeriodic) return;
    coder.encodeInt64(int64_t(times_.size()), "EXTimebase_timeCount");
    if (times_.empty()) return;
    std::vector<EXSwappedTimeValue> swapped;
    swapped.reserve(times_.size());
    for (const EXTimeValue& t : times_) swapped.push_back(ex_time_value_to_swapped(t));
    coder.encodeBytes(swapped.data(), swapped.size() * sizeof(EXSwappedTimeValue), "EXTimebase_times");
}

void EXTimebase::initWithCoder(plat::KeyedUnarchiver& coder) {
    removeAllTimes();
    EXSharedString name = ex_decodeSharedString(coder, "EXTimebase_name");
    hasBeginning_ = coder.decodeBool("EXTimebase_hasBeginning");
    hasEnd_ = coder.decodeBool("EXTimebase_hasEnd");
    // Any stored type but periodic is read as a list.
    type_ = coder.decodeInt32("EXTimebase_type") == int32_t(kEXTimebasePeriodic) ? kEXTimebasePeriodic
                                                                                 : kEXTimebaseTimeList;
    const EXTimeValue beginning = ex_decodeTimeValueForKey(coder, "EXTimebase_beginning");
    const EXTimeValue end = ex_decodeTimeValueForKey(coder, "EXTimebase_end");
    const EXTimeValue period = ex_decodeTimeValueForKey(coder, "EXTimebase_period");
    {
        std::lock_guard guard(lock_);
        name_ = std::move(name);
        beginning_ = beginning;
        end_ = end;
        period_ = period;
    }
    if (type_ == kEXTimebasePeriodic) return;

    const int64_t count = coder.decodeInt64("EXTimebase_timeCount");
    if (count <= 0) return;
    size_t length = 0;
    const uint8_t* bytes = coder.decodeBytes("EXTimebase_times", &length);  // read in place, not copied
    // Compare by division: 16 x count may not fit in 64 bits.
    constexpr size_t element = sizeof(EXSwappedTimeValue);
    if (!bytes || length % element != 0 || uint64_t(length / element) != uint64_t(count) || length / element > kNotFound)
        EXException::raise(NSInternalInconsistencyException);
    times_.reserve(length / element);
    for (size_t offset = 0; offset < length; offset += element) {
        EXSwappedTimeValue swapped;
        std::memcpy(&swapped, bytes + offset, element);
        const EXTimeValue t = ex_time_value_from_swapped(swapped);
        if (!ex_time_value_is_storable(t)) EXException::raise(EXTimeValueEncodingMismatch);
        // Snapping bisects the list: a list out of order, with a time twice, or with a time
        // unordered against its neighbour is damaged.  Nothing this program writes looks like
        // that, and re-sorting would silently move the per-frame records stored by position.
        if (!times_.empty() && ex_time_value_compare(times_.back(), t) != -1)
            EXException::raise(EXTimeValueEncodingMismatch);
        appendListedTime(t);
    }
}
