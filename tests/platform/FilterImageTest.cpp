/*
 * Checks the image pipeline from source memory to rendered bytes: y-up placement, transform
 * folding, warps, clamping, cropping, named filters and kernels supplied by the caller. The tests
 * chain operations on small pictures with known pixels and then read the result through a
 * FilterContext, as bytes or as floats. Expected values are worked out by hand or come from a
 * second route to the same picture, such as a per-pixel kernel or one combined transform. Float
 * colours are compared premultiplied, and pixel centres lie at half coordinates, so pixel (1, 1)
 * is sampled at (1.5, 1.5).
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <vector>

#include "platform/EXException.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/FilterImageFilters.h"
#include "platform/FilterImageKernel.h"
#include "platform/FilterImageWarp.h"
#include "platform/PixelBuffer.h"

using namespace plat;

namespace {

// An opaque ARGB picture whose pixel at image position (x, y) (y up) holds red = 10 x + 1,
// green = 10 y + 1, blue = 7: every pixel tells where it came from.
struct Picture {
    int width, height;
    std::vector<uint8_t> bytes;
    // A byte holds 10 n + 1 only up to n = 25; from 26 on the value wraps, so 261 is stored as 5.
    // The 300-row picture of the parallel test can live with that, because it only compares two
    // renders of the same bytes.
    Picture(int w, int h) : width(w), height(h), bytes(size_t(w) * h * 4) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // In a 4 x 3 picture, position (2, 0) lands in memory row 2, at byte (2 * 4 + 2) *
                // 4 = 40.
                uint8_t* p = &bytes[(size_t(h - 1 - y) * w + x) * 4];  // memory rows top-down
                p[0] = 255, p[1] = uint8_t(10 * x + 1), p[2] = uint8_t(10 * y + 1), p[3] = 7;
            }
    }
    // The row length is passed in bytes, four per pixel with no padding, and must match the layout
    // the constructor wrote.
    FilterImage image() const {
        return FilterImage::fromMemory(bytes.data(), size_t(width) * 4, width, height, FilterPixelFormat::ARGB8, nullptr);
    }
};

// The pixel of `image` at image position (x, y) as bytes A,R,G,B.
cv::Vec4b argbAt(const FilterImage& image, int x, int y) {
    // The area is one pixel and the row length 4 bytes, so the render fills exactly this vector.
    cv::Vec4b v;
    FilterContext().render(image, {double(x), double(y), 1, 1}, &v, 4, FilterPixelFormat::ARGB8);
    return v;
}

// Takes a point in continuous coordinates, not a pixel index, and gives floats that have not been
// rounded to bytes or cut to 0..1; the filter tests rely on that for sums such as 1.5.
cv::Vec4f rgbaAt(const FilterImage& image, double x, double y) { return FilterContext().sample(image, {x, y}); }

void expectNear(const cv::Vec4f& actual, const cv::Vec4f& expected, float tolerance = 1e-4f) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(actual[c], expected[c], tolerance) << "component " << c;
}

// The colour goes in unpremultiplied: (1, 0, 0, 0.5) is later sampled as (0.5, 0, 0, 0.5).
FilterImage constant(float r, float g, float b, float a = 1) { return FilterImage::constantColor({r, g, b, a}); }

}  // namespace

TEST(FilterImage, SourceIsYUpAndRendersEveryByteOrder) {
    Picture pic(4, 3);
    FilterImage image = pic.image();
    EXPECT_EQ(image.extent(), (Rect{0, 0, 4, 3}));
    // The bottom row of the picture is the last row in memory.
    EXPECT_EQ(argbAt(image, 2, 0), cv::Vec4b(255, 21, 1, 7));
    // The top-left pixel: x = 0 gives red 1, y = 2 gives green 21, and it comes from the first row
    // in memory.
    EXPECT_EQ(argbAt(image, 0, 2), cv::Vec4b(255, 1, 21, 7));

    FilterContext context;
    std::vector<uint8_t> out(pic.bytes.size());
    // Rendering the whole extent back in the source's own byte order must be an exact round trip,
    // which also proves that output rows are written top-down.
    ASSERT_TRUE(context.render(image, image.extent(), out.data(), 16, FilterPixelFormat::ARGB8));
    EXPECT_EQ(out, pic.bytes);
    // Pixel (1, 1) is red 11, green 11, blue 7, alpha 255; the two byte orders below hold the same
    // four values in different places.
    cv::Mat rgba = context.renderToMat(image, {1, 1, 1, 1}, FilterPixelFormat::RGBA8);
    EXPECT_EQ(rgba.at<cv::Vec4b>(0, 0), cv::Vec4b(11, 11, 7, 255));
    cv::Mat bgra = context.renderToMat(image, {1, 1, 1, 1}, FilterPixelFormat::BGRA8);
    EXPECT_EQ(bgra.at<cv::Vec4b>(0, 0), cv::Vec4b(7, 11, 11, 255));
    expectNear(rgbaAt(image, 1.5, 1.5), {11 / 255.f, 11 / 255.f, 7 / 255.f, 1});
    // Outside the extent: transparent.
    EXPECT_EQ(argbAt(image, -1, 0), cv::Vec4b(0, 0, 0, 0));

    // Refusals.
    EXPECT_FALSE(context.render(image, image.extent(), nullptr, 16, FilterPixelFormat::ARGB8));
    // A row of four pixels needs 16 bytes, so a row length of 15 is one byte short. Both the
    // render and, further down, the source made from memory refuse it.
    EXPECT_FALSE(context.render(image, image.extent(), out.data(), 15, FilterPixelFormat::ARGB8));
    // An infinite area has no finite number of rows or columns to fill, so it must be cut down
    // before rendering.
    EXPECT_FALSE(context.render(image, Rect::infinite(), out.data(), 16, FilterPixelFormat::ARGB8));
    EXPECT_TRUE(FilterImage::fromMemory(pic.bytes.data(), 15, 4, 3, FilterPixelFormat::ARGB8, nullptr).isNull());

    // Frames: the image keeps its buffer; other pixel formats are refused.
    auto frame = PixelBuffer::create(3, 2);
    frame->row(0)[0] = 255, frame->row(0)[1] = 9;
    FilterImage fromFrame = FilterImage::fromPixelBuffer(frame);
    // The weak pointer watches the buffer without owning it. After the reset below, only the image
    // can be keeping it alive.
    std::weak_ptr<PixelBuffer> weak = frame;
    frame.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(argbAt(fromFrame, 0, 1), cv::Vec4b(255, 9, 0, 0));  // first row = top
    EXPECT_TRUE(FilterImage::fromPixelBuffer(PixelBuffer::create(3, 2, kPixelFormat8Grey)).isNull());
}

TEST(FilterImage, TransformsFoldIntoOneResampling) {
    Picture pic(8, 6);
    FilterImage image = pic.image();
    // Content moves with the translation: output pixel (5, 5) shows source pixel (3, 4).
    FilterImage moved = image.transformed(AffineTransform::translation(2, 1));
    EXPECT_EQ(moved.extent(), (Rect{2, 1, 8, 6}));
    EXPECT_EQ(argbAt(moved, 2 + 3, 1 + 4), argbAt(image, 3, 4));

    // Two transforms make one node over the source, with the same pixels as one transform.
    AffineTransform t1 = AffineTransform::rotation(0.3), t2 = AffineTransform::scale(1.5, 0.75);
    // Order matters: t1 is applied first, then t2, which is the same as t2.after(t1) below.
    FilterImage chained = image.transformed(t1).transformed(t2);
    auto warp = std::dynamic_pointer_cast<const WarpNode>(chained.node());
    ASSERT_TRUE(warp);
    // The warp's input is the source itself. A second warp in between would mean resampling twice,
    // which softens the picture and costs another pass.
    EXPECT_STREQ(warp->input()->kind(), "source");
    FilterImage once = image.transformed(t2.after(t1));
    FilterContext context;
    // A rotated picture has fractional bounds, so they are brought to whole pixels before being
    // used as a render area.
    Rect area = once.extent().integral();
    cv::Mat a = context.renderToMat(chained, area, FilterPixelFormat::ARGB8);
    cv::Mat b = context.renderToMat(once, area, FilterPixelFormat::ARGB8);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0);

    // Cropped, then scaled and moved to the origin (an export): still one resampling.
    FilterImage exported = image.transformed(t1).cropped({1, 1, 4, 3}).transformed(AffineTransform::scale(2, 2))
                               .transformed(AffineTransform::translation(-2, -2));
    // The crop rectangle follows the later transforms: {1, 1, 4, 3} scaled by 2 is {2, 2, 8, 6},
    // and moving it by -2 puts its corner at the origin.
    EXPECT_EQ(exported.extent(), (Rect{0, 0, 8, 6}));
    auto crop = exported.node();
    // The crop ends up outermost, so the transforms on either side of it can meet and merge
    // beneath it.
    EXPECT_STREQ(crop->kind(), "crop");
    // The same three transforms without the crop, read right to left: t1, then the scale, then the
    // move. Inside the cropped area both routes must give identical bytes.
    FilterImage direct = image.transformed(AffineTransform::translation(-2, -2).after(AffineTransform::scale(2, 2)).after(t1));
    cv::Mat viaCrop = context.renderToMat(exported, {0, 0, 8, 6}, FilterPixelFormat::ARGB8);
    EXPECT_EQ(cv::norm(viaCrop, context.renderToMat(direct, {0, 0, 8, 6}, FilterPixelFormat::ARGB8), cv::NORM_INF), 0);

    // A transform followed by its inverse gives back the original bytes.
    FilterImage back = image.transformed(t1).transformed(t1.inverted());
    cv::Mat original = context.renderToMat(image, image.extent(), FilterPixelFormat::ARGB8);
    // One level is allowed for rounding in the combined matrix, which is the identity only up to
    // floating-point error.
    EXPECT_LE(cv::norm(context.renderToMat(back, image.extent(), FilterPixelFormat::ARGB8), original, cv::NORM_INF), 1);
}

TEST(FilterImage, WarpsMatchAPerPixelReference) {
    // A smooth opaque picture with a distinct value in every pixel.
    const int W = 60, H = 40;
    std::vector<uint8_t> bytes(size_t(W) * H * 4);
    for (int row = 0; row < H; ++row)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &bytes[(size_t(row) * W + x) * 4];
            // The largest values are 4 * 59 = 236, 6 * 39 = 234 and 2 * (59 + 39) = 196, so
            // nothing wraps and neighbouring pixels differ by at most 6 levels. Small placement
            // errors therefore stay small inside the picture.
            p[0] = 255, p[1] = uint8_t(4 * x), p[2] = uint8_t(6 * row), p[3] = uint8_t(2 * (x + row));
        }
    FilterImage source = FilterImage::fromMemory(bytes.data(), W * 4, W, H, FilterPixelFormat::ARGB8, nullptr);
    const FilterColor green{0, 1, 0, 1};
    const cv::Vec4f greenValue(0, 1, 0, 1);
    // These values index the outputs array below, so the two must stay in the same order.
    enum Border { Transparent, Clamp, Color };

    // Bilinear at pixel centres; outside the picture: nothing, the nearest edge, or green.
    auto reference = [&](Border border, const AffineTransform& t) {
        // Each output point is mapped back into the source, so the kernel needs the inverse of the
        // transform under test.
        AffineTransform inv = t.inverted();
        Kernel k{"reference",
                 [=](const std::vector<KernelSampler>& in, Point p) {
                     Point q = inv.apply(p);
                     // The limits are the centres of the outermost pixels. A point at x = -3
                     // becomes 0.5, where bilinear sampling gives all its weight to column 0 and
                     // nothing transparent is mixed in.
                     if (border == Clamp) q = {std::clamp(q.x, 0.5, W - 0.5), std::clamp(q.y, 0.5, H - 0.5)};
                     if (border != Color) return in[0].sample(q);
                     // The colour border is blended by hand, because green has to enter the mix
                     // wherever a neighbour lies outside. For q.x = 0.25, fx is -0.25, x0 is -1
                     // and ax is 0.75: a quarter green and three quarters column 0.
                     double fx = q.x - 0.5, fy = q.y - 0.5;
                     // floor, not a plain cast: a cast would turn -0.25 into 0 and pick the wrong
                     // pair of columns left of the picture.
                     int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
                     float ax = float(fx - x0), ay = float(fy - y0);
                     auto at = [&](int x, int y) {
                         return (x < 0 || y < 0 || x >= W || y >= H) ? greenValue : in[0].pixel({x + 0.5, y + 0.5});
                     };
                     return cv::Vec4f((at(x0, y0) * (1 - ax) + at(x0 + 1, y0) * ax) * (1 - ay) +
                                      (at(x0, y0 + 1) * (1 - ax) + at(x0 + 1, y0 + 1) * ax) * ay);
                 },
                 {}};
        return applyKernel(k, {source}, Rect::infinite());
    };
    // A fractional move, a turn about the picture's centre (30, 20), an uneven scale after a turn,
    // and a mirror that sends x to 60 - x, so the picture covers the same columns again.
    AffineTransform transforms[] = {
        AffineTransform::translation(3.25, -2.5),
        AffineTransform::translation(30, 20).after(AffineTransform::rotation(0.7)).after(AffineTransform::translation(-30, -20)),
        AffineTransform::scale(1.7, 0.6).after(AffineTransform::rotation(-0.2)),
        AffineTransform{-1, 0, 0, 1, 60, 0},  // mirrored in x
    };
    FilterContext context;
    // Spans x from -12 to 72 and y from -9 to 49, which leaves 12 columns and 9 rows around the
    // untransformed 60 x 40 picture.
    Rect area{-12, -9, 84, 58};  // the picture and a border around it
    for (const AffineTransform& t : transforms) {
        // The border is attached before the transform, so the edge pixels or the green are
        // resampled together with the picture, as the reference does.
        FilterImage outputs[] = {source.transformed(t), source.affineClamp().transformed(t),
                                 extendWithColor(source, source.extent(), green).transformed(t)};
        for (int border : {Transparent, Clamp, Color}) {
            SCOPED_TRACE("transform " + std::to_string(&t - transforms) + " border " + std::to_string(border));
            cv::Mat fast = context.renderToMat(outputs[border], area, FilterPixelFormat::ARGB8);
            cv::Mat slow = context.renderToMat(reference(Border(border), t), area, FilterPixelFormat::ARGB8);
            // OpenCV places samples to 1/32 pixel: across the picture's edge (a step of up to
            // 255) that is up to 8 levels; inside it well under one.
            EXPECT_LE(cv::norm(fast, slow, cv::NORM_INF), 8);
            // The mean error per channel, over 84 * 58 * 4 values. It catches a slight shift of
            // the whole picture, which the looser limit on the single worst value would let
            // through.
            EXPECT_LE(cv::norm(fast, slow, cv::NORM_L1) / double(fast.total() * 4), 0.5);
        }
    }
}

TEST(FilterImage, ClampRepeatsEdgesAndCropCutsToCentres) {
    Picture pic(5, 4);
    FilterImage clamped = pic.image().affineClamp();
    EXPECT_TRUE(clamped.extent().isInfinite());
    // Coordinates are pulled to the nearest edge separately in x and y: (-7, 2) reads (0, 2), and
    // (40, 40) reads the top-right pixel (4, 3).
    EXPECT_EQ(argbAt(clamped, -7, 2), argbAt(pic.image(), 0, 2));
    EXPECT_EQ(argbAt(clamped, 40, 40), argbAt(pic.image(), 4, 3));
    EXPECT_EQ(argbAt(clamped, 3, -100), argbAt(pic.image(), 3, 0));
    // Clamped then moved: still one resampling of the source, edges repeated.
    FilterImage shifted = clamped.transformed(AffineTransform::translation(10, 0));
    // Output (0, 1) maps back to x = -10 and is clamped to column 0, while (12, 1) maps back
    // inside the picture, to column 2.
    EXPECT_EQ(argbAt(shifted, 0, 1), argbAt(pic.image(), 0, 1));
    EXPECT_EQ(argbAt(shifted, 12, 1), argbAt(pic.image(), 2, 1));

    // A moved picture is clamped at its new edges.
    FilterImage movedClamp = pic.image().transformed(AffineTransform::translation(2, 1)).affineClamp();
    // The moved picture covers {2, 1, 5, 4}, so (-5, 1) is pulled to (2, 1), which is source pixel
    // (0, 0).
    EXPECT_EQ(argbAt(movedClamp, -5, 1), argbAt(pic.image(), 0, 0));
    EXPECT_EQ(argbAt(movedClamp, 20, 20), argbAt(pic.image(), 4, 3));
    FilterImage turnedClamp = pic.image().transformed(AffineTransform::rotation(0.3)).affineClamp();
    EXPECT_TRUE(turnedClamp.extent().isInfinite());
    EXPECT_EQ(argbAt(turnedClamp, -100, 0)[0], 0);  // the turned picture's transparent corner repeats

    // The crop keeps columns and rows 1 and 2. Column 3 is out because its centre, 3.5, lies
    // beyond the right edge at 3, and the infinite clamped image below no longer shows there.
    FilterImage cropped = clamped.cropped({1, 1, 2, 2});
    EXPECT_EQ(cropped.extent(), (Rect{1, 1, 2, 2}));
    EXPECT_EQ(argbAt(cropped, 2, 2), argbAt(pic.image(), 2, 2));
    EXPECT_EQ(argbAt(cropped, 0, 2), cv::Vec4b(0, 0, 0, 0));
    EXPECT_EQ(argbAt(cropped, 3, 1), cv::Vec4b(0, 0, 0, 0));
}

TEST(FilterImage, RenderingNeverWritesIntoSourceMemory) {
    // Float sources are handed to filters as views of their memory.
    std::vector<float> pixels(2 * 2 * 4, 0.5f);
    // Alpha is every fourth float; setting it to 1 makes the picture opaque grey.
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 1;
    // A separate copy, taken before anything is rendered, to compare the source memory with later.
    const std::vector<float> original = pixels;
    FilterImage source = FilterImage::fromMemory(pixels.data(), 32, 2, 2, FilterPixelFormat::RGBAf, nullptr);
    FilterImage top = constant(1, 0, 0, 0.5f);
    FilterImage results[] = {
        top.compositedOver(source),
        Filter::apply("CIExposureAdjust", {{kCIInputImageKey, source}, {"inputEV", 1.0}}),
        Filter::apply("CIGammaAdjust", {{kCIInputImageKey, source}, {"inputPower", 2.0}}),
        Filter::apply("CIAdditionCompositing", {{kCIInputImageKey, source}, {kCIInputBackgroundImageKey, source}}),
    };
    for (const FilterImage& image : results) {
        cv::Mat out = FilterContext().renderToMat(image, {0, 0, 2, 2}, FilterPixelFormat::RGBAf);
        // First make sure the filter changed the picture: half red over grey gives red 0.5 + 0.5 *
        // 0.5 = 0.75, for example. Otherwise unchanged source memory would prove nothing.
        EXPECT_NE(out.at<cv::Vec4f>(0, 0), cv::Vec4f(0.5f, 0.5f, 0.5f, 1));
        EXPECT_EQ(pixels, original);
    }
}

TEST(FilterImage, RendersIntoItsOwnSourceMemory) {
    // A frame moved in place (a stabilised buffer written back over itself).
    Picture pic(16, 8);
    // The same picture in memory of its own. The reference reads this one, so it stays intact
    // while the first is overwritten.
    Picture expected(16, 8);
    // A half-pixel move mixes neighbouring rows. Output row y = 0 blends source rows 1 and 2, and
    // y = 3 blends 4 and 5, so memory rows 2 to 6 are read while rows 4 to 7 are written.
    FilterImage moved = pic.image().affineClamp().transformed(AffineTransform::translation(2.5, -1.5));
    FilterImage reference = expected.image().affineClamp().transformed(AffineTransform::translation(2.5, -1.5));
    FilterContext context;
    // The bottom half of the picture, over the last four rows in memory: the rows it reads
    // start higher up than the rows it writes.
    ASSERT_TRUE(context.render(moved, {0, 0, 16, 4}, pic.bytes.data() + 4 * 64, 64, FilterPixelFormat::ARGB8));
    cv::Mat want = context.renderToMat(reference, {0, 0, 16, 4}, FilterPixelFormat::ARGB8);
    EXPECT_EQ(cv::norm(cv::Mat(4, 16, CV_8UC4, pic.bytes.data() + 4 * 64), want, cv::NORM_INF), 0);

    // Whole-pixel moves and byte-order changes in place.
    Picture again(16, 8);
    AffineTransform down = AffineTransform::translation(0, -2);
    cv::Mat wantDown = context.renderToMat(expected.image().transformed(down), {0, 0, 16, 6}, FilterPixelFormat::BGRA8);
    // Here memory rows 0 to 5 are read and rows 2 to 7 written, each two rows below its source.
    // Copying top-down without care would read rows that were already replaced.
    ASSERT_TRUE(context.render(again.image().transformed(down), {0, 0, 16, 6}, again.bytes.data() + 2 * 64, 64,
                               FilterPixelFormat::BGRA8));
    EXPECT_EQ(cv::norm(cv::Mat(6, 16, CV_8UC4, again.bytes.data() + 2 * 64), wantDown, cv::NORM_INF), 0);
}

TEST(FilterImage, ParallelRenderEqualsSerialRender) {
    // Tall enough for the blur to work in bands of rows.
    Picture pic(24, 300);
    // Rotating the clamped picture and cropping it afterwards leaves every pixel of the crop
    // filled, with no transparent corners.
    FilterImage image = pic.image().affineClamp().transformed(AffineTransform::rotation(0.2)).cropped({0, 0, 24, 300});
    image = Filter::apply("CIGaussianBlur", {{kCIInputImageKey, image}, {kCIInputRadiusKey, 2.0}});
    image = Filter::apply("CIExposureAdjust", {{kCIInputImageKey, image}, {"inputEV", 0.5}});
    FilterContext context;
    int threads = cv::getNumThreads();
    // With a single thread both renders would be serial and the comparison would be empty.
    ASSERT_GT(threads, 1);
    // The area reaches three pixels past the crop on each side, into the border that the blur
    // adds, so the soft edges are compared too.
    cv::Mat parallel = context.renderToMat(image, {-3, -3, 30, 306}, FilterPixelFormat::RGBAf);
    // The thread count is a setting of the whole process, so it is put back before the check
    // below, whatever that check finds.
    cv::setNumThreads(1);
    cv::Mat serial = context.renderToMat(image, {-3, -3, 30, 306}, FilterPixelFormat::RGBAf);
    cv::setNumThreads(threads);
    EXPECT_EQ(cv::norm(parallel, serial, cv::NORM_INF), 0);
}

TEST(FilterImageFilters, CompositingAndColourFiltersFollowTheirFormulas) {
    // Two opaque inputs with differing channels, so that a mixed-up channel or swapped inputs
    // would show in the weighted cases. Dissolve at 0.25, for instance, gives 0.75 * 0.5 + 0.25 *
    // 0.2 = 0.425 in red.
    FilterImage a = constant(0.5f, 0.25f, 1.0f), b = constant(0.2f, 0.4f, 0.5f);
    // The translucent input tells premultiplied from unpremultiplied arithmetic. Gamma 2 must act
    // on red 1 and return 0.5 after premultiplying; squaring the premultiplied 0.5 would give
    // 0.25.
    FilterImage half = constant(1, 0, 0, 0.5f);
    struct Case {
        const char* name;
        FilterImage output;
        // Premultiplied and not cut to 1: addition sums alpha as well, giving 2. In the brightness
        // and contrast case brightness is added first, (0.2 + 0.1 - 0.5) * 2 + 0.5 = 0.1; the
        // other order would give 0.
        cv::Vec4f expected;
    } cases[] = {
        {"addition", Filter::apply("CIAdditionCompositing", {{kCIInputImageKey, a}, {kCIInputBackgroundImageKey, b}}),
         {0.7f, 0.65f, 1.5f, 2}},
        {"multiply opaque", Filter::apply("CIMultiplyCompositing", {{kCIInputImageKey, a}, {kCIInputBackgroundImageKey, b}}),
         {0.1f, 0.1f, 0.5f, 1}},
        {"source over", Filter::apply("CISourceOverCompositing", {{kCIInputImageKey, half}, {kCIInputBackgroundImageKey, b}}),
         {0.5f + 0.1f, 0.2f, 0.25f, 1}},
        {"dissolve", Filter::apply("CIDissolveTransition", {{kCIInputImageKey, a}, {kCIInputTargetImageKey, b}, {kCIInputTimeKey, 0.25}}),
         {0.425f, 0.2875f, 0.875f, 1}},
        {"exposure", Filter::apply("CIExposureAdjust", {{kCIInputImageKey, b}, {"inputEV", 1.0}}), {0.4f, 0.8f, 1.0f, 1}},
        {"white point", Filter::apply("CIWhitePointAdjust", {{kCIInputImageKey, a}, {"inputColor", FilterColor{0.5f, 1, 0.25f, 1}}}),
         {0.25f, 0.25f, 0.25f, 1}},
        {"gamma (unpremultiplied)", Filter::apply("CIGammaAdjust", {{kCIInputImageKey, half}, {"inputPower", 2.0}}),
         {0.5f, 0, 0, 0.5f}},
        {"gamma 0.5", Filter::apply("CIGammaAdjust", {{kCIInputImageKey, b}, {"inputPower", 0.5}}),
         {std::sqrt(0.2f), std::sqrt(0.4f), std::sqrt(0.5f), 1}},
        {"colour matrix grey to rgb", Filter::apply("CIColorMatrix", {{kCIInputImageKey, b},
                                                                      {"inputRVector", FilterVector{1, 0, 0, 0}},
                                                                      {"inputGVector", FilterVector{1, 0, 0, 0}},
                                                                      {"inputBVector", FilterVector{1, 0, 0, 0}},
                                                                      {"inputBiasVector", FilterVector{0.1, 0, 0, 0}}}),
         {0.3f, 0.2f, 0.2f, 1}},
        {"saturation 0", Filter::apply("CIColorControls", {{kCIInputImageKey, b}, {"inputSaturation", 0.0}}),
         cv::Vec4f(1, 1, 1, 0) * (0.2126f * 0.2f + 0.7152f * 0.4f + 0.0722f * 0.5f) + cv::Vec4f(0, 0, 0, 1)},
        {"brightness and contrast", Filter::apply("CIColorControls", {{kCIInputImageKey, b}, {"inputBrightness", 0.1}, {"inputContrast", 2.0}}),
         {0.1f, 0.5f, 0.7f, 1}},
        {"constant colour", Filter::apply("CIConstantColorGenerator", {{"inputColor", FilterColor{1, 1, 0, 0.5f}}}),
         {0.5f, 0.5f, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.output.isNull());
        // Constant inputs make the sample point arbitrary; this one has a negative y, so it also
        // shows that the results reach below the origin.
        expectNear(rgbaAt(c.output, 3.5, -2.5), c.expected);
    }
}

TEST(FilterImageFilters, BlurGradientAndAreaReductions) {
    // A blur keeps a flat (clamped) picture flat and grows a finite extent by three radii.
    FilterImage flat = constant(0.2f, 0.4f, 0.6f).cropped({0, 0, 20, 10});
    // Clamping first surrounds the corner pixel with its own colour. Without it the blur would mix
    // in transparent surroundings and the corner would fade.
    FilterImage blurred = Filter::apply("CIGaussianBlur", {{kCIInputImageKey, flat.affineClamp()}, {kCIInputRadiusKey, 3.0}});
    expectNear(rgbaAt(blurred, 0.5, 0.5), {0.2f, 0.4f, 0.6f, 1}, 2e-3f);
    // Three radii are 9 pixels on each side: 20 + 18 = 38 wide and 10 + 18 = 28 high.
    EXPECT_EQ(Filter::apply("CIGaussianBlur", {{kCIInputImageKey, flat}, {kCIInputRadiusKey, 3.0}}).extent(),
              (Rect{-9, -9, 38, 28}));

    FilterImage gradient = Filter::apply("CIGaussianGradient", {{"inputCenter", FilterVector{50, 50}},
                                                                 {"inputRadius", 30.0},
                                                                 {"inputColor0", FilterColor{1, 1, 1, 1}},
                                                                 {"inputColor1", FilterColor{0.5f, 0.5f, 0.5f, 1}}});
    EXPECT_TRUE(gradient.extent().isInfinite());
    expectNear(rgbaAt(gradient, 50, 50), {1, 1, 1, 1}, 3e-3f);  // pixel centre 0.7 from the centre
    // This point is 45 from the centre, past the radius of 30, so only the second colour remains.
    expectNear(rgbaAt(gradient, 50, 95), {0.5f, 0.5f, 0.5f, 1}, 1e-3f);
    // Halfway out, at 15 of 30, the value has to lie clearly between the two colours; the exact
    // falloff is left open.
    float mid = rgbaAt(gradient, 65, 50)[0];
    EXPECT_GT(mid, 0.55f);
    EXPECT_LT(mid, 0.95f);

    Picture pic(4, 3);
    FilterImage image = pic.image();
    FilterVector all{0, 0, 4, 3};
    // The reductions work on each channel by itself and put the answer in a single pixel at the
    // origin, wherever the area was.
    FilterImage lo = Filter::apply("CIAreaMinimum", {{kCIInputImageKey, image}, {kCIInputExtentKey, all}});
    FilterImage hi = Filter::apply("CIAreaMaximum", {{kCIInputImageKey, image}, {kCIInputExtentKey, all}});
    EXPECT_EQ(lo.extent(), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(argbAt(lo, 0, 0), cv::Vec4b(255, 1, 1, 7));
    EXPECT_EQ(argbAt(hi, 0, 0), cv::Vec4b(255, 31, 21, 7));
    // The area is what counts: the top-right pixel alone.
    FilterImage corner = Filter::apply("CIAreaMinimum", {{kCIInputImageKey, image}, {kCIInputExtentKey, FilterVector{3, 2, 1, 1}}});
    EXPECT_EQ(argbAt(corner, 0, 0), cv::Vec4b(255, 31, 21, 7));

    // Histogram: 4 bins over red 1, 11, 21, 31 (of 255): all in bin 0; alpha 1.0 in bin 3.
    FilterImage histogram = Filter::apply("CIAreaHistogram", {{kCIInputImageKey, image}, {kCIInputExtentKey, all},
                                                              {"inputCount", 4.0}, {"inputScale", 2.0}});
    EXPECT_EQ(histogram.extent(), (Rect{0, 0, 4, 1}));
    // Each bin holds the fraction of pixels times the scale. All 12 pixels fall in one bin per
    // channel, so that bin is 12 / 12 * 2 = 2. An alpha of exactly 1.0 counts in the last bin, not
    // past it.
    cv::Mat bins = FilterContext().renderToMat(histogram, {0, 0, 4, 1}, FilterPixelFormat::RGBAf);
    expectNear(bins.at<cv::Vec4f>(0, 0), {2, 2, 2, 0});
    expectNear(bins.at<cv::Vec4f>(0, 3), {0, 0, 0, 2});
}

TEST(FilterImageFilters, InputTableAndRefusals) {
    EXPECT_EQ(Filter::filterWithName("CINoSuchFilter"), nullptr);
    auto blur = Filter::filterWithName("CIGaussianBlur");
    ASSERT_TRUE(blur);
    // An untouched filter already carries its defaults. std::get throws if the stored type is not
    // double, so the type is checked along with the value.
    EXPECT_EQ(std::get<double>(blur->value(kCIInputRadiusKey)), 10.0);
    EXPECT_TRUE(blur->outputImage().isNull());  // no input image yet
    try {
        blur->setValue("inputAngle", 1.0);
        // FAIL leaves the test at once, so reaching this line cannot be mistaken for the expected
        // exception.
        FAIL() << "unknown key accepted";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), "NSUnknownKeyException");
    }
    try {
        // The key is known but expects a number. That raises a different exception from the
        // unknown key above, and callers can tell the two apart by name.
        blur->setValue(kCIInputRadiusKey, FilterColor{});
        FAIL() << "wrong type accepted";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
    }
    for (const char* name : {"CIAffineClamp", "CIGaussianBlur", "CIColorControls", "CIGammaAdjust", "CIColorMatrix",
                             "CIAdditionCompositing", "CIMultiplyCompositing", "CIWhitePointAdjust", "CIExposureAdjust",
                             "CIDissolveTransition", "CIGaussianGradient", "CIAreaMinimum", "CIAreaMaximum",
                             "CIAreaHistogram", "CICrop", "CISourceOverCompositing", "CIConstantColorGenerator"})
        EXPECT_TRUE(Filter::filterWithName(name)) << name;
}

TEST(FilterImageKernel, OwnKernelsSampleInputsAndRegisterByName) {
    Picture pic(4, 3);
    // Swaps red and green and reads one pixel to the right.
    Kernel swap{"TestSwap",
                [](const std::vector<KernelSampler>& in, Point p) {
                    // The shift happens here, in continuous coordinates: output pixel (1, 2) has
                    // its centre at (1.5, 2.5) and reads (2.5, 2.5), source pixel (2, 2).
                    cv::Vec4f v = in[0].sample({p.x + 1, p.y});
                    return cv::Vec4f(v[1], v[0], v[2], v[3]);
                },
                [](int, const Rect& r) { return r.offsetBy(1, 0); }};
    // The function at the end of the kernel above tells which input area an output area needs; its
    // shift has to match the one used for sampling. The descriptor captures the kernel by value,
    // so it does not depend on this test's local variable.
    FilterDescriptor descriptor{"TestSwapFilter", {{kCIInputImageKey, FilterInputType::Image, {}}},
                                [swap](const FilterValues& v) {
                                    FilterImage in = filterImage(v, kCIInputImageKey);
                                    // The output keeps the input's extent, so the last column is
                                    // still part of it although its samples fall outside the
                                    // input.
                                    return applyKernel(swap, {in}, in.extent());
                                }};
    EXPECT_TRUE(Filter::registerFilter(descriptor));
    // A name can be registered once; the second attempt is refused.
    EXPECT_FALSE(Filter::registerFilter(descriptor));
    auto filter = Filter::filterWithName("TestSwapFilter");
    ASSERT_TRUE(filter);
    filter->setValue(kCIInputImageKey, pic.image());
    FilterImage out = filter->outputImage();
    EXPECT_EQ(argbAt(out, 1, 2), cv::Vec4b(255, 21, 21, 7));
    EXPECT_EQ(argbAt(out, 3, 0), cv::Vec4b(0, 0, 0, 0));  // samples beyond the input: transparent
}
