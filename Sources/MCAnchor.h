// MCAnchor: ties one effect composition to one probe.  The enabled anchors of an effect are
// the point pairs its reference frame is fitted from at every time: the anchor's stored
// position (normalised coordinates: origin at the picture's centre, one unit half the picture's
// width) onto its probe's position at that time.
//
// Archived under the class name "MCAnchor": "EX_active" (bool), "EX_probe" (conditional: a probe
// archived by the tracker; absent gives a null probe), "EX_position" (the point as the text
// "{x, y}").
//
// Threads: main thread only.
#pragma once

#include "Sources/MCTrackedPosition.h"
#include "platform/KeyedArchive.h"

#include <memory>
#include <string>

class MCMovieProbe;

// What an anchor tells the effect that owns it.  The effect composition implements it.
class MCAnchorOwner {
public:
    virtual ~MCAnchorOwner() = default;
    // An anchor was switched on or off: the effect's fit at the start of the movie changes.
    virtual void updateInitialReferenceFrame() = 0;
    // Something the effect draws from changed.
    virtual void didChange() = 0;
};

class MCAnchor : public plat::Codable {
public:
    // Inactive, at (0, 0), no probe, no composition (the fresh object decoding fills).
    MCAnchor() = default;
    ~MCAnchor() override = default;

    // A new inactive anchor holding the probe, at (0, 0), without composition.
    static std::shared_ptr<MCAnchor> anchorWithProbe(std::shared_ptr<MCMovieProbe> probe);

    // Non-owning back pointer; the composition sets it when it creates or decodes its anchors.
    void setComposition(MCAnchorOwner* composition) { composition_ = composition; }
    MCAnchorOwner* composition() const { return composition_; }

    const std::shared_ptr<MCMovieProbe>& probe() const { return probe_; }
    void setProbe(std::shared_ptr<MCMovieProbe> probe) { probe_ = std::move(probe); }
    // The probe's name; empty without a probe.
    std::string name() const;

    MCPoint position() const { return position_; }
    // Stores p, then tells the composition didChange.
    void setPosition(MCPoint p);

    bool isEnabled() const { return active_; }
    // Stores b, then tells the composition updateInitialReferenceFrame and didChange (also when
    // the value does not change).
    void setEnabled(bool b);
    // Stores b only (while the composition rebuilds its anchors).
    void setEnabledNoUpdate(bool b) { active_ = b; }

    std::string archiveClassName() const override { return "MCAnchor"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    // An unreadable "EX_position" text reads as (0, 0).
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // --- main thread only
    MCAnchorOwner* composition_ = nullptr;  // non-owning
    bool active_ = false;
    std::shared_ptr<MCMovieProbe> probe_;
    MCPoint position_;
};

using MCAnchorPtr = std::shared_ptr<MCAnchor>;
