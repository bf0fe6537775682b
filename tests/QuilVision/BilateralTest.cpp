#include "QuilVision/QVBilateralFilter.h"
#include "QuilVision/QVBilateralGrid.h"
#include "QuilVision/QVBilateralProcessor.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"

#include "VisionTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace plat;

namespace {

// Packed float RGBA pixels of w x h; only the first component carries the picture, the
// others hold markers that the processor must leave alone.
struct FloatPicture {
    int w, h;
    std::vector<float> pixels;
    FloatPicture(int width, int height, float (*value)(int x, int y, std::mt19937& random))
        : w(width), h(height), pixels(size_t(width) * height * 4) {
        std::mt19937 random(11);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float* p = &pixels[(size_t(y) * w + x) * 4];
                p[0] = value(x, y, random), p[1] = 7, p[2] = 8, p[3] = 9;
            }
    }
    float& at(int x, int y) { return pixels[(size_t(y) * w + x) * 4]; }
    QVImageAdapter adapter(uint32_t bytesPerRow = 0) {
        return QVImageAdapter(pixels.data(), uint32_t(w), uint32_t(h), bytesPerRow ? bytesPerRow : uint32_t(w) * 16,
                              32, 4, QVImageFormatRGBAFloat);
    }
};

// A vertical step from 0.2 to 0.8 at x = 32, with Gaussian noise of 0.03.
float noisyStep(int x, int, std::mt19937& random) {
    std::normal_distribution<float> noise(0, 0.03f);
    return (x < 32 ? 0.2f : 0.8f) + noise(random);
}

}  // namespace

TEST(Bilateral, GridSizes) {
    const struct { uint32_t w, h; float s, r, min, max; size_t x, y, z; } cases[] = {
        {640, 480, 16, 0.1f, 0, 1, 44, 34, 15},
        {640, 480, 16, 0.1f, 0.4f, 0.4f, 44, 34, 5},  // a uniform image
        {1, 1, 16, 0.1f, 0, 0, 5, 5, 5},
        {100, 10, 3, 0.25f, -1, 1, 38, 8, 13},
    };
    for (const auto& c : cases) {
        size_t n[3];
        Image_filter::grid_sizes(c.w, c.h, c.s, c.r, c.min, c.max, n);
        EXPECT_EQ(n[0], c.x);
        EXPECT_EQ(n[1], c.y);
        EXPECT_EQ(n[2], c.z);
    }
}

// The step keeps its sharpness (each side averages only with itself) while the noise on
// either side is flattened; the other components of every pixel are left alone.
TEST(Bilateral, KeepsAStepEdgeAndFlattensNoise) {
    FloatPicture picture(64, 48, noisyStep);
    FloatPicture out(64, 48, [](int, int, std::mt19937&) { return 0.0f; });
    QVBilateralProcessor processor;
    EXPECT_EQ(processor.spatialSigma(), 16.0f);
    EXPECT_EQ(processor.valueSigma(), 0.1f);
    processor.setSpatialSigma(8);
    testing::internal::CaptureStdout();
    processor.processSourceAdapter(picture.adapter(), out.adapter());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("bilateral min: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find('\n'), std::string::npos);

    auto spread = [](FloatPicture& p, int x0, int x1, float mean) {
        double sum = 0;
        int n = 0;
        for (int y = 0; y < p.h; ++y)
            for (int x = x0; x < x1; ++x, ++n) sum += (p.at(x, y) - mean) * (p.at(x, y) - mean);
        return std::sqrt(sum / n);
    };
    for (int y = 0; y < 48; ++y) {
        EXPECT_NEAR(out.at(31, y), 0.2f, 0.03f) << y;  // right at the edge, either side
        EXPECT_NEAR(out.at(32, y), 0.8f, 0.03f) << y;
    }
    EXPECT_GT(spread(picture, 4, 28, 0.2f), 0.025);
    EXPECT_LT(spread(out, 4, 28, 0.2f), 0.01);
    EXPECT_LT(spread(out, 36, 60, 0.8f), 0.01);
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        ASSERT_EQ(out.pixels[i + 1], 7);
        ASSERT_EQ(out.pixels[i + 3], 9);
    }

    // In place gives the same.
    testing::internal::CaptureStdout();
    processor.processSourceAdapter(picture.adapter(), picture.adapter());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(picture.pixels, out.pixels);
}

TEST(Bilateral, UniformImageAndRefusals) {
    FloatPicture uniform(20, 12, [](int, int, std::mt19937&) { return 0.37f; });
    QVBilateralProcessor processor;
    testing::internal::CaptureStdout();
    processor.processSourceAdapter(uniform.adapter(), uniform.adapter());
    testing::internal::GetCapturedStdout();
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_NEAR(uniform.at(x, y), 0.37f, 1e-6);

    FloatPicture other(20, 11, [](int, int, std::mt19937&) { return 0.0f; });
    expectRefused([&] { processor.processSourceAdapter(uniform.adapter(20 * 16 + 16), other.adapter()); },
                  NSInternalInconsistencyException, "padded rows");
    expectRefused([&] { processor.processSourceAdapter(uniform.adapter(), other.adapter()); },
                  NSInternalInconsistencyException, "size mismatch");
    // Sigmas that would make the grid endless, and values that have no place on it.
    for (float sigma : {0.0f, -1.0f, NAN}) {
        processor.setValueSigma(sigma);
        expectRefused([&] { processor.processSourceAdapter(uniform.adapter(), uniform.adapter()); },
                      NSInvalidArgumentException, "value sigma " + std::to_string(sigma));
    }
    processor.setValueSigma(0.1f);
    // A guide smaller than the image would be read beyond its end.
    const LBF_Image4 image{20, 12, 20 * 16, uniform.pixels.data()}, guide{20, 11, 20 * 16, other.pixels.data()};
    expectRefused([&] { Image_filter::fast_LBF(image, guide, 16, 0.1f, true, nullptr, image); },
                  NSInternalInconsistencyException, "smaller guide");
    uniform.at(3, 3) = NAN;
    expectRefused([&] { processor.processSourceAdapter(uniform.adapter(), uniform.adapter()); },
                  NSInvalidArgumentException, "a NaN value");
}

TEST(Bilateral, FilterSmoothsBrightnessAndKeepsItsResult) {
    // An opaque picture: left half dark red, right half light grey-blue, with noise; placed
    // away from the origin.
    const int W = 64, H = 40;
    std::vector<cv::Vec4f> pixels(size_t(W) * H);
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.02f);
    for (int i = 0; i < W * H; ++i) {
        const float n = noise(random);
        pixels[size_t(i)] = i % W < 32 ? cv::Vec4f(0.3f + n, 0.05f + n, 0.05f + n, 1) : cv::Vec4f(0.7f + n, 0.75f + n, 0.8f + n, 1);
    }
    const FilterImage input = FilterImage::fromCopy(pixels.data(), size_t(W) * 16, W, H, FilterPixelFormat::RGBAf)
                                  .transformed(AffineTransform::translation(10, 20));
    QVBilateralFilter filter;
    EXPECT_TRUE(filter.outputImage().isNull());
    filter.setInputImage(input);
    filter.setInputSpatialSigma(8);
    testing::internal::CaptureStdout();
    const FilterImage out = filter.outputImage();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(out.isNull());
    EXPECT_EQ(out.extent(), (Rect{10, 20, W, H}));

    const cv::Mat rendered = FilterContext().renderToMat(out, out.extent(), FilterPixelFormat::RGBAf);
    // Rec. 709 luma of each side's colour, the grey the filter works on.
    const float dark = 0.2126f * 0.3f + 0.7152f * 0.05f + 0.0722f * 0.05f;
    const float light = 0.2126f * 0.7f + 0.7152f * 0.75f + 0.0722f * 0.8f;
    for (int row = 0; row < H; ++row)
        for (int x : {2, 31, 32, 61}) {
            const cv::Vec4f p = rendered.at<cv::Vec4f>(row, x);
            EXPECT_NEAR(p[0], x < 32 ? dark : light, 0.012f) << x << "," << row;
            EXPECT_EQ(p[0], p[1]);
            EXPECT_EQ(p[0], p[2]);
            EXPECT_EQ(p[3], 1.0f);
        }

    // The result is kept until an input really changes.
    filter.setInputValueSigma(0.1);
    filter.setInputImage(input);
    EXPECT_EQ(filter.outputImage(), out);
    filter.setInputValueSigma(0.2);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(filter.outputImage() == out);
    const FilterImage second = filter.outputImage();
    filter.setInputValueGamma(1.0);
    EXPECT_FALSE(filter.outputImage() == second);
    filter.clearOutputImage();
    EXPECT_FALSE(filter.outputImage() == second);
    testing::internal::GetCapturedStdout();

    filter.setInputImage(FilterImage::empty());
    EXPECT_TRUE(filter.outputImage().isNull());
    filter.setInputImage(FilterImage::constantColor({0.5f, 0.5f, 0.5f, 1}));
    EXPECT_TRUE(filter.outputImage().isNull());
}
