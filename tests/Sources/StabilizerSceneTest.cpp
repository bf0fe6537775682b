// The stabilisation analysis on filmed scenes: a textured still scene with subjects moving on
// their own, seen through a camera that shakes along a known path (ShakyScene.h).
#include "Sources/MCMovieStabilizer.h"

#include "Ostrel/EXImageHelpers.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieParser.h"
#include "platform/Bitmap.h"
#include "platform/Movie.h"
#include "platform/PixelBuffer.h"

#include "ShakyScene.h"
#include "EventWait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <tuple>
#include <unistd.h>

namespace {

constexpr double kDegree = std::numbers::pi / 180.0;

// The scene's movie, made once per name among the cached fixtures.
std::string sceneMovie(const std::string& name, const tarvix_scene::SceneOptions& options) {
    namespace fs = std::filesystem;
    // The name carries what makes the scene, so a changed scene is never served from the cache.
    std::ostringstream made;
    made << tarvix_scene::kSceneVersion << ' ' << options.frame.width << 'x' << options.frame.height << ' '
         << options.frames << ' ' << options.seed << ' ' << options.walkPixels << ' ' << options.jitterPixels << ' '
         << options.walkDegrees << ' ' << options.jitterDegrees << ' ' << options.subjects << ' '
         << options.subjectMin << ' ' << options.subjectMax << ' ' << options.turningSubject << ' ' << options.contrast
         << ' ' << options.panPixels << ' ' << options.wallMarks;
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(made.str()));
    const std::string tagged = name + "-" + hash;
    const fs::path target = fs::path(tarvix_test::fixturesDir()) / (tagged + ".mp4");
    if (fs::exists(target)) return target.string();
    const fs::path temp = fs::path(tarvix_test::fixturesDir()) / (".tmp." + std::to_string(::getpid()) + "." + tagged + ".mp4");
    if (!tarvix_scene::ShakyScene(options).writeMovie(temp.string(), 10)) {
        ADD_FAILURE() << "ffmpeg could not write " << name;
        return {};
    }
    fs::rename(temp, target);
    return target.string();
}

struct Analysed {
    std::shared_ptr<MCMovieParser> parser;
    std::unique_ptr<MCMovieStabilizer> stabilizer = std::make_unique<MCMovieStabilizer>();
};

// Opens and analyses a movie; the stabiliser then holds the records.
Analysed analysed(const std::string& path) {
    Analysed a;
    std::string error;
    auto movie = plat::Movie::open(path, &error);
    EXPECT_TRUE(movie) << error;
    a.parser = std::make_shared<MCMovieParser>();
    a.parser->setMovie(movie);
    a.stabilizer->setMovieParser(a.parser);
    bool ended = false;
    a.stabilizer->processMovie([&] { ended = true; });
    MCMovieStabilizer* s = a.stabilizer.get();
    EXPECT_TRUE(tarvix_test::waitForEvents(
        "the analysis to end", [&] { return ended; },
        [&] { return (s->isProcessing() ? "processing at " : "not processing at ") + std::to_string(s->progress()); }));
    return a;
}

// An 8-bit grey picture as a bitmap.
plat::BitmapRef greyBitmap(const cv::Mat& pixels) {
    auto b = plat::Bitmap::create(plat::BitmapLayout::grey8(pixels.cols, pixels.rows, size_t(pixels.cols)));
    for (int y = 0; y < pixels.rows; ++y) std::memcpy(b->row(y), pixels.ptr(y), size_t(pixels.cols));
    return b;
}

struct StabilizerSceneTest : ::testing::Test {};

}  // namespace

// The same shake in proportion is followed alike at 640 x 480 and 1920 x 1080: every record
// within half a pixel (at a width of 640) and 0.05 degree of the camera's true motion, subjects
// moving across the picture included; a camera that only turns about the centre gives no shift.
TEST_F(StabilizerSceneTest, ShakesAreFollowedInProportionAtEverySize) {
    struct Case {
        const char* name;
        int width, height;
        double walk, jitter, walkDegrees, jitterDegrees;
        int subjects;
    } cases[] = {
        {"scene_shake_640", 640, 480, 12, 12, 1, 1, 4},
        {"scene_shake_1080", 1920, 1080, 12, 12, 1, 1, 4},
        {"scene_turn_640", 640, 480, 0, 0, 1, 1, 0},
        {"scene_turn_1080", 1920, 1080, 0, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvix_scene::SceneOptions options;
        options.frame = {c.width, c.height};
        options.frames = 16;
        options.seed = 5;
        options.walkPixels = c.walk;
        options.jitterPixels = c.jitter;
        options.walkDegrees = c.walkDegrees;
        options.jitterDegrees = c.jitterDegrees;
        options.subjects = c.subjects;
        const tarvix_scene::ShakyScene scene(options);
        Analysed a = analysed(sceneMovie(c.name, options));
        ASSERT_EQ(a.stabilizer->recordCount(), size_t(options.frames));
        const double unit = c.width / 640.0;
        double largest = 0;
        for (size_t k = 0; k + 1 < size_t(options.frames); ++k) {
            const StabFrameData& r = a.stabilizer->frameData()[k];
            const tarvix_scene::PairMotion truth = scene.pairMotion(k);
            largest = std::max(largest, std::hypot(truth.tx, truth.ty) / unit);
            EXPECT_NEAR(r.translation.x / unit, truth.tx / unit, 0.5) << k;
            EXPECT_NEAR(r.translation.y / unit, truth.ty / unit, 0.5) << k;
            EXPECT_NEAR(r.rotation / kDegree, truth.rotation / kDegree, 0.05) << k;
            if (c.walk == 0 && c.jitter == 0) {
                EXPECT_NEAR(r.translation.x / unit, 0, 0.1) << k;
                EXPECT_NEAR(r.translation.y / unit, 0, 0.1) << k;
            }
        }
        if (c.jitter > 0) {
            EXPECT_GT(largest, 12.0);  // the shake is large, in proportion
        }
    }
}

// A camera that only turns about the picture's centre moves nothing else, also where the
// corners lie far from the centre (only the upper left quarter has texture): the motion is
// taken about the centre, not about the corners' centroid.
TEST_F(StabilizerSceneTest, PureRotationAboutTheCentreGivesNoShift) {
    constexpr int kWidth = 640, kHeight = 480;
    cv::RNG rng(11);
    cv::Mat texture = tarvix_scene::photoTexture({kWidth, kHeight}, rng, 1.0, 1.0), grey;
    cv::cvtColor(texture, grey, cv::COLOR_BGR2GRAY);
    grey(cv::Rect(kWidth / 2, 0, kWidth / 2, kHeight)).setTo(128);
    grey(cv::Rect(0, kHeight / 2, kWidth, kHeight / 2)).setTo(128);
    for (double degrees : {2.0, -1.5}) {
        SCOPED_TRACE(degrees);
        // Turned about the centre of the pixel grid (pixel centres at whole numbers).
        cv::Mat turned;
        const cv::Mat m = cv::getRotationMatrix2D({kWidth / 2.0f - 0.5f, kHeight / 2.0f - 0.5f}, degrees, 1.0);
        cv::warpAffine(grey, turned, m, grey.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
        StabFrameData record;
        MCMovieStabilizer::processImageCouple(*greyBitmap(grey), *greyBitmap(turned), record);
        // getRotationMatrix2D turns counter-clockwise on the screen: positive with y up.
        EXPECT_NEAR(record.rotation / kDegree, degrees, 0.05);
        // About the corners' centroid, some 200 pixels off the centre, the same turn would
        // read as a shift of about 7 pixels.
        EXPECT_NEAR(record.translation.x, 0, 0.15);
        EXPECT_NEAR(record.translation.y, 0, 0.15);
    }
}

// A still camera before a bland wall with a textured subject half the picture's width turning
// back and forth in its middle: the analysis holds the wall, so the stabilised picture neither
// turns nor shifts.
TEST_F(StabilizerSceneTest, AStillSceneWithALargeMovingSubjectStaysStill) {
    tarvix_scene::SceneOptions options;
    options.frames = 40;
    options.seed = 9;
    options.walkPixels = options.jitterPixels = options.walkDegrees = options.jitterDegrees = 0;
    options.subjects = 1;
    options.turningSubject = true;
    options.contrast = 0.35;
    Analysed a = analysed(sceneMovie("scene_still_subject", options));
    auto timebase = a.parser->movieTimebase();
    ASSERT_EQ(a.stabilizer->recordCount(), size_t(options.frames));
    a.stabilizer->setStabilized(true);
    const plat::Rect extent{0, 0, 640, 480};
    for (size_t k = 0; k < size_t(options.frames); ++k) {
        const MCAffineTransform t = a.stabilizer->autoStabilizeTransformAtTimeIndex(k, a.stabilizer->dofMask());
        EXPECT_LT(std::abs(t.rotation) / kDegree, 0.05) << k;
        // Where the picture's corners go: nowhere farther than half a pixel.
        const plat::AffineTransform m = a.stabilizer->stabilizationAffineTransformAtTime(timebase->timeAtIndex(uint32_t(k)), extent);
        for (plat::Point p : {plat::Point{0, 0}, plat::Point{640, 0}, plat::Point{0, 480}, plat::Point{640, 480}}) {
            const plat::Point q = m.apply(p);
            EXPECT_LT(std::hypot(q.x - p.x, q.y - p.y), 0.5) << k;
        }
    }
}

// The camera pans steadily past a wall, with a textured subject half the picture's width
// turning back and forth in its middle (up to 2.6 degrees a frame): every pair's record is the
// camera's pan.  Following the subject (its turn) and giving up (no motion where the pan moves
// 3 pixels a frame) both miss it.  Before a nearly bare wall the subject outweighs the wall's
// faint corners; before a bare wall with a small mark about every 80 pixels the subject holds
// more corners than the wall, which covers most of the picture, so a consensus that took the
// group with the most corners rather than the one covering the most of the picture would follow
// the subject or give up.  Where the subject stops turning for a moment it moves with the
// marked wall to within a pixel, and its corners, more than the wall's, pull the fit of those
// pairs by some hundredths of a degree: 0.1 degree still tells the wall from the subject.
TEST_F(StabilizerSceneTest, APanBehindALargeTurningSubjectIsFollowed) {
    struct Case {
        const char* name;
        double contrast, wallMarks, degrees;
    } cases[] = {
        {"scene_pan_subject", 0.35, 0, 0.05},
        {"scene_pan_marked_wall", 1, 80, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvix_scene::SceneOptions options;
        options.frames = 40;
        options.seed = 9;
        options.walkPixels = options.jitterPixels = options.walkDegrees = options.jitterDegrees = 0;
        options.panPixels = 3;
        options.subjects = 1;
        options.turningSubject = true;
        options.contrast = c.contrast;
        options.wallMarks = c.wallMarks;
        const tarvix_scene::ShakyScene scene(options);
        Analysed a = analysed(sceneMovie(c.name, options));
        ASSERT_EQ(a.stabilizer->recordCount(), size_t(options.frames));
        for (size_t k = 0; k + 1 < size_t(options.frames); ++k) {
            const StabFrameData& r = a.stabilizer->frameData()[k];
            const tarvix_scene::PairMotion truth = scene.pairMotion(k);
            EXPECT_NEAR(r.translation.x, truth.tx, 0.5) << k;
            EXPECT_NEAR(r.translation.y, truth.ty, 0.5) << k;
            EXPECT_NEAR(r.rotation / kDegree, truth.rotation / kDegree, c.degrees) << k;
        }
    }
}

// Two frames of a street: a bare sky over the upper left, a textured background below, and a
// large textured board over the upper right carried its own way while the camera shifts.  The
// background covers more of the picture than the board, though not twice as much: the record is
// the camera's shift.  So it is where the board's edge runs through a row of cells of the grid
// the consensus counts, so that the board touches as many cells as the background (a passer-by
// near the camera).  A board covering the whole lower half (as much as the background above it)
// leaves the pair without motion: neither is surely the camera's.
TEST_F(StabilizerSceneTest, ALargeSubjectCoveringLessThanTheBackgroundIsNotTheCamera) {
    constexpr int kWidth = 640, kHeight = 480;
    const cv::Point2i camera(5, -3), board(-8, 6);  // how each moves in the picture, y down
    cv::RNG rng(21);
    cv::Mat world, boardPicture;
    cv::cvtColor(tarvix_scene::photoTexture({kWidth + 40, kHeight + 40}, rng, 1.0, 1.0), world, cv::COLOR_BGR2GRAY);
    cv::cvtColor(tarvix_scene::photoTexture({kWidth, kHeight}, rng, 1.3, 0.5), boardPicture, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        cv::Rect sky, board;  // in the earlier frame
        bool moves;
    } cases[] = {
        {"board over a third", {0, 0, 300, 240}, {300, 0, 340, 240}, true},
        {"board over a third, its edge across cells", {0, 0, 240, 250}, {240, 0, 400, 250}, true},
        {"board over half", {}, {0, 240, 640, 240}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame 0 sees the world from (20, 20), frame 1 from there less the camera's motion.
        cv::Mat scene = world.clone();
        scene(c.sky + cv::Point(20, 20)).setTo(200);
        cv::Mat frames[2];
        for (int k = 0; k < 2; ++k) {
            frames[k] = scene(cv::Rect(cv::Point(20, 20) - camera * k, cv::Size(kWidth, kHeight))).clone();
            const cv::Rect at = (c.board + board * k) & cv::Rect(0, 0, kWidth, kHeight);
            boardPicture(cv::Rect(at.tl() - c.board.tl() - board * k, at.size())).copyTo(frames[k](at));
        }
        StabFrameData record;
        MCMovieStabilizer::processImageCouple(*greyBitmap(frames[0]), *greyBitmap(frames[1]), record);
        EXPECT_NEAR(record.translation.x, c.moves ? camera.x : 0, 0.1);
        EXPECT_NEAR(record.translation.y, c.moves ? -camera.y : 0, 0.1);  // y up
        EXPECT_NEAR(record.rotation / kDegree, 0, 0.02);
    }
}

// A movie of a street with a board sliding up into the picture from its bottom edge, 30 pixels
// a frame, while the hand-held camera shakes: the board covers a quarter of the picture at
// first; once it covers the lower half, as much as the street above it, it slides sideways, so
// that those last pairs alone cannot tell the street from the board (as the board over half of
// two frames above).  The street is where the street was in the pair before: every record is
// the camera's motion, none is left without.
TEST_F(StabilizerSceneTest, ASubjectAsLargeAsTheBackgroundIsToldByThePairBefore) {
    constexpr int kWidth = 640, kHeight = 480, kFrames = 7;
    const cv::Point2i shake[kFrames - 1] = {{5, -3}, {-7, 4}, {3, 6}, {-4, -5}, {6, 2}, {-5, -4}};  // y down
    cv::RNG rng(21);
    cv::Mat world, boardPicture;
    cv::cvtColor(tarvix_scene::photoTexture({kWidth + 80, kHeight + 80}, rng, 1.0, 1.0), world, cv::COLOR_BGR2GRAY);
    cv::cvtColor(tarvix_scene::photoTexture({kWidth + 80, kHeight}, rng, 1.3, 0.5), boardPicture, cv::COLOR_BGR2GRAY);
    const std::string path = tarvix_test::fixturesDir() + "/.tmp." + std::to_string(::getpid()) + ".sliding_board.mp4";
    {
        const std::string command = "ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt gray -s 640x480 -r 30 -i - "
                                    "-c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p '" + path + "'";
        FILE* pipe = popen(command.c_str(), "w");
        ASSERT_TRUE(pipe);
        cv::Point2i camera(40, 40);  // where the frame lies in the street
        for (int k = 0; k < kFrames; ++k) {
            cv::Mat frame = world(cv::Rect(camera, cv::Size(kWidth, kHeight))).clone();
            // The board's height, its top edge leading its picture, and how far it went sideways.
            const int height = std::min(120 + 30 * k, kHeight / 2), aside = 8 * std::max(0, k - 4);
            boardPicture(cv::Rect(aside, 0, kWidth, height)).copyTo(frame(cv::Rect(0, kHeight - height, kWidth, height)));
            ASSERT_EQ(std::fwrite(frame.data, 1, frame.total(), pipe), frame.total());
            if (k + 1 < kFrames) camera -= shake[k];
        }
        ASSERT_EQ(pclose(pipe), 0);
    }
    Analysed a = analysed(path);
    std::filesystem::remove(path);
    ASSERT_EQ(a.stabilizer->recordCount(), size_t(kFrames));
    for (size_t k = 0; k + 1 < size_t(kFrames); ++k) {
        const StabFrameData& r = a.stabilizer->frameData()[k];
        EXPECT_NEAR(r.translation.x, shake[k].x, 0.1) << k;
        EXPECT_NEAR(r.translation.y, -shake[k].y, 0.1) << k;  // y up
        EXPECT_NEAR(r.rotation / kDegree, 0, 0.02) << k;
    }
}

// The analysis spread over the pool's threads gives the records that one thread gives, pair
// by pair, bit for bit (at 640 x 480 and at 1920 x 1080, which is analysed shrunk).
TEST_F(StabilizerSceneTest, ParallelAnalysisEqualsASerialOne) {
    for (auto [name, width, height] : {std::tuple{"scene_serial", 640, 480}, std::tuple{"scene_serial_1080", 1920, 1080}}) {
        SCOPED_TRACE(name);
        tarvix_scene::SceneOptions options;
        options.frame = {width, height};
        options.frames = 8;
        options.seed = 3;
        Analysed a = analysed(sceneMovie(name, options));
        auto movie = a.parser->movie();
        ASSERT_EQ(a.stabilizer->recordCount(), size_t(options.frames));
        plat::BitmapRef earlier = ex_luminanceFromPixelBuffer(*movie->frameAtIndex(0));
        for (size_t k = 0; k + 1 < size_t(options.frames); ++k) {
            plat::BitmapRef later = ex_luminanceFromPixelBuffer(*movie->frameAtIndex(k + 1));
            StabFrameData serial;
            MCMovieStabilizer::processImageCouple(*earlier, *later, serial);
            const StabFrameData& parallel = a.stabilizer->frameData()[k];
            EXPECT_EQ(parallel.translation.x, serial.translation.x) << k;
            EXPECT_EQ(parallel.translation.y, serial.translation.y) << k;
            EXPECT_EQ(parallel.rotation, serial.rotation) << k;
            ASSERT_EQ(parallel.points.size(), serial.points.size()) << k;
            EXPECT_GT(serial.points.size(), 20u) << k;
            for (size_t i = 0; i < serial.points.size(); ++i) {
                EXPECT_EQ(parallel.points[i].point.x, serial.points[i].point.x);
                EXPECT_EQ(parallel.points[i].point.y, serial.points[i].point.y);
                EXPECT_EQ(parallel.points[i].displacement.x, serial.points[i].displacement.x);
                EXPECT_EQ(parallel.points[i].displacement.y, serial.points[i].displacement.y);
            }
            earlier = later;
        }
    }
}

// A hand-held shot of a large textured subject carried about before a nearly bare wall with
// faint specks, scribbles along its bottom and a crack at its right: in many pairs the subject's
// corners cover more of the picture's cells than the wall's faint ones do, but the wall's marks
// stay where they are while the subject moves about, and they line the picture's edges around
// it.  The stabilised wall moves no more from frame to frame than it did in the shaky frames: a
// stabiliser that takes the subject for the background adds the subject's own motion (up to 13
// pixels a frame) to the picture, and one that gives up on a pair leaves its shake in.  The
// camera shakes by a pixel or two, or by up to eight pixels a frame; the fewer the specks, the
// fewer pairs find the wall in more than a few cells.
TEST_F(StabilizerSceneTest, ASubjectBeforeANearlyBareWallIsNotFollowed) {
    constexpr int kWidth = 640, kHeight = 480, kFrames = 48, kMargin = 20;
    struct Case {
        const char* name;
        int specks, shake;  // pixels a frame, each way
    } cases[] = {
        {"90 specks, a small shake", 90, 2},
        {"50 specks, a small shake", 50, 2},
        {"30 specks, a strong shake", 30, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::RNG rng(7);
        cv::Mat wall(kHeight + 2 * kMargin, kWidth + 2 * kMargin, CV_8U, cv::Scalar(196));
        for (int i = 0; i < 16; ++i) {  // faint scribbles along the bottom
            const cv::Point at(60 + 36 * i + rng.uniform(-10, 10), kHeight - 30 + rng.uniform(-25, 25));
            cv::line(wall, at, at + cv::Point(rng.uniform(6, 16), rng.uniform(-8, 8)), cv::Scalar(160), 2, cv::LINE_AA);
        }
        for (int i = 0; i < c.specks; ++i)  // faint specks here and there
            cv::circle(wall, {rng.uniform(0, wall.cols), rng.uniform(0, wall.rows)}, 2, cv::Scalar(170), cv::FILLED, cv::LINE_AA);
        cv::polylines(wall, std::vector<cv::Point>{{kWidth - 130, 140}, {kWidth - 70, 128}, {kWidth - 40, 136}, {kWidth + 30, 122}},
                      false, cv::Scalar(165), 1, cv::LINE_AA);  // a crack
        cv::GaussianBlur(wall, wall, cv::Size(), 0.7);
        cv::Mat subject;
        cv::cvtColor(tarvix_scene::photoTexture({220, 240}, rng, 1.3, 1.0), subject, cv::COLOR_BGR2GRAY);
        std::vector<cv::Point2i> camera(kFrames);  // where the frame lies on the wall, y down
        camera[0] = {kMargin, kMargin};
        const int reach = std::min(4 * c.shake, kMargin);
        for (int k = 1; k < kFrames; ++k)
            camera[k] = {std::clamp(camera[k - 1].x + rng.uniform(-c.shake, c.shake + 1), kMargin - reach, kMargin + reach),
                         std::clamp(camera[k - 1].y + rng.uniform(-c.shake, c.shake + 1), kMargin - reach, kMargin + reach)};
        const std::string path = tarvix_test::fixturesDir() + "/.tmp." + std::to_string(::getpid()) + ".bare_wall.mp4";
        {
            const std::string command = "ffmpeg -nostdin -y -v error -f rawvideo -pix_fmt gray -s 640x480 -r 30 -i - "
                                        "-c:v libx264 -preset veryfast -qp 0 -pix_fmt yuv420p '" + path + "'";
            FILE* pipe = popen(command.c_str(), "w");
            ASSERT_TRUE(pipe);
            for (int k = 0; k < kFrames; ++k) {
                cv::Mat frame = wall(cv::Rect(camera[k], cv::Size(kWidth, kHeight))).clone();
                // The subject is carried about on its own, up to 13 pixels a frame, over the middle.
                const cv::Point held(int(220 + 90 * std::sin(0.15 * k)), int(120 + 100 * std::sin(0.2 * k)));
                const cv::Rect at = cv::Rect(held + cv::Point(kMargin, kMargin) - camera[k], subject.size()) &
                                    cv::Rect(0, 0, kWidth, kHeight);
                subject(cv::Rect(at.tl() - (held + cv::Point(kMargin, kMargin) - camera[k]), at.size())).copyTo(frame(at));
                ASSERT_EQ(std::fwrite(frame.data, 1, frame.total(), pipe), frame.total());
            }
            ASSERT_EQ(pclose(pipe), 0);
        }
        Analysed a = analysed(path);
        std::filesystem::remove(path);
        ASSERT_EQ(a.stabilizer->recordCount(), size_t(kFrames));
        auto timebase = a.parser->movieTimebase();
        a.stabilizer->setStabilized(true);
        const plat::Rect extent{0, 0, kWidth, kHeight};
        const plat::Point centre{kWidth / 2.0, kHeight / 2.0};
        std::vector<double> input, output;
        for (int k = 0; k + 1 < kFrames; ++k) {
            // The wall moves in the picture against the camera (y up).
            const cv::Point2i shake = camera[k] - camera[k + 1];
            const plat::AffineTransform wallMotion = plat::AffineTransform::translation(shake.x, -shake.y);
            const plat::AffineTransform before =
                a.stabilizer->stabilizationAffineTransformAtTime(timebase->timeAtIndex(uint32_t(k)), extent);
            const plat::AffineTransform after =
                a.stabilizer->stabilizationAffineTransformAtTime(timebase->timeAtIndex(uint32_t(k + 1)), extent);
            const plat::Point moved = after.after(wallMotion).after(before.inverted()).apply(centre);
            input.push_back(std::hypot(shake.x, shake.y));
            output.push_back(std::hypot(moved.x - centre.x, moved.y - centre.y));
        }
        auto p95 = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() * 95 / 100];
        };
        EXPECT_GT(p95(input), 2.0);  // the camera shakes
        EXPECT_LE(p95(output), p95(input));
        EXPECT_LE(*std::max_element(output.begin(), output.end()), *std::max_element(input.begin(), input.end()));
    }
}
