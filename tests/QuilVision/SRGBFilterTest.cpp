/*
 * Renders small rows of float pixels through four colour filters and compares the results with
 * curves worked out here in double precision. Encoding and decoding are tested as plain functions
 * and as filters chained image to image; push and pull are tested as a pair that must cancel.
 * Pixels go in through row() and come back through render(), so the expected values are in the
 * same premultiplied form as the input.
 */
#include "QuilVision/QVLinearTosRGBFilter.h"
#include "QuilVision/QVsRGBPullFilter.h"
#include "QuilVision/QVsRGBPushFilter.h"
#include "QuilVision/QVsRGBToLinearFilter.h"
#include "platform/FilterImageContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace plat;

namespace {

// The standard sRGB curves, in double precision.
double standardEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }
double standardDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A row of float RGBA pixels (premultiplied, as given) as an image.
FilterImage row(const std::vector<cv::Vec4f>& pixels) {
    return FilterImage::fromCopy(pixels.data(), pixels.size() * sizeof(cv::Vec4f), int(pixels.size()), 1,
                                 FilterPixelFormat::RGBAf);
}

// The result starts as zeros and the check is an EXPECT, because a fatal ASSERT cannot be used in
// a function that returns a value.
std::vector<cv::Vec4f> render(const FilterImage& image, int width) {
    std::vector<cv::Vec4f> out(static_cast<size_t>(width));
    EXPECT_TRUE(FilterContext().render(image, {0, 0, double(width), 1}, out.data(), out.size() * sizeof(cv::Vec4f),
                                       FilterPixelFormat::RGBAf));
    return out;
}

// A tolerance of 0 demands exact equality, which the push test uses for pixels that must pass
// through untouched.
void expectPixel(const cv::Vec4f& got, const cv::Vec4f& want, double tolerance) {
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "component " << c << " of " << want;
}

}  // namespace

TEST(SRGBFilters, CurvesMatchTheStandardAndInvertEachOther) {
    // The rows lie on both sides of the switch at 0.0031308: 0.001 takes the straight part, 0.001
    // x 12.92 = 0.01292, while 0.01 is already on the power curve.
    const struct { double linear, encoded; } table[] = {
        {0, 0}, {0.001, 0.01292}, {0.003, 0.03876}, {0.0031308, 0.04045}, {0.01, 0.0998528},
        {0.18, 0.4613561}, {0.5, 0.7353570}, {1, 1},
    };
    for (const auto& t : table) {
        EXPECT_NEAR(QVLinearTosRGBFilter::encode(float(t.linear)), t.encoded, 2e-6) << t.linear;
        EXPECT_NEAR(QVsRGBToLinearFilter::decode(float(t.encoded)), t.linear, 2e-6) << t.encoded;
    }
    // Both ends are included. The reference gets the already rounded float v, so rounding of the
    // input does not count as an error of the curve.
    for (int i = 0; i <= 1000; ++i) {
        const float v = float(i / 1000.0);
        ASSERT_NEAR(QVLinearTosRGBFilter::encode(v), standardEncode(v), 3e-6) << v;
        ASSERT_NEAR(QVsRGBToLinearFilter::decode(v), standardDecode(v), 3e-6) << v;
        ASSERT_NEAR(QVsRGBToLinearFilter::decode(QVLinearTosRGBFilter::encode(v)), v, 3e-6) << v;
        ASSERT_NEAR(QVLinearTosRGBFilter::encode(QVsRGBToLinearFilter::decode(v)), v, 3e-6) << v;
    }
    EXPECT_EQ(QVLinearTosRGBFilter::kernel().name, "lin_to_srgb");
    EXPECT_EQ(QVsRGBToLinearFilter::kernel().name, "lin_to_srgb");
    EXPECT_EQ(QVsRGBPushFilter::kernel().name, "srgb_push");
    EXPECT_EQ(QVsRGBPullFilter::kernel().name, "srgb_pull");
}

TEST(SRGBFilters, TransferFiltersWorkPerChannelAndKeepAlpha) {
    // The second pixel has alpha 0.75, yet its 0.5 must become the encoding of 0.5 and not of 0.5
    // / 0.75: the curve acts on the components as stored.
    const std::vector<cv::Vec4f> linear{{0.002f, 0.18f, 1, 1}, {0.5f, 0, 0.0031308f, 0.75f}};
    QVLinearTosRGBFilter encoder;
    EXPECT_TRUE(encoder.outputImage().isNull());
    encoder.setInputImage(row(linear));
    const std::vector<cv::Vec4f> encoded = render(encoder.outputImage(), 2);
    for (size_t i = 0; i < linear.size(); ++i)
        expectPixel(encoded[i], {float(standardEncode(linear[i][0])), float(standardEncode(linear[i][1])),
                                 float(standardEncode(linear[i][2])), linear[i][3]}, 3e-6);
    QVsRGBToLinearFilter decoder;
    // The decoder reads the encoder's output image directly, so the row passes through both
    // filters in a single render.
    decoder.setInputImage(encoder.outputImage());
    EXPECT_EQ(decoder.outputImage().extent(), (Rect{0, 0, 2, 1}));
    const std::vector<cv::Vec4f> back = render(decoder.outputImage(), 2);
    for (size_t i = 0; i < linear.size(); ++i) expectPixel(back[i], linear[i], 3e-6);
}

TEST(SRGBFilters, PushAndPullExpandAndRestoreTheTop) {
    // What decides is the largest component of a pixel: 0.5, 1, 0, 0.65 and 0.9 here.
    const std::vector<cv::Vec4f> in{{0.5f, 0.25f, 0, 1}, {1, 0.5f, 0, 1}, {0, 0, 0, 1}, {0.65f, 0.1f, 0.3f, 1},
                                    {0.2f, 0.9f, 0.4f, 0.5f}};
    const std::vector<cv::Vec4f> pushed = render(qv_imageByPushingsRGBDynamicRange(row(in)), 5);
    expectPixel(pushed[0], in[0], 0);                       // below 0.65: unchanged
    // The largest component 1 becomes 0.522 + 2 x 0.75^3 = 1.36575, and green is scaled by the
    // same factor to half of that, which keeps the hue.
    expectPixel(pushed[1], {1.36575f, 0.682875f, 0, 1}, 1e-5);
    expectPixel(pushed[2], in[2], 0);                       // black stays black
    expectPixel(pushed[3], in[3], 1e-6);                    // the curves meet at 0.65
    // For 0.9 this gives 0.522 + 2 x 0.274625 = 1.07125. The stored value is used although alpha
    // is 0.5, and alpha itself stays.
    const float m = 0.522f + 2 * std::pow(0.9f - 0.25f, 3.0f);
    expectPixel(pushed[4], {0.2f * m / 0.9f, m, 0.4f * m / 0.9f, 0.5f}, 1e-5);

    // Pulling gets values above 1 and must bring them back, 1.07125 to 0.9, and leave alone what
    // pushing left alone.
    const std::vector<cv::Vec4f> pulled = render(qv_imageByPullingsRGBDynamicRange(row(pushed)), 5);
    for (size_t i = 0; i < in.size(); ++i) expectPixel(pulled[i], in[i], 1e-5);
    QVsRGBPullFilter pull;
    EXPECT_TRUE(pull.outputImage().isNull());
}
