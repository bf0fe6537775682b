/*
 * Exercises OpenGL through EGL without a display: pixel formats, contexts, share groups, offscreen
 * drawing and the scoped switch of the current context. Each drawing test creates a context, makes
 * it current through GLScopedCurrent, issues raw GL calls and reads the pixels back. The current
 * context belongs to a thread, so tests that look at it clear it first and last, or do their work
 * on a fresh thread. This macro must come before the GL headers, which otherwise leave out the
 * prototypes of newer functions such as glClampColor.
 */
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/GLContext.h"
#include "platform/GLOffscreenBuffer.h"

#include "TestSupport.h"

using namespace plat;

namespace {

// GL must work with no X server: forget any display before EGL opens.
std::shared_ptr<GLContext> headlessContext(const GLContext* share = nullptr, std::vector<int> attributes = {}) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::shared_ptr<GLPixelFormat> format;
    // With no attributes the format stays null and the context is created with its defaults.
    if (!attributes.empty()) format = GLPixelFormat::create(attributes);
    return GLContext::create(format, share);
}

}  // namespace

TEST(GLContext, DrawsIntoAnOffscreenBufferAndReadsBackARGB) {
    // The list holds attribute and value pairs and ends with 0.
    auto context = headlessContext(nullptr, {kGLPFAColorSize, 24, kGLPFAAlphaSize, 8, kGLPFADepthSize, 32, 0});
    ASSERT_TRUE(context);
    // The quad below uses matrix modes and glRectf, which exist only in a compatibility context.
    EXPECT_NE(context->description().find("Compatibility Profile"), std::string::npos) << context->description();
    auto buffer = GLOffscreenBuffer::create(context, 4, 3);
    ASSERT_TRUE(buffer);

    GLScopedCurrent scope(*context);
    ASSERT_TRUE(scope.ok());
    GLint viewport[4];
    // The viewport already matches the 4 x 3 buffer, so drawing can start without setting it.
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 4);
    EXPECT_EQ(viewport[3], 3);
    // Clear to (r 0.2, g 0.4, b 0.6, a 1), then paint the bottom-left pixel (GL's row 0) red.
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    // Clears obey the scissor box, so the second clear touches one pixel only. Alpha 0.5 becomes
    // 127.5 of 255 and is stored as 128.
    glScissor(0, 0, 1, 1);
    glClearColor(1, 0, 0, 0.5f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    // A quad drawn with the fixed pipeline over the top-right pixel, green.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // One unit per pixel, so the rectangle from (3, 2) to (4, 3) covers exactly one pixel.
    glOrtho(0, 4, 0, 3, -1, 1);
    glColor4f(0, 1, 0, 1);
    glRectf(3, 2, 4, 3);
    glFinish();

    std::vector<uint8_t> argb(4 * 3 * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // This format packs blue into the highest byte of a 32-bit word and alpha into the lowest; on
    // a little-endian machine the bytes in memory then run A, R, G, B.
    glReadPixels(0, 0, 4, 3, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, argb.data());
    // GL keeps an error until it is read, so this one check also covers the drawing calls above.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    auto at = [&](int x, int glRow) { return std::vector<uint8_t>(&argb[(glRow * 4 + x) * 4], &argb[(glRow * 4 + x) * 4 + 4]); };
    EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{128, 255, 0, 0}));  // bytes A,R,G,B
    EXPECT_EQ(at(1, 0), (std::vector<uint8_t>{255, 51, 102, 153}));
    EXPECT_EQ(at(3, 2), (std::vector<uint8_t>{255, 0, 255, 0}));
}

TEST(GLContext, ShareGroupSeesOneTexture) {
    auto first = headlessContext();
    ASSERT_TRUE(first);
    auto second = headlessContext(first.get());
    auto stranger = headlessContext();
    ASSERT_TRUE(second && stranger);
    EXPECT_TRUE(first->sharesWith(*second));
    EXPECT_FALSE(first->sharesWith(*stranger));

    GLuint texture = 0;
    const uint8_t texels[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    {
        GLScopedCurrent scope(*first);
        ASSERT_TRUE(scope.ok());
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 2, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels);
        // The upload has to be complete before another context reads the texture.
        glFinish();
    }
    {
        GLScopedCurrent scope(*second);
        ASSERT_TRUE(scope.ok());
        // Texture names belong to the share group. The name counts as a texture because the first
        // context has already bound it.
        EXPECT_TRUE(glIsTexture(texture));
        uint8_t back[8] = {};
        glBindTexture(GL_TEXTURE_RECTANGLE, texture);
        glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, back);
        EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(texels, texels + 8));
    }
    {
        GLScopedCurrent scope(*stranger);
        EXPECT_FALSE(glIsTexture(texture));
    }
}

TEST(GLContext, ScopedCurrentRestoresThePreviousContext) {
    auto outer = headlessContext();
    auto inner = headlessContext();
    ASSERT_TRUE(outer && inner);
    // Start from a known state: no context is current, so the first scope must restore exactly
    // that.
    GLContext::clearCurrent();
    {
        GLScopedCurrent a(*inner);
        EXPECT_EQ(GLContext::current(), inner.get());
    }
    EXPECT_EQ(GLContext::current(), nullptr);
    ASSERT_TRUE(outer->makeCurrent());
    {
        GLScopedCurrent a(*inner);
        // Asks EGL as well, so the class's own record and the real state cannot drift apart
        // unnoticed.
        EXPECT_EQ(eglGetCurrentContext(), inner->handle());
        {
            GLScopedCurrent b(*inner);  // already current: nothing changes
            EXPECT_EQ(GLContext::current(), inner.get());
        }
        // The inner scope must not release the context when it ends, since the outer one is still
        // using it.
        EXPECT_EQ(GLContext::current(), inner.get());
    }
    EXPECT_EQ(GLContext::current(), outer.get());
    EXPECT_EQ(eglGetCurrentContext(), outer->handle());
    GLContext::clearCurrent();
}

TEST(GLContext, ContextsWorkOnWorkerThreads) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    // A context can be current on only one thread at a time, so this thread must not be holding it
    // when the worker takes it.
    auto buffer = GLOffscreenBuffer::create(context, 2, 2);
    ASSERT_TRUE(buffer);
    uint8_t pixel[4] = {};
    bool current = false, restored = false;
    std::thread worker([&] {
        {
            GLScopedCurrent scope(*context);
            current = scope.ok() && GLContext::current() == context.get();
            glClearColor(0, 0, 1, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            glReadPixels(0, 0, 1, 1, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, pixel);
        }
        // Checked on the worker itself, because the current context is kept per thread.
        restored = GLContext::current() == nullptr && eglGetCurrentContext() == EGL_NO_CONTEXT;
    });
    tarvix_test::blockingWait("the worker thread's drawing to end", [&] { worker.join(); });
    // The worker only records its results; they are read here, after the join, which guarantees
    // that its writes are visible.
    EXPECT_TRUE(current);
    EXPECT_TRUE(restored);
    EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
}

TEST(GLContext, PixelFormatsRefuseWhatCannotExistHeadless) {
    // Called for its side effect: the display variables must be gone before a pixel format is the
    // first thing to open EGL.
    headlessContext();
    EXPECT_EQ(GLPixelFormat::create({kGLPFAFullScreen, kGLPFAColorSize, 24, 0}), nullptr);
    EXPECT_EQ(GLPixelFormat::create({999, 0}), nullptr);           // unknown attribute
    EXPECT_EQ(GLPixelFormat::create({kGLPFAColorSize}), nullptr);  // value missing
    // 128 bits of colour are four channels of 32 bits, hence the RGBA32F format below.
    auto floats = GLPixelFormat::create({kGLPFAColorFloat, kGLPFAColorSize, 128, kGLPFAOffScreen, 0});
    ASSERT_TRUE(floats);
    EXPECT_EQ(floats->colorInternalFormat(), GLenum(GL_RGBA32F));
    auto context = GLContext::create(floats);
    ASSERT_TRUE(context);
    auto buffer = GLOffscreenBuffer::create(context, 2, 2);
    ASSERT_TRUE(buffer);
    GLScopedCurrent scope(*context);
    // Turns off clamping on read, so that 2.5 and -1 are not cut to 0..1 on their way back.
    glClampColor(GL_CLAMP_READ_COLOR, GL_FALSE);
    glClearColor(2.5f, -1.0f, 0.25f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    float pixel[4];
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, pixel);
    EXPECT_FLOAT_EQ(pixel[0], 2.5f);  // float buffers keep values beyond 0..1
    EXPECT_FLOAT_EQ(pixel[1], -1.0f);
    // A zero side and a side one past the context's limit both give a null buffer.
    EXPECT_EQ(GLOffscreenBuffer::create(context, 0, 5), nullptr);
    EXPECT_EQ(GLOffscreenBuffer::create(context, context->maxTextureSize() + 1, 5), nullptr);
}
