/*
 * Exercises the image helpers from raw pixels to files: grey conversion, OpenGL read-back,
 * scaling, badges, filter images, baking and picture files. Most tests fill a small bitmap with
 * one known colour, run a helper and compare single bytes, so the expected values can be worked
 * out by hand. Two conventions run through them: bitmaps store their top row first while filter
 * images and OpenGL count y upwards, and a pixel's bytes stand in either RGBA or ARGB order.
 * Refusals come in two kinds, a null or false result and an EXException, and the tests pin down
 * which one applies.
 */
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Ostrel/EXImageHelpers.h"
#include "Ostrel/EXImageHelpersFilter.h"
#include "Ostrel/EXImageTool.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/GLOffscreenBuffer.h"
#include "tests/common/TestSupport.h"

using namespace plat;

namespace {

// Runs `f` and returns the name of the EXException it throws ("" when none).
template <class F>
std::string thrownName(F&& f) {
    // The helpers put their whole message into the exception's name, so the reason is checked to
    // be empty in passing. Exceptions of other types are not caught and fail the test.
    try {
        f();
    } catch (const EXException& e) {
        EXPECT_EQ(e.reason(), "");
        return e.name();
    }
    return "";
}

// A bitmap of w x h whose every pixel holds the four given bytes.
BitmapRef filled(const BitmapLayout& layout, std::initializer_list<uint8_t> pixel) {
    // The bytes go in as given, so their meaning (RGBA or ARGB) follows from the layout. Rows are
    // reached through row(y), which allows for padding, and pixels must be four bytes wide.
    BitmapRef b = Bitmap::create(layout);
    for (int y = 0; y < b->pixelsHigh(); ++y)
        for (int x = 0; x < b->pixelsWide(); ++x) std::copy(pixel.begin(), pixel.end(), b->row(y) + x * 4);
    return b;
}

std::shared_ptr<GLContext> headlessContext() {
    // Without DISPLAY the context has to be made without a window system. The variable stays unset
    // for the rest of the process.
    unsetenv("DISPLAY");
    return GLContext::create();
}

}  // namespace

TEST(ImageHelpers, LuminanceOfARGBPixelBuffers) {
    struct Pixel {
        uint8_t a, r, g, b, grey;
    } table[] = {
        {255, 200, 100, 50, 124},  // (30 x 200 + 59 x 100 + 11 x 50) / 100 = 124.5, truncated
        {255, 255, 255, 255, 255}, {0, 0, 0, 0, 0},      {255, 255, 0, 0, 76},
        {255, 0, 255, 0, 150},     {255, 0, 0, 255, 28}, {10, 1, 1, 1, 1},  // alpha is ignored
    };
    const int count = int(std::size(table));
    // Seven pixels fill 28 bytes, padded to 32, so code that took width x 4 for the row length
    // would go wrong from the second row on.
    auto buffer = PixelBuffer::create(count, 2);  // rows padded to 16 bytes
    ASSERT_TRUE(buffer);
    // Just row 0 is written; the check of row 1 below relies on a new buffer being zeroed.
    for (int i = 0; i < count; ++i) {
        uint8_t* p = buffer->row(0) + 4 * i;
        p[0] = table[i].a, p[1] = table[i].r, p[2] = table[i].g, p[3] = table[i].b;
    }
    BitmapRef grey = ex_luminanceFromPixelBuffer(*buffer);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->samplesPerPixel(), 1);
    EXPECT_EQ(grey->bytesPerRow(), size_t(count));  // no padding
    EXPECT_EQ(grey->pixelsHigh(), 2);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(grey->row(0)[i], table[i].grey) << "pixel " << i;
        EXPECT_EQ(grey->row(1)[i], 0);  // the second row of the buffer is black
    }
    // A buffer of one byte per pixel is not read as ARGB.
    auto greyBuffer = PixelBuffer::create(8, 8, kPixelFormat8Grey);
    EXPECT_EQ(ex_luminanceFromPixelBuffer(*greyBuffer), nullptr);
}

TEST(ImageHelpers, GreyConversionOfEachFormat) {
    // Alpha last (RGBA): the first byte is red.
    BitmapRef rgba = filled(BitmapLayout::rgba8(3, 2), {200, 100, 50, 255});
    // (30 x 200 + 59 x 100 + 11 x 50) / 100 = 124.5, truncated. Read as ARGB, the same bytes would
    // give 87.
    EXPECT_EQ(EXImageTool::bwRepFromRep(*rgba)->row(1)[2], 124);
    // Float, premultiplied: integer part of the weighted sum x 255 / 100, within 0..255.
    BitmapRef floats = Bitmap::create(BitmapLayout::rgbaFloat(2, 1, 48));  // padded rows
    float* f = reinterpret_cast<float*>(floats->bitmapData());
    // 15 + 14.75 + 11 = 40.75, times 255 / 100 is 103.9, stored as 103. The second pixel comes to
    // 765 and must be limited to 255, not wrap round.
    f[0] = 0.5f, f[1] = 0.25f, f[2] = 1.0f, f[3] = 1;
    f[4] = 3.0f, f[5] = 3.0f, f[6] = 3.0f, f[7] = 1;
    BitmapRef grey = EXImageTool::bwRepFromRep(*floats);
    EXPECT_EQ(grey->row(0)[0], uint8_t((30 * 0.5 + 59 * 0.25 + 11 * 1.0) * 255 / 100));
    EXPECT_EQ(grey->row(0)[1], 255);
    // The same float layout with the non-premultiplied flag is refused, and so is a bitmap that is
    // grey already: both throw instead of returning null.
    BitmapLayout unpremultiplied = BitmapLayout::rgbaFloat(2, 1);
    unpremultiplied.bitmapFormat |= kBitmapFormatAlphaNonpremultiplied;
    EXPECT_EQ(thrownName([&] { EXImageTool::bwRepFromRep(*Bitmap::create(unpremultiplied)); }), "Unsupported format");
    EXPECT_EQ(thrownName([&] { EXImageTool::bwRepFromRep(*Bitmap::create(BitmapLayout::grey8(2, 2))); }),
              "Unsupported format");
}

TEST(ImageHelpers, GLReadBackPremultipliesAndFlips) {
    auto context = headlessContext();
    ASSERT_TRUE(context);
    auto buffer = GLOffscreenBuffer::create(context, 3, 2);
    ASSERT_TRUE(buffer);
    {
        // The context is current just inside this block; the drawing stays in the buffer for the
        // read-backs below.
        GLScopedCurrent scope(*context);
        glClearColor(0.2f, 0.4f, 0.6f, 0.0f);  // alpha 0: colour cleared on read-back
        glClear(GL_COLOR_BUFFER_BIT);
        // glClear respects the scissor box, so the second clear touches a single pixel.
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 1, 1);                      // GL's bottom-left pixel
        glClearColor(1.0f, 0.0f, 1.0f, 128 / 255.f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        // A quad drawn over GL's top-right pixel (in device coordinates), opaque green.
        glColor4f(0, 1, 0, 1);
        // Device x from 1/3 to 1 is pixel 2 of 3, since (1/3 + 1) / 2 x 3 = 2, and y from 0 to 1
        // is the upper of two rows, so exactly one pixel is covered.
        glRectf(1 / 3.f, 0, 1, 1);
    }
    GLContext::clearCurrent();  // the read-back makes the context current by itself

    // The second argument flips the rows so that the top comes first; the third, 1, selects ARGB,
    // where the default gives RGBA.
    BitmapRef argb = ex_bitmapWithOpenGLContext(context.get(), true, 1);
    ASSERT_TRUE(argb);
    EXPECT_TRUE(argb->alphaFirst());
    EXPECT_EQ(argb->bytesPerRow(), 12u);
    const uint8_t bottomLeft[4] = {128, 128, 0, 128};  // floor(128 x 255 / 255) = 128
    const uint8_t cleared[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(argb->row(1), bottomLeft, 4), 0);  // flipped: the last row
    EXPECT_EQ(std::memcmp(argb->row(0), cleared, 4), 0);
    const uint8_t drawn[4] = {255, 0, 255, 0};
    EXPECT_EQ(std::memcmp(argb->row(0) + 2 * 4, drawn, 4), 0);  // the top row comes first
    // The read-back must put back the state it found, here no current context.
    EXPECT_EQ(GLContext::current(), nullptr);

    BitmapRef rgba = ex_bitmapWithOpenGLContext(context.get());  // no flip, RGBA
    const uint8_t bottomLeftRGBA[4] = {128, 0, 128, 128};
    EXPECT_EQ(std::memcmp(rgba->row(0), bottomLeftRGBA, 4), 0);
    const uint8_t drawnRGBA[4] = {0, 255, 0, 255};
    EXPECT_EQ(std::memcmp(rgba->row(1) + 2 * 4, drawnRGBA, 4), 0);

    // The filter image counts y upwards as OpenGL does, so the pixel read from (0, 0) below is the
    // one that was scissored.
    FilterImage image = ex_imageFromGLContext(context.get());
    EXPECT_EQ(image.extent(), (Rect{0, 0, 3, 2}));
    cv::Vec4b px;
    FilterContext().render(image, {0, 0, 1, 1}, &px, 4, FilterPixelFormat::ARGB8);
    EXPECT_EQ(px, cv::Vec4b(128, 128, 0, 128));  // y-up image: (0, 0) is the bottom left

    EXPECT_EQ(ex_bitmapWithOpenGLContext(nullptr), nullptr);
    EXPECT_TRUE(ex_imageFromGLContext(nullptr).isNull());
    EXPECT_EQ(thrownName([&] { ex_bitmapWithOpenGLContext(context.get(), false, 2); }), "Bitmap format not supported");
    {
        GLScopedCurrent scope(*context);
        // The size of a read-back comes from the viewport, not from the buffer: a width of 0 is an
        // error although the buffer is still 3 x 2.
        glViewport(0, 0, 0, 2);
    }
    EXPECT_EQ(thrownName([&] { ex_imageFromGLContext(context.get()); }), "Invalid GL context (size = 0)");
    {
        GLScopedCurrent scope(*context);
        // The viewport is part of the context's state and outlives the scope, so the next
        // read-back gives one pixel, the bottom left.
        glViewport(0, 0, 1, 1);
    }
    BitmapRef one = ex_bitmapWithOpenGLContext(context.get(), true, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(std::memcmp(one->row(0), bottomLeft, 4), 0);
}

// The longer side is brought down to maxSize and the other follows: 40 x 100 with 20 is scaled by
// 0.2 to 8 x 20. Smaller pictures are not enlarged. Rows are rounded up to 16 bytes, so 13 pixels
// need 52 bytes and get 64, while 12 pixels need exactly 48.
TEST(ImageTool, ScaledSizesAndRowBytes) {
    struct Case {
        int width, height, maxSize, wantWidth, wantHeight;
        size_t rowBytes;
    } cases[] = {
        {1000, 500, 256, 256, 128, 1024}, {200, 100, 256, 200, 100, 800}, {10, 4, 64, 10, 4, 48},
        {12, 4, 64, 12, 4, 48},           {13, 4, 64, 13, 4, 64},         {40, 100, 20, 8, 20, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        BitmapRef source = filled(BitmapLayout::rgba8(c.width, c.height), {255, 255, 255, 255});
        BitmapRef out = EXImageTool::repFromRep(source, c.maxSize);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelsWide(), c.wantWidth);
        EXPECT_EQ(out->pixelsHigh(), c.wantHeight);
        EXPECT_EQ(out->bytesPerRow(), c.rowBytes);
        EXPECT_EQ(out->bitmapFormat(), kBitmapFormatAlphaFirst | kBitmapFormatAlphaNonpremultiplied);
    }
}

TEST(ImageTool, OperationsUnpremultiplyAndRefusals) {
    // A wide opaque picture into a square: fit leaves bands above and below, fill covers all.
    ImageRef wide = Image::withBitmap(filled(BitmapLayout::rgba8(40, 20), {128, 64, 32, 255}));
    // Fitting halves 40 x 20 to 20 x 10, which leaves five empty rows above and below. Filling
    // keeps the scale at 1 and cuts off the surplus width.
    BitmapRef fit = EXImageTool::repFromImage(wide, {20, 20}, EXImageTool::kFit);
    BitmapRef fill = EXImageTool::repFromImage(wide, {20, 20}, EXImageTool::kFill);
    EXPECT_EQ(fit->row(0)[10 * 4], 0);       // top band transparent
    EXPECT_EQ(fit->row(10)[10 * 4], 255);    // middle opaque
    EXPECT_EQ(fill->row(0)[0], 255);
    EXPECT_EQ(fill->row(0)[1], 128);         // A,R,G,B
    EXPECT_EQ(fill->row(19)[19 * 4 + 3], 32);

    // Half-transparent colour comes back un-premultiplied; bytes above their alpha stop at 255.
    BitmapRef odd = filled(BitmapLayout::rgba8(4, 4), {50, 250, 0, 100});  // green 250 > alpha 100
    BitmapRef out = EXImageTool::repFromRep(odd);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->row(2)[4 + 0], 100);
    EXPECT_EQ(out->row(2)[4 + 1], 127);  // 50 x 255 / 100
    EXPECT_EQ(out->row(2)[4 + 2], 255);

    // A null image and an image without representations are treated alike and throw, whereas an
    // empty target size further down returns null.
    EXPECT_EQ(thrownName([] { EXImageTool::repFromImage(nullptr, Size{10, 10}, 0); }), "Could not find best representation");
    EXPECT_EQ(thrownName([] { EXImageTool::repFromImage(Image::create(10, 10), Size{10, 10}, 0); }),
              "Could not find best representation");
    EXPECT_EQ(EXImageTool::repFromImage(wide, Size{0, 10}, 0), nullptr);

    // The image helpers: biggest representation, first of equals.
    ImageRef two = Image::create(10, 10);
    // 5 x 4 and 4 x 5 both have 20 pixels, so the order of adding decides. The result points into
    // the image's own list, which is why addresses are compared.
    two->addRepresentation({Bitmap::create(BitmapLayout::rgba8(5, 4)), {}});
    two->addRepresentation({Bitmap::create(BitmapLayout::rgba8(4, 5)), {}});
    two->addRepresentation({Bitmap::create(BitmapLayout::rgba8(3, 3)), {}});
    EXPECT_EQ(ex_biggestRepresentation(*two), &two->representations()[0]);
    EXPECT_EQ(ex_biggestRepresentation(*Image::create(1, 1)), nullptr);

    // exGetBitmapRep keeps premultiplied values and only moves alpha to the front.
    BitmapRef moved = exGetBitmapRep(Image::withBitmap(odd));
    // Alpha 100 leads and green stays 250 although it exceeds alpha; repFromRep above turned the
    // same pixel's green into 255.
    EXPECT_EQ(moved->row(0)[0], 100);
    EXPECT_EQ(moved->row(0)[2], 250);
}

TEST(ImageTool, BadgeCentresTheImageUnderTheForeground) {
    ImageRef background = Image::withBitmap(filled(BitmapLayout::rgba8(10, 10), {0, 0, 255, 255}));
    ImageRef picture = Image::withBitmap(filled(BitmapLayout::rgba8(4, 4), {255, 0, 0, 255}));
    BitmapRef cornerBits = filled(BitmapLayout::rgba8(2, 2), {0, 255, 0, 255});
    ImageRef foreground = Image::withBitmap(cornerBits);
    ImageRef badge = EXButtonBuilder::buttonWithImage(picture, background, foreground);
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->width(), 10);
    BitmapRef bits = badge->representations()[0].bitmap;
    // Captures bits by reference, so after bits is assigned the second badge below, the same
    // lambda reads that one. Rows count from the top.
    auto at = [&](int x, int row) { return std::vector<int>(bits->row(row) + 4 * x, bits->row(row) + 4 * x + 4); };
    EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 255, 255}));       // background
    // The 4 x 4 picture starts at (10 - 4) / 2 = 3 and covers pixels 3 to 6. At 90 % its red is
    // 0.9 x 255, about 230, and the blue beneath keeps about 26.
    std::vector<int> centre = at(5, 5);                              // 90 % red over blue
    EXPECT_NEAR(centre[0], 230, 1);
    EXPECT_NEAR(centre[2], 26, 1);
    EXPECT_EQ(at(0, 9), (std::vector<int>{0, 255, 0, 255}));       // foreground at the bottom left
    // Without a background there is no badge: the result is null and nothing is thrown.
    EXPECT_EQ(EXButtonBuilder::buttonWithImage(picture, nullptr, foreground), nullptr);

    // Two pixels per point: the same badge, of twice the pixels, its image's pixels one for one.
    ImageRef sharp = Image::withBitmap(filled(BitmapLayout::rgba8(8, 8), {255, 0, 0, 255}));
    // Eight pixels now span four points, so at two pixels per point the picture needs no
    // resampling.
    sharp->setSize(4, 4);
    sharp->representations()[0].bitmap->row(0)[0] = 0;  // its first pixel black
    ImageRef twice = EXButtonBuilder::buttonWithImage(sharp, background, foreground, 2);
    ASSERT_TRUE(twice);
    // The width stays 10 because it is in points; the bitmap behind it has 20 pixels.
    EXPECT_EQ(twice->width(), 10);
    bits = twice->representations()[0].bitmap;
    ASSERT_EQ(bits->pixelsWide(), 20);
    EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(at(1, 19), (std::vector<int>{0, 255, 0, 255}));      // the foreground's 2 points are 4 pixels
    EXPECT_EQ(at(3, 16), (std::vector<int>{0, 255, 0, 255}));
    // The picture's offset of 3 points is 6 pixels. Its black pixel must not bleed into its
    // neighbours, as it would if the picture were scaled down and up again.
    EXPECT_NEAR(at(6, 6)[0], 0, 1);                                 // the black pixel alone, at (6, 6)
    EXPECT_NEAR(at(7, 6)[0], 230, 1);
    EXPECT_NEAR(at(6, 7)[0], 230, 1);
}

TEST(ImageHelpers, FilterImagesOverBitmaps) {
    BitmapRef argb = filled(BitmapLayout::argb8(4, 2, 16), {255, 10, 20, 30});
    FilterImage shared = ex_getCIImageByCopying(argb, false);
    FilterImage copied = ex_getCIImageByCopying(argb, true);
    // Changes the red of the top-left pixel. Filter images count y upwards, so in a picture two
    // rows high that pixel is read from (0, 1).
    argb->row(0)[1] = 99;  // the shared image sees the change, the copy does not
    cv::Vec4b a, b;
    FilterContext().render(shared, {0, 1, 1, 1}, &a, 4, FilterPixelFormat::ARGB8);
    FilterContext().render(copied, {0, 1, 1, 1}, &b, 4, FilterPixelFormat::ARGB8);
    EXPECT_EQ(a, cv::Vec4b(255, 99, 20, 30));
    EXPECT_EQ(b, cv::Vec4b(255, 10, 20, 30));

    // thrownName returns the full text, so the comparison includes the two spaces before CIImage.
    const char* bad = "Bad NSBitmapImageRep format, cannot init  CIImage";
    BitmapLayout planar = BitmapLayout::rgba8(4, 4);
    // Three layouts that must be refused: separate planes, three samples without alpha, and rows
    // of three pixels, 12 bytes, where the bitmap accepted above has 16.
    planar.isPlanar = true;
    BitmapLayout rgb = BitmapLayout::rgba8(4, 4, 16);
    rgb.samplesPerPixel = 3, rgb.hasAlpha = false;
    EXPECT_EQ(thrownName([&] { ex_getCIImageByCopying(Bitmap::create(planar), true); }), bad);
    EXPECT_EQ(thrownName([&] { ex_getCIImageByCopying(Bitmap::create(rgb), true); }), bad);
    EXPECT_EQ(thrownName([&] { ex_getCIImageByCopying(Bitmap::create(BitmapLayout::argb8(3, 4)), true); }), bad);

    FilterImage atOrigin = shared;
    EXPECT_EQ(ex_imageWithStandardExtent(atOrigin), atOrigin);
    // An image moved by (5, -3) is brought back so that its extent starts at (0, 0); one that is
    // there already compares equal to its input.
    FilterImage moved = ex_imageWithStandardExtent(shared.transformed(AffineTransform::translation(5, -3)));
    EXPECT_EQ(moved.extent(), (Rect{0, 0, 4, 2}));
    EXPECT_EQ(ex_extentString(shared), "(origin:0.000000,0.000000 size:4.000000x2.000000)");
    // A quarter turn to the left about the origin takes (x, y) to (-y, x), so the 4 x 2 extent
    // ends up left of the y axis. It is not moved back to the origin.
    EXPECT_EQ(ex_imageByRotatingLeft(shared).extent(), (Rect{-2, 0, 2, 4}));

    float comps[4];
    // (2.5, 0.5) is the centre of a pixel with green 20. The point (9, 0) lies outside the picture
    // and gives alpha 0.
    ex_getColorComps(shared, comps, {2.5, 0.5}, 0);
    EXPECT_NEAR(comps[1], 20 / 255.f, 1e-6);
    ex_getColorComps(shared, comps, {9, 0}, 0);
    EXPECT_EQ(comps[3], 0);
    // The largest red is the 99 written into the shared bitmap above; the other pixels have 10.
    ex_getMaximumColorComps(shared, comps);
    EXPECT_NEAR(comps[0], 99 / 255.f, 1e-6);
}

TEST(ImageHelpers, AdjustmentsAndBaking) {
    BitmapRef bits = filled(BitmapLayout::argb8(8, 6, 32), {255, 100, 150, 200});
    // The shifted extent, (3, 2) with size 8 x 6, reveals helpers that assume an origin of (0, 0).
    FilterImage image = ex_getCIImageByCopying(bits, true).transformed(AffineTransform::translation(3, 2));
    auto rgba = [](const FilterImage& i, double x, double y) { return FilterContext().sample(i, {x, y}); };

    // A flat picture stays flat when blurred (the edges are clamped), and keeps its extent.
    FilterImage blurred = ex_blurredImageWithRadius(image, 4);
    EXPECT_EQ(blurred.extent(), image.extent());
    // Samples the corner pixel, where an unclamped blur would mix in the transparent surroundings
    // and darken the result.
    EXPECT_NEAR(rgba(blurred, 3.5, 2.5)[0], 100 / 255.f, 2e-3);
    EXPECT_NEAR(rgba(ex_imageWithSaturation(image, 0), 5, 5)[0], rgba(ex_imageWithSaturation(image, 0), 5, 5)[2], 1e-6);
    // One step of exposure is a factor of two: green 150 becomes 75.
    EXPECT_NEAR(rgba(ex_imageWithExposureDelta(image, -1), 5, 5)[1], 75 / 255.f, 1e-6);
    // Warmer than 6500 K: blue reduced, red kept.
    cv::Vec4f warm = rgba(ex_imageWithColorTemperature(image, 8000), 5, 5);
    EXPECT_NEAR(warm[0], 100 / 255.f, 1e-6);
    EXPECT_LT(warm[2], 200 / 255.f);
    // Vignetting keeps the centre and darkens the corners.
    FilterImage vignette = ex_imageWithVignetting(image, 0.5f);
    // The centre of the extent is (3 + 8 / 2, 2 + 6 / 2) = (7, 5), not the centre of a picture at
    // the origin.
    EXPECT_GT(rgba(vignette, 7, 5)[1], rgba(vignette, 3.5, 2.5)[1]);
    // The shifted extent runs from 3.5 to 11.5 and from 2.25 to 8.25. The whole pixels inside are
    // 4 to 11 and 3 to 8, hence a size of 7 x 5.
    EXPECT_EQ(ex_imageByCroppingToIntegralInnerRect(image.transformed(AffineTransform::translation(0.5, 0.25))).extent(),
              (Rect{4, 3, 7, 5}));
    // The longer side, 8, must become 4, so everything is halved, the origin (3, 2) included.
    EXPECT_EQ(ex_imageByScalingToMaxSize(image, 4).extent(), (Rect{1.5, 1, 4, 3}));

    // Baking keeps extent and pixels; impossible extents are refused.
    FilterImage baked = ex_bakedLinearFloatImage(image);
    EXPECT_EQ(baked.extent(), image.extent());
    EXPECT_EQ(rgba(baked, 4, 3), rgba(image, 4, 3));
    EXPECT_EQ(rgba(ex_bakedImageByInterpretingGenericAsLinear(image), 4, 3), rgba(image, 4, 3));
    // A 16-bit bake holds whole steps of 1/65535 within half a step of the source.
    const FilterImage fine = FilterImage::constantColor({0.3f, 0.7f, 0.1234f, 1}).cropped({1, 2, 3, 4});
    FilterImage sixteen = ex_baked16bitImage(fine);
    EXPECT_EQ(sixteen.extent(), fine.extent());
    const cv::Vec4f exact = rgba(fine, 2, 3), coarse = rgba(sixteen, 2, 3);
    EXPECT_NE(coarse, exact);  // 0.3 is no whole step
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(coarse[i], exact[i], 0.5f / 65535.f);
        EXPECT_FLOAT_EQ(coarse[i] * 65535.f, std::round(coarse[i] * 65535.f));
    }
    BitmapRef floats = ex_copyAsBakedFloatImage(image);
    EXPECT_EQ(floats->bytesPerRow(), 8u * 16);
    BitmapRef grey = ex_bakedGrayImageRep(image);
    // 14050 / 100 in whole numbers is 140; the grey value is truncated, not rounded.
    EXPECT_EQ(grey->row(0)[0], (30 * 100 + 59 * 150 + 11 * 200) / 100);
    // affineClamp() extends the edge pixels without end, so there is no finite bitmap to bake
    // into. The float bake names the problem in its exception, while the grey bake throws the
    // general invalid-argument name, as does the bake of an extent of height 0 below.
    EXPECT_EQ(thrownName([&] { ex_copyAsBakedFloatImage(image.affineClamp()); }), "cannot bake CIImage with infinite extent");
    EXPECT_EQ(thrownName([&] { ex_bakedGrayImageRep(image.affineClamp()); }), NSInvalidArgumentException);
    EXPECT_EQ(thrownName([&] { ex_bakedImage(image.cropped({0, 0, 1, 0}), FilterPixelFormat::ARGB8); }),
              NSInvalidArgumentException);
}

TEST(ImageHelpers, WritesPictureFilesWholeOrNotAtAll) {
    std::string dir = tarvix_test::scratchDir();
    BitmapRef bits = filled(BitmapLayout::argb8(6, 4, 32), {255, 200, 10, 10});
    FilterImage image = ex_getCIImageByCopying(bits, true);
    ASSERT_TRUE(ex_writeAsImageFile(image, dir + "/a.png", "public.png", 144));
    QImage back(QString::fromStdString(dir + "/a.png"));
    EXPECT_EQ(back.size(), QSize(6, 4));
    EXPECT_EQ(back.pixel(2, 2), qRgb(200, 10, 10));
    // 144 / 0.0254 is 5669.3 dots per metre, kept as a whole number.
    EXPECT_EQ(back.dotsPerMeterX(), 5669);  // 144 dots per inch
    // JPEG is lossy, so no exact pixel is compared as for PNG and TIFF.
    EXPECT_TRUE(ex_writeJpegFile(image, dir + "/a.jpg"));
    ASSERT_TRUE(ex_writeTiffFile(image, dir + "/a.tiff"));
    QImage tiff(QString::fromStdString(dir + "/a.tiff"));
    EXPECT_EQ(tiff.size(), QSize(6, 4));
    EXPECT_EQ(tiff.pixel(2, 2), qRgb(200, 10, 10));
    // An unknown type and an infinite extent both return false, and neither may leave a file
    // behind.
    EXPECT_FALSE(ex_writeAsImageFile(image, dir + "/a.xyz", "public.xyz", 72));
    EXPECT_FALSE(ex_writeAsImageFile(image.affineClamp(), dir + "/b.png", "public.png", 72));
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.xyz"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/b.png"));
}

TEST(ImageHelpers, ColourTemperature) {
    // Below 1000 K the value is held at that of 1000 K, and 6500 K is neutral white. Lower
    // temperatures keep red at 1 and reduce blue, higher ones the reverse. NaN gives black instead
    // of passing through.
    struct Case {
        float kelvin, r, g, b;
    } cases[] = {{999, 1, 0.0337f, 0}, {1000, 1, 0.0337f, 0}, {6500, 1, 1, 1},
                 {5550, 1, 0.8747f, 0.75255f}, {20000, 0.6268f, 0.7039f, 1}, {NAN, 0, 0, 0}};
    for (const Case& c : cases) {
        // Starting at -1, a value that no case expects, shows whether the function writes all
        // three results, the zeros included.
        float r = -1, g = -1, b = -1;
        ex_rgb_for_color_temperature(c.kelvin, &r, &g, &b);
        EXPECT_NEAR(r, c.r, 1e-5) << c.kelvin;
        EXPECT_NEAR(g, c.g, 1e-5) << c.kelvin;
        EXPECT_NEAR(b, c.b, 1e-5) << c.kelvin;
    }
}
