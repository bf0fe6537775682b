// MCStabilizerOwner: what the stabiliser needs from the object that owns it (the document),
// handed to it with setOwner when the owner wires it.  Main thread only.  This base is the
// answer of a stabiliser without an owner: no scene segment corrects a frame.
#pragma once

#include "Ostrel/EXTimeValue.h"

#include <QSizeF>

#include <memory>

class MCSceneSegment;

class MCStabilizerOwner {
public:
    virtual ~MCStabilizerOwner() = default;
    // The scene segment holding an input time, whose correction the frame's transform takes
    // (null: none).
    virtual std::shared_ptr<MCSceneSegment> stabilizerSceneSegment(EXTimeValue) const { return nullptr; }
    // The size of the uncropped picture, of which a segment's offsets are fractions.
    virtual QSizeF stabilizerRenderSize() const { return {}; }
};
