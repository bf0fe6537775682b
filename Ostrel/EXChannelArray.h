// EXChannelArray: the channels of one owner, ungrouped or in named groups.  A channel is
// addressed by (channel index, group index), where kUngrouped names the ungrouped list.
// Addressed operations answer nothing (nil, 0, no change) for indexes that do not exist.
//
// Main thread only.
#pragma once

#include "Ostrel/EXChannelGroup.h"

#include <cstdint>

class EXChannelArray : public plat::Codable {
public:
    static constexpr uint32_t kUngrouped = 0xFFFFFFFF;
    // What indexOfGroupNamed answers for a name no group has: never a valid address.
    static constexpr uint32_t kGroupNotFound = 0xFFFFFFFE;

    EXChannelArray() = default;
    EXChannelArray(const EXChannelArray&) = delete;
    EXChannelArray& operator=(const EXChannelArray&) = delete;

    // Ungrouped channels plus those of every group.
    size_t channelCount() const;
    void addChannel(const EXChannelPtr& channel) { channels_.push_back(channel); }
    // kUngrouped: the ungrouped list; an index beyond the groups: nothing; else the group's
    // addChannel.
    void addChannel(const EXChannelPtr& channel, uint32_t group);
    // False when either is null, both are the same or the new one has an owner; the ungrouped
    // list is searched first, else the old channel's group replaces it (false without group).
    bool replaceChannel(const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel);

    void setChannelValue(float value, uint32_t index, uint32_t group, const EXTime& time);
    float getChannelValueAtIndex(uint32_t index, uint32_t group, const EXTime& time) const;
    std::string getChannelNameAtIndex(uint32_t index, uint32_t group) const;
    EXChannelPtr channelAtIndex(uint32_t index, uint32_t group) const;

    // The ungrouped channels, then each group's channels in group order.
    std::vector<EXChannelPtr> channels() const;
    const std::vector<EXChannelPtr>& ungroupedChannels() const { return channels_; }
    const std::vector<EXChannelGroupPtr>& channelGroups() const { return groups_; }
    size_t channelGroupCount() const { return groups_.size(); }
    EXChannelGroupPtr channelGroupAtIndex(uint32_t index) const;
    EXChannelGroupPtr addGroupWithName(const std::string& name);
    void removeGroup(const EXChannelGroup* group);
    // The first group of that name, else null / kGroupNotFound.
    EXChannelGroupPtr groupWithName(const std::string& name) const;
    uint32_t indexOfGroupNamed(const std::string& name) const;
    void setChannelsOwner(EXChannelOwner* owner);
    bool dependsOnTime() const;

    // Copies of every ungrouped channel and of every group.
    std::shared_ptr<EXChannelArray> copy() const;

    // plat::Codable: "channels", "channelGroups".  Both lists always exist after decoding
    // (empty when absent); entries of another class are dropped.
    std::string archiveClassName() const override { return "EXChannelArray"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    const std::vector<EXChannelPtr>* list(uint32_t group) const;

    // --- main thread only
    std::vector<EXChannelPtr> channels_;
    std::vector<EXChannelGroupPtr> groups_;
};

using EXChannelArrayPtr = std::shared_ptr<EXChannelArray>;
