#include "Sources/MCMovieStabilizer.h"

#include "Ostrel/EXTimeRange.h"
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"

#include "ShakyScene.h"
#include "EventWait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// A still texture of 720 x 560 (rich in corners), filtered per frame by `motion` and coded
// without loss.
std::string textureMovie(const std::string& name, const std::string& motion, int frames) {
    return tarvix_test::ffmpegFixture(
        name, "-f lavfi -i \"nullsrc=s=720x560:r=25,format=gray,"
              "geq=lum='128+50*sin(X/6)*cos(Y/9)+40*sin((X+2*Y)/17)+30*cos((3*X-Y)/11)'\" -vf \"" +
                  motion + ",format=yuv420p\" -frames:v " + std::to_string(frames) + " -c:v libx264 -qp 0 -g 30");
}

// A small movie whose frames only give the analysis and transforms a timebase.
std::string plainMovie(int frames) {
    return tarvix_test::ffmpegFixture("stab_plain_" + std::to_string(frames) + ".mov",
                                      "-f lavfi -i color=c=gray:s=32x32:r=25 -frames:v " + std::to_string(frames) +
                                          " -c:v libx264 -g 30 -pix_fmt yuv420p");
}

std::shared_ptr<MCMovieParser> parserOf(const std::string& path) {
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    EXPECT_TRUE(movie) << error;
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    return parser;
}

// Runs an analysis to its end while serving the main thread; false (the test failed, saying
// how far it came) when it does not end.
bool analyse(MCMovieStabilizer& stabilizer, std::function<void()> onEnd = {},
             const std::source_location& where = std::source_location::current()) {
    bool ended = false;
    stabilizer.processMovie([&] {
        ended = true;
        if (onEnd) onEnd();
    });
    return tarvix_test::waitForEvents(
        "the analysis to end", [&] { return ended; },
        [&] { return (stabilizer.isProcessing() ? "processing at " : "not processing at ") + std::to_string(stabilizer.progress()); },
        tarvix_test::kStateWait, where);
}

plat::ArchiveValue frameData(plat::ArchiveArray frames) {
    plat::ArchiveDictionary dictionary;
    dictionary.emplace_back(plat::ArchiveValue("frames"), plat::ArchiveValue(std::move(frames)));
    return plat::ArchiveValue(std::move(dictionary));
}

// Records as the archive holds them: every record (tx, ty, r), processed as given.
plat::ArchiveValue records(size_t count, float tx, float ty, float r, bool processed = true) {
    plat::ArchiveArray frames;
    for (size_t k = 0; k < count; ++k) {
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(processed));
        char text[64];
        std::snprintf(text, sizeof text, "{%g, %g}", double(tx), double(ty));
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue(std::string(text)));
        item.emplace_back(plat::ArchiveValue("rotation"), plat::ArchiveValue(double(r)));
        frames.emplace_back(std::move(item));
    }
    return frameData(std::move(frames));
}

struct StabilizerTest : ::testing::Test {};

}  // namespace

// Pan, turn and stillness measured by the analysis, pair by pair; the last record stays
// unanalysed and the tracked zone covers every analysed pair.
TEST_F(StabilizerTest, AnalysisMeasuresPanRotationAndStillness) {
    struct Case {
        const char* name;
        const char* motion;
        double tx, ty, degrees;
        double degreesTolerance;  // the turn is measured to 0.02 degree; a pan's is noise
    } cases[] = {
        {"stab_pan.mov", "crop=320:240:x='200-2*n':y=160", 2, 0, 0, 0.03},
        // The rotate filter turns clockwise: a negative angle with y up.
        {"stab_turn.mov", "rotate=a='0.5*PI/180*n':ow=320:oh=240", 0, 0, -0.5, 0.02},
        {"stab_still.mov", "crop=320:240:x=200:y=160", 0, 0, 0, 1e-6},
    };
    constexpr int kFrames = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MCMovieStabilizer stabilizer;
        auto parser = parserOf(textureMovie(c.name, c.motion, kFrames));
        stabilizer.setMovieParser(parser);
        std::vector<double> progress;
        QObject::connect(&stabilizer, &MCMovieStabilizer::progressChanged,
                         [&] { progress.push_back(stabilizer.progress()); });
        ASSERT_TRUE(analyse(stabilizer, [&] { EXPECT_FALSE(stabilizer.isProcessing()); }));
        EXPECT_FALSE(stabilizer.isAnalysisThreadRunning());
        // Each frame decoded once, in order, by the shared reader; the frame source untouched.
        EXPECT_EQ(parser->movie()->stats().framesDecoded, uint64_t(kFrames));
        EXPECT_LE(parser->movie()->stats().seeks, 1u);
        EXPECT_EQ(ex_time_value_compare(parser->currentTime(), ex_time_value_zero()), 0);
        ASSERT_EQ(stabilizer.recordCount(), size_t(kFrames));
        for (int k = 0; k + 1 < kFrames; ++k) {
            const StabFrameData& r = stabilizer.frameData()[k];
            EXPECT_TRUE(r.processed.load()) << k;
            EXPECT_NEAR(r.translation.x, c.tx, 0.1) << k;
            EXPECT_NEAR(r.translation.y, c.ty, 0.1) << k;
            EXPECT_NEAR(r.rotation / kDegree, c.degrees, c.degreesTolerance) << k;
            EXPECT_GT(r.points.size(), 20u) << k;
        }
        EXPECT_FALSE(stabilizer.frameData()[kFrames - 1].processed.load());
        EXPECT_TRUE(stabilizer.preprocessingComplete());
        EXPECT_TRUE(stabilizer.preprocessed());
        ASSERT_EQ(progress.size(), size_t(kFrames - 1));
        EXPECT_DOUBLE_EQ(*std::max_element(progress.begin(), progress.end()), double(float(kFrames - 1) / kFrames));
        auto ranges = stabilizer.trackedZones()->timeRangesForValue(true);
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ex_time_value_compare(ranges[0]->start(), ex_time_value_zero()), 0);
        EXPECT_EQ(ex_time_value_compare(ranges[0]->end(), parser->movieTimebase()->timeAtIndex(kFrames - 1)), 0);
    }
}

// The corner spacing follows the picture: 100 pixels at a largest side of 1920.
TEST_F(StabilizerTest, DetectorDensityAndDegeneratePairs) {
    EXPECT_FLOAT_EQ(MCMovieStabilizer::detectorDensity(960, 540), 2.0f);
    EXPECT_FLOAT_EQ(MCMovieStabilizer::detectorDensity(1080, 1920), 1.0f);
    // Flat pictures have no corner: zero motion, analysed, never NaN.
    auto flat = plat::Bitmap::create(plat::BitmapLayout::grey8(64, 48, 64));
    std::memset(flat->row(0), 90, 64 * 48);
    StabFrameData record;
    record.translation = {5, 5};
    record.rotation = 1;
    MCMovieStabilizer::processImageCouple(*flat, *flat, record);
    EXPECT_TRUE(record.processed.load());
    EXPECT_EQ(record.translation, (MCPoint{0, 0}));
    EXPECT_EQ(record.rotation, 0.0f);
    // One lone corner (a single bright dot) is followed: a translation, rotation 0, no NaN.
    auto dot = plat::Bitmap::create(plat::BitmapLayout::grey8(64, 48, 64));
    auto moved = plat::Bitmap::create(plat::BitmapLayout::grey8(64, 48, 64));
    std::memset(dot->row(0), 0, 64 * 48);
    std::memset(moved->row(0), 0, 64 * 48);
    for (int y = 20; y < 26; ++y)
        for (int x = 30; x < 36; ++x) {
            dot->row(y)[x] = 255;
            moved->row(y)[x + 1] = 255;
        }
    MCMovieStabilizer::processImageCouple(*dot, *moved, record);
    EXPECT_TRUE(std::isfinite(record.translation.x) && std::isfinite(record.translation.y));
    EXPECT_TRUE(std::isfinite(record.rotation));
}

// The automatic window: the 2S frames around frame a, never across a scene break (the
// record across the cut is never read); past a break or an end the scene's path goes on along
// its fitted line, so a steady pan keeps its pace everywhere.
TEST_F(StabilizerTest, AutomaticTransformWindows) {
    MCMovieStabilizer stabilizer;
    auto parser = parserOf(plainMovie(100));
    auto timebase = parser->movieTimebase();
    ASSERT_EQ(timebase->timeCount(), 100u);
    stabilizer.setMovieParser(parser);
    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, timebase->timeAtIndex(40), timebase->timeAtIndex(41));
    stabilizer.setSceneBreaks(breaks);
    // A steady pan, with a jump of 300 pixels across the cut into frame 40.
    plat::ArchiveArray pan;
    for (int k = 0; k < 100; ++k) {
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(true));
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue(k == 39 ? "{300, 0}" : "{2, 0}"));
        pan.emplace_back(std::move(item));
    }
    stabilizer.setStabFrameDataWithDictionary(frameData(std::move(pan)));
    struct Case {
        size_t frame;
        double softness;
        double tx;  // translation x with mask 7 (y and rotation stay 0)
    } cases[] = {
        {45, 30, 1},   // frames 15..39 lie in another scene: the pan's line stands in for them
        {40, 30, 1},   // a frame that starts a scene
        {39, 30, 1},   // the last frame of a scene
        {0, 30, 1},    // the first frame
        {99, 30, 1},   // the last frame
        {70, 30, 1},   // the full window: offsets -60..58, the picture moved by -1 (the path's own mean)
        {70, 2, 1},    // softness 2: offsets -4, -2, 0, 2
        {70, 0.5, 0},  // softness below 1: no stabilisation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame) + " softness " + std::to_string(c.softness));
        stabilizer.setSoftness(c.softness);
        MCAffineTransform t = stabilizer.autoStabilizeTransformAtTimeIndex(c.frame, 7);
        EXPECT_NEAR(t.translation[0], c.tx, 1e-9);
        EXPECT_NEAR(t.translation[1], 0, 1e-9);
        EXPECT_NEAR(t.rotation, 0, 1e-12);
        EXPECT_DOUBLE_EQ(t.scale, 1.0);
    }
    // A scene of one frame keeps its picture.
    breaks->setValue_from_to(true, timebase->timeAtIndex(40), timebase->timeAtIndex(42));
    stabilizer.setSoftness(30);
    EXPECT_NEAR(stabilizer.autoStabilizeTransformAtTimeIndex(40, 7).translation[0], 0, 1e-9);
    EXPECT_NEAR(stabilizer.autoStabilizeTransformAtTimeIndex(41, 7).translation[0], 1, 1e-9);
    EXPECT_NEAR(stabilizer.autoStabilizeTransformAtTimeIndex(39, 7).translation[0], 1, 1e-9);
    // Turning records compose as motions of the picture (turn about the centre, then shift),
    // and the mask leaves out what it lacks.
    stabilizer.setSoftness(2);
    stabilizer.setStabFrameDataWithDictionary(records(100, 2, 0, float(std::numbers::pi / 2)));
    MCAffineTransform turned = stabilizer.autoStabilizeTransformAtTimeIndex(50, 7);
    // Offsets of frames 49, 48: (0, 2) at -90 degrees, then (2, 2) at -180; of frame 51:
    // (2, 0) at 90 degrees; with frame 50's own zero, n = 4: the mean place (1, 1) at -45
    // degrees, which the rendering (shift, then turn) reaches with the shift turned back.
    EXPECT_NEAR(turned.rotation, std::numbers::pi / 4, 1e-6);
    EXPECT_NEAR(turned.translation[0], 0, 1e-6);
    EXPECT_NEAR(turned.translation[1], -std::sqrt(2.0), 1e-6);
    MCAffineTransform noTurn = stabilizer.autoStabilizeTransformAtTimeIndex(50, 3);
    EXPECT_NEAR(noTurn.rotation, 0, 1e-12);
    EXPECT_NEAR(noTurn.translation[0], 1, 1e-6);
    // Auto scale: the picture is enlarged, the transform's scale is its inverse.
    stabilizer.setAutoScale(1.25);
    EXPECT_DOUBLE_EQ(stabilizer.autoStabilizeTransformAtTimeIndex(50, 7).scale, 0.8);
    // Records read from a document of fewer frames are never read past their end: frame 49
    // has records 19..49 around it, the pan's line stands in for the rest.
    stabilizer.setAutoScale(1);
    stabilizer.setSoftness(30);
    stabilizer.setStabFrameDataWithDictionary(records(50, 2, 0, 0));
    EXPECT_NEAR(stabilizer.autoStabilizeTransformAtTimeIndex(49, 3).translation[0], 1, 1e-9);
    EXPECT_NEAR(stabilizer.autoStabilizeTransformAtTimeIndex(60, 3).translation[0], 0, 1e-9);
    EXPECT_TRUE(stabilizer.trackedZones()->timeRangesForValue(true).empty());
}

// Frames near the movie's ends and on both sides of a scene break are held as still as the
// others: the records of a shaking camera's known path (a random walk with jitter of up to
// 12 pixels and a degree per frame) with a cut in the middle.  The picture's motion left between
// consecutive stabilised frames is measured at its centre and as a turn.
TEST_F(StabilizerTest, FramesNearEndsAndBreaksAreAsStillAsTheMiddle) {
    constexpr int kFrames = 240, kCut = 120, kNear = 30;
    tarvix_scene::SceneOptions options;
    options.frames = kFrames;
    options.seed = 4;
    options.subjects = 0;
    const tarvix_scene::ShakyScene scene(options);
    MCMovieStabilizer stabilizer;
    auto parser = parserOf(plainMovie(kFrames));
    auto timebase = parser->movieTimebase();
    stabilizer.setMovieParser(parser);
    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, timebase->timeAtIndex(kCut), timebase->timeAtIndex(kCut + 1));
    stabilizer.setSceneBreaks(breaks);
    std::vector<tarvix_scene::PairMotion> motion;
    plat::ArchiveArray frames;
    for (int k = 0; k < kFrames; ++k) {
        motion.push_back(k + 1 == kFrames ? tarvix_scene::PairMotion{0, 0, 0}
                         : k + 1 == kCut  ? tarvix_scene::PairMotion{150, -80, 0.3}  // the cut
                                          : scene.pairMotion(size_t(k)));
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(k + 1 < kFrames));
        char text[64];
        std::snprintf(text, sizeof text, "{%.9g, %.9g}", motion.back().tx, motion.back().ty);
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue(std::string(text)));
        item.emplace_back(plat::ArchiveValue("rotation"), plat::ArchiveValue(motion.back().rotation));
        frames.emplace_back(std::move(item));
    }
    stabilizer.setStabFrameDataWithDictionary(frameData(std::move(frames)));

    const plat::Rect extent{0, 0, 640, 480};
    const plat::Point centre{320, 240};
    std::vector<double> nearShift, nearTurn, middleShift, middleTurn, inputShift;
    for (int k = 0; k + 1 < kFrames; ++k) {
        if (k + 1 == kCut) continue;
        // Record k carries frame k's picture onto frame k + 1's (y up, about the pixel grid's centre).
        const tarvix_scene::PairMotion& r = motion[size_t(k)];
        const plat::AffineTransform record =
            plat::AffineTransform::translation(r.tx + 319.5, r.ty + 239.5)
                .after(plat::AffineTransform::rotation(r.rotation))
                .after(plat::AffineTransform::translation(-319.5, -239.5));
        const plat::AffineTransform before = stabilizer.stabilizationAffineTransformAtTime(timebase->timeAtIndex(uint32_t(k)), extent);
        const plat::AffineTransform after = stabilizer.stabilizationAffineTransformAtTime(timebase->timeAtIndex(uint32_t(k + 1)), extent);
        // Stabilised frame k to stabilised frame k + 1.
        const plat::AffineTransform left = after.after(record).after(before.inverted());
        const plat::Point moved = left.apply(centre), shaken = record.apply(centre);
        const double shift = std::hypot(moved.x - centre.x, moved.y - centre.y);
        const double turn = std::abs(std::atan2(left.b, left.a)) / kDegree;
        const int fromEnd = std::min({k, kFrames - 2 - k, std::abs(k + 1 - kCut) - 1});
        (fromEnd < kNear ? nearShift : middleShift).push_back(shift);
        (fromEnd < kNear ? nearTurn : middleTurn).push_back(turn);
        inputShift.push_back(std::hypot(shaken.x - centre.x, shaken.y - centre.y));
    }
    auto p95 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() * 95 / 100];
    };
    ASSERT_EQ(nearShift.size(), size_t(4 * kNear));
    EXPECT_GT(p95(inputShift), 10.0);  // the shake is large
    EXPECT_LT(p95(middleShift), 1.0);
    EXPECT_LT(p95(nearShift), 1.5 * p95(middleShift)) << "middle " << p95(middleShift);
    EXPECT_LT(*std::max_element(nearShift.begin(), nearShift.end()), 2.0 * p95(middleShift));
    EXPECT_LT(p95(nearTurn), 1.5 * p95(middleTurn)) << "middle " << p95(middleTurn);
}

// Black, clamped and mirrored borders at the edge a shift uncovers; times between two frames
// blend their transforms.
TEST_F(StabilizerTest, BordersAndBlendedTimes) {
    MCMovieStabilizer stabilizer;
    auto parser = parserOf(plainMovie(10));
    auto timebase = parser->movieTimebase();
    stabilizer.setMovieParser(parser);
    stabilizer.setSoftness(1);  // frame a: W = 1, one record back, the transform is record a-1 / 2
    stabilizer.setStabFrameDataWithDictionary(records(10, 8, 0, 0));
    // 16 x 4 pixels, column x with red 10 x (x + 1).
    std::vector<uint8_t> pixels(16 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* p = &pixels[size_t(y * 16 + x) * 4];
            p[0] = 255, p[1] = uint8_t(10 * (x + 1)), p[2] = 0, p[3] = 0;
        }
    plat::FilterImage image = plat::FilterImage::fromCopy(pixels.data(), 64, 16, 4, plat::FilterPixelFormat::ARGB8);
    const EXTimeValue t = timebase->timeAtIndex(5);  // moved left by 4
    struct Case {
        uint32_t mode;
        int right[4];  // red of columns 12..15 after the shift
    } cases[] = {
        {MCStabilizerBorderBlack, {0, 0, 0, 0}},
        {5, {0, 0, 0, 0}},  // any other value is black too
        {MCStabilizerBorderClamp, {160, 160, 160, 160}},
        {MCStabilizerBorderMirror, {160, 150, 140, 130}},
    };
    plat::FilterContext context;
    for (const Case& c : cases) {
        SCOPED_TRACE("border " + std::to_string(c.mode));
        stabilizer.setBorderMode(c.mode);
        plat::FilterImage out = stabilizer.stabilizedImageFromImage(image, t);
        EXPECT_EQ(out.extent(), image.extent());
        auto bitmap = context.createBitmap(out, image.extent());
        ASSERT_TRUE(bitmap);
        for (int x = 0; x < 12; ++x) EXPECT_EQ(bitmap->row(1)[4 * x + 1], 10 * (x + 5)) << x;
        for (int x = 12; x < 16; ++x) {
            EXPECT_EQ(bitmap->row(1)[4 * x + 1], c.right[x - 12]) << x;
            EXPECT_EQ(bitmap->row(1)[4 * x], 255) << x;  // opaque, black included
        }
    }
    EXPECT_TRUE(stabilizer.stabilizedImageFromImage(plat::FilterImage(), t).isNull());
    // Half way between frames 5 and 6: the mean of their transforms (record 4 gives frame 5 a
    // shift of 4, record 5 gives frame 6 a shift of 6).
    plat::ArchiveArray uneven;
    for (int k = 0; k < 10; ++k) {
        plat::ArchiveDictionary item;
        item.emplace_back(plat::ArchiveValue("processed"), plat::ArchiveValue(true));
        item.emplace_back(plat::ArchiveValue("translation"), plat::ArchiveValue(k == 5 ? "{12, 0}" : "{8, 0}"));
        uneven.emplace_back(std::move(item));
    }
    stabilizer.setStabFrameDataWithDictionary(frameData(std::move(uneven)));
    EXPECT_NEAR(stabilizer.stabilizationAffineTransformAtTime(t, image.extent()).tx, -4, 1e-5);
    EXPECT_NEAR(stabilizer.stabilizationAffineTransformAtTime(
                    ex_time_value_add(t, ex_time_value_make(50, 1)), image.extent()).tx,
                -5, 1e-5);
}

// Manual mode: the enabled probes of a shaky movie are held where they were at its start.
TEST_F(StabilizerTest, ManualModeHoldsTheProbesStill) {
    constexpr int kFrames = 16;
    auto tracker = std::make_shared<MCMovieTracker>();
    tracker->setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
    std::string error;
    auto movie = plat::Movie::open(
        textureMovie("stab_shaky.mov",
                     "rotate=a='0.03*sin(n*0.9)',crop=320:240:x='200+6*sin(n*1.3)':y='160+5*cos(n*0.7)'", kFrames),
        &error);
    ASSERT_TRUE(movie) << error;
    tracker->setMovie(movie);
    auto timebase = tracker->movieTimebase();
    tracker->movieParser()->setCurrentTime(timebase->timeAtIndex(0));
    // Off the centre (160, 120): the fit turns about (160, 65).
    auto a = tracker->addProbe({80, 60}, timebase->timeAtIndex(0));
    auto b = tracker->addProbe({240, 70}, timebase->timeAtIndex(0));
    tracker->trackProbes();
    ASSERT_EQ(tracker->trackingStatus(), MCTrackingSucceeded);

    MCMovieStabilizer stabilizer;
    stabilizer.setMovieParser(tracker->movieParser());
    stabilizer.setTracker(tracker);
    ASSERT_EQ(stabilizer.probeAnchors().size(), 2u);
    EXPECT_TRUE(stabilizer.probeAnchors()[0].enabled && stabilizer.probeAnchors()[1].enabled);
    stabilizer.setStabilizationMode(MCStabilizationManual);
    stabilizer.setStabilizeS(true);
    const plat::Rect extent{0, 0, 320, 240};
    double worst = 0;
    for (int k = 0; k < kFrames; ++k) {
        plat::AffineTransform m = stabilizer.stabilizationAffineTransformAtTime(timebase->timeAtIndex(k), extent);
        for (const auto& probe : {a, b}) {
            MCPoint now = probe->trackedPositionAtTimeIndex(uint32_t(k));
            MCPoint start = probe->trackedPositionAtTimeIndex(0);
            plat::Point held = m.apply(plat::Point{now.x, now.y});
            worst = std::max(worst, std::hypot(held.x - start.x, held.y - start.y));
        }
    }
    EXPECT_LT(worst, 0.5);
    // Only enabled anchors take part: with one left, its probe alone is held (no turn).
    stabilizer.setProbeAnchorEnabled(1, false);
    for (int k : {5, 11}) {
        plat::AffineTransform m = stabilizer.stabilizationAffineTransformAtTime(timebase->timeAtIndex(k), extent);
        MCPoint now = a->trackedPositionAtTimeIndex(uint32_t(k)), start = a->trackedPositionAtTimeIndex(0);
        plat::Point held = m.apply(plat::Point{now.x, now.y});
        EXPECT_NEAR(held.x, start.x, 0.01);
        EXPECT_NEAR(held.y, start.y, 0.01);
    }
    // No enabled anchor: no transform (scale 0 means no scaling; 1.0 without the scale switch).
    stabilizer.setProbeAnchorEnabled(0, false);
    MCAffineTransform none = stabilizer.manualStabilizeTransformAtTimeIndex(7, 15);
    EXPECT_EQ(none.translation[0], 0);
    EXPECT_EQ(none.rotation, 0);
    EXPECT_EQ(none.scale, 0);
    EXPECT_EQ(stabilizer.manualStabilizeTransformAtTimeIndex(7, 7).scale, 1.0);
    EXPECT_TRUE(stabilizer.stabilizationAffineTransformAtTime(timebase->timeAtIndex(7), extent).isIdentity());
    // Anchors follow the tracker's probes: a removed probe loses its anchor, a new one is enabled.
    tracker->removeObjectFromProbesAtIndex(0);
    tracker->movieParser()->setCurrentTime(timebase->timeAtIndex(3));
    tracker->addProbe({100, 100}, timebase->timeAtIndex(3));
    ASSERT_EQ(stabilizer.probeAnchors().size(), 2u);
    EXPECT_EQ(stabilizer.probeAnchors()[0].probe, b);
    EXPECT_FALSE(stabilizer.probeAnchors()[0].enabled);
    EXPECT_TRUE(stabilizer.probeAnchors()[1].enabled);
}

// One frame, two frames, a stop part way with a second analysis after it.
TEST_F(StabilizerTest, ShortMoviesStopsAndASecondAnalysis) {
    {
        MCMovieStabilizer one;
        one.setMovieParser(parserOf(plainMovie(1)));
        ASSERT_TRUE(analyse(one));
        EXPECT_EQ(one.recordCount(), 1u);
        EXPECT_FALSE(one.frameData()[0].processed.load());
        EXPECT_EQ(one.progress(), 0.0);
        EXPECT_FALSE(one.preprocessingComplete());
    }
    {
        MCMovieStabilizer two;
        two.setMovieParser(parserOf(plainMovie(2)));
        ASSERT_TRUE(analyse(two));
        EXPECT_EQ(two.progress(), 0.5);
        EXPECT_TRUE(two.frameData()[0].processed.load());
        EXPECT_TRUE(two.preprocessingComplete());
    }
    MCMovieStabilizer stabilizer;
    auto parser = parserOf(textureMovie("stab_still_100.mov", "crop=160:120:x=200:y=160", 100));
    stabilizer.setMovieParser(parser);
    // Earlier content of every record: (7, 7), not analysed.
    stabilizer.setStabFrameDataWithDictionary(records(100, 7, 7, 0, false));
    QObject::connect(&stabilizer, &MCMovieStabilizer::progressChanged, [&] {
        if (stabilizer.progress() >= 0.05) stabilizer.setShouldStopProcessing(true);
    });
    ASSERT_TRUE(analyse(stabilizer, [&] { EXPECT_FALSE(stabilizer.isProcessing()); }));
    EXPECT_FALSE(stabilizer.isAnalysisThreadRunning());
    size_t analysed = 0;
    for (size_t k = 0; k < 100; ++k) {
        const StabFrameData& r = stabilizer.frameData()[k];
        if (r.processed.load()) {
            ++analysed;
            EXPECT_EQ(r.translation, (MCPoint{0, 0})) << k;
        } else {
            EXPECT_EQ(r.translation, (MCPoint{7, 7})) << k;  // not reached: kept
        }
    }
    EXPECT_GE(analysed, 5u);
    EXPECT_LT(analysed, 60u);
    EXPECT_FALSE(stabilizer.preprocessingComplete());
    auto zones = stabilizer.trackedZones()->timeRangesForValue(true);
    ASSERT_FALSE(zones.empty());
    EXPECT_EQ(ex_time_value_compare(zones.back()->end(), parser->movieTimebase()->timeAtIndex(uint32_t(analysed))), 0);
    // The stop flag holds until the next analysis, which goes through.
    QObject::disconnect(&stabilizer, &MCMovieStabilizer::progressChanged, nullptr, nullptr);
    ASSERT_TRUE(analyse(stabilizer));
    EXPECT_TRUE(stabilizer.preprocessingComplete());
    // Without a movie the analysis is refused at once.
    MCMovieStabilizer empty;
    EXPECT_THROW(empty.processMovie(), EXException);
    EXPECT_FALSE(empty.isProcessing());
}

// Every setting and record survives the archive, the probe anchors keep their probes; a
// missing softness keeps 30, damaged frame data is refused with a reason.
TEST_F(StabilizerTest, ArchiveRoundTrip) {
    auto tracker = std::make_shared<MCMovieTracker>();
    auto parser = parserOf(plainMovie(10));
    tracker->setLoadedTimebase(parser->movieTimebase());
    auto probe = std::make_shared<MCMovieProbe>();
    tracker->insertObject_inProbesAtIndex(probe, 0);
    auto stabilizer = std::make_shared<MCMovieStabilizer>();
    stabilizer->setTracker(tracker);
    stabilizer->setProbeAnchorEnabled(0, false);
    stabilizer->setStabilized(true);
    stabilizer->setStabilizeX(false);
    stabilizer->setStabilizeS(true);
    stabilizer->setSoftness(12.5);
    stabilizer->setAutoScale(1.1);
    stabilizer->setBorderMode(MCStabilizerBorderMirror);
    stabilizer->setStabilizationMode(MCStabilizationManual);
    stabilizer->setStabFrameDataWithDictionary(records(10, 1.25f, -3.5f, 0.0123f));
    auto bytes = plat::KeyedArchiver::archivedData(plat::ArchiveArray{plat::CodablePtr(tracker), plat::CodablePtr(stabilizer)});
    auto decoded = plat::KeyedUnarchiver::unarchivedValue(bytes);
    ASSERT_TRUE(decoded.array() && decoded.array()->size() == 2);
    auto tracker2 = (*decoded.array())[0].objectAs<MCMovieTracker>();
    auto copy = (*decoded.array())[1].objectAs<MCMovieStabilizer>();
    ASSERT_TRUE(tracker2 && copy);
    EXPECT_TRUE(copy->stabilized());
    EXPECT_FALSE(copy->stabilizeX());
    EXPECT_TRUE(copy->stabilizeY() && copy->stabilizeR() && copy->stabilizeS());
    EXPECT_EQ(copy->softness(), 12.5);
    EXPECT_EQ(copy->autoScale(), 1.1);
    EXPECT_EQ(copy->borderMode(), uint32_t(MCStabilizerBorderMirror));
    EXPECT_EQ(copy->stabilizationMode(), uint32_t(MCStabilizationManual));
    ASSERT_EQ(copy->recordCount(), 10u);
    for (size_t k = 0; k < 10; ++k) {
        EXPECT_TRUE(copy->frameData()[k].processed.load());
        EXPECT_EQ(copy->frameData()[k].translation, (MCPoint{1.25f, -3.5f}));
        EXPECT_EQ(copy->frameData()[k].rotation, 0.0123f);
    }
    ASSERT_EQ(copy->probeAnchors().size(), 1u);
    EXPECT_EQ(copy->probeAnchors()[0].probe, tracker2->probes()[0]);
    EXPECT_FALSE(copy->probeAnchors()[0].enabled);
    copy->setTracker(tracker2);  // as the document wires it: the anchor stays as it was
    EXPECT_FALSE(copy->probeAnchors()[0].enabled);

    // An archive without softness or auto scale keeps the defaults (30 and 1).
    struct Bare : plat::Codable {
        std::string archiveClassName() const override { return "MCMovieStabilizer"; }
        void encodeWithCoder(plat::KeyedArchiver& coder) const override {
            coder.encodeBool(true, "MCMovieStabilizer_stabilizeX");
        }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    auto bare = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(plat::CodablePtr(std::make_shared<Bare>())))
                    .objectAs<MCMovieStabilizer>();
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->softness(), 30.0);
    EXPECT_EQ(bare->autoScale(), 1.0);

    // Frame data: a count that differs from the movie's, or a damaged record, is refused with
    // its reason and changes nothing.
    struct Bad {
        plat::ArchiveValue value;
        size_t expected;
        const char* reason;
    } bad[] = {
        {records(12, 0, 0, 0), 10, "The stabilisation data holds 12 records, the movie has 10 frames"},
        {plat::ArchiveValue(plat::ArchiveDictionary{}), 0, ""},
        {frameData(plat::ArchiveArray{plat::ArchiveDictionary{}, plat::ArchiveValue("no record")}), 0,
         "The stabilisation data's record 1 is not a dictionary"},
        {frameData(plat::ArchiveArray{plat::ArchiveDictionary{{plat::ArchiveValue("translation"), plat::ArchiveValue("{1, x}")}}}),
         0, "The stabilisation data's record 0 has no translation of the form {x, y}"},
    };
    for (const Bad& b : bad) {
        try {
            copy->setStabFrameDataWithDictionary(b.value, b.expected);
            ADD_FAILURE() << "accepted: " << b.reason;
        } catch (const EXException& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
            EXPECT_EQ(e.reason(), b.reason);
        }
        EXPECT_EQ(copy->recordCount(), 10u);
    }
}
