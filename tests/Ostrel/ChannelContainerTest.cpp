/*
 * Checks how channels are held, addressed, replaced, archived and copied in groups and in an
 * array. An array keeps a list of ungrouped channels and an ordered list of groups; a channel is
 * addressed by its index plus a group index, or plus kUngrouped. A grouped channel also points
 * back to its group, and that link has to agree with the group's list after adding, replacing,
 * decoding and copying. Three of the tests start from the same five-channel array.
 */
#include "Ostrel/EXAlgebricChannel.h"
#include "Ostrel/EXChannelArray.h"
#include "Ostrel/EXChannelDeepCopy.h"
#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/EXKeyFramedChannel.h"

#include <gtest/gtest.h>

namespace {

EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

std::vector<std::string> names(const std::vector<EXChannelPtr>& list) {
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(c->name());
    return out;
}

// u1, u2 ungrouped; g1 (a, b), g2 (c).
std::shared_ptr<EXChannelArray> sample() {
    auto a = std::make_shared<EXChannelArray>();
    a->addChannel(std::make_shared<EXConstantChannel>("u1"));
    a->addChannel(std::make_shared<EXKeyFramedChannel>("u2"));
    // The groups are made before the channels that go into them, because addChannel refers to a
    // group by its index in the array.
    a->addGroupWithName("g1");
    a->addGroupWithName("g2");
    a->addChannel(std::make_shared<EXConstantChannel>("a"), 0);
    auto b = std::make_shared<EXAlgebricChannel>("b");
    b->setExpression("t*3");
    a->addChannel(b, 0);
    a->addChannel(std::make_shared<EXConstantChannel>("c"), 1);
    return a;
}

}  // namespace

TEST(ChannelContainers, ConstantChannel) {
    EXConstantChannel c("level");
    // A constant channel has one value, so the time given here has no effect on later reads.
    c.setValue_forTime(2.5f, sec(7));
    EXPECT_FLOAT_EQ(c.valueForTime(sec(0)), 2.5f);
    EXPECT_FLOAT_EQ(c.valueForTime(sec(100)), 2.5f);
    auto copy = c.copy();
    EXPECT_FLOAT_EQ(copy->valueForTime(sec(1)), 2.5f);
    // The value is copied but the name is not: the copy gets the default one.
    EXPECT_EQ(copy->name(), "no name");
    // Converting from another channel type gives no channel.
    EXPECT_FALSE(EXConstantChannel::channelWithChannel(EXKeyFramedChannel("k")));
}

TEST(ChannelContainers, GroupMembershipFollowsTheLastGroup) {
    EXChannelGroup a("A"), b("B");
    auto ch = std::make_shared<EXConstantChannel>("x");
    a.addChannel(ch);
    EXPECT_EQ(ch->channelGroup(), &a);
    b.addChannel(ch);
    // A channel belongs to one group at a time, so joining b takes it out of a.
    EXPECT_EQ(ch->channelGroup(), &b);
    EXPECT_EQ(a.count(), 0u);
    b.addChannel(ch);
    EXPECT_EQ(b.count(), 1u);

    auto owned = std::make_shared<EXConstantChannel>("owned");
    EXChannelOwner owner;
    owned->setOwner(&owner);
    // A replacement that already has an owner is refused, and ch stays in place, as the successful
    // replacement below shows.
    EXPECT_FALSE(b.replaceChannel(ch, owned));
    auto fresh = std::make_shared<EXConstantChannel>("fresh");
    EXPECT_TRUE(b.replaceChannel(ch, fresh));
    EXPECT_EQ(fresh->channelGroup(), &b);
    EXPECT_EQ(ch->channelGroup(), nullptr);
    {
        // The inner scope ends the group's life while ch lives on, so the channel's pointer to the
        // group must be cleared when the group goes.
        EXChannelGroup shortLived("S");
        shortLived.addChannel(ch);
    }
    EXPECT_EQ(ch->channelGroup(), nullptr);  // never a dangling group
}

TEST(ChannelContainers, AddressingAndLookups) {
    auto a = sample();
    // Ungrouped channels come first, then those of the groups in group order.
    EXPECT_EQ(names(a->channels()), (std::vector<std::string>{"u1", "u2", "a", "b", "c"}));
    EXPECT_EQ(a->channelCount(), 5u);
    // The channel index comes before the group index: this is the second channel of g1.
    EXPECT_EQ(a->getChannelNameAtIndex(1, 0), "b");
    EXPECT_FLOAT_EQ(a->getChannelValueAtIndex(1, 0, sec(2)), 6);
    a->setChannelValue(4, 0, EXChannelArray::kUngrouped, sec(0));
    EXPECT_FLOAT_EQ(a->getChannelValueAtIndex(0, EXChannelArray::kUngrouped, sec(9)), 4);
    EXPECT_EQ(a->indexOfGroupNamed("g2"), 1u);
    EXPECT_TRUE(a->dependsOnTime());

    // A failed lookup is no address: acting on it touches neither the ungrouped channels nor a
    // group.
    const uint32_t missing = a->indexOfGroupNamed("nope");
    EXPECT_EQ(missing, EXChannelArray::kGroupNotFound);
    EXPECT_NE(missing, EXChannelArray::kUngrouped);
    EXPECT_FALSE(a->groupWithName("nope"));
    // The channel handed over here is dropped, so the count below stays at 5.
    a->addChannel(std::make_shared<EXConstantChannel>("lost"), missing);
    a->setChannelValue(9, 0, missing, sec(0));
    EXPECT_EQ(a->channelCount(), 5u);
    EXPECT_FLOAT_EQ(a->getChannelValueAtIndex(0, EXChannelArray::kUngrouped, sec(9)), 4);
    EXPECT_FALSE(a->channelAtIndex(0, missing));

    // Replacement: in the ungrouped list first, else through the channel's group.
    auto b = a->channelAtIndex(1, 0);
    auto k = std::make_shared<EXKeyFramedChannel>("k");
    EXPECT_TRUE(a->replaceChannel(b, k));
    EXPECT_EQ(names(a->channels()), (std::vector<std::string>{"u1", "u2", "a", "k", "c"}));
    // The newcomer takes over the place in the list and also the link to the group.
    EXPECT_EQ(k->channelGroup(), a->channelGroupAtIndex(0).get());
}

TEST(ChannelContainers, ArchiveRoundTripKeepsGroups) {
    auto a = sample();
    const auto bytes = plat::KeyedArchiver::archivedData(a);
    auto back = plat::KeyedUnarchiver::unarchivedValue(bytes).objectAs<EXChannelArray>();
    ASSERT_TRUE(back);
    EXPECT_EQ(names(back->channels()), names(a->channels()));
    ASSERT_EQ(back->channelGroupCount(), 2u);
    EXPECT_EQ(back->channelGroupAtIndex(1)->name(), "g2");
    // The links must lead to the decoded groups, which are new objects, so pointers are compared
    // within the decoded array.
    for (uint32_t g = 0; g < 2; ++g)
        for (const auto& c : back->channelGroupAtIndex(g)->channels())
            EXPECT_EQ(c->channelGroup(), back->channelGroupAtIndex(g).get()) << c->name();
    for (const auto& c : back->ungroupedChannels())
        EXPECT_EQ(c->channelGroup(), nullptr);
    EXPECT_FLOAT_EQ(back->getChannelValueAtIndex(1, 0, sec(2)), 6);  // the formula came back
    EXPECT_TRUE(std::dynamic_pointer_cast<EXAlgebricChannel>(back->channelAtIndex(1, 0)));

    // A grouped channel archived on its own with its group (the group first reached through the
    // channel) still refers to it.
    auto group = a->channelGroupAtIndex(0);
    struct Pair : plat::Codable {
        EXChannelPtr channel;
        EXChannelGroupPtr group;
        std::string archiveClassName() const override { return "TestChannelAndGroup"; }
        void encodeWithCoder(plat::KeyedArchiver& c) const override {
            // The channel is written before the group, so the decoder meets the group while it is
            // still busy with the channel.
            c.encodeObject(channel, "channel");
            c.encodeObject(group, "group");
        }
        void initWithCoder(plat::KeyedUnarchiver& c) override {
            channel = c.decodeObjectOf<EXChannel>("channel");
            group = c.decodeObjectOf<EXChannelGroup>("group");
        }
    };
    plat::KeyedUnarchiver::registerClass("TestChannelAndGroup", [] { return std::make_shared<Pair>(); });
    auto pair = std::make_shared<Pair>();
    pair->channel = group->channels()[1];
    pair->group = group;
    auto p2 = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(pair)).objectAs<Pair>();
    ASSERT_TRUE(p2 && p2->channel && p2->group);
    // Pointer equality shows that both routes gave one group object. The count of 2 shows that
    // channel a, which the pair does not name, came along with it.
    EXPECT_EQ(p2->channel->channelGroup(), p2->group.get());
    EXPECT_EQ(p2->group->count(), 2u);
}

TEST(ChannelContainers, ArchiveWithoutListsStillTakesChannels) {
    struct Empty : plat::Codable {
        std::string archiveClassName() const override { return "EXChannelArray"; }
        // A string stands where the groups are expected, and no other key is written.
        void encodeWithCoder(plat::KeyedArchiver& c) const override { c.encodeObject("junk", "channelGroups"); }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto back = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(std::make_shared<Empty>()))
                    .objectAs<EXChannelArray>();
    ASSERT_TRUE(back);
    // The decoded array must work like a fresh one, so it takes a new group, an ungrouped channel
    // and a channel for group 0.
    back->addGroupWithName("later");
    back->addChannel(std::make_shared<EXConstantChannel>("added"));
    back->addChannel(std::make_shared<EXConstantChannel>("grouped"), 0);
    EXPECT_EQ(back->channelCount(), 2u);
}

TEST(ChannelContainers, DeepCopies) {
    const std::vector<EXTimePtr> keys = {EXTime::timeWithSeconds(1), EXTime::timeWithSeconds(2), EXTime::timeWithSeconds(3)};
    const auto copy = tdDeepCopy(keys);
    ASSERT_EQ(copy.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The copies must be new objects with equal times; a copied pointer would fail here.
        EXPECT_NE(copy[i].get(), keys[i].get());
        EXPECT_TRUE(copy[i]->isEqualTo(keys[i].get()));
    }
    auto a = sample();
    auto b = a->copy();
    // The three constant channels lose their names in the copy, while the key-framed and the
    // formula channel keep theirs.
    EXPECT_EQ(names(b->channels()), (std::vector<std::string>{"no name", "u2", "no name", "b", "no name"}));
    EXPECT_NE(b->channelAtIndex(1, 0).get(), a->channelAtIndex(1, 0).get());
    // A copied channel must point to the copied group; the old link would tie it to the source
    // array.
    EXPECT_EQ(b->channelAtIndex(1, 0)->channelGroup(), b->channelGroupAtIndex(0).get());
}
