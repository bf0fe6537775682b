/*
 * Keeps an owner's channels in one ungrouped list and a list of groups, and resolves a channel
 * index and group index to a channel. Reads and writes by address go through list and
 * channelAtIndex, which turn a bad index into null, and the callers turn that null into a neutral
 * answer. Operations on the whole set work on the flattened result of channels(), while group
 * membership itself is left to EXChannelGroup.
 */
#include "Ostrel/EXChannelArray.h"

#include <algorithm>

// The registered name has to match archiveClassName().
TARVIX_REGISTER_CODABLE(EXChannelArray, "EXChannelArray");

size_t EXChannelArray::channelCount() const {
    size_t n = channels_.size();
    for (const auto& g : groups_)
        n += g->count();
    return n;
}

void EXChannelArray::addChannel(const EXChannelPtr& channel, uint32_t group) {
    // kUngrouped has to be tested apart from the range check, which would reject it as an index
    // too large. With two groups, 0 and 1 are accepted and 2 adds nothing.
    if (group == kUngrouped)
        addChannel(channel);
    else if (group < groups_.size())
        groups_[group]->addChannel(channel);
}

bool EXChannelArray::replaceChannel(const EXChannelPtr& oldChannel, const EXChannelPtr& newChannel) {
    // A new channel that already has an owner is refused, so one channel cannot be taken over from
    // another object. No owner is set on the new channel here; that stays with the caller.
    if (!oldChannel || !newChannel || oldChannel == newChannel || newChannel->owner())
        return false;
    auto it = std::find(channels_.begin(), channels_.end(), oldChannel);
    if (it != channels_.end()) {
        *it = newChannel;
        return true;
    }
    // The group comes from the old channel's back reference, not from a search of groups_, so it
    // need not be a group of this array.
    EXChannelGroup* group = oldChannel->channelGroup();
    return group && group->replaceChannel(oldChannel, newChannel);
}

// The result points into the live lists, so it must not be kept across a change to the array or
// its groups.
const std::vector<EXChannelPtr>* EXChannelArray::list(uint32_t group) const {
    if (group == kUngrouped)
        return &channels_;
    if (group < groups_.size())
        return &groups_[group]->channels();
    return nullptr;
}

EXChannelPtr EXChannelArray::channelAtIndex(uint32_t index, uint32_t group) const {
    const auto* l = list(group);
    return l && index < l->size() ? (*l)[index] : nullptr;
}

void EXChannelArray::setChannelValue(float value, uint32_t index, uint32_t group, const EXTime& time) {
    if (auto c = channelAtIndex(index, group))
        c->setValue_forTime(value, time);
}

float EXChannelArray::getChannelValueAtIndex(uint32_t index, uint32_t group, const EXTime& time) const {
    auto c = channelAtIndex(index, group);
    return c ? c->valueForTime(time) : 0.0f;
}

std::string EXChannelArray::getChannelNameAtIndex(uint32_t index, uint32_t group) const {
    auto c = channelAtIndex(index, group);
    return c ? c->name() : std::string();
}

// Returns a separate vector that shares the channels: adding or removing entries in it leaves the
// array alone, but changing a channel changes the original. The order is the same as the one
// channelCount adds up.
std::vector<EXChannelPtr> EXChannelArray::channels() const {
    std::vector<EXChannelPtr> all = channels_;
    for (const auto& g : groups_)
        all.insert(all.end(), g->channels().begin(), g->channels().end());
    return all;
}

EXChannelGroupPtr EXChannelArray::channelGroupAtIndex(uint32_t index) const {
    return index < groups_.size() ? groups_[index] : nullptr;
}

EXChannelGroupPtr EXChannelArray::addGroupWithName(const std::string& name) {
    // Names are not checked for duplicates; with two groups of one name, lookup by name finds the
    // earlier.
    groups_.push_back(std::make_shared<EXChannelGroup>(name));
    return groups_.back();
}

void EXChannelArray::removeGroup(const EXChannelGroup* group) {
    // Matched by address, not by name. Erasing drops only this array's reference; the group's
    // destructor clears its channels' back references once the last holder lets go. Later groups
    // move down by one index.
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const EXChannelGroupPtr& g) { return g.get() == group; });
    if (it != groups_.end())
        groups_.erase(it);
}

EXChannelGroupPtr EXChannelArray::groupWithName(const std::string& name) const {
    const uint32_t i = indexOfGroupNamed(name);
    return i == kGroupNotFound ? nullptr : groups_[i];
}

uint32_t EXChannelArray::indexOfGroupNamed(const std::string& name) const {
    for (size_t i = 0; i < groups_.size(); ++i)
        if (groups_[i]->name() == name)
            return uint32_t(i);
    return kGroupNotFound;
}

void EXChannelArray::setChannelsOwner(EXChannelOwner* owner) {
    // Reaches the channels present now, grouped ones included; a channel added later needs its
    // owner set separately.
    for (const auto& c : channels())
        c->setOwner(owner);
}

bool EXChannelArray::dependsOnTime() const {
    const auto all = channels();
    // False for an array without channels.
    return std::any_of(all.begin(), all.end(), [](const EXChannelPtr& c) { return c->dependsOnTime(); });
}

std::shared_ptr<EXChannelArray> EXChannelArray::copy() const {
    auto a = std::make_shared<EXChannelArray>();
    for (const auto& c : channels_)
        if (auto copy = c->copy())
            a->channels_.push_back(copy);
    for (const auto& g : groups_)
        a->groups_.push_back(g->copy());
    return a;
}

void EXChannelArray::encodeWithCoder(plat::KeyedArchiver& coder) const {
    plat::ArchiveArray channels, groups;
    for (const auto& c : channels_)
        channels.emplace_back(c);
    for (const auto& g : groups_)
        groups.emplace_back(g);
    coder.encodeObject(channels, "channels");
    coder.encodeObject(groups, "channelGroups");
}

void EXChannelArray::initWithCoder(plat::KeyedUnarchiver& coder) {
    // Emptied first, so decoding replaces earlier content instead of adding to it.
    channels_.clear();
    groups_.clear();
    const plat::ArchiveValue channels = coder.decodeObject("channels");
    if (const plat::ArchiveArray* list = channels.array())
        for (const auto& e : *list)
            if (auto c = e.objectAs<EXChannel>())
                channels_.push_back(c);
    const plat::ArchiveValue groups = coder.decodeObject("channelGroups");
    if (const plat::ArchiveArray* list = groups.array())
        for (const auto& e : *list)
            if (auto g = e.objectAs<EXChannelGroup>())
                groups_.push_back(g);
}
