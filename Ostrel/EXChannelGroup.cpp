/*
 * Keeps a group's channel list and the channels' back references in step. Adding takes a channel
 * out of its former group first, and removing clears the reference only while it still points
 * here. Copying and decoding both go through addChannel, so they set up the references in the same
 * way.
 */
#include "Ostrel/EXChannelGroup.h"

#include <algorithm>

TARVIX_REGISTER_CODABLE(EXChannelGroup, "EXChannelGroup");

EXChannelGroup::~EXChannelGroup() {
    for (const auto& c : channels_)
        if (c->channelGroup() == this)
            c->setChannelGroup(nullptr);
}

void EXChannelGroup::addChannel(const EXChannelPtr& channel) {
    if (!channel || channel->channelGroup() == this)
        return;
    if (EXChannelGroup* previous = channel->channelGroup())
        previous->removeChannel(channel.get());
    // A channel can be listed here with its reference cleared, as when an archive lists it twice;
    // then only the reference is restored.
    if (std::find(channels_.begin(), channels_.end(), channel) == channels_.end())
        channels_.push_back(channel);
    // Must follow the removal above, which clears the reference.
    channel->setChannelGroup(this);
}

bool EXChannelGroup::replaceChannel(const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel) {
    if (!oldChannel || !newChannel || oldChannel == newChannel || newChannel->owner())
        return false;
    auto it = std::find(channels_.begin(), channels_.end(), oldChannel);
    if (it == channels_.end())
        return false;
    if (EXChannelGroup* previous = newChannel->channelGroup(); previous && previous != this)
        previous->removeChannel(newChannel.get());
    // The new channel may already be listed here: it then only moves to the old one's place.
    auto existing = std::find(channels_.begin(), channels_.end(), newChannel);
    *it = newChannel;
    // Replacing A by C in A, B, C first gives C, B, C; the older entry is then erased, leaving C,
    // B. That entry was looked up before the write, since a later search could find the slot just
    // filled.
    if (existing != channels_.end())
        channels_.erase(existing);
    newChannel->setChannelGroup(this);
    oldChannel->setChannelGroup(nullptr);
    return true;
}

void EXChannelGroup::removeChannel(const EXChannel* channel) {
    auto it = std::find_if(channels_.begin(), channels_.end(), [&](const EXChannelPtr& c) { return c.get() == channel; });
    if (it == channels_.end())
        return;
    const EXChannelPtr keep = *it;  // alive until its reference is cleared
    channels_.erase(it);
    if (keep->channelGroup() == this)
        keep->setChannelGroup(nullptr);
}

void EXChannelGroup::removeAllChannels() {
    // The moved list keeps the channels alive until their references are cleared.
    const auto old = std::move(channels_);
    channels_.clear();
    for (const auto& c : old)
        if (c->channelGroup() == this)
            c->setChannelGroup(nullptr);
}

std::shared_ptr<EXChannelGroup> EXChannelGroup::copy() const {
    auto g = std::make_shared<EXChannelGroup>();
    g->name_ = name_;
    for (const auto& c : channels_)
        if (auto copy = c->copy())
            g->addChannel(copy);
    return g;
}

void EXChannelGroup::encodeWithCoder(plat::KeyedArchiver& coder) const {
    coder.encodeObject(ex_archiveValueOfString(name_), "name");
    plat::ArchiveArray list;
    for (const auto& c : channels_)
        list.emplace_back(c);
    coder.encodeObject(list, "channels");
}

void EXChannelGroup::initWithCoder(plat::KeyedUnarchiver& coder) {
    name_ = ex_decodeSharedString(coder, "name");
    removeAllChannels();
    const plat::ArchiveValue v = coder.decodeObject("channels");
    if (const plat::ArchiveArray* list = v.array())
        for (const auto& e : *list)
            if (auto c = e.objectAs<EXChannel>()) {
                // With the reference already pointing here, addChannel would return early and
                // leave the channel unlisted.
                c->setChannelGroup(nullptr);  // its archived reference is restored here
                addChannel(c);
            }
}
