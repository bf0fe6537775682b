/*
 * Renders a composition into an offscreen buffer and hands the pixels back as a bitmap. The
 * factory builds context, buffer and renderer in that order, since the later two are made from the
 * context, and returns null at the first that fails. Each picture then goes through the scratch
 * buffer, whose rows are padded, before it is copied into a tightly packed bitmap.
 */
#define GL_GLEXT_PROTOTYPES
#include "Ostrel/EXCompositionRenderer.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>

#include "platform/CompositionRenderer.h"
#include "platform/GLContext.h"
#include "platform/GLOffscreenBuffer.h"
#include "platform/Log.h"

std::unique_ptr<EXCompositionRenderer> EXCompositionRenderer::create(const std::string& path, uint32_t pixelsWide,
                                                                     uint32_t pixelsHigh, std::string* failure) {
    auto format = plat::GLPixelFormat::create(
        {plat::kGLPFANoRecovery, plat::kGLPFAAccelerated, plat::kGLPFADepthSize, 24, 0});
    if (path.empty() || pixelsWide < 16 || pixelsHigh < 16) return nullptr;
    std::unique_ptr<EXCompositionRenderer> r(new EXCompositionRenderer);
    r->width_ = int(pixelsWide);
    r->height_ = int(pixelsHigh);
    r->context_ = plat::GLContext::create(format);
    if (!r->context_) {
        plat::log("Cannot create OpenGL context");
        return nullptr;
    }
    r->buffer_ = plat::GLOffscreenBuffer::create(r->context_, r->width_, r->height_);
    if (!r->buffer_) {
        plat::log("Cannot create OpenGL pixel buffer");
        return nullptr;
    }
    std::string error;
    r->renderer_ = plat::CompositionRenderer::create(path, r->context_, &error);
    if (!r->renderer_) {
        plat::log("Could not open composition: %s (%s)", path.c_str(), error.c_str());
        plat::log("Cannot create QCRenderer");
        plat::log("Cannot create QCRenderer2");
        if (failure) *failure = error;
        return nullptr;
    }
    // Width 100 gives 400 bytes of pixels, padded to 448.
    r->rowBytes_ = rowBytesForWidth(pixelsWide);
    r->scratch_.resize(size_t(r->rowBytes_) * pixelsHigh);
    return r;
}

EXCompositionRenderer::~EXCompositionRenderer() {
    // Renderer and buffer go while context_ is still held, because members are destroyed only
    // after this body.
    renderer_.reset();
    buffer_.reset();
}

bool EXCompositionRenderer::setValue(const std::string& key, const QVariant& value) {
    return renderer_->setValue(key, value);
}

plat::BitmapRef EXCompositionRenderer::bitmapImageForTime(double time) {
    plat::GLScopedCurrent scope(*context_);
    if (!scope.ok()) return nullptr;
    buffer_->bind();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (!renderer_->render(time)) return nullptr;
    GLint packRowLength = 0, packAlignment = 0;
    glGetIntegerv(GL_PACK_ROW_LENGTH, &packRowLength);
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    // GL counts the pack row length in pixels, so 448 bytes become 112. The previous pack values
    // are put back after the read, as the composition draws in the same context.
    glPixelStorei(GL_PACK_ROW_LENGTH, GLint(rowBytes_ / 4));
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // BGRA with 8_8_8_8 puts the bytes A, R, G, B in memory on this little-endian machine.
    glReadPixels(0, 0, width_, height_, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, scratch_.data());
    glPixelStorei(GL_PACK_ROW_LENGTH, packRowLength);
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    // GL keeps an error flag until it is read, so an unread error from the clear or the
    // composition's drawing also gives null here.
    if (glGetError() != GL_NO_ERROR) return nullptr;
    // Rows here are width * 4 bytes, without the scratch padding, so the copy below goes row by
    // row with two different strides.
    auto bitmap = plat::Bitmap::create(plat::BitmapLayout::argb8(width_, height_, size_t(width_) * 4));
    if (!bitmap) return nullptr;
    // GL counts rows from the bottom, bitmaps from the top.
    for (int i = 0; i < height_; ++i)
        std::memcpy(bitmap->bitmapData() + size_t(height_ - 1 - i) * size_t(width_) * 4,
                    scratch_.data() + size_t(i) * rowBytes_, size_t(width_) * 4);
    return bitmap;
}
