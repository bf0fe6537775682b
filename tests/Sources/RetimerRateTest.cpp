// The output frame rate of retimed documents: the movie's own (exact where its frames are
// evenly spaced, else the standard rate its frame times cannot be told from, else the mean), a
// chosen rate exactly, and what stored documents say about it.
#include "Sources/MCMovieRetimer.h"

#include "Sources/MCFrameRate.h"
#include "Sources/MCMovieParser.h"
#include "platform/KeyedArchive.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

std::shared_ptr<MCMovieParser> parserOf(const std::string& path) {
    auto movie = plat::Movie::open(path);
    EXPECT_TRUE(movie) << path;
    auto parser = std::make_shared<MCMovieParser>();
    parser->setMovie(movie);
    return parser;
}

bool sameTime(EXTimeValue a, EXTimeValue b) {
    return a.special == b.special && a.timeScale == b.timeScale && a.timeValue == b.timeValue;
}

std::string describe(EXTimeValue t) { return std::to_string(t.timeValue) + "/" + std::to_string(t.timeScale); }

// A retimer as a stored document holds it: a frame duration and, when given, whether it
// follows the movie.
struct StoredRetimer : plat::Codable {
    EXTimeValue duration{};
    std::optional<bool> follows;
    std::string archiveClassName() const override { return "MCMovieRetimer"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        coder.encodeInt32(1, "MCMovieRetimer_accuracyLevel");
        coder.encodeInt32(1, "MCMovieRetimer_method");
        ex_encodeTimeValue(coder, duration, "MCMovieRetimer_frameDuration");
        if (follows) coder.encodeBool(*follows, "MCMovieRetimer_followsMovieRate");
    }
    void initWithCoder(plat::KeyedUnarchiver&) override {}
};

}  // namespace

// The movie's own frame duration, from its frame times: exact for evenly spaced frames whatever
// the time scale and however short the last one is, the broadcast rate a millisecond time scale
// rounds unevenly, and the mean of a variable rate (26.78 frames per second: durations of 80
// and 120 units of 1/2678 s).
TEST(RetimerRate, TheMoviesOwnFrameDuration) {
    struct Case {
        const char* name;
        const char* file;
        std::string arguments;
        EXTimeValue want;
    } cases[] = {
        {"23.976 in 1/24000", "rate-23976.mov", "-f lavfi -i testsrc2=size=64x48:rate=24000/1001 -frames:v 30 -c:v libx264 -pix_fmt yuv420p -f mov",
         ex_time_value_make(24000, 1001)},
        {"25 in 1/12800", "rate-25-even.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -c:v libx264 -pix_fmt yuv420p -f mov",
         ex_time_value_make(600, 24)},
        // The muxer gives the last frame the duration of one at 50 frames per second.
        {"25 in 1/12800, the last frame cut short", "rate-25-last-short.mov",
         "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -vf 'settb=1/12800,setpts=N*512' -fps_mode passthrough -r 50 "
         "-enc_time_base 1/12800 -bf 0 -c:v libx264 -pix_fmt yuv420p -video_track_timescale 12800 -f mov",
         ex_time_value_make(600, 24)},
        {"29.97 in milliseconds", "rate-2997.mkv", "-f lavfi -i testsrc2=size=64x48:rate=30000/1001 -frames:v 30 -c:v libx264 -pix_fmt yuv420p -f matroska",
         ex_time_value_make(30000, 1001)},
        {"26.78 mean, variable", "rate-2678-variable.mov",
         "-f lavfi -i testsrc2=size=64x48:rate=2678/100 -frames:v 41 -vf 'settb=1/2678,setpts=N*100-mod(N\\,2)*20' "
         "-fps_mode passthrough -enc_time_base 1/2678 -bf 0 -c:v libx264 -pix_fmt yuv420p -video_track_timescale 2678 -f mov",
         ex_time_value_make(803400, 30000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tarvix_test::ffmpegFixture(c.file, c.arguments);
        auto movie = plat::Movie::open(path);
        ASSERT_TRUE(movie);
        const EXTimeValue own = mc_movie_frame_duration(*movie);
        EXPECT_TRUE(sameTime(own, c.want)) << describe(own);
        MCMovieRetimer retimer;
        retimer.setMovieParser(parserOf(path));
        EXPECT_TRUE(retimer.followsMovieRate());
        EXPECT_TRUE(sameTime(retimer.frameDuration(), c.want)) << describe(retimer.frameDuration());
    }
}

// A stored 20/600 without a word on following the movie is 30 frames per second whatever the
// movie; only a retimer stored as following the movie follows it.
TEST(RetimerRate, StoredDocumentsKeepTheirRate) {
    const std::string movie25 = tarvix_test::ffmpegFixture(
        "rate-25.mov", "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v libx264 -pix_fmt yuv420p");
    struct Case {
        const char* name;
        EXTimeValue stored;
        std::optional<bool> follows;
        EXTimeValue want;
    } cases[] = {
        {"30 fps, no word on following", ex_time_value_make(600, 20), std::nullopt, ex_time_value_make(600, 20)},
        {"24 fps chosen", ex_time_value_make(600, 25), false, ex_time_value_make(600, 25)},
        {"following the movie", ex_time_value_make(600, 20), true, ex_time_value_make(600, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = std::make_shared<StoredRetimer>();
        stored->duration = c.stored;
        stored->follows = c.follows;
        auto retimer = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(stored))
                           .objectAs<MCMovieRetimer>();
        ASSERT_TRUE(retimer);
        retimer->setMovieParser(parserOf(movie25));
        EXPECT_EQ(retimer->followsMovieRate(), c.follows.value_or(false));
        EXPECT_TRUE(sameTime(retimer->frameDuration(), c.want)) << describe(retimer->frameDuration());
        if (!c.follows) {
            EXPECT_FLOAT_EQ(retimer->frameRate(), 30.0f);
        }
    }
}
