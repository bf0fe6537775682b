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

// A still scene with the square subject's left side at column `left`.
plat::PixelBufferRef scene(const cv::Mat& background, const cv::Mat& subject, int left) {
    auto frame = plat::PixelBuffer::create(kWidth, kHeight, plat::kPixelFormat32ARGB);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool onSubject = x >= left && x < left + kSide && y >= kTop && y < kTop + kSide;
            const cv::Vec3b c = onSubject ? subject.at<cv::Vec3b>(y - kTop, x - left) : background.at<cv::Vec3b>(y, x);
            uint8_t* p = frame->row(y) + 4 * x;
            p[0] = 255, p[1] = c[0], p[2] = c[1], p[3] = c[2];
        }
    return frame;
}

// The pairs a tracker leaves around a moving subject: the still background on a grid, but
// none within 12 pixels of the subject in either frame (their windows see it move), and the
// subject's own points, on its sides and inside it, moved by `motion`.  y up, as the retimer
// has them.
std::vector<std::array<float, 4>> pairsAround(int left, int motion) {
    std::vector<std::array<float, 4>> pairs;
    auto add = [&](float x, float row, float dx) {
        const float y = float(kHeight - 1) - row;
        pairs.push_back({x, y, x + dx, y});
    };
    for (int row = 4; row < kHeight; row += 20)
        for (int x = 4; x < kWidth; x += 20) {
            bool near = false;
            for (int at : {left, left + motion})
                near = near || (x > at - 12 && x < at + kSide + 12 && row > kTop - 12 && row < kTop + kSide + 12);
            if (!near)
                add(float(x), float(row), 0);
        }
    for (int i = 0; i <= 4; ++i)
        for (int j = 0; j <= 4; ++j)
            if (i == 0 || i == 4 || j == 0 || j == 4 || (i == 2 && j == 2))
                add(float(left) + 1 + float(i) * (kSide - 3) / 4, float(kTop) + 1 + float(j) * (kSide - 3) / 4,
                    float(motion));
    return pairs;
}

}  // namespace

// Around a subject moving over a textured still scene, the mesh's triangles reach from the
// subject to the background: what the morph blends there shows the scene twice.  The strip the
// subject uncovers comes from the later frame, the strip it covers from the earlier one, each
// as the scene is (it stands still), far closer to the true in-between than a blend of both
// frames; the scene away from the subject is left as drawn.  The subject's places fall on the
// blocks the pixels are decided in, so that the strips' blocks hold no other content.
TEST(Occlusions, TheStripsASubjectCoversAndUncoversComeFromTheFrameThatShowsThem) {
    const cv::Mat background = texture(kWidth, kHeight, 3), subject = texture(kSide, kSide, 7);
    struct Case {
        int left, motion;
        double alpha;  // the earlier frame's weight
    };
    for (const Case& c : {Case{52, 32, 0.5}, Case{108, -32, 0.5}, Case{52, 32, 0.75}}) {
        const auto earlier = scene(background, subject, c.left);
        const auto later = scene(background, subject, c.left + c.motion);
        const int middle = c.left + int(std::lround((1 - c.alpha) * c.motion));
        const auto truth = scene(background, subject, middle);
        const MCRedrawnPixels pixels = mc_motion_edge_pixels(pairsAround(c.left, c.motion), *earlier, *later, c.alpha);
        // The picture as a blend of both frames has it.
        auto picture = plat::PixelBuffer::create(kWidth, kHeight, plat::kPixelFormat32ARGB);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < 4 * kWidth; ++x)
                picture->row(y)[x] = uint8_t(std::lround(c.alpha * earlier->row(y)[x] + (1 - c.alpha) * later->row(y)[x]));
        // The mean difference from the truth over the strip of the subject's rows between
        // columns `from` and `to`, the four pixels at the subject's side (a block holding both)
        // left out by the caller.
        auto stripError = [&](int from, int to) {
            double sum = 0;
            int count = 0;
            for (int y = kTop + 4; y < kTop + kSide - 4; ++y)
                for (int x = std::min(from, to); x < std::max(from, to); ++x, ++count)
                    for (int k = 1; k < 4; ++k)
                        sum += std::abs(picture->row(y)[4 * x + k] - truth->row(y)[4 * x + k]) / 3.0;
            return sum / count;
        };
        // Uncovered: behind the subject, between its earlier place and its place half-way;
        // covered: ahead of it, between that and its later place.
        const bool right = c.motion > 0;
        const int behindFrom = right ? c.left : c.left + kSide, behindTo = right ? middle - 4 : middle + kSide + 4;
        const int aheadFrom = right ? middle + kSide + 4 : middle - 4;
        const int aheadTo = right ? c.left + c.motion + kSide : c.left + c.motion;
        const double blendedBehind = stripError(behindFrom, behindTo), blendedAhead = stripError(aheadFrom, aheadTo);
        mc_redraw_pixels(pixels, *picture);
        SCOPED_TRACE(testing::Message() << "subject from " << c.left << " by " << c.motion << ", alpha " << c.alpha);
        EXPECT_LT(stripError(behindFrom, behindTo), blendedBehind / 4) << "uncovered, blended " << blendedBehind;
        EXPECT_LT(stripError(aheadFrom, aheadTo), blendedAhead / 4) << "covered, blended " << blendedAhead;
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
