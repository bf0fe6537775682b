/*
 * Turns hand-placed reference points and the forward and backward tracking results around them
 * into one position per frame, and works out which frames still need tracking. A reference edit
 * marks frames in the unfiltered zones, and filterInvalidZones then derives the filtered zones
 * from these, the active zone and the starting points at hand. Results come in one direction at a
 * time and are merged at once, weighted by their distance in time from the two references. Records
 * are addressed by frame index, so a tracker with a timebase has to be set before references or
 * results can be stored. Decoding rebuilds the reference list, the active zone and the filtered
 * zones, which are not archived.
 */
#include "Sources/MCMovieProbe.h"

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCMovieTracker.h"
#include "Sources/MCSelectionFilter.h"
#include "platform/EXException.h"
#include "platform/LocalFile.h"
#include "platform/Log.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

// The string is the one archiveClassName() returns; the two have to stay equal for written
// archives to be read back.
TARVIX_REGISTER_CODABLE(MCMovieProbe, "MCMovieProbe");

namespace {

// Encoding and decoding share these keys. Changing one makes the value stored under the old key
// unreachable in existing archives.
const std::string kKeyName = "MCMovieProbe_name";
const std::string kKeyTracker = "MCMovieProbe_tracker";
const std::string kKeyForward = "MCMovieProbe_unfilteredForwardInvalidZone";
const std::string kKeyBackward = "MCMovieProbe_unfilteredBackwardInvalidZone";
const std::string kKeySelH = "MCMovieProbe_selH";
const std::string kKeySelL = "MCMovieProbe_selL";
const std::string kKeySelS = "MCMovieProbe_selS";
const std::string kKeySelDist = "MCMovieProbe_selDist";
const std::string kKeyPositions = "MCMovieProbe_positions";

// What invalidateWholeTracking clears from a frame. The reference bit is left out, as a
// hand-placed point is not a tracking result.
constexpr int32_t kDirectionBits = MCTrackedPositionValid | MCTrackedPositionForward | MCTrackedPositionBackward;

// Shifts instead of a memory copy give the same big-endian bytes on every host: 1.0f has the bits
// 0x3F800000 and is written as 3F 80 00 00.
void putFloat(uint8_t* out, float v) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    out[0] = uint8_t(bits >> 24);
    out[1] = uint8_t(bits >> 16);
    out[2] = uint8_t(bits >> 8);
    out[3] = uint8_t(bits);
}

// Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
float getFloat(const uint8_t* in) {
    uint32_t bits = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
    return std::bit_cast<float>(bits);
}

// f is the share of b and is not clamped here: x values 10 and 20 with f = 0.25 give 12.5.
MCPoint blend(MCPoint a, MCPoint b, float f) {
    // a × (1 − f) + b × f in 32-bit float arithmetic.
    return {a.x * (1.0f - f) + b.x * f, a.y * (1.0f - f) + b.y * f};
}

}  // namespace

// All five zones exist from the start, so the other methods use them without null checks. Being NO
// everywhere, they ask for no tracking until a reference is placed.
MCMovieProbe::MCMovieProbe()
    : forwardInvalidZone_(EXTimedBoolean::timedBooleanWithValue(false)),
      unfilteredForwardInvalidZone_(EXTimedBoolean::timedBooleanWithValue(false)),
      backwardInvalidZone_(EXTimedBoolean::timedBooleanWithValue(false)),
      unfilteredBackwardInvalidZone_(EXTimedBoolean::timedBooleanWithValue(false)),
      activeZone_(EXTimedBoolean::timedBooleanWithValue(false)) {}

MCMovieProbe::~MCMovieProbe() = default;

// --- links

void MCMovieProbe::setTracker(MCMovieTracker* tracker) {
    // Compared before the store, because afterwards the two pointers would always be equal.
    bool changed = tracker != tracker_;
    tracker_ = tracker;
    if (changed && tracker_)
        prepareTrackedPositions();
}

std::shared_ptr<EXTimebase> MCMovieProbe::timebase() const {
    return tracker_ ? tracker_->movieTimebase() : nullptr;
}

// Shrinking drops the records at the end but leaves referenceIndexes_ alone, so code that follows
// a reference index into the records or the timebase may meet one past the end and checks for it.
void MCMovieProbe::prepareTrackedPositions() {
    auto tb = timebase();
    positions_.resize(tb ? tb->timeCount() : 0);
}

uint32_t MCMovieProbe::indexOfTime(EXTimeValue t) const {
    auto tb = timebase();
    if (!tb)
        EXException::raise(NSInvalidArgumentException);
    // Snapping comes first so that a time between two frames finds a record: a time between frames
    // 3 and 4 gives index 3.
    uint32_t k = tb->indexOfTime(tb->timeLowerThanOrEqualToTime(t));
    if (k == EXTimebase::kNotFound)
        EXException::raise(NSInvalidArgumentException);
    return k;
}

// Precondition: there is a timebase and k lies within it.
EXTimeValue MCMovieProbe::timeAtIndex(uint32_t k) const { return timebase()->timeAtIndex(k); }

// --- references

void MCMovieProbe::setReferencePosition_atTime(MCPoint p, EXTimeValue t) {
    setReferencePosition_atTimeIndex(p, indexOfTime(t));
}

// Places or moves a reference. Stored forward and backward points of the frame stay in the record,
// but the reference bit makes the readers prefer the placed position.
void MCMovieProbe::setReferencePosition_atTimeIndex(MCPoint p, uint32_t k) {
    if (k >= positions_.size())
        EXException::raise(NSInvalidArgumentException);
    MCTrackedPosition& r = positions_[k];
    r.position = p;
    r.flags |= MCTrackedPositionReference;
    // Moving an existing reference adds no second entry. The list has to stay sorted because the
    // merge searches it with upper_bound and the zone code takes list neighbours as neighbours in
    // time.
    if (std::find(referenceIndexes_.begin(), referenceIndexes_.end(), k) == referenceIndexes_.end()) {
        referenceIndexes_.push_back(k);
        std::sort(referenceIndexes_.begin(), referenceIndexes_.end());
        // Has to run before the invalidation below, which filters with the active zone: the first
        // reference in a scene is what makes that scene active.
        updateActiveZone();
    }
    // Also needed when a reference was merely moved, since the results tracked away from it
    // started at the old position.
    invalidateReferenceZonesAtTimeIndex(k);
}

// The position is read at t itself but stored in the frame at or before t, so for a t between
// frames 3 and 4 the interpolated position becomes the reference of frame 3.
void MCMovieProbe::setReferenceAtTime(EXTimeValue t) {
    MCPoint p = trackedPositionAtTime(t);
    setReferencePosition_atTime(p, t);
}

void MCMovieProbe::removeReferenceAtTime(EXTimeValue t) {
    uint32_t k = indexOfTime(t);
    if (k >= positions_.size())
        return;
    positions_[k].flags &= ~MCTrackedPositionReference;
    auto it = std::find(referenceIndexes_.begin(), referenceIndexes_.end(), k);
    if (it == referenceIndexes_.end())
        return;
    size_t at = size_t(it - referenceIndexes_.begin());
    referenceIndexes_.erase(it);
    // With its last reference gone, a scene leaves the active zone here. Its marks in the
    // unfiltered zones may remain, but the filtered zones no longer show them.
    updateActiveZone();
    // After the erase, at - 1 is the earlier neighbour and at the later one. Removing 20 from {10,
    // 20, 30} gives at = 1, so 10 is marked forward up to 30 and 30 backward down to 10, closing
    // the gap.
    if (at > 0)
        invalidateReferenceZonesAtTimeIndex(referenceIndexes_[at - 1]);
    if (at < referenceIndexes_.size())
        invalidateReferenceZonesAtTimeIndex(referenceIndexes_[at]);
}

std::vector<EXTimeValue> MCMovieProbe::referenceTimeValues() const {
    std::vector<EXTimeValue> times;
    auto tb = timebase();
    if (!tb)
        return times;
    // An index beyond the timebase is skipped; it can be left over from a tracker with more
    // frames.
    for (uint32_t k : referenceIndexes_)
        if (k < tb->timeCount())
            times.push_back(tb->timeAtIndex(k));
    return times;
}

std::vector<std::shared_ptr<EXTime>> MCMovieProbe::referenceTimes() const {
    std::vector<std::shared_ptr<EXTime>> times;
    for (EXTimeValue t : referenceTimeValues())
        times.push_back(EXTime::timeWithTimeValue(t));
    return times;
}

bool MCMovieProbe::isReferencePositionAtTime(EXTimeValue t) const {
    uint32_t k = indexOfTime(t);
    return k < positions_.size() && (positions_[k].flags & MCTrackedPositionReference);
}

// --- tracking results

void MCMovieProbe::setTrackedPosition_atTime(MCPoint p, EXTimeValue t, bool forward) {
    setTrackedPosition_atTimeIndex(p, indexOfTime(t), forward);
}

// Stores one direction's result and merges it at once. Both directions are kept apart in the
// record so that a later result from the other side can be blended with this one. The zones are
// not touched; validateForwardTime and validateBackwardTime take a frame out of them.
void MCMovieProbe::setTrackedPosition_atTimeIndex(MCPoint p, uint32_t k, bool forward) {
    if (k >= positions_.size() || (positions_[k].flags & MCTrackedPositionReference))
        EXException::raise(NSInvalidArgumentException);
    MCTrackedPosition& r = positions_[k];
    if (forward) {
        r.forward = p;
        r.flags |= MCTrackedPositionForward;
    } else {
        r.backward = p;
        r.flags |= MCTrackedPositionBackward;
    }
    updateTrackedPositionFromDirectionsAtTimeIndex(k);
}

void MCMovieProbe::updateTrackedPositionFromDirectionsAtTimeIndex(uint32_t k) {
    MCTrackedPosition& r = positions_[k];
    if (r.flags & MCTrackedPositionReference)
        return;
    r.flags |= MCTrackedPositionValid;
    bool hasForward = r.flags & MCTrackedPositionForward;
    bool hasBackward = r.flags & MCTrackedPositionBackward;
    if (hasForward && hasBackward) {
        // The reference at or before k and the first one after it.
        auto after = std::upper_bound(referenceIndexes_.begin(), referenceIndexes_.end(), k);
        bool hasNext = after != referenceIndexes_.end();
        bool hasPrev = after != referenceIndexes_.begin();
        if (hasPrev && hasNext) {
            // Frame k is not a reference here, so it lies strictly between the two and tn - tp is
            // not zero. With references at 10 s and 20 s and k at 12 s, f = 1 - 8/10 = 0.2: four
            // fifths of the forward result and one fifth of the backward one.
            double tp = ex_time_value_to_seconds(timeAtIndex(*(after - 1)));
            double tn = ex_time_value_to_seconds(timeAtIndex(*after));
            double tk = ex_time_value_to_seconds(timeAtIndex(k));
            // 0 next to the earlier reference (forward result), 1 next to the later one.
            float f = float(1.0 - (tn - tk) / (tn - tp));
            r.position = blend(r.forward, r.backward, f);
        } else if (hasPrev) {
            // Both directions can be present with a reference on one side, because removing a
            // reference keeps the points tracked from it. The result from the side that still has
            // a reference wins.
            r.position = r.forward;
        } else if (hasNext) {
            r.position = r.backward;
        } else {
            plat::log("there must be at least one keyframe for tracking, uh?");
        }
    } else if (hasForward) {
        r.position = r.forward;
    } else if (hasBackward) {
        r.position = r.backward;
    } else {
        plat::log("there must be at least one direction for tracking, uh?");
    }
}

MCPoint MCMovieProbe::trackedPositionAtTimeIndex(uint32_t k) const {
    if (k >= positions_.size())
        EXException::raise(NSRangeException);
    return positions_[k].position;
}

// A reference answers its placed position for both directions, so tracking that starts from it
// continues from the same point either way, whatever its direction fields hold.
MCPoint MCMovieProbe::trackedPositionAtTimeIndex(uint32_t k, bool forward) const {
    if (k >= positions_.size())
        EXException::raise(NSRangeException);
    const MCTrackedPosition& r = positions_[k];
    if (r.flags & MCTrackedPositionReference)
        return r.position;
    return forward ? r.forward : r.backward;
}

MCPoint MCMovieProbe::trackedPositionAtTime(EXTimeValue t, bool forward) const {
    return trackedPositionAtTimeIndex(indexOfTime(t), forward);
}

// Example with references at 10 and 30: an untracked frame 20 takes the position of 10, and an
// untracked frame 5 also takes that of 10, the first reference.
MCPoint MCMovieProbe::positionForIndex(uint32_t k) const {
    if (k < positions_.size() && (positions_[k].flags & (MCTrackedPositionReference | MCTrackedPositionValid)))
        return positions_[k].position;
    if (referenceIndexes_.empty())
        return {};
    for (auto it = referenceIndexes_.rbegin(); it != referenceIndexes_.rend(); ++it)
        if (*it <= k)
            return positions_[*it].position;
    return positions_[referenceIndexes_.front()].position;
}

MCPoint MCMovieProbe::trackedPositionAtTime(EXTimeValue t) const {
    auto tb = timebase();
    if (!tb)
        return {};
    // An exact frame time takes the frame's own position and needs no neighbours.
    if (tb->isInTimebase(t)) {
        uint32_t k = tb->indexOfTime(t);
        return k == EXTimebase::kNotFound ? MCPoint{} : positionForIndex(k);
    }
    EXTimeValue t0, t1;
    double alpha = 0.0;
    tb->getTimesAround(t, t0, t1, alpha);
    uint32_t k0 = tb->indexOfTime(t0), k1 = tb->indexOfTime(t1);
    if (k0 == EXTimebase::kNotFound || k1 == EXTimebase::kNotFound)
        return {};
    // alpha is the share of the later frame t1. Each side may itself be a reference's position
    // standing in for an untracked frame.
    return blend(positionForIndex(k0), positionForIndex(k1), float(alpha));
}

// Tests for a merged result. Placing a reference does not set this bit, so a reference frame
// answers false unless a result was merged there before.
bool MCMovieProbe::isTrackedPositionAtTime(EXTimeValue t) const {
    uint32_t k = indexOfTime(t);
    return k < positions_.size() && (positions_[k].flags & MCTrackedPositionValid);
}

bool MCMovieProbe::isTrackedPositionAtTime(EXTimeValue t, bool forward) const {
    uint32_t k = indexOfTime(t);
    int32_t bit = forward ? MCTrackedPositionForward : MCTrackedPositionBackward;
    return k < positions_.size() && (positions_[k].flags & bit);
}

// --- zones

void MCMovieProbe::invalidateReferenceZonesAtTimeIndex(uint32_t k) {
    auto it = std::find(referenceIndexes_.begin(), referenceIndexes_.end(), k);
    if (it == referenceIndexes_.end())
        EXException::raise(NSInvalidArgumentException);
    auto tb = timebase();
    uint32_t n = tb ? tb->timeCount() : 0;
    // With a single frame there is nothing to track to.
    if (n < 2 || k >= n)
        return;
    bool hasPrev = it != referenceIndexes_.begin();
    bool hasNext = it + 1 != referenceIndexes_.end();
    // With references 10 and 20 and k = 10, YES covers [time 11, time 20), which is frames 11 to
    // 19. Without a later reference it runs on without an end.
    if (hasNext)
        unfilteredForwardInvalidZone_->setValue_from_to(true, tb->timeAtIndex(k + 1), tb->timeAtIndex(*(it + 1)));
    else if (k < n - 1)
        unfilteredForwardInvalidZone_->setValue_from(true, tb->timeAtIndex(k + 1));
    // The mirror case: for k = 20 the range is again frames 11 to 19, now to be tracked backward
    // from 20. The first reference marks everything before it.
    if (hasPrev)
        unfilteredBackwardInvalidZone_->setValue_from_to(true, tb->timeAtIndex(*(it - 1) + 1), tb->timeAtIndex(k));
    else
        unfilteredBackwardInvalidZone_->setValue_to(true, tb->timeAtIndex(k));
    if (k < n - 1) {
        // A reference frame is never to be tracked.
        unfilteredForwardInvalidZone_->setValue_from_to(false, tb->timeAtIndex(k), tb->timeAtIndex(k + 1));
        unfilteredBackwardInvalidZone_->setValue_from_to(false, tb->timeAtIndex(k), tb->timeAtIndex(k + 1));
    }
    filterInvalidZones();
}

void MCMovieProbe::validateForwardTime(EXTimeValue t) {
    auto tb = timebase();
    EXTimeValue next;
    if (!tb || !tb->getTime_after(next, t))
        return;
    // Written to both zones: the unfiltered one is the source of the next filtering, which would
    // otherwise bring the mark back, and the filtered one then agrees without a whole filter pass.
    // Given a frame time, the range [t, next) is exactly that frame.
    unfilteredForwardInvalidZone_->setValue_from_to(false, t, next);
    forwardInvalidZone_->setValue_from_to(false, t, next);
}

void MCMovieProbe::validateBackwardTime(EXTimeValue t) {
    auto tb = timebase();
    EXTimeValue next;
    if (!tb || !tb->getTime_after(next, t))
        return;
    unfilteredBackwardInvalidZone_->setValue_from_to(false, t, next);
    backwardInvalidZone_->setValue_from_to(false, t, next);
}

void MCMovieProbe::invalidateWholeTracking() {
    // Results are forgotten before the zones are rebuilt, so the filtering sees the new state.
    for (MCTrackedPosition& r : positions_)
        if (!(r.flags & MCTrackedPositionReference))
            r.flags &= ~kDirectionBits;
    std::vector<uint32_t> references = referenceIndexes_;
    for (uint32_t k : references)
        if (k < positions_.size())
            invalidateReferenceZonesAtTimeIndex(k);
}

// Example: a break on frame 50 is YES on [time 50, time 51), so the second NO range starts at
// frame 51 and is moved back to 50. The first range starts before the movie, at no frame time, and
// is left as it is.
std::vector<EXTimeRangePtr> MCMovieProbe::scenes(std::vector<EXTimeValue>* starts) const {
    auto tb = timebase();
    std::vector<EXTimeRangePtr> scenes;
    std::shared_ptr<EXTimedBoolean> breaks = tracker_ ? tracker_->sceneBreaks() : nullptr;
    if (breaks)
        scenes = breaks->timeRangesForValue(false);
    else
        scenes.push_back(EXTimeRange::timeRangeWithStart_end(ex_time_value_negative_infinity(),
                                                             ex_time_value_positive_infinity()));
    for (const EXTimeRangePtr& scene : scenes) {
        EXTimeValue before;
        // A scene begins at its break frame (the break marks the frame range itself YES).
        if (tb && tb->isInTimebase(scene->start()) && tb->getTime_before(before, scene->start())) {
            scene->setStart(before);
            if (starts)
                starts->push_back(before);
        }
    }
    return scenes;
}

void MCMovieProbe::updateActiveZone() {
    activeZone_->setValue(false);
    std::vector<EXTimeValue> references = referenceTimeValues();
    std::vector<EXTimeRangePtr> kept;
    // A scene is taken once, at the first reference found in it, however many it holds.
    for (const EXTimeRangePtr& scene : scenes(nullptr))
        for (EXTimeValue r : references)
            if (scene->containsTimeValue(r)) {
                kept.push_back(scene);
                break;
            }
    activeZone_->setValue_forTimeRanges(true, kept);
    filterInvalidZones();
}

void MCMovieProbe::filterInvalidZones() {
    // The filtering works on a copy so that the unfiltered zone keeps its marks outside the active
    // zone; they count again once a reference makes their scene active.
    forwardInvalidZone_ = unfilteredForwardInvalidZone_->copy();
    forwardInvalidZone_->intersectWith(activeZone_.get());
    backwardInvalidZone_ = unfilteredBackwardInvalidZone_->copy();
    backwardInvalidZone_->intersectWith(activeZone_.get());
    auto tb = timebase();
    if (!tb)
        return;
    // A starting point is a reference or a frame already tracked in the same direction. An index
    // beyond the records does not qualify.
    auto hasStart = [&](EXTimeValue t, int32_t bit) {
        uint32_t k = tb->indexOfTime(t);
        return k < positions_.size() && (positions_[k].flags & (MCTrackedPositionReference | bit));
    };
    // The picture changes at a scene's first frame: nothing is tracked into it from the frame
    // before, nor back out of it.  A range that spans scene starts (two scenes with references
    // each are both active) is cut there, and each piece needs its own starting point.
    std::vector<EXTimeValue> sceneStarts;
    scenes(&sceneStarts);
    auto isSceneStart = [&](EXTimeValue t) {
        return std::any_of(sceneStarts.begin(), sceneStarts.end(),
                           [&](EXTimeValue s) { return ex_time_value_equal(s, t); });
    };
    // A range [10, 90) with scene starts at 50 and 70 gives the cuts 10, 50, 70, 90, hence three
    // pieces. A scene start equal to the range's own start adds no cut, which avoids an empty
    // piece.
    auto pieces = [&](const EXTimeRangePtr& r) {
        std::vector<EXTimeValue> cuts{r->start()};
        for (EXTimeValue s : sceneStarts)
            if (ex_time_value_less(r->start(), s) && ex_time_value_less(s, r->end()))
                cuts.push_back(s);
        // The range's start is already the smallest cut and its end is added after the sort, so
        // just the cuts between need ordering.
        std::sort(cuts.begin() + 1, cuts.end(), ex_time_value_less);
        cuts.push_back(r->end());
        return cuts;
    };
    // A range stays only where tracking has a starting point next to it, in the same scene.
    for (const EXTimeRangePtr& r : forwardInvalidZone_->timeRangesForValue(true)) {
        std::vector<EXTimeValue> cuts = pieces(r);
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            EXTimeValue before;
            // With references 10 and 60 and a scene starting at 50, the forward range 11 to 59
            // splits in two. The piece from 11 stays because frame 10 is a reference; the piece
            // from 50 is dropped and is left to backward tracking from 60.
            if (isSceneStart(cuts[i]) ||
                (tb->getTime_before(before, cuts[i]) && !hasStart(before, MCTrackedPositionForward)))
                forwardInvalidZone_->setValue_from_to(false, cuts[i], cuts[i + 1]);
        }
    }
    for (const EXTimeRangePtr& r : backwardInvalidZone_->timeRangesForValue(true)) {
        std::vector<EXTimeValue> cuts = pieces(r);
        for (size_t i = 0; i + 1 < cuts.size(); ++i) {
            // The end of a piece is exclusive, so it names the frame just after it, where backward
            // tracking starts. In the same example the piece 50 to 59 stays because of reference
            // 60, and 11 to 49 goes because it ends at the scene start.
            EXTimeValue last = tb->timeLowerThanOrEqualToTime(cuts[i + 1]);
            if (isSceneStart(cuts[i + 1]) || !hasStart(last, MCTrackedPositionBackward))
                backwardInvalidZone_->setValue_from_to(false, cuts[i], cuts[i + 1]);
        }
    }
}

// --- dragging

void MCMovieProbe::savePositionAtTime(EXTimeValue t) {
    auto tb = timebase();
    // Snapped so that the saved position is that of the frame setOffsetFromSavedPosition_atTime
    // will write to, not one interpolated between two frames.
    savedPosition_ = trackedPositionAtTime(tb ? tb->timeLowerThanOrEqualToTime(t) : t);
}

// The offset counts from the saved position, so repeated calls do not add up: saved x = 100 with
// offsets 5 and then 8 ends at 108, not 113. savePositionAtTime has to come first.
void MCMovieProbe::setOffsetFromSavedPosition_atTime(MCPoint offset, EXTimeValue t) {
    setReferencePosition_atTime({savedPosition_.x + offset.x, savedPosition_.y + offset.y}, t);
}

// --- selection mask

bool MCMovieProbe::setSelection(double& field, double value) {
    if (field == value)  // NaN never compares equal, so it always counts as a change
        return false;
    // Stored before the notification, so whoever reacts to it reads the new value.
    field = value;
    postMaskChanged();
    return true;
}

void MCMovieProbe::setSelH(double v) { setSelection(selH_, v); }
void MCMovieProbe::setSelS(double v) { setSelection(selS_, v); }
void MCMovieProbe::setSelL(double v) { setSelection(selL_, v); }
void MCMovieProbe::setSelDist(double v) { setSelection(selDist_, v); }

void MCMovieProbe::postMaskChanged() {
    if (tracker_)
        tracker_->owner().trackerProbeMaskChanged(this);
}

plat::FilterImage MCMovieProbe::maskForInputImage(const plat::FilterImage& image, EXTimeValue t) const {
    // A filter is set up afresh for each call from the current weights, which are passed in the
    // order H, S, L. Without a timebase or a reference the point is (0, 0).
    MCSelectionFilter filter;
    filter.setInputImage(image);
    filter.setInputHslWeights({selH_, selS_, selL_});
    filter.setInputDistance(selDist_);
    filter.setInputPoint(trackedPositionAtTime(t));
    return filter.outputImage();
}

// --- archiving

void MCMovieProbe::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(ex_archiveValueOfString(name_), kKeyName);
    // The tracker is owned elsewhere: a non-owning handle only names it for the archive.
    coder.encodeConditionalObject(plat::CodablePtr(std::shared_ptr<void>(), tracker_), kKeyTracker);
    // The unfiltered zones are enough: decoding derives the active and filtered zones from them
    // and the references.
    coder.encodeObject(unfilteredForwardInvalidZone_, kKeyForward);
    coder.encodeObject(unfilteredBackwardInvalidZone_, kKeyBackward);
    coder.encodeDouble(selH_, kKeySelH);
    coder.encodeDouble(selL_, kKeySelL);
    coder.encodeDouble(selS_, kKeySelS);
    coder.encodeDouble(selDist_, kKeySelDist);
    std::vector<uint8_t> bytes(positions_.size() * kMCTrackedPositionArchiveSize);
    uint8_t* out = bytes.data();
    for (const MCTrackedPosition& r : positions_) {
        // This order is the record layout initWithCoder reads: position at byte 0, forward at 8,
        // backward at 16, then the flags at 24. Both sides have to change together.
        const float values[6] = {r.position.x, r.position.y, r.forward.x, r.forward.y, r.backward.x, r.backward.y};
        for (int i = 0; i < 6; ++i)
            putFloat(out + 4 * i, values[i]);
        out[24] = uint8_t(r.flags & 0x0f);
        out += kMCTrackedPositionArchiveSize;
    }
    coder.encodeBytes(std::move(bytes), kKeyPositions);
}

void MCMovieProbe::initWithCoder(plat::KeyedUnarchiver& coder) {
    name_ = ex_decodeSharedString(coder, kKeyName);
    // The tracker owns its probes: the pointer back to it is cleared when the archive held the
    // probe but not its owner (the tracker then lived only as long as the unarchiver).
    tracker_ = coder.decodeBackPointer<MCMovieTracker>(kKeyTracker, [this] { tracker_ = nullptr; });
    // A missing zone leaves the constructor's one in place, so the pointer never becomes null.
    if (auto zone = coder.decodeObjectOf<EXTimedBoolean>(kKeyForward))
        unfilteredForwardInvalidZone_ = zone;
    if (auto zone = coder.decodeObjectOf<EXTimedBoolean>(kKeyBackward))
        unfilteredBackwardInvalidZone_ = zone;
    selH_ = coder.decodeDouble(kKeySelH);
    selL_ = coder.decodeDouble(kKeySelL);
    selS_ = coder.decodeDouble(kKeySelS);
    selDist_ = coder.decodeDouble(kKeySelDist);

    size_t length = 0;
    const uint8_t* in = coder.decodeBytes(kKeyPositions, &length);  // read in place, not copied
    auto tb = timebase();
    size_t count = tb ? tb->timeCount() : 0;
    // Checked before a record is read, which keeps the loop below inside the block: 100 frames
    // need exactly 2500 bytes. Without a timebase the count is 0 and just an empty block passes.
    if (length != count * kMCTrackedPositionArchiveSize)
        EXException::raise("MCMovieProbe encoding mismatch");
    positions_.clear();
    // Has to precede the mapping call: with the full capacity reserved, emplace_back does not move
    // the storage that call prepares.
    positions_.reserve(count);  // each record written once, into memory mapped in at once
    plat::mapInForWriting(positions_.data(), count * sizeof(MCTrackedPosition));
    referenceIndexes_.clear();
    for (size_t k = 0; k < count; ++k, in += kMCTrackedPositionArchiveSize) {
        MCTrackedPosition& r = positions_.emplace_back();
        r.position = {getFloat(in), getFloat(in + 4)};
        r.forward = {getFloat(in + 8), getFloat(in + 12)};
        r.backward = {getFloat(in + 16), getFloat(in + 20)};
        r.flags = in[24] & 0x0f;
        // The reference list is not archived but rebuilt from the flags. As k rises, the indexes
        // come out sorted and without duplicates.
        if (r.flags & MCTrackedPositionReference)
            referenceIndexes_.push_back(uint32_t(k));
    }
    // Needs the tracker, the unfiltered zones, the records and the reference list, so it comes
    // after all of them.
    updateActiveZone();
    filterInvalidZones();
}
