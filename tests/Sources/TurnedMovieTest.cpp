// The probe tracker and the stabiliser's analysis on a movie turned by its display matrix (a
// phone's upright clip) against the same clip turned by FFmpeg beforehand: they see the same
// pictures, so they give the same results.  Both clips are coded without loss, and what moves
// lies in the part of the upright picture below the stored height.
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieStabilizer.h"
#include "Sources/MCMovieTracker.h"
#include "platform/Movie.h"

#include "EventWait.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// `source` with a display matrix that FFmpeg shows turned a quarter counter-clockwise, and
// the same pictures turned so beforehand; both lossless.
std::pair<std::string, std::string> turnedAndUpright(const std::string& name, const std::string& source) {
    return {tarvix_test::ffmpegFixture(name + "-tagged.mov", "-i '" + source + "' -c copy -metadata:s:v:0 rotate=90"),
            tarvix_test::ffmpegFixture(name + "-upright.mov", "-i '" + source +
                                                                  "' -vf transpose=cclock -c:v libx264 -qp 0 "
                                                                  "-pix_fmt yuv420p -colorspace smpte170m")};
}

plat::MovieRef openMovie(const std::string& path) {
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    EXPECT_TRUE(movie) << error;
    return movie;
}

}  // namespace

// A textured block moving across the stored 320x240 picture near its left edge: upright
// (240x320) it moves along rows 230 to 290, below the stored height.  One probe on it, tracked
// from the first frame.
TEST(TurnedMovie, TrackerFollowsTheSameProbeAsOnTheClipTurnedBeforehand) {
    constexpr int kFrames = 16;
    const std::string source = tarvix_test::ffmpegFixture(
        "turned-block.mov",
        "-f lavfi -i color=c=0x202020:s=320x240:r=25 "
        "-f lavfi -i \"color=c=black:s=48x48:r=25,format=yuv420p,"
        "geq=lum='150+40*sin(X/3)*cos(Y/4)+30*sin((X+2*Y)/7)':cb=128:cr=128\" "
        "-filter_complex \"[0][1]overlay=x='20+2*n':y='60+4*n'\" -frames:v " + std::to_string(kFrames) +
            " -c:v libx264 -qp 0 -g 8 -bf 0 -pix_fmt yuv420p -colorspace smpte170m");
    const auto [tagged, upright] = turnedAndUpright("turned-block", source);
    // Upright, the block's centre (stored x 44 + 2n, y 84 + 4n) is at column 84 + 4n and row
    // 319 - (44 + 2n); picture coordinates count y up from the bottom row.
    auto truth = [](int n) { return MCPoint{float(84 + 4 * n), float(44 + 2 * n)}; };
    auto track = [&](const std::string& path) {
        MCMovieTracker tracker;
        auto movie = openMovie(path);
        EXPECT_TRUE(movie);
        std::vector<MCTrackedPosition> records;
        if (!movie) return records;
        EXPECT_EQ(movie->naturalWidth(), 240);
        EXPECT_EQ(movie->naturalHeight(), 320);
        tracker.setSceneBreaks(EXTimedBoolean::timedBooleanWithValue(false));
        tracker.setMovie(movie);
        const EXTimeValue start = tracker.movieTimebase()->timeAtIndex(0);
        tracker.movieParser()->setCurrentTime(start);
        auto probe = tracker.addProbe(truth(0), start);
        tracker.trackProbes();
        EXPECT_EQ(tracker.trackingStatus(), MCTrackingSucceeded);
        for (uint32_t k = 0; k < probe->recordCount(); ++k) records.push_back(probe->record(k));
        return records;
    };
    const std::vector<MCTrackedPosition> turned = track(tagged), reference = track(upright);
    ASSERT_EQ(reference.size(), size_t(kFrames));
    ASSERT_EQ(turned.size(), reference.size());
    for (int n = 1; n < kFrames; ++n) {
        SCOPED_TRACE(n);
        EXPECT_NEAR(reference[size_t(n)].position.x, truth(n).x, 1.0);
        EXPECT_NEAR(reference[size_t(n)].position.y, truth(n).y, 1.0);
        EXPECT_EQ(turned[size_t(n)].flags, reference[size_t(n)].flags);
        EXPECT_FLOAT_EQ(turned[size_t(n)].position.x, reference[size_t(n)].position.x);
        EXPECT_FLOAT_EQ(turned[size_t(n)].position.y, reference[size_t(n)].position.y);
    }
}

// A texture panned across the stored picture: the analysis of the turned clip measures the
// same motion from the same corners, pair by pair, as on the clip turned beforehand.
TEST(TurnedMovie, StabiliserAnalysisMeasuresTheSameAsOnTheClipTurnedBeforehand) {
    constexpr int kFrames = 10;
    const std::string source = tarvix_test::ffmpegFixture(
        "turned-pan.mov", "-f lavfi -i \"nullsrc=s=720x560:r=25,format=gray,"
                          "geq=lum='128+50*sin(X/6)*cos(Y/9)+40*sin((X+2*Y)/17)+30*cos((3*X-Y)/11)'\" "
                          "-vf \"crop=320:240:x='200-2*n':y=160,format=yuv420p\" -frames:v " +
                              std::to_string(kFrames) + " -c:v libx264 -qp 0 -g 30 -colorspace smpte170m");
    const auto [tagged, upright] = turnedAndUpright("turned-pan", source);
    auto analyse = [&](const std::string& path) {
        MCMovieStabilizer stabilizer;
        auto movie = openMovie(path);
        std::vector<StabFrameData> records;
        if (!movie) return records;
        auto parser = std::make_shared<MCMovieParser>();
        parser->setMovie(movie);
        stabilizer.setMovieParser(parser);
        bool ended = false;
        stabilizer.processMovie([&] { ended = true; });
        EXPECT_TRUE(tarvix_test::waitForEvents("the analysis of " + path + " to end", [&] { return ended; }, [&] {
            return (stabilizer.isProcessing() ? "processing at " : "not processing at ") + std::to_string(stabilizer.progress());
        }));
        records = stabilizer.frameData();
        return records;
    };
    const std::vector<StabFrameData> turned = analyse(tagged), reference = analyse(upright);
    ASSERT_EQ(reference.size(), size_t(kFrames));
    ASSERT_EQ(turned.size(), reference.size());
    for (int k = 0; k + 1 < kFrames; ++k) {
        SCOPED_TRACE(k);
        const StabFrameData &a = turned[size_t(k)], &b = reference[size_t(k)];
        // Upright, the pan of 2 pixels a frame runs along the columns.
        EXPECT_NEAR(b.translation.x, 0, 0.1);
        EXPECT_NEAR(std::abs(b.translation.y), 2, 0.1);
        EXPECT_TRUE(a.processed.load());
        EXPECT_EQ(a.points.size(), b.points.size());
        EXPECT_FLOAT_EQ(a.translation.x, b.translation.x);
        EXPECT_FLOAT_EQ(a.translation.y, b.translation.y);
        EXPECT_FLOAT_EQ(a.rotation, b.rotation);
    }
}
