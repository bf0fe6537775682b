#include "Sources/MCSelectionFilter.h"

#include "platform/EXException.h"
#include "platform/FilterImageContext.h"
#include "platform/FilterImageFilters.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 40 x 20 ARGB picture: the left half red, the right half blue (row 0 at the top).
plat::FilterImage redAndBlue() {
    std::vector<uint8_t> px(40 * 20 * 4);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) {
            uint8_t* p = &px[size_t(y * 40 + x) * 4];
            p[0] = 255;
            p[1] = x < 20 ? 220 : 10;
            p[2] = 20;
            p[3] = x < 20 ? 30 : 230;
        }
    return plat::FilterImage::fromCopy(px.data(), 40 * 4, 40, 20, plat::FilterPixelFormat::ARGB8);
}

}  // namespace

TEST(SelectionFilter, DefaultsAndEmptyValues) {
    MCSelectionFilter filter;
    EXPECT_EQ(filter.inputDistance(), 100.0);
    EXPECT_EQ(filter.inputHslWeights(), (std::array<double, 3>{0.8, 0.3, 0.3}));
    EXPECT_EQ(filter.inputPoint(), (MCPoint{0, 0}));
    EXPECT_TRUE(filter.outputImage().isNull());
    filter.setInputPoint({3, 4});
    filter.setNilValueForKey("inputDistance");
    filter.setNilValueForKey("inputPoint");
    EXPECT_EQ(filter.inputDistance(), 0.0);
    EXPECT_EQ(filter.inputPoint(), (MCPoint{0, 0}));
    EXPECT_THROW(filter.setNilValueForKey("inputImage"), EXException);
}

TEST(SelectionFilter, SelectsTheColourAroundThePointAndLeavesTheRestUnchanged) {
    plat::FilterImage image = redAndBlue();
    MCSelectionFilter filter;
    filter.setInputImage(image);
    filter.setInputPoint({5, 10});  // inside the red half, away from the edge
    plat::FilterImage mask = filter.outputImage();
    ASSERT_FALSE(mask.isNull());
    EXPECT_EQ(mask.extent(), image.extent());

    plat::FilterContext context;
    cv::Vec4f red = context.sample(mask, {3.5, 5.5});
    cv::Vec4f blue = context.sample(mask, {35.5, 5.5});
    EXPECT_GT(red[3], 0.3f);
    EXPECT_EQ(blue, cv::Vec4f(0, 0, 0, 0));

    // As the tracker shows masks: the selected red as it is, the blue dimmed to a quarter, pixel
    // by pixel on both sides of the edge between them.
    plat::FilterImage shown = MCSelectionFilter::highlightSelection(image, {mask});
    for (double x : {3.5, 19.5}) {
        const cv::Vec4f was = context.sample(image, {x, 5.5}), is = context.sample(shown, {x, 5.5});
        EXPECT_GT(is[0], 0.9f * was[0]) << x;
    }
    for (double x : {20.5, 35.5}) {
        const cv::Vec4f was = context.sample(image, {x, 5.5}), is = context.sample(shown, {x, 5.5});
        EXPECT_NEAR(is[2], was[2] * MCSelectionFilter::kDimmedLevel, 1e-3) << x;
        EXPECT_EQ(is[3], was[3]);
    }

    // A zero distance selects nothing.
    filter.setInputDistance(0);
    EXPECT_EQ(context.sample(filter.outputImage(), {3.5, 5.5}), cv::Vec4f(0, 0, 0, 0));
}

TEST(SelectionFilter, StrengthFollowsTheWeightedDistance) {
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    const float lighter[3] = {0.6f, 0.6f, 0.6f};  // lightness differs by 25.5 levels
    const std::array<double, 3> weights{0.8, 0.3, 0.3};
    EXPECT_FLOAT_EQ(MCSelectionFilter::selectionStrength(grey, grey, weights, 100), 1.0f);
    // d = sqrt(0.3) x 25.5 = 13.97: strength 1 - d/100, none with a threshold below d.
    EXPECT_NEAR(MCSelectionFilter::selectionStrength(lighter, grey, weights, 100), 1.0 - 13.967 / 100, 1e-3);
    EXPECT_EQ(MCSelectionFilter::selectionStrength(lighter, grey, weights, 13), 0.0f);
    EXPECT_EQ(MCSelectionFilter::selectionStrength(lighter, grey, {0.8, 0.3, 0.0}, 1), 1.0f);
}
