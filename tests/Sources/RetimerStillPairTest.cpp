#include "Sources/MCMovieRetimer.h"

#include "Sources/MCMovieParser.h"
#include "platform/Movie.h"

#include "RetimerTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using retimer_test::frameTime;
using retimer_test::parserOf;

// A sharp textured scene panned by `step` quarter pixels per frame: cut from a picture four
// times the size and reduced, so that each frame is the scene at an exact sub-pixel place.
std::string quarterPixelPan(const std::string& name, int step, int frames) {
    return tarvix_test::ffmpegFixture(
        name, "-f lavfi -i color=c=0x505050:size=1024x768:rate=25,format=yuv444p -vf \"noise=c0s=90:c0f=u:c0_seed=5,"
              "gblur=sigma=3,crop=896:672:x='16+" + std::to_string(step) + "*n':y=8,scale=224:168:flags=area\" "
              "-frames:v " + std::to_string(frames) + " -c:v libx264 -qp 0 -pix_fmt yuv444p");
}

double luma(const uint8_t* p) { return 0.299 * p[1] + 0.587 * p[2] + 0.114 * p[3]; }

// The variance of the luma's Laplacian over the rows from `top` to before `bottom` and 8
// pixels from the sides (all rows but 8 at either end without them): the picture's fine
// detail, which a blur lowers.
double sharpness(const plat::PixelBuffer& picture, int top = 8, int bottom = -8) {
    double sum = 0, squares = 0;
    int n = 0;
    if (bottom < 0)
        bottom += picture.height();
    for (int y = top; y < bottom; ++y)
        for (int x = 8; x < picture.width() - 8; ++x) {
            auto at = [&](int dx, int dy) { return luma(picture.row(y + dy) + 4 * (x + dx)); };
            const double l = at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1) - 4 * at(0, 0);
            sum += l, squares += l * l, ++n;
        }
    return squares / n - (sum / n) * (sum / n);
}

double lumaPSNR(const plat::PixelBuffer& a, const plat::PixelBuffer& b) {
    double sum = 0;
    int n = 0;
    for (int y = 8; y < a.height() - 8; ++y)
        for (int x = 8; x < a.width() - 8; ++x, ++n) {
            const double d = luma(a.row(y) + 4 * x) - luma(b.row(y) + 4 * x);
            sum += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 * n / std::max(sum, 1e-9));
}

// The in-betweens of the morph and of the dissolve at `frame` of the movie at `path`, each
// from a retimer of its own (the morph's keeps its records).
struct MorphAndDissolve {
    MCMovieRetimer morphing, dissolving;
    plat::PixelBufferRef morphed, dissolved;
    MorphAndDissolve(const std::string& path, double frame) {
        auto parser = parserOf(path);
        morphing.setMovieParser(parser);
        morphing.setMethod(MCRetimerMorph);
        dissolving.setMovieParser(parserOf(path));
        dissolving.setMethod(MCRetimerDissolve);
        morphed = morphing.retimedImageAtTime(frameTime(*parser, frame));
        dissolved = dissolving.retimedImageAtTime(frameTime(*parser, frame));
    }
};

}  // namespace

// Frames that move by less than a pixel: moving either by a fraction of a pixel resamples it,
// a blur wider than the dissolve's ghost, so the morph of such a pair must come out at least as
// sharp as the frames' dissolve, and as close to the true middle picture.  The pans here are a
// half and three quarters of a pixel per frame: pairs the morph judges worth morphing (the
// frames differ), with every corner pair moving less than a pixel.
TEST(RetimerStillPair, ANearlyStillPairIsAsSharpAsItsDissolve) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (int step : {2, 3}) {
        SCOPED_TRACE(testing::Message() << "pan of " << step << " quarter pixels per frame");
        const std::string name = "retimer-quarter-pan-" + std::to_string(step);
        const std::string path = quarterPixelPan(name + ".mov", step, 4);
        // Of an even step, frame 3 of the pan at half the speed lies half-way between frames 1
        // and 2 of this one.
        plat::PixelBufferRef truth;
        if (step % 2 == 0) {
            auto truthParser = parserOf(quarterPixelPan(name + "-half.mov", step / 2, 4));
            ASSERT_TRUE(truthParser->movie());
            truthParser->setCurrentTime(frameTime(*truthParser, 3));
            truth = truthParser->currentPixelBuffer();
            ASSERT_TRUE(truth);
        }
        const MorphAndDissolve both(path, 1.5);
        ASSERT_TRUE(both.morphed && both.dissolved);
        ASSERT_TRUE(both.morphing.frameCache()[1].valid());
        const plat::PixelBuffer &morphed = *both.morphed, &dissolved = *both.dissolved;
        const double morphSharpness = sharpness(morphed), dissolveSharpness = sharpness(dissolved);
        EXPECT_GE(morphSharpness, 0.98 * dissolveSharpness) << "the dissolve's: " << dissolveSharpness;
        // The pair is still morphed (its verdict is the fit's), so the mesh may move a few
        // places a little (0.3 dB here); resampling the whole frame cost 2 dB.
        if (truth) {
            EXPECT_GE(lumaPSNR(morphed, *truth), lumaPSNR(dissolved, *truth) - 0.5);
        }
    }
}

// Where a subject moves over a nearly still scene the pair is morphed, and the scene around the
// subject, whose corners move less than a pixel, is drawn still: there the in-between is as
// sharp as the dissolve.
TEST(RetimerStillPair, TheStillSceneAroundAMovingSubjectIsAsSharpAsTheDissolve) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const std::string path = tarvix_test::ffmpegFixture(
        "retimer-subject-over-still-scene.mov",
        "-f lavfi -i color=c=0x505050:size=1024x768:rate=25,format=yuv444p -f lavfi -i "
        "color=c=0x906030:size=48x48:rate=25,format=yuv444p -filter_complex \"[0]noise=c0s=90:c0f=u:c0_seed=5,"
        "gblur=sigma=3,crop=896:672:x='16+2*n':y=8,scale=224:168:flags=area[bg];[1]noise=c0s=90:c0f=u:c0_seed=7,"
        "gblur=sigma=1[obj];[bg][obj]overlay=x='24+8*n':y=16\" -frames:v 4 -c:v libx264 -qp 0 -pix_fmt yuv444p");
    const MorphAndDissolve both(path, 1.5);
    ASSERT_TRUE(both.morphed && both.dissolved);
    const TimedFrameData& record = both.morphing.frameCache()[1];
    ASSERT_TRUE(record.valid());
    ASSERT_FALSE(record.dissolves() || record.cut());  // the subject is morphed
    // The rows well below the subject's way (rows 16 to 64 from the top), where the mesh
    // holds only the scene's corners.  A frame moved by a quarter pixel there is a quarter
    // softer; the few pairs that move a pixel or more leave a few percent.
    const double dissolveSharpness = sharpness(*both.dissolved, 112, 160);
    EXPECT_GE(sharpness(*both.morphed, 112, 160), 0.95 * dissolveSharpness) << "the dissolve's: " << dissolveSharpness;
}
