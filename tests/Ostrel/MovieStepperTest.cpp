// The frame stepper and the timebase built from a movie, on generated movies.
#include "Ostrel/EXMovieParser.h"
#include "Ostrel/EXTimebase.h"

#include "platform/Movie.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Three frames of 200 units at the time scale 600.
plat::MovieRef threeFrames() {
    // At 3 frames a second and 600 units a second, a frame lasts 600 / 3 = 200 units. The starts
    // are therefore 0, 200 and 400 and the movie ends at 600, which the expected values in the
    // tests rely on.
    return plat::Movie::open(tarvix_test::ffmpegFixture(
        "movie-three-frames.mov", "-f lavfi -i testsrc2=size=64x48:rate=3 -frames:v 3 -c:v "
                                  "libx264 -video_track_timescale 600"));
}

// Takes the value first, while ex_time_value_make takes the scale first; at(1, 3) is a third of a
// second.
EXTimePtr at(int64_t value, int32_t scale) {
    return EXTime::timeWithTimeValue(ex_time_value_make(scale, value));
}

// Compares value and scale separately, so 1/3 would not pass for 200/600 although both are the
// same moment.
void expectTime(EXTimeValue t, int64_t value, int32_t scale) {
    EXPECT_EQ(t.timeValue, value);
    EXPECT_EQ(t.timeScale, scale);
    EXPECT_EQ(t.special, uint32_t(kEXTimeValueFinite));
}

}  // namespace

TEST(MovieStepper, StepsThroughFrameStarts) {
    auto movie = threeFrames();
    ASSERT_TRUE(movie);
    EXMovieParser parser(movie);
    int timeSignals = 0;
    QObject::connect(&parser, &EXMovieParser::currentTimeChanged, [&] { ++timeSignals; });
    // Before the first positioning there is no time object, and the plain value is 0 with scale 0
    // but still marked finite.
    EXPECT_FALSE(parser.currentTime());
    expectTime(parser.currentTimeValue(), 0, 0);
    expectTime(parser.duration()->timeValue(), 600, 600);

    parser.gotoBeginning();
    expectTime(parser.currentTimeValue(), 0, 600);
    EXPECT_FALSE(parser.stepBackward());
    ASSERT_TRUE(parser.stepForward());
    expectTime(parser.currentTimeValue(), 200, 600);
    EXPECT_EQ(parser.currentFrameDuration(), 200u);
    ASSERT_TRUE(parser.stepForward());
    expectTime(parser.currentTimeValue(), 400, 600);
    // On the last frame a step forward is refused and the position stays at 400.
    EXPECT_FALSE(parser.stepForward());
    expectTime(parser.currentTimeValue(), 400, 600);
    // One signal for going to the beginning and one for each of the two successful steps; the
    // refused steps add none.
    EXPECT_EQ(timeSignals, 3);
    ASSERT_TRUE(parser.stepBackward());
    expectTime(parser.currentTimeValue(), 200, 600);

    // The end is the movie's duration, 600, which is no frame start.
    parser.gotoEnd();
    expectTime(parser.currentTimeValue(), 600, 600);
    ASSERT_TRUE(parser.stepBackward());  // from the end to the last frame
    expectTime(parser.currentTimeValue(), 400, 600);
    EXPECT_FLOAT_EQ(parser.durationInSeconds(), 1.0f);
}

TEST(MovieStepper, SnapsToFrameAtOrAfterTime) {
    auto movie = threeFrames();
    ASSERT_TRUE(movie);
    EXMovieParser parser(movie);
    int timeSignals = 0;
    QObject::connect(&parser, &EXMovieParser::currentTimeChanged, [&] { ++timeSignals; });
    struct Case { EXTimePtr t; int64_t expected; };
    // The cases run in order on one parser. The last one must leave the time at 0, because the
    // check after the loop expects that value to survive.
    const Case cases[] = {
        {at(250, 600), 400},   // the first boundary at or after it
        {at(200, 600), 200},
        {at(1, 3), 200},       // another scale
        {at(600, 600), 400},   // the duration: the last frame
        {at(0, 600), 0},
        {at(350, 600), 400},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        parser.setCurrentTime(c.t);
        expectTime(parser.currentTimeValue(), c.expected, 600);
        EXPECT_EQ(parser.currentFrameDuration(), 200u);
    }
    // 700 lies beyond the duration of 600. The time keeps the 0 left by the loop, yet the frame
    // duration drops to 0, so a zero duration tells that no frame was found.
    parser.setCurrentTime(at(700, 600));  // past the end: no frame, the time stays
    expectTime(parser.currentTimeValue(), 0, 600);
    EXPECT_EQ(parser.currentFrameDuration(), 0u);
    EXPECT_EQ(timeSignals, 0) << "snapping is not announced";

    // A parser without a movie ignores the time it is given and refuses to step.
    EXMovieParser empty;
    empty.setCurrentTime(at(1, 1));
    EXPECT_FALSE(empty.currentTime());
    EXPECT_FALSE(empty.stepForward());
}

TEST(MovieStepper, TimebaseListsFrameStarts) {
    auto movie = threeFrames();
    ASSERT_TRUE(movie);
    auto timebase = EXTimebase::timebaseWithMovie(movie);
    ASSERT_EQ(timebase->timeCount(), 3u);
    EXPECT_EQ(timebase->type(), kEXTimebaseTimeList);
    EXPECT_TRUE(timebase->hasBeginning() && timebase->hasEnd());
    expectTime(timebase->beginning(), 0, 600);
    // The end is the start of the last frame, 400, not the movie's duration of 600.
    expectTime(timebase->end(), 400, 600);
    expectTime(timebase->timeAtIndex(1), 200, 600);
    // The integer division gives 133, so the period is less than the 200 units between frames.
    expectTime(timebase->period(), 400 / 3, 600);  // divided by the count, not the intervals
    // The arguments are scale 3 and value 1: a third of a second, equal to 200/600 and so the
    // second entry.
    EXPECT_EQ(timebase->indexOfTime(ex_time_value_make(3, 1)), 1u);

    // A variable frame rate keeps every start; one frame gives period zero.
    auto vfr = plat::Movie::open(tarvix_test::ffmpegFixture(
        "movie-vfr-stepper.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 12 "
        "-vf \"setpts='(N+if(gt(N,5),2*(N-5),0))/25/TB'\" -fps_mode passthrough -c:v libx264 "
        "-video_track_timescale 600"));
    // Frames 0 to 5 are 1/25 s apart, 24 units. From frame 6 on the gap is 3/25 s, 72 units: frame
    // 5 starts at 120, frame 6 at 8/25 s, or 192.
    ASSERT_TRUE(vfr);
    auto list = EXTimebase::timebaseWithMovie(vfr);
    ASSERT_EQ(list->timeCount(), vfr->frameCount());
    for (uint32_t i = 0; i < list->timeCount(); ++i)
        expectTime(list->timeAtIndex(i), vfr->frameTimes()[i], 600);

    auto single = plat::Movie::open(tarvix_test::ffmpegFixture(
        "movie-one-frame.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 1 -c:v libx264 -video_track_timescale 600"));
    ASSERT_TRUE(single);
    auto one = EXTimebase::timebaseWithMovie(single);
    ASSERT_EQ(one->timeCount(), 1u);
    // With a single start the first and last times coincide, so the span to divide is 0.
    expectTime(one->period(), 0, 600);

    // Rebuilding replaces the list.
    list->updateFromMovie(movie);
    EXPECT_EQ(list->timeCount(), 3u);
}
