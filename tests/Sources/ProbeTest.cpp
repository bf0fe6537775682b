#include "Sources/MCMovieProbe.h"

#include "Ostrel/EXTime.h"
#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieTracker.h"
#include "platform/EXException.h"
#include "platform/KeyedArchive.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <functional>

#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

// A list timebase of `count` frames, frame k at 20k / 600 s.
std::shared_ptr<EXTimebase> frames(uint32_t count) {
    auto tb = std::make_shared<EXTimebase>();
    for (uint32_t k = 0; k < count; ++k)
        tb->appendTime(ex_time_value_make(600, 20 * int64_t(k)));
    return tb;
}

EXTimeValue t(int k) { return ex_time_value_make(600, 20 * int64_t(k)); }

// The zone's YES ranges as frame numbers; infinities as -1 and 999.
std::vector<std::pair<int, int>> yesRanges(const EXTimedBoolean& zone) {
    auto frameOf = [](EXTimeValue v) {
        if (v.special == kEXTimeValueNegativeInfinity)
            return -1;
        if (v.special == kEXTimeValuePositiveInfinity)
            return 999;
        return int(std::lround(ex_time_value_to_seconds(v) * 30.0));
    };
    std::vector<std::pair<int, int>> out;
    for (const auto& r : zone.timeRangesForValue(true))
        out.emplace_back(frameOf(r->start()), frameOf(r->end()));
    return out;
}

using Ranges = std::vector<std::pair<int, int>>;

// A tracker without a movie whose timebase is the saved one: enough for probes.
struct ProbeFixture : ::testing::Test {
    MCMovieTracker tracker;
    std::shared_ptr<MCMovieProbe> probe = std::make_shared<MCMovieProbe>();
    void SetUp() override {
        tracker.setLoadedTimebase(frames(30));
        tracker.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
        tracker.insertObject_inProbesAtIndex(probe, 0);
    }
};

}  // namespace

TEST_F(ProbeFixture, NewProbeDefaultsAndRecordSizing) {
    MCMovieProbe fresh;
    EXPECT_DOUBLE_EQ(fresh.selH(), 0.8);
    EXPECT_DOUBLE_EQ(fresh.selS(), 0.3);
    EXPECT_DOUBLE_EQ(fresh.selL(), 0.3);
    EXPECT_DOUBLE_EQ(fresh.selDist(), 100.0);
    EXPECT_EQ(fresh.recordCount(), 0u);
    EXPECT_TRUE(yesRanges(*fresh.activeZone()).empty());
    ASSERT_EQ(probe->recordCount(), 30u);
    EXPECT_EQ(probe->record(29).flags, 0);
    // Without a timebase every time is refused.
    EXPECT_THROW(fresh.setReferencePosition_atTime({1, 1}, t(0)), EXException);
    EXPECT_EQ(fresh.trackedPositionAtTime(t(0)), (MCPoint{0, 0}));
}

TEST_F(ProbeFixture, ZonesAroundReferencesAtTenAndTwenty) {
    probe->setReferencePosition_atTimeIndex({50, 60}, 10);
    EXPECT_EQ(yesRanges(*probe->unfilteredForwardInvalidZone()), (Ranges{{11, 999}}));
    EXPECT_EQ(yesRanges(*probe->unfilteredBackwardInvalidZone()), (Ranges{{-1, 10}}));
    probe->setReferencePosition_atTimeIndex({70, 80}, 20);
    EXPECT_EQ(yesRanges(*probe->unfilteredForwardInvalidZone()), (Ranges{{11, 20}, {21, 999}}));
    EXPECT_EQ(yesRanges(*probe->unfilteredBackwardInvalidZone()), (Ranges{{-1, 10}, {11, 20}}));
    // One scene holds both references: the filtered zones are the same.
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{11, 20}, {21, 999}}));
    EXPECT_EQ(yesRanges(*probe->backwardInvalidZone()), (Ranges{{-1, 10}, {11, 20}}));
    EXPECT_EQ(yesRanges(*probe->activeZone()), (Ranges{{-1, 999}}));
    EXPECT_EQ(probe->referenceIndexes(), (std::vector<uint32_t>{10, 20}));

    // Setting a reference twice replaces the position and keeps one entry.
    probe->setReferencePosition_atTimeIndex({71, 81}, 20);
    EXPECT_EQ(probe->referenceIndexes(), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(20), (MCPoint{71, 81}));
    ASSERT_EQ(probe->referenceTimes().size(), 2u);
    EXPECT_TRUE(ex_time_value_equal(probe->referenceTimes()[1]->timeValue(), t(20)));
}

TEST_F(ProbeFixture, ReferencesAtTheEndsOfTheMovie) {
    // The first reference opens a backward zone from -infinity; one on the last frame opens no
    // forward zone.
    probe->setReferencePosition_atTimeIndex({5, 5}, 29);
    EXPECT_TRUE(yesRanges(*probe->unfilteredForwardInvalidZone()).empty());
    EXPECT_EQ(yesRanges(*probe->unfilteredBackwardInvalidZone()), (Ranges{{-1, 29}}));

    // In a one-frame movie a reference marks nothing.
    MCMovieTracker single;
    single.setLoadedTimebase(frames(1));
    auto lone = std::make_shared<MCMovieProbe>();
    single.insertObject_inProbesAtIndex(lone, 0);
    lone->setReferencePosition_atTimeIndex({5, 5}, 0);
    EXPECT_TRUE(yesRanges(*lone->unfilteredForwardInvalidZone()).empty());
    EXPECT_TRUE(yesRanges(*lone->unfilteredBackwardInvalidZone()).empty());
}

TEST_F(ProbeFixture, SceneBreaksLimitTheActiveZone) {
    // A break at frame 15 starts the second scene there.
    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, t(15), t(16));
    tracker.setSceneBreaks(breaks);
    probe->setReferencePosition_atTimeIndex({50, 60}, 10);
    EXPECT_EQ(yesRanges(*probe->activeZone()), (Ranges{{-1, 15}}));
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{11, 15}}));
    EXPECT_EQ(yesRanges(*probe->backwardInvalidZone()), (Ranges{{-1, 10}}));
    probe->setReferencePosition_atTimeIndex({50, 60}, 20);
    EXPECT_EQ(yesRanges(*probe->activeZone()), (Ranges{{-1, 999}}));
    // Both scenes are active now, but nothing is tracked across the cut: forward from 10 up to
    // frame 14, backward from 20 down to the scene's first frame, 15.
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{11, 15}, {21, 999}}));
    EXPECT_EQ(yesRanges(*probe->backwardInvalidZone()), (Ranges{{-1, 10}, {15, 20}}));
    // Even with a tracked frame just before the cut, the second scene is not entered forward.
    probe->setTrackedPosition_atTimeIndex({1, 1}, 14, true);
    probe->validateForwardTime(t(14));
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{11, 14}, {21, 999}}));
    // A reference on the scene's first frame: its scene is tracked backward from it, not the
    // frame before the cut.
    probe->setReferencePosition_atTimeIndex({50, 60}, 15);
    EXPECT_EQ(yesRanges(*probe->backwardInvalidZone()), (Ranges{{-1, 10}, {16, 20}}));
    probe->removeReferenceAtTime(t(15));

    // Removing the only reference of a probe leaves nothing active and nothing to track.
    probe->removeReferenceAtTime(t(20));
    probe->removeReferenceAtTime(t(10));
    EXPECT_TRUE(yesRanges(*probe->activeZone()).empty());
    EXPECT_TRUE(yesRanges(*probe->forwardInvalidZone()).empty());
    EXPECT_TRUE(yesRanges(*probe->backwardInvalidZone()).empty());
}

TEST_F(ProbeFixture, FilteringNeedsAStartingPointAndValidationShrinksTheZone) {
    probe->setReferencePosition_atTimeIndex({50, 60}, 10);
    probe->setReferencePosition_atTimeIndex({70, 80}, 20);
    // Frames 11 and 12 tracked forward: the zone now starts at 13, next to tracked frame 12.
    for (int k : {11, 12}) {
        probe->setTrackedPosition_atTime({float(k), 0}, t(k), true);
        probe->validateForwardTime(t(k));
    }
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{13, 20}, {21, 999}}));
    // Frame 19 tracked backward.
    probe->setTrackedPosition_atTime({19, 0}, t(19), false);
    probe->validateBackwardTime(t(19));
    EXPECT_EQ(yesRanges(*probe->backwardInvalidZone()), (Ranges{{-1, 10}, {11, 19}}));
    // Forget the forward bits: the range after frame 12 has no starting point any more.
    probe->invalidateWholeTracking();
    EXPECT_EQ(yesRanges(*probe->forwardInvalidZone()), (Ranges{{11, 20}, {21, 999}}));
    EXPECT_FALSE(probe->isTrackedPositionAtTime(t(11)));
    EXPECT_EQ(probe->record(11).forward, (MCPoint{11, 0}));  // stored points stay
}

TEST_F(ProbeFixture, MergeBlendsLinearlyBetweenReferences) {
    probe->setReferencePosition_atTimeIndex({0, 0}, 10);
    probe->setReferencePosition_atTimeIndex({0, 0}, 20);
    struct Case {
        int frame;
        float f;  // weight of the backward result
    } cases[] = {{11, 0.1f}, {15, 0.5f}, {19, 0.9f}};
    for (const Case& c : cases) {
        probe->setTrackedPosition_atTimeIndex({100, 10}, uint32_t(c.frame), true);
        probe->setTrackedPosition_atTimeIndex({200, 30}, uint32_t(c.frame), false);
        MCPoint p = probe->trackedPositionAtTimeIndex(uint32_t(c.frame));
        EXPECT_NEAR(p.x, 100 * (1 - c.f) + 200 * c.f, 1e-3) << c.frame;
        EXPECT_NEAR(p.y, 10 * (1 - c.f) + 30 * c.f, 1e-3) << c.frame;
    }
    // One direction only: that direction's point; before the first reference: backward.
    probe->setTrackedPosition_atTimeIndex({7, 8}, 13, true);
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(13), (MCPoint{7, 8}));
    probe->setTrackedPosition_atTimeIndex({1, 2}, 3, true);
    probe->setTrackedPosition_atTimeIndex({3, 4}, 3, false);
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(3), (MCPoint{3, 4}));
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(3, true), (MCPoint{1, 2}));
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(10, false), (MCPoint{0, 0}));  // reference
}

TEST_F(ProbeFixture, PositionAtAnyTime) {
    EXPECT_EQ(probe->trackedPositionAtTime(t(5)), (MCPoint{0, 0}));  // no reference at all
    probe->setReferencePosition_atTimeIndex({100, 50}, 10);
    probe->setReferencePosition_atTimeIndex({200, 150}, 20);
    // Untracked frames take the reference at or before them, or the first one.
    EXPECT_EQ(probe->trackedPositionAtTime(t(3)), (MCPoint{100, 50}));
    EXPECT_EQ(probe->trackedPositionAtTime(t(14)), (MCPoint{100, 50}));
    EXPECT_EQ(probe->trackedPositionAtTime(t(25)), (MCPoint{200, 150}));
    // Between two frames the two frame positions are interpolated.
    probe->setTrackedPosition_atTimeIndex({110, 60}, 11, true);
    EXPECT_EQ(probe->trackedPositionAtTime(ex_time_value_make(600, 205)), (MCPoint{102.5f, 52.5f}));
    // Outside the timebase: the nearest end.
    EXPECT_EQ(probe->trackedPositionAtTime(ex_time_value_make(600, 100000)), (MCPoint{200, 150}));
    // A time between frames snaps down for every other operation.
    probe->setReferenceAtTime(ex_time_value_make(600, 205));
    EXPECT_TRUE(probe->isReferencePositionAtTime(t(10)));
    EXPECT_EQ(probe->referenceIndexes(), (std::vector<uint32_t>{10, 20}));

    // Dragging: a reference at the saved position plus the offset.
    probe->savePositionAtTime(t(11));
    probe->setOffsetFromSavedPosition_atTime({5, -5}, t(11));
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(11), (MCPoint{115, 55}));
    EXPECT_TRUE(probe->isReferencePositionAtTime(t(11)));
}

TEST_F(ProbeFixture, RefusalsChangeNothing) {
    probe->setReferencePosition_atTimeIndex({1, 2}, 10);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* name;
    } cases[] = {
        {"reference beyond the records", [&] { probe->setReferencePosition_atTimeIndex({0, 0}, 30); }, NSInvalidArgumentException},
        {"tracked beyond the records", [&] { probe->setTrackedPosition_atTimeIndex({0, 0}, 30, true); }, NSInvalidArgumentException},
        {"tracked on a reference", [&] { probe->setTrackedPosition_atTimeIndex({0, 0}, 10, true); }, NSInvalidArgumentException},
        {"zones of a non-reference", [&] { probe->invalidateReferenceZonesAtTimeIndex(11); }, NSInvalidArgumentException},
        {"getter beyond the records", [&] { probe->trackedPositionAtTimeIndex(30); }, NSRangeException},
        {"direction getter beyond", [&] { probe->trackedPositionAtTimeIndex(31, false); }, NSRangeException},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << " did not throw";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), c.name) << c.what;
            EXPECT_TRUE(e.reason().empty()) << c.what;
        }
    }
    EXPECT_EQ(probe->trackedPositionAtTimeIndex(10), (MCPoint{1, 2}));
    EXPECT_EQ(probe->record(10).flags, MCTrackedPositionReference);
}

TEST_F(ProbeFixture, SelectionValuesNotifyOnlyOnChange) {
    MCDocument document;
    tracker.setOwner(&document);
    int posts = 0;
    QObject::connect(&document, &MCDocument::MCProbeMaskChangedNotification, [&](QObject* p) {
        EXPECT_EQ(p, probe.get());
        ++posts;
    });
    probe->setSelH(0.8);  // unchanged
    probe->setSelDist(100.0);
    EXPECT_EQ(posts, 0);
    probe->setSelS(0.5);
    probe->setSelL(0.1);
    EXPECT_EQ(posts, 2);
    probe->setSelDist(std::nan(""));
    probe->setSelDist(std::nan(""));  // NaN always counts as a change
    EXPECT_EQ(posts, 4);
    tracker.setOwner(nullptr);
}

TEST_F(ProbeFixture, ArchiveRoundTripKeepsEveryRecord) {
    probe->setName("Probe 7");
    probe->setSelL(0.25);
    probe->setReferencePosition_atTimeIndex({12.5f, -3.25f}, 4);
    probe->setReferencePosition_atTimeIndex({100, 200}, 20);
    probe->setTrackedPosition_atTimeIndex({1e-7f, 3.0e8f}, 9, true);
    probe->setTrackedPosition_atTimeIndex({-1, 2}, 9, false);
    probe->setTrackedPosition_atTimeIndex({7, 7}, 25, true);

    // Through the tracker's archive, as a document stores it.
    auto owner = std::make_shared<MCMovieTracker>();
    owner->setLoadedTimebase(frames(30));
    owner->insertObject_inProbesAtIndex(probe, 0);
    std::vector<uint8_t> data = plat::KeyedArchiver::archivedData(plat::CodablePtr(owner));
    auto decoded = plat::KeyedUnarchiver::unarchivedValue(data).objectAs<MCMovieTracker>();
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->probeCount(), 1);
    const MCMovieProbe& copy = *decoded->probes()[0];
    EXPECT_EQ(copy.name(), "Probe 7");
    EXPECT_EQ(copy.tracker(), decoded.get());
    EXPECT_DOUBLE_EQ(copy.selL(), 0.25);
    EXPECT_DOUBLE_EQ(copy.selS(), 0.3);
    ASSERT_EQ(copy.recordCount(), 30u);
    for (uint32_t k = 0; k < 30; ++k) {
        const MCTrackedPosition& a = probe->record(k);
        const MCTrackedPosition& b = copy.record(k);
        EXPECT_EQ(a.flags, b.flags) << k;
        EXPECT_EQ(a.position, b.position) << k;
        EXPECT_EQ(a.forward, b.forward) << k;
        EXPECT_EQ(a.backward, b.backward) << k;
    }
    EXPECT_EQ(copy.referenceIndexes(), (std::vector<uint32_t>{4, 20}));
    EXPECT_EQ(yesRanges(*copy.forwardInvalidZone()), yesRanges(*probe->forwardInvalidZone()));
    EXPECT_EQ(yesRanges(*copy.backwardInvalidZone()), yesRanges(*probe->backwardInvalidZone()));
    EXPECT_EQ(yesRanges(*copy.activeZone()), yesRanges(*probe->activeZone()));
}

TEST_F(ProbeFixture, RecordBlockLayoutAndLengthMismatch) {
    probe->setReferencePosition_atTimeIndex({1.0f, -2.0f}, 0);
    auto owner = std::make_shared<MCMovieTracker>();
    owner->setLoadedTimebase(frames(30));
    owner->insertObject_inProbesAtIndex(probe, 0);
    // The whole block of a three-frame probe: 25 bytes a frame, six big-endian floats
    // (position, forward, backward), then the flag bits (the XML property list holds the block
    // in base64, possibly across lines).
    auto three = std::make_shared<MCMovieTracker>();
    three->setLoadedTimebase(frames(3));
    auto small = std::make_shared<MCMovieProbe>();
    three->insertObject_inProbesAtIndex(small, 0);
    small->setReferencePosition_atTimeIndex({1.0f, -2.0f}, 0);
    small->setTrackedPosition_atTimeIndex({0.5f, 3.0f}, 1, true);
    small->setTrackedPosition_atTimeIndex({-1.0f, 0.25f}, 2, false);
    const unsigned char block[75] = {
        0x3f, 0x80, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,
        0x3f, 0, 0, 0, 0x40, 0x40, 0, 0, 0x3f, 0, 0, 0, 0x40, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06,
        0xbf, 0x80, 0, 0, 0x3e, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbf, 0x80, 0, 0, 0x3e, 0x80, 0, 0, 0x0a,
    };
    const std::string base64 = QByteArray(reinterpret_cast<const char*>(block), 75).toBase64().toStdString();
    std::vector<uint8_t> data = plat::KeyedArchiver::archivedData(plat::CodablePtr(three));
    std::string text;
    for (uint8_t c : data)
        if (!std::isspace(c))
            text.push_back(char(c));
    EXPECT_NE(text.find("<data>" + base64 + "</data>"), std::string::npos) << base64;

    // Archived with 30 frames, read against a timebase of 29: refused.
    owner->setLoadedTimebase(frames(29));
    std::vector<uint8_t> shorter = plat::KeyedArchiver::archivedData(plat::CodablePtr(owner));
    // And a probe archived without its tracker has no frames to read its records against.
    plat::KeyedArchiver alone;
    alone.encodeObject(plat::CodablePtr(probe), "root");
    for (const std::vector<uint8_t>& bytes : {shorter, alone.finishEncoding()}) {
        try {
            plat::KeyedUnarchiver::unarchivedValue(bytes);
            ADD_FAILURE() << "a record block of the wrong length was read";
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), "MCMovieProbe encoding mismatch");
            EXPECT_TRUE(e.reason().empty());
        }
    }
}
