#include <gtest/gtest.h>

#include <cstdlib>

#include "Ostrel/EXGLPixelFormats.h"
#include "platform/GLOffscreenBuffer.h"

using namespace plat;

TEST(GLPixelFormats, PresetsGiveContextsExceptFullScreen) {
    unsetenv("DISPLAY");
    EXPECT_EQ(ex_acceleratedDoublePixelFormatAttributes(),
              (std::vector<int>{72, 8, 24, 11, 8, 12, 32, 5, 0}));
    EXPECT_EQ(ex_softwarePixelFormatAttributes(),
              (std::vector<int>{8, 24, 11, 8, 12, 32, 74, 70, 0x20200, 53, 0}));
    struct Case {
        const char* name;
        std::shared_ptr<GLPixelFormat> format;
        bool floatColor;
        int depth;
    } cases[] = {
        {"accelerated", ex_acceleratedPixelFormat(), false, 32},
        {"accelerated double", ex_acceleratedDoublePixelFormat(), false, 32},
        {"accelerated float", ex_acceleratedFloat32PixelFormat(), true, 0},
        {"software", ex_softwarePixelFormat(), false, 32},
        {"software float", ex_softwareFloatPixelFormat(), true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.format);
        EXPECT_EQ(c.format->floatColor(), c.floatColor);
        EXPECT_EQ(c.format->depthSize(), c.depth);
        auto context = GLContext::create(c.format);
        ASSERT_TRUE(context);
        EXPECT_TRUE(GLOffscreenBuffer::create(context, 8, 8));
    }
    EXPECT_EQ(ex_softwareFloatPixelFormat()->colorInternalFormat(), GLenum(GL_RGBA32F));
    EXPECT_EQ(ex_acceleratedFloat32PixelFormat()->colorInternalFormat(), GLenum(GL_RGBA16F));
    EXPECT_EQ(ex_fullscreenPixelFormat(), nullptr);  // no display to fill
}
