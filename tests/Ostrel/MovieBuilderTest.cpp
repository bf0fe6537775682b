// The movie writer driven the way the export drives it, checked with ffprobe and ffmpeg.
#include "Ostrel/EXMovieBuilder2.h"

#include "platform/EXException.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

plat::PixelBufferRef picture(int w, int h, int k) {
    auto p = plat::PixelBuffer::create(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p->row(y) + 4 * x;
            px[0] = 255, px[1] = uint8_t(k * 6), px[2] = uint8_t(x * 4), px[3] = uint8_t(y * 4);
        }
    return p;
}

// Installs a compression dialog for one test; it answers `answer` (nullopt: cancelled) and
// records the settings it was shown.
struct DialogScope {
    std::string shown;
    explicit DialogScope(std::optional<std::string> answer) {
        EXMovieBuilder2::setCompressionDialog([this, answer](const std::string& current) {
            shown = current;
            return answer;
        });
    }
    ~DialogScope() { EXMovieBuilder2::setCompressionDialog({}); }
};

// Runs every pass the way the export does; returns the number of passes run.
int writeFrames(EXMovieBuilder2& builder, const std::vector<uint64_t>& durations, int w, int h) {
    int passes = 0;
    do {
        if (builder.isMultipass()) builder.beginPass();
        ++passes;
        for (size_t k = 0; k < durations.size(); ++k) {
            EXPECT_TRUE(builder.passRequiresImage());
            builder.appendImage(picture(w, h, int(k)), durations[k]);
        }
        if (builder.isMultipass()) builder.endPass();
    } while (builder.isMultipass() && builder.needsAnotherPass());
    return passes;
}

std::string ffprobe(const std::string& path, const std::string& args) {
    std::string out;
    tarvix_test::run("ffprobe -v error " + args + " '" + path + "'", &out);
    return out;
}

template <class F>
std::string raisedName(F f) {
    try {
        f();
    } catch (const EXException& e) {
        return e.name() + (e.reason().empty() ? "" : ":" + e.reason());
    }
    return "nothing";
}

}  // namespace

// One pass and two passes give a movie that ffprobe and ffmpeg accept, with the exact frames,
// durations, time scale, colour tags and progressive order.
TEST(MovieBuilder, WritesOneAndTwoPassMovies) {
    std::vector<uint64_t> durations;
    for (int k = 0; k < 64; ++k) durations.push_back(k % 5 == 4 ? 40 : 20);
    for (int passes : {1, 2}) {
        SCOPED_TRACE(passes);
        std::unique_ptr<DialogScope> dialog;
        EXMovieBuilder2 builder;
        builder.setPermitsMultipass(true);
        if (passes == 2) {
            dialog = std::make_unique<DialogScope>("passes = 2\nbitrate = 400000\n");
            builder.requestCodec();
        }
        const std::string path = tarvix_test::scratchDir() + "/out.mov-temp";
        builder.beginMovieAtPath(path, 96.7, 64.2, 600);
        EXPECT_EQ(builder.isMultipass(), passes == 2);
        EXPECT_EQ(writeFrames(builder, durations, 96, 64), passes);
        ASSERT_TRUE(builder.endMovie());

        std::string stream = ffprobe(path, "-select_streams v:0 -show_entries stream=codec_name,"
                                           "time_base,color_primaries,color_transfer,color_space,"
                                           "field_order,width,height -of default=nw=1");
        EXPECT_EQ(stream, "codec_name=h264\nwidth=96\nheight=64\ncolor_space=smpte170m\n"
                          "color_transfer=bt709\ncolor_primaries=smpte170m\nfield_order=progressive\n"
                          "time_base=1/600\n");
        // Frames are reordered (B-frames), and each sample still lasts its frame's duration.
        EXPECT_EQ(ffprobe(path, "-select_streams v:0 -show_entries stream=has_b_frames -of csv=p=0"), "2\n");
        uint64_t t = 0;
        size_t k = 0, lastKey = 0;
        for (const tarvix_test::VideoSample& sample : tarvix_test::videoSamples(path)) {
            ASSERT_LT(k, durations.size());
            EXPECT_EQ(sample.pts, int64_t(t)) << "frame " << k;
            EXPECT_EQ(sample.duration, int64_t(durations[k])) << "frame " << k;
            if (sample.key) {
                EXPECT_LE(k - lastKey, 30u);
                lastKey = k;
            }
            t += durations[k++];
        }
        EXPECT_EQ(k, durations.size()) << "every frame, the last one included";
        EXPECT_GE(lastKey, 30u) << "more than one key frame";
        std::string errors;
        tarvix_test::run("ffmpeg -nostdin -v error -i '" + path + "' -f null -", &errors, true);
        EXPECT_EQ(errors, "");

        // The pictures survive: frame 10 of the movie is picture 10.
        auto movie = plat::Movie::open(path);
        ASSERT_TRUE(movie);
        auto frame = movie->frameAtIndex(10);
        ASSERT_TRUE(frame);
        const uint8_t* px = frame->row(20) + 4 * 40;
        EXPECT_NEAR(px[1], 60, 8);
        EXPECT_NEAR(px[2], 160, 8);
        EXPECT_NEAR(px[3], 80, 8);
    }
}

// Settings: the bundle's defaults without a dialog; a cancelled dialog keeps them; multipass
// settings without permission run one pass; a second movie starts again at time 0.
TEST(MovieBuilder, SettingsAndReuse) {
    EXMovieBuilder2 builder;
    const std::string dir = tarvix_test::scratchDir();
    builder.beginMovieAtPath(dir + "/a.mov", 32, 32, 600);
    auto defaults = plat::VideoCompressionSettings::parse(builder.settingsData());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->passes, 1);
    EXPECT_EQ(defaults->keyFrameInterval, 30);
    EXPECT_FALSE(builder.isMultipass());
    EXPECT_TRUE(builder.passRequiresImage());
    EXPECT_EQ(raisedName([&] { builder.appendImage(nullptr, 20); }), NSInvalidArgumentException);
    EXPECT_EQ(raisedName([&] { builder.needsAnotherPass(); }), NSInternalInconsistencyException);
    builder.beginPass();  // without multipass only resets the frame index
    builder.endPass();
    writeFrames(builder, {20, 20, 20}, 32, 32);
    ASSERT_TRUE(builder.endMovie());

    {
        DialogScope cancelled(std::nullopt);
        const std::string before = builder.settingsData();
        builder.requestCodec();
        EXPECT_EQ(cancelled.shown, before);
        EXPECT_EQ(builder.settingsData(), before);
    }
    {
        DialogScope twoPasses("passes = 2\nbitrate = 300000\n");
        builder.requestCodec();  // multipass is not permitted
    }
    builder.beginMovieAtPath(dir + "/b.mov", 32, 32, 600);
    EXPECT_FALSE(builder.isMultipass());
    writeFrames(builder, {30, 30}, 32, 32);
    EXPECT_EQ(builder.frameTimes()->timeAtIndex(0).timeValue, 0);
    EXPECT_EQ(builder.frameTimes()->timeAtIndex(1).timeValue, 30);
    ASSERT_TRUE(builder.endMovie());
    auto b = plat::Movie::open(dir + "/b.mov");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->frameTimes(), (std::vector<int64_t>{0, 30}));
    EXPECT_EQ(b->duration(), 60);

    // What a movie is encoded with: a key frame at least every 30 frames, two passes only
    // where permitted.  Benches that mirror the export read the same options.
    plat::VideoCompressionSettings wide;
    wide.passes = 2;
    wide.keyFrameInterval = 250;
    EXPECT_EQ(EXMovieBuilder2::sessionOptionsFor(wide, true).keyFrameInterval, 30);
    EXPECT_EQ(EXMovieBuilder2::sessionOptionsFor(wide, true).passes, 2);
    EXPECT_EQ(EXMovieBuilder2::sessionOptionsFor(wide, false).passes, 1);
    EXPECT_EQ(EXMovieBuilder2::defaultSettings().serialize(), defaults->serialize());
}

// Every encoded frame reaches the file, also a last frame whose duration is zero.
TEST(MovieBuilder, KeepsEveryEncodedFrame) {
    const std::string path = tarvix_test::scratchDir() + "/zero.mov";
    EXMovieBuilder2 builder;
    builder.beginMovieAtPath(path, 32, 32, 600);
    writeFrames(builder, {20, 20, 0}, 32, 32);
    ASSERT_TRUE(builder.endMovie());
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->frameTimes(), (std::vector<int64_t>{0, 20, 40}));
}

// Filter images are rendered over the movie's rectangle, top row first.
TEST(MovieBuilder, AppendsFilterImages) {
    const std::string path = tarvix_test::scratchDir() + "/filter.mov";
    EXMovieBuilder2 builder;
    builder.beginMovieAtPath(path, 32, 32, 600);
    // Red below y = 16 (the bottom half: y goes up), blue above, on an infinite plane cut by
    // the writer.
    plat::FilterImage red = plat::FilterImage::constantColor({1, 0, 0, 1}).cropped({0, 0, 32, 16});
    plat::FilterImage picture =
        red.compositedOver(plat::FilterImage::constantColor({0, 0, 1, 1}));
    for (int k = 0; k < 3; ++k) builder.appendImage(picture, 20);
    EXPECT_EQ(raisedName([&] { builder.appendImage(plat::FilterImage(), 20); }),
              NSInvalidArgumentException);
    ASSERT_TRUE(builder.endMovie());
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);
    ASSERT_EQ(movie->frameCount(), 3u);
    auto frame = movie->frameAtIndex(2);
    ASSERT_TRUE(frame);
    const uint8_t* top = frame->row(4) + 4 * 16;
    const uint8_t* bottom = frame->row(28) + 4 * 16;
    EXPECT_GT(top[3], 200);  // blue
    EXPECT_LT(top[1], 40);
    EXPECT_GT(bottom[1], 200);  // red
    EXPECT_LT(bottom[3], 40);
}

// Calls out of order and bad arguments raise at once.
TEST(MovieBuilder, Refusals) {
    const std::string dir = tarvix_test::scratchDir();
    EXMovieBuilder2 builder;
    auto movie = [&](const char* name) { return plat::WritableMovie::create(dir + "/" + name); };
    EXPECT_EQ(raisedName([&] { builder.beginWithWritableMovie(nullptr, 32, 32, 600); }),
              std::string(NSInvalidArgumentException) + ":nil movie");
    EXPECT_EQ(raisedName([&] { builder.beginWithWritableMovie(movie("s.mov"), 0.9, 100, 600); }),
              std::string(NSInvalidArgumentException) + ":bad size");
    EXPECT_EQ(raisedName([&] { builder.beginWithWritableMovie(movie("z.mov"), 32, 32, 0); }),
              std::string(NSInvalidArgumentException) + ":bad time scale");

    builder.beginWithWritableMovie(movie("one.mov"), 32, 32, 600);
    EXPECT_EQ(raisedName([&] { builder.beginWithWritableMovie(movie("two.mov"), 32, 32, 600); }),
              NSInternalInconsistencyException);
    EXPECT_EQ(raisedName([&] { builder.appendImage(picture(16, 32, 0), 20); }),
              std::string(NSInvalidArgumentException) + ":image size differs from the movie");
    builder.appendImage(picture(32, 32, 0), 0);
    // A zero duration gives the next frame the same display time.
    EXPECT_EQ(raisedName([&] { builder.appendImage(picture(32, 32, 1), 20); }),
              NSInvalidArgumentException);
    builder.endMovie();

    // Multipass: frames outside a pass, a changed timing in the second pass (the last two
    // frames are not checked), one frame too many.
    DialogScope twoPasses("passes = 2\nbitrate = 300000\n");
    builder.setPermitsMultipass(true);
    builder.requestCodec();
    builder.beginWithWritableMovie(movie("multi.mov"), 32, 32, 600);
    ASSERT_TRUE(builder.isMultipass());
    EXPECT_EQ(raisedName([&] { builder.appendImage(picture(32, 32, 0), 20); }),
              NSInternalInconsistencyException);
    EXPECT_EQ(raisedName([&] { builder.endPass(); }), NSInternalInconsistencyException);
    builder.beginPass();
    for (int k = 0; k < 5; ++k) builder.appendImage(picture(32, 32, k), 20);
    builder.endPass();
    ASSERT_TRUE(builder.needsAnotherPass());
    builder.beginPass();
    builder.appendImage(picture(32, 32, 0), 20);
    EXPECT_EQ(raisedName([&] { builder.appendImage(picture(32, 32, 1), 25); }),
              std::string(NSInvalidArgumentException) + ":duration incoherent with first pass");
    builder.appendImage(picture(32, 32, 1), 20);
    builder.appendImage(picture(32, 32, 2), 20);
    builder.appendImage(picture(32, 32, 3), 99);  // one of the last two: not checked
    builder.appendImage(picture(32, 32, 4), 20);
    EXPECT_EQ(raisedName([&] { builder.appendImage(picture(32, 32, 5), 20); }),
              NSInternalInconsistencyException);
    builder.endPass();
    EXPECT_FALSE(builder.needsAnotherPass());
    EXPECT_TRUE(builder.endMovie());
    auto written = plat::Movie::open(dir + "/multi.mov");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->frameTimes(), (std::vector<int64_t>{0, 20, 40, 60, 159}));
}
