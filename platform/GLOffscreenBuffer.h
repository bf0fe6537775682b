// An offscreen drawable for a GL context, in place of a pixel buffer (pbuffer): a framebuffer
// object with a rectangle colour texture (GL_TEXTURE_RECTANGLE, texel coordinates 0..width)
// and, when the context's pixel format asks for depth, a depth renderbuffer.
//
// The framebuffer object belongs to the context that made it (framebuffer objects are not
// shared between contexts); the colour texture is seen by the whole share group.
#pragma once

#include <GL/gl.h>
#include <memory>

#include "platform/GLContext.h"

namespace plat {

class GLOffscreenBuffer {
public:
    // A buffer of width x height on `context` (colour format from its pixel format, depth when
    // the format has a depth size), bound as the context's draw and read framebuffer, with
    // the viewport (0, 0, width, height).  Returns null for a non-positive size, a size above
    // the context's texture limit, or an incomplete framebuffer (logged).
    static std::unique_ptr<GLOffscreenBuffer> create(const std::shared_ptr<GLContext>& context, int width,
                                                     int height);
    // Deletes the GL objects (through the context).
    ~GLOffscreenBuffer();
    GLOffscreenBuffer(const GLOffscreenBuffer&) = delete;
    GLOffscreenBuffer& operator=(const GLOffscreenBuffer&) = delete;

    // Binds the framebuffer and sets the viewport to the whole buffer.  Call with the
    // context current.
    void bind();

    // --- set at construction, read anywhere
    int width() const { return width_; }
    int height() const { return height_; }
    GLuint framebuffer() const { return framebuffer_; }
    GLuint colorTexture() const { return texture_; }  // GL_TEXTURE_RECTANGLE
    const std::shared_ptr<GLContext>& context() const { return context_; }

private:
    GLOffscreenBuffer() = default;
    std::shared_ptr<GLContext> context_;
    int width_ = 0, height_ = 0;
    GLuint framebuffer_ = 0, texture_ = 0, depth_ = 0;
};

}  // namespace plat
