#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

#include "QuilVision/EXInfiniteExtentFilter.h"
#include "QuilVision/EXMirrorFilter.h"
#include "platform/FilterImageContext.h"

using namespace plat;

namespace {

// A 640 x 480 opaque picture whose pixel (x, y) (y up) holds red x mod 256, green y mod 256
// and blue 40 x (x / 256) + (y / 256): no two pixels alike.
struct Frame {
    static constexpr int W = 640, H = 480;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(W) * H * 4);
    Frame() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint8_t* p = &bytes[(size_t(H - 1 - y) * W + x) * 4];
                p[0] = 255, p[1] = uint8_t(x), p[2] = uint8_t(y), p[3] = uint8_t(40 * (x / 256) + y / 256);
            }
    }
    FilterImage image() const {
        return FilterImage::fromMemory(bytes.data(), size_t(W) * 4, W, H, FilterPixelFormat::ARGB8, nullptr);
    }
};

cv::Vec4b pixel(const FilterImage& image, int x, int y) {
    cv::Vec4b v;
    FilterContext().render(image, {double(x), double(y), 1, 1}, &v, 4, FilterPixelFormat::ARGB8);
    return v;
}

}  // namespace

TEST(EdgeExtension, ColourFilterSurroundsTheImage) {
    Frame frame;
    EXInfiniteExtentFilter filter;
    filter.setInputImage(frame.image());
    filter.setBackgroundColor(FilterColor{0, 0, 0, 1});
    FilterImage out = filter.outputImage();
    EXPECT_TRUE(out.extent().isInfinite());
    const cv::Vec4b black(255, 0, 0, 0);
    EXPECT_EQ(pixel(out, -1, 10), black);
    EXPECT_EQ(pixel(out, 640, 10), black);
    EXPECT_EQ(pixel(out, 5000, -3000), black);
    EXPECT_EQ(pixel(out, 639, 240), pixel(frame.image(), 639, 240));
    EXPECT_EQ(pixel(out, 0, 0), pixel(frame.image(), 0, 0));

    // The edge itself is inside (strict comparisons): the kernel samples the input there.
    std::vector<KernelSampler> in{KernelSampler(cv::Mat(1, 1, CV_32FC4, cv::Scalar(0.2, 0.4, 0.6, 1)),
                                                {639, 240, 1, 1}, {0, 0, 640, 480})};
    Kernel k = EXInfiniteExtentFilter::kernel({640, 480}, {0, 0, 0, 1});
    EXPECT_NE(k.function(in, {640, 240.5}), cv::Vec4f(0, 0, 0, 1));
    EXPECT_EQ(k.function(in, {640.01, 240.5}), cv::Vec4f(0, 0, 0, 1));
    EXPECT_EQ(k.function(in, {639.5, 240.5}), cv::Vec4f(0.2f, 0.4f, 0.6f, 1));

    // Without a colour: transparent around the image.
    filter.setBackgroundColor(std::nullopt);
    EXPECT_EQ(pixel(filter.outputImage(), -1, 10), cv::Vec4b(0, 0, 0, 0));

    // The export's use: a moved frame on black, cropped, is one resampling with black edges.
    filter.setBackgroundColor(FilterColor{0, 0, 0, 1});
    FilterImage shifted = filter.outputImage().transformed(AffineTransform::translation(-5, 0)).cropped({0, 0, 640, 480});
    EXPECT_EQ(pixel(shifted, 634, 7), pixel(frame.image(), 639, 7));
    EXPECT_EQ(pixel(shifted, 635, 7), black);
    EXPECT_EQ(pixel(shifted, 0, 7), pixel(frame.image(), 5, 7));
}

TEST(EdgeExtension, MirrorReflectsOnceAcrossEachEdge) {
    Frame frame;
    EXMirrorFilter filter;
    EXPECT_TRUE(filter.outputImage().isNull());
    filter.setInputImage(frame.image());
    FilterImage out = filter.outputImage();
    EXPECT_EQ(out.extent(), (Rect{-640, -480, 1920, 1440}));
    // Pixel squares: the one left of x = -10 mirrors the one right of x = 10 (-9.5 -> 9.5).
    EXPECT_EQ(pixel(out, -10, 20), pixel(frame.image(), 9, 20));
    EXPECT_EQ(pixel(out, 650, 20), pixel(frame.image(), 629, 20));
    EXPECT_EQ(pixel(out, 20, -1), pixel(frame.image(), 20, 0));
    EXPECT_EQ(pixel(out, -1, 480), pixel(frame.image(), 0, 479));
    EXPECT_EQ(pixel(out, 100, 100), pixel(frame.image(), 100, 100));
    EXPECT_EQ(pixel(out, -641, 20), cv::Vec4b(0, 0, 0, 0));  // beyond one reflection

    // The kernel reads the reflected position: at (-10, 20) it reads (10, 20).
    cv::Mat whole = FilterContext().renderToMat(frame.image(), {0, 0, 640, 480}, FilterPixelFormat::RGBAf);
    std::vector<KernelSampler> in{KernelSampler(whole, {0, 0, 640, 480}, {0, 0, 640, 480})};
    Kernel k = filter.kernel();
    EXPECT_EQ(k.function(in, {-10, 20}), in[0].sample({10, 20}));
    EXPECT_EQ(k.function(in, {650.25, 20}), in[0].sample({629.75, 20}));

    // The fast path gives the kernel's pixels around a corner, and after a rotation the parts
    // that map beyond one reflection are transparent.
    testing::internal::CaptureStdout();
    FilterImage byKernel = applyKernel(k, {frame.image()}, out.extent());
    Rect corner{-40, -30, 80, 60};
    cv::Mat a = FilterContext().renderToMat(byKernel, corner, FilterPixelFormat::ARGB8);
    testing::internal::GetCapturedStdout();
    cv::Mat b = FilterContext().renderToMat(out, corner, FilterPixelFormat::ARGB8);
    EXPECT_LE(cv::norm(a, b, cv::NORM_INF), 1);
    FilterImage turned = out.transformed(AffineTransform::rotation(0.5));
    Point beyond = AffineTransform::rotation(0.5).apply(Point{1290, 970});  // outside (-640..1280, -480..960)
    Point inside = AffineTransform::rotation(0.5).apply(Point{1200, 900});
    EXPECT_EQ(pixel(turned, int(std::floor(beyond.x)), int(std::floor(beyond.y)))[0], 0);
    EXPECT_EQ(pixel(turned, int(std::floor(inside.x)), int(std::floor(inside.y)))[0], 255);
}

TEST(EdgeExtension, MirrorRegionOfInterest) {
    Frame frame;
    EXMirrorFilter filter;
    filter.setInputImage(frame.image());
    struct Case {
        Rect dest, expected;
    } cases[] = {
        {{-100, 0, 200, 480}, {0, 0, 100, 480}},
        {{600, 0, 100, 480}, {580, 0, 60, 480}},
        {{10, 10, 20, 20}, {10, 10, 20, 20}},
        {{-640, -480, 1920, 1440}, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Rect roi = filter.regionOf(0, c.dest);
        std::string line = testing::internal::GetCapturedStdout();
        EXPECT_EQ(roi, c.expected) << c.dest.toString();
        EXPECT_EQ(line.rfind("640.000000 dest=(", 0), 0u) << line;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(filter.regionOf(1, {1, 2, 3, 4}), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    filter.regionOf(0, {-100, 0, 200, 480});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "640.000000 dest=(-100.000000 0.000000 200.000000 480.000000) -> src=(0.000000 0.000000 100.000000 480.000000)\n");
}

// A mirrored picture turned and moved by fractions of a pixel (as the stabiliser renders it)
// continues without a seam: every pixel, those just beyond the edge included, is the picture
// reflected about its edges and sampled bilinearly.
TEST(EdgeExtension, MirroredBorderHasNoSeamWhenTurnedAndMoved) {
    const int W = 160, H = 120;
    std::vector<uint8_t> grey(size_t(W * H)), pixels(size_t(W * H * 4));
    uint32_t state = 7;
    for (uint8_t& g : grey) g = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    // Smoothed a little, so that bilinear sampling is meaningful.
    std::vector<uint8_t> smooth(grey.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) sum += grey[size_t(std::clamp(y + dy, 0, H - 1) * W + std::clamp(x + dx, 0, W - 1))];
            smooth[size_t(y * W + x)] = uint8_t(sum / 9);
        }
    for (size_t i = 0; i < smooth.size(); ++i) {
        pixels[4 * i] = 255;
        pixels[4 * i + 1] = pixels[4 * i + 2] = pixels[4 * i + 3] = smooth[i];
    }
    FilterImage image = FilterImage::fromCopy(pixels.data(), size_t(W * 4), W, H, FilterPixelFormat::ARGB8);
    EXMirrorFilter mirror;
    mirror.setInputImage(image);
    // The picture at (u, v) (y up, pixel centres at halves), reflected once about each edge.
    auto expected = [&](double u, double v) {
        auto reflect = [](double a, double n) { return a < 0 ? -a : a > n ? 2 * n - a : a; };
        const double c = reflect(u, W) - 0.5, r = (H - reflect(v, H)) - 0.5;
        const int c0 = int(std::floor(c)), r0 = int(std::floor(r));
        const double fc = c - c0, fr = r - r0;
        auto at = [&](int x, int y) { return double(smooth[size_t(std::clamp(y, 0, H - 1) * W + std::clamp(x, 0, W - 1))]); };
        return (1 - fr) * ((1 - fc) * at(c0, r0) + fc * at(c0 + 1, r0)) + fr * ((1 - fc) * at(c0, r0 + 1) + fc * at(c0 + 1, r0 + 1));
    };
    FilterContext context;
    for (auto [turn, dx, dy] : {std::tuple{0.0, 6.3, -4.6}, std::tuple{0.03, -9.7, 5.2}, std::tuple{-0.05, 3.5, 8.8}}) {
        SCOPED_TRACE(turn);
        AffineTransform m = AffineTransform::translation(dx, dy);
        m = AffineTransform::translation(-W / 2.0, -H / 2.0).after(m);
        m = AffineTransform::rotation(turn).after(m);
        m = AffineTransform::translation(W / 2.0, H / 2.0).after(m);
        std::vector<uint8_t> out(size_t(W * H * 4));
        ASSERT_TRUE(context.render(mirror.outputImage().transformed(m).cropped(image.extent()), Rect{0, 0, double(W), double(H)},
                                   out.data(), size_t(W * 4), FilterPixelFormat::ARGB8));
        const AffineTransform back = m.inverted();
        int worst = 0;
        for (int row = 0; row < H; ++row)
            for (int x = 0; x < W; ++x) {
                const Point p = back.apply(Point{x + 0.5, H - row - 0.5});
                const uint8_t* px = &out[size_t(row * W + x) * 4];
                worst = std::max(worst, int(std::lround(std::abs(px[1] - expected(p.x, p.y)))));
                EXPECT_EQ(px[0], 255);
            }
        // The resampler places its samples to 1/32 pixel: a few levels on this busy texture; a
        // seam would stand out by tens.
        EXPECT_LE(worst, 3);
    }
}
