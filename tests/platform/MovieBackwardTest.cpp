// Stepping backward through a movie with the reader's worker decoding the GOP before.
#include "platform/Movie.h"

#include "PictureChecksum.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include "platform/Threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using tarvix_test::ffmpegFixture;
using tarvix_test::pictureChecksum;

namespace {

// The pictures a movie's memory may hold outside its cache, in frames of the stored size: each
// of its two decoders holds at most one per thread (FFmpeg's choice: a thread per processor
// and one) and the sixteen an H.264 decoder may keep for reference, and a few come out after
// the one asked; a quarter more for the padding of FFmpeg's layout.
size_t picturesOutsideTheCache() {
    return 2 * (plat::JobPool::processorCount() + 1 + 16 + 4) * 5 / 4;
}

}  // namespace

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

// The worker's second reader, for stepping backward, is made from the first one's opening
// (the file's streams are probed once), runs on no more threads than the first, and goes once
// the steps stop: its decoder when it has no pass left to make, the opened file at the next
// request that is not a step back.  The process is then back to the threads and open files it
// had before the walk, and the next walk is exact again.
TEST(MovieBackward, SecondReaderIsMadeOnceBoundedAndFreedAfterTheWalk) {
    const std::string path = ffmpegFixture(
        "rows-backward-640x360.mov",
        "-f lavfi -i testsrc2=size=640x360:rate=25 -frames:v 150 -c:v libx264 -bf 3 -g 50 -pix_fmt yuv420p");
    auto threads = [] { return tarvix_test::threadsOfThisProcess(); };
    auto openings = [&] { return tarvix_test::openingsOfThisProcess(path); };
    auto movie = plat::Movie::open(path);
    ASSERT_TRUE(movie);
    for (size_t k = 140; k < 150; ++k) ASSERT_TRUE(movie->frameAtIndex(k)) << k;  // the worker reads ahead
    const long before = threads();
    ASSERT_EQ(openings(), 1);
    long during = before, filesDuring = 1;
    for (size_t k = 149; k-- > 60;) {
        ASSERT_TRUE(movie->frameAtIndex(k)) << k;
        during = std::max(during, threads());
        filesDuring = std::max(filesDuring, openings());
    }
    // FFmpeg's own choice for the first decoder: one thread per processor and one, at most 16.
    EXPECT_LE(during - before, long(std::min(16u, plat::JobPool::processorCount() + 1)));
    EXPECT_EQ(filesDuring, 2) << "the walk had a second reader";
    EXPECT_EQ(movie->stats().streamProbes, 1u) << "the second reader probed the file again";
    EXPECT_TRUE(tarvix_test::waitFor("the second decoder's threads to end", [&] { return threads() <= before; },
                                     [&] { return std::to_string(threads()) + " threads, " + std::to_string(before) + " before the walk"; }));
    EXPECT_EQ(openings(), 2) << "a pause between steps keeps the file open";
    ASSERT_TRUE(movie->frameAtIndex(100));
    EXPECT_TRUE(tarvix_test::waitFor("the second reader to close the file after the walk", [&] { return openings() == 1; },
                                     [&] { return "the file open " + std::to_string(openings()) + " times"; }));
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
// the cache never holds more than its budget.  No step decodes more than one GOP, whoever
// decodes it (the worker's pass or the request itself): a step's wait is at most one decoding
// of its GOP.  Stepping back over frames just read forward finds them all cached, however many
// there are.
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
        uint64_t mostInAStep = 0;
        for (size_t k = n; k-- > 0;) {
            const uint64_t decoded = movie->stats().framesDecoded;
            auto f = movie->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            mostInAStep = std::max(mostInAStep, movie->stats().framesDecoded - decoded);
            ASSERT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
            ASSERT_LE(movie->stats().cachedBytes, options.cacheBytes) << k;
            ASSERT_LE(movie->stats().pictureMemoryBytes, (30 * 5 / 4 + picturesOutsideTheCache()) * frameBytes) << k;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        // A GOP of 100, and the pictures a decoder holds back before the one asked comes out.
        EXPECT_LE(mostInAStep, 100u + 16u);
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

// Read in order, at any pace, the reader keeps the frames read for the steps back, up to its
// budget, in memory it recycles: a reading as fast as frames come (a loop that only decodes)
// keeps them as a playback does, and going on past the budget reuses the memory of the frames
// it lets go instead of taking more.  Each picture is exact, and so are the steps back.
TEST(MovieBackward, AReadingInOrderKeepsItsFramesInMemoryItRecycles) {
    const std::string path = ffmpegFixture(
        "backward-one-gop-320x180.mp4",
        "-f lavfi -i testsrc2=size=320x180:rate=25 -frames:v 120 -c:v libx264 -bf 3 -g 120 -pix_fmt yuv420p");
    const size_t frameBytes = 320 * 180 * 3 / 2;
    std::vector<uint64_t> sums;
    {
        plat::Movie::Options uncached;
        uncached.cacheBytes = 0;
        auto reference = plat::Movie::open(path, uncached);
        ASSERT_TRUE(reference);
        ASSERT_EQ(reference->frameCount(), 120u);
        for (size_t k = 0; k < reference->frameCount(); ++k) {
            auto f = reference->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            sums.push_back(pictureChecksum(*f));
        }
    }
    const size_t n = sums.size();
    struct Case { const char* name; size_t budgetFrames; };
    for (const Case& c : {Case{"the whole GOP fits", 1000}, Case{"a budget of 40 frames", 40}}) {
        SCOPED_TRACE(c.name);
        plat::Movie::Options options;
        options.cacheBytes = c.budgetFrames * frameBytes;
        auto movie = plat::Movie::open(path, options);
        ASSERT_TRUE(movie);
        size_t mostMemory = 0;
        for (size_t k = 0; k < n; ++k) {
            auto f = movie->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            ASSERT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
            mostMemory = std::max(mostMemory, movie->stats().pictureMemoryBytes);
        }
        const size_t kept = std::min(n, c.budgetFrames);
        EXPECT_GE(movie->stats().cachedBytes, (kept - 1) * frameBytes);
        EXPECT_LE(mostMemory, (kept * 5 / 4 + picturesOutsideTheCache()) * frameBytes);
        const uint64_t hits = movie->stats().cacheHits;
        for (size_t k = n - 1; k-- > n - kept;) {
            auto f = movie->frameAtIndex(k);
            ASSERT_TRUE(f) << k;
            ASSERT_EQ(pictureChecksum(*f), sums[k]) << "frame " << k;
        }
        EXPECT_EQ(movie->stats().cacheHits - hits, kept - 1) << "the steps back over the frames read were not cached";
    }
}
