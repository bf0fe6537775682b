// MCOpenGLLayer: a layer that shows one filter image, drawn on a GL context of its own shared
// with a parent context (the document's compositor), and handed to the layer tree as its
// contents picture (GL pictures are read back: the canvas paints with QPainter).
//
// Drawing (display(), called when the layer is marked and painted): clear to transparent, draw
// the image's extent over a viewport of the extent's size with premultiplied blending, read
// back.  Without a context, or without an image, the contents are empty.
//
// Main thread only.
#pragma once

#include "platform/CompositionRenderer.h"
#include "platform/FilterImage.h"
#include "platform/GLContext.h"
#include "platform/Layer.h"

#include <memory>

class MCOpenGLLayer : public plat::Layer {
public:
    static std::shared_ptr<MCOpenGLLayer> create() { return std::shared_ptr<MCOpenGLLayer>(new MCOpenGLLayer); }
    ~MCOpenGLLayer() override;

    // Makes the layer's context, shared with `parent` (may be null: a context of its own).
    // A failure is logged ("CGLCreateContext Error: ...") and the layer then shows nothing.
    void setupContextWithParentContext(const plat::GLContext* parent);
    const std::shared_ptr<plat::GLContext>& context() const { return context_; }

    const plat::FilterImage& image() const { return image_; }
    // The same image does nothing; another marks the layer for drawing.
    void setImage(const plat::FilterImage& image);

    void display() override;

private:
    MCOpenGLLayer() = default;
    std::shared_ptr<plat::GLContext> context_;
    std::unique_ptr<plat::GLTextureTarget> target_;
    std::unique_ptr<plat::CompositionRenderer> drawer_;
    plat::FilterImage image_;
};
