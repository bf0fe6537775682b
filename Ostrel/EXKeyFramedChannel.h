// EXKeyFramedChannel: an animation channel given at keys (times with a float value and Hermite
// parameters each), interpolated linearly, by a Kochanek-Bartels Hermite spline or in steps,
// and repeated outside its keys by clamping, looping or ping-pong.
//
// Keys are unique under time-value equality and kept in increasing order; a key inserted by
// the channel is a copy of the caller's time.  Edits record their inverse on the owner's undo
// manager (none while manipulating, none without an owner) and post one change notification
// per call, after the keys changed.  Evaluation uses single-precision seconds (EXTime::time()).
//
// Main thread only.
#pragma once

#include "Ostrel/EXChannel.h"
#include "Ostrel/EXKeyFramedChannelTypes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum EXKeyFramedChannelMode : int32_t {
    kEXKeyFramedChannelLinear = 0,
    kEXKeyFramedChannelHermite = 1,  // default of a new channel
    kEXKeyFramedChannelStep = 2,     // holds the preceding key's value
};

enum EXKeyFramedChannelRepeat : int32_t {
    kEXKeyFramedRepeatNone = 0,  // clamps to the first and last values (default)
    kEXKeyFramedRepeatLoop = 1,
    kEXKeyFramedRepeatPingPong = 2,
};

class EXKeyFramedChannel : public EXChannel {
    Q_OBJECT

public:
    static constexpr size_t kNotFound = size_t(-1);

    // No keys, Hermite mode, no repeat.
    explicit EXKeyFramedChannel(const std::string& name = "no name");
    ~EXKeyFramedChannel() override;

    // A channel with the name, colour, unit type, keys (the key objects shared), values,
    // blocks, mode and repeat of `other`; null unless `other` is exactly an EXKeyFramedChannel.
    static std::shared_ptr<EXKeyFramedChannel> channelWithChannel(const EXChannel& other);
    std::shared_ptr<EXChannel> copy() const override;

    // --- reading (no side effects)
    float valueForTime(const EXTime& time) const override;
    bool dependsOnTime() const override { return keys_.size() >= 2; }
    const std::vector<EXTimePtr>& allKeyframes() const { return keys_; }
    size_t keyframeCount() const { return keys_.size(); }
    // Copies; null when out of range or without keys.
    EXTimePtr keyframeAtIndex(size_t index) const;
    EXTimePtr firstKeyframe() const;
    EXTimePtr lastKeyframe() const;
    bool isKeyframe(const EXTime& key) const { return indexOfKeyframe(key) != kNotFound; }
    size_t indexOfKeyframe(const EXTime& key) const;
    // 0 when out of range / not a key.
    float valueForKeyframeAtIndex(size_t index) const;
    float valueForKeyframe(const EXTime& key) const;
    std::optional<TDHermiteParam> hermiteValueForKeyframe(const EXTime& key) const;
    std::vector<float> valuesForKeyframes(const std::vector<EXTimePtr>& keys) const;
    // Throws EXException(NSInvalidArgumentException) for a time that is not a key.
    std::vector<TDHermiteParam> hermiteValuesForKeyframes(const std::vector<EXTimePtr>& keys) const;
    // Copies of the keys with start <= key <= end in float seconds, in key order.
    std::vector<EXTimePtr> keyframesBetween(const EXTime& start, const EXTime& end) const;
    // The last key whose float seconds are <= those of `time`; -1 before the first key; -2
    // without keys.
    long keyframeIndexPrecedingTime(const EXTime& time) const;
    // The keys around `time`: [the last key not later, the first later key]; [first, first]
    // when the time is before the first key; [last, last] when no key is later; nullopt
    // without keys.
    std::optional<std::pair<EXTimePtr, EXTimePtr>> boundingKeyframesForTime(const EXTime& time) const;
    // x, width: the key span ({0, 10} without two distinct key times); y, height: the values
    // at the keys with 0 included ({-1, 2} when that span is empty).
    EXRect boundingRect() const;
    // boundingRect with y and height in the user's unit.
    EXRect boundingRectInUserUnit() const;
    // The stored keys inside the rectangle (stored values, all bounds inclusive).
    std::vector<EXTimePtr> keyframesForBoundingRect(const EXRect& rect) const;
    // {0, 0} when the selection or the channel has no keys.
    TDKeyMoveRange moveRangeForSelectedKeyframes(const std::vector<EXTimePtr>& selection) const;
    // Plain fields: no invalidation, no notification.
    int32_t keyFrameChannelMode() const { return mode_; }
    void setKeyFrameChannelMode(int32_t mode) { mode_ = mode; }
    int32_t repeatMode() const { return repeat_; }
    void setRepeatMode(int32_t repeat) { repeat_ = repeat; }

    // --- editing
    // Inserts a key (a copy of `key`) with the value and parameters, or replaces the value and
    // parameters of the equal key (the key object stays).  An undefined time is refused (no
    // change).
    void setValue_hermiteValue_forKeyframe(float value, const TDHermiteParam& param, const EXTime& key);
    // The same with zero parameters: replacing a key's value also resets its parameters.
    void setValue_forKeyframe(float value, const EXTime& key) {
        setValue_hermiteValue_forKeyframe(value, TDHermiteParam{}, key);
    }
    void setValue_forTime(float value, const EXTime& time) override { setValue_forKeyframe(value, time); }
    // Sets each key in turn.  The three lists must be as long as each other, else
    // EXException(NSInvalidArgumentException) and no change.
    void setValues(const std::vector<float>& values, const std::vector<TDHermiteParam>& params,
                   const std::vector<EXTimePtr>& keys);
    // Replaces the parameters of the key; nothing for a null record or a time that is no key.
    void modifyHermiteParam(const TDHermiteParam* param, const EXTime& key);
    // The same from a 36-byte block (other lengths throw "EXHermiteParam size mismatch").
    void modifyHermiteValue(const std::vector<uint8_t>& block, const EXTime& key);
    // Nothing when no key equals `key`.
    void removeValueForKeyframe(const EXTime& key);
    void removeValuesForKeyframes(const std::vector<EXTimePtr>& keys);
    void removeAllKeyframes();
    // Replaces all keys by those of `other` (mode, repeat and name stay); nothing when
    // `other` is this channel; null removes every key.  The paste of the curve editor.
    void setValuesFromKeyFramedChannel(const EXKeyFramedChannel* other);

    // One drag, one undo step: startManipulating snapshots the keys; stopManipulating records
    // one step back to the snapshot when keys or values differ from it (Hermite parameters are
    // not compared), nothing otherwise.
    void startManipulating() override;
    void stopManipulating() override;

    // --- templates
    // "Zero", "One", "Linear", "Smooth", "Accelerate", "Decelerate", "Springy", "Overshoot",
    // "Hat", "Discrete".
    static const std::vector<std::string>& templateNames();
    // The same names translated (table "translate" of "OstrelResources").
    static std::vector<std::string> localiazedTemplateNames();
    // Replaces the keys by those of the template; mode and repeat stay.  Nothing for an
    // unknown name.
    void setFromTemplate(const std::string& name);

    // --- plat::Codable: the base keys, then "keys" (EXTime list), "values" (floats),
    // "hermiteValues" (archived blocks), "mode" (absent: linear), "repeat".
    std::string archiveClassName() const override { return "EXKeyFramedChannel"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"EXKeyFramedChannel", "EXChannel", "NSObject"};
    }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    // Keys that are not EXTime objects are dropped with their value; a value list shorter than
    // the keys is filled with 0 and a block list of another length than the keys is replaced
    // by zero blocks; both are logged ("Inconsistent Values/Keys pairs in channel").
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // Records `action` on the undo manager unless manipulating or ownerless.
    void registerUndo(std::function<void(EXKeyFramedChannel&)> action);
    float segmentValue(long i, float t) const;
    long precedingIndex(float seconds) const;

    // --- main thread only; the three lists always have the same length
    std::vector<float> values_;
    std::vector<TDHermiteParam> hermiteValues_;
    std::vector<EXTimePtr> keys_;
    std::vector<float> savedValues_;
    std::vector<EXTimePtr> savedKeys_;
    std::vector<TDHermiteParam> savedHermiteValues_;
    int32_t mode_ = kEXKeyFramedChannelHermite;
    int32_t repeat_ = kEXKeyFramedRepeatNone;
};

using EXKeyFramedChannelPtr = std::shared_ptr<EXKeyFramedChannel>;
