// Stepping backward through a movie with the reader's worker decoding the GOP before.
#include "platform/Movie.h"

#include "PictureChecksum.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using tarvix_test::ffmpegFixture;
using tarvix_test::pictureChecksum;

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

// The worker's second decoder, for stepping backward, runs on at most four threads of its own
// and goes once the steps stop: the process is back to the threads it had before the walk.
TEST(MovieBackward, SecondDecoderIsBoundedAndFreedAfterTheWalk) {
    const std::string path = ffmpegFixture(
        "rows-backward-640x360.mov",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 150 -c:v libx264 -bf 3 -g 50 -pix_fmt yuv420p");
    auto threads = [] {
        auto entries = std::filesystem::directory_iterator("/proc/self/task");
        return long(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
    };
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);
    for (size_t k = 140; k < 150; ++k) ASSERT_TRUE(movie->frameAtIndex(k)) << k;  // the worker reads ahead
    const long before = threads();
    long during = before;
    for (size_t k = 149; k-- > 60;) {
        ASSERT_TRUE(movie->frameAtIndex(k)) << k;
        during = std::max(during, threads());
    }
    EXPECT_LE(during - before, 4);
    const auto deadline = std::chrono::steady_clock::now() + tarvix_test::kStateWait;
    while (threads() > before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(threads(), before);
    // And it comes back for the next walk, exact.
    auto check = plat::Movie::open(path);
    ASSERT_TRUE(check);
    for (size_t k = 60; k-- > 0;) {
        auto a = movie->frameAtIndex(k);
        auto b = check->frameAtIndex(k);
        ASSERT_TRUE(a && b) << k;
        EXPECT_EQ(pictureChecksum(*a), pictureChecksum(*b)) << k;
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


// A GOP larger than the cache: stepping backward through it (and across into the GOP before)
// shows every frame exactly, the worker filling in the tail of each GOP as room frees, and
// the cache never holds more than its budget.  Stepping back over frames just read forward
// finds them all cached, however many there are.
TEST(MovieBackward, GopLargerThanTheBudgetStaysExactAndBounded) {
    const std::string path = ffmpegFixture(
        "backward-long-gop-320x180.mp4",
        "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 200 -c:v libx264 -bf 3 -g 100 -pix_fmt yuv420p");
    auto sequential = plat::Movie::open(path);
    ASSERT_TRUE(sequential);
    const size_t n = sequential->frameCount();
    ASSERT_EQ(n, 200u);
    std::vector<uint64_t> sums;
    for (size_t k = 0; k < n; ++k) {
        auto f = sequential->frameAtIndex(k);
        ASSERT_TRUE(f);
        sums.push_back(pictureChecksum(*f));
    }

    const size_t frameBytes = 320 * 180 * 3 / 2;
    plat::Movie::Options options;
    options.cacheBytes = 30 * frameBytes;  // 30 frames of a GOP of 100
    for (int pause : {0, 2}) {
        SCOPED_TRACE(pause ? "paced" : "as fast as frames come");
        auto movie = plat::Movie::open(path, options);
        ASSERT_TRUE(movie);
        for (size_t k = n; k-- > 0;) {
            auto f = movie->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            ASSERT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
            ASSERT_LE(movie->stats().cachedBytes, options.cacheBytes) << k;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }

    // Forward 40 steps inside a GOP at a person's pace, then back: every step back is a cache
    // hit.
    auto stepper = plat::Movie::open(path);
    for (size_t k = 100; k <= 140; ++k) {
        ASSERT_TRUE(stepper->frameAtIndex(k));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const uint64_t hits = stepper->stats().cacheHits;
    for (size_t k = 140; k-- > 100;) {
        auto f = stepper->frameAtIndex(k);
        ASSERT_TRUE(f);
        EXPECT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
    }
    EXPECT_EQ(stepper->stats().cacheHits - hits, 40u);
}

// Read in order at a person's pace (a playback, a held key), the reader keeps the whole GOP for
// the steps back; read as fast as frames come (a loop that only decodes), it keeps a short
// window and goes on reusing the same memory.  Both deliver the same pictures, and so do the
// steps back over the frames the fast reading let go.
TEST(MovieBackward, OnlyAReadingAtAPersonsPaceKeepsTheGop) {
    const std::string path = ffmpegFixture(
        "backward-one-gop-320x180.mp4",
        "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 120 -c:v libx264 -bf 3 -g 120 -pix_fmt yuv420p");
    const size_t frameBytes = 320 * 180 * 3 / 2;
    std::vector<uint64_t> sums;
    {
        auto paced = plat::Movie::open(path);
        ASSERT_TRUE(paced);
        const size_t n = paced->frameCount();
        ASSERT_EQ(n, 120u);
        for (size_t k = 0; k < n; ++k) {
            auto f = paced->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            sums.push_back(pictureChecksum(*f));
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        EXPECT_GE(paced->stats().cachedBytes, n * frameBytes);
        const uint64_t hits = paced->stats().cacheHits;
        for (size_t k = n - 1; k-- > 0;) ASSERT_TRUE(paced->frameAtIndex(k)) << k;
        EXPECT_EQ(paced->stats().cacheHits - hits, n - 1);
    }

    auto fast = plat::Movie::open(path);
    ASSERT_TRUE(fast);
    const size_t n = fast->frameCount();
    std::vector<plat::PixelBufferRef> pictures;
    size_t mostKept = 0;
    for (size_t k = 0; k < n; ++k) {
        pictures.push_back(fast->frameAtIndex(k));
        mostKept = std::max(mostKept, fast->stats().cachedBytes);
    }
    for (size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(pictures[k]) << k;
        EXPECT_EQ(pictureChecksum(*pictures[k]), sums[k]) << "frame " << k;
    }
    // The last 8 frames and the few the worker decoded ahead; a request slowed by the machine
    // keeps a few more until the next run of quick ones.
    EXPECT_LE(fast->stats().cachedBytes, 24 * frameBytes);
    EXPECT_LE(mostKept, 40 * frameBytes);
    for (size_t k = n - 1; k-- > 0;) {
        auto f = fast->frameAtIndex(k);
        ASSERT_TRUE(f) << k;
        ASSERT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
    }
}
