// The grey pictures the tracker follows: the formula, the same bytes whether a frame is read
// as an ARGB picture or in bands, and the same records whether grey images are kept for the
// backward pass or made again.
#include "Sources/MCMovieTracker.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "platform/Bitmap.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(TrackerGrey, EveryColourGivesItsWeightedSumOverAHundred) {
    // All 2^24 colours, alpha varying, in one row (the vector code and the tail both see them).
    const int count = 1 << 24;
    std::vector<uint8_t> argb(size_t(count) * 4 + 12);
    for (int i = 0; i < count; ++i) {
        uint8_t* p = argb.data() + 4 * size_t(i);
        p[0] = uint8_t(i * 7);
        p[1] = uint8_t(i >> 16);
        p[2] = uint8_t(i >> 8);
        p[3] = uint8_t(i);
    }
    std::vector<uint8_t> grey(size_t(count) + 3);
    // Offset by one pixel and three short of the end: unaligned rows and a scalar tail.
    MCMovieTracker::greyRow(argb.data() + 4, grey.data(), count - 3);
    int wrong = 0;
    for (int i = 1; i < count - 2 && wrong < 5; ++i) {
        const uint8_t* p = argb.data() + 4 * size_t(i);
        const int expected = (30 * p[1] + 59 * p[2] + 11 * p[3]) / 100;
        if (grey[size_t(i - 1)] != expected) {
            ADD_FAILURE() << "colour " << int(p[1]) << "," << int(p[2]) << "," << int(p[3]) << ": "
                          << int(grey[size_t(i - 1)]) << " instead of " << expected;
            ++wrong;
        }
    }
}

// Frames read in bands straight to grey, against the grey image of the whole ARGB picture:
// 4:2:0 of a width swscale writes past (converted band by band) and 4:2:2 (converted whole).
TEST(TrackerGrey, BandsGiveTheSameGreyAsTheARGBPicture) {
    for (const char* format : {"yuv420p", "yuv422p"}) {
        SCOPED_TRACE(format);
        const std::string path = tarvix_test::ffmpegFixture(
            std::string("tracker-grey-1366x768-") + format + ".mov",
            std::string("-f lavfi -i testsrc2=size=1366x768:rate=25 -frames:v 6 -c:v libx264 -g 4 -pix_fmt ") +
                format);
        auto movie = plat::Movie::open(path);
        ASSERT_TRUE(movie);
        for (size_t k : {size_t(0), size_t(3), size_t(5)}) {
            auto whole = MCMovieTracker::greyImage(*movie->frameAtIndex(k));
            ASSERT_TRUE(whole);
            auto decoded = movie->decodedFrameAtIndex(k);
            ASSERT_TRUE(decoded);
            const size_t stride = 1366 + 50;  // rows apart by more than their width
            std::vector<uint8_t> grey(stride * 768, 0xAB);
            ASSERT_TRUE(MCMovieTracker::greyOfDecodedFrame(*decoded, grey.data(), stride));
            int differing = 0;
            for (int y = 0; y < 768; ++y) {
                differing += std::memcmp(grey.data() + size_t(y) * stride, whole->row(y), 1366) != 0;
                EXPECT_EQ(grey[size_t(y) * stride + 1366], 0xAB) << "row " << y << " written past its end";
            }
            EXPECT_EQ(differing, 0) << "frame " << k;
        }
    }
}

// Two-way runs over a movie of a moving pattern with one, all or none of the grey images kept
// for the backward pass: the frames made again give the records the kept ones give.
TEST(TrackerGrey, KeptGreyImagesGiveTheRecordsOfGreyImagesMadeAgain) {
    const std::string path = tarvix_test::ffmpegFixture(
        "tracker-grey-moving-400x300.mov",
        "-f lavfi -i testsrc2=size=400x300:rate=25 -frames:v 24 -c:v libx264 -g 8 -bf 2 -pix_fmt yuv420p");
    auto records = [&](size_t keepBytes) {
        // The movie keeps no decoded frames of its own, so what the backward pass decodes
        // again shows in its count.
        plat::Movie::Options uncached;
        uncached.cacheBytes = 0;
        auto movie = plat::Movie::open(path, uncached);
        MCMovieTracker tracker;
        tracker.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
        tracker.setMovie(movie);
        tracker.setGreyCacheBytes(keepBytes);
        const uint32_t last = uint32_t(movie->frameCount() - 1);
        for (int i = 0; i < 6; ++i) {
            MCPoint p{40.0f + 55.0f * float(i), 30.0f + 40.0f * float(i)};
            tracker.movieParser()->gotoBeginning();
            auto probe = tracker.addProbe(p, tracker.movieTimebase()->beginning());
            probe->setReferencePosition_atTimeIndex(MCPoint{p.x + 4.0f, p.y - 3.0f}, last);
        }
        tracker.trackProbes();
        EXPECT_EQ(tracker.trackingStatus(), MCTrackingSucceeded);
        std::vector<uint8_t> bytes;
        for (const auto& probe : tracker.probes())
            for (size_t k = 0; k < probe->recordCount(); ++k) {
                const MCTrackedPosition& r = probe->record(k);
                const auto* raw = reinterpret_cast<const uint8_t*>(&r.position);
                bytes.insert(bytes.end(), raw, raw + sizeof r.position);
                raw = reinterpret_cast<const uint8_t*>(&r.forward);
                bytes.insert(bytes.end(), raw, raw + sizeof r.forward);
                raw = reinterpret_cast<const uint8_t*>(&r.backward);
                bytes.insert(bytes.end(), raw, raw + sizeof r.backward);
                bytes.push_back(uint8_t(r.flags));
            }
        return std::make_pair(bytes, movie->stats().framesDecoded);
    };
    auto [all, decodedOnce] = records(size_t(64) << 20);
    auto [none, decodedTwice] = records(0);
    auto some = records(size_t(1) << 20).first;  // six of the bordered 400 x 300 grey images
    EXPECT_TRUE(all == none);
    EXPECT_TRUE(all == some);
    // Kept, each frame is decoded once; without, the backward pass decodes them again.
    EXPECT_LE(decodedOnce, 24u + 4u);
    EXPECT_GT(decodedTwice, decodedOnce + 15);
}
