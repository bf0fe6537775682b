// EXChannel: a named float value that varies with time (an animation channel), the abstract
// base of the channel kinds.
//
// It holds what every kind shares: name, display colour, group, owner, unit type and a
// one-entry value cache whose currency is the observable property "valid".  Every change of
// what valueForTime() returns invalidates the channel (and its owner) and posts the
// process-wide notification EXM_ChannelChanged (EXNotifier) with the channel, synchronously,
// and the channel's own signal changed() for those who observe this channel only.
// Between startManipulating and stopManipulating (one mouse drag) kinds record no undo per
// operation; they record the whole drag as one step when it ends.
//
// Channels are QObjects held by std::shared_ptr (archives refer to them).  Main thread only.
#pragma once

#include "Ostrel/EXSharedString.h"
#include "Ostrel/EXTime.h"
#include "platform/KeyedArchive.h"

#include <QColor>
#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class UndoManager;
}
class EXChannelGroup;

// The unit in which a channel stores its values; the user sees them converted by the unit
// controller.  Any other code converts like kEXChannelUnitNone.
enum EXChannelUnitType : int32_t {
    kEXChannelUnitLength = 0,  // metres
    kEXChannelUnitAngle = 1,   // radians
    kEXChannelUnitNone = 32,
};

// What a channel's owner offers it.  The owner is told to invalidate whenever a value is set,
// and its undo manager records the channel's undo actions (a channel without owner records
// none).  Owners that are archived together with their channels also derive from
// plat::Codable.
class EXChannelOwner {
public:
    virtual ~EXChannelOwner() = default;
    virtual void invalidate() {}
    virtual plat::UndoManager* undoManager() const { return nullptr; }
};

class EXChannel : public QObject, public plat::Codable {
    Q_OBJECT
    Q_PROPERTY(bool valid READ isValid WRITE setValid NOTIFY validChanged)

public:
    // Name "no name", colour index 0, unit type none, notifies changes, not valid, cached value
    // 0, no update time, no group, no owner.
    explicit EXChannel(const std::string& name = "no name");
    ~EXChannel() override;

    // A new channel of kind T named `name` holding `initialValue` at time 0.
    template <class T>
    static std::shared_ptr<T> channelWithName(const std::string& name, float initialValue, int32_t colorIndex) {
        auto c = std::make_shared<T>(name);
        c->setValue_forTime(initialValue, *EXTime::timeWithReal(0.0f));
        c->setChannelColorIndex(colorIndex);
        return c;
    }
    // 0 magenta, 1 yellow, 2 cyan, 3 red, 4 green, 5 blue, 6 black, any other index white.
    static QColor defaultChannelColor(int32_t index);

    // A copy of the same kind with the same content; the base class makes none (null).
    virtual std::shared_ptr<EXChannel> copy() const { return nullptr; }

    // --- identity (main thread only)
    const std::string& name() const { return *name_; }
    void setName(const std::string& name) { name_ = ex_sharedString(name); }
    int32_t channelColorIndex() const { return colorIndex_; }
    void setChannelColorIndex(int32_t index) { colorIndex_ = index; }
    QColor channelColor() const { return defaultChannelColor(colorIndex_); }
    int32_t unitType() const { return unitType_; }
    void setUnitType(int32_t type) { unitType_ = type; }
    // Non-owning: whoever sets them keeps them alive while the channel refers to them.
    // The group is kept by EXChannelGroup (addChannel, removeChannel); set it only from there.
    EXChannelGroup* channelGroup() const { return channelGroup_; }
    void setChannelGroup(EXChannelGroup* group) { channelGroup_ = group; }
    EXChannelOwner* owner() const { return owner_; }
    void setOwner(EXChannelOwner* owner) { owner_ = owner; }

    // --- values
    // The value at `time`; the base answers 0.
    virtual float valueForTime(const EXTime& time) const;
    // Base step of every kind: invalidates the channel and its owner and posts the change.
    // The base stores nothing.
    virtual void setValue_forTime(float value, const EXTime& time);
    virtual bool dependsOnTime() const { return true; }
    // Evaluates and caches the value at `time` unless the cache already holds that time
    // (time-value equality); then the channel is valid.
    void updateForTime(const EXTime& time);
    // The cached value when valid, else the value at the last update time (time 0 before the
    // first update).
    float value() const;
    float valueInUserUnitForTime(const EXTime& time) const;
    float valueInUserUnit() const;
    // Stored unit <-> the user's unit by the unit type (through the unit controller's default
    // units); unchanged for unit types other than length and angle.
    float convertValueToUserUnit(float value) const;
    float convertValueFromUserUnit(float value) const;
    const EXTimePtr& updateTime() const { return updateTime_; }

    bool isValid() const { return valid_; }
    // Emits validChanged on every call, also when the value stays the same.
    void setValid(bool valid);
    void invalidate() { setValid(false); }

    // --- change notification and manipulation
    // Emits changed() and posts EXM_ChannelChanged with this channel when notifiesChanges;
    // otherwise nothing.
    void didChange();
    bool notifiesChanges() const { return notifiesChanges_; }
    void setNotifiesChanges(bool on) { notifiesChanges_ = on; }
    // The owner's undo manager, or null.
    plat::UndoManager* undoManager() const;
    virtual void startManipulating() { manipulating_ = true; }
    virtual void stopManipulating() { manipulating_ = false; }
    bool isManipulating() const { return manipulating_; }

    // --- plat::Codable: "name", "colorIndex", "channelGroup" (conditional), "unitType",
    // "owner" (conditional).  A decoded channel notifies changes, is neither valid nor
    // manipulating, and has update time 0; an absent "unitType" reads as 0 (length).  The group
    // is taken only when the decoded group lists this channel (the group restores it otherwise).
    std::string archiveClassName() const override { return "EXChannel"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

signals:
    void validChanged(bool valid);
    // Every announced change, to this channel's own observers (the curve editor showing it, the
    // object it drives), together with the process-wide EXM_ChannelChanged.
    void changed();

protected:
    // Copies name, colour index and unit type of `other` when it is of exactly this object's
    // class; false (and nothing copied) otherwise.  Group, owner and cache are not copied.
    bool initWithChannel(const EXChannel& other);

    // Changes made inside a batch post one notification when the outermost batch ends
    // (composite edits are one change for observers).
    void beginChangeBatch() { ++batchDepth_; }
    void endChangeBatch();

private:
    // --- main thread only
    EXSharedString name_;  // copies of a channel, and channels read from one archive, share it
    EXChannelGroup* channelGroup_ = nullptr;
    EXChannelOwner* owner_ = nullptr;
    int32_t colorIndex_ = 0;
    bool valid_ = false;
    EXTimePtr updateTime_;
    float cachedValue_ = 0.0f;
    bool manipulating_ = false;
    bool notifiesChanges_ = true;
    int32_t unitType_ = kEXChannelUnitNone;
    int batchDepth_ = 0;
    bool changePending_ = false;
};

using EXChannelPtr = std::shared_ptr<EXChannel>;
