/*
 * Holds a curve of four float components, sampled at evenly spaced positions over 0 to 1 and kept
 * in one shared buffer. The buffer is filled from constants, a ramp or an image histogram, and
 * read between samples by linear interpolation. Integral, derivative, inverse and concatenation
 * each return a new curve and leave their operands unchanged. Bad arguments raise
 * NSInvalidArgumentException, as does interpolating, differentiating or inverting a curve of fewer
 * than two samples.
 */
#include "QuilVision/QVSampledFunction.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <lapacke.h>

#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/FilterImageFilters.h"

using namespace plat;

QVSampledFunction::QVSampledFunction(uint32_t n, uint32_t c) : sampleCount_(n), componentCount_(c) {
    if (n == 0 || c != 4) EXException::raise(NSInvalidArgumentException);
    // Component j of sample k sits at k * componentCount_ + j. The zero fill matters:
    // integralFunction never writes its first sample.
    samples_ = std::make_shared<std::vector<float>>(size_t(n) * c, 0.f);
}

// Copies the values into a new buffer, so changing one curve leaves the other alone.
QVSampledFunction::QVSampledFunction(const QVSampledFunction& other)
    : sampleCount_(other.sampleCount_),
      componentCount_(other.componentCount_),
      samples_(std::make_shared<std::vector<float>>(*other.samples_)) {}

QVSampledFunction& QVSampledFunction::operator=(const QVSampledFunction& other) {
    if (this != &other) *this = QVSampledFunction(other);
    return *this;
}

void QVSampledFunction::setSampleValue(float value, uint32_t index) {
    if (index >= sampleCount_) EXException::raise(NSInvalidArgumentException);
    std::fill_n(sampleValues() + size_t(index) * componentCount_, componentCount_, value);
}

void QVSampledFunction::setLinearValues() {
    const double step = sampleCount_ > 1 ? 1.0 / (sampleCount_ - 1) : 0.0;
    double value = 0;
    // The last sample is set to exactly 1 because adding step repeatedly can drift; a lone sample
    // gets 0.
    for (uint32_t k = 0; k < sampleCount_; ++k, value += step)
        setSampleValue(k + 1 == sampleCount_ && k > 0 ? 1.f : float(value), k);
}

// Running maximum per component, in ascending order so that a peak carries forward: 0.2, 0.5, 0.3,
// 0.6 becomes 0.2, 0.5, 0.5, 0.6.
void QVSampledFunction::makeMonotonic() {
    float* s = sampleValues();
    const size_t c = componentCount_;
    for (size_t k = 1; k < sampleCount_; ++k)
        for (size_t j = 0; j < c; ++j) s[k * c + j] = std::max(s[k * c + j], s[(k - 1) * c + j]);
}

// An even count takes the upper of the two middle samples: index 2 of 4.
float QVSampledFunction::middleValueForComponent(uint32_t j) const {
    if (j >= componentCount_) EXException::raise(NSInvalidArgumentException);
    return sampleValues()[size_t(sampleCount_ / 2) * componentCount_ + j];
}

void QVSampledFunction::requireTwoSamples() const {
    if (sampleCount_ < 2) EXException::raise(NSInvalidArgumentException);
}

void QVSampledFunction::evaluateAtAbscissa(double x, double* values) const {
    requireTwoSamples();
    const float* s = sampleValues();
    const size_t c = componentCount_, last = sampleCount_ - 1;
    const double p = double(last) * x;
    // The negated test also catches a NaN position, which must not reach the conversion to size_t
    // below; it reads the first sample.
    if (!(p > 0)) {
        for (size_t j = 0; j < c; ++j) values[j] = s[j];
    } else if (p >= double(last)) {
        for (size_t j = 0; j < c; ++j) values[j] = s[last * c + j];
    } else {
        // Here 0 < p < last, so i + 1 is a valid index. With 5 samples, x = 0.3 gives p = 1.2:
        // sample 1 plus 0.2 of the way to sample 2.
        const size_t i = size_t(std::floor(p));
        for (size_t j = 0; j < c; ++j) {
            const double s0 = s[i * c + j], s1 = s[(i + 1) * c + j];
            values[j] = s0 + (s1 - s0) * (p - double(i));
        }
    }
}

float QVSampledFunction::evaluateAtAbscissa(float x, uint32_t component) const {
    if (component >= componentCount_) EXException::raise(NSInvalidArgumentException);
    std::vector<double> values(componentCount_);
    evaluateAtAbscissa(double(x), values.data());
    return float(values[component]);
}

// Running sums with a leading zero and no scaling by the sample spacing: 1, 2, 3 gives 0, 1, 3, 6.
// derivativeFunction takes the differences back, up to rounding.
QVSampledFunction QVSampledFunction::integralFunction() const {
    QVSampledFunction result(sampleCount_ + 1, componentCount_);
    const float* s = sampleValues();
    float* r = result.sampleValues();
    const size_t c = componentCount_;
    for (size_t k = 0; k < sampleCount_; ++k)
        for (size_t j = 0; j < c; ++j) r[(k + 1) * c + j] = r[k * c + j] + s[k * c + j];
    return result;
}

QVSampledFunction QVSampledFunction::derivativeFunction() const {
    requireTwoSamples();
    QVSampledFunction result(sampleCount_ - 1, componentCount_);
    const float* s = sampleValues();
    float* r = result.sampleValues();
    const size_t c = componentCount_;
    for (size_t k = 0; k + 1 < sampleCount_; ++k)
        for (size_t j = 0; j < c; ++j) r[k * c + j] = s[(k + 1) * c + j] - s[k * c + j];
    return result;
}

// Finds, for each output position t, where the curve reaches t; the samples must ascend for this
// to be an inverse. With samples 0, 0.25, 1 and t = 0.5, the crossing lies between samples 1 and
// 2, giving (1 + 0.25 / 0.75) / 2, about 0.667.
QVSampledFunction QVSampledFunction::inverseFunction() const {
    requireTwoSamples();
    const size_t n = sampleCount_, c = componentCount_;
    QVSampledFunction result(sampleCount_, componentCount_);
    const float* s = sampleValues();
    float* r = result.sampleValues();
    const double last = double(n - 1);
    for (size_t j = 0; j < c; ++j) {
        auto at = [&](size_t k) { return double(s[k * c + j]); };
        // i is not reset for each k: t only grows, so the search resumes where it stopped and each
        // component takes one pass.
        size_t i = 1;
        for (size_t k = 0; k < n; ++k) {
            const double t = double(k) / last;
            while (i < n && at(i) < t) ++i;
            // Stays 1 when no sample from index 1 on reaches t.
            double value = 1;
            if (i < n) {
                const double s0 = at(i - 1), s1 = at(i);
                value = s1 > s0 ? (double(i - 1) + (t - s0) / (s1 - s0)) / last : double(i - 1) / last;
            }
            r[k * c + j] = float(value);
        }
    }
    return result;
}

// Samples g(f(x)), f being this curve, component by component at this curve's positions; g may
// have another sample count.
QVSampledFunction QVSampledFunction::functionByConcatenatingWith(const QVSampledFunction& g) const {
    if (g.componentCount_ != componentCount_) EXException::raise(NSInvalidArgumentException);
    QVSampledFunction result(sampleCount_, componentCount_);
    float* r = result.sampleValues();
    const uint32_t c = componentCount_;
    const float last = float(sampleCount_ - 1);
    for (uint32_t k = 0; k < sampleCount_; ++k)
        for (uint32_t j = 0; j < c; ++j)
            r[size_t(k) * c + j] = g.evaluateAtAbscissa(evaluateAtAbscissa(float(k) / last, j), j);
    return result;
}

QVSampledFunction QVSampledFunction::functionByResampling(uint32_t) const { EXException::raise("Not implemented"); }

bool QVSampledFunction::fitSampleRange(uint32_t location, uint32_t length, uint32_t component, uint32_t degree,
                                       double* coefficients) const {
    // The sum is widened to 64 bits so that it cannot wrap. Requiring degree + 1 samples, at least
    // two, also keeps last above zero.
    if (degree == 0 || uint64_t(location) + length > sampleCount_ || length < uint64_t(degree) + 1 ||
        component >= componentCount_ || !coefficients)
        EXException::raise(NSInvalidArgumentException);
    const lapack_int m = lapack_int(length), cols = lapack_int(degree) + 1;
    const lapack_int ldb = std::max(m, cols);
    const double last = double(sampleCount_ - 1);
    std::vector<double> a(size_t(m) * size_t(cols)), b(size_t(ldb), 0.0);
    for (lapack_int i = 0; i < m; ++i) {
        // The abscissa is the position in the whole curve, not in the fitted range, so the
        // coefficients, constant term first, apply to the same x as evaluateAtAbscissa.
        const double t = double(location + uint32_t(i)) / last;
        double power = 1;
        for (lapack_int k = 0; k < cols; ++k, power *= t) a[size_t(k) * size_t(m) + size_t(i)] = power;
        b[size_t(i)] = sampleValues()[size_t(location + uint32_t(i)) * componentCount_ + component];
    }
    const lapack_int mn = std::min(m, cols);
    std::vector<double> work(size_t(mn + std::max<lapack_int>(1, mn)));
    // dgels overwrites b with the solution, which is why the coefficients are copied from its
    // start.
    const lapack_int info = LAPACKE_dgels_work(LAPACK_COL_MAJOR, 'N', m, cols, 1, a.data(), m, b.data(), ldb,
                                               work.data(), lapack_int(work.size()));
    // On failure, coefficients is left untouched.
    if (info != 0) return false;
    std::copy_n(b.begin(), cols, coefficients);
    return true;
}

void QVSampledFunction::setWithImageHistogram(const FilterImage& image, const QVHistogramOptions& options) {
    if (!image || image.extent().isInfinite() || image.extent().isEmpty())
        EXException::raise(NSInvalidArgumentException);
    // The lambda captures by reference, so options.thread must finish running it before returning.
    // It renders straight into the sample buffer, whose four floats per sample match one RGBAf
    // pixel.
    auto work = [&] {
        const Rect e = image.extent();
        FilterImage histogram = Filter::apply("CIAreaHistogram", {{kCIInputImageKey, image},
                                                                  {"inputCount", double(sampleCount_)},
                                                                  {kCIInputExtentKey, FilterVector{e.x, e.y, e.width, e.height}}});
        const FilterContext own;
        const FilterContext& context = options.context ? *options.context : own;
        context.render(histogram, histogram.extent(), sampleValues(), size_t(sampleCount_) * componentCount_ * 4,
                       FilterPixelFormat::RGBAf);
    };
    if (options.thread)
        options.thread(work);
    else
        work();
}

FilterImage QVSampledFunction::sampleValueImage() const {
    // Passes samples_ along with the raw pointer, as the owner of the memory.
    return FilterImage::fromMemory(samples_->data(), size_t(sampleCount_) * componentCount_ * 4, int(sampleCount_), 1,
                                   FilterPixelFormat::RGBAf, samples_);
}

std::string QVSampledFunction::description() const {
    std::string text = "[";
    // Large enough for any finite float: %f needs at most 48 characters here, sign and trailing
    // space included.
    char number[64];
    const float* s = sampleValues();
    for (size_t k = 0; k < sampleCount_; ++k) {
        for (size_t j = 0; j < componentCount_; ++j) {
            std::snprintf(number, sizeof number, "%f ", double(s[k * componentCount_ + j]));
            text += number;
        }
        text += ";";
    }
    return text + "]";
}
