/*
 * Sends channels through the keyed archiver and back, and compares what was decoded with the
 * source. Settings and keys must survive, while the update time, validity and the notification
 * switch start afresh. An owner comes back only if it was itself part of the archive. A helper
 * that writes under the real class name feeds the decoder lists that disagree with each other,
 * which shows how they are repaired.
 */
#include "Ostrel/EXKeyFramedChannel.h"
#include "platform/EXException.h"

#include <gtest/gtest.h>

namespace {

EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

// Holds the channel and is also its owner, so the object graph has a cycle: the owner encodes the
// channel, and the channel refers back to the owner.
struct ArchivedOwner : plat::Codable, EXChannelOwner {
    EXKeyFramedChannelPtr channel;
    std::string archiveClassName() const override { return "TestChannelOwner"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override { coder.encodeObject(channel, "channel"); }
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        channel = coder.decodeObjectOf<EXKeyFramedChannel>("channel");
    }
};

// Writes a key-framed channel's archive by hand, with the keys given and optional lists.
struct HandMadeChannel : plat::Codable {
    std::vector<EXTimePtr> keys;
    std::vector<double> values;
    std::vector<std::vector<uint8_t>> blocks;
    bool withMode = false;
    // Writing under the real class name makes the unarchiver build an EXKeyFramedChannel from
    // these lists. This type is not decoded itself, so its initWithCoder stays empty.
    std::string archiveClassName() const override { return "EXKeyFramedChannel"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        coder.encodeObject("hand made", "name");
        plat::ArchiveArray k, v, b;
        for (const auto& t : keys)
            k.emplace_back(t);
        for (double x : values)
            v.emplace_back(x);
        for (const auto& x : blocks)
            b.emplace_back(x);
        coder.encodeObject(k, "keys");
        coder.encodeObject(v, "values");
        coder.encodeObject(b, "hermiteValues");
        if (withMode)
            coder.encodeInt32(kEXKeyFramedChannelStep, "mode");
    }
    void initWithCoder(plat::KeyedUnarchiver&) override {}
};

EXKeyFramedChannelPtr roundTrip(const plat::CodablePtr& root) {
    const auto bytes = plat::KeyedArchiver::archivedData(root);
    return plat::KeyedUnarchiver::unarchivedValue(bytes).objectAs<EXKeyFramedChannel>();
}

}  // namespace

TEST(ChannelArchive, RoundTripKeepsEveryField) {
    auto c = std::make_shared<EXKeyFramedChannel>("speed");
    // The scale comes first and the count second: 300 / 600 is 0.5 s. With 3 s in scale 1000 and
    // 450000 / 90000 = 5 s below, the three keys use three different scales.
    c->setValue_hermiteValue_forKeyframe(-1.5f, ex_hermiteDataWithTCB(0.25f, -0.5f, 0.75f),
                                         EXTime(ex_time_value_make(600, 300)));
    c->setValue_forKeyframe(2.0f, sec(3));
    c->setValue_forKeyframe(0.125f, EXTime(ex_time_value_make(90000, 450000)));
    c->setKeyFrameChannelMode(kEXKeyFramedChannelStep);
    c->setRepeatMode(kEXKeyFramedRepeatPingPong);
    c->setChannelColorIndex(4);
    c->setUnitType(kEXChannelUnitAngle);
    // These two calls set passing state, an update time and muted notifications, which the checks
    // at the end expect not to find in the decoded channel.
    c->updateForTime(sec(1));
    c->setNotifiesChanges(false);

    const auto d = roundTrip(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name(), "speed");
    EXPECT_EQ(d->channelColorIndex(), 4);
    EXPECT_EQ(d->unitType(), kEXChannelUnitAngle);
    EXPECT_EQ(d->keyFrameChannelMode(), kEXKeyFramedChannelStep);
    EXPECT_EQ(d->repeatMode(), kEXKeyFramedRepeatPingPong);
    ASSERT_EQ(d->keyframeCount(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const EXTimeValue a = c->allKeyframes()[i]->timeValue(), b = d->allKeyframes()[i]->timeValue();
        // Count and scale are compared separately, since comparing seconds would also accept a key
        // converted to another scale.
        EXPECT_EQ(a.timeValue, b.timeValue);
        EXPECT_EQ(a.timeScale, b.timeScale);
        EXPECT_EQ(a.special, b.special);
        EXPECT_EQ(c->valueForKeyframeAtIndex(i), d->valueForKeyframeAtIndex(i));
        EXPECT_EQ(*c->hermiteValueForKeyframe(*c->allKeyframes()[i]),
                  *d->hermiteValueForKeyframe(*d->allKeyframes()[i]));
    }
    EXPECT_FALSE(d->isValid());
    EXPECT_TRUE(d->notifiesChanges());
    EXPECT_FALSE(d->isManipulating());
    ASSERT_TRUE(d->updateTime());
    EXPECT_EQ(d->updateTime()->time(), 0);
    EXPECT_FALSE(d->owner());
}

TEST(ChannelArchive, OwnerIsKeptOnlyWhenArchivedToo) {
    auto owner = std::make_shared<ArchivedOwner>();
    owner->channel = std::make_shared<EXKeyFramedChannel>("c");
    owner->channel->setOwner(owner.get());
    // The unarchiver creates objects by class name, so the test type is registered before
    // decoding.
    plat::KeyedUnarchiver::registerClass("TestChannelOwner", [] { return std::make_shared<ArchivedOwner>(); });

    const auto bytes = plat::KeyedArchiver::archivedData(owner);
    const auto decoded = plat::KeyedUnarchiver::unarchivedValue(bytes).objectAs<ArchivedOwner>();
    ASSERT_TRUE(decoded && decoded->channel);
    // The link must lead to the newly decoded owner, not to the one that was archived.
    EXPECT_EQ(decoded->channel->owner(), decoded.get());

    // The channel alone: the owner is a conditional reference and is not written.
    const auto alone = roundTrip(owner->channel);
    EXPECT_FALSE(alone->owner());
}

TEST(ChannelArchive, ArchivedBlockIsBigEndianTensionBiasContinuity) {
    const auto data = ex_encodableHermiteData(ex_hermiteDataWithTCB(1.0f, -2.0f, 0.5f));
    const std::vector<uint8_t> head(data.begin(), data.begin() + 12);
    // 1.0 is 3f800000, 0.5 is 3f000000 and -2.0 is c0000000. The arguments are tension,
    // continuity, bias, so the last two change places in the archive.
    EXPECT_EQ(head, (std::vector<uint8_t>{0x3f, 0x80, 0, 0, 0x3f, 0, 0, 0, 0xc0, 0, 0, 0}));
    EXPECT_TRUE(std::all_of(data.begin() + 12, data.end(), [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> withJunk(data.begin(), data.end());
    withJunk[20] = 0xff;  // bytes after the three floats are ignored
    const TDHermiteParam p = ex_hermiteParamFromEncodedData(withJunk);
    EXPECT_EQ(p, ex_hermiteDataWithTCB(1.0f, -2.0f, 0.5f));
    EXPECT_THROW(ex_hermiteParamFromEncodedData(std::vector<uint8_t>(35)), EXException);
}

TEST(ChannelArchive, OddArchivesAreRepaired) {
    const auto block = [](float tension) {
        const auto a = ex_encodableHermiteData(ex_hermiteDataWithTCB(tension, 0, 0));
        return std::vector<uint8_t>(a.begin(), a.end());
    };
    // No "mode": linear.  One block for two keys: every block zero.
    auto h = std::make_shared<HandMadeChannel>();
    h->keys = {EXTime::timeWithSeconds(0), EXTime::timeWithSeconds(2)};
    h->values = {0, 4};
    // The block count differs from the key count, so even the 0.5 tension that is present gets
    // discarded.
    h->blocks = {block(0.5f)};
    auto c = roundTrip(h);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->keyFrameChannelMode(), kEXKeyFramedChannelLinear);
    EXPECT_EQ(c->unitType(), kEXChannelUnitLength);  // absent "unitType" reads as 0
    EXPECT_EQ(c->valueForTime(sec(1)), 2);
    EXPECT_EQ(*c->hermiteValueForKeyframe(sec(0)), TDHermiteParam{});

    // Keys out of order with a duplicate and a missing value: sorted, unique, value 0.
    h->keys = {EXTime::timeWithSeconds(3), EXTime::timeWithSeconds(1), EXTime::timeWithSeconds(3)};
    h->values = {6, 2};
    // Here the block count matches the key count, so blocks are kept. Of the two keys at 3 s the
    // first wins, with value 6 and tension 0.1; the third entry, which lacks a value, is dropped
    // along with its 0.3.
    h->blocks = {block(0.1f), block(0.2f), block(0.3f)};
    h->withMode = true;
    c = roundTrip(h);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->keyFrameChannelMode(), kEXKeyFramedChannelStep);
    ASSERT_EQ(c->keyframeCount(), 2u);
    EXPECT_EQ(c->valueForKeyframe(sec(1)), 2);
    EXPECT_EQ(c->valueForKeyframe(sec(3)), 6);
    EXPECT_FLOAT_EQ(c->hermiteValueForKeyframe(sec(3))->tension, 0.1f);
}
