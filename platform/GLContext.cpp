/*
 * Opens a single surfaceless EGL display for the process, turns attribute lists into EGL
 * configurations, and creates and switches desktop OpenGL contexts built on them. The format comes
 * first, because a context is created from its configuration. Which context is current is known
 * both to EGL and to a per-thread pointer, and the pointer is checked against EGL before it is
 * handed out. Work that needs a particular context runs inside a scoped switch, which changes
 * context only when necessary and puts the earlier one back.
 */
#define GL_GLEXT_PROTOTYPES
#include "platform/GLContext.h"

#include <EGL/eglext.h>
#include <GL/glext.h>

#include <mutex>

#include "platform/Log.h"

namespace plat {

namespace {

// EGL reports only a raw handle, so this pointer leads back to the owning object. It does not keep
// the context alive; the destructor clears it when the dying context is the one recorded on its
// thread.
thread_local GLContext* tCurrent = nullptr;

// EGL keeps the client API per thread (OpenGL ES by default): every thread that makes or asks
// for a current desktop OpenGL context must choose OpenGL first.
void bindOpenGL() { eglBindAPI(EGL_OPENGL_API); }

// Codes whose next list entry is an operand. The parser has to consume that entry with the code,
// or in {8, 24, 0} the 24 would be looked up as a code and the list refused.
bool takesValue(int code) {
    switch (code) {
    case kGLPFAColorSize:
    case kGLPFAAlphaSize:
    case kGLPFADepthSize:
    case kGLPFAStencilSize:
    case kGLPFARendererID:
    case kGLPFAScreenMask: return true;
    default: return false;
    }
}

bool knownFlag(int code) {
    switch (code) {
    case kGLPFADoubleBuffer:
    case kGLPFAOffScreen:
    case kGLPFAFullScreen:
    case kGLPFAColorFloat:
    case kGLPFANoRecovery:
    case kGLPFAAccelerated:
    case kGLPFAClosestPolicy: return true;
    default: return false;
    }
}

}  // namespace

// The static initialiser runs once, even with several threads arriving together. A failure is kept
// as well: later calls return EGL_NO_DISPLAY without trying again.
EGLDisplay GLContext::display() {
    static EGLDisplay display = [] {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!getPlatformDisplay) {
            log("EGL: eglGetPlatformDisplayEXT is missing");
            return EGL_NO_DISPLAY;
        }
        EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
            log("EGL: cannot open the surfaceless display (error 0x%x)", eglGetError());
            return EGL_NO_DISPLAY;
        }
        return d;
    }();
    return display;
}

std::shared_ptr<GLPixelFormat> GLPixelFormat::create(const std::vector<int>& attributes) {
    std::shared_ptr<GLPixelFormat> f(new GLPixelFormat);
    bool colorGiven = false;
    // A 0 ends the list only where a code is expected. A 0 that follows a code with a value is
    // consumed below as that value, so an alpha size of 0 does not cut the list short.
    for (size_t i = 0; i < attributes.size() && attributes[i] != 0; ++i) {
        int code = attributes[i];
        f->attributes_.push_back(code);
        if (takesValue(code)) {
            if (i + 1 >= attributes.size()) return nullptr;
            int value = attributes[++i];
            f->attributes_.push_back(value);
            if (code == kGLPFAColorSize) f->colorSize_ = value, colorGiven = true;
            if (code == kGLPFAAlphaSize) f->alphaSize_ = value;
            if (code == kGLPFADepthSize) f->depthSize_ = value;
        } else if (!knownFlag(code)) {
            return nullptr;
        } else if (code == kGLPFAFullScreen) {
            return nullptr;
        } else if (code == kGLPFAColorFloat) {
            f->floatColor_ = true;
        } else if (code == kGLPFADoubleBuffer) {
            f->doubleBuffer_ = true;
        }
    }
    // The loop stops before the terminator, so it is added back here; the stored list ends with 0
    // even when the caller's vector did not.
    f->attributes_.push_back(0);
    // Four 16-bit components. Without this the default of 24, which counts three fixed-point
    // components, would be reported for a float format.
    if (f->floatColor_ && !colorGiven) f->colorSize_ = 64;

    EGLDisplay d = GLContext::display();
    if (d == EGL_NO_DISPLAY) return nullptr;
    // Fixed-point colour sizes count red, green and blue.  Float sizes count all four; the
    // context's own configuration is half float at most here, and offscreen buffers of a
    // 128-bit format are made 32-bit float (colorInternalFormat).
    int perComponent = f->floatColor_ ? 16 : std::max((f->colorSize_ + 2) / 3, 1);
    // The surface type is left open because contexts here are made current without a surface;
    // EGL's default would demand window support.
    EGLint want[] = {EGL_RED_SIZE, perComponent, EGL_GREEN_SIZE, perComponent, EGL_BLUE_SIZE, perComponent,
                     EGL_ALPHA_SIZE, f->alphaSize_, EGL_DEPTH_SIZE, f->depthSize_,
                     EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE,
                     EGL_COLOR_COMPONENT_TYPE_EXT,
                     f->floatColor_ ? EGL_COLOR_COMPONENT_TYPE_FLOAT_EXT : EGL_COLOR_COMPONENT_TYPE_FIXED_EXT,
                     EGL_NONE};
    EGLint count = 0;
    // EGL can succeed and still match nothing, so the count is tested too.
    if (!eglChooseConfig(d, want, &f->config_, 1, &count) || count < 1) {
        log("EGL: no configuration for colour %d, alpha %d, depth %d%s", f->colorSize_, f->alphaSize_,
            f->depthSize_, f->floatColor_ ? " (float)" : "");
        return nullptr;
    }
    return f;
}

// A float format of 64 bits or fewer gets half floats; 128 gets full floats.
GLenum GLPixelFormat::colorInternalFormat() const {
    if (!floatColor_) return GL_RGBA8;
    return colorSize_ > 64 ? GL_RGBA32F : GL_RGBA16F;
}

std::shared_ptr<GLContext> GLContext::create(std::shared_ptr<const GLPixelFormat> format, const GLContext* shareWith) {
    EGLDisplay d = display();
    if (d == EGL_NO_DISPLAY) return nullptr;
    if (!format) format = GLPixelFormat::create({kGLPFAColorSize, 24, kGLPFAAlphaSize, 8, 0});
    if (!format) return nullptr;
    if (!eglBindAPI(EGL_OPENGL_API)) {
        log("EGL: desktop OpenGL is not available (error 0x%x)", eglGetError());
        return nullptr;
    }
    bindOpenGL();
    EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0,
                           EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                           EGL_NONE};
    EGLContext share = shareWith ? shareWith->context_ : EGL_NO_CONTEXT;
    EGLContext c = eglCreateContext(d, format->config(), share, attributes);
    if (c == EGL_NO_CONTEXT) {
        log("EGL: eglCreateContext failed (error 0x%x)", eglGetError());
        return nullptr;
    }
    std::shared_ptr<GLContext> context(new GLContext);
    context->context_ = c;
    context->format_ = std::move(format);
    // Only the pointer's identity matters, not the integer: contexts sharing objects hold the same
    // pointer, and an unshared context starts a new one.
    context->shareGroup_ = shareWith ? shareWith->shareGroup_ : std::make_shared<int>(0);
    return context;
}

GLContext::~GLContext() {
    bool kept = false;
    // An entry of 0 records a program that could not be made. If there are no others, the context
    // switch is skipped.
    for (const auto& entry : programs_) kept = kept || entry.second != 0;
    if (kept) {
        // Programs are shared by the whole share group, which may outlive this context.
        GLScopedCurrent scope(*this);
        if (scope.ok())
            for (const auto& entry : programs_)
                if (entry.second != 0) glDeleteProgram(entry.second);
    }
    // EGL puts off destroying a context that is still current, so it is released from this thread
    // first.
    if (tCurrent == this) clearCurrent();
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display(), context_);
}

bool GLContext::makeCurrent() {
    bindOpenGL();
    if (!eglMakeCurrent(display(), EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
        log("EGL: eglMakeCurrent failed (error 0x%x)", eglGetError());
        return false;
    }
    // Recorded only after EGL has agreed, so a failed switch leaves the earlier record in place.
    tCurrent = this;
    return true;
}

void GLContext::clearCurrent() {
    bindOpenGL();
    EGLDisplay d = display();
    if (d != EGL_NO_DISPLAY) eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    tCurrent = nullptr;
}

GLContext* GLContext::current() {
    bindOpenGL();
    // A context made current behind our back (another library) is not one of ours.
    if (tCurrent && eglGetCurrentContext() != tCurrent->context_) tCurrent = nullptr;
    return tCurrent;
}

GLint GLContext::maxTextureSize() {
    // Zero means not yet known. If the context cannot be made current, it stays zero, the caller
    // receives 0, and the next call asks again.
    if (maxTextureSize_ == 0) {
        GLScopedCurrent scope(*this);
        if (scope.ok()) glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
    }
    return maxTextureSize_;
}

std::string GLContext::description() {
    GLScopedCurrent scope(*this);
    if (!scope.ok()) return {};
    auto text = [](GLenum name) {
        const GLubyte* s = glGetString(name);
        return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };
    return text(GL_VERSION) + " | " + text(GL_RENDERER);
}

// A result of 0 is stored like any other, which is what stops a second attempt. The key alone
// decides the match: `make` is ignored once its key is present.
GLuint GLContext::program(const std::string& key, const std::function<GLuint()>& make) {
    auto found = programs_.find(key);
    if (found == programs_.end()) found = programs_.emplace(key, make()).first;
    return found->second;
}

// The comma expression selects the OpenGL API before anything is queried, since display_ is the
// first of these members to be initialised and EGL answers for the selected API.
GLScopedCurrent::GLScopedCurrent(GLContext& context)
    : display_((bindOpenGL(), eglGetCurrentDisplay())), draw_(eglGetCurrentSurface(EGL_DRAW)),
      read_(eglGetCurrentSurface(EGL_READ)), context_(eglGetCurrentContext()), previous_(GLContext::current()) {
    if (context_ == context.handle()) {
        ok_ = true;
        return;
    }
    // Set before the attempt, so the destructor restores the earlier state even if the switch
    // fails.
    changed_ = true;
    ok_ = context.makeCurrent();
}

GLScopedCurrent::~GLScopedCurrent() {
    if (!changed_) return;
    if (context_ == EGL_NO_CONTEXT) {
        GLContext::clearCurrent();
        return;
    }
    // Restored directly through EGL because makeCurrent() would drop the saved surfaces, and the
    // earlier context may belong to another library. In that case previous_ is null, and so is the
    // record.
    eglMakeCurrent(display_, draw_, read_, context_);
    tCurrent = previous_;
}

}  // namespace plat
