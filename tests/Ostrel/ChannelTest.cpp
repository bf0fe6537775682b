/*
 * Exercises key-framed channels: evaluation between and beyond keys, editing, cached values,
 * change posts, units and undo. Keys are kept sorted by time, each with a value and a block of
 * Hermite parameters, and the mode and repeat setting decide how a time turns into a value. An
 * edit invalidates the cached value, posts a change unless posts are muted, and records undo
 * through the owner. Between startManipulating and stopManipulating no undo is recorded until the
 * end, so that a whole drag becomes one step.
 */
#include "Ostrel/EXKeyFramedChannel.h"
#include "Ostrel/EXNotifier.h"
#include "Ostrel/EXUnitController.h"
#include "platform/EXException.h"
#include "platform/UndoManager.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Times are counted in thousandths, so the quarter and half seconds used below are exact.
EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }
EXTimePtr secPtr(float s) { return EXTime::timeWithSeconds(s); }

// Builds a channel from (seconds, value) pairs in the order given, which need not be sorted. The
// mode is passed on unchecked, so a test can also set an unknown one.
EXKeyFramedChannelPtr channel(std::initializer_list<std::pair<float, float>> keys, int32_t mode,
                              int32_t repeat = kEXKeyFramedRepeatNone) {
    auto c = std::make_shared<EXKeyFramedChannel>("test");
    for (auto [t, v] : keys)
        c->setValue_forKeyframe(v, sec(t));
    c->setKeyFrameChannelMode(mode);
    c->setRepeatMode(repeat);
    return c;
}

std::vector<float> keyTimes(const EXKeyFramedChannel& c) {
    std::vector<float> out;
    for (const auto& k : c.allKeyframes())
        out.push_back(k->time());
    return out;
}

// Counts EXM_ChannelChanged posts of one channel.
struct ChangeCounter {
    int count = 0;
    QMetaObject::Connection connection;
    explicit ChangeCounter(EXChannel* c) {
        // The notification centre is shared by all channels, so the slot counts a post only when
        // it names the watched channel.
        connection = QObject::connect(&EXNotifier::defaultCenter(), &EXNotifier::EXM_ChannelChanged,
                                      [this, c](EXChannel* changed) { count += changed == c; });
    }
    // The slot holds a pointer to this counter, so the connection has to end with it; a later post
    // would otherwise write to a dead object.
    ~ChangeCounter() { QObject::disconnect(connection); }
};

// Gives a channel an undo manager of its own and counts how often the channel invalidates its
// owner.
struct Owner : EXChannelOwner {
    plat::UndoManager um;
    int invalidations = 0;
    void invalidate() override { ++invalidations; }
    plat::UndoManager* undoManager() const override { return const_cast<plat::UndoManager*>(&um); }
};

}  // namespace

TEST(Channel, EvaluationTable) {
    const auto lin = channel({{1, 2}, {3, 6}}, kEXKeyFramedChannelLinear);
    // Looping folds a time into the span from 1 to 3 s. For 4 s the offset 3 modulo 2 is 1, so it
    // reads 2 s and gives 4. For -0.5 s the offset -1.5 wraps to 0.5, so it reads 1.5 s and gives
    // 3.
    const auto loop = channel({{1, 2}, {3, 6}}, kEXKeyFramedChannelLinear, kEXKeyFramedRepeatLoop);
    // Odd passes run backwards. At 4 s the offset 3 is 1 into the odd second pass, mirrored to 2
    // s, which gives 4. At 5.5 s the offset 4.5 is 0.5 into the even third pass, which reads 1.5 s
    // and gives 3.
    const auto ping = channel({{1, 2}, {3, 6}}, kEXKeyFramedChannelLinear, kEXKeyFramedRepeatPingPong);
    const auto step = channel({{1, 2}, {3, 6}, {4, 1}}, kEXKeyFramedChannelStep);
    // The midpoint 0.625 is the middle value 0.5 plus an eighth of the tangent difference, with
    // tangent 1 at the first key and 0 at the peak.
    const auto hermite = channel({{0, 0}, {1, 1}, {2, 0}}, kEXKeyFramedChannelHermite);
    // One key spans no time, so there is nothing to fold a time into; the key's value is returned
    // at any time.
    const auto single = channel({{2, 7}}, kEXKeyFramedChannelHermite, kEXKeyFramedRepeatLoop);
    const auto none = channel({}, kEXKeyFramedChannelLinear);
    const auto badMode = channel({{0, 1}, {1, 2}}, 9);
    // The cases hold plain pointers, so the channels need the named variables above to stay alive
    // through the loop.
    struct Case {
        const EXKeyFramedChannel* c;
        float t, expected;
        const char* what;
    } cases[] = {
        {lin.get(), 0, 2, "clamped before"},   {lin.get(), 2, 4, "linear"},
        {lin.get(), 3, 6, "at last key"},      {lin.get(), 5, 6, "clamped after"},
        {loop.get(), 4, 4, "loop"},            {loop.get(), 3, 2, "loop folds the end to the start"},
        {loop.get(), -0.5f, 3, "loop before"}, {ping.get(), 4, 4, "ping-pong odd"},
        {ping.get(), 5.5f, 3, "ping-pong even"}, {step.get(), 2.999f, 2, "step holds"},
        {step.get(), 3, 6, "step at key"},     {step.get(), 3.5f, 6, "step"},
        {hermite.get(), 0.5f, 0.625f, "hermite"}, {hermite.get(), 1, 1, "hermite through key"},
        {hermite.get(), 1.5f, 0.625f, "hermite symmetric"}, {single.get(), -3, 7, "one key"},
        {none.get(), 1, 0, "no keys"},         {badMode.get(), 0.5f, 0, "unknown mode"},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.c->valueForTime(sec(c.t)), c.expected, 1e-5) << c.what << " at " << c.t;
}

TEST(Channel, HermiteParametersShapeTheCurve) {
    // Tension 1 flattens both tangents: the midpoint of a rising segment stays at its middle
    // value, while zero parameters overshoot towards the next key.
    auto c = channel({{0, 0}, {1, 1}, {2, 1}, {3, 0}}, kEXKeyFramedChannelHermite);
    // With zero parameters the usual tangents are 0.5 and -0.5 at the keys at 1 and 2 s, which
    // lifts the midpoint by an eighth of their difference, to 1.125.
    const float free = c->valueForTime(sec(1.5f));
    const TDHermiteParam tight = ex_hermiteDataWithTCB(1, 0, 0);
    // Both ends of the segment need tension 1: its shape depends on the tangents at both keys.
    c->modifyHermiteParam(&tight, sec(1));
    c->modifyHermiteParam(&tight, sec(2));
    EXPECT_NEAR(c->valueForTime(sec(1.5f)), 1.0f, 1e-6);
    EXPECT_GT(free, 1.0f);
    EXPECT_EQ(c->hermiteValueForKeyframe(sec(1))->tension, 1.0f);
    // Blocks belong to keys, so a time between two keys has none; nothing is interpolated.
    EXPECT_FALSE(c->hermiteValueForKeyframe(sec(0.5f)));
    try {
        c->modifyHermiteValue(std::vector<uint8_t>(20), sec(1));
        // Reached only when no exception came, so that a wrongly accepted 20-byte block fails the
        // test.
        FAIL();
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), EXHermiteParamSizeMismatch);
    }
}

TEST(Channel, KeysStaySortedAndUnique) {
    auto c = channel({{2, 1}, {0, 0}, {4, 3}, {3, 2}}, kEXKeyFramedChannelLinear);
    EXPECT_EQ(keyTimes(*c), (std::vector<float>{0, 2, 3, 4}));

    // Replacing at an equal time in another scale keeps the key object and resets its block.
    const TDHermiteParam p = ex_hermiteDataWithTCB(0.5f, 0.25f, 0.75f);
    c->setValue_hermiteValue_forKeyframe(1, p, sec(3));
    // Kept only to compare identity: the channel owns the key object.
    const EXTime* keyObject = c->allKeyframes()[2].get();
    // 1800 / 600 is 3 s, equal to the key stored as 3000 / 1000, so this replaces the value and
    // adds no key.
    c->setValue_forKeyframe(9, EXTime(ex_time_value_make(600, 1800)));
    EXPECT_EQ(c->keyframeCount(), 4u);
    EXPECT_EQ(c->allKeyframes()[2].get(), keyObject);
    EXPECT_EQ(c->valueForKeyframe(sec(3)), 9);
    EXPECT_EQ(*c->hermiteValueForKeyframe(sec(3)), TDHermiteParam{});

    // An undefined time is no key.
    c->setValue_forKeyframe(5, EXTime(ex_time_value_undefined()));
    EXPECT_EQ(c->keyframeCount(), 4u);

    // The result is the index of the last key before the time: 2.5 s lies after the key at index
    // 1. Before the first key it is -1, and -2 is kept for a channel without keys.
    EXPECT_EQ(c->keyframeIndexPrecedingTime(sec(-1)), -1);
    EXPECT_EQ(c->keyframeIndexPrecedingTime(sec(2.5f)), 1);
    EXPECT_EQ(c->keyframeIndexPrecedingTime(sec(9)), 3);
    EXPECT_EQ(channel({}, 0)->keyframeIndexPrecedingTime(sec(0)), -2);
    const auto around = c->boundingKeyframesForTime(sec(2.5f));
    ASSERT_TRUE(around);
    EXPECT_EQ(around->first->time(), 2);
    EXPECT_EQ(around->second->time(), 3);
    // Outside the keys a pair still comes back: before the first key its second entry is that key,
    // and after the last key its first entry is the last. Without keys there is no pair.
    EXPECT_EQ(c->boundingKeyframesForTime(sec(-1))->second->time(), 0);
    EXPECT_EQ(c->boundingKeyframesForTime(sec(7))->first->time(), 4);
    EXPECT_FALSE(channel({}, 0)->boundingKeyframesForTime(sec(0)));

    const auto between = c->keyframesBetween(sec(2), sec(3));
    // Both limits count, so the keys at 2 s and 3 s are included.
    ASSERT_EQ(between.size(), 2u);
    EXPECT_NE(between[0].get(), c->allKeyframes()[1].get());  // copies
    // The rectangle covers times 1.5 to 4.5 and values 0.5 to 9.5, which takes in the keys (2, 1),
    // (3, 9) and (4, 3) but not the one at 0 s.
    EXPECT_EQ(c->keyframesForBoundingRect({1.5, 0.5, 3, 9}).size(), 3u);
}

TEST(Channel, BoundingRectAndMoveRange) {
    // With fewer than two keys the width is 10 and the height 2. A single key at 5 s sits in the
    // middle, from 0 to 10. Otherwise the width is the time span, and the height is stretched to
    // include zero: values 2 to 6 give 0 to 6, and values -2 to -1 give -2 to 0.
    struct RectCase {
        EXKeyFramedChannelPtr c;
        EXRect expected;
    } rects[] = {
        {channel({}, 0), {0, -1, 10, 2}},
        {channel({{5, 0}}, 0), {0, -1, 10, 2}},
        {channel({{1, 2}, {3, 6}}, 0), {1, 0, 2, 6}},
        {channel({{1, -2}, {4, -1}}, 0), {1, -2, 3, 2}},
    };
    for (const auto& r : rects) {
        const EXRect got = r.c->boundingRect();
        EXPECT_DOUBLE_EQ(got.x, r.expected.x);
        EXPECT_DOUBLE_EQ(got.y, r.expected.y);
        EXPECT_DOUBLE_EQ(got.width, r.expected.width);
        EXPECT_DOUBLE_EQ(got.height, r.expected.height);
    }
    // The values run from 0 to pi, so the height converts from radians to 180.
    auto angle = channel({{0, 0}, {1, float(M_PI)}}, 0);
    angle->setUnitType(kEXChannelUnitAngle);
    EXPECT_NEAR(angle->boundingRectInUserUnit().height, 180, 1e-4);  // degrees by default

    const auto c = channel({{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0);
    // Despite the name this is the largest finite float, which marks a side without a limit.
    const float inf = 3.4028235e38f;
    // Selected keys move together and may go as far as the nearest unselected neighbour. For {1,
    // 3} the key at 1 s allows -1 to 1 and the key at 3 s allows -1 upwards, so the common range
    // is -1 to 1. An empty selection cannot move.
    struct MoveCase {
        std::vector<float> selected;
        float lo, hi;
    } moves[] = {
        {{1, 2}, -1, 1}, {{0}, -inf, 1}, {{3}, -1, inf}, {{0, 1, 2, 3}, -inf, inf}, {{}, 0, 0}, {{1, 3}, -1, 1},
    };
    for (const auto& m : moves) {
        std::vector<EXTimePtr> sel;
        for (float s : m.selected)
            sel.push_back(secPtr(s));
        const TDKeyMoveRange r = c->moveRangeForSelectedKeyframes(sel);
        EXPECT_EQ(r.minOffset, m.lo);
        EXPECT_EQ(r.maxOffset, m.hi);
    }
}

TEST(Channel, CacheValidityAndNotifications) {
    auto c = std::make_shared<EXKeyFramedChannel>();
    EXPECT_EQ(c->name(), "no name");
    EXPECT_FALSE(c->isValid());
    EXPECT_EQ(c->value(), 0);
    int validSignals = 0;
    QObject::connect(c.get(), &EXChannel::validChanged, [&](bool) { ++validSignals; });
    ChangeCounter changes(c.get());

    c->setValue_forKeyframe(2, sec(0));
    c->setValue_forKeyframe(4, sec(2));
    EXPECT_EQ(changes.count, 2);  // one per edit, after the keys changed
    // The update stores the value for 1 s, halfway between 2 and 4, and makes the cache valid.
    c->updateForTime(sec(1));
    EXPECT_TRUE(c->isValid());
    EXPECT_EQ(c->value(), 3);

    // Muting stops the posts but must not stop invalidation, or value() would go on returning the
    // stale 3.
    c->setNotifiesChanges(false);
    const int before = validSignals;
    c->setValue_forKeyframe(8, sec(2));
    EXPECT_EQ(changes.count, 2);
    EXPECT_GT(validSignals, before);  // still invalidated
    EXPECT_FALSE(c->isValid());
    // The keys are now 2 at 0 s and 8 at 2 s, so the value at the remembered 1 s is 5.
    EXPECT_EQ(c->value(), 5);  // re-evaluated at the update time
    c->setNotifiesChanges(true);

    // Four edits follow, each posting once however many keys it touches, which takes the count
    // from 2 to 6. Switching posts back on adds none of its own.
    c->setValues({1, 2, 3}, {{}, {}, {}}, {secPtr(5), secPtr(6), secPtr(7)});
    c->removeValuesForKeyframes({secPtr(5), secPtr(6)});
    c->setFromTemplate("Hat");
    c->removeAllKeyframes();
    EXPECT_EQ(changes.count, 6);
    // An unknown template changes no key and so posts nothing.
    c->setFromTemplate("No such template");
    EXPECT_EQ(changes.count, 6);
    // The lists run in parallel, so one value and one key without a block are rejected.
    EXPECT_THROW(c->setValues({1}, {}, {secPtr(1)}), EXException);
}

TEST(Channel, TemplatesReplaceTheKeysOnly) {
    auto c = channel({{5, 9}, {6, 9}}, kEXKeyFramedChannelStep, kEXKeyFramedRepeatLoop);
    c->setFromTemplate("Hat");
    EXPECT_EQ(keyTimes(*c), (std::vector<float>{0, 0.5f, 1}));
    EXPECT_EQ(c->valuesForKeyframes(c->allKeyframes()), (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(c->keyFrameChannelMode(), kEXKeyFramedChannelStep);
    EXPECT_EQ(c->repeatMode(), kEXKeyFramedRepeatLoop);
    // The unknown name leaves the three keys of the earlier template in place.
    c->setFromTemplate("hat");  // names are exact
    EXPECT_EQ(c->keyframeCount(), 3u);

    // Every listed template applies, starting at time 0.
    const auto& names = EXKeyFramedChannel::templateNames();
    ASSERT_EQ(names.size(), 10u);
    for (const auto& name : names) {
        c->setFromTemplate(name);
        // An assertion that stops the test is needed here, because the next line dereferences the
        // first key.
        ASSERT_GT(c->keyframeCount(), 0u) << name;
        EXPECT_EQ(c->firstKeyframe()->time(), 0) << name;
    }
    // The string table has no template names: each falls back to itself.
    EXPECT_EQ(EXKeyFramedChannel::localiazedTemplateNames(), names);
}

TEST(Channel, UpdateEvaluatesOncePerTime) {
    // Counts evaluations in place of a real curve and returns the time itself, so the value shows
    // which time was used. The counter is mutable because valueForTime is const.
    struct Counting : EXChannel {
        mutable int evaluations = 0;
        float valueForTime(const EXTime& t) const override {
            ++evaluations;
            return t.time();
        }
    } c;
    c.updateForTime(sec(1));
    c.updateForTime(EXTime(ex_time_value_make(600, 600)));  // equal time in another scale
    EXPECT_EQ(c.evaluations, 1);
    EXPECT_EQ(c.value(), 1);
    c.updateForTime(sec(2));
    EXPECT_EQ(c.evaluations, 2);
    // Invalidating drops the cached result, so even an unchanged time is evaluated again.
    c.invalidate();
    c.updateForTime(sec(2));
    EXPECT_EQ(c.evaluations, 3);
}

TEST(Channel, BaseClassCopiesAndUnits) {
    auto c = channel({{0, 1}, {1, 2}}, kEXKeyFramedChannelStep, kEXKeyFramedRepeatLoop);
    c->setChannelColorIndex(3);
    c->setUnitType(kEXChannelUnitLength);
    // copy() returns the base type; the cast confirms that the copy is still key-framed and gives
    // access to its keys.
    auto copy = std::dynamic_pointer_cast<EXKeyFramedChannel>(c->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name(), "test");
    EXPECT_EQ(copy->channelColor(), QColor(Qt::red));
    EXPECT_EQ(copy->keyFrameChannelMode(), kEXKeyFramedChannelStep);
    EXPECT_EQ(copy->repeatMode(), kEXKeyFramedRepeatLoop);
    EXPECT_EQ(copy->keyframeCount(), 2u);
    EXChannel base;
    // A base channel has no keys to take over, so the conversion gives nothing, and neither does
    // copying the base class.
    EXPECT_FALSE(EXKeyFramedChannel::channelWithChannel(base));
    EXPECT_FALSE(base.copy());

    auto made = EXChannel::channelWithName<EXKeyFramedChannel>("x", 0.5f, 9);
    EXPECT_EQ(made->valueForTime(sec(10)), 0.5f);
    EXPECT_EQ(made->channelColor(), QColor(Qt::white));

    auto& units = EXUnitController::sharedUnitController();
    // The controller is shared across the process, so the unit is put back below. The checks in
    // between do not stop the test on failure, so the restoring line is still reached.
    const int32_t keep = units.defaultLengthUnit();
    units.setDefaultLengthUnit(kEXUnitCentimeter);
    // 1.5 becomes 150 centimetres, so lengths are stored in metres.
    EXPECT_NEAR(c->convertValueToUserUnit(1.5f), 150, 1e-4);
    EXPECT_NEAR(c->convertValueFromUserUnit(150), 1.5f, 1e-6);
    // The step channel still holds 1 at 0.5 s, which is 100 in centimetres.
    EXPECT_NEAR(c->valueInUserUnitForTime(sec(0.5f)), 100, 1e-4);
    units.setDefaultLengthUnit(keep);
    // A type with no known unit leaves values unchanged in both directions.
    c->setUnitType(7);
    EXPECT_EQ(c->convertValueToUserUnit(1.5f), 1.5f);
    EXPECT_EQ(c->convertValueFromUserUnit(1.5f), 1.5f);
}

TEST(Channel, EditsUndoAndRedo) {
    // Declared before the channel and so destroyed after it, which keeps the channel's plain owner
    // pointer valid throughout.
    Owner owner;
    auto c = channel({{0, 1}, {1, 2}}, kEXKeyFramedChannelLinear);
    c->setOwner(&owner);
    using Keys = std::vector<std::pair<float, float>>;
    // Captures times and values but no Hermite parameters, so the edit that changes just a
    // parameter leaves this state equal to the one before it.
    auto state = [&] {
        Keys out;
        for (const auto& k : c->allKeyframes())
            out.push_back({k->time(), c->valueForKeyframe(*k)});
        return out;
    };
    const TDHermiteParam p = ex_hermiteDataWithTCB(0.3f, 0, 0);
    // The edits run in this order and build on each other: add a key, replace a value, remove a
    // key, change a parameter, apply a template, clear. The key at 1 s has to exist when its
    // parameter is changed.
    const std::vector<std::function<void()>> edits = {
        [&] { c->setValue_forKeyframe(5, sec(2)); },
        [&] { c->setValue_forKeyframe(7, sec(1)); },
        [&] { c->removeValueForKeyframe(sec(0)); },
        [&] { c->modifyHermiteParam(&p, sec(1)); },
        [&] { c->setFromTemplate("Smooth"); },
        [&] { c->removeAllKeyframes(); },
    };
    // states[i] is the state after i edits, so the starting state goes in first and undoing edit i
    // - 1 must lead back to states[i - 1].
    std::vector<Keys> states{state()};
    std::vector<TDHermiteParam> paramsAt1{*c->hermiteValueForKeyframe(sec(1))};
    for (const auto& edit : edits) {
        edit();
        // Closing the group after each edit makes it a separate undo step; otherwise one undo
        // could take back several edits.
        owner.um.endEventGroup();
        states.push_back(state());
    }
    EXPECT_GT(owner.invalidations, 0);
    for (size_t i = states.size() - 1; i > 0; --i) {
        owner.um.undo();
        EXPECT_EQ(state(), states[i - 1]) << "undo of edit " << i - 1;
    }
    // The recorded keys and values cannot show a parameter change, so the block at 1 s is checked
    // apart from them.
    EXPECT_EQ(*c->hermiteValueForKeyframe(sec(1)), paramsAt1[0]);
    for (size_t i = 1; i < states.size(); ++i) {
        owner.um.redo();
        EXPECT_EQ(state(), states[i]) << "redo of edit " << i - 1;
    }
    // A channel without an owner records nothing.
    auto free = channel({{0, 1}}, 0);
    EXPECT_FALSE(free->undoManager());
}

TEST(Channel, DragIsOneUndoStep) {
    Owner owner;
    auto c = channel({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, kEXKeyFramedChannelLinear);
    c->setOwner(&owner);
    ChangeCounter changes(c.get());

    // A drag that ends where it started records nothing.
    c->startManipulating();
    // The key is taken out and put back with its old value 1, so the keys end as they began.
    c->removeValueForKeyframe(sec(1));
    c->setValue_forKeyframe(1, sec(1));
    c->stopManipulating();
    owner.um.endEventGroup();
    EXPECT_FALSE(owner.um.canUndo());

    // The curve editor's drag of the keys at 1 and 2 s, three mouse steps of 0.25 s.
    const std::vector<EXTimePtr> selection = {secPtr(1), secPtr(2)};
    c->startManipulating();
    // The selected keys have neighbours at 0 and 3 s, so the range is -1 to 1, and the largest
    // shift of 0.75 stays within it.
    const TDKeyMoveRange range = c->moveRangeForSelectedKeyframes(selection);
    EXPECT_EQ(range.minOffset, -1);
    EXPECT_EQ(range.maxOffset, 1);
    // Values and blocks are read before the loop, because each step removes the keys that carry
    // them. Both lists follow the order of the selection.
    const auto values = c->valuesForKeyframes(selection);
    const auto params = c->hermiteValuesForKeyframes(selection);
    // Tracks where the keys are now. From the second step on they are no longer at the selected
    // times, so removal must use these.
    std::vector<EXTimePtr> placed = selection;
    for (int stepIndex = 1; stepIndex <= 3; ++stepIndex) {
        std::vector<EXTimePtr> shifted;
        // Shifts are measured from the original selection and do not add up from step to step: the
        // third step puts the keys at 1.75 and 2.75 s.
        for (const auto& k : selection)
            shifted.push_back(secPtr(k->time() + 0.25f * float(stepIndex)));
        const int before = changes.count;
        // Posts are muted so that listeners do not see the moment when the keys are missing;
        // didChange then posts once for the whole step.
        c->setNotifiesChanges(false);
        // Removal comes before placing, since a shift equal to the key spacing would put a new key
        // at an old time, and a later removal would delete it.
        c->removeValuesForKeyframes(placed);
        c->setValues(values, params, shifted);
        c->setNotifiesChanges(true);
        c->didChange();
        EXPECT_EQ(changes.count, before + 1);
        placed = shifted;
        owner.um.endEventGroup();  // each mouse step is its own event
    }
    EXPECT_FALSE(owner.um.canUndo());  // nothing recorded during the drag
    // Ending the drag records the difference between its start and its end as one step.
    c->stopManipulating();
    owner.um.endEventGroup();
    EXPECT_EQ(keyTimes(*c), (std::vector<float>{0, 1.75f, 2.75f, 3}));

    owner.um.undo();
    EXPECT_EQ(keyTimes(*c), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(c->valueForKeyframe(sec(2)), 2);
    // The single undo took back all three mouse steps, so nothing is left to undo.
    EXPECT_FALSE(owner.um.canUndo());
    owner.um.redo();
    EXPECT_EQ(keyTimes(*c), (std::vector<float>{0, 1.75f, 2.75f, 3}));
    // The key that began at 2 s carries its value 2 to its new time.
    EXPECT_EQ(c->valueForKeyframe(sec(2.75f)), 2);
}
