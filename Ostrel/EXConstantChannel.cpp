/*
 * Keeps one float as the channel's value and carries it through copying, change and archiving. The
 * base class handles its own part in each step except copy, which takes over the constant alone.
 */
#include "Ostrel/EXConstantChannel.h"

TARVIX_REGISTER_CODABLE(EXConstantChannel, "EXConstantChannel");

std::shared_ptr<EXConstantChannel> EXConstantChannel::channelWithChannel(const EXChannel& other) {
    auto c = std::make_shared<EXConstantChannel>();
    if (!c->initWithChannel(other))
        return nullptr;
    // Any time would do, as a constant channel ignores it.
    c->constValue_ = other.valueForTime(EXTime(ex_time_value_zero()));
    return c;
}

std::shared_ptr<EXChannel> EXConstantChannel::copy() const {
    auto c = std::make_shared<EXConstantChannel>();
    c->constValue_ = constValue_;
    return c;
}

// The value is stored before the base call, so whoever that call notifies already reads the new
// one.
void EXConstantChannel::setValue_forTime(float value, const EXTime& time) {
    constValue_ = value;
    EXChannel::setValue_forTime(value, time);
}

void EXConstantChannel::encodeWithCoder(plat::KeyedArchiver& coder) const {
    EXChannel::encodeWithCoder(coder);
    coder.encodeDouble(double(constValue_), "constValue");
}

void EXConstantChannel::initWithCoder(plat::KeyedUnarchiver& coder) {
    EXChannel::initWithCoder(coder);
    constValue_ = float(coder.decodeDouble("constValue"));
}
