// A function from [0, 1] to colour values, held as n equally spaced samples of four float
// components (one per channel): sample k lies at the abscissa k / (n - 1).  Tone curves,
// histograms and cumulative distributions are such functions.
//
// Refused arguments throw EXException NSInvalidArgumentException with an empty reason.
// One function serves one thread at a time; derived functions are new objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FilterImage.h"

namespace plat {
class FilterContext;
}

struct QVHistogramOptions {
    // Runs a piece of work on another thread and returns when it is done; empty: the work runs
    // on the calling thread.
    std::function<void(const std::function<void()>&)> thread;
    // The context that renders the histogram; null: a context of our own.
    const plat::FilterContext* context = nullptr;
};

class QVSampledFunction {
public:
    // n samples of c components, all 0.  Throws for n = 0 or c other than 4.
    QVSampledFunction(uint32_t sampleCount, uint32_t components);
    QVSampledFunction(const QVSampledFunction& other);
    QVSampledFunction& operator=(const QVSampledFunction& other);
    QVSampledFunction(QVSampledFunction&&) = default;
    QVSampledFunction& operator=(QVSampledFunction&&) = default;

    uint32_t sampleCount() const { return sampleCount_; }
    uint32_t componentCount() const { return componentCount_; }
    // n x c floats, the c components of sample 0 first.
    float* sampleValues() { return samples_->data(); }
    const float* sampleValues() const { return samples_->data(); }

    // Every component of sample `index` takes `value`.  Throws for an index >= n.
    void setSampleValue(float value, uint32_t index);
    // The identity: sample k is k / (n - 1) in every component (the last exactly 1).
    void setLinearValues();
    // Every component becomes its running maximum from sample 0 on.
    void makeMonotonic();
    // Component j of sample n / 2.  Throws for j >= c.
    float middleValueForComponent(uint32_t j) const;

    // Linear interpolation at x (the first sample below 0, the last above 1) into `values` (c
    // doubles).  Throws with fewer than 2 samples.
    void evaluateAtAbscissa(double x, double* values) const;
    // The same for one component; throws also for component >= c.
    float evaluateAtAbscissa(float x, uint32_t component) const;

    // n + 1 samples: 0, then the running sums of the samples.
    QVSampledFunction integralFunction() const;
    // n - 1 samples: the differences of neighbouring samples (the derivative of the integral
    // is the function itself).  Throws with fewer than 2 samples.
    QVSampledFunction derivativeFunction() const;
    // Per component, the inverse of a non-decreasing function with values in [0, 1], over n
    // samples.  Throws with fewer than 2 samples.
    QVSampledFunction inverseFunction() const;
    // g after this function, over this function's n samples.  Throws when g has another
    // component count.
    QVSampledFunction functionByConcatenatingWith(const QVSampledFunction& g) const;
    // Throws EXException "Not implemented".
    QVSampledFunction functionByResampling(uint32_t count) const;

    // Least-squares fit of samples location ... location + length - 1 of `component` by a
    // polynomial of `degree`, its d + 1 coefficients (constant term first) written to
    // `coefficients`.  False, and nothing written, when the solver fails (a rank-deficient
    // system).  Throws for degree 0, a range beyond the samples, fewer samples than
    // coefficients, a component >= c or a null `coefficients`.
    bool fitSampleRange(uint32_t location, uint32_t length, uint32_t component, uint32_t degree,
                        double* coefficients) const;

    // The samples become the histogram of `image` over its extent, n bins per channel (bin i
    // holds the share of pixels in [i / n, (i + 1) / n)).  Throws for a nil image or one
    // without a finite extent.
    void setWithImageHistogram(const plat::FilterImage& image, const QVHistogramOptions& options = {});

    // An n x 1 image over the live samples (not a copy; it keeps them alive), four float
    // components per pixel.
    plat::FilterImage sampleValueImage() const;

    // "[" then every sample as its components in "%f " followed by ";", then "]".
    std::string description() const;

private:
    void requireTwoSamples() const;
    uint32_t sampleCount_;
    uint32_t componentCount_;
    std::shared_ptr<std::vector<float>> samples_;
};
