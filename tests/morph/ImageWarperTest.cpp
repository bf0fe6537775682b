/*
 * Drives the warper with landmark pairs given as fractions of the image and checks two stages: the
 * numbers packed for the kernel, then a picture rendered with them. The packing test reuses one
 * warper, so each block has to call updateDisplacementData after changing landmarks before it
 * reads the kernel, arguments or regions. The rendering test goes straight from the setters to
 * outputImage.
 */
#include "morph/QMImageWarper.h"

#include "platform/FilterImageContext.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

QMImageWarper::Landmarks landmarks(const std::vector<std::array<float, 2>>& points) {
    QMImageWarper::Landmarks out;
    for (const auto& p : points) {
        const float c[3] = {p[0], p[1], 0};
        out.push_back(QMLandmark::landmarkWithCoords(c));
    }
    return out;
}

TEST(QMImageWarper, PacksPairsAndPicksTheKernelByTheirCount) {
    QMImageWarper warper;
    warper.setImageExtent({0, 0, 200, 100});
    EXPECT_EQ(warper.displacementData().size(), 512u);

    // No pairs: every slot empty, the 16-pair kernel, the region is the destination.
    warper.updateDisplacementData();
    // Addresses are compared, so the accessor has to hand out one shared kernel object and not an
    // equal copy.
    EXPECT_EQ(&warper.kernel(), &QMImageWarper::warpKernel16());
    for (const auto& v : warper.kernelArguments())
        EXPECT_EQ(v, (QMImageWarper::Vector4{-1, -1, -1, -1}));
    EXPECT_EQ(warper.maxDisplacement(), 0.0f);
    EXPECT_EQ(warper.regionOf(0, {10, 20, 30, 40}), (plat::Rect{10, 20, 30, 40}));
    EXPECT_EQ(warper.regionOf(1, {10, 20, 30, 40}), (plat::Rect{0, 0, 32, 2}));
    EXPECT_EQ(std::vector<float>(warper.displacementData().begin(), warper.displacementData().begin() + 4),
              (std::vector<float>{-1, -1, 0, 1}));

    // One pair: content at (0.5, 0.5) shows at (0.25, 0.5).
    warper.setSrcLandmarks(landmarks({{0.5f, 0.5f}}));
    warper.setDstLandmarks(landmarks({{0.25f, 0.5f}}));
    warper.updateDisplacementData();
    // With the 200 x 100 extent the target is (0.25 * 200, 0.5 * 100) = (50, 50) and the source
    // (100, 50). A slot holds the target followed by source minus target, here (50, 0).
    EXPECT_EQ(warper.kernelArguments()[0], (QMImageWarper::Vector4{50, 50, 50, 0}));
    EXPECT_EQ(warper.maxDisplacement(), 50.0f);
    // The output can read from up to maxDisplacement away in either direction, so the requested
    // rectangle grows by 50 on all four sides: 10 + 2 * 50 = 110.
    EXPECT_EQ(warper.regionOf(0, {0, 0, 10, 10}), (plat::Rect{-50, -50, 110, 110}));
    EXPECT_EQ(warper.displacementData()[256], 0.0f);

    // 17 pairs take the 32-pair kernel; of 40 only the first 32 are packed.
    for (size_t count : {17u, 40u}) {
        std::vector<std::array<float, 2>> points(count, {0.1f, 0.1f});
        for (size_t i = 0; i < count; ++i)
            points[i] = {0.02f * float(i), 0.5f};
        warper.setSrcLandmarks(landmarks(points));
        warper.setDstLandmarks(landmarks(points));
        warper.updateDisplacementData();
        EXPECT_EQ(&warper.kernel(), &QMImageWarper::warpKernel32());
        const auto arguments = warper.kernelArguments();
        ASSERT_EQ(arguments.size(), 32u);
        // Slot 31 is the last one. With 17 pairs it stays empty and keeps -1; with 40 it holds
        // pair 31, whose x is 0.02 * 31 = 0.62 of the width. The table checked below must agree
        // with the arguments.
        EXPECT_EQ(arguments[31][0], count > 32 ? 0.62f * 200 : -1.0f);
        EXPECT_EQ(warper.displacementData()[4 * 31], count > 32 ? 0.62f * 200 : -1.0f);
    }
}

// A bright square around the source point moves to the target.
TEST(QMImageWarper, ContentAtTheSourceAppearsAtTheTarget) {
    const int W = 64, H = 32;
    std::vector<uint8_t> pixels(size_t(W * H * 4), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &pixels[size_t((y * W + x) * 4)];
            // Rows 12 to 19 of 32 lie symmetrically about the middle, so the result is the same
            // whether y counts from the top or the bottom.
            const bool bright = x >= 36 && x < 44 && y >= 12 && y < 20;  // around (40, 16) from the top
            p[0] = 255, p[1] = p[2] = p[3] = bright ? 250 : 20;
        }
    QMImageWarper warper;
    warper.setInputImage(plat::FilterImage::fromCopy(pixels.data(), size_t(W * 4), W, H, plat::FilterPixelFormat::ARGB8));
    warper.setImageExtent({0, 0, float(W), float(H)});
    warper.setSrcLandmarks(landmarks({{40.0f / W, 0.5f}}));
    warper.setDstLandmarks(landmarks({{24.0f / W, 0.5f}}));
    const plat::FilterImage out = warper.outputImage();
    ASSERT_FALSE(out.isNull());
    const plat::FilterContext context;
    // The pair shifts content 16 pixels to the left, so the centre (24.5, 16.5) shows what was at
    // (40.5, 16.5), inside the square.
    EXPECT_NEAR(context.sample(out, {24.5, 16.5})[1], 250.0f / 255, 0.02);  // the square arrived
    EXPECT_NEAR(context.sample(out, {40.5, 16.5})[1], 20.0f / 255, 0.02);   // and left its place

    // Without an input image the result is a null image, not an exception.
    QMImageWarper empty;
    EXPECT_TRUE(empty.outputImage().isNull());
}

}  // namespace
