/*
 * Checks how an effect's frame is worked out from tracked probes, placed by hand, undone and
 * stored. The fixture opens a movie 640 pixels wide in a fresh document; tests that need motion
 * add probes whose positions are a function of the frame number, then create an effect whose
 * anchors tie it to them. updateReferenceFrameForTime fits the tracked frame for one time, and
 * setFrameTx or a handle drag places the effect relative to that frame, so tests update before
 * they compare positions. Undo tests close event groups to separate steps, and archive tests write
 * an effect, read it back and compare.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "EffectTestSupport.h"
#include "Sources/MCComposition.h"
#include "platform/CompositionRenderer.h"
#include "platform/UndoManager.h"

using namespace effect_test;

namespace {

// Gives each test its own document with the movie already open. GoogleTest builds a new fixture
// per test, so probes, effects and undo steps do not carry over from one test to the next.
struct EffectFixture : ::testing::Test {
    void SetUp() override {
        setUp();
        QString error;
        // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on the
        // movie being open.
        ASSERT_TRUE(doc.setMovieWithFilename(QString::fromStdString(movie640()), &error)) << error.toStdString();
    }
    // Two probes at (100, 100) and (300, 200) on frame 0 that move by `motion(k)` on frame k.
    void addTwoProbes(std::function<QTransform(int)> motion = [](int) { return QTransform(); }) {
        // The lambda takes motion and start by value, so each probe keeps its own starting point
        // after the loop has moved on. With the default identity motion both probes stand still.
        for (QPointF start : {QPointF(100, 100), QPointF(300, 200)})
            addProbe(doc, [=](int k) {
                QPointF p = motion(k).map(start);
                return MCPoint{float(p.x()), float(p.y())};
            });
    }
    EXTimeValue frameTime(int k) { return ex_time_value_make(25, k); }
    // The frame's centre in source pixels.
    QPointF centrePixels(MCComposition& c) { return c.pixelsFromNormalised(c.frameCenter()); }

    MCDocument doc;
};

// A similarity in pixel space (y up): turn by `degrees` and scale about `about`, then move.
QTransform similarity(double degrees, double scale, QPointF about, QPointF move) {
    // QTransform puts each new operation in front of the earlier ones, so a point goes through
    // these calls from the last to the first: shifted so that `about` is the origin, scaled,
    // turned, then shifted back with the move added. With about (320, 240) and move (3, -1.5), the
    // point (320, 240) becomes (0, 0), stays there under scale and turn, and ends at (323, 238.5).
    // Another order would turn or scale about the wrong point.
    QTransform t;
    t.translate(about.x() + move.x(), about.y() + move.y());
    t.rotate(degrees);  // counter-clockwise in y-up coordinates
    t.scale(scale, scale);
    t.translate(-about.x(), -about.y());
    return t;
}

}  // namespace

// The initial frame is derived from the enabled anchors alone, so the test first checks it with
// both enabled and then with none, where the fallback applies.
TEST_F(EffectFixture, InitialFrameSurroundsTheAnchoredProbes) {
    addTwoProbes();
    auto effect = doc.createCompositionWithTypeName("Color");
    ASSERT_TRUE(effect);
    ASSERT_EQ(effect->anchors().size(), 2u);
    EXPECT_TRUE(effect->anchors()[0]->isEnabled());
    // Positions count from the picture's centre in units of half its width, on both axes: (100 -
    // 320) / 320 = -0.6875 and (100 - 240) / 320 = -0.4375. Dividing y by the same 320 keeps a
    // square in pixels square here.
    EXPECT_FLOAT_EQ(effect->anchors()[0]->position().x, -0.6875f);
    EXPECT_FLOAT_EQ(effect->anchors()[0]->position().y, -0.4375f);
    EXPECT_FLOAT_EQ(effect->anchors()[1]->position().x, -0.0625f);
    EXPECT_FLOAT_EQ(effect->anchors()[1]->position().y, -0.125f);
    const MCAffineTransform& I = effect->initialReferenceFrame();
    // The centre is the middle of the two anchors: (-0.6875 - 0.0625) / 2 = -0.375 and (-0.4375 -
    // 0.125) / 2 = -0.28125. They span 0.625 across and 0.3125 up; half the wider span is 0.3125,
    // so a scale of 0.3625 encloses both with a margin.
    EXPECT_DOUBLE_EQ(I.translation[0], -0.375);
    EXPECT_DOUBLE_EQ(I.translation[1], -0.28125);
    EXPECT_NEAR(I.scale, 0.3625, 1e-9);
    EXPECT_EQ(I.rotation, 0);

    // Without enabled anchors: the picture's centre at scale 1, no fit.
    for (auto& a : effect->anchors()) a->setEnabled(false);
    EXPECT_EQ(effect->initialReferenceFrame().translation[0], 0);
    EXPECT_EQ(effect->initialReferenceFrame().translation[1], 0);
    EXPECT_EQ(effect->initialReferenceFrame().scale, 1.0);
    // With no enabled anchor there is nothing to fit: the update returns false and the tracked
    // frame takes the initial one. The effect still counts as active, so a failed fit does not
    // hide it.
    EXPECT_FALSE(effect->updateReferenceFrameForTime(frameTime(5)));
    EXPECT_EQ(effect->trackedReferenceFrame().scale, 1.0);
    EXPECT_TRUE(effect->activeAtTime(frameTime(5)));
}

// The probes turn by 2 degrees and grow by 1 % per frame about (320, 240) while moving: the
// frame's centre, rotation and side follow within half a pixel on every frame.
TEST_F(EffectFixture, FrameFollowsTheProbesMotion) {
    // Each frame's motion is measured from frame 0, not from the frame before. At k = 7 that is a
    // turn of 14 degrees, a scale of 1.07 and a move of (21, -10.5) pixels.
    auto motion = [](int k) { return similarity(2.0 * k, 1 + 0.01 * k, {320, 240}, {3.0 * k, -1.5 * k}); };
    addTwoProbes(motion);
    auto effect = doc.createCompositionWithTypeName("Color");
    ASSERT_TRUE(effect);
    ASSERT_TRUE(effect->updateReferenceFrameForTime(frameTime(0)));
    // Centre and side on frame 0, where the motion is the identity, are the reference that the
    // motion is applied to for every later frame.
    QPointF centre0 = centrePixels(*effect);
    double side0 = effect->frameSide();
    for (int k = 0; k < 50; k += 7) {
        ASSERT_TRUE(effect->updateReferenceFrameForTime(frameTime(k)));
        QPointF expected = motion(k).map(centre0);
        QPointF got = centrePixels(*effect);
        EXPECT_NEAR(got.x(), expected.x(), 0.5) << k;
        EXPECT_NEAR(got.y(), expected.y(), 0.5) << k;
        EXPECT_NEAR(effect->frameAngle(), 2.0 * k * M_PI / 180, 1e-4) << k;
        // The side is in half widths of the picture, so the factor 320 turns it into pixels and
        // makes the tolerance half a pixel, as for the centre.
        EXPECT_NEAR(effect->frameSide() * 320, side0 * (1 + 0.01 * k) * 320, 0.5) << k;
    }
    // With tracking switched off the frame stays where it started (its box still follows).
    effect->setTracksTranslation(false);
    effect->setTracksRotation(false);
    effect->setTracksScale(false);
    effect->updateReferenceFrameForTime(frameTime(30));
    EXPECT_NEAR(centrePixels(*effect).x(), centre0.x(), 1e-6);
    EXPECT_NEAR(effect->frameAngle(), 0, 1e-12);
    // By frame 30 the motion has carried the probes to x of about 425 and 442, from 100 and 300 on
    // frame 0. A value above 100 therefore shows that the box was computed for the new time
    // although the frame itself stayed.
    EXPECT_GT(effect->trackedReferenceFrame().bbox[0], 100);
}

TEST_F(EffectFixture, HandleDragsPlaceTheFrameAndUndoInOneStep) {
    addTwoProbes();
    auto effect = doc.createCompositionWithTypeName("Color");
    // Closes the undo group holding the creation, so that the changes below do not merge with it
    // into one step. The later calls separate the steps in the same way.
    doc.undoManager()->endEventGroup();
    effect->updateReferenceFrameForTime(frameTime(0));
    // A copy, so the expected values below keep referring to the frame as tracked on frame 0
    // whatever the drags change.
    const MCAffineTransform R = effect->trackedReferenceFrame();

    // The centre lands on the point dragged to.
    effect->moveFrameHandle(MCFrameHandleCenter, {0.1f, 0.2f});
    EXPECT_NEAR(effect->frameCenter().x(), 0.1, 1e-6);
    EXPECT_NEAR(effect->frameCenter().y(), 0.2, 1e-6);
    doc.undoManager()->endEventGroup();

    // Corners, in the tracked frame's units: NE at 45 degrees and distance d√2 from the centre.
    effect->setFrameTx(0, 0, 0, 1);
    doc.undoManager()->endEventGroup();
    // Leaves out rotation, which is right only because the tracked frame is not turned on frame 0.
    auto norm = [&](double x, double y) {  // tracked coordinates to normalised
        return MCPoint{float(R.translation[0] + R.scale * x), float(R.translation[1] + R.scale * y)};
    };
    // A corner drag sets scale to the distance from the centre divided by √2, and rotation to the
    // drag's angle minus the corner's own angle. For (0.5, 0.5) the distance is 0.707, giving 0.5.
    // NW sits at 135 degrees, so dragging it to 45 gives -90, stored as 270 degrees or 3π/2. A
    // drag onto the centre has distance 0 and stops at the smallest scale, 0.01.
    struct Case {
        MCFrameHandle handle;
        double x, y, rotation, scale;
    } cases[] = {
        {MCFrameHandleNE, 0.5, 0.5, 0, 0.5},
        {MCFrameHandleSW, -0.5, -0.5, 0, 0.5},
        {MCFrameHandleNW, 0.5, 0.5, 3 * M_PI / 2, 0.5},  // NW turned onto NE's place
        {MCFrameHandleNE, 0, 0, 0, 0.01},                 // onto the centre
    };
    for (const auto& c : cases) {
        // Starts every case from the same placement, so a result cannot come from the case before.
        effect->setFrameTx(0, 0, 0, 1);
        effect->moveFrameHandle(c.handle, norm(c.x, c.y));
        EXPECT_NEAR(effect->scale(), c.scale, 1e-5) << c.handle.toStdString();
        // On the centre the drag has no direction, so no angle is expected there. Elsewhere
        // remainder folds the difference into -π to π, so a rotation just under 2π counts as close
        // to 0.
        if (c.scale > 0.01) {  // angles compared around the circle
            EXPECT_NEAR(std::remainder(effect->rotation() - c.rotation, 2 * M_PI), 0, 1e-5) << c.handle.toStdString();
        }
    }
    // Just below NE's base angle: a rotation just under 2π.
    effect->setFrameTx(0, 0, 0, 1);
    // This point lies at distance 1 and 0.01 radians short of NE's 45 degrees. The difference of
    // -0.01 is expected as 2π - 0.01, since rotation is kept non-negative.
    effect->moveFrameHandle(MCFrameHandleNE, norm(std::cos(M_PI / 4 - 0.01), std::sin(M_PI / 4 - 0.01)));
    EXPECT_NEAR(effect->rotation(), 2 * M_PI - 0.01, 1e-5);
    // The edges are not handles.
    effect->moveFrameHandle(MCFrameHandleNorth, norm(0.3, 0.9));
    EXPECT_NEAR(effect->rotation(), 2 * M_PI - 0.01, 1e-5);
    doc.undoManager()->endEventGroup();

    // A drag of 20 moves is one undo step back to where it began.
    effect->setFrameTx(0.05, 0.05, 0.1, 0.8);
    doc.undoManager()->endEventGroup();
    // The start and stop calls bracket the whole drag; the moves between them are what must come
    // back in a single undo.
    effect->startManipulating();
    for (int i = 0; i < 20; ++i) effect->moveFrameHandle(MCFrameHandleCenter, {0.01f * float(i), -0.01f * float(i)});
    effect->stopManipulating();
    doc.undoManager()->endEventGroup();
    // The last move, i = 19, put the centre at x = 0.19. Translation is kept in units of the
    // tracked frame, hence the subtraction and division: (0.19 + 0.375) / 0.3625, about 1.56.
    EXPECT_NEAR(effect->transX(), (0.19 - R.translation[0]) / R.scale, 1e-5);
    doc.undoManager()->undo();
    EXPECT_DOUBLE_EQ(effect->transX(), 0.05);
    EXPECT_DOUBLE_EQ(effect->rotation(), 0.1);
    EXPECT_DOUBLE_EQ(effect->scale(), 0.8);
    doc.undoManager()->undo();  // the setFrameTx before the drag
    EXPECT_NEAR(effect->rotation(), 2 * M_PI - 0.01, 1e-5);
}

// After a fit that cannot be made the frame shows the initial frame: a drag must land there
// too, not where the last successful fit had put it.
TEST_F(EffectFixture, DragAfterAFailedFitLandsWhereTheFrameIs) {
    addTwoProbes([](int k) { return similarity(3.0 * k, 1.0, {320, 240}, {4.0 * k, 0}); });
    auto effect = doc.createCompositionWithTypeName("Color");
    ASSERT_TRUE(effect->updateReferenceFrameForTime(frameTime(20)));
    // The last good fit, on frame 20, was turned by 60 degrees and moved by 80 pixels. With both
    // anchors off the next fit fails, and a drag still measured against that old frame would miss
    // its target by far.
    for (auto& a : effect->anchors()) a->setEnabledNoUpdate(false);
    EXPECT_FALSE(effect->updateReferenceFrameForTime(frameTime(20)));
    effect->moveFrameHandle(MCFrameHandleCenter, {0.25f, -0.1f});
    EXPECT_NEAR(effect->frameCenter().x(), 0.25, 1e-6);
    EXPECT_NEAR(effect->frameCenter().y(), -0.1, 1e-6);
}

TEST_F(EffectFixture, ResettingThePlacementRestoresTheTrackedFrame) {
    addTwoProbes();
    auto effect = doc.createCompositionWithTypeName("Color");
    effect->updateReferenceFrameForTime(frameTime(0));
    QPointF tracked = effect->frameCenter();
    effect->setFrameTx(0.3, -0.2, 0.5, 2.0);
    // Makes sure the placement really moved the centre; otherwise the comparison after the reset
    // would pass without a reset. The offset 0.3 is in frame units, about 0.3 * 0.3625 = 0.11 in
    // normalised ones.
    EXPECT_NE(effect->frameCenter(), tracked);
    doc.resetCompositionPositioning();  // the new effect is selected
    effect->updateReferenceFrameForTime(frameTime(0));
    EXPECT_NEAR(effect->frameCenter().x(), tracked.x(), 1e-12);
    EXPECT_NEAR(effect->frameCenter().y(), tracked.y(), 1e-12);
    EXPECT_EQ(effect->scale(), 1.0);
    EXPECT_EQ(effect->rotation(), 0.0);
}

// Parameters start from the library's and the class's defaults and the ports' types; every
// key, also one added later, announces its changes; detaching keeps them.
TEST_F(EffectFixture, ParametersStartFromDefaultsAndAnnounceEveryChange) {
    writeUserComposition("Ports", R"(/*{ "INPUTS": [
        {"NAME": "inputFrame", "TYPE": "image"}, {"NAME": "width", "TYPE": "float"},
        {"NAME": "quarter", "TYPE": "float", "MIN": 0.25}, {"NAME": "caption", "TYPE": "text"},
        {"NAME": "count", "TYPE": "long"}, {"NAME": "on", "TYPE": "bool"}, {"NAME": "tint", "TYPE": "color"},
        {"NAME": "blurAmount", "TYPE": "float"}, {"NAME": "picture", "TYPE": "image"}] }*/
        void main() { gl_FragColor = vec4(0.0); })");
    // The file has to be written before this reload, and the reload has to come before the effect
    // is created, for the type "Ports" to be known.
    MCCompositionLibrary::sharedCompositionLibrary().reloadCompositions();
    auto effect = doc.createCompositionWithTypeName("Ports");
    ASSERT_TRUE(effect);
    ASSERT_TRUE(effect->renderer()) << effect->rendererError().toStdString();
    const QVariantMap& p = effect->rendererParams();
    // The number port with a MIN starts at that minimum. "width", a number port without one, and
    // "inputFrame" get no entry at all, as checked below.
    EXPECT_EQ(p.value("quarter").toDouble(), 0.25);
    EXPECT_EQ(p.value("caption").toString(), "empty string");
    EXPECT_EQ(p.value("count").toInt(), 0);
    EXPECT_EQ(p.value("on").toBool(), false);
    EXPECT_EQ(p.value("tint").value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(p.value("blurAmount").toDouble(), 15.0);  // the class's default
    EXPECT_TRUE(p.value("picture").canConvert<plat::ImageRef>());
    EXPECT_FALSE(p.contains("width"));
    EXPECT_FALSE(p.contains("inputFrame"));

    // Connected only after creation, so the starting values are not counted. The two calls below
    // take the count from 0 to 2, and "addedLater" counts although the composition declares no
    // such input.
    int content = 0;
    QObject::connect(&doc, &MCDocument::MCCompositionContentDidChange, [&](QObject*) { ++content; });
    effect->setRendererParam("quarter", 0.5);
    effect->setRendererParam("addedLater", 3);
    EXPECT_EQ(content, 2);

    // Deleting and undoing keeps every value.
    doc.undoManager()->endEventGroup();
    doc.removeSelectedComposition();
    // Removal gives up the renderer, while the test's own pointer keeps the effect alive. Undo
    // must put back this same object, not a copy, with a renderer again and its parameters
    // untouched.
    EXPECT_FALSE(effect->renderer());
    doc.undoManager()->endEventGroup();
    doc.undoManager()->undo();
    ASSERT_EQ(doc.compositions().size(), 1u);
    EXPECT_EQ(doc.compositions()[0], effect);
    EXPECT_TRUE(effect->renderer());
    EXPECT_EQ(effect->rendererParam("quarter").toDouble(), 0.5);
    EXPECT_EQ(effect->rendererParam("addedLater").toInt(), 3);
    // This fixture has no TearDown, so the test itself removes the composition it wrote to the
    // user's folder.
    clearUserCompositions();
}

TEST_F(EffectFixture, TimeLimitResetsToTheMovie) {
    auto effect = doc.createCompositionWithTypeName("Color");
    effect->setStartTime(5);
    effect->setTimeLimited(true);
    // Switching the limit on discards the start of 5 set before and spans the whole movie.
    // Switching it off leaves the end at 1.0, and switching it on again resets it to the duration,
    // so times must be set after the limit is on.
    EXPECT_EQ(effect->startTime(), 0);
    EXPECT_NEAR(effect->endTime(), doc.tracker()->durationInSeconds(), 1e-9);
    effect->setEndTime(1.0);
    effect->setTimeLimited(false);
    EXPECT_EQ(effect->endTime(), 1.0);
    effect->setTimeLimited(true);
    EXPECT_NEAR(effect->endTime(), doc.tracker()->durationInSeconds(), 1e-9);
}

// Every parameter, anchor, time limit and frame value survives an archive round trip.
TEST_F(EffectFixture, ArchiveRoundTripKeepsTheEffect) {
    addTwoProbes();
    auto effect = doc.createCompositionWithTypeName("Image");
    effect->anchors()[1]->setEnabled(false);
    effect->setTimeLimited(true);
    effect->setStartTime(0.4);
    effect->setEndTime(1.2);
    effect->setEnabled(false);
    effect->setFrameTx(0.1, -0.2, 0.3, 1.5);
    effect->setTracksRotation(false);
    effect->setRendererParam("usesBorder", true);
    effect->setRendererParam("borderRadius", 12.5);
    effect->setRendererParam("Color", QColor(10, 200, 30, 128));
    effect->setRendererParam("note", QString("text"));
    QImage picture(4, 2, QImage::Format_ARGB32);
    picture.fill(QColor(1, 2, 3));
    effect->setImage(plat::Image::withBitmap(plat::bitmapFromQImage(picture)));

    // The probes belong to the tracker's archive; here the anchors keep flags and positions.
    struct Holder : plat::Codable {
        // A minimal root object: it stores the effect under one key and reads it back under the
        // same key, so the round trip runs without a document.
        std::shared_ptr<MCComposition> effect;
        std::string archiveClassName() const override { return "EffectTestHolder"; }
        void encodeWithCoder(plat::KeyedArchiver& coder) const override {
            coder.encodeObject(plat::CodablePtr(effect), "effect");
        }
        void initWithCoder(plat::KeyedUnarchiver& coder) override { effect = coder.decodeObjectOf<MCComposition>("effect"); }
    };
    auto holder = std::make_shared<Holder>();
    holder->effect = effect;
    plat::KeyedUnarchiver reader(plat::KeyedArchiver::archivedData(plat::CodablePtr(holder)));
    // The reader must learn how to build this local class before the root is decoded, as the
    // archive holds only its name.
    reader.setClass("EffectTestHolder", [] { return std::make_shared<Holder>(); });
    auto back = reader.decodeObjectOf<Holder>("root");
    ASSERT_TRUE(back && back->effect);
    MCComposition& e = *back->effect;
    EXPECT_EQ(e.name(), effect->name());
    EXPECT_EQ(e.typeName(), "Image");
    EXPECT_FALSE(e.isEnabled());
    EXPECT_TRUE(e.timeLimited());
    EXPECT_EQ(e.startTime(), 0.4);
    EXPECT_EQ(e.endTime(), 1.2);
    EXPECT_EQ(e.transX(), 0.1);
    EXPECT_EQ(e.transY(), -0.2);
    EXPECT_EQ(e.rotation(), 0.3);
    EXPECT_EQ(e.scale(), 1.5);
    EXPECT_TRUE(e.tracksTranslation());
    EXPECT_FALSE(e.tracksRotation());
    // The initial frame came from the archive, so it must not be marked as still to be computed.
    EXPECT_FALSE(e.needsInitialFrame());
    EXPECT_EQ(e.initialReferenceFrame().translation[0], effect->initialReferenceFrame().translation[0]);
    EXPECT_EQ(e.initialReferenceFrame().scale, effect->initialReferenceFrame().scale);
    ASSERT_EQ(e.anchors().size(), 2u);
    EXPECT_TRUE(e.anchors()[0]->isEnabled());
    EXPECT_FALSE(e.anchors()[1]->isEnabled());
    EXPECT_EQ(e.anchors()[0]->position(), effect->anchors()[0]->position());
    EXPECT_EQ(e.rendererParam("usesBorder").toBool(), true);
    EXPECT_EQ(e.rendererParam("borderRadius").toDouble(), 12.5);
    // Compares the packed 8-bit channels, so the alpha of 128 has to survive as well.
    EXPECT_EQ(e.rendererParam("Color").value<QColor>().rgba(), QColor(10, 200, 30, 128).rgba());
    EXPECT_EQ(e.rendererParam("note").toString(), "text");
    EXPECT_EQ(e.rendererParam("movie_path").toString(), effect->rendererParam("movie_path").toString());
    auto image = e.rendererParam("Image").value<plat::ImageRef>();
    ASSERT_TRUE(image);
    EXPECT_EQ(plat::toQImage(image->representations()[0]).pixelColor(3, 1), QColor(1, 2, 3));
}

// A long text, a list and a picture that the effects' parameters name from many places are held
// once when read, in one effect and across effects (each place shares the one Qt value), and
// stored once when written again.
TEST_F(EffectFixture, ValuesNamedFromManyPlacesAreReadOnceAndWrittenOnce) {
    const QString text(10000, QChar('t'));
    QVariantList list;
    // All 100 entries share one text. Copied out, two effects with two lists each would hold 2 * 2
    // * 100 * 10000 = 4 million characters.
    for (int i = 0; i < 100; ++i) list.push_back(text);
    QImage picture(4, 2, QImage::Format_ARGB32);
    picture.fill(QColor(1, 2, 3));
    const auto image = QVariant::fromValue(plat::Image::withBitmap(plat::bitmapFromQImage(picture)));
    struct Holder : plat::Codable {
        std::vector<std::shared_ptr<MCComposition>> effects;
        std::string archiveClassName() const override { return "EffectTestHolder"; }
        void encodeWithCoder(plat::KeyedArchiver& coder) const override {
            plat::ArchiveArray array;
            for (const auto& e : effects) array.emplace_back(plat::CodablePtr(e));
            coder.encodeObject(std::move(array), "effects");
        }
        void initWithCoder(plat::KeyedUnarchiver& coder) override {
            const plat::ArchiveValue array = coder.decodeObject("effects");
            for (const auto& e : *array.array()) effects.push_back(e.objectAs<MCComposition>());
        }
    };
    auto holder = std::make_shared<Holder>();
    for (int k = 0; k < 2; ++k) {
        auto effect = doc.createCompositionWithTypeName("Image");
        effect->setName(text);
        effect->setRendererParam("list", list);
        effect->setRendererParam("again", list);
        effect->setRendererParam("picture", image);
        effect->setRendererParam("again picture", image);
        holder->effects.push_back(effect);
    }
    // The second round archives what the first one read. If reading or writing had split the
    // shared values, the second reading would show separate copies.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("read " + std::to_string(round) + " times");
        plat::KeyedUnarchiver reader(plat::KeyedArchiver::archivedData(plat::CodablePtr(holder)));
        reader.setClass("EffectTestHolder", [] { return std::make_shared<Holder>(); });
        holder = reader.decodeObjectOf<Holder>("root");
        ASSERT_TRUE(holder && holder->effects.size() == 2 && holder->effects[0] && holder->effects[1]);
        const QString& name = holder->effects[0]->name();
        EXPECT_EQ(name, text);
        for (const auto& effect : holder->effects) {
            // Equal data pointers prove sharing, where equal text would not: Qt strings and lists
            // share their data until one is changed, and constData does not detach them.
            EXPECT_EQ(effect->name().constData(), name.constData());
            const QVariantList read = effect->rendererParam("list").toList();
            ASSERT_EQ(read.size(), list.size());
            for (const QVariant& item : read) ASSERT_EQ(item.toString().constData(), name.constData());
            EXPECT_EQ(effect->rendererParam("again").toList().constData(), read.constData());
            const auto one = effect->rendererParam("picture").value<plat::ImageRef>();
            ASSERT_TRUE(one);
            EXPECT_EQ(effect->rendererParam("again picture").value<plat::ImageRef>(), one);
        }
    }
}

TEST(Composition, ArchiveWithoutNameOrTypeReadsDefaults) {
    // Writes an archive under the effect's class name with just the enabled flag in it. The reader
    // builds a real MCComposition from that name, so the empty initWithCoder here is not used.
    struct Bare : plat::Codable {
        std::string archiveClassName() const override { return "MCComposition"; }
        void encodeWithCoder(plat::KeyedArchiver& coder) const override { coder.encodeBool(true, "MCComposition_enabled"); }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto e = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(plat::CodablePtr(std::make_shared<Bare>())))
                 .objectAs<MCComposition>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name(), "Composition");
    EXPECT_EQ(e->typeName(), "Image");
    // With no frame stored, the effect must still ask for its initial one, unlike in the round
    // trip above.
    EXPECT_TRUE(e->needsInitialFrame());
    EXPECT_EQ(e->scale(), 1.0);
}

// The document's package keeps its effects, tied to the same probes, the first one selected.
TEST_F(EffectFixture, PackageKeepsTheEffectsAndTheirProbes) {
    addTwoProbes();
    auto blur = doc.createCompositionWithTypeName("Blur");
    blur->setRendererParam("blurAmount", 21.0);
    blur->anchors()[1]->setEnabled(false);
    auto text = doc.createCompositionWithTypeName("Text");
    text->setRendererParam("Text", QString("Plate"));
    text->setFrameTx(0.1, 0.2, 0.3, 0.4);
    QString path = QString::fromStdString(tarvix_test::scratchDir()) + "/effects.magnet", error;
    ASSERT_TRUE(doc.writeToPath(path, &error)) << error.toStdString();

    MCDocument read;
    ASSERT_TRUE(read.readFromPath(path, &error)) << error.toStdString();
    // The movie is brought in by this separate call after the package has been read; the checks on
    // renderers and probes follow it.
    read.loadPendingMovieIfNeeded();
    ASSERT_EQ(read.compositions().size(), 2u);
    // The Text effect was created last, so a selection on the first effect comes from reading and
    // not from the order of creation.
    EXPECT_EQ(read.selectedComposition(), read.compositions()[0]);
    MCComposition& b = *read.compositions()[0];
    MCComposition& t = *read.compositions()[1];
    EXPECT_EQ(b.name(), "Blur 1");
    EXPECT_EQ(b.document(), &read);
    EXPECT_TRUE(b.renderer());
    EXPECT_EQ(b.rendererParam("blurAmount").toDouble(), 21.0);
    ASSERT_EQ(b.anchors().size(), 2u);
    // Compares the probe itself, not its position: the anchor must point at the probe owned by the
    // new document's tracker.
    EXPECT_EQ(b.anchors()[0]->probe(), read.tracker()->probes()[0]);
    EXPECT_FALSE(b.anchors()[1]->isEnabled());
    EXPECT_EQ(t.rendererParam("Text").toString(), "Plate");
    EXPECT_EQ(t.scale(), 0.4);
    EXPECT_EQ(t.rotation(), 0.3);
}
