// MCMovieProbe: one point of the picture followed through the movie.
//
// It keeps one MCTrackedPosition per frame of its tracker's movie timebase and the sorted list
// of reference frames where the user placed it by hand.  Around the references it keeps timed
// booleans: which frames still have to be tracked forward and backward (unfiltered: not yet
// covered; filtered: covered next, restricted to the active zone and to ranges that have a
// starting point in their own scene), and the active zone (the scenes that hold at least one reference).  A frame k
// is marked by YES on [time of k, time of k+1).
//
// Time arguments are snapped to the frame at or before them.  A time whose frame is not in the
// timebase (or a probe without a tracker timebase) throws EXException(NSInvalidArgumentException,
// empty reason), except in trackedPositionAtTime, which answers (0, 0).  Nothing is changed
// before a throw.
//
// Archived under the class name "MCMovieProbe"; the records travel as 25 bytes per frame
// (six big-endian 32-bit floats, then the flag bits 1, 2, 4, 8).
//
// Threads: main thread only (tracking results arrive through the tracker's main-thread steps).
#pragma once

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTimeValue.h"
#include "Sources/MCTrackedPosition.h"
#include "platform/FilterImage.h"
#include "platform/KeyedArchive.h"

#include <QObject>

#include <memory>
#include <string>
#include <vector>

class EXTime;
class EXTimeRange;
class EXTimebase;
class EXTimedBoolean;
class MCMovieTracker;

class MCMovieProbe : public QObject, public plat::Codable {
    Q_OBJECT
public:
    // Empty records, selection weights (0.8, 0.3, 0.3) and distance 100, every zone NO.
    MCMovieProbe();
    ~MCMovieProbe() override;

    // --- identity and links
    const std::string& name() const { return *name_; }
    void setName(const std::string& name) { name_ = ex_sharedString(name); }
    MCMovieTracker* tracker() const { return tracker_; }
    // Stores the back pointer; a change to a tracker sizes the records to its frame count
    // (existing records kept, new ones zero; references untouched).
    void setTracker(MCMovieTracker* tracker);
    // The tracker's movie timebase; null without a tracker.
    std::shared_ptr<EXTimebase> timebase() const;
    // Number of frame records.
    size_t recordCount() const { return positions_.size(); }
    const MCTrackedPosition& record(size_t index) const { return positions_.at(index); }
    const std::vector<uint32_t>& referenceIndexes() const { return referenceIndexes_; }

    // --- references (key frames)
    void setReferencePosition_atTime(MCPoint p, EXTimeValue t);
    // Throws NSInvalidArgumentException when k lies beyond the records.
    void setReferencePosition_atTimeIndex(MCPoint p, uint32_t k);
    // Makes the current (interpolated) position at t a reference at t.
    void setReferenceAtTime(EXTimeValue t);
    void removeReferenceAtTime(EXTimeValue t);
    std::vector<std::shared_ptr<EXTime>> referenceTimes() const;
    std::vector<EXTimeValue> referenceTimeValues() const;
    bool isReferencePositionAtTime(EXTimeValue t) const;

    // --- tracking results
    void setTrackedPosition_atTime(MCPoint p, EXTimeValue t, bool forward);
    // Throws NSInvalidArgumentException beyond the records or on a reference frame.
    void setTrackedPosition_atTimeIndex(MCPoint p, uint32_t k, bool forward);
    // Throw NSRangeException beyond the records.
    MCPoint trackedPositionAtTimeIndex(uint32_t k) const;
    MCPoint trackedPositionAtTimeIndex(uint32_t k, bool forward) const;
    MCPoint trackedPositionAtTime(EXTimeValue t, bool forward) const;
    // The position at any time: frame positions interpolated linearly between frames, the
    // nearest reference where a frame has no result, (0, 0) without any reference.
    MCPoint trackedPositionAtTime(EXTimeValue t) const;
    bool isTrackedPositionAtTime(EXTimeValue t) const;
    bool isTrackedPositionAtTime(EXTimeValue t, bool forward) const;

    // --- zones
    const std::shared_ptr<EXTimedBoolean>& forwardInvalidZone() const { return forwardInvalidZone_; }
    const std::shared_ptr<EXTimedBoolean>& backwardInvalidZone() const { return backwardInvalidZone_; }
    const std::shared_ptr<EXTimedBoolean>& unfilteredForwardInvalidZone() const { return unfilteredForwardInvalidZone_; }
    const std::shared_ptr<EXTimedBoolean>& unfilteredBackwardInvalidZone() const { return unfilteredBackwardInvalidZone_; }
    const std::shared_ptr<EXTimedBoolean>& activeZone() const { return activeZone_; }
    // Marks the frames between k and its neighbouring references for tracking.  Throws
    // NSInvalidArgumentException when k is not a reference.
    void invalidateReferenceZonesAtTimeIndex(uint32_t k);
    void validateForwardTime(EXTimeValue t);
    void validateBackwardTime(EXTimeValue t);
    // Marks everything around every reference for tracking and forgets every merged result
    // (stored points stay).
    void invalidateWholeTracking();
    void validateWholeTracking() {}
    void updateActiveZone();
    void filterInvalidZones();

    // --- dragging
    void savePositionAtTime(EXTimeValue t);
    void setOffsetFromSavedPosition_atTime(MCPoint offset, EXTimeValue t);

    // --- selection mask: setters post MCProbeMaskChangedNotification on the tracker's document
    // when the value changes (NaN always counts as a change).
    double selH() const { return selH_; }
    double selS() const { return selS_; }
    double selL() const { return selL_; }
    double selDist() const { return selDist_; }
    void setSelH(double v);
    void setSelS(double v);
    void setSelL(double v);
    void setSelDist(double v);
    // The colour-selection mask of the image around the probe's position at t.
    plat::FilterImage maskForInputImage(const plat::FilterImage& image, EXTimeValue t) const;

    // --- archiving.  Decoding throws "MCMovieProbe encoding mismatch" (empty reason) when the
    // record block is not 25 bytes per frame of the tracker's timebase.
    std::string archiveClassName() const override { return "MCMovieProbe"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // Index of the frame at or before t; throws NSInvalidArgumentException when not found.
    uint32_t indexOfTime(EXTimeValue t) const;
    EXTimeValue timeAtIndex(uint32_t k) const;
    void prepareTrackedPositions();
    void updateTrackedPositionFromDirectionsAtTimeIndex(uint32_t k);
    // Position of frame k: its own when it is a reference or merged, else the nearest
    // reference at or before it (the first reference when all lie after), else (0, 0).
    MCPoint positionForIndex(uint32_t k) const;
    // The scenes between the tracker's scene breaks, each begun at its break frame (the whole
    // time line without scene breaks); `starts` (may be null) receives those break frames.
    std::vector<std::shared_ptr<EXTimeRange>> scenes(std::vector<EXTimeValue>* starts) const;
    bool setSelection(double& field, double value);
    void postMaskChanged();

    // --- main thread only
    MCMovieTracker* tracker_ = nullptr;  // non-owning
    std::vector<MCTrackedPosition> positions_;
    std::vector<uint32_t> referenceIndexes_;  // ascending, no duplicates
    MCPoint savedPosition_;
    EXSharedString name_ = ex_emptySharedString();  // the archive's own string when read from one
    std::shared_ptr<EXTimedBoolean> forwardInvalidZone_;
    std::shared_ptr<EXTimedBoolean> unfilteredForwardInvalidZone_;
    std::shared_ptr<EXTimedBoolean> backwardInvalidZone_;
    std::shared_ptr<EXTimedBoolean> unfilteredBackwardInvalidZone_;
    std::shared_ptr<EXTimedBoolean> activeZone_;
    double selH_ = 0.8;
    double selS_ = 0.3;
    double selL_ = 0.3;
    double selDist_ = 100.0;
};

using MCMovieProbePtr = std::shared_ptr<MCMovieProbe>;
