/*
 * Runs thresholding, perspective and curve filters on small computed pictures and reads single
 * output pixels back. Picture builds the input from a function of the pixel position, and the
 * expected colours follow from that same function. Half-transparent pixels are mixed in, because
 * pixels are stored premultiplied while thresholds and curves apply to the colour without alpha.
 * Filters with an input missing must give a null image, and the region functions are checked
 * directly, without rendering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "QuilVision/EXBinarizeFilter.h"
#include "QuilVision/EXHomographyFilter.h"
#include "QuilVision/QVSampledFunctionMapFilter.h"
#include "VisionTestSupport.h"

using namespace plat;

namespace {

// A W x H float picture of one premultiplied colour per pixel, given by f(x, y) (y up).
struct Picture {
    // W and H are declared before floats and so are set first; the constructor body relies on them
    // for the row arithmetic.
    int W, H;
    std::vector<float> floats;
    template <typename F>
    Picture(int w, int h, F f) : W(w), H(h), floats(size_t(w) * h * 4) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                cv::Vec4f v = f(x, y);
                // Memory starts with the top row while y counts upwards, so y = 0 goes to the last
                // row, H - 1.
                std::copy_n(&v[0], 4, &floats[(size_t(H - 1 - y) * W + x) * 4]);
            }
    }
    FilterImage image() const {
        return FilterImage::fromMemory(floats.data(), size_t(W) * 16, W, H, FilterPixelFormat::RGBAf, nullptr);
    }
};

// Gives the stored form: grey 0.7 at alpha 0.5 is held as 0.35.
cv::Vec4f grey(float g, float alpha = 1) { return {g * alpha, g * alpha, g * alpha, alpha}; }

}  // namespace

TEST(BinarizeFilter, FixedThresholdOnGrey) {
    EXBinarizeFilter a, b;
    EXPECT_EQ(a.inputThreshold(), 0.1);
    EXPECT_EQ(b.inputThreshold(), 0.1);
    EXPECT_TRUE(a.outputImage().isNull());
    // Setting nil gives 0, not the default of 0.1 again.
    b.setNilValueForKey("inputThreshold");
    EXPECT_EQ(b.inputThreshold(), 0);
    b.setNilValueForKey("inputMeanSize");  // not an input: ignored

    // Columns: grey 0.05, 0.2, 0.45, 0.7 (the last half transparent); and a pure red pixel
    // whose grey is 0.3.
    const float greys[] = {0.05f, 0.2f, 0.45f, 0.7f};
    // The fourth pixel is stored as 0.35, below the threshold of 0.4, but its colour without alpha
    // is 0.7. It must come out white at alpha 0.5, which a test on the stored value would miss.
    Picture picture(5, 1, [&](int x, int) {
        return x == 4 ? cv::Vec4f(1, 0, 0, 1) : grey(greys[x], x == 3 ? 0.5f : 1);
    });
    a.setInputImage(picture.image());
    a.setInputThreshold(0.4);
    FilterImage out = a.outputImage();
    EXPECT_EQ(out.extent(), (Rect{0, 0, 5, 1}));
    struct Case {
        int x;
        cv::Vec4f want;
    } cases[] = {{0, grey(0)}, {1, grey(0)}, {2, grey(1)}, {3, grey(1, 0.5f)}, {4, grey(0)}};
    // Adding 0.5 reads at the pixel centre, so no neighbour can mix into an exact comparison.
    for (const Case& c : cases) EXPECT_EQ(floatPixel(out, c.x + 0.5, 0.5), c.want) << c.x;
}

TEST(BinarizeFilter, AdaptiveThresholdFollowsTheLocalMean) {
    EXAdaptiveBinarizeFilter a, b;
    EXPECT_EQ(a.inputThreshold(), 0.15);
    EXPECT_EQ(b.inputMeanSize(), 20.0);
    b.setNilValueForKey("inputThreshold");
    b.setNilValueForKey("inputMeanSize");
    EXPECT_EQ(b.inputThreshold(), 0);
    EXPECT_EQ(b.inputMeanSize(), 0);

    // A dark left half (0.3) with a darker spot (0.05), a bright right half (0.9) with a spot
    // of 0.6: no single threshold keeps both spots apart from both grounds.
    Picture picture(120, 60, [](int x, int y) {
        // Each spot is 7 x 7 pixels, centred at (30, 30) and (90, 30).
        const bool spot = std::abs(y - 30) < 4 && (std::abs(x - 30) < 4 || std::abs(x - 90) < 4);
        if (x < 60) return grey(spot ? 0.05f : 0.3f);
        return grey(spot ? 0.6f : 0.9f);
    });
    a.setInputImage(picture.image());
    a.setInputMeanSize(6);
    FilterImage out = a.outputImage();
    EXPECT_EQ(out.extent(), (Rect{0, 0, 120, 60}));
    // The bright spot at 0.6 must turn black while the dark ground at 0.3 turns white, the reverse
    // of what one fixed threshold could do.
    EXPECT_EQ(floatPixel(out, 30, 30), grey(0));
    EXPECT_EQ(floatPixel(out, 90, 30), grey(0));
    // On even ground a pixel equals its local mean and must still be white, so it has to fall
    // below the mean by a margin to turn black.
    EXPECT_EQ(floatPixel(out, 10, 10), grey(1));
    EXPECT_EQ(floatPixel(out, 110, 50), grey(1));
}

TEST(HomographyFilter, MapsKnownPointsAndRegions) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double doubling[9] = {2, 0, 0, 0, 2, 0, 0, 0, 1};
    EXHomographyFilter filter;
    filter.setHomographyMatrix(EXMatrix3(identity));
    EXPECT_EQ(filter.regionOf(0, {10, 20, 30, 40}), (Rect{10, 20, 30, 40}));
    filter.setHomographyMatrix(EXMatrix3(doubling));
    // The matrix takes input to output, while regionOf goes from a wanted output rectangle to the
    // input it needs, so doubling halves the rectangle.
    EXPECT_EQ(filter.regionOf(0, {10, 20, 30, 40}), (Rect{5, 10, 15, 20}));

    PositionPicture picture(200, 150);
    EXPECT_TRUE(filter.outputImage().isNull());  // no image
    filter.setInputImage(picture.image());
    filter.setHomographyMatrix(std::nullopt);
    EXPECT_TRUE(filter.outputImage().isNull());  // no matrix
    // The second row is twice the first, so the matrix has no inverse and output pixels cannot be
    // traced back to the input.
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};
    filter.setHomographyMatrix(EXMatrix3(singular));
    EXPECT_TRUE(filter.outputImage().isNull());

    // A perspective view: every output pixel shows the input point that H sends there.
    const double h[9] = {0.9, 0.15, 20, -0.1, 1.1, 10, 0.0008, 0.0005, 1};
    const EXMatrix3 H(h);
    filter.setHomographyMatrix(H);
    FilterImage out = filter.outputImage();
    ASSERT_FALSE(out.isNull());
    // The usual projective mapping: after the linear part, both coordinates are divided by Z. For
    // (100, 75), Z is 1.1175 and the point lands near (108.5, 73.8).
    auto apply = [](const EXMatrix3& m, Point p) {
        const double Z = m.at(2, 0) * p.x + m.at(2, 1) * p.y + m.at(2, 2);
        return Point{(m.at(0, 0) * p.x + m.at(0, 1) * p.y + m.at(0, 2)) / Z,
                     (m.at(1, 0) * p.x + m.at(1, 1) * p.y + m.at(1, 2)) / Z};
    };
    for (Point q : {Point{20, 30}, Point{100, 75}, Point{180, 20}, Point{150, 130}, Point{40, 140}}) {
        Point p = apply(H, q);
        // Rendering samples at pixel centres, so the expected position has to be moved there
        // before comparing.
        p = {std::floor(p.x) + 0.5, std::floor(p.y) + 0.5};  // the centre of the pixel q lands in
        Point seen = picture.decode(floatPixel(out, p.x, p.y));
        // The pixel's colour tells which input point it shows; sending that point forward must hit
        // the pixel centre again.
        Point there = apply(H, seen);
        EXPECT_NEAR(there.x, p.x, 1e-3) << q.x << "," << q.y;
        EXPECT_NEAR(there.y, p.y, 1e-3) << q.x << "," << q.y;
        // Looser than the check above, because q itself was shifted by the move to the pixel
        // centre.
        EXPECT_NEAR(seen.x, q.x, 1.5);
        EXPECT_NEAR(seen.y, q.y, 1.5);
    }
    // The output covers the input's corners, wherever H takes them.
    Rect extent = out.extent();
    for (Point corner : {Point{0, 0}, Point{200, 0}, Point{0, 150}, Point{200, 150}}) {
        Point p = apply(H, corner);
        EXPECT_TRUE(p.x >= extent.x && p.x <= extent.maxX() && p.y >= extent.y && p.y <= extent.maxY());
    }
}

TEST(SampledFunctionMapFilter, MapsEachChannelThroughItsCurve) {
    auto curves = std::make_shared<QVSampledFunction>(256, 4);
    for (uint32_t k = 0; k < 256; ++k) {
        const float x = float(k) / 255.f;
        float* s = curves->sampleValues() + k * 4;
        // The alpha curve is a constant 1, yet the half-transparent pixel must keep its 0.5 below:
        // alpha is not mapped.
        s[0] = x * x, s[1] = 1 - x, s[2] = 0.5f, s[3] = 1;
    }
    QVSampledFunctionMapFilter filter;
    filter.setInputImage(PositionPicture(4, 4).image());
    EXPECT_TRUE(filter.outputImage().isNull());  // no function
    filter.setMappingFunction(curves);
    // Input 1 is the curve image. Every pixel may look up a value anywhere along it, so the full
    // 256 x 1 row is needed whatever the destination; the picture, input 0, is needed only at the
    // destination itself.
    for (Rect dest : {Rect{0, 0, 4, 4}, Rect{-50, 30, 7, 9}})
        EXPECT_EQ(QVSampledFunctionMapFilter::regionOf(1, dest, *curves), (Rect{0, 0, 256, 1}));
    EXPECT_EQ(QVSampledFunctionMapFilter::regionOf(0, {1, 2, 3, 4}, *curves), (Rect{1, 2, 3, 4}));

    // Opaque and half-transparent pixels: colour taken without premultiplication.
    Picture picture(2, 1, [](int x, int) {
        const float a = x == 0 ? 1.f : 0.5f;
        return cv::Vec4f(0.3f * a, 0.8f * a, 0.1f * a, a);
    });
    filter.setInputImage(picture.image());
    FilterImage out = filter.outputImage();
    for (int x = 0; x < 2; ++x) {
        const float a = x == 0 ? 1.f : 0.5f;
        cv::Vec4f v = floatPixel(out, x + 0.5, 0.5);
        // Red 0.3 is squared to 0.09 and multiplied by alpha again, 0.045 for the second pixel;
        // squaring the stored 0.15 would give 0.0225. The bound is widest here because straight
        // lines between samples only approximate the square.
        EXPECT_NEAR(v[0], 0.09f * a, 2e-5) << x;
        EXPECT_NEAR(v[1], 0.2f * a, 1e-5) << x;
        EXPECT_NEAR(v[2], 0.5f * a, 1e-6) << x;
        EXPECT_EQ(v[3], a) << x;
    }
}
