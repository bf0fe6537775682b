/*
 * Exercises a function stored as evenly spaced samples over 0 to 1, with four components each.
 * Most tests fill it with a curve whose result is known in closed form, derive another function
 * from it, and compare sample by sample. The polynomial fit is set against a separate solution
 * through OpenCV, and the histogram against pixel counts done by hand. Invalid arguments must be
 * refused with a named exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/core.hpp>
#include <thread>

#include "QuilVision/QVSampledFunction.h"
#include "VisionTestSupport.h"
#include "platform/EXException.h"

using namespace plat;

namespace {

// One value is written to all four components of a sample, so a test can look at whichever
// component it likes.
QVSampledFunction withValues(const std::vector<float>& values) {
    QVSampledFunction f(uint32_t(values.size()), 4);
    for (uint32_t k = 0; k < values.size(); ++k) f.setSampleValue(values[k], k);
    return f;
}

// Samples are interleaved: component 2 of sample 3 is float 3 x 4 + 2 = 14.
std::vector<float> component(const QVSampledFunction& f, uint32_t j) {
    std::vector<float> v;
    for (uint32_t k = 0; k < f.sampleCount(); ++k) v.push_back(f.sampleValues()[k * 4 + j]);
    return v;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
    // The sizes are compared fatally first, since the loop would otherwise read past the shorter
    // vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << k;
}

}  // namespace

TEST(SampledFunction, SamplesEvaluationAndRefusals) {
    QVSampledFunction f(5, 4);
    EXPECT_EQ(component(f, 2), std::vector<float>(5, 0.f));
    f.setLinearValues();
    EXPECT_EQ(component(f, 3), (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 1}));
    // 0.3 falls between samples 0.25 and 0.5, a fifth of the way along, so interpolation gives
    // 0.25 + 0.2 x 0.25 = 0.3.
    EXPECT_FLOAT_EQ(f.evaluateAtAbscissa(0.3f, 0), 0.3f);
    // Outside 0 to 1 the end samples are held; the slope is not continued.
    EXPECT_EQ(f.evaluateAtAbscissa(-1.f, 1), 0.f);
    EXPECT_EQ(f.evaluateAtAbscissa(2.f, 2), 1.f);
    double all[4];
    // This overload writes all four components, so the output needs room for four doubles.
    f.evaluateAtAbscissa(0.6, all);
    for (double v : all) EXPECT_NEAR(v, 0.6, 1e-7);
    EXPECT_EQ(f.middleValueForComponent(1), 0.5f);
    EXPECT_EQ(withValues({1, 2}).description(),
              "[1.000000 1.000000 1.000000 1.000000 ;2.000000 2.000000 2.000000 2.000000 ;]");

    QVSampledFunction m = withValues({0, 0.5f, 0.2f, 0.7f});
    m.sampleValues()[2 * 4 + 1] = 0.9f;  // components run separately
    // Each sample is raised to the largest one before it: component 0 lifts 0.2 to 0.5, component
    // 1 keeps its 0.9 and lifts the final 0.7 to it.
    m.makeMonotonic();
    EXPECT_EQ(component(m, 0), (std::vector<float>{0, 0.5f, 0.5f, 0.7f}));
    EXPECT_EQ(component(m, 1), (std::vector<float>{0, 0.5f, 0.9f, 0.9f}));

    expectRefused([] { QVSampledFunction(3, 3); }, NSInvalidArgumentException, "three components");
    expectRefused([] { QVSampledFunction(0, 4); }, NSInvalidArgumentException, "no samples");
    // Five samples have indices 0 to 4, so 5 is the first one refused.
    expectRefused([&] { f.setSampleValue(1, 5); }, NSInvalidArgumentException, "index beyond");
    expectRefused([&] { f.middleValueForComponent(4); }, NSInvalidArgumentException, "component beyond");
    expectRefused([&] { f.evaluateAtAbscissa(0.5f, 4); }, NSInvalidArgumentException, "evaluated component beyond");
    // A single sample can be created, but it spans no interval, so evaluating, inverting and
    // differentiating it are refused.
    QVSampledFunction single(1, 4);
    expectRefused([&] { single.evaluateAtAbscissa(0.5f, 0); }, NSInvalidArgumentException, "one sample");
    expectRefused([&] { single.inverseFunction(); }, NSInvalidArgumentException, "inverse of one sample");
    expectRefused([&] { single.derivativeFunction(); }, NSInvalidArgumentException, "derivative of one sample");
    expectRefused([&] { f.functionByResampling(10); }, "Not implemented", "resampling");
}

TEST(SampledFunction, IntegralDerivativeInverseAndComposition) {
    QVSampledFunction ones = withValues({1, 1, 1});
    QVSampledFunction integral = ones.integralFunction();
    // A running sum that starts at 0, without scaling by the step, so three samples become four.
    EXPECT_EQ(component(integral, 0), (std::vector<float>{0, 1, 2, 3}));
    QVSampledFunction curve = withValues({0.1f, 0.4f, 0.35f, 0.9f, 1.2f});
    // The derivative takes differences of neighbours and loses one sample, which exactly undoes
    // the integral's extra one.
    expectNear(component(curve.integralFunction().derivativeFunction(), 2), component(curve, 2));
    // 0.4 - 0.1 = 0.3, 0.35 - 0.4 = -0.05 and so on: plain differences, not divided by the sample
    // step.
    expectNear(component(curve.derivativeFunction(), 0), {0.3f, -0.05f, 0.55f, 0.3f});

    QVSampledFunction identity(11, 4);
    identity.setLinearValues();
    QVSampledFunction inverse = identity.inverseFunction();
    for (uint32_t k = 0; k < 11; ++k) EXPECT_NEAR(inverse.sampleValues()[k * 4], k / 10.0, 1e-6);

    // x^2 over 101 samples: its inverse is the square root, and the square after it is the
    // identity.
    QVSampledFunction square(101, 4);
    for (uint32_t k = 0; k < 101; ++k) square.setSampleValue(float(k * k) / 10000.f, k);
    QVSampledFunction root = square.inverseFunction();
    // Perfect squares have easy roots, such as 25 / 100 giving 0.5. The tolerance is one sample
    // step, because the root is steep near 0.
    for (uint32_t k : {1u, 9u, 25u, 50u, 81u, 100u}) EXPECT_NEAR(root.sampleValues()[k * 4 + 1], std::sqrt(k / 100.0), 0.01) << k;
    QVSampledFunction back = root.functionByConcatenatingWith(square);
    // The receiver is applied first and the argument second, so this is the square of the root.
    // Its bound is much tighter than the one on the root alone.
    for (uint32_t k = 0; k < 101; ++k) EXPECT_NEAR(back.sampleValues()[k * 4 + 3], k / 100.0, 1e-4) << k;
    // Targets the function never reaches give 1.
    QVSampledFunction low = withValues({0, 0.2f, 0.2f, 0.5f});
    // The last target is 1, but the function ends at 0.5.
    EXPECT_EQ(component(low.inverseFunction(), 0).back(), 1.f);
}

TEST(SampledFunction, PolynomialFitIsTheLeastSquaresSolution) {
    QVSampledFunction line(10, 4);
    for (uint32_t k = 0; k < 10; ++k) line.setSampleValue(0.25f + 0.5f * float(k) / 9.f, k);
    double c[2] = {0, 0};
    // The arguments are first sample, number of samples, component, degree and output.
    // Coefficients come lowest power first: 0.25 is the constant, 0.5 the slope.
    ASSERT_TRUE(line.fitSampleRange(0, 10, 0, 1, c));
    EXPECT_NEAR(c[0], 0.25, 1e-6);
    EXPECT_NEAR(c[1], 0.5, 1e-6);

    // Noisy samples, a part of the range, a cubic: the normal equations give the same answer.
    QVSampledFunction noisy(40, 4);
    cv::RNG rng(7);
    for (uint32_t k = 0; k < 40; ++k) {
        const double t = k / 39.0;
        // Only component 2 is filled, so a fit that read another component would see zeros.
        noisy.sampleValues()[k * 4 + 2] = float(0.1 + t - 2 * t * t + 1.5 * t * t * t + rng.gaussian(0.02));
    }
    const uint32_t location = 5, length = 30, degree = 3;
    double fitted[4];
    ASSERT_TRUE(noisy.fitSampleRange(location, length, 2, degree, fitted));
    cv::Mat A(length, degree + 1, CV_64F), b(length, 1, CV_64F), x;
    for (uint32_t i = 0; i < length; ++i) {
        // The abscissa counts over the whole function and not over the fitted part: the first row
        // is at 5 / 39, not at 0.
        const double t = (location + i) / 39.0;
        for (uint32_t k = 0; k <= degree; ++k) A.at<double>(int(i), int(k)) = std::pow(t, k);
        b.at<double>(int(i)) = noisy.sampleValues()[(location + i) * 4 + 2];
    }
    // Cholesky needs a positive definite matrix, which 30 distinct abscissas for 4 coefficients
    // provide.
    ASSERT_TRUE(cv::solve(A.t() * A, A.t() * b, x, cv::DECOMP_CHOLESKY));
    for (int k = 0; k <= int(degree); ++k) EXPECT_NEAR(fitted[k], x.at<double>(k), 1e-6) << k;

    // The nines show that a refused fit has not written to its output.
    double untouched[4] = {9, 9, 9, 9};
    expectRefused([&] { line.fitSampleRange(0, 10, 0, 0, untouched); }, NSInvalidArgumentException, "degree 0");
    // A cubic has four coefficients, so three samples cannot determine it.
    expectRefused([&] { line.fitSampleRange(0, 3, 0, 3, untouched); }, NSInvalidArgumentException, "three samples for a cubic");
    // The range would end at 5 + 6 = 11, beyond the ten samples.
    expectRefused([&] { line.fitSampleRange(5, 6, 0, 1, untouched); }, NSInvalidArgumentException, "range beyond the samples");
    expectRefused([&] { line.fitSampleRange(0, 10, 4, 1, untouched); }, NSInvalidArgumentException, "component beyond");
    expectRefused([&] { line.fitSampleRange(0, 10, 0, 1, nullptr); }, NSInvalidArgumentException, "no output");
    EXPECT_EQ(untouched[0], 9);
}

TEST(SampledFunction, HistogramAndSampleImage) {
    // A 4 x 2 picture: red 0.1 in six pixels and 0.9 in two, green everywhere 0.6.
    std::vector<float> pixels(4 * 2 * 4);
    for (int i = 0; i < 8; ++i) {
        float* p = &pixels[size_t(i) * 4];
        p[0] = i < 6 ? 0.1f : 0.9f, p[1] = 0.6f, p[2] = 0, p[3] = 1;
    }
    FilterImage picture = FilterImage::fromMemory(pixels.data(), 4 * 16, 4, 2, FilterPixelFormat::RGBAf, nullptr);

    QVSampledFunction histogram(10, 4);
    std::thread::id worker;
    QVHistogramOptions options;
    // The temporary jthread joins at the end of its statement, so the work is finished and worker
    // can be read once the hook returns.
    options.thread = [&](const std::function<void()>& work) {
        std::jthread([&] {
            worker = std::this_thread::get_id();
            work();
        });
    };
    histogram.setWithImageHistogram(picture, options);
    // A default id would mean the hook never ran; the next check shows that the work left the
    // calling thread.
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());
    std::vector<float> red = component(histogram, 0), green = component(histogram, 1);
    // Ten samples act as ten bins holding shares of the pixels: 0.1 falls in bin 1 with 6 / 8, 0.9
    // in bin 9 with 2 / 8, and green 0.6 puts all eight in bin 6.
    EXPECT_FLOAT_EQ(red[1], 0.75f);
    EXPECT_FLOAT_EQ(red[9], 0.25f);
    EXPECT_FLOAT_EQ(green[6], 1.f);
    EXPECT_FLOAT_EQ(red[0] + red[2] + red[5] + green[5], 0.f);
    // Counting needs a finite picture, so a null image and a constant colour without edges are
    // both refused.
    expectRefused([&] { histogram.setWithImageHistogram(FilterImage()); }, NSInvalidArgumentException, "no image");
    expectRefused([&] { histogram.setWithImageHistogram(FilterImage::constantColor({0.5f, 0.5f, 0.5f, 1})); },
                  NSInvalidArgumentException, "endless plane");

    // The sample image shows the live samples.
    QVSampledFunction f(3, 4);
    f.setLinearValues();
    FilterImage samples = f.sampleValueImage();
    EXPECT_EQ(samples.extent(), (Rect{0, 0, 3, 1}));
    EXPECT_EQ(floatPixel(samples, 1, 0), cv::Vec4f(0.5f, 0.5f, 0.5f, 0.5f));
    // Float 4 is component 0 of sample 1. It is changed after the image was made, and the same
    // image must show the new value.
    f.sampleValues()[4] = 0.125f;
    EXPECT_EQ(floatPixel(samples, 1, 0)[0], 0.125f);
}
