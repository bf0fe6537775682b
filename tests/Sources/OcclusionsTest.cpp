#include "Sources/MCOcclusions.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <set>

namespace {

constexpr int kWidth = 192, kHeight = 128, kSide = 40, kTop = 44;

// A picture of blurred colour noise from a seed, its contrast stretched back up after the blur.
cv::Mat texture(int width, int height, uint64_t seed) {
    cv::Mat noise(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.2);
    noise.convertTo(noise, CV_8UC3, 4.0, -3.0 * 128);
    return noise;
}

// The picture of the background from its column `offset` on, with the subject's left side at
// column `left` and its top at row `top`.
plat::PixelBufferRef scene(const cv::Mat& background, const cv::Mat& subject, int left, int offset, int top = kTop) {
    auto frame = plat::PixelBuffer::create(kWidth, kHeight, plat::kPixelFormat32ARGB);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool onSubject = x >= left && x < left + subject.cols && y >= top && y < top + subject.rows;
            const cv::Vec3b c = onSubject ? subject.at<cv::Vec3b>(y - top, x - left) : background.at<cv::Vec3b>(y, x + offset);
            uint8_t* p = frame->row(y) + 4 * x;
            p[0] = 255, p[1] = c[0], p[2] = c[1], p[3] = c[2];
        }
    return frame;
}

// The pairs a tracker leaves around a moving subject of `size` (the square one unless given):
// the background on a grid, moved by `pan`, but none within 12 pixels of the subject in either
// frame (their windows see it move), and the subject's own points, on its sides and inside it
// (on its left side only, where `leftSideOnly`), moved by `motion`.  y up, as the retimer has
// them.
std::vector<std::array<float, 4>> pairsAround(int left, int motion, int pan, int top = kTop,
                                              cv::Size size = {kSide, kSide}, bool leftSideOnly = false) {
    std::vector<std::array<float, 4>> pairs;
    auto add = [&](float x, float row, float dx) {
        const float y = float(kHeight - 1) - row;
        pairs.push_back({x, y, x + dx, y});
    };
    for (int row = 4; row < kHeight; row += 20)
        for (int x = 4; x < kWidth; x += 20) {
            bool near = false;
            for (int at : {left, left + motion})
                near = near || (x > at - 12 && x < at + size.width + 12 && row > top - 12 && row < top + size.height + 12);
            if (!near)
                add(float(x), float(row), float(pan));
        }
    for (int i = 0; i <= (leftSideOnly ? 0 : 4); ++i)
        for (int j = 0; j <= 4; ++j)
            if (i == 0 || i == 4 || j == 0 || j == 4 || (i == 2 && j == 2))
                add(float(left) + 1 + float(i) * float(size.width - 3) / 4,
                    float(top) + 1 + float(j) * float(size.height - 3) / 4, float(motion));
    return pairs;
}

}  // namespace

// Around a subject moving over a panned textured scene, the mesh's triangles reach from the
// subject to the background, whose motion they blend with the subject's: the blocks there whose
// frames agree under the background's motion take it, so that beside the subject (above and
// below its way, where both frames show the scene) the in-between is the true middle picture,
// not a blend of two displaced pictures.  The scene away from the subject is left as drawn.
TEST(Occlusions, BesideAMovingSubjectTheSceneMovesAsTheScene) {
    const int pan = 8;
    const cv::Mat background = texture(kWidth + 16, kHeight, 3), subject = texture(kSide, kSide, 7);
    struct Case {
        int left, motion;
        double alpha;  // the earlier frame's weight
    };
    for (const Case& c : {Case{52, 32, 0.5}, Case{108, -32, 0.5}, Case{52, 32, 0.75}}) {
        const auto earlier = scene(background, subject, c.left, pan);
        const auto later = scene(background, subject, c.left + c.motion, 0);
        const double way = 1 - c.alpha;
        const int middle = c.left + int(std::lround(way * c.motion));
        const auto truth = scene(background, subject, middle, pan - int(std::lround(way * pan)));
        const MCRedrawnPixels pixels =
            mc_motion_edge_pixels(pairsAround(c.left, c.motion, pan), *earlier, *later, c.alpha);
        // The picture as a blend of both frames has it.
        auto picture = plat::PixelBuffer::create(kWidth, kHeight, plat::kPixelFormat32ARGB);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < 4 * kWidth; ++x)
                picture->row(y)[x] = uint8_t(std::lround(c.alpha * earlier->row(y)[x] + (1 - c.alpha) * later->row(y)[x]));
        // The mean difference from the truth over the rows 4 to 12 pixels above and below the
        // subject's place half-way, along its width.
        auto besideError = [&] {
            double sum = 0;
            int count = 0;
            for (int y : {kTop - 12, kTop + kSide + 4})
                for (int row = y; row < y + 8; ++row)
                    for (int x = middle; x < middle + kSide; ++x, ++count)
                        for (int k = 1; k < 4; ++k)
                            sum += std::abs(picture->row(row)[4 * x + k] - truth->row(row)[4 * x + k]) / 3.0;
            return sum / count;
        };
        const double blended = besideError();
        mc_redraw_pixels(pixels, *picture);
        SCOPED_TRACE(testing::Message() << "subject from " << c.left << " by " << c.motion << ", alpha " << c.alpha);
        EXPECT_LT(besideError(), 2.0) << "blended: " << blended;
        // Nothing far from the subject's way is drawn again.
        for (const auto& band : pixels.bands)
            for (const auto& [offset, value] : band) {
                const int x = int(offset % kWidth), y = int(offset / kWidth);
                EXPECT_TRUE(x > std::min(c.left, c.left + c.motion) - 32 &&
                            x < std::max(c.left, c.left + c.motion) + kSide + 32 && y > kTop - 32 &&
                            y < kTop + kSide + 32)
                    << x << ", " << y;
            }
    }
}

namespace {

// Some pixels are drawn again (the scene beside the subject), and every one of them is the true
// middle picture's, to within the rounding of the frames' blend.
void expectDrawnAsTheTruth(const MCRedrawnPixels& pixels, const plat::PixelBuffer& truth) {
    EXPECT_GT(pixels.count(), 0u);
    int wrong = 0;
    for (const auto& band : pixels.bands)
        for (const auto& [offset, value] : band) {
            const int x = int(offset % kWidth), y = int(offset / kWidth);
            const uint8_t* drawn = reinterpret_cast<const uint8_t*>(&value);
            const uint8_t* true_ = truth.row(y) + 4 * x;
            int error = 0;
            for (int k = 1; k < 4; ++k)
                error = std::max(error, std::abs(int(drawn[k]) - int(true_[k])));
            if (error > 4 && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << ", " << y << " drawn " << error << " levels off";
        }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

// A block is drawn again only where the frames agree over all of it: one that the subject's
// contour crosses (part subject, part background) keeps the drawn picture, or the contour
// would come out as a staircase of squares of the background's or the subject's colour.  The
// subject here lies off the blocks' grid, so its contour crosses blocks on every side; every
// pixel drawn again must be the true middle picture's.
TEST(Occlusions, NoBlockDrawnAcrossTheSubjectsContour) {
    const int pan = 8;
    const cv::Mat background = texture(kWidth + 16, kHeight, 5), subject = texture(kSide, kSide, 9);
    struct Case {
        int left, top, motion;
    };
    for (const Case& c : {Case{53, 45, 32}, Case{110, 42, -32}, Case{51, 43, 24}}) {
        SCOPED_TRACE(testing::Message() << "subject at " << c.left << ", " << c.top << " by " << c.motion);
        const auto earlier = scene(background, subject, c.left, pan, c.top);
        const auto later = scene(background, subject, c.left + c.motion, 0, c.top);
        const auto truth = scene(background, subject, c.left + c.motion / 2, pan / 2, c.top);
        const MCRedrawnPixels pixels = mc_motion_edge_pixels(pairsAround(c.left, c.motion, pan, c.top), *earlier, *later, 0.5);
        expectDrawnAsTheTruth(pixels, *truth);
    }
}

// Two unrelated flat places of the scene, one where the earlier frame, one where the later
// frame would show the place beside the subject if the scene moved as the subject does, agree
// under the subject's motion over exactly one block where the scene is uncovered; a block drawn
// along it would be a square of the flat places' colour on the scene.  Beside it, the scene the
// subject uncovers agrees under no motion, so such a block stands alone and keeps the drawn
// picture; every pixel drawn again is the true middle picture's.
TEST(Occlusions, NoLoneBlockDrawnWhereUnrelatedPlacesAgree) {
    const int pan = 8, left = 52, motion = 32;
    cv::Mat background = texture(kWidth + 16, kHeight, 11);
    const cv::Mat subject = texture(kSide, kSide, 13);
    // The block from column 56, row 60 of the in-between (its patch: columns 55 to 60, rows 59 to
    // 64) is seen by the earlier frame 16 columns left, 8 further on its background (columns 47
    // to 52), and by the later one 16 columns right (71 to 76).
    for (int x0 : {46, 70})
        background(cv::Rect(x0, 58, 8, 8)).setTo(cv::Scalar(90, 140, 60));
    const auto earlier = scene(background, subject, left, pan);
    const auto later = scene(background, subject, left + motion, 0);
    const auto truth = scene(background, subject, left + motion / 2, pan / 2);
    const MCRedrawnPixels pixels = mc_motion_edge_pixels(pairsAround(left, motion, pan), *earlier, *later, 0.5);
    expectDrawnAsTheTruth(pixels, *truth);
}

// A flat card crosses the scene with a faint stripe across it: another colour, but its grey
// within a few levels of the card's (as a band of colour on a test card), and a little brighter
// in each frame.  The card's only corners are on its left side, so the triangles from there to
// the background beyond its right side cross the stripe, where the mesh's motion is a pixel or
// two off and leaves the frames a few levels apart.  Under the background's motion both frames
// show the flat card on either side of the stripe and agree better still: a chance match, which
// drawn would paint the card's colour over the stripe.  Where the mesh's own motion leaves the
// frames that close, the block stays as drawn; every pixel drawn again is the true middle
// picture's.
TEST(Occlusions, NoFlatPlaceDrawnOverAStripeTheMeshNearlyFollows) {
    const int pan = 8, left = 20, motion = 32;
    const cv::Size card(100, 48);
    const cv::Mat background = texture(kWidth + 16, kHeight, 3);
    // The card, with its stripe (columns 16 to 21, rows 10 to 37) `shade` levels brighter.
    auto stripedCard = [&](int shade) {
        cv::Mat picture(card, CV_8UC3, cv::Scalar(120, 130, 200));
        picture(cv::Rect(16, 10, 6, 28)).setTo(cv::Scalar(230 + shade, 120 + shade, 20 + shade));
        return picture;
    };
    const auto earlier = scene(background, stripedCard(-2), left, pan);
    const auto later = scene(background, stripedCard(2), left + motion, 0);
    const auto truth = scene(background, stripedCard(0), left + motion / 2, pan / 2);
    const MCRedrawnPixels pixels =
        mc_motion_edge_pixels(pairsAround(left, motion, pan, kTop, card, true), *earlier, *later, 0.5);
    expectDrawnAsTheTruth(pixels, *truth);
}
