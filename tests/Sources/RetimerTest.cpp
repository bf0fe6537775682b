#include "Sources/MCMovieRetimer.h"

#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Sources/MCDocument.h"
#include "Sources/MCMovieParser.h"
#include "Sources/MCMovieSpeedWarper.h"
#include "platform/EXException.h"
#include "platform/GLContext.h"
#include "platform/Movie.h"

#include "RetimerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QRect>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

using retimer_test::frameTime;
using retimer_test::parserOf;

// A static noise-textured background with a noise-textured object of 144 x 108 moving right by
// `speed` pixels per frame from x = `x0`.  The colour (not the brightness) of the whole picture
// shifts by `chromaStep` per frame from `chroma0`.
std::string movingObjectMovie(const std::string& name, int x0, int speed, double chroma0 = 0, double chromaStep = 0,
                              int frames = 8) {
    const auto number = [](double v) { return QString::number(v).toStdString(); };
    const std::string filter =
        "[0]noise=c0s=70:c0f=u:c0_seed=3,gblur=sigma=2[bg];[1]noise=c0s=90:c0f=u:c0_seed=7,gblur=sigma=1.5[obj];"
        "[bg][obj]overlay=x='" + std::to_string(x0) + "+" + std::to_string(speed) + "*n':y=30:format=yuv444,"
        "geq=lum='lum(X,Y)':cb='cb(X,Y)+" + number(chroma0) + "+" + number(chromaStep) + "*N':cr='cr(X,Y)-" +
        number(chroma0) + "-" + number(chromaStep) + "*N'";
    return tarvix_test::ffmpegFixture(
        name, "-f lavfi -i color=c=gray:size=224x168:rate=25,format=yuv444p -f lavfi -i color=c=0x906030:size=144x108:"
              "rate=25,format=yuv444p -filter_complex \"" + filter + "\" -frames:v " + std::to_string(frames) +
              " -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

std::string smallMovie() {
    return tarvix_test::ffmpegFixture(
        "retimer-small.mov",
        "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 6 -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

// A dark textured scene panned diagonally by (8, 6) pixels per frame from (x0, y0).
std::string diagonalPan(const std::string& name, int x0, int y0) {
    return tarvix_test::ffmpegFixture(
        name, "-f lavfi -i color=c=0x202020:size=320x240:rate=25,format=yuv444p -vf \"noise=c0s=40:c0f=u:c0_seed=5,"
              "gblur=sigma=2,crop=224:168:x='" + std::to_string(x0) + "+8*n':y='" + std::to_string(y0) +
              "+6*n'\" -frames:v 6 -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

// Two unrelated scenes, three frames each, each panned by (6, 2) pixels per frame.
std::string cutMovie() {
    const std::string scene = "noise=c0s=60:c0f=u:c0_seed=%1,gblur=sigma=2,crop=224:168:x='%2+6*n':y='10+2*n'";
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-cut.mov",
        "-f lavfi -i color=c=0x606060:size=320x200:rate=25,format=yuv444p -f lavfi -i "
        "color=c=0xA08040:size=320x200:rate=25,format=yuv444p -filter_complex \"[0]" +
            QString::fromStdString(scene).arg(3).arg(10).toStdString() + ",trim=end_frame=3[a];[1]" +
            QString::fromStdString(scene).arg(9).arg(40).toStdString() +
            ",trim=end_frame=3,setpts=PTS-STARTPTS[b];[a][b]concat=n=2\" -c:v libx264 -qp 0 -pix_fmt yuv444p");
    return path;
}

// A textured scene panned slowly, (2, 1) pixels per frame, whose frame 3 is brightened.
std::string flashMovie() {
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-flash.mov",
        "-f lavfi -i color=c=0x404040:size=320x240:rate=25,format=yuv444p -vf \"noise=c0s=60:c0f=u:c0_seed=5,"
        "gblur=sigma=2,crop=224:168:x='16+2*n':y='8+n',eq=brightness=0.3:enable='eq(n,3)'\" -frames:v 6 "
        "-c:v libx264 -qp 0 -pix_fmt yuv444p");
    return path;
}

std::shared_ptr<plat::PixelBuffer> frame(MCMovieParser& parser, int k) {
    parser.setCurrentTime(frameTime(parser, k));
    return parser.currentPixelBuffer();
}

int maxDifference(const plat::PixelBuffer& a, const plat::PixelBuffer& b) {
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width() * 4; ++x)
            worst = std::max(worst, std::abs(int(a.row(y)[x]) - int(b.row(y)[x])));
    return worst;
}

double lumaPSNR(const plat::PixelBuffer& a, const plat::PixelBuffer& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const uint8_t *p = a.row(y) + 4 * x, *q = b.row(y) + 4 * x;
            const double d = 0.299 * (p[1] - q[1]) + 0.587 * (p[2] - q[2]) + 0.114 * (p[3] - q[3]);
            sum += d * d;
        }
    const double mse = sum / (a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Luma PSNR of a over `region` of b.
double regionPSNR(const plat::PixelBuffer& a, const plat::PixelBuffer& b, const QRect& region) {
    double sum = 0;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const uint8_t *p = a.row(y) + 4 * x, *q = b.row(y) + 4 * x;
            const double d = 0.299 * (p[1] - q[1]) + 0.587 * (p[2] - q[2]) + 0.114 * (p[3] - q[3]);
            sum += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 * region.width() * region.height() / std::max(sum, 1e-9));
}

class Retimer : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
};

TEST_F(Retimer, TimesOnFramesAndAtTheEndsGiveSourceFrames) {
    auto parser = parserOf(smallMovie());
    auto reference = parserOf(smallMovie());
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    for (uint32_t method : {0u, 1u, 2u}) {
        retimer.setMethod(method);
        for (int k : {0, 2, 5}) {
            auto picture = retimer.retimedImageAtTime(frameTime(*parser, k));
            ASSERT_TRUE(picture) << method;
            EXPECT_LE(maxDifference(*picture, *frame(*reference, k)), 1) << "method " << method << " frame " << k;
        }
        // Inside the last frame's interval and beyond the end: the last frame, not nothing.
        for (EXTimeValue t : {frameTime(*reference, 5.5), ex_time_value_from_seconds(600, 9.0 / 25)}) {
            auto tail = retimer.retimedImageAtTime(t);
            ASSERT_TRUE(tail);
            EXPECT_EQ(maxDifference(*tail, *frame(*reference, 5)), 0) << method;
        }
        // Before the first frame: the first.
        auto head = retimer.retimedImageAtTime(ex_time_value_from_seconds(600, -1));
        ASSERT_TRUE(head);
        EXPECT_EQ(maxDifference(*head, *frame(*reference, 0)), 0);
    }
    // Half-way, nearest shows the earlier frame.
    retimer.setMethod(MCRetimerNearest);
    EXPECT_EQ(maxDifference(*retimer.retimedImageAtTime(frameTime(*parser, 2.5)), *frame(*reference, 2)), 0);
    EXPECT_EQ(maxDifference(*retimer.retimedImageAtTime(frameTime(*parser, 2.6)), *frame(*reference, 3)), 0);

    MCMovieRetimer noMovie;
    EXPECT_EQ(noMovie.retimedImageAtTime(ex_time_value_zero()), nullptr);
    noMovie.setMovieParser(std::make_shared<MCMovieParser>());
    EXPECT_EQ(noMovie.retimedImageAtTime(ex_time_value_zero()), nullptr);
}

TEST_F(Retimer, DissolveWeighsTheEarlierFrameByAlpha) {
    // An object moving 8 pixels per frame over a colour shifting each frame: the two frames
    // blended differ, so weights given the wrong way round show.
    const std::string movie = movingObjectMovie("retimer-move8.mov", 16, 8, 0, 8);
    auto parser = parserOf(movie);
    auto reference = parserOf(movie);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerDissolve);
    auto picture = retimer.retimedImageAtTime(frameTime(*parser, 3.25));
    ASSERT_TRUE(picture);
    auto a = frame(*reference, 3);
    auto b = frame(*reference, 4);
    ASSERT_GE(maxDifference(*a, *b), 40) << "the fixture's frames must differ";
    int worst = 0;
    for (int y = 0; y < a->height(); ++y)
        for (int x = 0; x < 4 * a->width(); ++x)
            worst = std::max(worst, std::abs(picture->row(y)[x] - int(std::lround(0.75 * a->row(y)[x] + 0.25 * b->row(y)[x]))));
    EXPECT_LE(worst, 1);
}

// The in-between frame of an object moving 6 pixels per frame: the morph follows the motion,
// the dissolve shows two faint copies.
TEST_F(Retimer, MorphIsCloserToTheTrueMiddleFrameThanTheDissolve) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    auto truth = parserOf(movingObjectMovie("retimer-move6-middle.mov", 19, 6));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    double morphSum = 0, dissolveSum = 0;
    for (int k : {1, 3, 5}) {
        retimer.setMethod(MCRetimerMorph);
        auto morphed = retimer.retimedImageAtTime(frameTime(*parser, k + 0.5));
        retimer.setMethod(MCRetimerDissolve);
        auto dissolved = retimer.retimedImageAtTime(frameTime(*parser, k + 0.5));
        auto expected = frame(*truth, k);
        morphSum += lumaPSNR(*morphed, *expected);
        dissolveSum += lumaPSNR(*dissolved, *expected);
    }
    EXPECT_GE(morphSum / 3, dissolveSum / 3 + 3.0) << "morph " << morphSum / 3 << " dB, dissolve " << dissolveSum / 3;
    EXPECT_FALSE(retimer.frameCache()[3].pairs.empty());
}

// At alpha 0.75 the earlier frame, warped, weighs 0.75: the colour (shifting by 8 per frame)
// and the object's place (8 pixels per frame) both sit a quarter of the way.
TEST_F(Retimer, TheEarlierFrameWeighsAlphaWhereItsGeometryLies) {
    auto parser = parserOf(movingObjectMovie("retimer-move8.mov", 16, 8, 0, 8));
    auto truth = parserOf(movingObjectMovie("retimer-move8-quarter.mov", 18, 8, 2, 8));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    const int k = 2;
    auto morphed = retimer.retimedImageAtTime(frameTime(*parser, k + 0.25));
    auto expected = frame(*truth, k);
    for (int c = 1; c < 4; ++c)  // a background pixel
        EXPECT_NEAR(morphed->row(10)[4 * 10 + c], expected->row(10)[4 * 10 + c], 2);
    retimer.setMethod(MCRetimerDissolve);
    auto dissolved = retimer.retimedImageAtTime(frameTime(*parser, k + 0.25));
    EXPECT_GE(lumaPSNR(*morphed, *expected), lumaPSNR(*dissolved, *expected) + 3.0);
}

// The camera pans diagonally over a dark textured scene, so that every edge of the picture
// moves: half-way, each frame lacks a strip that the other has.  The in-between stays opaque and
// its outer rows and columns carry no band of a colour neither frame has (a light band over the
// dark picture), each within a few levels of the true middle frame on average.
TEST_F(Retimer, AtThePicturesEdgesTheInBetweenHasNoBand) {
    auto parser = parserOf(diagonalPan("retimer-diagonal.mov", 16, 8));
    auto truth = parserOf(diagonalPan("retimer-diagonal-middle.mov", 20, 11));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    auto morphed = retimer.retimedImageAtTime(frameTime(*parser, 2.5));
    auto expected = frame(*truth, 2);
    const int w = morphed->width(), h = morphed->height();
    // Mean signed difference of green (the texture is grey) along one row or column.
    auto bias = [&](bool row, int at) {
        double sum = 0;
        const int n = row ? w : h;
        for (int i = 0; i < n; ++i) {
            const int x = row ? i : at, y = row ? at : i;
            EXPECT_EQ(morphed->row(y)[4 * x], 255) << x << ", " << y;
            sum += morphed->row(y)[4 * x + 2] - expected->row(y)[4 * x + 2];
        }
        return sum / n;
    };
    for (int d = 0; d < 4; ++d) {
        EXPECT_LT(std::abs(bias(true, d)), 4.0) << "row " << d << " from the top";
        EXPECT_LT(std::abs(bias(true, h - 1 - d)), 4.0) << "row " << d << " from the bottom";
        EXPECT_LT(std::abs(bias(false, d)), 4.0) << "column " << d << " from the left";
        EXPECT_LT(std::abs(bias(false, w - 1 - d)), 4.0) << "column " << d << " from the right";
    }
}

// Pixels of an in-between that no warp reached (alpha 0) take what the two frames show at that
// place, weighed like the dissolve, not a neighbour's colour repeated along the row: on a moving
// edge that neighbour is another object.  Here the bottom row is reached only at its left end,
// which shows a red object, and the row below it not at all; the frames show grey there.
TEST(RetimerFill, UnreachedPixelsTakeTheFramesAtTheirPlace) {
    const int w = 160, h = 4;
    auto picture = plat::PixelBuffer::create(w, h, plat::kPixelFormat32ARGB);
    auto earlier = plat::PixelBuffer::create(w, h, plat::kPixelFormat32ARGB);
    auto later = plat::PixelBuffer::create(w, h, plat::kPixelFormat32ARGB);
    ASSERT_TRUE(picture && earlier && later);
    auto paint = [](uint8_t* p, uint8_t a, uint8_t r, uint8_t g, uint8_t b) { p[0] = a, p[1] = r, p[2] = g, p[3] = b; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            paint(earlier->row(y) + 4 * x, 255, 100, 120, uint8_t(x));
            paint(later->row(y) + 4 * x, 255, 20, 200, uint8_t(255 - x));
            const bool reached = y < 2 || (y == 2 && x < 10);
            paint(picture->row(y) + 4 * x, reached ? 255 : 0, reached ? 230 : 0, reached ? 30 : 0, reached ? 40 : 0);
        }
    const std::vector<uint8_t> reached{2, 2, 3, 1};
    MCMovieRetimer::fillUnreached(*picture, reached, *earlier, *later, 0.25);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = picture->row(y) + 4 * x;
            const bool wasReached = y < 2 || (y == 2 && x < 10);
            ASSERT_EQ(p[0], 255) << x << ", " << y;
            if (wasReached) {
                EXPECT_EQ(p[1], 230) << x << ", " << y;
                continue;
            }
            EXPECT_NEAR(p[1], 0.25 * 100 + 0.75 * 20, 1) << x << ", " << y;
            EXPECT_NEAR(p[2], 0.25 * 120 + 0.75 * 200, 1) << x << ", " << y;
            EXPECT_NEAR(p[3], 0.25 * x + 0.75 * (255 - x), 1) << x << ", " << y;
        }
}

// The morph of a camera translating by (8, 6) pixels per frame, half-way: within 1 dB of
// the earlier frame moved by (4, 3), against the true middle frame.  Near the edges where content
// leaves the picture each frame lacks a strip; the morph takes it from the frame that has it,
// where the moved frame repeats its edge.
TEST_F(Retimer, TheMorphOfATranslationIsTheTranslatedFrame) {
    auto parser = parserOf(diagonalPan("retimer-diagonal.mov", 16, 8));
    auto truth = parserOf(diagonalPan("retimer-diagonal-middle.mov", 20, 11));
    auto reference = parserOf(diagonalPan("retimer-diagonal.mov", 16, 8));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    for (int k : {1, 3}) {
        auto morphed = retimer.retimedImageAtTime(frameTime(*parser, k + 0.5));
        auto expected = frame(*truth, k);
        auto earlier = frame(*reference, k);
        // The earlier frame's content moves up and to the left; the strips it lacks repeat its edge.
        auto moved = plat::PixelBuffer::create(earlier->width(), earlier->height(), plat::kPixelFormat32ARGB);
        ASSERT_TRUE(moved);
        for (int y = 0; y < earlier->height(); ++y)
            for (int x = 0; x < earlier->width(); ++x)
                std::memcpy(moved->row(y) + 4 * x,
                            earlier->row(std::min(y + 3, earlier->height() - 1)) + 4 * std::min(x + 4, earlier->width() - 1), 4);
        EXPECT_GE(lumaPSNR(*morphed, *expected), lumaPSNR(*moved, *expected) - 1.0) << "pair " << k;
    }
}

// Two unrelated scenes, three frames each: across the cut the in-between is the nearer frame,
// not a double exposure; within a scene the pair is morphed.  A scene break the user sets
// there makes it a cross-fade again.
TEST_F(Retimer, AtACutTheInBetweenIsTheNearerFrame) {
    const std::string path = cutMovie();
    auto parser = parserOf(path);
    auto reference = parserOf(path);
    ASSERT_EQ(parser->movie()->frameCount(), 6u);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    EXPECT_LE(maxDifference(*retimer.retimedImageAtTime(frameTime(*parser, 2.3)), *frame(*reference, 2)), 0);
    EXPECT_LE(maxDifference(*retimer.retimedImageAtTime(frameTime(*parser, 2.7)), *frame(*reference, 3)), 0);
    EXPECT_TRUE(retimer.frameCache()[2].cut());
    retimer.retimedImageAtTime(frameTime(*parser, 0.5));
    EXPECT_FALSE(retimer.frameCache()[0].cut());
    EXPECT_FALSE(retimer.frameCache()[0].dissolves());
    // A pair judged already gives its picture without GL: its dropped context is not made again.
    retimer.setParentContext(plat::GLContext::create());
    EXPECT_LE(maxDifference(*retimer.retimedImageAtTime(frameTime(*parser, 2.7)), *frame(*reference, 3)), 0);
    EXPECT_FALSE(retimer.context());

    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, frameTime(*parser, 3), frameTime(*parser, 4));
    retimer.setSceneBreaks(breaks);
    auto faded = retimer.retimedImageAtTime(frameTime(*parser, 2.3));
    retimer.setMethod(MCRetimerDissolve);
    EXPECT_LE(maxDifference(*faded, *retimer.retimedImageAtTime(frameTime(*parser, 2.3))), 2);
}

// A flash: frame 3 of a slow pan is brightened.  No motion explains the pairs (2, 3) and (3, 4),
// so they are judged a dissolve and their in-between is the dissolve's; the pairs around them
// are morphed.
TEST_F(Retimer, AFlashIsJudgedADissolve) {
    const std::string path = flashMovie();
    auto parser = parserOf(path);
    auto reference = parserOf(path);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    ASSERT_GE(maxDifference(*frame(*reference, 3), *frame(*reference, 2)), 60) << "the fixture's frame 3 must flash";
    // Pairs asked out of order, so that each is analysed when asked: the frames of a pair
    // judged a dissolve are never given to GL, those of a morphed pair once.
    const struct {
        double t;
        uint32_t uploads;
    } steps[] = {{2.5, 0}, {1.5, 2}, {3.25, 2}, {4.5, 4}, {2.5, 4}};
    for (const auto& [t, uploads] : steps) {
        auto morphed = retimer.retimedImageAtTime(frameTime(*parser, t));
        ASSERT_TRUE(morphed) << t;
        const auto& record = retimer.frameCache()[uint32_t(t)];
        const bool flash = t > 2 && t < 4;
        EXPECT_TRUE(record.valid()) << t;
        EXPECT_EQ(record.dissolves(), flash) << t;
        EXPECT_FALSE(record.cut()) << t;
        EXPECT_EQ(retimer.uploadCount(), uploads) << t;
        if (flash) {
            MCMovieRetimer dissolving;
            dissolving.setMovieParser(reference);
            auto dissolved = dissolving.retimedImageAtTime(frameTime(*reference, t));
            EXPECT_LE(maxDifference(*morphed, *dissolved), 1) << t;
        }
    }
}

// A nearly still stretch: a soft texture panned by half a pixel per frame.  The frames barely
// differ, so their dissolve is as sharp as either and the pair is judged a dissolve; its
// in-between is the dissolve's.
TEST_F(Retimer, FramesThatBarelyDifferAreJudgedADissolve) {
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-nearly-still.mov",
        "-f lavfi -i color=c=0x404040:size=640x480:rate=25,format=yuv444p -vf \"noise=c0s=60:c0f=u:c0_seed=5,"
        "gblur=sigma=4,crop=448:336:x='16+n':y=8,scale=224:168:flags=area\" -frames:v 4 -c:v libx264 -qp 0 "
        "-pix_fmt yuv444p");
    auto parser = parserOf(path);
    auto reference = parserOf(path);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    auto morphed = retimer.retimedImageAtTime(frameTime(*parser, 1.5));
    ASSERT_TRUE(morphed);
    EXPECT_TRUE(retimer.frameCache()[1].valid());
    EXPECT_TRUE(retimer.frameCache()[1].dissolves());
    MCMovieRetimer dissolving;
    dissolving.setMovieParser(reference);
    EXPECT_LE(maxDifference(*morphed, *dissolving.retimedImageAtTime(frameTime(*reference, 1.5))), 1);
}

// The thresholds of the judging are settings: a morph gain of 0 dissolves every pair, a cut
// correlation of 1 finds a cut between any two frames and -1 none.  A change judges the pairs
// analysed before again; values outside the ranges are clamped.
TEST_F(Retimer, TheJudgingsThresholdsAreSettings) {
    MCMovieRetimer retimer;
    EXPECT_DOUBLE_EQ(retimer.morphGain(), 0.97);
    EXPECT_DOUBLE_EQ(retimer.cutCorrelation(), 0.35);
    retimer.setMethod(MCRetimerMorph);
    // Each movie keeps its parser, so that the retimer keeps the pairs it judged.
    const auto flash = parserOf(flashMovie()), cut = parserOf(cutMovie());
    struct Case {
        std::shared_ptr<MCMovieParser> parser;
        double t, morphGain, cutCorrelation;
        bool dissolves, cut;
    } cases[] = {
        {flash, 1.5, 0.97, 0.35, false, false},
        {flash, 1.5, 0.0, 0.35, true, false},
        {flash, 1.5, 0.97, 1.0, false, true},
        {cut, 2.5, 0.97, 0.35, false, true},
        {cut, 2.5, 0.97, -1.0, true, false},
        {cut, 0.5, 0.97, 0.35, false, false},
        {cut, 0.5, 0.0, -1.0, true, false},
    };
    for (const Case& c : cases) {
        const auto& parser = c.parser;
        retimer.setMovieParser(parser);
        retimer.setMorphGain(c.morphGain);
        retimer.setCutCorrelation(c.cutCorrelation);
        ASSERT_TRUE(retimer.retimedImageAtTime(frameTime(*parser, c.t)));
        const auto& record = retimer.frameCache()[uint32_t(c.t)];
        const std::string what = parser->movie()->path() + " at " + std::to_string(c.t) + " gain " + std::to_string(c.morphGain) +
                                 " cut " + std::to_string(c.cutCorrelation);
        EXPECT_TRUE(record.valid()) << what;
        EXPECT_EQ(record.dissolves(), c.dissolves) << what;
        EXPECT_EQ(record.cut(), c.cut) << what;
    }
    retimer.setMorphGain(7);
    retimer.setCutCorrelation(-3);
    EXPECT_DOUBLE_EQ(retimer.morphGain(), 1.0);
    EXPECT_DOUBLE_EQ(retimer.cutCorrelation(), -1.0);
    retimer.setMorphGain(-0.5);
    retimer.setCutCorrelation(2);
    EXPECT_DOUBLE_EQ(retimer.morphGain(), 0.0);
    EXPECT_DOUBLE_EQ(retimer.cutCorrelation(), 1.0);
}

// The landmarks cover the picture, not only where its contrast is strongest: over a soft
// background behind a sharper moving subject, every part of a 4 x 3 division of the picture
// holds pairs, each pair follows the motion there (the background still, the subject 6 pixels
// to the right), and the pairs crowd along the subject's edge.
TEST_F(Retimer, PairsSpreadOverThePictureAndFollowItsMotion) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    retimer.retimedImageAtTime(frameTime(*parser, 2.5));
    const auto& pairs = retimer.frameCache()[2].pairs;
    const int w = parser->movie()->naturalWidth(), h = parser->movie()->naturalHeight();
    int cells[3][4] = {};
    for (const auto& p : pairs) {
        ++cells[std::clamp(int(p[1] * 3 / h), 0, 2)][std::clamp(int(p[0] * 4 / w), 0, 3)];
        // The subject spans x 28 to 172 and rows 30 to 138 at frame 2; a pair farther from its
        // edges than the tracker's window and the motion moves with it or stays.
        constexpr float kMargin = 10 + 6 + 1;
        const float top = float(h - 1 - 30), bottom = float(h - 1 - 138);
        const bool inside = p[0] > 28 + kMargin && p[0] < 172 - kMargin && p[1] < top - kMargin && p[1] > bottom + kMargin;
        const bool outside = p[0] < 28 - kMargin || p[0] > 172 + kMargin || p[1] > top + kMargin || p[1] < bottom - kMargin;
        if (inside || outside) {
            EXPECT_NEAR(p[2] - p[0], inside ? 6.0f : 0.0f, 0.5f) << p[0] << ", " << p[1];
            EXPECT_NEAR(p[3] - p[1], 0.0f, 0.5f) << p[0] << ", " << p[1];
        }
    }
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_GE(cells[row][column], 2) << "cell " << column << ", " << row;
    // Where the motion changes the mesh is finer: along the subject's trailing edge (both
    // sides seen in both frames) a pair lies within 5 pixels of every point.
    for (float y = float(h - 1 - 130); y <= float(h - 1 - 38); y += 4) {
        float nearest = 1e9f;
        for (const auto& p : pairs)
            nearest = std::min(nearest, std::hypot(p[0] - 28.0f, p[1] - y));
        EXPECT_LE(nearest, 5.0f) << "at the edge's row " << y;
    }
}

// A small textured orange figure of `width` x `height` crossing a textured scene by `speed`
// pixels per frame from x = x0 while the camera pans by (panX, panY) pixels per frame from
// (cx, cy); with `grain` above 0, every frame carries a sensor's grain of its own of that
// strength.
struct FigureShot {
    int x0, speed, cx, cy, panX, panY, grain, width, height;
    // The same shot half a frame on.
    FigureShot halfWayOn() const {
        return {x0 + speed / 2, speed, cx + panX / 2, cy + panY / 2, panX, panY, grain, width, height};
    }
};

std::string movingFigure(const std::string& name, const FigureShot& shot) {
    const auto n = [](int v) { return std::to_string(v); };
    const std::string filter =
        "[0]noise=c0s=70:c0f=u:c0_seed=3,gblur=sigma=2,crop=256:192:x='" + n(shot.cx) + "+" + n(shot.panX) + "*n':y='" +
        n(shot.cy) + "+" + n(shot.panY) + "*n'[bg];[1]noise=c0s=90:c0f=u:c0_seed=7,gblur=sigma=1[fig];"
        "[bg][fig]overlay=x='" + n(shot.x0) + "+" + n(shot.speed) + "*n':y=70:format=yuv444" +
        (shot.grain > 0 ? ",noise=alls=" + n(shot.grain) + ":allf=t+u:all_seed=11" : "");
    return tarvix_test::ffmpegFixture(
        name, "-f lavfi -i color=c=gray:size=320x240:rate=25,format=yuv444p -f lavfi -i color=c=0xE0A040:size=" +
                  n(shot.width) + "x" + n(shot.height) + ":rate=25,format=yuv444p -filter_complex \"" + filter +
                  "\" -frames:v 6 -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

// A small subject is followed, not doubled: the pair gets landmarks on the figure that move
// with it, and around the figure's two places the in-between is the true middle frame's picture
// (one figure, half-way), far closer to it than the dissolve's two half-transparent copies.  So
// it is where the figure (24 x 40) moves farther than the tracker's window follows a subject
// this small, and where a smaller one (8 x 16) walks across a still shot with a sensor's grain:
// there the grain makes most of how the frames differ, the morph explains only 7 % of it (the
// figure's motion), and still it is the morph that draws the figure once.
TEST_F(Retimer, ASmallSubjectMovingFarIsFollowed) {
    struct Case {
        const char* name;
        FigureShot shot;
        double gain;  // dB, the morph above the dissolve around the figure at least
    } cases[] = {
        {"retimer-far-figure.mov", {20, 40, 16, 8, 4, 2, 0, 24, 40}, 8.0},
        {"retimer-grainy-figure.mov", {40, 6, 16, 8, 0, 0, 4, 8, 16}, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parser = parserOf(movingFigure(c.name, c.shot));
        auto truth = parserOf(movingFigure(std::string("middle-") + c.name, c.shot.halfWayOn()));
        auto reference = parserOf(movingFigure(c.name, c.shot));
        MCMovieRetimer retimer;
        retimer.setMovieParser(parser);
        for (int k : {1, 3}) {
            retimer.setMethod(MCRetimerMorph);
            auto morphed = retimer.retimedImageAtTime(frameTime(*parser, k + 0.5));
            retimer.setMethod(MCRetimerDissolve);
            auto dissolved = retimer.retimedImageAtTime(frameTime(*parser, k + 0.5));
            auto expected = frame(*truth, k);
            ASSERT_TRUE(morphed && dissolved && expected);
            const auto& record = retimer.frameCache()[uint32_t(k)];
            ASSERT_TRUE(record.valid()) << "pair " << k;
            // The figure is the only orange in the picture: its box in the earlier frame.
            const auto earlier = frame(*reference, k);
            QRect figure;
            for (int y = 0; y < earlier->height(); ++y)
                for (int x = 0; x < earlier->width(); ++x)
                    if (earlier->row(y)[4 * x + 1] > earlier->row(y)[4 * x + 3] + 60)
                        figure |= QRect(x, y, 1, 1);
            ASSERT_GE(figure.width(), c.shot.width - 4) << "pair " << k;
            const int h = morphed->height();
            int following = 0;
            for (const auto& p : record.pairs)
                if (p[0] >= float(figure.left()) && p[0] <= float(figure.right()) && p[1] <= float(h - 1 - figure.top()) &&
                    p[1] >= float(h - 1 - figure.bottom()))
                    following += std::abs(p[2] - p[0] - float(c.shot.speed)) < 1.0f && std::abs(p[3] - p[1]) < 1.0f;
            EXPECT_GE(following, 1) << "pair " << k;
            // Both places of the figure and the way between, with a margin.
            const QRect around = figure.adjusted(-8, -8, c.shot.speed + 8, 8);
            const double morph = regionPSNR(*morphed, *expected, around);
            const double dissolve = regionPSNR(*dissolved, *expected, around);
            EXPECT_GE(morph, dissolve + c.gain) << "pair " << k << (record.dissolves() ? " (judged a dissolve)" : "")
                                                << ": morph " << morph << " dB, dissolve " << dissolve;
        }
    }
}

// Real footage: a street filmed from above (the sample movie of Debian's opencv-doc package),
// from its frame 4 to its frame 6, where the walker on the right takes a step.  The tracker
// finds only a few corners on him, and those that lead back to their start miss it by 0.5 to
// 0.7 pixels; left out, he would be drawn as the dissolve draws him, two half-transparent
// copies.  The in-between must be far closer to the true frame 5 around him than the dissolve.
TEST_F(Retimer, AWalkerInRealFootageIsDrawnOnce) {
    const std::string sample = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    ASSERT_TRUE(std::filesystem::exists(sample)) << sample << " is missing: scripts/setup installs it (opencv-doc)";
    // Frames 4 to 6 of the sample, without loss.
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-street.mov",
        "-i " + sample + " -vf trim=start_frame=4:end_frame=7,setpts=PTS-STARTPTS -c:v libx264 -qp 0 -pix_fmt yuv420p");
    auto parser = parserOf(path);
    auto reference = parserOf(path);
    ASSERT_TRUE(parser->movie() && reference->movie());
    // The frame source sees the first and the last frame only; the middle one is the truth.
    const auto& movie = *parser->movie();
    auto ends = std::make_shared<EXTimebase>();
    for (size_t k : {0, 2})
        ends->appendTime(ex_time_value_make(movie.timeScale(), movie.frameTimes()[k]));
    parser->setMovieTimebase(ends);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    auto morphed = retimer.retimedImageAtTime(frameTime(*reference, 1));
    retimer.setMethod(MCRetimerDissolve);
    auto dissolved = retimer.retimedImageAtTime(frameTime(*reference, 1));
    auto expected = frame(*reference, 1);
    ASSERT_TRUE(morphed && dissolved && expected);
    ASSERT_TRUE(retimer.frameCache()[0].valid());
    // The walker's places in both frames.  With the walker drawn once the morph gains 7 dB over
    // the dissolve here; drawn twice, nothing.
    const QRect walker(570, 220, 100, 120);
    const double morph = regionPSNR(*morphed, *expected, walker), dissolve = regionPSNR(*dissolved, *expected, walker);
    EXPECT_GE(morph, dissolve + 4.0) << "morph " << morph << " dB, dissolve " << dissolve;
}

// Stepping through the pairs reuses what was found for the frame two pairs share (its grey
// picture, its corners and its texture) and analyses the next pair ahead: the results are
// those of pairs morphed alone, also after a change of accuracy between two pairs.
TEST_F(Retimer, SteppingThroughPairsGivesWhatEachPairGivesAlone) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer stepping;
    stepping.setMovieParser(parser);
    stepping.setMethod(MCRetimerMorph);
    std::vector<plat::PixelBufferRef> stepped;
    for (int k = 2; k < 6; ++k) {
        if (k == 4)
            stepping.setAccuracyLevel(2);
        stepped.push_back(stepping.retimedImageAtTime(frameTime(*parser, k + 0.5)));
    }
    // Asked in order, the two pairs after each were analysed and judged while it was drawn
    // (pair 5's record below is one of those), the last one's too.
    stepping.waitForAnalysis();
    EXPECT_FALSE(stepping.frameCache()[6].pairs.empty());
    EXPECT_TRUE(stepping.frameCache()[6].valid());
    {
        MCMovieRetimer twoAhead;
        twoAhead.setMovieParser(parser);
        twoAhead.setMethod(MCRetimerMorph);
        for (double t : {1.5, 2.5})
            twoAhead.retimedImageAtTime(frameTime(*parser, t));
        twoAhead.waitForAnalysis();
        EXPECT_EQ(twoAhead.analysisCount(), 4u);  // pairs 1 and 2, then 3 and 4 ahead
        EXPECT_TRUE(twoAhead.frameCache()[3].valid() && twoAhead.frameCache()[4].valid());
        EXPECT_FALSE(twoAhead.frameCache()[5].valid());
    }
    for (int k = 2; k < 6; ++k) {
        MCMovieRetimer alone;
        alone.setMovieParser(parser);
        alone.setMethod(MCRetimerMorph);
        alone.setAccuracyLevel(k >= 4 ? 2 : 1);
        auto picture = alone.retimedImageAtTime(frameTime(*parser, k + 0.5));
        EXPECT_EQ(alone.frameCache()[uint32_t(k)].pairs, stepping.frameCache()[uint32_t(k)].pairs) << k;
        EXPECT_EQ(maxDifference(*picture, *stepped[size_t(k - 2)]), 0) << k;
    }
}

// Slowed down, a pair gives several in-betweens; they are drawn while the next pair is
// analysed ahead, also when the player jumps back and steps on from there.  Each in-between is
// the one of its pair morphed alone.
TEST_F(Retimer, SeveralInBetweensPerPairGiveWhatEachPairGivesAlone) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer stepping;
    stepping.setMovieParser(parser);
    stepping.setMethod(MCRetimerMorph);
    const std::vector<double> times{1.25, 1.5, 1.75, 2.25, 2.5, 2.75, 3.25, 1.5, 2.5, 3.5, 3.75, 4.25, 4.5, 4.75, 5.5};
    std::vector<plat::PixelBufferRef> stepped;
    for (double t : times)
        stepped.push_back(stepping.retimedImageAtTime(frameTime(*parser, t)));
    stepping.waitForAnalysis();
    for (size_t i = 0; i < times.size(); ++i) {
        MCMovieRetimer alone;
        alone.setMovieParser(parser);
        alone.setMethod(MCRetimerMorph);
        auto picture = alone.retimedImageAtTime(frameTime(*parser, times[i]));
        ASSERT_TRUE(picture && stepped[i]) << times[i];
        const uint32_t k = uint32_t(times[i]);
        EXPECT_EQ(alone.frameCache()[k].pairs, stepping.frameCache()[k].pairs) << times[i];
        EXPECT_EQ(maxDifference(*picture, *stepped[i]), 0) << times[i];
    }
}

// Scrubbing and then playing: the pair asked for (3.5 again) is drawn while the pair after it is
// analysed ahead, whose corners are sought for both its frames at once on two threads.  Each
// in-between is the one of its pair morphed alone, in every run of the sequence.
TEST_F(Retimer, ScrubbingThenPlayingGivesWhatEachPairGivesAlone) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    const std::vector<double> times{3.5, 1.5, 2.5, 3.5, 4.5};
    std::vector<plat::PixelBufferRef> alone;
    std::vector<std::vector<std::array<float, 4>>> alonePairs;
    for (double t : times) {
        MCMovieRetimer single;
        single.setMovieParser(parser);
        single.setMethod(MCRetimerMorph);
        alone.push_back(single.retimedImageAtTime(frameTime(*parser, t)));
        alonePairs.push_back(single.frameCache()[uint32_t(t)].pairs);
    }
    for (int run = 0; run < 4; ++run) {
        MCMovieRetimer scrubbed;
        scrubbed.setMovieParser(parser);
        scrubbed.setMethod(MCRetimerMorph);
        for (size_t i = 0; i < times.size(); ++i) {
            auto picture = scrubbed.retimedImageAtTime(frameTime(*parser, times[i]));
            ASSERT_TRUE(picture && alone[i]);
            EXPECT_EQ(maxDifference(*picture, *alone[i]), 0) << "run " << run << " at " << times[i];
            EXPECT_EQ(scrubbed.frameCache()[uint32_t(times[i])].pairs, alonePairs[i]) << "run " << run << " at " << times[i];
        }
    }
}

// The corners of a pair's later frame are found for the pair after it at the accuracy then in
// force; after a change of accuracy that pair finds its corners again.
TEST_F(Retimer, CornersFoundAheadAreNotReusedAtAnotherAccuracy) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    retimer.setAccuracyLevel(0);
    retimer.retimedImageAtTime(frameTime(*parser, 1.5));  // leaves frame 2's corners at level 0
    retimer.setAccuracyLevel(2);
    retimer.retimedImageAtTime(frameTime(*parser, 2.5));
    MCMovieRetimer alone;
    alone.setMovieParser(parser);
    alone.setMethod(MCRetimerMorph);
    alone.setAccuracyLevel(2);
    alone.retimedImageAtTime(frameTime(*parser, 2.5));
    EXPECT_EQ(retimer.frameCache()[2].accuracyLevel, 2u);
    EXPECT_EQ(retimer.frameCache()[2].pairs, alone.frameCache()[2].pairs);
}

// What the retimer keeps of a frame (its texture, its grey picture) is known by the frame's
// place in the timebase: another timebase over the same movie puts other frames there.
TEST_F(Retimer, AnotherTimebaseOverTheMovieMorphsItsOwnFrames) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    retimer.retimedImageAtTime(frameTime(*parser, 2.5));  // frames 2 and 3 are indices 2 and 3
    auto even = std::make_shared<EXTimebase>();
    for (int k = 0; k < 8; k += 2)
        even->appendTime(frameTime(*parser, k));
    parser->setMovieTimebase(even);
    for (double t : {5.0, 3.0}) {  // indices 2 and 1: frames 4, 6 and 2, 4
        auto picture = retimer.retimedImageAtTime(frameTime(*parser, t));
        MCMovieRetimer alone;
        alone.setMovieParser(parser);
        alone.setMethod(MCRetimerMorph);
        EXPECT_EQ(maxDifference(*picture, *alone.retimedImageAtTime(frameTime(*parser, t))), 0) << t;
    }
}

TEST_F(Retimer, PairsAreAnalysedOncePerAccuracyLevelAndNeverAcrossSceneBreaks) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    auto first = retimer.retimedImageAtTime(frameTime(*parser, 2.5));
    const std::vector<uint8_t> kept(first->baseAddress(), first->baseAddress() + first->dataSize());
    EXPECT_EQ(retimer.analysisCount(), 1u);
    EXPECT_EQ(retimer.frameCache().size(), parser->movieTimebase()->timeCount());
    retimer.retimedImageAtTime(frameTime(*parser, 2.25));
    EXPECT_EQ(retimer.analysisCount(), 1u);  // the same pair: its corners are reused
    // The first picture is the caller's to keep: later morphs leave it alone.
    retimer.retimedImageAtTime(frameTime(*parser, 4.5));
    EXPECT_EQ(std::memcmp(kept.data(), first->baseAddress(), kept.size()), 0);
    EXPECT_EQ(retimer.analysisCount(), 2u);

    retimer.setAccuracyLevel(2);
    retimer.retimedImageAtTime(frameTime(*parser, 2.5));
    EXPECT_EQ(retimer.analysisCount(), 3u);
    EXPECT_EQ(retimer.frameCache()[2].accuracyLevel, 2u);

    // A scene starting at frame 6: the pair (5, 6) is cross-faded without analysis.
    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, frameTime(*parser, 6), frameTime(*parser, 7));
    retimer.setSceneBreaks(breaks);
    auto faded = retimer.retimedImageAtTime(frameTime(*parser, 5.5));
    EXPECT_EQ(retimer.analysisCount(), 3u);
    EXPECT_FALSE(retimer.frameCache()[5].valid());
    retimer.setMethod(MCRetimerDissolve);
    EXPECT_LE(maxDifference(*faded, *retimer.retimedImageAtTime(frameTime(*parser, 5.5))), 2);

    const auto landmarks = retimer.landmarksForFrame(2, 0.25);
    ASSERT_EQ(landmarks.size(), 3u);
    ASSERT_EQ(landmarks[0].size(), retimer.frameCache()[2].pairs.size());
    ASSERT_FALSE(landmarks[0].empty());
    float e[3], l[3], m[3];
    landmarks[0][0]->getCoords(e);
    landmarks[1][0]->getCoords(l);
    landmarks[2][0]->getCoords(m);
    EXPECT_NEAR(m[0], 0.25f * e[0] + 0.75f * l[0], 1e-6);
    EXPECT_TRUE(landmarks[2][0]->isFirst() && landmarks[2][0]->isClosing());
    EXPECT_TRUE(retimer.landmarksForFrame(6, 0.5)[0].empty());
}

TEST_F(Retimer, AMovieOfAnotherSizeGetsAFramebufferOfItsSize) {
    auto parser = parserOf(smallMovie());
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    EXPECT_EQ(retimer.retimedImageAtTime(frameTime(*parser, 1.5))->width(), 64);
    EXPECT_EQ(retimer.bufferSize(), (std::array<uint32_t, 2>{64, 48}));
    auto other = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    retimer.setMovieParser(other);
    auto picture = retimer.retimedImageAtTime(frameTime(*other, 1.5));
    EXPECT_EQ(picture->width(), 224);
    EXPECT_EQ(retimer.bufferSize(), (std::array<uint32_t, 2>{224, 168}));
    // The pairs of the first movie's frame 1 are not the second movie's.
    EXPECT_EQ(retimer.analysisCount(), 2u);

    // A parent context: the retimer's context joins its share group.
    auto parent = plat::GLContext::create();
    ASSERT_TRUE(parent);
    retimer.setParentContext(parent);
    EXPECT_EQ(retimer.context(), nullptr);
    retimer.retimedImageAtTime(frameTime(*other, 2.5));
    ASSERT_TRUE(retimer.context());
    EXPECT_TRUE(retimer.context()->sharesWith(*parent));
}

TEST(RetimerSettings, FrameRatesAndValidation) {
    MCMovieRetimer retimer;
    EXPECT_FLOAT_EQ(retimer.frameRate(), 30);
    EXPECT_EQ(retimer.method(), MCRetimerDissolve);
    EXPECT_EQ(retimer.accuracyLevel(), 1u);
    struct Case {
        float rate;
        int64_t value;
        int32_t scale;
    } cases[] = {{29.97f, 1001, 30000}, {25, 24, 600},       {1.0f, 24, 600},        {0.5f, 24, 600},
                 {24, 25, 600},          {60, 10, 600},       {23.976f, 1001, 24000}, {59.94f, 1001, 60000},
                 {26.78f, 30000, 803400}, {48, 25, 1200}};
    for (const Case& c : cases) {
        retimer.setFrameRate(c.rate);
        EXPECT_EQ(retimer.frameDuration().timeValue, c.value) << c.rate;
        EXPECT_EQ(retimer.frameDuration().timeScale, c.scale) << c.rate;
    }
    EXPECT_EQ(MCMovieRetimer::validateFrameRate(500).toFloat(), 150.0f);
    EXPECT_EQ(MCMovieRetimer::validateFrameRate(0.0).toFloat(), 1.0f);
    EXPECT_EQ(MCMovieRetimer::validateFrameRate(QString("fast")).toFloat(), 30.0f);
    retimer.setMethod(5);
    EXPECT_FALSE(retimer.warpMethodSelected());
    retimer.setMethod(MCRetimerMorph);
    EXPECT_TRUE(retimer.warpMethodSelected());
}

// Archives the values together, the way a document holds the scene breaks and the retimer.
std::shared_ptr<MCMovieRetimer> roundTrip(const std::shared_ptr<MCMovieRetimer>& retimer,
                                          const std::shared_ptr<EXTimedBoolean>& breaks) {
    plat::ArchiveArray root{plat::ArchiveValue(breaks), plat::ArchiveValue(retimer)};
    const auto value = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(root));
    return value.array() ? value.array()->at(1).objectAs<MCMovieRetimer>() : nullptr;
}

struct RetimerWithoutDuration : plat::Codable {
    std::string archiveClassName() const override { return "MCMovieRetimer"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        coder.encodeInt32(0, "MCMovieRetimer_accuracyLevel");
        coder.encodeInt32(2, "MCMovieRetimer_method");
    }
    void initWithCoder(plat::KeyedUnarchiver&) override {}
};

TEST(RetimerArchive, KeepsMethodAccuracyFrameDurationAndSceneBreaks) {
    auto retimer = std::make_shared<MCMovieRetimer>();
    auto breaks = EXTimedBoolean::timedBooleanWithValue(false);
    breaks->setValue_from_to(true, ex_time_value_make(600, 240), ex_time_value_make(600, 264));
    retimer->setMethod(MCRetimerMorph);
    retimer->setAccuracyLevel(2);
    retimer->setFrameRate(29.97f);
    retimer->setSceneBreaks(breaks);
    auto copy = roundTrip(retimer, breaks);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->method(), MCRetimerMorph);
    EXPECT_EQ(copy->accuracyLevel(), 2u);
    EXPECT_TRUE(ex_time_value_equal(copy->frameDuration(), ex_time_value_make(30000, 1001)));
    ASSERT_TRUE(copy->sceneBreaks());
    EXPECT_TRUE(copy->sceneBreaks()->valueAtTime(ex_time_value_make(600, 250)));
    EXPECT_FALSE(copy->sceneBreaks()->valueAtTime(ex_time_value_make(600, 200)));

    auto old = plat::KeyedUnarchiver::unarchivedValue(plat::KeyedArchiver::archivedData(std::make_shared<RetimerWithoutDuration>()))
                   .objectAs<MCMovieRetimer>();
    ASSERT_TRUE(old);
    EXPECT_TRUE(ex_time_value_equal(old->frameDuration(), ex_time_value_make(600, 20)));
    EXPECT_EQ(old->method(), MCRetimerMorph);
    EXPECT_EQ(old->accuracyLevel(), 0u);
    EXPECT_EQ(old->sceneBreaks(), nullptr);
}

// The document asks the retimer where the speed curve slows the movie down, and keeps a picture
// that later frames do not change.
TEST_F(Retimer, TheDocumentsRetimedImageComesFromTheRetimerWhereTheMovieIsSlowed) {
    MCDocument document;
    ASSERT_TRUE(document.setMovieWithFilename(QString::fromStdString(movingObjectMovie("retimer-move6.mov", 16, 6))));
    ASSERT_TRUE(document.retimer());
    EXPECT_EQ(document.retimer()->movieParser(), document.movieParser());
    EXPECT_EQ(document.retimer()->sceneBreaks(), document.sceneBreaks());
    auto reference = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));

    document.setUsesRetiming(true);
    document.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, EXTime(ex_time_value_make(600, 48)));
    document.retimer()->setMethod(MCRetimerDissolve);
    // Output 0.1 s at half speed is input 0.05 s: frame 1.25.
    document.setOutputTime(ex_time_value_make(600, 60));
    auto picture = document.retimedImage();
    ASSERT_TRUE(picture);
    const auto a = frame(*reference, 1), b = frame(*reference, 2);
    EXPECT_NEAR(picture->row(60)[4 * 60 + 2], 0.75 * a->row(60)[4 * 60 + 2] + 0.25 * b->row(60)[4 * 60 + 2], 1.5);
    const std::vector<uint8_t> kept(picture->baseAddress(), picture->baseAddress() + picture->dataSize());
    document.setOutputTime(ex_time_value_make(600, 132));
    document.retimedImage();
    EXPECT_EQ(std::memcmp(kept.data(), picture->baseAddress(), kept.size()), 0);
    EXPECT_EQ(document.outputTimebase()->timeCount(), 0u);  // periodic at the retimer's frame duration

    // A decoded retimer replaces the document's and is wired like it.
    auto decoded = std::make_unique<MCMovieRetimer>();
    MCMovieRetimer* raw = decoded.get();
    document.setRetimer(std::move(decoded));
    EXPECT_EQ(document.retimer(), raw);
    EXPECT_EQ(raw->movieParser(), document.movieParser());
}

// The retimer reads its frames from the shared frame source by time: whatever it makes (each
// method, pairs asked in order so that frames are decoded ahead, then a jump back), the
// source's current time and picture, which the document shows, neither move nor announce a move.
TEST_F(Retimer, MakingPicturesLeavesTheFrameSourceWhereItIs) {
    auto parser = parserOf(movingObjectMovie("retimer-move6.mov", 16, 6));
    const EXTimeValue shownTime = frameTime(*parser, 3);
    parser->setCurrentTime(shownTime);
    const plat::PixelBufferRef shown = parser->currentPixelBuffer();
    ASSERT_TRUE(shown);
    int moves = 0;
    QObject::connect(parser.get(), &MCMovieParser::currentTimeChanged, [&] { ++moves; });
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    for (uint32_t method : {MCRetimerNearest, MCRetimerDissolve, MCRetimerMorph}) {
        retimer.setMethod(method);
        for (double at : {0.25, 0.75, 1.5, 2.5, 3.5, 4.5, 1.25, 7.5}) {
            SCOPED_TRACE(testing::Message() << "method " << method << " frame " << at);
            ASSERT_TRUE(retimer.retimedImageAtTime(frameTime(*parser, at)));
            EXPECT_EQ(moves, 0);
            EXPECT_EQ(ex_time_value_compare(parser->currentTime(), shownTime), 0);
            EXPECT_EQ(parser->currentPixelBuffer(), shown);
        }
        retimer.waitForAnalysis();
    }
}

}  // namespace

namespace {

// The document's package keeps the retimer ("EX_retimer") and wires the one it reads.
TEST(RetimerArchive, TheDocumentPackageKeepsTheRetimer) {
    MCDocument doc;
    doc.retimer()->setMethod(MCRetimerMorph);
    doc.retimer()->setAccuracyLevel(0);
    doc.retimer()->setFrameRate(25);
    const QString path = QString::fromStdString(tarvix_test::scratchDir() + "/retimed.magnet");
    QString error;
    ASSERT_TRUE(doc.writeToPath(path, &error)) << error.toStdString();
    MCDocument read;
    ASSERT_TRUE(read.readFromPath(path, &error)) << error.toStdString();
    ASSERT_TRUE(read.retimer());
    EXPECT_NE(read.retimer(), doc.retimer());
    EXPECT_EQ(read.retimer()->method(), MCRetimerMorph);
    EXPECT_EQ(read.retimer()->accuracyLevel(), 0u);
    EXPECT_TRUE(ex_time_value_equal(read.retimer()->frameDuration(), ex_time_value_make(600, 24)));
    EXPECT_EQ(read.retimer()->sceneBreaks(), read.sceneBreaks());
    EXPECT_EQ(read.retimer()->movieParser(), read.movieParser());
}

}  // namespace

// A movie slowed to half speed is retimed at its own rate unless another is chosen: the output
// frames step by the rate's frame duration (1001/30000 s at 29.97 fps, 24/600 s at 25, 50/1339 s
// for a 26.78 fps movie, 20/600 at 30) over twice the span of the movie's 12 frames (from the
// first frame's start to the last one's), and a stored retimer keeps the choice.
TEST_F(Retimer, FrameRateChoicesGiveTheOutputFrames) {
    struct Case {
        const char* rate;  // the movie's, as ffmpeg takes it
        float chosen;      // 0: the movie's own
        EXTimeValue period;
        int frames;
    };
    const Case cases[] = {
        {"30000/1001", 0, ex_time_value_make(30000, 1001), 22},  // 0.734 s
        {"30000/1001", 25, ex_time_value_make(600, 24), 19},
        {"2678/100", 0, ex_time_value_make(803400, 30000), 22},  // 0.821 s
        {"25", 30, ex_time_value_make(600, 20), 27},       // 0.88 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " chosen " + std::to_string(c.chosen));
        const std::string path = tarvix_test::ffmpegFixture(
            "retimer-rate.mov",
            std::string("-f lavfi -i testsrc2=size=64x48:rate=") + c.rate + " -frames:v 12 -c:v libx264 -qp 0 -pix_fmt yuv444p");
        MCDocument document;
        ASSERT_TRUE(document.setMovieWithFilename(QString::fromStdString(path)));
        document.setUsesRetiming(true);
        document.speedWarper()->logSpeedChannel()->setValue_forKeyframe(-1, EXTime(ex_time_value_make(600, 0)));
        if (c.chosen > 0)
            document.retimer()->setFrameRate(c.chosen);
        const EXTimeValue period = document.retimer()->frameDuration();
        EXPECT_EQ(period.timeScale, c.period.timeScale);
        EXPECT_EQ(period.timeValue, c.period.timeValue);
        auto timebase = document.outputTimebase();
        EXTimeValue t = timebase->beginning();
        int frames = 1;
        for (EXTimeValue next; timebase->getTime_after(next, t) && ex_time_value_compare(next, document.outputDuration()) < 0;
             t = next)
            ++frames;
        EXPECT_EQ(frames, c.frames);
        const auto& movie = document.movieParser()->movie();
        const double span = double(movie->frameTimes()[11]) / movie->timeScale();
        EXPECT_NEAR(ex_time_value_to_seconds(document.outputDuration()), 2 * span, 0.001);

        auto stored = std::make_shared<MCMovieRetimer>();
        stored->setMovieParser(document.movieParser());
        if (c.chosen > 0)
            stored->setFrameRate(c.chosen);
        auto decoded = roundTrip(stored, nullptr);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->followsMovieRate(), c.chosen == 0);
        EXPECT_EQ(decoded->frameDuration().timeValue, c.period.timeValue);
    }
}

// A flicker over a still scene: each frame of a still textured picture is brighter or darker
// than the one before and carries a grain of its own.  The corners track well and stay where
// they are, but no motion explains how the frames differ: moved by the pairs' motion they differ
// nearly as much (about 98.5 %) as unmoved, so the morph gains nothing and each pair is judged a
// dissolve.
TEST_F(Retimer, AChangeNoMotionExplainsIsJudgedADissolve) {
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-flicker.mov",
        "-f lavfi -i color=c=0x606060:size=320x240:rate=25,format=yuv444p -vf \"noise=c0s=90:c0f=u:c0_seed=5,"
        "gblur=sigma=1.5,crop=224:168:16:8,noise=c0s=8:c0f=t+u:c0_seed=11,eq=brightness='0.03*mod(n,2)':eval=frame\" "
        "-frames:v 4 -c:v libx264 -qp 0 -pix_fmt yuv444p");
    auto parser = parserOf(path);
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    for (int k : {0, 1, 2}) {
        ASSERT_TRUE(retimer.retimedImageAtTime(frameTime(*parser, k + 0.5))) << k;
        const TimedFrameData& record = retimer.frameCache()[uint32_t(k)];
        EXPECT_TRUE(record.valid()) << k;
        EXPECT_FALSE(record.cut()) << k;
        EXPECT_GE(record.pairs.size(), 50u) << k;
        float farthest = 0;
        for (const auto& p : record.pairs) farthest = std::max(farthest, std::hypot(p[2] - p[0], p[3] - p[1]));
        EXPECT_LT(farthest, 1.0f) << "pair " << k << ": the still scene's corners moved";
        EXPECT_TRUE(record.dissolves()) << "pair " << k;
    }
}

// Morphing the pairs of a long movie in order, as an export does, keeps a few grey frames
// (grey pictures, pyramids and corners) alive however many pairs go by: each frame goes once
// the pairs that need it are analysed, its corner search with it.
TEST_F(Retimer, MorphingManyPairsInOrderKeepsAFewGreyFrames) {
    const int frames = 40;
    auto parser = parserOf(movingObjectMovie("retimer-move40.mov", 0, 2, 0, 0, frames));
    MCMovieRetimer retimer;
    retimer.setMovieParser(parser);
    retimer.setMethod(MCRetimerMorph);
    uint32_t most = 0;
    for (int k = 0; k + 1 < frames; ++k) {
        ASSERT_TRUE(retimer.retimedImageAtTime(frameTime(*parser, k + 0.5))) << k;
        retimer.waitForAnalysis();
        // The frames kept for the next pairs, and at most one whose corner search is being
        // put away.
        ASSERT_LE(retimer.greyFramesAlive(), 6u) << "after pair " << k;
        most = std::max(most, retimer.greyFramesAlive());
    }
    EXPECT_EQ(retimer.analysisCount(), uint32_t(frames - 1));
    EXPECT_GE(most, 2u);  // the count counts
}
