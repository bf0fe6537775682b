#include "Ostrel/EXDurationPredictor.h"

#include <chrono>
#include <cmath>

double EXDurationPredictor::now() const {
    if (clock_)
        return clock_();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void EXDurationPredictor::reset() {
    initialDate_.reset();
    lastDate_.reset();
    initialProgress_ = lastProgress_ = 0;
}

void EXDurationPredictor::setProgress(float p) {
    if (std::isnan(p))
        return;
    p = p < 0 ? 0 : (p > 1 ? 1 : p);
    if (!initialDate_ || p < lastProgress_) {
        initialDate_ = now();
        lastDate_.reset();
        initialProgress_ = lastProgress_ = p;
        return;
    }
    lastProgress_ = p;
    lastDate_ = now();
}

double EXDurationPredictor::timeToCompletion() const {
    if (!initialDate_ || !lastDate_ || !(lastProgress_ > initialProgress_))
        return 0;
    const double elapsed = *lastDate_ - *initialDate_;
    const double made = double(lastProgress_) - double(initialProgress_);
    const double remaining = 1.0 - double(initialProgress_);
    // The whole run from the measured start takes elapsed * remaining / made; what is left is
    // that less the time already spent since the start.
    return elapsed * remaining / made - (now() - *initialDate_);
}
