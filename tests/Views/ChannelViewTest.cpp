#include "ViewsTestSupport.h"

#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/EXNotifier.h"
#include "Ostrel/Views/EXChannelView.h"
#include "platform/UndoManager.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

using views_test::press;
using views_test::moveTo;
using views_test::release;

namespace {

EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

struct Owner : EXChannelOwner {
    plat::UndoManager undo;
    plat::UndoManager* undoManager() const override { return const_cast<plat::UndoManager*>(&undo); }
};

struct Delegate : EXChannelViewDelegate {
    int selectionChanges = 0;
    bool answerStrings = false;
    void selectionDidChange(EXChannelView*) override { ++selectionChanges; }
    std::optional<QString> timeStringForTime(double t) override {
        return answerStrings ? std::optional<QString>(QString("at %1 s").arg(t)) : std::nullopt;
    }
    std::optional<QString> valueStringForValue(double v) override {
        return answerStrings ? std::optional<QString>(QString("v %1").arg(v)) : std::nullopt;
    }
};

// A 400 x 200 view over time 0..10 and value -2..2: one point is 0.025 s and 0.02 in value.
struct Fixture {
    QApplication* app = views_test::app();
    Owner owner;
    EXKeyFramedChannelPtr channel = std::make_shared<EXKeyFramedChannel>("curve");
    EXChannelView view;
    Delegate delegate;
    Fixture(std::initializer_list<std::pair<float, float>> keys) {
        channel->setOwner(&owner);
        for (auto [t, v] : keys)
            channel->setValue_forKeyframe(v, sec(t));
        owner.undo.removeAllActions();
        view.resize(400, 200);
        view.setDelegate(&delegate);
        view.setPrimaryChannel(channel);
        delegate.selectionChanges = 0;
    }
    // Widget position (y down) of a time and value.
    QPointF at(double t, double v) const { return view.widgetPointFromView({view.xForTime(t), view.yForValue(v)}); }
    std::vector<float> keyTimes() const {
        std::vector<float> out;
        for (const auto& k : channel->allKeyframes())
            out.push_back(k->time());
        return out;
    }
    std::vector<float> selection() {
        std::vector<float> out;
        for (const auto& k : view.selectedKeys())
            out.push_back(k->time());
        return out;
    }
};

}  // namespace

TEST(ChannelView, MappingsRoundTripAndGridSteps) {
    Fixture f({});
    struct { double x, y, t, v; } cases[] = {{0, 0, 0, -2}, {400, 200, 10, 2}, {200, 100, 5, 0}, {40, 150, 1, 1}};
    for (auto c : cases) {
        EXPECT_NEAR(f.view.timeForX(c.x), c.t, 1e-9);
        EXPECT_NEAR(f.view.valueForY(c.y), c.v, 1e-9);
        EXPECT_NEAR(f.view.xForTime(c.t), c.x, 1e-9);
        EXPECT_NEAR(f.view.yForValue(c.v), c.y, 1e-9);
        EXPECT_NEAR(f.view.timeFromCoord(f.view.coordFromTime(c.t)), c.t, 1e-9);
    }
    f.view.setDisplayedBounds({-1.5, -5.05, 33, 10.1});
    const EXRect b = f.view.displayedBounds();
    EXPECT_FLOAT_EQ(float(b.x), -1.5f);
    EXPECT_FLOAT_EQ(float(b.x + b.width), 31.5f);

    // The 1-2-5 chooser: range, mode, wanted count, step.
    struct { float min, max; int mode; uint32_t wanted; float step; } steps[] = {
        {0, 10, 3, 42, 0.2f}, {-2, 2, 3, 21, 0.2f}, {0, 33, 3, 11, 5}, {0, 10.1f, 3, 11, 1},
        {-1.5f, 31.5f, 3, 11, 5}, {-5.05f, 5.05f, 3, 11, 1},
        {0, 10, 2, 12, 1},     // s misses 2, s/2 misses 8
        {0, 10, 2, 15, 0.5f},  // s misses 5, s/2 misses 5: the tie goes to the finer step
        {0, 10, 1, 42, 1}, {0, 10, 0, 42, 1}, {0, 10, 4, 42, 1}, {5, 5, 3, 10, 1}};
    for (auto s : steps)
        EXPECT_FLOAT_EQ(ex_grid_step_for_range(s.min, s.max, s.mode, s.wanted), s.step)
            << s.min << ".." << s.max << " mode " << s.mode << " wanted " << s.wanted;
}

TEST(ChannelView, FixedAndAutomaticGridLines) {
    Fixture f({});
    f.view.setGridMode(1);
    f.view.setDisplayedBounds({-1.5, -5.05, 33, 10.1});
    f.view.setTStep(60);
    f.view.setTSubCount(60);
    f.view.setTGridMin(0);
    f.view.setTGridMax(30);
    f.view.setVStep(5);
    f.view.setVSubCount(5);
    f.view.setVGridMin(-5);
    f.view.setVGridMax(5);
    auto t = f.view.timeGridLines();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_TRUE(t[0].main);
    EXPECT_EQ(t[0].position, 0);
    for (int i = 1; i <= 30; ++i)
        EXPECT_TRUE(!t[size_t(i)].main && t[size_t(i)].position == i) << i;
    EXPECT_TRUE(t[31].main && t[31].position == 30);
    auto v = f.view.valueGridLines();
    ASSERT_EQ(v.size(), 11u);
    for (const auto& l : v)
        EXPECT_EQ(l.main, l.position == -5 || l.position == 0 || l.position == 5) << l.position;

    // Zoomed far out on the value axis: only the lines inside the limits are visited.
    f.view.setDisplayedBounds({-1.5, -3e37, 33, 6e37});
    EXPECT_EQ(f.view.valueGridLines().size(), 11u);
    // Unlimited grid zoomed out: lines denser than the pixels are left out, at once.
    f.view.setVGridMin(-3.4e38f);
    f.view.setVGridMax(3.4e38f);
    EXPECT_LE(f.view.valueGridLines().size(), 400u);

    // Before any movie: time 0 to 10 with the last time line at 7 s.
    f.view.setDisplayedBounds({0, -5.05, 10, 10.1});
    f.view.setTGridMax(7);
    EXPECT_EQ(f.view.timeGridLines().back().position, 7);

    // Automatic grid with the initial ranges: steps 0.2 and 0.2; the first value line is never
    // labelled; a grid slider at 0 (wanted count 1) still labels (no division by zero).
    f.view.setGridMode(0);
    f.view.setDisplayedBounds({0, -2, 10, 4});
    t = f.view.timeGridLines();
    v = f.view.valueGridLines();
    EXPECT_NEAR(t[1].position - t[0].position, 0.2, 1e-5);
    EXPECT_NEAR(v[1].position - v[0].position, 0.2, 1e-5);
    EXPECT_TRUE(t[0].labelled);
    EXPECT_FALSE(v[0].labelled);
    f.view.setGridResolution(0);
    EXPECT_FALSE(f.view.timeGridLines().empty());
    EXPECT_FALSE(f.view.grab().isNull());
}

TEST(ChannelView, ClickShiftClickAndRubberBand) {
    Fixture f({{1, 0}, {3, 1}, {5, 0}, {7, -1}});
    press(&f.view, f.at(3, 1));
    release(&f.view, f.at(3, 1));
    EXPECT_EQ(f.selection(), (std::vector<float>{3}));
    EXPECT_EQ(f.delegate.selectionChanges, 1);
    press(&f.view, f.at(5, 0), Qt::ShiftModifier);
    release(&f.view, f.at(5, 0), Qt::ShiftModifier);
    EXPECT_EQ(f.selection(), (std::vector<float>{3, 5}));
    press(&f.view, f.at(3, 1), Qt::ShiftModifier);  // already selected: no change
    release(&f.view, f.at(3, 1), Qt::ShiftModifier);
    EXPECT_EQ(f.selection(), (std::vector<float>{3, 5}));
    EXPECT_EQ(f.delegate.selectionChanges, 2);
    EXPECT_EQ(f.keyTimes(), (std::vector<float>{1, 3, 5, 7}));  // clicks move nothing

    // A band around 5 and 7, drawn either way.
    for (auto [a, b] : {std::pair{f.at(4.5, 0.5), f.at(7.5, -1.5)}, std::pair{f.at(7.5, -1.5), f.at(4.5, 0.5)}}) {
        press(&f.view, a);
        moveTo(&f.view, b);
        EXPECT_TRUE(f.view.isSelecting());
        release(&f.view, b);
        EXPECT_EQ(f.selection(), (std::vector<float>{5, 7}));
    }
    // With Shift the band adds to the selection.
    press(&f.view, f.at(0.5, 0.5), Qt::ShiftModifier);
    moveTo(&f.view, f.at(1.5, -0.5), Qt::ShiftModifier);
    release(&f.view, f.at(1.5, -0.5), Qt::ShiftModifier);
    EXPECT_EQ(f.selection(), (std::vector<float>{5, 7, 1}));

    // 5 points from the time cursor is a band; 4.9 points drags the cursor.
    f.view.setCurrentTime(9);
    float announced = -1;
    QObject::connect(&f.view, &EXChannelView::currentTimeChanged, [&](float t) { announced = t; });
    const QPointF cursor = f.at(9, -1.8);
    press(&f.view, cursor + QPointF(5, 0));
    moveTo(&f.view, cursor + QPointF(20, 0));
    EXPECT_TRUE(f.view.isSelecting());
    release(&f.view, cursor + QPointF(20, 0));
    press(&f.view, cursor + QPointF(4.9, 0));
    moveTo(&f.view, cursor + QPointF(-40, 0));
    release(&f.view, cursor + QPointF(-40, 0));
    EXPECT_NEAR(announced, 8, 1e-4);
    EXPECT_NEAR(f.view.currentTime(), 8, 1e-4);
}

TEST(ChannelView, DragStopsAtNeighboursPostsOncePerStepAndUndoesInOneStep) {
    Fixture f({{2, 0}, {4, 0}, {6, 0}});
    int changes = 0;
    auto conn = QObject::connect(&EXNotifier::defaultCenter(), &EXNotifier::EXM_ChannelChanged,
                                 [&](EXChannel* c) { changes += c == f.channel.get(); });
    press(&f.view, f.at(4, 0));
    moveTo(&f.view, f.at(4.5, 0.5));
    EXPECT_EQ(changes, 1);
    EXPECT_NEAR(f.keyTimes()[1], 4.5, 1e-3);
    moveTo(&f.view, f.at(9, 1));  // far beyond the neighbour at 6
    EXPECT_EQ(changes, 2);
    // It stops one point (0.025 s) short of the neighbour instead of jumping back.
    EXPECT_NEAR(f.keyTimes()[1], 5.975, 2e-3);  // new times are whole milliseconds
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(1), 1, 1e-4);
    moveTo(&f.view, f.at(0, -1));
    EXPECT_NEAR(f.keyTimes()[1], 2.025, 2e-3);
    release(&f.view, f.at(0, -1));
    EXPECT_EQ(f.keyTimes().size(), 3u);
    EXPECT_EQ(f.selection().size(), 1u);
    EXPECT_TRUE(f.owner.undo.canUndo());
    f.owner.undo.undo();
    EXPECT_EQ(f.keyTimes(), (std::vector<float>{2, 4, 6}));
    EXPECT_FLOAT_EQ(f.channel->valueForKeyframeAtIndex(1), 0);
    EXPECT_FALSE(f.owner.undo.canUndo());
    // A press and release without movement records nothing.
    press(&f.view, f.at(4, 0));
    release(&f.view, f.at(4, 0));
    EXPECT_FALSE(f.owner.undo.canUndo());
    QObject::disconnect(conn);
}

TEST(ChannelView, SnapMovesTheSelectionByOneOffsetAndClampKeepsKeysInside) {
    // Snap steps on this view: time 0.2 / 2 = 0.1 s, value 0.2 / 2 = 0.1.
    Fixture f({{1.01f, 0.03f}, {1.04f, 0.5f}, {8, 0}});
    f.view.setSnaps(true);
    f.view.setSelectedKeys({EXTime::timeWithSeconds(1.01f), EXTime::timeWithSeconds(1.04f)});
    press(&f.view, f.at(1.01, 0.03));
    moveTo(&f.view, f.at(1.51, 0.03));
    release(&f.view, f.at(1.51, 0.03));
    // Snapped one by one both would land on 1.5 and merge; together they keep their distance.
    ASSERT_EQ(f.keyTimes().size(), 3u);
    EXPECT_NEAR(f.keyTimes()[0], 1.5, 1e-3);
    EXPECT_NEAR(f.keyTimes()[1], 1.53, 1e-3);
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(0), 0.0, 1e-5);  // values snap to 0.1
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(1), 0.5, 1e-5);
    // A key made by a click lands on the same grid.
    f.view.setEditingMode(EXChannelView::AddMode);
    press(&f.view, f.at(3.04, 0.33));
    release(&f.view, f.at(3.04, 0.33));
    f.view.setEditingMode(EXChannelView::SelectMode);
    ASSERT_EQ(f.keyTimes().size(), 4u);
    EXPECT_NEAR(f.keyTimes()[2], 3.0, 1e-3);
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(2), 0.3, 1e-5);
    f.channel->removeValueForKeyframe(sec(3));

    // Clamped to [0, 8.5]: the key at 8 stops short of 8.5 on the right; a key at 0 cannot go left.
    f.view.setSnaps(false);
    f.view.setClampsValues(true);
    f.view.setTGridMin(0);
    f.view.setTGridMax(8.5f);
    f.view.setSelectedKeys({EXTime::timeWithSeconds(8)});
    press(&f.view, f.at(8, 0));
    moveTo(&f.view, f.at(9.5, 0));
    release(&f.view, f.at(9.5, 0));
    EXPECT_NEAR(f.keyTimes()[2], 8.475, 2e-3);
    f.channel->setValue_forKeyframe(0, sec(0));
    f.view.setSelectedKeys({EXTime::timeWithSeconds(0)});
    press(&f.view, f.at(0, 0));
    moveTo(&f.view, f.at(-1, 0));
    EXPECT_EQ(f.keyTimes()[0], 0);
    moveTo(&f.view, f.at(0.5, 0));
    EXPECT_NEAR(f.keyTimes()[0], 0.5, 1e-3);
    release(&f.view, f.at(0.5, 0));
}

TEST(ChannelView, SelectionHoldsOnlyExistingKeys) {
    Fixture f({{2, 0}, {4, 0}, {6, 0}});
    press(&f.view, f.at(4, 0));
    release(&f.view, f.at(4, 0));
    press(&f.view, f.at(6, 0), Qt::ShiftModifier);
    release(&f.view, f.at(6, 0), Qt::ShiftModifier);
    ASSERT_EQ(f.selection(), (std::vector<float>{4, 6}));
    f.delegate.selectionChanges = 0;
    // Another editor (or an undo) takes the key at 4 away.
    f.channel->removeValueForKeyframe(sec(4));
    EXPECT_EQ(f.selection(), (std::vector<float>{6}));
    EXPECT_EQ(f.delegate.selectionChanges, 1);
    // Shift-click and drag: the deleted key is not written back.
    press(&f.view, f.at(2, 0), Qt::ShiftModifier);
    moveTo(&f.view, f.at(2, 1), Qt::ShiftModifier);
    release(&f.view, f.at(2, 1), Qt::ShiftModifier);
    EXPECT_EQ(f.keyTimes(), (std::vector<float>{2, 6}));
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(0), 1, 1e-4);
    EXPECT_NEAR(f.channel->valueForKeyframeAtIndex(1), 1, 1e-4);

    // Delete removes the selection; the undo brings the keys back but not into the selection.
    f.owner.undo.endEventGroup();
    f.view.setFocus();
    QTest::keyClick(&f.view, Qt::Key_Delete);
    EXPECT_TRUE(f.keyTimes().empty());
    EXPECT_TRUE(f.selection().empty());
    f.owner.undo.undo();
    EXPECT_EQ(f.keyTimes().size(), 2u);
    QTest::keyClick(&f.view, Qt::Key_Delete);  // nothing selected: nothing removed
    EXPECT_EQ(f.keyTimes().size(), 2u);
}

TEST(ChannelView, RubberBandComparesInTheUsersUnit) {
    // Angles are stored in radians and shown in degrees.
    Fixture f({{2, 0.5f}, {6, -1.0f}});
    f.channel->setUnitType(kEXChannelUnitAngle);
    f.view.setDisplayedBounds({0, -90, 10, 180});
    const float shown = f.channel->convertValueToUserUnit(0.5f);  // about 28.6 degrees
    ASSERT_NEAR(shown, 28.65f, 0.01f);
    press(&f.view, f.at(1, shown + 5));
    moveTo(&f.view, f.at(3, shown - 5));
    release(&f.view, f.at(3, shown - 5));
    EXPECT_EQ(f.selection(), (std::vector<float>{2}));
    // A vertical drag of 10 degrees adds 10 degrees.
    press(&f.view, f.at(2, shown));
    moveTo(&f.view, f.at(2, shown + 10));
    release(&f.view, f.at(2, shown + 10));
    EXPECT_NEAR(f.channel->convertValueToUserUnit(f.channel->valueForKeyframeAtIndex(0)), shown + 10, 0.01);
}

TEST(ChannelView, OverlappingHandlesAndOtherModes) {
    Fixture f({{1, 0}, {1.05f, 0}, {5, 0}});  // handles 2 points apart overlap
    press(&f.view, f.at(1.05, 0));
    release(&f.view, f.at(1.05, 0));
    EXPECT_EQ(f.selection(), (std::vector<float>{1}));  // the earlier key wins
    f.view.setEditingMode(7);
    press(&f.view, f.at(5, 0));
    moveTo(&f.view, f.at(6, 1));
    EXPECT_FALSE(f.view.isSelecting());
    release(&f.view, f.at(6, 1));
    EXPECT_EQ(f.selection(), (std::vector<float>{1}));
    EXPECT_EQ(f.keyTimes().size(), 3u);
}

TEST(ChannelView, AddModeHandModeAndReadOut) {
    Fixture f({{5, 0}});
    f.view.setEditingMode(EXChannelView::AddMode);
    press(&f.view, f.at(2, 1));
    moveTo(&f.view, f.at(2.5, 1));
    release(&f.view, f.at(2.5, 1));
    EXPECT_EQ(f.keyTimes().size(), 2u);
    EXPECT_NEAR(f.keyTimes()[0], 2.5, 1e-3);
    EXPECT_EQ(f.delegate.selectionChanges, 0);  // mode 1 does not tell the delegate

    f.view.setEditingMode(EXChannelView::HandMode);
    f.view.setScrollMode(EXChannelView::HoldTimeAxis);
    press(&f.view, QPointF(200, 100));
    moveTo(&f.view, QPointF(100, 50));  // left and up (y down in the widget)
    release(&f.view, QPointF(100, 50));
    EXRect b = f.view.displayedBounds();
    EXPECT_FLOAT_EQ(float(b.x), 0);  // time held
    EXPECT_NEAR(b.y, -3, 1e-5);      // the content follows the hand upwards
    press(&f.view, QPointF(200, 100), Qt::ShiftModifier);
    moveTo(&f.view, QPointF(200, 300), Qt::ShiftModifier);  // 200 points down: factor 0.01
    release(&f.view, QPointF(200, 300), Qt::ShiftModifier);
    b = f.view.displayedBounds();
    EXPECT_NEAR(b.height, 400, 1e-3);
    EXPECT_FLOAT_EQ(float(b.width), 10);

    // The read-out uses the delegate only when it answers both halves, in the user unit.
    f.channel->setUnitType(kEXChannelUnitAngle);
    f.view.setPointTime(1.5f, f.channel->convertValueFromUserUnit(30));
    EXPECT_EQ(f.view.pointCoordsText(), "Time: 1.5\nValue: 30");
    f.delegate.answerStrings = true;
    EXPECT_EQ(f.view.pointCoordsText(), "at 1.5 s\nv 30");
}

TEST(ChannelView, CopyAndPasteBetweenTwoCurves) {
    Fixture a({{1, 0.5f}, {2.5f, -1}});
    a.channel->setValue_hermiteValue_forKeyframe(0.25f, ex_hermiteDataWithTCB(0.5f, -0.25f, 0.75f), sec(4));
    Fixture b({{9, 1}});
    a.view.copy();
    EXPECT_TRUE(b.view.canPaste());
    b.view.paste();
    ASSERT_EQ(b.keyTimes(), a.keyTimes());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.channel->valueForKeyframeAtIndex(i), a.channel->valueForKeyframeAtIndex(i));
        const auto& k = *a.channel->allKeyframes()[i];
        EXPECT_EQ(*b.channel->hermiteValueForKeyframe(k), *a.channel->hermiteValueForKeyframe(k));
    }
    EXPECT_EQ(b.channel->name(), "curve");

    // Anything but a well-formed key-framed channel archive changes nothing.
    auto offer = [](const QByteArray& bytes) {
        auto* m = new QMimeData;
        m->setData(EXKeyframedChannelPBoardType, bytes);
        QGuiApplication::clipboard()->setMimeData(m);
    };
    auto bytesOf = [](const plat::ArchiveValue& v) {
        const auto d = plat::KeyedArchiver::archivedData(v);
        return QByteArray(reinterpret_cast<const char*>(d.data()), qsizetype(d.size()));
    };
    struct Mismatched : plat::Codable {
        std::string archiveClassName() const override { return "EXKeyFramedChannel"; }
        void encodeWithCoder(plat::KeyedArchiver& c) const override {
            c.encodeObject(plat::ArchiveArray{EXTime::timeWithSeconds(1), EXTime::timeWithSeconds(2)}, "keys");
            c.encodeObject(plat::ArchiveArray{1.0}, "values");
            c.encodeObject(plat::ArchiveArray{}, "hermiteValues");
        }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto constant = std::make_shared<EXConstantChannel>("c");
    for (const QByteArray& junk : {QByteArray("not an archive"), bytesOf(std::make_shared<Mismatched>()), bytesOf(constant),
                                   bytesOf(plat::ArchiveValue("text"))}) {
        offer(junk);
        b.view.paste();
        EXPECT_EQ(b.keyTimes(), a.keyTimes());
    }
    QGuiApplication::clipboard()->clear();
    EXPECT_FALSE(b.view.canPaste());
    EXPECT_TRUE(b.view.canCopy());
}

TEST(ChannelView, BindingAgainReplacesTheOldBinding) {
    Fixture f({});
    auto first = std::make_unique<QObject>();
    auto second = std::make_unique<QObject>();
    auto c1 = std::make_shared<EXKeyFramedChannel>("one");
    auto c2 = std::make_shared<EXKeyFramedChannel>("two");
    EXChannelPtr shown1 = c1, shown2 = c2;
    f.view.bindChannel(first.get(), &QObject::objectNameChanged, [&] { return shown1; });
    EXPECT_EQ(f.view.primaryChannel(), c1);
    f.view.bindChannel(second.get(), &QObject::objectNameChanged, [&] { return shown2; });
    EXPECT_EQ(f.view.primaryChannel(), c2);
    shown1 = f.channel;
    first->setObjectName("changed");  // the old binding is gone
    EXPECT_EQ(f.view.primaryChannel(), c2);
    shown2 = nullptr;
    second->setObjectName("changed");
    EXPECT_EQ(f.view.primaryChannel(), nullptr);
    shown2 = c1;
    second.reset();  // a container that goes away unbinds
    EXPECT_FALSE(f.view.isBound("channel"));

    float time = 3;
    f.view.bindCurrentTime(first.get(), &QObject::objectNameChanged, [&] { return time; });
    EXPECT_EQ(f.view.currentTime(), 3);
    time = 4;
    first->setObjectName("again");
    EXPECT_EQ(f.view.currentTime(), 4);
    f.view.unbind("currentTime");
    time = 5;
    first->setObjectName("once more");
    EXPECT_EQ(f.view.currentTime(), 4);
}

TEST(ChannelView, LooksRight) {
    Fixture f({{1, -1}, {3, 1.5f}, {6, 0.5f}, {8, -0.5f}});
    f.view.setShowsGrid(true);
    f.view.setShowsLegend(true);
    f.view.setCurrentTime(4.5f);
    f.view.setSelectedKeys({EXTime::timeWithSeconds(3)});
    auto second = std::make_shared<EXConstantChannel>("level");
    second->setValue_forTime(1, sec(0));
    f.view.addSecondaryChannel(second);
    const QImage img = f.view.grab().toImage();
    views_test::saveShot(img, "channel_view.png");
    // The selected handle at t = 3 is dark red inside; an unselected one is black.
    const QPointF sel = f.at(3, 1.5f), plain = f.at(6, 0.5f);
    EXPECT_EQ(img.pixelColor(sel.toPoint()).rgb(), QColor::fromRgbF(0.7f, 0, 0).rgb());
    EXPECT_EQ(img.pixelColor(plain.toPoint()).rgb(), QColor(Qt::black).rgb());
}
