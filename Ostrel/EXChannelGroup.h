// EXChannelGroup: a named list of channels.  Every channel in the list refers back to this group
// (EXChannel::channelGroup); a channel is in at most one group.  The group owns its channels; a
// group that goes away clears the back reference of the channels it still lists.
//
// Main thread only.
#pragma once

#include "Ostrel/EXChannel.h"

#include <memory>
#include <string>
#include <vector>

class EXChannelGroup : public plat::Codable {
public:
    explicit EXChannelGroup(const std::string& name = "") : name_(ex_sharedString(name)) {}
    ~EXChannelGroup() override;
    EXChannelGroup(const EXChannelGroup&) = delete;
    EXChannelGroup& operator=(const EXChannelGroup&) = delete;

    const std::string& name() const { return *name_; }
    void setName(const std::string& name) { name_ = ex_sharedString(name); }
    const std::vector<EXChannelPtr>& channels() const { return channels_; }
    size_t count() const { return channels_.size(); }

    // Nothing when the channel is already in this group; else it leaves its previous group, is
    // appended and refers to this group.
    void addChannel(const EXChannelPtr& channel);
    // False when either is null, both are the same, the new channel has an owner or the old one is
    // not listed; else the new one takes the old one's place and group, and the old one leaves.
    bool replaceChannel(const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel);
    // When listed: removed, and its group cleared.
    void removeChannel(const EXChannel* channel);
    void removeAllChannels();

    // A new group with the same name holding a copy of every channel.
    std::shared_ptr<EXChannelGroup> copy() const;

    // plat::Codable: "name", "channels".  Decoded channels refer to this group; entries that are
    // not channels are dropped.
    std::string archiveClassName() const override { return "EXChannelGroup"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override;
    void initWithCoder(plat::KeyedUnarchiver& coder) override;

private:
    // --- main thread only
    std::vector<EXChannelPtr> channels_;
    EXSharedString name_;  // shared with copies and with the archive it was read from
};

using EXChannelGroupPtr = std::shared_ptr<EXChannelGroup>;
