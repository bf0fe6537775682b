// The stabiliser's preview in stabilise mode: the stabilised picture at full size and, while the
// movie is shown stabilised, a small inset of the unstabilised picture near one corner in which
// a magenta square marks where the stabilised window lies in the unstabilised frame.
//
// The document owns one (MCDocument::stabilizerPreview); the document window inserts
// overlayLayer() into its canvas, feeds the current picture (setInputImage, setInputTime), sets
// the inset's corner (setReferencePosition) and asks for updateOverlayContent and
// updateOverlayLayer.
//
// Layers: the root (overlayLayer), the source layer (the inset, white border) and the
// destination layer (the full picture), both picture layers on GL contexts shared with the
// compositor's; the focus square (a sublayer of the source layer) and its marker, made at the
// first layout.
//
// Main thread only.
#pragma once

#include "Ostrel/EXTimeValue.h"
#include "Sources/MCOpenGLLayer.h"
#include "platform/FilterImage.h"
#include "platform/GLContext.h"
#include "platform/Layer.h"

#include <memory>

class MCDocument;

class MCStabilizerPreviewLayers {
public:
    explicit MCStabilizerPreviewLayers(MCDocument* document) : document_(document) {}

    const plat::FilterImage& inputImage() const { return inputImage_; }
    void setInputImage(const plat::FilterImage& image) { inputImage_ = image; }
    EXTimeValue inputTime() const { return inputTime_; }
    void setInputTime(EXTimeValue t) { inputTime_ = t; }
    const std::shared_ptr<plat::GLContext>& parentContext() const { return parentContext_; }
    void setParentContext(std::shared_ptr<plat::GLContext> context) { parentContext_ = std::move(context); }
    // The inset's corner: 0 top left, 1 bottom left, 2 bottom right, 3 top right.
    int referencePosition() const { return referencePosition_; }
    void setReferencePosition(int corner) { referencePosition_ = corner; }

    // Makes the layers (once; after parentContext is set).
    void setupLayers();
    void setupOverlayLayer();
    void setupSourceAndDestinationLayers();
    // The inset shows the input picture; the full picture shows it stabilised when the
    // document shows the movie stabilised.
    void updateOverlayContent();
    // Lays the tree out for the frame source's current frame; nothing without a movie.  Throws
    // EXException (NSInvalidArgumentException) when the current time is no frame of the movie.
    void updateOverlayLayer();

    const plat::LayerRef& overlayLayer() const { return overlayLayer_; }
    const std::shared_ptr<MCOpenGLLayer>& sourceLayer() const { return sourceLayer_; }
    const std::shared_ptr<MCOpenGLLayer>& destinationLayer() const { return destinationLayer_; }
    const plat::LayerRef& focusLayer() const { return focusLayer_; }
    const plat::LayerRef& focusMarker() const { return focusMarker_; }
    // The stabilised picture of the input (the stabiliser's rendering).
    plat::FilterImage stabilizedImage() const;

private:
    MCDocument* document_;  // the owner
    plat::FilterImage inputImage_;
    EXTimeValue inputTime_{};
    std::shared_ptr<plat::GLContext> parentContext_;
    int referencePosition_ = 0;
    plat::LayerRef overlayLayer_;
    std::shared_ptr<MCOpenGLLayer> sourceLayer_, destinationLayer_;
    plat::LayerRef focusLayer_, focusMarker_;
};
