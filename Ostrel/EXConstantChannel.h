// EXConstantChannel: a channel whose value is one float at all times.  Main thread only.
#pragma once

#include "Ostrel/EXChannel.h"

class EXConstantChannel : public EXChannel {
    Q_OBJECT

public:
    explicit EXConstantChannel(const std::string& name = "no name") : EXChannel(name) {}

    // A channel with the name, colour, unit type and constant of `other`; null unless `other`
    // is exactly an EXConstantChannel.
    static std::shared_ptr<EXConstantChannel> channelWithChannel(const EXChannel& other);
    // A new constant channel holding only the constant (name "no name", colour 0, no unit).
    std::shared_ptr<EXChannel> copy() const override;

    // Stores the value (the time is ignored), then announces the change.
    void setValue_forTime(float value, const EXTime& time) override;
    float valueForTime(const EXTime&) const override { return constValue_; }

    // plat::Codable: the base keys, then "constValue" (a double).
    std::string archiveClassName() const override { return "EXConstantChannel"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"EXConstantChannel", "EXChannel", "NSObject"};
    }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    float constValue_ = 0.0f;
};

using EXConstantChannelPtr = std::shared_ptr<EXConstantChannel>;
