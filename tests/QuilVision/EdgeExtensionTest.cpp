#include <gtest/gtest.h>

#include <cmath>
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
