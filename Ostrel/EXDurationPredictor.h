// Estimates how long a long operation still needs from the progress fractions it reports.
// The estimate is made from the progress gained since the measurement started, so a run that
// is measured from part-way through (a resumed analysis) is not overestimated.
//
// Main thread (or one thread at a time).
#pragma once

#include <functional>
#include <optional>

class EXDurationPredictor {
public:
    EXDurationPredictor() = default;
    // Tests and benches inject their own monotonic clock in seconds.
    explicit EXDurationPredictor(std::function<double()> clock) : clock_(std::move(clock)) {}

    // Forgets both dates; both progress values become 0.
    void reset();
    // Records a report: clamped to [0, 1], NaN ignored.  The first report, or one below the
    // last (the operation started again), restarts the measurement at that progress.
    void setProgress(float fraction);
    // Seconds still needed: 0 until two reports with progress between them.
    double timeToCompletion() const;

    float initialProgress() const { return initialProgress_; }
    float lastProgress() const { return lastProgress_; }

private:
    double now() const;

    std::function<double()> clock_;
    std::optional<double> initialDate_;
    std::optional<double> lastDate_;
    float initialProgress_ = 0;
    float lastProgress_ = 0;
};
