#include "Sources/MCMovieAudioRenderer.h"

#include "Ostrel/EXMovieBuilder2.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/EXException.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"
#include "platform/WritableMovie.h"

#include "ClickOnsets.h"
#include "SoundTestSupport.h"
#include "EventWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <sstream>

namespace {

using sound_test::decodedSound;
using sound_test::pitch;

double seconds(const EXTime& t) { return ex_time_value_to_seconds(t.timeValue()); }
EXTime sec(double s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

// 3 s of a 440 Hz tone (mono, 44100 Hz, AAC) under 25 fps pictures.
std::string toneMovie() {
    return tarvix_test::ffmpegFixture(
        "tone-440.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
        "-t 3 -c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 128k");
}

struct Delegate : MCMovieAudioRendererDelegate {
    int calls = 0;
    int status = 0;
    void audioRendererDidFinishRendering(MCMovieAudioRenderer*, int s) override {
        ++calls;
        status = s;
    }
};

// Runs the main loop until the delegate was told; false (the test failed) when it never was.
bool waitFor(const Delegate& delegate, const std::source_location& where = std::source_location::current()) {
    return tarvix_test::waitForEvents("the renderer to tell its delegate", [&] { return delegate.calls > 0; },
                                      [] { return std::string("the delegate not told"); }, tarvix_test::kStateWait, where);
}

struct SoundStream {
    std::string codec;
    int channels = 0;
    int sampleRate = 0;
    int videoStreams = 0;
};

SoundStream probe(const std::string& path) {
    std::string out;
    tarvix_test::run("ffprobe -v error -show_entries stream=codec_type,codec_name,channels,sample_rate "
                     "-of compact=p=0:nk=1 '" + path + "'", &out);
    SoundStream s;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("|video") != std::string::npos) ++s.videoStreams;
        if (line.find("|audio") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string rate, channels, type;
        std::getline(fields, s.codec, '|');
        std::getline(fields, type, '|');
        std::getline(fields, rate, '|');
        std::getline(fields, channels, '|');
        s.sampleRate = std::atoi(rate.c_str());
        s.channels = std::atoi(channels.c_str());
    }
    return s;
}

// A finished movie holding a few pictures, as the export leaves it before the sound.
std::shared_ptr<plat::WritableMovie> pictureMovie(const std::string& path) {
    std::shared_ptr<plat::WritableMovie> movie = plat::WritableMovie::create(path);
    EXMovieBuilder2 builder;
    builder.beginWithWritableMovie(movie, 64, 48, 600);
    for (int k = 0; k < 5; ++k) builder.appendImage(plat::PixelBuffer::create(64, 48), 24);
    EXPECT_TRUE(builder.endMovie());
    return movie;
}

// Exports the renderer's sound into a new movie at `path` and waits for the end.
void exportInto(MCMovieAudioRenderer& r, const std::string& path) {
    Delegate delegate;
    r.setDelegate(&delegate);
    ASSERT_EQ(r.renderAudioToMovie(plat::WritableMovie::create(path)), 0);
    waitFor(delegate);
    r.setDelegate(nullptr);
}

// Seconds of the first sample louder than 0.1.
double onset(const std::vector<float>& s) {
    for (size_t k = 0; k < s.size(); ++k)
        if (std::fabs(s[k]) > 0.1f) return k / 44100.0;
    return -1;
}

}  // namespace

TEST(AudioRenderer, KeyFramesAndStretchPlan) {
    // Output times every 0.6 s, the last at the duration itself.
    MCAudioKeyFrames k = mc_audio_key_frames(1.0, [](EXTimeValue o) { return ex_time_value_multiply(o, 0.5); });
    ASSERT_EQ(k.targets.size(), 3u);
    const double targets[] = {0, 0.6, 1.0};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(seconds(k.targets[i]), targets[i]);
        EXPECT_DOUBLE_EQ(seconds(k.sources[i]), targets[i] / 2);
    }

    // Two key frames: ratio 2 and their sample frames.
    MCAudioStretchPlan plan = mc_audio_stretch_plan({sec(0), sec(10)}, {sec(0), sec(20)}, 44100);
    EXPECT_DOUBLE_EQ(plan.timeRatio, 2.0);
    EXPECT_EQ(plan.keyFrameMap, (std::map<size_t, size_t>{{0, 0}, {441000, 882000}}));
    // One key frame, or none, leaves the ratio at 1; keys before the start make no frame.
    EXPECT_DOUBLE_EQ(mc_audio_stretch_plan({sec(3)}, {sec(9)}, 48000).timeRatio, 1.0);
    EXPECT_EQ(mc_audio_stretch_plan({sec(-1), sec(1)}, {sec(0), sec(2)}, 1000).keyFrameMap,
              (std::map<size_t, size_t>{{1000, 2000}}));

    MCMovieAudioRenderer r;
    try {
        r.setSourcesTimes({sec(0)}, {});
        ADD_FAILURE() << "lists of different lengths were taken";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
        EXPECT_EQ(e.reason(), "must be of the same size");
    }

    // Over the speed warper at half speed: a key frame at the end of both maps (the start of
    // the last frame), and the last one at the movie's end, exactly where its slowed last
    // picture ends.
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(plat::Movie::open(toneMovie()));
    MCMovieSpeedWarper warper;
    warper.setMovieParser(parser);
    warper.logSpeedChannel()->setValue_forKeyframe(-1, sec(1));
    k = mc_audio_key_frames(warper);
    ASSERT_GE(k.targets.size(), 3u);
    EXPECT_NEAR(seconds(k.targets[k.targets.size() - 2]), 2 * 2.96, 1e-3);
    EXPECT_NEAR(seconds(k.sources[k.sources.size() - 2]), 2.96, 1e-3);
    EXPECT_EQ(ex_time_value_compare(k.sources.back().timeValue(), ex_time_value_make(1, 3)), 0);
    EXPECT_EQ(ex_time_value_compare(k.targets.back().timeValue(), ex_time_value_make(1, 6)), 0);
    EXPECT_NEAR(seconds(k.sources[1]), 0.3, 1e-3);
    // At 44100 samples per second the end is sample 132300 of the source, 264600 of the output.
    const MCAudioStretchPlan halfPlan = mc_audio_stretch_plan(k.sources, k.targets, 44100);
    EXPECT_EQ(halfPlan.keyFrameMap.rbegin()->first, 132300u);
    EXPECT_EQ(halfPlan.keyFrameMap.rbegin()->second, 264600u);
    EXPECT_DOUBLE_EQ(halfPlan.timeRatio, 2.0);
}

// The tone exported as the export does it; every row also tries a second export while the
// first runs.
TEST(AudioRenderer, ExportsTheToneIntoTheMovie) {
    struct Case {
        const char* name;
        bool halfSpeed;
        bool withPicture;   // the movie already holds its written pictures
        double partialOffset, partialDuration;  // a duration of 0: the whole sound
        double duration;
    } cases[] = {
        {"plain", false, false, 0, 0, 3.0},
        {"half-speed", true, true, 0, 0, 6.0},
        {"partial", false, true, 0.5, 1.0, 1.0},
    };
    const std::string source = toneMovie();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tarvix_test::scratchDir() + "/" + c.name + ".mov-temp";
        std::shared_ptr<plat::WritableMovie> movie =
            c.withPicture ? pictureMovie(path) : plat::WritableMovie::create(path);
        ASSERT_TRUE(movie);

        MCMovieAudioRenderer r;
        Delegate delegate;
        r.setDelegate(&delegate);
        r.setInputMovie(plat::Movie::open(source));
        r.setUsesTimeStretching(c.halfSpeed);
        MCMovieSpeedWarper warper;
        if (c.halfSpeed) {
            auto parser = std::make_shared<MCMovieParser>();
            parser->setMovie(r.inputMovie());
            warper.setMovieParser(parser);
            warper.logSpeedChannel()->setValue_forKeyframe(-1, sec(1));
            MCAudioKeyFrames k = mc_audio_key_frames(warper);
            r.setSourcesTimes(k.sources, k.targets);
        }
        r.setPartialOutput(c.partialDuration > 0);
        r.setPartialOffset(c.partialOffset);
        r.setPartialDuration(c.partialDuration);

        ASSERT_EQ(r.renderAudioToMovie(movie), 0);
        movie.reset();  // the renderer keeps the movie for as long as it needs it
        ASSERT_TRUE(r.isRendering());
        std::shared_ptr<plat::WritableMovie> other = plat::WritableMovie::create(path + "-other");
        EXPECT_EQ(r.renderAudioToMovie(other), MCAudioRendererBusy);
        waitFor(delegate);
        EXPECT_EQ(delegate.calls, 1);
        EXPECT_FALSE(r.isRendering());

        SoundStream s = probe(path);
        EXPECT_EQ(s.codec, "aac");
        EXPECT_EQ(s.channels, 2);
        EXPECT_EQ(s.sampleRate, 44100);
        EXPECT_EQ(s.videoStreams, c.withPicture ? 1 : 0);
        std::vector<float> sound = decodedSound(path);
        EXPECT_NEAR(sound.size() / 44100.0, c.duration, 4096 / 44100.0);
        EXPECT_NEAR(pitch(sound), 440, 2);
    }
}

TEST(AudioRenderer, RefusesMissingArguments) {
    MCMovieAudioRenderer r;
    Delegate delegate;
    r.setDelegate(&delegate);
    EXPECT_EQ(r.renderAudioToMovie(nullptr), MCAudioRendererParamErr);
    std::shared_ptr<plat::WritableMovie> movie = plat::WritableMovie::create(tarvix_test::scratchDir() + "/out.mov-temp");
    try {
        r.renderAudioToMovie(movie);
        ADD_FAILURE() << "an export without a source started";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
    }
    EXPECT_FALSE(r.isRendering());
    EXPECT_EQ(delegate.calls, 0);

    // A source without sound completes at once and tells the delegate once.
    r.setInputMovie(plat::Movie::open(tarvix_test::ffmpegFixture(
        "silent-movie.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v libx264 -pix_fmt yuv420p")));
    EXPECT_EQ(r.renderAudioToMovie(movie), MCAudioRendererParamErr);
    EXPECT_FALSE(r.isRendering());
    waitFor(delegate);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(delegate.calls, 1);
}

// The dialog's choice is kept for the next exports; cancelling keeps the settings in force.
TEST(AudioRenderer, KeepsTheChosenSettings) {
    MCMovieAudioRenderer r;
    Delegate delegate;
    r.setDelegate(&delegate);
    r.setInputMovie(plat::Movie::open(toneMovie()));
    r.setUsesTimeStretching(false);
    std::string shown;
    MCMovieAudioRenderer::setCompressionDialog([&shown](const std::string& current) -> std::optional<std::string> {
        shown = current;
        return "codec = aac\nbitrate = 64000\nchannels = 1\n";
    });
    EXPECT_EQ(r.requestCodec(), 0);
    EXPECT_NE(shown.find("channels = 2"), std::string::npos);  // the preset
    MCMovieAudioRenderer::setCompressionDialog([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(r.requestCodec(), MCAudioRendererUserCanceledErr);
    MCMovieAudioRenderer::setCompressionDialog({});
    EXPECT_NE(r.settingsData().find("channels = 1"), std::string::npos);

    const std::string path = tarvix_test::scratchDir() + "/mono.mov-temp";
    exportInto(r, path);
    EXPECT_EQ(probe(path).channels, 1);
}

// Exports the sound of a 3 s movie made once under `name` with the sound `expression` (an
// aevalsrc expression of t) along a speed curve with the given keys (input seconds, log2 of the
// speed); returns the decoded sound.  The warper holds the curve, for the times expected.
std::vector<float> exportAlongCurve(const std::string& name, const std::string& expression,
                                    const std::vector<std::pair<double, float>>& keys, MCMovieSpeedWarper& warper) {
    const std::string source = tarvix_test::ffmpegFixture(
        name + ".mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i aevalsrc='" + expression +
                           "':s=44100:d=3 -t 3 -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le");
    MCMovieAudioRenderer r;
    r.setInputMovie(plat::Movie::open(source));
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(r.inputMovie());
    warper.setMovieParser(parser);
    for (const auto& [at, logSpeed] : keys)
        warper.logSpeedChannel()->setValue_forKeyframe(logSpeed, sec(at));
    MCAudioKeyFrames k = mc_audio_key_frames(warper);
    r.setSourcesTimes(k.sources, k.targets);
    const std::string path = tarvix_test::scratchDir() + "/" + name + ".mov-temp";
    exportInto(r, path);
    return decodedSound(path);
}

// Along a speed curve that changes, a beep lands where the time map puts it, not where a
// uniform stretch of the whole sound would.
TEST(AudioRenderer, FollowsTheSpeedCurve) {
    MCMovieSpeedWarper warper;
    // Half speed up to 0.5 s, back to normal speed at 1.5 s.
    std::vector<float> sound = exportAlongCurve("beep-at-2s", "0.5*sin(2*PI*440*t)*between(t\\,2\\,2.2)",
                                                {{0.5, -1.0f}, {1.5, 0.0f}}, warper);
    const double expected = ex_time_value_to_seconds(warper.outputTimeForInputTime(ex_time_value_from_seconds(1000, 2.0)));
    ASSERT_NEAR(expected, 3.0, 1e-3);
    EXPECT_NEAR(onset(sound), expected, 0.02);
    EXPECT_NEAR(sound.size() / 44100.0, 3.0 + 1.0, 0.1);  // the last second at speed 1
}

// A 6 ms click every 0.3 s, at constant half and double speed, and through ramps from normal to
// half speed and from half to double speed: every click starts where the time map puts its
// start, within 10 ms.
TEST(AudioRenderer, EveryClickStartsWhereTheTimeMapPutsIt) {
    struct Curve {
        const char* name;
        std::vector<std::pair<double, float>> keys;  // input seconds, log2 of the speed
    };
    const Curve curves[] = {
        {"half", {{0.0, -1.0f}}},
        {"double", {{0.0, 1.0f}}},
        {"slowing", {{0.5, 0.0f}, {1.5, -1.0f}}},
        {"half-to-double", {{0.6, -1.0f}, {2.4, 1.0f}}},
    };
    for (const Curve& curve : curves) {
        SCOPED_TRACE(curve.name);
        MCMovieSpeedWarper warper;
        const std::vector<float> sound = exportAlongCurve(
            "click-train", "0.6*sin(2*PI*1000*t)*lt(mod(t-0.15\\,0.3)\\,0.006)*gte(t\\,0.15)", curve.keys, warper);
        std::vector<double> expected;
        for (double t = 0.15; t < 2.9; t += 0.3)
            expected.push_back(ex_time_value_to_seconds(warper.outputTimeForInputTime(ex_time_value_from_seconds(44100, t))));
        const std::vector<double> found = tarvix_test::clickOnsets(sound, 44100);
        ASSERT_EQ(found.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(found[i], expected[i], 0.010) << "click " << i << " at " << expected[i] << " s";
    }
}

// 60 s of a tone under 1 fps pictures: an export that lasts long enough to be interrupted.
std::string longToneMovie() {
    return tarvix_test::ffmpegFixture(
        "export-long-tone.mov", "-f lavfi -i color=size=32x32:rate=1 -f lavfi -i sine=sample_rate=44100 "
                                "-t 60 -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le");
}

// Runs the main loop for `ms` milliseconds.
void spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A renderer let go during an export completes the movie with what was written and posts
// nothing more; a stopped export tells the delegate once, with the status of a cancel.
TEST(AudioRenderer, EndsARunningExport) {
    for (bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        const std::string path = tarvix_test::scratchDir() + (destroy ? "/cut.mov-temp" : "/stopped.mov-temp");
        Delegate delegate;
        {
            MCMovieAudioRenderer r;
            r.setDelegate(&delegate);
            r.setInputMovie(plat::Movie::open(longToneMovie()));
            r.setUsesTimeStretching(false);
            ASSERT_EQ(r.renderAudioToMovie(plat::WritableMovie::create(path)), 0);
            spin(100);
            ASSERT_TRUE(r.isRendering());
            if (!destroy) {
                r.stopRendering();
                EXPECT_FALSE(r.isRendering());
                spin(50);
                EXPECT_EQ(delegate.calls, 1);
                EXPECT_EQ(delegate.status, MCAudioRendererUserCanceledErr);
            }
        }
        spin(50);
        EXPECT_EQ(delegate.calls, destroy ? 0 : 1);
        EXPECT_EQ(probe(path).codec, "aac");
        size_t written = decodedSound(path).size();
        EXPECT_GT(written, 0u);
        EXPECT_LT(written, 50u * 44100u);
    }
}

// A sound track that cannot be written (the file may not grow) ends the export with a failure
// status for the delegate, not with success.
TEST(AudioRenderer, ReportsAWriteFailure) {
    const std::string source = toneMovie();
    MCMovieAudioRenderer r;
    Delegate delegate;
    r.setDelegate(&delegate);
    r.setInputMovie(plat::Movie::open(source));
    r.setUsesTimeStretching(false);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int started = r.renderAudioToMovie(plat::WritableMovie::create(tarvix_test::scratchDir() + "/full.mov-temp"));
    waitFor(delegate);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_EQ(delegate.status, MCAudioRendererIOErr);
}
