/*
 * Renders small shader compositions and checks which files and sizes are refused, how long a
 * bitmap row is and how its bytes are laid out. Source text goes to a scratch file, the path makes
 * a renderer, and the renderer draws a bitmap for a given time. Inputs set between two draws show
 * in the second one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Ostrel/EXCompositionRenderer.h"
#include "TestSupport.h"
#include "platform/CompositionRenderer.h"

namespace {

// Clears DISPLAY before a renderer is created, so that drawing does not depend on a running X
// server. A file of the same name is overwritten.
std::string write(const std::string& name, const std::string& text) {
    unsetenv("DISPLAY");
    std::string path = tarvix_test::scratchDir() + "/" + name + ".qtz";
    std::ofstream(path) << text;
    return path;
}

// Green in the top half of the picture (y up), nothing below.
const char* kTopGreen = R"(/*{ "INPUTS": [{"NAME": "level", "TYPE": "float", "DEFAULT": 1}] }*/
void main() { gl_FragColor = isf_FragNormCoord.y > 0.5 ? vec4(0.0, level, 0.0, level) : vec4(0.0); }
)";

}  // namespace

TEST(EXCompositionRenderer, SizesBelowSixteenAndBadFilesGiveNull) {
    std::string path = write("TopGreen", kTopGreen);
    EXPECT_FALSE(EXCompositionRenderer::create(path, 15, 16));
    EXPECT_FALSE(EXCompositionRenderer::create(path, 16, 15));
    EXPECT_FALSE(EXCompositionRenderer::create("", 90, 54));
    EXPECT_TRUE(EXCompositionRenderer::create(path, 16, 16));
    EXPECT_FALSE(EXCompositionRenderer::create(write("NotOne", "hello"), 90, 54));
    EXPECT_FALSE(EXCompositionRenderer::create(write("Broken", "/*{}*/ void main() { nothing(); }"), 90, 54));
    // 90 pixels of 4 bytes take 360 bytes; the row is padded to 384.
    EXPECT_EQ(EXCompositionRenderer::rowBytesForWidth(90), 384u);
}

// The first row of the bitmap is the top of the picture; bytes are A, R, G, B premultiplied; a
// transparent picture is all zeros.
TEST(EXCompositionRenderer, BitmapRowsRunTopDownInAlphaFirstBytes) {
    auto r = EXCompositionRenderer::create(write("TopGreen", kTopGreen), 90, 54);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scratchBufferRowBytes(), 384u);
    auto bitmap = r->bitmapImageForTime(0.9);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->pixelsWide(), 90);
    EXPECT_EQ(bitmap->pixelsHigh(), 54);
    const uint8_t* top = bitmap->bitmapData();
    // Row 53 is the last of 54. Stepping by bytesPerRow rather than 90 * 4 skips the padding.
    const uint8_t* bottom = bitmap->bitmapData() + bitmap->bytesPerRow() * 53;
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[2], 255);
    EXPECT_EQ(bottom[0], 0);

    // The shader uses level for both green and alpha, so 0 makes the top half transparent too.
    ASSERT_TRUE(r->quartzRenderer()->setValue("level", 0.0));
    bitmap = r->bitmapImageForTime(0.9);
    ASSERT_TRUE(bitmap);
    for (size_t i = 0; i < bitmap->bytesPerRow() * 54; ++i) ASSERT_EQ(bitmap->bitmapData()[i], 0) << i;
}
