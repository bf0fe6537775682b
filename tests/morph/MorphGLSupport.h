// A headless GL context with depth, an offscreen framebuffer and a context pool, shared by the
// texture and morph renderer tests.
#pragma once

#include "morph/QMContextPool.h"
#include "platform/Bitmap.h"
#include "platform/GLContext.h"
#include "platform/GLOffscreenBuffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace morphtest {

using Pixel = std::array<uint8_t, 4>;

class GLFixture : public testing::Test {
protected:
    void makeContext(int width, int height) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto format = plat::GLPixelFormat::create(
            {plat::kGLPFAColorSize, 24, plat::kGLPFAAlphaSize, 8, plat::kGLPFADepthSize, 24, 0});
        ASSERT_TRUE(format);
        context = plat::GLContext::create(format);
        ASSERT_TRUE(context);
        buffer = plat::GLOffscreenBuffer::create(context, width, height);
        ASSERT_TRUE(buffer);
        pool = std::make_unique<QMContextPool>();
        pool->addContext(context);
    }

    // A bitmap of bytes A,R,G,B (premultiplied, opaque here) whose pixel (x, y), counted from
    // the top-left corner, is picture(x, y) as R,G,B,A.
    static plat::BitmapRef bitmap(int width, int height, const std::function<Pixel(int, int)>& picture) {
        const size_t rowBytes = (size_t(width) * 4 + 15) / 16 * 16;
        auto rep = plat::Bitmap::create(plat::BitmapLayout::argb8(width, height, rowBytes));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Pixel p = picture(x, y);
                uint8_t* out = rep->row(y) + 4 * x;
                out[0] = p[3], out[1] = p[0], out[2] = p[1], out[3] = p[2];
            }
        return rep;
    }

    // R,G,B,A of every framebuffer pixel, row 0 at the bottom.
    std::vector<Pixel> readBack() {
        plat::GLScopedCurrent current(*context);
        const int w = buffer->width(), h = buffer->height();
        std::vector<Pixel> out(size_t(w * h));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }

    GLenum glError() {
        plat::GLScopedCurrent current(*context);
        return glGetError();
    }

    std::shared_ptr<plat::GLContext> context;
    std::unique_ptr<plat::GLOffscreenBuffer> buffer;
    std::unique_ptr<QMContextPool> pool;
};

}  // namespace morphtest
