#include "Sources/MCMovieSpeedWarper.h"

#include "Ostrel/EXNotifier.h"
#include "Sources/MCMovieParser.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace {

EXTime sec(double s) { return EXTime(ex_time_value_from_seconds(1000, s)); }
double seconds(EXTimeValue t) { return ex_time_value_to_seconds(t); }
EXTimeValue at(double s, int32_t scale = 10000) { return ex_time_value_from_seconds(scale, s); }

// Without a frame source the map covers 0 to 60 s.
struct Warper {
    MCMovieSpeedWarper w;
    EXKeyFramedChannel& curve() { return *w.logSpeedChannel(); }
    int32_t scale() const { return int32_t(w.outputTimeScale()); }
    double out(double in) { return seconds(w.outputTimeForInputTime(at(in, scale()))); }
    double in(double out) { return seconds(w.inputTimeForOutputTime(at(out, scale()))); }
    double duration() { return seconds(w.outputDuration()); }
};

}  // namespace

TEST(SpeedWarper, CurvesGiveTheExpectedMap) {
    Warper w;
    EXPECT_EQ(w.curve().name(), "speed");
    EXPECT_EQ(w.curve().keyFrameChannelMode(), kEXKeyFramedChannelLinear);
    EXPECT_TRUE(w.w.parabolas().empty());
    EXPECT_EQ(w.out(12.5), 12.5);  // before the first rebuild both maps are the identity

    w.w.updateSpeedWarp();
    ASSERT_EQ(w.w.parabolas().size(), 1u);
    EXPECT_DOUBLE_EQ(w.duration(), 60);
    EXPECT_DOUBLE_EQ(w.out(12.5), 12.5);

    // Half speed everywhere (a single key: the channel is -1 at both ends): twice as long.
    w.curve().setValue_forKeyframe(-1, sec(30));
    ASSERT_EQ(w.w.parabolas().size(), 2u);
    EXPECT_DOUBLE_EQ(w.duration(), 120);
    EXPECT_DOUBLE_EQ(w.out(45), 90);
    EXPECT_DOUBLE_EQ(w.in(90), 45);

    // Speeds 1/2 and 2 at the ends of a span: output still rises, the inverse finds the input.
    w.curve().setValue_forKeyframe(1, sec(60));
    const Parabola& p = w.w.parabolas().back();
    EXPECT_LT(p.a, 0);
    EXPECT_DOUBLE_EQ(p.out1 - p.out0, 30 * (2 + 0.5) / 2);
    for (double x : {31.0, 40.0, 50.0, 59.9}) {
        EXPECT_GT(w.out(x + 0.01), w.out(x));
        EXPECT_NEAR(w.in(w.out(x)), x, 2e-4);  // two truncations to 1/10000 s at speed <= 2
    }
    // Beyond the spans both maps run at speed 1.
    EXPECT_DOUBLE_EQ(w.out(70), 70 - 60 + w.duration());
    EXPECT_DOUBLE_EQ(w.in(w.duration() + 10), 70);
    EXPECT_DOUBLE_EQ(w.out(-3), -3);
    EXPECT_DOUBLE_EQ(w.in(-3), -3);
    EXPECT_NEAR(w.w.speedAtOutputTime(at(w.duration())), 2.0, 1e-6);
}

TEST(SpeedWarper, KeysOutsideTheMovieMakeNoSpans) {
    Warper w;
    w.w.updateSpeedWarp();
    // A key before the start (and one exactly at it) must not shift output 0 away from the
    // start: the first frame is not frozen.
    w.curve().setValue_forKeyframe(-1, sec(-1));
    w.curve().setValue_forKeyframe(-1, sec(0));
    w.curve().setValue_forKeyframe(0, sec(30));
    EXPECT_DOUBLE_EQ(w.w.parabolas().front().t0, 0);
    EXPECT_DOUBLE_EQ(w.out(0), 0);
    EXPECT_DOUBLE_EQ(w.out(30), 30 * (2 + 1) / 2.0);

    // A key after the end must not end the map at the last inner key: the closing span runs to
    // the end with the curve's value there (-1 halfway from 0 at 30 s to -2 at 90 s).
    w.curve().setValue_forKeyframe(-2, sec(90));
    EXPECT_DOUBLE_EQ(w.w.parabolas().back().t1, 60);
    EXPECT_DOUBLE_EQ(w.duration(), 45 + 30 * (1 + 2) / 2.0);
    // A key exactly at the end closes the last span there.
    w.curve().setValue_forKeyframe(-2, sec(60));
    EXPECT_DOUBLE_EQ(w.w.parabolas().back().t1, 60);
    EXPECT_EQ(w.w.parabolas().size(), 2u);
}

TEST(SpeedWarper, UndefinedAndInfiniteTimesPassThrough) {
    Warper w;
    w.curve().setValue_forKeyframe(-1, sec(10));
    for (EXTimeValue t : {ex_time_value_undefined(), ex_time_value_positive_infinity(),
                          ex_time_value_negative_infinity(), EXTimeValue{5, 0, kEXTimeValueFinite}}) {
        const EXTimeValue o = w.w.outputTimeForInputTime(t), i = w.w.inputTimeForOutputTime(t);
        EXPECT_EQ(o.special, t.special);
        EXPECT_EQ(o.timeValue, t.timeValue);
        EXPECT_EQ(i.special, t.special);
        EXPECT_EQ(i.timeValue, t.timeValue);
    }
    EXPECT_EQ(seconds(w.w.outputTimeForInputTime(ex_time_value_zero())), 0);

    // A damaged curve (a NaN or absurd log speed, as a broken file may hold) still gives a
    // finite map that rises with input time.
    Warper d;
    d.w.updateSpeedWarp();
    d.curve().setValue_forKeyframe(NAN, sec(20));
    d.curve().setValue_forKeyframe(1000, sec(40));
    EXPECT_TRUE(std::isfinite(d.duration()));
    EXPECT_GT(d.out(35), d.out(25));
    EXPECT_NEAR(d.in(d.out(25)), 25, 1e-3);

    // A span without length divides by nothing.
    Parabola p{};
    p.t0 = p.t1 = 5;
    p.r0 = p.r1 = 2;
    p.out0 = 3;
    mc_parabola_fit(&p);
    EXPECT_EQ(p.out1, 3);
    EXPECT_TRUE(std::isfinite(p.a) && std::isfinite(p.b) && std::isfinite(p.c));
    EXPECT_EQ(mc_parabola_input_for_output(p, 3.5), 5);
}

TEST(SpeedWarper, InverseIsExactForNearlyEqualRates) {
    // An hour-long span whose rates differ in the twelfth digit: the textbook root
    // (sqrt(d) - b) / 2a cancels to garbage here.
    Parabola p{};
    p.t0 = 0;
    p.t1 = 3600;
    p.r0 = 2.0;
    p.r1 = 2.0 * (1 + 1e-12);
    p.out0 = 0;
    mc_parabola_fit(&p);
    for (double x : {0.001, 17.25, 1800.0, 3599.999}) {
        const double out = mc_parabola_output_for_input(p, x);
        EXPECT_NEAR(mc_parabola_input_for_output(p, out), x, 1e-9) << x;
    }
}

TEST(SpeedWarper, RandomCurvesRoundTrip) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> time(-5, 65), logSpeed(-5, 5), where(0, 60);
    for (int curve = 0; curve < 20; ++curve) {
        Warper w;
        w.w.setOutputTimeScale(10000000);  // fine enough to see the map's own error
        w.w.updateSpeedWarp();
        const int keys = 1 + curve * 3;
        for (int k = 0; k < keys; ++k)
            w.curve().setValue_forKeyframe(float(logSpeed(rng)), sec(time(rng)));
        for (int i = 0; i < 200; ++i) {
            const double x = where(rng);
            EXPECT_NEAR(w.in(w.out(x)), x, 1e-4) << "curve " << curve << " at " << x;
        }
        // Strictly increasing output along the spans.
        for (const Parabola& p : w.w.parabolas())
            EXPECT_GT(p.out1, p.out0);
    }
}

TEST(SpeedWarper, OutputDurationIsAnnouncedOncePerEdit) {
    Warper w;
    w.w.updateSpeedWarp();
    std::vector<std::pair<char, double>> seen;
    QObject::connect(&w.w, &MCMovieSpeedWarper::outputDurationAboutToChange,
                     [&] { seen.push_back({'w', w.duration()}); });
    QObject::connect(&w.w, &MCMovieSpeedWarper::outputDurationChanged,
                     [&] { seen.push_back({'d', w.duration()}); });

    w.curve().setValue_forKeyframe(-1, sec(30));
    const std::vector<std::pair<char, double>> first = {{'w', 60}, {'d', 120}};
    EXPECT_EQ(seen, first);
    seen.clear();
    w.curve().removeValueForKeyframe(sec(30));
    const std::vector<std::pair<char, double>> second = {{'w', 120}, {'d', 60}};
    EXPECT_EQ(seen, second);

    // Edits made of several key changes are still one announcement each.
    auto pasted = std::make_shared<EXKeyFramedChannel>("clipboard");
    pasted->setValue_forKeyframe(-1, sec(10));
    pasted->setValue_forKeyframe(-1, sec(20));
    pasted->setValue_forKeyframe(-1, sec(50));
    EXKeyFramedChannel& curve = w.curve();
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"paste", [&] { curve.setValuesFromKeyFramedChannel(pasted.get()); }},
        {"remove two keys", [&] { curve.removeValuesForKeyframes({EXTime::timeWithSeconds(10), EXTime::timeWithSeconds(50)}); }},
        {"template", [&] { curve.setFromTemplate("Accelerate"); }},
        {"remove all", [&] { curve.removeAllKeyframes(); }},
        {"add", [&] { curve.setValue_forKeyframe(1, sec(40)); }},
        {"drag start and first step", [&] {
             curve.startManipulating();
             curve.setNotifiesChanges(false);
             curve.removeValuesForKeyframes({EXTime::timeWithSeconds(40)});
             curve.setValues({1}, {TDHermiteParam{}}, {EXTime::timeWithSeconds(45)});
             curve.setNotifiesChanges(true);
             curve.didChange();
         }},
        {"drag end", [&] { curve.stopManipulating(); }},
    };
    for (const auto& [what, edit] : edits) {
        seen.clear();
        edit();
        ASSERT_EQ(seen.size(), 2u) << what;
        EXPECT_EQ(seen[0].first, 'w') << what;
        EXPECT_EQ(seen[1].first, 'd') << what;
    }
    // The warper owns its curve; standing alone it has no undo manager to record on.
    EXPECT_EQ(curve.owner(), static_cast<EXChannelOwner*>(&w.w));
    EXPECT_FALSE(curve.undoManager());

    // Another channel's edits are not this warper's.
    seen.clear();
    EXKeyFramedChannel other("other");
    other.setValue_forKeyframe(1, sec(1));
    EXPECT_TRUE(seen.empty());

    // A replaced curve is no longer observed; the new one is.
    auto old = w.w.logSpeedChannel();
    w.w.setLogSpeedChannel(std::make_shared<EXKeyFramedChannel>("speed"));
    old->setValue_forKeyframe(3, sec(3));
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(old->owner());
    EXPECT_EQ(w.w.logSpeedChannel()->owner(), static_cast<EXChannelOwner*>(&w.w));
    w.w.logSpeedChannel()->setValue_forKeyframe(1, sec(10));
    EXPECT_EQ(seen.size(), 2u);
    w.w.prepareForDeallocation();
    w.w.logSpeedChannel()->setValue_forKeyframe(1, sec(20));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SpeedWarper, ArchiveRoundTrip) {
    auto w = std::make_shared<MCMovieSpeedWarper>();
    w->setOutputTimeScale(600);
    w->logSpeedChannel()->setValue_forKeyframe(-1, sec(5));
    w->logSpeedChannel()->setValue_forKeyframe(0.5f, sec(8));
    const auto bytes = plat::KeyedArchiver::archivedData(w);
    const auto d = plat::KeyedUnarchiver::unarchivedValue(bytes).objectAs<MCMovieSpeedWarper>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->outputTimeScale(), 600u);
    ASSERT_EQ(d->logSpeedChannel()->keyframeCount(), 2u);
    EXPECT_EQ(d->logSpeedChannel()->name(), "speed");
    EXPECT_EQ(d->logSpeedChannel()->keyFrameChannelMode(), kEXKeyFramedChannelLinear);
    EXPECT_EQ(d->logSpeedChannel()->valueForKeyframe(sec(8)), 0.5f);
    EXPECT_TRUE(d->parabolas().empty());  // rebuilt once a frame source is set

    // The decoded warper observes the decoded curve.
    int announced = 0;
    QObject::connect(d.get(), &MCMovieSpeedWarper::outputDurationChanged, [&] { ++announced; });
    d->logSpeedChannel()->setValue_forKeyframe(0, sec(1));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(d->outputDuration().timeScale, 600);
}

TEST(SpeedWarper, FollowsTheMovieOfItsFrameSource) {
    // 101 frames at 10 fps: the frame source's movie runs from the first frame at 0 s to the
    // last frame at 10 s.
    auto movie = plat::Movie::open(tarvix_test::ffmpegFixture(
        "speedwarp-101-frames.mov", "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 101 -c:v libx264 -pix_fmt yuv420p"));
    ASSERT_TRUE(movie);
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    ASSERT_DOUBLE_EQ(seconds(parser->startTime()), 0);
    ASSERT_DOUBLE_EQ(seconds(parser->endTime()), 10);

    Warper w;
    w.w.setMovieParser(parser);  // a new frame source rebuilds the map
    ASSERT_EQ(w.w.parabolas().size(), 1u);
    EXPECT_DOUBLE_EQ(w.duration(), 10);
    EXPECT_DOUBLE_EQ(w.out(4.5), 4.5);

    // A constant log2 speed of -1 (one key in the middle) doubles the output.
    w.curve().setValue_forKeyframe(-1, sec(5));
    EXPECT_DOUBLE_EQ(w.duration(), 20);
    EXPECT_DOUBLE_EQ(w.in(9), 4.5);

    // The document's call after the movie changed: a shorter movie, a shorter map.
    parser->setMovie(plat::Movie::open(tarvix_test::ffmpegFixture(
        "speedwarp-41-frames.mov", "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 41 -c:v libx264 -pix_fmt yuv420p")));
    w.w.updateSpeedWarp();
    EXPECT_DOUBLE_EQ(w.duration(), 8);

    // A one-frame movie has no extent to warp: no spans, the movie's own duration, identity
    // maps (not the 60 s used when there is no movie at all).
    parser->setMovie(plat::Movie::open(tarvix_test::ffmpegFixture(
        "speedwarp-1-frame.mov", "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 1 -c:v libx264 -pix_fmt yuv420p")));
    w.w.updateSpeedWarp();
    EXPECT_TRUE(w.w.parabolas().empty());
    EXPECT_EQ(ex_time_value_compare(w.w.outputDuration(), parser->duration()), 0);
    EXPECT_DOUBLE_EQ(w.out(0.05), 0.05);
}

// Output times are counted from the exact input times, not cut from seconds: at speed 1 every
// millisecond maps to itself (0.043 s is 429.99.. ten-thousandths in seconds), however many spans
// the curve's keys make, and at half speed the movie's end lies exactly twice as late, in the
// ticks of the movie's own frame rate and at the map's 1/10000 s; its last frame, from the map's
// end on, lasts twice its own duration too.
TEST(SpeedWarper, TimesAreExactNotCutFromSeconds) {
    Warper w;
    w.w.updateSpeedWarp();
    std::mt19937 rng(3);
    for (int keys : {0, 50}) {
        // Keys at speed 1 on odd milliseconds cut the map into spans that change nothing.
        for (int k = 0; k < keys; ++k) w.curve().setValue_forKeyframe(0, EXTime(ex_time_value_make(1000, 1 + rng() % 1999)));
        for (int64_t ms = 0; ms <= 2000; ++ms) {
            const EXTimeValue out = w.w.outputTimeForInputTime(ex_time_value_make(1000, ms));
            ASSERT_EQ(out.timeScale, 10000);
            ASSERT_EQ(out.timeValue, ms * 10) << ms << " ms, " << w.w.parabolas().size() << " spans";
        }
    }

    // Curves of some 70 keys at speeds 1/4 to 4, on a grid of 1/1024 s with spans of 1/8 to 2 s
    // (powers of two, so that every share of a span is exact): the map's arithmetic is then
    // exact, and every time of the grid maps to the exact integral of the rate, truncated to the
    // output scale; after an edit of the curve and after a change of the output scale too.
    for (int curve = 0; curve < 3; ++curve) {
        SCOPED_TRACE("curve " + std::to_string(curve));
        constexpr int64_t kGrid = 1024, kEnd = 60 * kGrid;  // the map covers 0 to 60 s
        std::vector<int64_t> keys;  // in 1/1024 s
        for (int64_t at = 0; at < kEnd;) {
            int64_t length = int64_t(128) << (rng() % 5);
            while (at + length > kEnd) length /= 2;
            keys.push_back(at += length);
        }
        keys.pop_back();  // the end
        std::vector<int64_t> quarters;  // each key's rate in quarters: log2 speeds -2 to 2
        Warper w;
        w.w.updateSpeedWarp();
        auto setKey = [&](size_t k, int logSpeed) {
            quarters.resize(keys.size());
            quarters[k] = int64_t(1) << (2 - logSpeed);
            w.curve().setValue_forKeyframe(float(logSpeed), EXTime(ex_time_value_make(int32_t(kGrid), keys[k])));
        };
        for (size_t k = 0; k < keys.size(); ++k) setKey(k, int(rng() % 5) - 2);
        ASSERT_EQ(w.w.parabolas().size(), keys.size() + 1);
        // Output seconds times 2^24 at input x (1/1024 s), summed span by span in integers.
        auto exact = [&](int64_t x) {
            __int128 sum = 0;
            int64_t from = 0;
            for (size_t k = 0; k <= keys.size(); ++k) {
                const int64_t to = k < keys.size() ? keys[k] : kEnd;
                const int64_t q0 = quarters[k ? k - 1 : 0], q1 = quarters[k < keys.size() ? k : k - 1];
                const int64_t u = std::min(x, to) - from, length = to - from;
                if (u <= 0) break;
                sum += __int128(u) * q0 * 4096 + __int128(q1 - q0) * u * u * 2048 / length;
                from = to;
            }
            return sum + (x > kEnd ? __int128(x - kEnd) * 16384 : 0);  // speed 1 past the end
        };
        auto check = [&](const char* when) {
            const int32_t scale = w.scale();
            for (int64_t x = 0; x <= kEnd + 2 * kGrid; ++x) {
                const EXTimeValue out = w.w.outputTimeForInputTime(ex_time_value_make(int32_t(kGrid), x));
                ASSERT_EQ(out.timeValue, int64_t(exact(x) * scale >> 24)) << when << ", input " << x << "/1024 s";
            }
        };
        check("built");
        setKey(keys.size() / 2, quarters[keys.size() / 2] == 4 ? 1 : 0);
        check("edited");
        w.w.setOutputTimeScale(705600000);
        check("at a finer scale");
    }

    struct Case {
        const char* name;
        const char* file;
        std::string arguments;
        int32_t scale;  // the output's ticks: those of one frame at the movie's rate
    } cases[] = {
        {"23.976", "warp-end-23976.mov", "-f lavfi -i testsrc2=size=64x48:rate=24000/1001 -frames:v 30 -c:v libx264 -pix_fmt yuv420p", 24000},
        {"29.97", "warp-end-2997.mov", "-f lavfi -i testsrc2=size=64x48:rate=30000/1001 -frames:v 30 -c:v libx264 -pix_fmt yuv420p", 30000},
        {"25", "warp-end-25.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -c:v libx264 -pix_fmt yuv420p", 600},
        {"59.94", "warp-end-5994.mov", "-f lavfi -i testsrc2=size=64x48:rate=60000/1001 -frames:v 30 -c:v libx264 -pix_fmt yuv420p", 60000},
        {"2997/125 in an AVI", "warp-end-2997-125.avi", "-f lavfi -i testsrc2=size=64x48:rate=2997/125 -frames:v 30 -c:v mpeg4 -f avi", 599400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto movie = plat::Movie::open(tarvix_test::ffmpegFixture(c.file, c.arguments));
        ASSERT_TRUE(movie);
        auto parser = std::make_shared<MCMovieParser>();
        parser->setMovie(movie);
        Warper h;
        h.w.setMovieParser(parser);
        h.curve().setValue_forKeyframe(-1, sec(0.5));
        // Twice the movie, in its own ticks: a whole number of output frames.
        const __int128 end = __int128(2) * movie->duration() * c.scale;
        ASSERT_EQ(end % movie->timeScale(), 0);
        const EXTimeValue movieEnd = h.w.outputEndOfMovie(c.scale);
        EXPECT_EQ(movieEnd.timeScale, c.scale);
        EXPECT_EQ(movieEnd.timeValue, int64_t(end / movie->timeScale()));
        // The map's end, the last frame's start, at 1/10000 s (truncated, here exact).
        const EXTimeValue lastFrame = parser->endTime();
        const __int128 mapEnd = __int128(2) * lastFrame.timeValue * 10000;
        EXPECT_EQ(h.w.outputDuration().timeValue, int64_t(mapEnd / lastFrame.timeScale));
        EXPECT_EQ(h.w.outputTimeForInputTime(lastFrame).timeValue, int64_t(mapEnd / lastFrame.timeScale));
    }
}
