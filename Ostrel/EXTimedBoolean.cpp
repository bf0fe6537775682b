/*
 * Edits and queries a yes/no function of time held as a list of half-open ranges. Partial changes
 * and the and, or and subtract combinations all end in ex_timed_boolean_merge, which splits the
 * existing ranges at the bounds of one incoming range, combines the values where they overlap and
 * joins equal neighbours. Copies can share a list, so in-place changes go through ownRanges(),
 * while readers use ranges_ directly. Decoding fills a list without merging.
 */
#include "Ostrel/EXTimedBoolean.h"

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTime.h"
#include "platform/EXException.h"

#include <atomic>
#include <cstdio>
#include <cstdint>

TARVIX_REGISTER_CODABLE(EXTimedBoolean, "EXTimedBoolean");

namespace {

// The order of the two values matters for subtraction: YES minus NO stays YES, while NO minus YES
// stays NO.
bool combined(bool existing, bool merged, int mode) {
    switch (mode) {
    case EXTimedBoolean::kMergeSet: return merged;
    case EXTimedBoolean::kMergeAnd: return existing && merged;
    case EXTimedBoolean::kMergeOr: return existing || merged;
    default: return existing && !merged;
    }
}

// `from` must not be the vector behind `into`, because each merge clears and refills `into` while
// this loop still reads `from`. Times that no range of `from` covers keep their value.
void mergeAll(std::vector<EXTimedBoolean::range>& into, const std::vector<EXTimedBoolean::range>& from,
              int mode) {
    for (const EXTimedBoolean::range& r : from) ex_timed_boolean_merge(r, into, mode);
}

}  // namespace

void ex_timed_boolean_merge(const EXTimedBoolean::range& r, std::vector<EXTimedBoolean::range>& ranges,
                            int mode) {
    using Range = EXTimedBoolean::range;
    const EXTimeValue rs = r.start, re = r.stop;
    std::vector<Range> pieces;
    // In a sorted list without overlaps each bound of r falls inside one range at most, so a merge
    // adds no more than two pieces.
    pieces.reserve(ranges.size() + 2);
    for (const Range& e : ranges) {
        const EXTimeValue s = e.start, en = e.stop;
        const bool v = e.value, c = combined(v, r.value, mode);
        if (ex_time_value_greater_or_equal(rs, en) || ex_time_value_less_or_equal(re, s)) {
            pieces.push_back(e);  // no overlap (ranges that only touch do not interact)
        } else if (ex_time_value_less(s, rs) && ex_time_value_less(rs, en) && ex_time_value_greater_or_equal(re, en)) {
            // The merged range covers the tail: [0, 10) YES set to NO on [6, 12) gives [0, 6) YES
            // and [6, 10) NO, with nothing added past 10.
            pieces.push_back({s, rs, v});
            pieces.push_back({rs, en, c});
        } else if (ex_time_value_less_or_equal(rs, s) && ex_time_value_greater(re, s) && ex_time_value_less(re, en)) {
            pieces.push_back({s, re, c});
            pieces.push_back({re, en, v});
        } else if (ex_time_value_less_or_equal(rs, s) && ex_time_value_greater_or_equal(re, en)) {
            // Covered whole, so the bounds stay and only the value can change.
            pieces.push_back({s, en, c});
        } else if (ex_time_value_less(s, rs) && ex_time_value_less(re, en)) {
            // Strictly inside: [0, 10) YES set to NO on [4, 6) gives [0, 4) YES, [4, 6) NO and [6,
            // 10) YES.
            pieces.push_back({s, rs, v});
            pieces.push_back({rs, re, c});
            pieces.push_back({re, en, v});
        } else {
            pieces.push_back(e);  // unordered against an undefined bound
        }
    }

    // Join runs of the same value (whatever lies between them); drop empty runs.
    ranges.clear();
    // Without this step the splits would pile up. Setting YES on [4, 6) inside [0, 10) YES makes
    // three YES pieces, and the run from the first start to the last stop is [0, 10) again.
    for (size_t i = 0; i < pieces.size();) {
        size_t j = i + 1;
        while (j < pieces.size() && pieces[j].value == pieces[i].value) ++j;
        const Range run{pieces[i].start, pieces[j - 1].stop, pieces[i].value};
        if (ex_time_value_less(run.start, run.stop)) ranges.push_back(run);
        i = j;
    }
}

EXTimedBoolean::EXTimedBoolean(bool value) { setValue(value); }

std::shared_ptr<EXTimedBoolean> EXTimedBoolean::timedBooleanWithValue(bool value) {
    return std::make_shared<EXTimedBoolean>(value);
}

void EXTimedBoolean::setValue(bool value) {
    setValue_from_to(value, ex_time_value_negative_infinity(), ex_time_value_positive_infinity());
}

void EXTimedBoolean::setValue_from_to(bool value, EXTimeValue from, EXTimeValue to) {
    // An empty list takes the range as given, since a merge only relabels existing ranges. YES on
    // [2, 5) then becomes the only range, and a later change on [4, 9) reaches just [4, 5). A new
    // list is made so that copies holding the old one keep it.
    if ((from.special == kEXTimeValueNegativeInfinity && to.special == kEXTimeValuePositiveInfinity) ||
        ranges_->empty()) {
        ranges_ = std::make_shared<Ranges>(Ranges{{from, to, value}});
        return;
    }
    ex_timed_boolean_merge({from, to, value}, ownRanges(), kMergeSet);
}

void EXTimedBoolean::setValue_from(bool value, EXTimeValue from) {
    setValue_from_to(value, from, ex_time_value_positive_infinity());
}

void EXTimedBoolean::setValue_to(bool value, EXTimeValue to) {
    setValue_from_to(value, ex_time_value_negative_infinity(), to);
}

void EXTimedBoolean::setValue_forTimeRanges(bool value, const std::vector<EXTimeRangePtr>& ranges) {
    for (const EXTimeRangePtr& r : ranges)
        if (r) setValue_from_to(value, r->startTimeValue(), r->endTimeValue());
}

// Take a pointer to the other operand's list before calling this: when both operands share one
// list, that pointer raises the use count and forces the copy. The reference is good until ranges_
// is next replaced.
EXTimedBoolean::Ranges& EXTimedBoolean::ownRanges() {
    // Only this object's user can share the list further, so a list held by this object alone
    // stays its own.  The fence orders this change after the reads of any object that let the
    // list go on another thread.  (Every list is made as a changeable Ranges.)
    if (ranges_.use_count() > 1)
        ranges_ = std::make_shared<Ranges>(*ranges_);
    std::atomic_thread_fence(std::memory_order_acquire);
    return const_cast<Ranges&>(*ranges_);
}

bool EXTimedBoolean::valueAtTime(EXTimeValue t) const {
    // With YES on [0, 4) and NO on [4, 9), t = 4 fails the first stop test and gives NO.
    for (const range& r : *ranges_)
        if (ex_time_value_greater_or_equal(t, r.start) && ex_time_value_less(t, r.stop)) return r.value;
    return false;
}

void EXTimedBoolean::intersectWith(const EXTimedBoolean* other) {
    if (!other) EXException::raise(NSInvalidArgumentException);
    const std::shared_ptr<const Ranges> theirs = other->ranges_;  // `other` may be this object
    mergeAll(ownRanges(), *theirs, kMergeAnd);
}

void EXTimedBoolean::unionWith(const EXTimedBoolean* other) {
    if (!other) EXException::raise(NSInvalidArgumentException);
    const std::shared_ptr<const Ranges> theirs = other->ranges_;
    mergeAll(ownRanges(), *theirs, kMergeOr);
}

std::shared_ptr<EXTimedBoolean> EXTimedBoolean::timeBooleanBySubtracting(const EXTimedBoolean* other) const {
    if (!other) EXException::raise(NSInvalidArgumentException);
    std::shared_ptr<EXTimedBoolean> result = copy();
    const std::shared_ptr<const Ranges> theirs = other->ranges_;
    mergeAll(result->ownRanges(), *theirs, kMergeSubtract);
    return result;
}

std::shared_ptr<EXTimedBoolean> EXTimedBoolean::andCombinationOf(
    const std::vector<std::shared_ptr<EXTimedBoolean>>& booleans) {
    // YES is neutral for and, so an empty vector gives YES everywhere.
    auto result = std::make_shared<EXTimedBoolean>(true);
    for (const auto& b : booleans) {
        if (!b) EXException::raise(NSInvalidArgumentException);
        const std::shared_ptr<const Ranges> theirs = b->ranges_;
        mergeAll(result->ownRanges(), *theirs, kMergeAnd);
    }
    return result;
}

std::shared_ptr<EXTimedBoolean> EXTimedBoolean::orCombinationOf(
    const std::vector<std::shared_ptr<EXTimedBoolean>>& booleans) {
    // NO is neutral for or, so an empty vector gives NO everywhere.
    auto result = std::make_shared<EXTimedBoolean>(false);
    for (const auto& b : booleans) {
        if (!b) EXException::raise(NSInvalidArgumentException);
        const std::shared_ptr<const Ranges> theirs = b->ranges_;
        mergeAll(result->ownRanges(), *theirs, kMergeOr);
    }
    return result;
}

std::vector<EXTimeRangePtr> EXTimedBoolean::timeRangesForValue(bool value) const {
    std::vector<EXTimeRangePtr> result;
    for (const range& r : *ranges_)
        if (r.value == value) result.push_back(EXTimeRange::timeRangeWithStart_end(r.start, r.stop));
    return result;
}

std::shared_ptr<EXTimedBoolean> EXTimedBoolean::copy() const {
    // The list made by the constructor is dropped at once; both objects then hold one list until
    // either changes its own.
    auto result = std::make_shared<EXTimedBoolean>(true);
    result->ranges_ = ranges_;
    return result;
}

std::string EXTimedBoolean::description() const {
    char head[64];
    // The address is cut to the width of unsigned, so where pointers are wider its upper bits are
    // not shown.
    std::snprintf(head, sizeof head, "EXTimedBool 0x%x: ", unsigned(reinterpret_cast<uintptr_t>(this)));
    std::string text = head;
    const Ranges& ranges = *ranges_;
    for (size_t i = 0; i < ranges.size(); ++i) {
        const range& r = ranges[i];
        text += r.value ? "YES" : "NO";
        text += " [" + EXTime(r.start).description() + ", " + EXTime(r.stop).description() + "]";
        if (i + 1 < ranges.size()) text += ", ";
    }
    return text;
}

void EXTimedBoolean::encodeWithCoder(plat::KeyedArchiver& coder) const {
    const std::shared_ptr<const Ranges> ranges = ranges_;
    coder.encodeObject(ex_archivedListOnce(coder, ranges, [&] {
        plat::ArchiveArray array;
        array.reserve(ranges->size());
        for (const range& r : *ranges) {
            // Bounds go in as EXTime objects, the type initWithCoder() asks for; a change to the
            // keys or types here must be made there too.
            array.emplace_back(plat::ArchiveDictionary{
                {"start", EXTime::timeWithTimeValue(r.start)},
                {"stop", EXTime::timeWithTimeValue(r.stop)},
                {"value", r.value},
            });
        }
        return array;
    }), "EXTimedBoolean_ranges");
}

void EXTimedBoolean::initWithCoder(plat::KeyedUnarchiver& coder) {
    // Drops the constructor's whole-line range first, so the early return leaves an empty list.
    ranges_ = std::make_shared<Ranges>();
    const plat::ArchiveValue stored = coder.decodeObject("EXTimedBoolean_ranges");
    const plat::ArchiveArray* array = stored.array();
    if (!array) return;
    // What the stored list gives, made once for every timed boolean of the archive that names it.
    ranges_ = coder.convertedOnce<std::shared_ptr<const Ranges>>(stored, [&] {
        auto ranges = std::make_shared<Ranges>();
        for (const plat::ArchiveValue& element : *array) {
            const plat::ArchiveDictionary* entries = element.dictionary();
            if (!entries) continue;
            range r{ex_time_value_zero(), ex_time_value_zero(), false};
            for (const auto& [key, value] : *entries) {
                const std::string* name = key.string();
                if (!name) continue;
                if (*name == "start" || *name == "stop") {
                    const std::shared_ptr<EXTime> time = value.objectAs<EXTime>();
                    if (time) (*name == "start" ? r.start : r.stop) = time->timeValue();
                } else if (*name == "value") {
                    r.value = value.boolean();
                }
            }
            ranges->push_back(r);
        }
        return std::shared_ptr<const Ranges>(std::move(ranges));
    });
}
