/*
 * Builds an offscreen drawing target for a context that has no surface: a framebuffer object with
 * a rectangle texture for colour and, if the pixel format asks for it, a depth renderbuffer.
 * Creation and destruction switch to the owning context themselves and then restore the caller's.
 * Binding does not switch, so the caller must already have that context current.
 */
#define GL_GLEXT_PROTOTYPES
#include "platform/GLOffscreenBuffer.h"

#include <GL/glext.h>

#include "platform/Log.h"

namespace plat {

std::unique_ptr<GLOffscreenBuffer> GLOffscreenBuffer::create(const std::shared_ptr<GLContext>& context, int width,
                                                             int height) {
    if (!context || width <= 0 || height <= 0) return nullptr;
    // The limit reads as 0 when the context cannot be made current, so that failure is also caught
    // here.
    if (width > context->maxTextureSize() || height > context->maxTextureSize()) {
        log("GL: offscreen buffer %dx%d exceeds the texture limit %d", width, height, context->maxTextureSize());
        return nullptr;
    }
    GLScopedCurrent scope(*context);
    if (!scope.ok()) return nullptr;
    std::unique_ptr<GLOffscreenBuffer> b(new GLOffscreenBuffer);
    b->context_ = context;
    b->width_ = width;
    b->height_ = height;

    glGenTextures(1, &b->texture_);
    glBindTexture(GL_TEXTURE_RECTANGLE, b->texture_);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLenum internal = context->pixelFormat()->colorInternalFormat();
    // The null pointer allocates storage without uploading pixels; the contents are undefined
    // until something is drawn or cleared.
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GLint(internal), width, height, 0, GL_RGBA,
                 internal == GL_RGBA8 ? GL_UNSIGNED_BYTE : GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);

    glGenFramebuffers(1, &b->framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, b->framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, b->texture_, 0);
    int depthBits = context->pixelFormat()->depthSize();
    if (depthBits > 0) {
        glGenRenderbuffers(1, &b->depth_);
        glBindRenderbuffer(GL_RENDERBUFFER, b->depth_);
        // Depth is rounded up to a supported size: 16 or 24 bits get 24, and 32 gets 32.
        glRenderbufferStorage(GL_RENDERBUFFER, depthBits > 24 ? GL_DEPTH_COMPONENT32 : GL_DEPTH_COMPONENT24,
                              width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, b->depth_);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        log("GL: offscreen buffer %dx%d incomplete (status 0x%x)", width, height, status);
        return nullptr;  // the destructor deletes what was made
    }
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // The new framebuffer is left bound in its context, ready for drawing without a call to
    // bind().
    glViewport(0, 0, width, height);
    return b;
}

GLOffscreenBuffer::~GLOffscreenBuffer() {
    if (!context_) return;
    // Framebuffer objects are not shared within a share group, so they must be deleted in the
    // context that made them.
    GLScopedCurrent scope(*context_);
    if (!scope.ok()) return;
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    if (GLuint(bound) == framebuffer_) glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (depth_) glDeleteRenderbuffers(1, &depth_);
    if (texture_) glDeleteTextures(1, &texture_);
}

void GLOffscreenBuffer::bind() {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // The viewport belongs to the context, not the framebuffer, so it may still have the size of
    // another buffer.
    glViewport(0, 0, width_, height_);
}

}  // namespace plat
