/*
 * Renders a filter image off screen through GL and hands the pixels on as a QImage. The context
 * and drawer must be set up first, because display() gives empty contents while either is missing.
 * setImage() only stores the image and marks the layer; display() does the GL work later, keeping
 * its target between draws.
 */
#define GL_GLEXT_PROTOTYPES
#include "Sources/MCOpenGLLayer.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <QImage>

#include "Ostrel/EXGLPixelFormats.h"
#include "Sources/MCRenderer.h"
#include "platform/Log.h"

MCOpenGLLayer::~MCOpenGLLayer() {
    drawer_.reset();
    target_.reset();
}

void MCOpenGLLayer::setupContextWithParentContext(const plat::GLContext* parent) {
    auto format = plat::GLPixelFormat::create(
        {plat::kGLPFANoRecovery, plat::kGLPFAColorSize, 24, plat::kGLPFAAlphaSize, 8, plat::kGLPFADepthSize, 32, 0});
    // A missing format is only logged here; the context check below decides whether setup goes on.
    if (!format) plat::log("CGLChoosePixelFormat Error: %d", 10000);
    context_ = plat::GLContext::create(format, parent);
    if (!context_) {
        plat::log("CGLCreateContext Error: %d", 10002);
        return;
    }
    std::string error;
    drawer_ = plat::CompositionRenderer::create(mc_drawImageComposition(), context_, &error);
    if (!drawer_) plat::log("MCOpenGLLayer: %s", error.c_str());
}

void MCOpenGLLayer::setImage(const plat::FilterImage& image) {
    if (image == image_) return;
    image_ = image;
    setNeedsDisplay();
}

void MCOpenGLLayer::display() {
    plat::Layer::display();
    // A null image becomes a zero rectangle, so the isEmpty() test below covers it.
    plat::Rect extent = image_.isNull() ? plat::Rect{} : image_.extent();
    if (!context_ || !drawer_ || extent.isEmpty() || extent.isInfinite()) {
        setContents(QImage());
        return;
    }
    int width = int(extent.width), height = int(extent.height);
    plat::GLScopedCurrent scope(*context_);
    if (!scope.ok()) return;
    // Made only once the context is current, and again only when the pixel size changes.
    if (!target_ || target_->width() != width || target_->height() != height)
        target_ = plat::GLTextureTarget::create(width, height);
    if (!target_) return;
    target_->bind();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    drawer_->setValue("inputImage", QVariant::fromValue(image_));
    drawer_->render(0);
    // Little-endian ARGB32 words are the bytes B, G, R, A; GL's first row is the bottom one.
    QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Counted in pixels, not bytes: a 2560-byte line gives 640.
    glPixelStorei(GL_PACK_ROW_LENGTH, int(picture.bytesPerLine() / 4));
    glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, picture.bits());
    // Pack state outlives this call in the context, so the row length returns to its default.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    setContents(picture.mirrored());
}
