#include "Sources/MCMovieSpeedWarper.h"

#include "Sources/MCMovieParser.h"
#include "platform/Movie.h"

#include <algorithm>
#include <cmath>

TARVIX_REGISTER_CODABLE(MCMovieSpeedWarper, "MCMovieSpeedWarper");

namespace {

// Log speeds beyond +-64 (a damaged curve, or NaN) would make rates of 0 or infinity.
double rateForLogSpeed(float logSpeed) {
    const double v = std::isnan(logSpeed) ? 0.0 : std::clamp(double(logSpeed), -64.0, 64.0);
    return std::exp2(-v);
}

// The seconds of a time that can be mapped; false for undefined, infinite or unreadable times.
bool mappableSeconds(EXTimeValue t, double* seconds) {
    if (t.special == kEXTimeValueZero || (t.special == kEXTimeValueFinite && t.timeValue == 0)) {
        *seconds = 0.0;
        return true;
    }
    if (t.special != kEXTimeValueFinite)
        return false;
    *seconds = ex_time_value_to_seconds(t);
    return std::isfinite(*seconds);
}

// A length of input time held exactly: num / den seconds, den > 0.
struct ExactSpan {
    __int128 num = 0, den = 1;
};

// The parts of a time that can be counted exactly: value and a positive scale (a zero reads as
// 0 / 1); false for undefined, infinite and unreadable times.
bool exactParts(EXTimeValue t, int64_t* value, int64_t* scale) {
    if (t.special == kEXTimeValueZero || (t.special == kEXTimeValueFinite && t.timeValue == 0)) {
        *value = 0;
        *scale = 1;
        return true;
    }
    if (t.special != kEXTimeValueFinite || t.timeScale <= 0)
        return false;
    *value = t.timeValue;
    *scale = t.timeScale;
    return true;
}

// b - a exactly (both countable).
bool exactDifference(EXTimeValue a, EXTimeValue b, ExactSpan* d) {
    int64_t av, as, bv, bs;
    if (!exactParts(a, &av, &as) || !exactParts(b, &bv, &bs))
        return false;
    if (as == bs) {
        d->num = __int128(bv) - av;
        d->den = as;
    } else {
        d->num = __int128(bv) * as - __int128(av) * bs;
        d->den = __int128(as) * bs;
    }
    return true;
}

// The span in units of 1/scale s.  The whole units are counted in integers; only the fraction of
// a unit that is left over goes through floating point.
long double unitsOf(const ExactSpan& d, int32_t scale) {
    const __int128 n = d.num * scale;
    const __int128 whole = n / d.den, rest = n % d.den;
    return (long double)whole + (long double)rest / (long double)d.den;
}

// The share u / length of two spans (length not empty).
long double shareOf(const ExactSpan& u, const ExactSpan& length) {
    return ((long double)u.num / (long double)u.den) / ((long double)length.num / (long double)length.den);
}

// The mean of a span's rate, which goes linearly from r0 to r1, over its first `share`.
long double meanRate(const Parabola& p, long double share) {
    return (long double)p.r0 + ((long double)p.r1 - (long double)p.r0) * share / 2;
}

}  // namespace

// --- spans

void mc_parabola_fit(Parabola* p) {
    const double length = p->t1 - p->t0;
    if (!(length > 0.0)) {
        p->a = 0.0;
        p->b = p->r0;
        p->c = p->out0 - p->r0 * p->t0;
        p->out1 = p->out0;
        return;
    }
    p->a = (p->r1 - p->r0) * 0.5 / length;
    p->b = (p->r0 * p->t1 - p->r1 * p->t0) / length;
    p->c = p->out0 - p->a * p->t0 * p->t0 - p->b * p->t0;
    p->out1 = mc_parabola_output_for_input(*p, p->t1);
}

double mc_parabola_output_for_input(const Parabola& p, double x) {
    // out0 + integral of the rate from t0 to x, the rate going linearly from r0 to r1.
    const double length = p.t1 - p.t0;
    const double halfSlope = length > 0.0 ? (p.r1 - p.r0) * 0.5 / length : 0.0;
    const double u = x - p.t0;
    return p.out0 + u * (p.r0 + halfSlope * u);
}

double mc_parabola_input_for_output(const Parabola& p, double out) {
    // Solve halfSlope u^2 + r0 u - y = 0 for the root with a positive rate.  The form
    // u = 2y / (r0 + sqrt(r0^2 + 4 halfSlope y)) adds two non-negative terms, so nothing
    // cancels when halfSlope is tiny (r0 close to r1).
    const double length = p.t1 - p.t0;
    if (!(length > 0.0))
        return p.t0;
    const double halfSlope = (p.r1 - p.r0) * 0.5 / length;
    const double y = out - p.out0;
    const double disc = std::max(0.0, p.r0 * p.r0 + 4.0 * halfSlope * y);
    const double denominator = p.r0 + std::sqrt(disc);
    if (!(denominator > 0.0))
        return p.t0;
    return p.t0 + 2.0 * y / denominator;
}

// --- warper

MCMovieSpeedWarper::MCMovieSpeedWarper() {
    auto channel = std::make_shared<EXKeyFramedChannel>("speed");
    channel->setKeyFrameChannelMode(kEXKeyFramedChannelLinear);
    setLogSpeedChannel(std::move(channel));
}

MCMovieSpeedWarper::~MCMovieSpeedWarper() { setLogSpeedChannel(nullptr); }

void MCMovieSpeedWarper::setLogSpeedChannel(EXKeyFramedChannelPtr channel) {
    if (channel == logSpeedChannel_)
        return;
    QObject::disconnect(channelObservation_);
    if (logSpeedChannel_ && logSpeedChannel_->owner() == this)
        logSpeedChannel_->setOwner(nullptr);
    logSpeedChannel_ = std::move(channel);
    if (logSpeedChannel_) {
        logSpeedChannel_->setOwner(this);
        channelObservation_ = connect(logSpeedChannel_.get(), &EXChannel::changed, this,
                                      &MCMovieSpeedWarper::channelChanged, Qt::DirectConnection);
    }
}

void MCMovieSpeedWarper::prepareForDeallocation() { QObject::disconnect(channelObservation_); }

void MCMovieSpeedWarper::setMovieParser(std::shared_ptr<MCMovieParser> parser) {
    if (parser == movieParser_)
        return;
    movieParser_ = std::move(parser);
    if (movieParser_)
        updateParabolas();
}

void MCMovieSpeedWarper::setOutputTimeScale(uint32_t scale) {
    if (scale > 0 && scale <= uint32_t(INT32_MAX)) {
        outputTimeScale_ = scale;
        updateRunningOutputUnits();
    }
}

void MCMovieSpeedWarper::channelChanged() {
    emit outputDurationAboutToChange();
    updateParabolas();
    emit outputDurationChanged();
}

void MCMovieSpeedWarper::updateParabolas() {
    buildParabolas();
    updateRunningOutputUnits();
}

void MCMovieSpeedWarper::buildParabolas() {
    spans_.clear();
    bounds_.clear();
    EXTimeValue start = ex_time_value_zero_with_scale(int32_t(outputTimeScale_));
    EXTimeValue end = ex_time_value_from_seconds(10000, 60.0);
    if (movieParser_ && movieParser_->movie()) {
        start = movieParser_->startTime();
        end = movieParser_->endTime();
        // A movie without extent (one frame, or times that cannot be ordered) has nothing to
        // warp: no spans, so both maps are the identity and the duration is the movie's.
        if (!ex_time_value_greater(end, start))
            return;
    }
    auto logSpeedAt = [this](EXTimeValue t) {
        return logSpeedChannel_ ? logSpeedChannel_->valueForTime(EXTime(t)) : 0.0f;
    };

    EXTimeValue previous = start;
    double rate = rateForLogSpeed(logSpeedAt(start));
    double output = 0.0;
    auto appendSpan = [&](EXTimeValue to, double rateTo) {
        Parabola p{};
        p.t0 = ex_time_value_to_seconds(previous);
        p.t1 = ex_time_value_to_seconds(to);
        p.r0 = rate;
        p.r1 = rateTo;
        p.out0 = output;
        mc_parabola_fit(&p);
        if (spans_.empty())
            bounds_.push_back(previous);
        spans_.push_back(p);
        bounds_.push_back(to);
        output = p.out1;
        previous = to;
        rate = rateTo;
    };
    if (logSpeedChannel_) {
        for (const auto& key : logSpeedChannel_->allKeyframes()) {
            const EXTimeValue k = key->timeValue();
            // Keys outside the movie only shape the curve's values at its ends.
            if (!ex_time_value_greater(k, start) || ex_time_value_greater(k, end))
                continue;
            if (ex_time_value_greater(k, previous))
                appendSpan(k, rateForLogSpeed(logSpeedChannel_->valueForKeyframe(*key)));
        }
    }
    if (ex_time_value_greater(end, previous))
        appendSpan(end, rateForLogSpeed(logSpeedAt(end)));
}

size_t MCMovieSpeedWarper::spanIndex(double seconds, bool byOutput) const {
    const auto it = std::lower_bound(spans_.begin(), spans_.end(), seconds, [byOutput](const Parabola& p, double s) {
        return (byOutput ? p.out1 : p.t1) < s;
    });
    return size_t(it - spans_.begin());
}

std::vector<long double> MCMovieSpeedWarper::runningOutputUnits(int32_t scale) const {
    std::vector<long double> sums;
    if (spans_.empty())
        return sums;
    sums.reserve(spans_.size() + 1);
    long double units = 0;
    sums.push_back(units);
    for (size_t k = 0; k < spans_.size(); ++k) {
        ExactSpan length;
        exactDifference(bounds_[k], bounds_[k + 1], &length);
        if (length.num > 0)
            units += unitsOf(length, scale) * meanRate(spans_[k], 1.0L);
        sums.push_back(units);
    }
    return sums;
}

void MCMovieSpeedWarper::updateRunningOutputUnits() {
    runningUnitsScale_ = int32_t(outputTimeScale_);
    runningUnits_ = runningOutputUnits(runningUnitsScale_);
}

// Output time from the exact input times: each whole span before `input` adds its length times
// its mean rate, the span holding `input` the integral of its rate up to there.
long double MCMovieSpeedWarper::outputUnits(EXTimeValue input, int32_t scale, double pastEndRate) const {
    ExactSpan d;
    // Before the first span the output keeps the input's time.
    if (!exactDifference(bounds_.front(), input, &d) || d.num <= 0) {
        exactDifference(ex_time_value_zero(), input, &d);
        return unitsOf(d, scale);
    }
    // Another scale (an export's end, asked once per export) sums the spans anew.
    std::vector<long double> otherScale;
    if (scale != runningUnitsScale_ || runningUnits_.size() != bounds_.size())
        otherScale = runningOutputUnits(scale);
    const std::vector<long double>& whole = otherScale.empty() ? runningUnits_ : otherScale;
    // The first span that ends after `input`.
    const auto end = std::upper_bound(bounds_.begin() + 1, bounds_.end(), input, [](EXTimeValue t, EXTimeValue bound) {
        ExactSpan beyond;
        return exactDifference(bound, t, &beyond) && beyond.num < 0;
    });
    if (end == bounds_.end()) {
        exactDifference(bounds_.back(), input, &d);
        return whole.back() + unitsOf(d, scale) * (long double)pastEndRate;
    }
    const size_t k = size_t(end - bounds_.begin()) - 1;
    ExactSpan length, u;
    exactDifference(bounds_[k], bounds_[k + 1], &length);
    exactDifference(bounds_[k], input, &u);
    return whole[k] + unitsOf(u, scale) * meanRate(spans_[k], shareOf(u, length));
}

EXTimeValue MCMovieSpeedWarper::outputTimeForInputTime(EXTimeValue input) const {
    double s;
    if (spans_.empty() || !mappableSeconds(input, &s))
        return input;
    int64_t value, scale;
    if (!exactParts(input, &value, &scale))  // a negative scale
        return input;
    const long double units = outputUnits(input, int32_t(outputTimeScale_), 1.0);
    if (!std::isfinite(units) || std::fabs(units) >= 9.2e18L)
        return ex_time_value_from_seconds(int32_t(outputTimeScale_), double(units) / outputTimeScale_);
    return ex_time_value_make(int32_t(outputTimeScale_), int64_t(units));  // toward zero
}

EXTimeValue MCMovieSpeedWarper::inputTimeForOutputTime(EXTimeValue output) const {
    double s;
    if (spans_.empty() || !mappableSeconds(output, &s))
        return output;
    double in;
    if (s <= spans_.front().out0)
        in = s;
    else if (s >= spans_.back().out1)
        in = s - spans_.back().out1 + spans_.back().t1;
    else
        in = mc_parabola_input_for_output(spans_[spanIndex(s, true)], s);
    return ex_time_value_from_seconds(int32_t(outputTimeScale_), in);
}

EXTimeValue MCMovieSpeedWarper::outputDuration() const {
    if (!spans_.empty()) {
        const long double units = outputUnits(bounds_.back(), int32_t(outputTimeScale_), 1.0);
        if (std::isfinite(units) && std::fabs(units) < 9.2e18L)
            return ex_time_value_make(int32_t(outputTimeScale_), int64_t(units));  // toward zero
        return ex_time_value_from_seconds(int32_t(outputTimeScale_), spans_.back().out1);
    }
    if (movieParser_)
        return movieParser_->duration();
    return EXTimeValue{0, 0, kEXTimeValueFinite};
}

EXTimeValue MCMovieSpeedWarper::outputEndOfMovie(int32_t scale) const {
    if (scale <= 0)
        scale = int32_t(outputTimeScale_);
    EXTimeValue end = outputDuration();
    std::shared_ptr<plat::Movie> movie = movieParser_ ? movieParser_->movie() : nullptr;
    if (movie && movie->timeScale() > 0)
        end = ex_time_value_make(movie->timeScale(), movie->duration());
    long double units;
    if (spans_.empty()) {
        // Nothing is retimed: the end as it is.
        ExactSpan d;
        if (!exactDifference(ex_time_value_zero(), end, &d))
            return end;
        units = unitsOf(d, scale);
    } else {
        units = outputUnits(movie ? end : bounds_.back(), scale, spans_.back().r1);
    }
    if (!std::isfinite(units) || std::fabs(units) >= 9.2e18L)
        return ex_time_value_from_seconds(scale, double(units) / scale);
    return ex_time_value_make(scale, std::llround(units));
}

float MCMovieSpeedWarper::logSpeedAtOutputTime(EXTimeValue output) const {
    if (!logSpeedChannel_)
        return 0.0f;
    return logSpeedChannel_->valueForTime(EXTime(inputTimeForOutputTime(output)));
}

float MCMovieSpeedWarper::speedAtOutputTime(EXTimeValue output) const {
    return std::exp2(logSpeedAtOutputTime(output));
}

float MCMovieSpeedWarper::mapSpeedAtOutputTime(EXTimeValue output) const {
    double s;
    if (spans_.empty() || !mappableSeconds(output, &s) || s < spans_.front().out0 || s > spans_.back().out1)
        return 1.0f;
    const Parabola& p = spans_[std::min(spanIndex(s, true), spans_.size() - 1)];
    const double length = p.t1 - p.t0;
    const double x = mc_parabola_input_for_output(p, s);
    const double rate = length > 0.0 ? p.r0 + (p.r1 - p.r0) * std::clamp((x - p.t0) / length, 0.0, 1.0) : p.r0;
    return rate > 0.0 ? float(1.0 / rate) : 1.0f;
}

// --- archive

void MCMovieSpeedWarper::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeInt32(int32_t(outputTimeScale_), "MCMovieSpeedWarper_outputTimeScale");
    coder.encodeObject(logSpeedChannel_, "MCMovieSpeedWarper_logSpeedChannel");
}

void MCMovieSpeedWarper::initWithCoder(plat::KeyedUnarchiver& coder) {
    const int32_t scale = coder.decodeInt32("MCMovieSpeedWarper_outputTimeScale");
    if (scale > 0)
        outputTimeScale_ = uint32_t(scale);
    if (auto channel = coder.decodeObjectOf<EXKeyFramedChannel>("MCMovieSpeedWarper_logSpeedChannel"))
        setLogSpeedChannel(std::move(channel));
}
