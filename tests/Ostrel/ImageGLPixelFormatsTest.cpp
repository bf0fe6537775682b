#include <gtest/gtest.h>

#include <cstdlib>

#include "Ostrel/EXGLPixelFormats.h"
#include "platform/GLOffscreenBuffer.h"

using namespace plat;

// Every preset gives a format that makes a context and an offscreen buffer (the full-screen
// one excepted: there is no display), with the sizes and buffering its list asks for.
TEST(GLPixelFormats, PresetsGiveContextsExceptFullScreen) {
    unsetenv("DISPLAY");
    struct Case {
        const char* name;
        std::shared_ptr<GLPixelFormat> format;
        bool floatColor;
        int color, alpha, depth;
        bool doubleBuffer;
        GLenum internalFormat;
    } cases[] = {
        {"accelerated", ex_acceleratedPixelFormat(), false, 24, 8, 32, false, GL_RGBA8},
        {"accelerated double", ex_acceleratedDoublePixelFormat(), false, 24, 8, 32, true, GL_RGBA8},
        {"accelerated float", ex_acceleratedFloat32PixelFormat(), true, 64, 8, 0, false, GL_RGBA16F},
        {"software", ex_softwarePixelFormat(), false, 24, 8, 32, false, GL_RGBA8},
        {"software float", ex_softwareFloatPixelFormat(), true, 128, 8, 0, false, GL_RGBA32F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.format);
        EXPECT_EQ(c.format->floatColor(), c.floatColor);
        EXPECT_EQ(c.format->colorSize(), c.color);
        EXPECT_EQ(c.format->alphaSize(), c.alpha);
        EXPECT_EQ(c.format->depthSize(), c.depth);
        EXPECT_EQ(c.format->doubleBuffer(), c.doubleBuffer);
        EXPECT_EQ(c.format->colorInternalFormat(), c.internalFormat);
        auto context = GLContext::create(c.format);
        ASSERT_TRUE(context);
        EXPECT_TRUE(GLOffscreenBuffer::create(context, 8, 8));
    }
    EXPECT_EQ(ex_fullscreenPixelFormat(), nullptr);  // no display to fill
}
