// The document's frame source on generated movies.
#include "Sources/MCMovieParser.h"

#include "Ostrel/EXColorSpace.h"

#include "platform/EXException.h"
#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// Ten frames at 25 frames/s (Matroska: times 0, 40, ... 360 at the scale 1000) whose frame k is
// flat grey 20 + 20k.
plat::MovieRef greyRamp() {
    return plat::Movie::open(tarvix_test::ffmpegFixture(
        "movie-source-ramp.mkv",
        "-f lavfi -i \"nullsrc=s=48x32:r=25,format=gray,geq=lum='20+20*N'\" -frames:v 10 "
        "-c:v libx264 -qp 0 -pix_fmt yuv444p"));
}

// The same timing, red everywhere.
plat::MovieRef redFrames(const char* size = "48x32") {
    return plat::Movie::open(tarvix_test::ffmpegFixture(
        std::string("movie-source-red-") + size + ".mkv",
        std::string("-f lavfi -i color=c=red:s=") + size +
            ":r=25 -frames:v 10 -c:v libx264 -qp 0 -pix_fmt yuv444p"));
}

EXTimeValue ms(int64_t v) { return ex_time_value_make(1000, v); }

int redAtCentre(const plat::PixelBufferRef& b) {
    return b->row(b->height() / 2)[4 * (b->width() / 2) + 1];
}

template <class F>
std::string raised(F f) {
    try {
        f();
    } catch (const EXException& e) {
        return e.name();
    }
    return "nothing";
}

}  // namespace

TEST(MovieParserSource, WithoutMovie) {
    MCMovieParser parser;
    EXTimeValue t = ex_time_value_make(7, 3);
    parser.setCurrentTime(t);  // stored unsnapped
    EXPECT_EQ(parser.currentTime().timeValue, 3);
    EXPECT_EQ(parser.currentTime().timeScale, 7);
    EXPECT_EQ(parser.duration().special, uint32_t(kEXTimeValueUndefined));
    EXPECT_EQ(parser.startTime().special, uint32_t(kEXTimeValueUndefined));
    EXPECT_FALSE(parser.currentPixelBuffer());
    EXPECT_FALSE(parser.currentImage());
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { parser.gotoBeginning(); }, [&] { parser.gotoEnd(); },
             [&] { parser.stepForward(); }, [&] { parser.stepBackward(); },
             [&] { parser.gotoToTimeNearestTo(t); }, [&] { parser.currentFrameDuration(); },
             [&] { parser.currentRep(); }})
        EXPECT_EQ(raised(call), NSInternalInconsistencyException);
}

// Snapping, stepping and durations on the movie's frame list; pictures fetched once per time.
TEST(MovieParserSource, TimesAndPictures) {
    auto movie = greyRamp();
    ASSERT_TRUE(movie);
    MCMovieParser parser;
    int movieSignals = 0, timebaseSignals = 0;
    QObject::connect(&parser, &MCMovieParser::movieChanged, [&] { ++movieSignals; });
    QObject::connect(&parser, &MCMovieParser::movieTimebaseChanged, [&] { ++timebaseSignals; });
    parser.setMovie(movie);
    parser.setMovie(movie);
    EXPECT_EQ(movieSignals, 1);
    EXPECT_EQ(timebaseSignals, 1);
    ASSERT_TRUE(parser.movieTimebase());
    EXPECT_EQ(parser.movieTimebase()->timeCount(), 10u);
    EXPECT_TRUE(movie->deinterlace()) << "interlaced movies come deinterlaced";
    EXPECT_TRUE(ex_time_value_equal(parser.duration(), ms(360)));
    EXPECT_TRUE(ex_time_value_equal(parser.endTime(), parser.duration()));

    struct Snap { int64_t asked, expected; };
    for (Snap s : {Snap{50, 40}, Snap{20, 40}, Snap{-5, 0}, Snap{999, 360}}) {
        parser.setCurrentTime(ms(s.asked));
        EXPECT_EQ(parser.currentTime().timeValue, s.expected) << s.asked;
    }
    EXPECT_FALSE(parser.stepForward());
    EXPECT_EQ(parser.currentFrameDuration().special, uint32_t(kEXTimeValueUndefined));
    parser.gotoBeginning();
    EXPECT_FALSE(parser.stepBackward());
    EXPECT_EQ(parser.currentTime().timeValue, 0);
    EXPECT_TRUE(ex_time_value_equal(parser.currentFrameDuration(), ms(40)));

    // Pictures: frame k is grey 20 + 20k; a second request at the same time fetches nothing.
    EXPECT_TRUE(parser.updateCurrentFrame());
    EXPECT_FALSE(parser.updateCurrentFrame());
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        auto buffer = parser.currentPixelBuffer();
        ASSERT_TRUE(buffer);
        EXPECT_NEAR(redAtCentre(buffer), 20 + 20 * k, 2);
        EXPECT_EQ(buffer, parser.currentPixelBuffer());
        ASSERT_TRUE(parser.currentImage());
        EXPECT_EQ(parser.currentImage().extent().size().width, 48);
        if (k < 9) {
            ASSERT_TRUE(parser.stepForward());
        }
    }
    for (int k = 9; k-- > 0;) {  // backward through the cache
        ASSERT_TRUE(parser.stepBackward());
        EXPECT_NEAR(redAtCentre(parser.currentPixelBuffer()), 20 + 20 * k, 2) << k;
    }

    // The bitmap copy: the same object while the geometry stays, a new one after a movie of
    // another size.
    auto rep = parser.currentRep();
    ASSERT_TRUE(rep);
    EXPECT_TRUE(rep->alphaFirst());
    EXPECT_EQ(0, std::memcmp(rep->bitmapData(), parser.currentPixelBuffer()->baseAddress(),
                             rep->dataSize()));
    EXPECT_EQ(rep, parser.currentRep());
    parser.setMovie(redFrames("64x40"));
    auto other = parser.currentRep();
    EXPECT_NE(other, rep);
    EXPECT_EQ(other->pixelsWide(), 64);

    EXPECT_EQ(parser.outputColorSpace(), EXColorSpace::deviceRGBColorSpace());

    parser.setMovie(nullptr);
    EXPECT_FALSE(parser.movieTimebase());
    EXPECT_FALSE(parser.currentPixelBuffer());
}

// A picture asked for by time is that time's frame, and leaves the current time, its picture
// and the signals alone; the current frame itself is handed out, not decoded again.
TEST(MovieParserSource, PictureAtTimeMovesNothing) {
    MCMovieParser parser;
    EXPECT_FALSE(parser.pixelBufferAtTime(ms(80)));
    parser.setMovie(greyRamp());
    parser.setCurrentTime(ms(120));
    const plat::PixelBufferRef shown = parser.currentPixelBuffer();
    ASSERT_TRUE(shown);
    int timeSignals = 0;
    QObject::connect(&parser, &MCMovieParser::currentTimeChanged, [&] { ++timeSignals; });
    struct Ask { int64_t t; int frame; };
    for (Ask a : {Ask{0, 0}, Ask{50, 1}, Ask{355, 9}, Ask{999, 9}, Ask{-5, 0}}) {
        SCOPED_TRACE(a.t);
        const plat::PixelBufferRef picture = parser.pixelBufferAtTime(ms(a.t));
        ASSERT_TRUE(picture);
        EXPECT_NEAR(redAtCentre(picture), 20 + 20 * a.frame, 2);
        EXPECT_EQ(parser.currentTime().timeValue, 120);
        EXPECT_EQ(parser.currentPixelBuffer(), shown);
    }
    EXPECT_EQ(timeSignals, 0);
    EXPECT_EQ(parser.pixelBufferAtTime(ms(130)), shown) << "the current frame is not decoded again";
}

// A new movie at the same current time shows the new movie's picture.
TEST(MovieParserSource, NewMovieAtSameTimeDecodes) {
    MCMovieParser parser;
    parser.setMovie(greyRamp());
    parser.setCurrentTime(ms(80));
    ASSERT_TRUE(parser.currentPixelBuffer());
    EXPECT_NEAR(redAtCentre(parser.currentPixelBuffer()), 60, 2);
    parser.setMovie(redFrames());
    parser.setCurrentTime(ms(80));
    ASSERT_TRUE(parser.currentPixelBuffer());
    EXPECT_GT(redAtCentre(parser.currentPixelBuffer()), 230);
}

// A frame that cannot be decoded leaves the previous picture current, and its time counts as
// fetched.
TEST(MovieParserSource, UndecodableFrameKeepsThePreviousPicture) {
    // Frame k flat grey 20 + 20k (times k * 512 at the scale 12800), the first picture damaged.
    auto movie = plat::Movie::open(tarvix_test::damagedCopy(
        tarvix_test::ffmpegFixture(
            "movie-png-ramp.mov",
            "-f lavfi -i \"nullsrc=s=48x32:r=25,format=gray,geq=lum='20+20*N'\" -frames:v 10 "
            "-c:v png -pix_fmt rgb24"),
        {0}));
    ASSERT_TRUE(movie);
    MCMovieParser parser;
    parser.setMovie(movie);
    parser.setCurrentTime(ms(80));
    auto shown = parser.currentPixelBuffer();
    ASSERT_TRUE(shown);
    EXPECT_NEAR(redAtCentre(shown), 60, 2);
    parser.gotoBeginning();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parser.updateCurrentFrame());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("frame 0 could not be decoded"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.currentPixelBuffer(), shown);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no second attempt at the same time";
}

// The current time is written from another thread while this one reads it: every read is one
// of the written values, never a mix.
TEST(MovieParserSource, CurrentTimeAcrossThreads) {
    MCMovieParser parser;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            parser.setCurrentTime(i % 2 ? ex_time_value_make(1, 1)
                                        : ex_time_value_make(1000000007, 1000000007));
    });
    int mixed = 0;
    for (int i = 0; i < 200000; ++i) {
        EXTimeValue t = parser.currentTime();
        if (t.timeValue != t.timeScale) ++mixed;
    }
    stop = true;
    tarvix_test::blockingWait("the writing thread to end", [&] { writer.join(); });
    EXPECT_EQ(mixed, 0);
}
