#include "platform/Sound.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Reads the whole sound in blocks of `block` frames, channel by channel.
std::vector<std::vector<float>> readAll(plat::SoundExtraction& x, long block) {
    int channels = x.channelCount();
    std::vector<std::vector<float>> out(static_cast<size_t>(channels));
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block)));
    std::vector<float*> pointers;
    for (auto& b : buffers) pointers.push_back(b.data());
    while (true) {
        long n = x.extract(pointers.data(), block);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, block);
        if (n <= 0) break;
        for (int c = 0; c < channels; ++c)
            out[size_t(c)].insert(out[size_t(c)].end(), buffers[size_t(c)].begin(), buffers[size_t(c)].begin() + n);
    }
    EXPECT_TRUE(x.isComplete());
    return out;
}

float peak(const std::vector<float>& s, double from, double to, int rate) {
    float m = 0;
    for (size_t k = size_t(from * rate); k < std::min(s.size(), size_t(to * rate)); ++k) m = std::max(m, std::fabs(s[k]));
    return m;
}

}  // namespace

// A tone that starts half a second into the movie comes out after half a second of silence,
// in as many channels as asked, and again the same after a rewind.
TEST(Sound, ExtractionFollowsTheMovieTimeline) {
    std::string path = tarvix_test::ffmpegFixture(
        "late-tone.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -itsoffset 0.5 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac");
    std::unique_ptr<plat::SoundExtraction> x = plat::SoundExtraction::open(path);
    ASSERT_TRUE(x);
    EXPECT_EQ(x->sampleRate(), 48000);
    EXPECT_EQ(x->sourceChannelCount(), 1);
    EXPECT_GT(x->duration(), 1.4);
    EXPECT_FALSE(x->setChannelCount(0));
    ASSERT_TRUE(x->setChannelCount(2));

    std::vector<std::vector<float>> first = readAll(*x, 1000);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NEAR(first[0].size() / 48000.0, 2.0, 0.05);
    EXPECT_EQ(first[0], first[1]);  // the mono tone in both channels
    EXPECT_LT(peak(first[0], 0, 0.45, 48000), 1e-4);
    EXPECT_GT(peak(first[0], 0.6, 1.9, 48000), 0.05);
    EXPECT_FALSE(x->setChannelCount(1));  // not once samples were delivered

    ASSERT_TRUE(x->rewind());
    EXPECT_EQ(readAll(*x, 4096), first);

    std::string error;
    EXPECT_FALSE(plat::SoundExtraction::open(tarvix_test::ffmpegFixture(
        "no-sound.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v libx264 -pix_fmt yuv420p"), &error));
    EXPECT_NE(error.find("no sound track"), std::string::npos);
}

// The encoder keeps a rate it supports and otherwise takes the nearest one above.
TEST(Sound, EncoderRates) {
    struct { int input, settings, expected; } cases[] = {
        {44100, 0, 44100}, {22050, 0, 22050}, {44000, 0, 44100}, {100, 0, 7350}, {192000, 0, 96000}, {44100, 32000, 32000},
    };
    for (const auto& c : cases) {
        plat::SoundCompressionSettings s;
        s.sampleRate = c.settings;
        auto encoder = plat::SoundEncoder::create(c.input, 2, s);
        ASSERT_TRUE(encoder) << c.input;
        EXPECT_EQ(encoder->sampleRate(), c.expected) << c.input;
        EXPECT_EQ(encoder->frameSize(), 1024);
    }
    std::string error;
    EXPECT_FALSE(plat::SoundCompressionSettings::parse("codec = aac\nchannels = 9\n", &error));
    EXPECT_EQ(error, "sound settings line 2: channels must lie in 1-8");
}
