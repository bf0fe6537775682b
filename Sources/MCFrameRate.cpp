#include "Sources/MCFrameRate.h"

#include "platform/Movie.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

namespace {

// Time scale of the classic durations, which every other one's scale is a multiple of.
constexpr int64_t kClassicScale = 600;
// Highest whole or broadcast rate a mean rate is recognised as.
constexpr int kHighestStandardRate = 240;

// p/q seconds (both positive) as a time value, see the header.
EXTimeValue durationOf(int64_t p, int64_t q) {
    if (p <= 0 || q <= 0)
        return ex_time_value_undefined();
    const int64_t g = std::gcd(p, q);
    p /= g;
    q /= g;
    const int64_t common = kClassicScale / std::gcd(kClassicScale, q) * q;
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    if (common <= most)
        return ex_time_value_make(int32_t(common), p * (common / q));
    if (q <= most)
        return ex_time_value_make(int32_t(q), p);
    return ex_time_value_undefined();
}

// The rate to the thousandth of a frame per second.
EXTimeValue durationOfMilliRate(double rate) {
    return durationOf(1000, std::llround(rate * 1000.0));
}

}  // namespace

EXTimeValue mc_frame_duration_for_rate(double rate) {
    if (!(rate > 1.0) || !std::isfinite(rate))
        return ex_time_value_undefined();
    const int64_t k = std::llround(rate * 1.001);
    const double broadcast = double(k) * 1000.0 / 1001.0;
    if (k >= 2 && std::fabs(rate - broadcast) < 0.01 && std::fabs(rate - double(k)) >= 0.01)
        return durationOf(1001, k * 1000);
    return durationOfMilliRate(rate);
}

EXTimeValue mc_movie_frame_duration(const plat::Movie& movie) {
    const size_t n = movie.frameCount();
    const int64_t scale = movie.timeScale(), duration = movie.duration();
    if (n == 0 || scale <= 0 || duration <= 0)
        return ex_time_value_undefined();
    if (n == 1)
        return durationOf(duration, scale);
    const int64_t spacing = movie.frameDuration(0);
    bool even = spacing > 0;
    for (size_t k = 1; even && k + 1 < n; ++k)
        even = movie.frameDuration(k) == spacing;
    if (even)
        return durationOf(spacing, scale);

    // Each frame time is rounded to the time scale, the end too: a mean that differs from a
    // standard rate's duration by less than one unit over the frame count may be that rate.
    const double mean = double(duration) / (double(n) * double(scale));
    const double tolerance = 1.0 / (double(n) * double(scale)) + 1e-12;
    EXTimeValue best = ex_time_value_undefined();
    double bestError = tolerance;
    for (int k = 1; k <= kHighestStandardRate; ++k) {
        const std::pair<int64_t, int64_t> candidates[] = {{1, k}, {1001, int64_t(k) * 1000}};
        for (const auto& [p, q] : candidates) {
            const double error = std::fabs(mean - double(p) / double(q));
            if (error <= bestError) {
                bestError = error;
                best = durationOf(p, q);
            }
        }
    }
    if (best.special == kEXTimeValueFinite)
        return best;
    return durationOfMilliRate(1.0 / mean);
}
