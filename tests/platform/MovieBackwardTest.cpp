// Stepping backward through a movie with the reader's worker decoding the GOP before.
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using tarvix_test::ffmpegFixture;

// Stepping backward as fast as frames come: the requests catch up with the reader's decoding
// of the GOP before; frames decoded there stay for the steps that follow, so each frame is
// decoded about once (frames kept as if read in order were dropped after eight and decoded
// again, GOP after GOP).
TEST(MovieBackward, FastWalkDecodesEachFrameAboutOnce) {
    const std::string path = ffmpegFixture(
        "rows-backward-640x360.mov",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 150 -c:v libx264 -bf 3 -g 50 -pix_fmt yuv420p");
    for (bool pictures : {true, false}) {
        SCOPED_TRACE(pictures ? "frameAtIndex" : "decodedFrameAtIndex");
        auto movie = plat::Movie::open(path);
        ASSERT_TRUE(movie);
        const size_t n = movie->frameCount();
        ASSERT_EQ(n, 150u);
        ASSERT_TRUE(movie->frameAtIndex(n - 1));
        const plat::Movie::Stats before = movie->stats();
        for (size_t k = n - 1; k-- > 0;)
            ASSERT_TRUE(pictures ? bool(movie->frameAtIndex(k)) : bool(movie->decodedFrameAtIndex(k))) << k;
        const plat::Movie::Stats after = movie->stats();
        EXPECT_LE(after.framesDecoded - before.framesDecoded, uint64_t(n + n / 10));
    }
}

// An MPEG program stream: FFmpeg's seek in it lands after the key frame asked for, so the
// GOP before is decoded by the requests themselves.  The worker tries that seek once while the
// user holds the key down, not again and again between the steps.
TEST(MovieBackward, SeekLandingLateIsNotRepeated) {
    const std::string path = ffmpegFixture(
        "backward-program-stream.mpg",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 90 -f mpeg -c:v mpeg2video -bf 2 -g 15");
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);
    const size_t n = movie->frameCount();
    ASSERT_EQ(n, 90u);
    for (size_t k = n; k-- > n - 30;) {
        ASSERT_TRUE(movie->frameAtIndex(k)) << k;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(movie->stats().seeks, 20u);
}
