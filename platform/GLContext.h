// Headless OpenGL contexts on EGL (Mesa's surfaceless platform: no X server, no window), in
// place of the platform's OpenGL contexts and pixel formats.  Every context speaks the
// desktop OpenGL compatibility profile.  A context has no window-system framebuffer: it
// draws into an offscreen buffer (GLOffscreenBuffer.h) bound to it.
//
// "Calling through a context's own function table without making it current" becomes
// GLScopedCurrent: make the context current for a block, then restore whatever was current.
//
// Threads: a context is current on at most one thread at a time (EGL's rule); callers use one
// context from one thread at a time.  Creation and destruction may happen on any thread.
#pragma once

#include <EGL/egl.h>
#include <GL/gl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// Pixel-format attribute codes as stored in attribute lists (a list ends with 0).  Codes
// marked (value) are followed by one integer.
enum GLPixelFormatAttribute : int {
    kGLPFADoubleBuffer = 5,
    kGLPFAColorSize = 8,    // (value) bits of red + green + blue, or of all four for float
    kGLPFAAlphaSize = 11,   // (value)
    kGLPFADepthSize = 12,   // (value)
    kGLPFAStencilSize = 13, // (value)
    kGLPFAOffScreen = 53,
    kGLPFAFullScreen = 54,
    kGLPFAColorFloat = 58,
    kGLPFARendererID = 70,  // (value)
    kGLPFANoRecovery = 72,
    kGLPFAAccelerated = 73,
    kGLPFAClosestPolicy = 74,
    kGLPFAScreenMask = 84,  // (value)
};
// The generic software renderer's identifier.
inline constexpr int kGLRendererGenericFloatID = 0x20200;

class GLPixelFormat {
public:
    // A format from an attribute list (ended by 0 or by the end of the vector).  Returns null
    // for an unknown attribute code, a missing value, a full-screen request (there is no
    // display here) or when no EGL configuration fits.  Colour and depth sizes are minimums;
    // double buffering, acceleration, recovery and renderer choices have no meaning off
    // screen and are kept only as given.
    static std::shared_ptr<GLPixelFormat> create(const std::vector<int>& attributes);

    // --- set at construction, read anywhere
    const std::vector<int>& attributes() const { return attributes_; }
    int colorSize() const { return colorSize_; }
    int alphaSize() const { return alphaSize_; }
    int depthSize() const { return depthSize_; }
    bool floatColor() const { return floatColor_; }
    bool doubleBuffer() const { return doubleBuffer_; }
    EGLConfig config() const { return config_; }
    // The internal format offscreen buffers of this format use (GL_RGBA8, GL_RGBA16F or
    // GL_RGBA32F).
    GLenum colorInternalFormat() const;

private:
    GLPixelFormat() = default;
    std::vector<int> attributes_;
    int colorSize_ = 24, alphaSize_ = 8, depthSize_ = 0;
    bool floatColor_ = false, doubleBuffer_ = false;
    EGLConfig config_ = nullptr;
};

class GLContext {
public:
    // A new context of `format` (a plain 8-bit RGBA format when null).  With `shareWith`,
    // the new context joins its share group: textures, buffers, shaders and renderbuffers
    // made in one are seen by all (framebuffer objects are not shared).  Returns null when
    // EGL or the context cannot be made (the reason is logged).
    static std::shared_ptr<GLContext> create(std::shared_ptr<const GLPixelFormat> format = nullptr,
                                             const GLContext* shareWith = nullptr);
    ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    // Makes this context current on the calling thread (no surface).  False on failure.
    bool makeCurrent();
    // Leaves the calling thread without a current context.
    static void clearCurrent();
    // The context current on the calling thread (made current by this class), or null.
    static GLContext* current();

    // --- set at construction, read anywhere
    EGLContext handle() const { return context_; }
    const std::shared_ptr<const GLPixelFormat>& pixelFormat() const { return format_; }
    // Contexts of one share group have the same group id.
    const std::shared_ptr<void>& shareGroup() const { return shareGroup_; }
    bool sharesWith(const GLContext& other) const { return shareGroup_ == other.shareGroup_; }

    // The driver's limit for texture width and height (asked once, through the context).
    GLint maxTextureSize();
    // "GL_VERSION | GL_RENDERER" of the context.
    std::string description();
    // The program kept under `key` for the life of the context: made by `make` (with this
    // context current, as the caller has it) the first time it is asked for.  A `make` that
    // gives 0 (a driver without the language it needs) is not called again.
    GLuint program(const std::string& key, const std::function<GLuint()>& make);

    // The process-wide EGL display (surfaceless); EGL_NO_DISPLAY when it cannot be opened.
    static EGLDisplay display();

private:
    GLContext() = default;
    EGLContext context_ = EGL_NO_CONTEXT;
    std::shared_ptr<const GLPixelFormat> format_;
    std::shared_ptr<void> shareGroup_;
    GLint maxTextureSize_ = 0;
    std::map<std::string, GLuint> programs_;
};

// Makes a context current for the life of the object and then restores the context (and
// surfaces) that were current before on this thread.
class GLScopedCurrent {
public:
    explicit GLScopedCurrent(GLContext& context);
    ~GLScopedCurrent();
    GLScopedCurrent(const GLScopedCurrent&) = delete;
    GLScopedCurrent& operator=(const GLScopedCurrent&) = delete;
    // False when the context could not be made current (nothing should be drawn).
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool changed_ = false;
    EGLDisplay display_;
    EGLSurface draw_, read_;
    EGLContext context_;
    GLContext* previous_;
};

}  // namespace plat
