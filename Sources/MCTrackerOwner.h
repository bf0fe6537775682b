// MCTrackerOwner: what the tracker and its probes need from the object that owns them (the
// document), handed to the tracker with setOwner when the owner wires it.  Main thread only.
// This base is the answer of a tracker without an owner: no undo, the frame source's time,
// nothing announced.
#pragma once

#include "Ostrel/EXTimeValue.h"

class MCMovieProbe;
class MCMovieTracker;
namespace plat {
class UndoManager;
}

class MCTrackerOwner {
public:
    virtual ~MCTrackerOwner() = default;
    // Where probe insertions and removals record their inverse (null: nowhere).
    virtual plat::UndoManager* trackerUndoManager() const { return nullptr; }
    // The time the key-frame navigation starts from.
    virtual EXTimeValue trackerInputTime(const MCMovieTracker& tracker) const;
    // The tracker's content changed (the owner marks itself edited).
    virtual void trackerDidChange() {}
    // The progress of a run, from 0 to 1.
    virtual void trackerProgress(double) {}
    // A run step moved the probes (null: any of them).
    virtual void trackerProbesMoved(MCMovieProbe*) {}
    // A probe's selection mask settings changed.
    virtual void trackerProbeMaskChanged(MCMovieProbe*) {}
};
