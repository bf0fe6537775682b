/*
 * Implements the shared behaviour of animation channels: a one-entry value cache, unit conversion,
 * change announcements and archiving. updateForTime fills the cache, setValue_forTime marks it
 * stale and announces the change, and value reads it or evaluates afresh. Announcements go through
 * didChange, which an open batch holds back until endChangeBatch closes the outermost level. Group
 * and owner are plain pointers that decoding restores with callbacks to clear them.
 */
#include "Ostrel/EXChannel.h"

#include "Ostrel/EXChannelGroup.h"
#include "Ostrel/EXNotifier.h"
#include "Ostrel/EXUnitController.h"

#include <typeinfo>

EXChannel::EXChannel(const std::string& name) : name_(ex_sharedString(name)) {}

EXChannel::~EXChannel() = default;

QColor EXChannel::defaultChannelColor(int32_t index) {
    switch (index) {
    case 0: return QColor(Qt::magenta);
    case 1: return QColor(Qt::yellow);
    case 2: return QColor(Qt::cyan);
    case 3: return QColor(Qt::red);
    case 4: return QColor(Qt::green);
    case 5: return QColor(Qt::blue);
    case 6: return QColor(Qt::black);
    default: return QColor(Qt::white);
    }
}

bool EXChannel::initWithChannel(const EXChannel& other) {
    // Compares the dynamic types exactly, so a subclass of this object's class is refused too and
    // no half-matching copy is made.
    if (typeid(*this) != typeid(other))
        return false;
    name_ = other.name_;
    colorIndex_ = other.colorIndex_;
    unitType_ = other.unitType_;
    return true;
}

float EXChannel::valueForTime(const EXTime&) const { return 0.0f; }

void EXChannel::setValue_forTime(float, const EXTime&) {
    // The value is not stored here. A kind that stores values must do so before calling this step,
    // because observers run synchronously from didChange and may read the channel at once.
    invalidate();
    if (owner_)
        owner_->invalidate();
    didChange();
}

void EXChannel::updateForTime(const EXTime& time) {
    // A second update to time 2 returns here without evaluating or emitting validChanged; after
    // invalidate() the same time is evaluated again.
    if (valid_ && updateTime_ && updateTime_->isEqualTo(&time))
        return;
    updateTime_ = time.copy();
    cachedValue_ = valueForTime(time);
    // Comes after the cache is filled, so a validChanged handler that calls value() gets the new
    // number.
    setValid(true);
}

float EXChannel::value() const {
    if (valid_)
        return cachedValue_;
    // Invalidating leaves updateTime_ in place, so a stale channel still answers for its last
    // time. The result is not cached, and each call evaluates again until updateForTime runs.
    return valueForTime(updateTime_ ? *updateTime_ : EXTime(ex_time_value_zero()));
}

float EXChannel::convertValueToUserUnit(float value) const {
    const auto& units = EXUnitController::sharedUnitController();
    switch (unitType_) {
    case kEXChannelUnitAngle: return float(units.convertAngleFromInternalUnit(value));
    case kEXChannelUnitLength: return float(units.convertLengthFromInternalUnit(value));
    default: return value;
    }
}

float EXChannel::convertValueFromUserUnit(float value) const {
    const auto& units = EXUnitController::sharedUnitController();
    switch (unitType_) {
    case kEXChannelUnitAngle: return float(units.convertAngleToInternalUnit(value));
    case kEXChannelUnitLength: return float(units.convertLengthToInternalUnit(value));
    default: return value;
    }
}

float EXChannel::valueInUserUnitForTime(const EXTime& time) const {
    return convertValueToUserUnit(valueForTime(time));
}

float EXChannel::valueInUserUnit() const { return convertValueToUserUnit(value()); }

void EXChannel::setValid(bool valid) {
    valid_ = valid;
    emit validChanged(valid);
}

void EXChannel::didChange() {
    // The batch is tested before notifiesChanges_, so whether a held change is announced depends
    // on that flag when the batch ends, not when the change was made.
    if (batchDepth_ > 0) {
        changePending_ = true;
        return;
    }
    if (!notifiesChanges_)
        return;
    emit changed();
    emit EXNotifier::defaultCenter().EXM_ChannelChanged(this);
}

void EXChannel::endChangeBatch() {
    // With two nested batches the first end lowers the depth to 1 and returns; the second reaches
    // 0 and posts once, however many changes were held. Each call needs a matching
    // beginChangeBatch.
    if (--batchDepth_ > 0 || !changePending_)
        return;
    // Cleared before posting, so a change that an observer makes in a new batch is not wiped out
    // afterwards.
    changePending_ = false;
    didChange();
}

plat::UndoManager* EXChannel::undoManager() const { return owner_ ? owner_->undoManager() : nullptr; }

// --- archive

void EXChannel::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(ex_archiveValueOfString(name_), "name");
    coder.encodeInt32(colorIndex_, "colorIndex");
    // Non-owning references: an aliasing pointer that owns nothing identifies the object.
    coder.encodeConditionalObject(plat::CodablePtr(plat::CodablePtr(), channelGroup_), "channelGroup");
    coder.encodeInt32(unitType_, "unitType");
    // The cast gives null for an owner that is not a plat::Codable, and the coder is then handed a
    // null reference.
    coder.encodeConditionalObject(plat::CodablePtr(plat::CodablePtr(), dynamic_cast<plat::Codable*>(owner_)),
                                  "owner");
}

void EXChannel::initWithCoder(plat::KeyedUnarchiver& coder) {
    name_ = ex_decodeSharedString(coder, "name");
    colorIndex_ = coder.decodeInt32("colorIndex");
    // A group decoded before this channel's own decoding lists it already; one decoded while this
    // channel is being read sets the reference itself once its list is complete.  Both point
    // back at an owner: a group that only the unarchiver held is forgotten when it goes.
    auto* group = dynamic_cast<EXChannelGroup*>(
        coder.decodeBackPointer<plat::Codable>("channelGroup", [this] { channelGroup_ = nullptr; }));
    channelGroup_ = nullptr;
    if (group)
        for (const auto& c : group->channels())
            if (c.get() == this)
                channelGroup_ = group;
    unitType_ = coder.decodeInt32("unitType");
    owner_ = dynamic_cast<EXChannelOwner*>(
        coder.decodeBackPointer<plat::Codable>("owner", [this] { owner_ = nullptr; }));
    notifiesChanges_ = true;
    // Assigned directly rather than through setValid, so decoding emits no validChanged.
    valid_ = false;
    manipulating_ = false;
    cachedValue_ = 0.0f;
    updateTime_ = EXTime::timeWithReal(0.0f);
}
