// The encoder, the container writer and flattening, checked with ffprobe and our reader.
#include "platform/Movie.h"
#include "platform/WritableMovie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

plat::PixelBufferRef flatPicture(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    auto p = plat::PixelBuffer::create(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p->row(y) + 4 * x;
            px[0] = 255, px[1] = r, px[2] = g, px[3] = b;
        }
    return p;
}

// Writes `count` flat frames of the given durations (cycled) into `path`; returns false on
// any failure.
bool writeMovie(const std::string& path, int w, int h, const std::vector<int64_t>& durations,
                int count) {
    auto settings = plat::VideoCompressionSettings{};
    auto encoder = plat::VideoEncoder::create(w, h, 600, settings, plat::VideoEncoder::Pass::Single,
                                              plat::VideoEncoder::Colour::SD, "");
    auto movie = plat::WritableMovie::create(path);
    if (!encoder || !movie || !encoder->open(durations[0])) return false;
    int track = movie->addTrack(encoder->context());
    bool ok = track >= 0;
    encoder->setPacketHandler([&](AVPacket* p) { ok = movie->writePacket(track, p) && ok; });
    int64_t t = 0;
    for (int i = 0; i < count; ++i) {
        int64_t d = durations[size_t(i) % durations.size()];
        ok = encoder->encode(*flatPicture(w, h, uint8_t(i * 20), 128, 60), t, d) && ok;
        t += d;
    }
    ok = encoder->finish() && ok;
    return movie->finish() && ok;
}

std::string probe(const std::string& path, const std::string& entries) {
    std::string out;
    tarvix_test::run("ffprobe -v error " + entries + " -of default=nw=1 '" + path + "'", &out);
    return out;
}

}  // namespace

// Settings text: round trip, defaults for missing keys, refusals with the line named.
TEST(MovieWriter, CompressionSettingsText) {
    auto parsed = plat::VideoCompressionSettings::parse(
        "# two passes\ncodec = h264\npasses = 2\nbitrate = 800000\nquality=20\nkeyint = 12\n"
        "future = 1\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->passes, 2);
    EXPECT_EQ(parsed->bitRate, 800000);
    EXPECT_EQ(parsed->keyFrameInterval, 12);
    EXPECT_EQ(parsed->preset, "medium");
    auto again = plat::VideoCompressionSettings::parse(parsed->serialize());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->serialize(), parsed->serialize());

    const char* bad[] = {"codec = prores\n", "passes = 3\n", "passes = 2\n", "bitrate = -5\n",
                         "quality = 60\n", "keyint = x\n", "just words\n", "passes = 1x\n"};
    for (const char* text : bad) {
        std::string error;
        EXPECT_FALSE(plat::VideoCompressionSettings::parse(text, &error)) << text;
        EXPECT_NE(error.find("compression settings"), std::string::npos) << text;
    }
}

// A name without a known extension is written as MOV; odd sizes are kept; every frame
// keeps its duration, the last one included; the reader gets the pictures back.
TEST(MovieWriter, WritesExactFramesIntoMov) {
    const std::string path = tarvix_test::scratchDir() + "/x.mov-temp";
    ASSERT_TRUE(writeMovie(path, 33, 17, {20, 30, 10, 40}, 9));
    EXPECT_NE(probe(path, "-show_entries format=format_name").find("mov"), std::string::npos);
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    ASSERT_TRUE(movie) << error;
    EXPECT_EQ(movie->timeScale(), 600);
    EXPECT_EQ(movie->frameTimes(), (std::vector<int64_t>{0, 20, 50, 60, 100, 120, 150, 160, 200}));
    EXPECT_EQ(movie->frameDuration(8), 20);
    EXPECT_EQ(movie->naturalWidth(), 34);  // padded to even by one repeated column
    EXPECT_EQ(movie->naturalHeight(), 18);
    for (size_t k = 0; k < 9; ++k) {
        auto f = movie->frameAtIndex(k);
        ASSERT_TRUE(f);
        const uint8_t* px = f->row(8) + 4 * 16;
        EXPECT_NEAR(px[1], int(k * 20), 4) << k;
        EXPECT_NEAR(px[2], 128, 4) << k;
        EXPECT_NEAR(px[3], 60, 4) << k;
    }
}

// Refusals: pictures of the wrong size, files that cannot be created, tracks after the first
// packet.
TEST(MovieWriter, Refusals) {
    auto encoder = plat::VideoEncoder::create(32, 16, 600, {}, plat::VideoEncoder::Pass::Single,
                                              plat::VideoEncoder::Colour::SD, "");
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->encode(*flatPicture(16, 16, 0, 0, 0), 0, 20));
    EXPECT_FALSE(plat::VideoEncoder::create(0, 16, 600, {}, plat::VideoEncoder::Pass::Single,
                                            plat::VideoEncoder::Colour::SD, ""));
    EXPECT_FALSE(plat::VideoEncoder::create(16, 16, 600, {}, plat::VideoEncoder::Pass::First,
                                            plat::VideoEncoder::Colour::SD, ""));
    std::string error;
    EXPECT_FALSE(plat::WritableMovie::create("/nonexistent-folder/x.mov", &error));
    EXPECT_NE(error.find("/nonexistent-folder/x.mov"), std::string::npos);

    const std::string path = tarvix_test::scratchDir() + "/late.mov";
    auto movie = plat::WritableMovie::create(path);
    ASSERT_TRUE(encoder->open(20));
    int track = movie->addTrack(encoder->context());
    encoder->setPacketHandler([&](AVPacket* p) { movie->writePacket(track, p); });
    ASSERT_TRUE(encoder->encode(*flatPicture(32, 16, 0, 0, 0), 0, 20));
    ASSERT_TRUE(encoder->finish());
    EXPECT_EQ(movie->addTrack(encoder->context()), -1);
    EXPECT_TRUE(movie->finish());
}

// Flattening copies the written track and the tracks of another file (a sound track) into
// the destination, which replaces the old file only once complete.
TEST(MovieWriter, FlattenAddsTracksAndReplacesAtomically) {
    const std::string dir = tarvix_test::scratchDir();
    const std::string temp = dir + "/out.mov-temp";
    ASSERT_TRUE(writeMovie(temp, 64, 48, {20}, 30));
    std::string sound = tarvix_test::ffmpegFixture(
        "movie-sound.m4a", "-f lavfi -i sine=frequency=300:duration=1 -c:a aac");
    const std::string dest = dir + "/out.mov";
    std::ofstream(dest) << "the user's previous export";

    // A failing flatten leaves the old file as it was and no temporary file behind.
    std::string error;
    EXPECT_FALSE(plat::WritableMovie::flatten(dir + "/missing.mov", dest, {}, &error));
    EXPECT_NE(error.find("missing.mov"), std::string::npos);
    EXPECT_EQ(fs::file_size(dest), std::string("the user's previous export").size());

    ASSERT_TRUE(plat::WritableMovie::flatten(temp, dest, {sound}, &error)) << error;
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(dir)) entries += 1, (void)e;
    EXPECT_EQ(entries, 2u) << "no temporary file stays";
    std::string streams = probe(dest, "-show_entries stream=codec_name,time_base");
    EXPECT_NE(streams.find("codec_name=h264\ntime_base=1/600"), std::string::npos) << streams;
    EXPECT_NE(streams.find("codec_name=aac"), std::string::npos) << streams;
    auto a = plat::Movie::open(temp), b = plat::Movie::open(dest);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->frameTimes(), b->frameTimes());
    EXPECT_TRUE(b->hasAudio());
    std::string log;
    tarvix_test::run("ffmpeg -nostdin -v error -i '" + dest + "' -f null -", &log, true);
    EXPECT_EQ(log, "");
}
