/*
 * Checks that named colour spaces are shared objects with the expected transfer curves, that a
 * space read from a bundle's profile is looked for again until the file appears and then kept, and
 * that cached colours behave as plain values. A space, once made, outlives the test that asked for
 * it. The SDTV test therefore only works while nothing earlier in the same process has made that
 * space.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Ostrel/EXCachedColors.h"
#include "Ostrel/EXColorSpace.h"
#include "platform/Bundle.h"
#include "tests/common/TestSupport.h"

namespace fs = std::filesystem;

TEST(ColorSpace, NamedSpacesAreMadeOnceWithTheirCurves) {
    EXPECT_EQ(EXColorSpace::linearRGBColorSpace(), EXColorSpace::linearRGBColorSpace());
    EXPECT_EQ(EXColorSpace::genericRGBColorSpace(), EXColorSpace::genericRGBColorSpace());
    EXPECT_NE(EXColorSpace::genericRGBColorSpace(), EXColorSpace::deviceRGBColorSpace());
    EXPECT_EQ(EXColorSpace::genericGrayColorSpace()->numberOfComponents(), 1);

    const EXColorSpace* linear = EXColorSpace::linearRGBColorSpace();
    const EXColorSpace* generic = EXColorSpace::genericRGBColorSpace();
    EXPECT_DOUBLE_EQ(linear->toLinear(0.3), 0.3);
    EXPECT_NEAR(generic->toLinear(0.5), 0.21404, 1e-5);  // the sRGB curve
    // 0.02 lies on the straight part of the sRGB curve, which is a plain division, so the
    // tolerance can be far tighter than for the rounded 0.21404.
    EXPECT_NEAR(generic->toLinear(0.02), 0.02 / 12.92, 1e-12);
    // 1.5 and -0.25 lie outside the 0 to 1 range and must still come back, so neither direction
    // may clamp.
    for (double v : {0.0, 0.01, 0.2, 0.5, 1.0, 1.5, -0.25})
        EXPECT_NEAR(generic->fromLinear(generic->toLinear(v)), v, 1e-12) << v;

    // The installed video profiles read as our own description.
    const EXColorSpace* hd = EXColorSpace::hdtvRGBColorSpace();
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd, EXColorSpace::hdtvRGBColorSpace());
    EXPECT_EQ(hd->transfer(), EXColorSpace::Transfer::BT709);
    // 0.081 is where the straight part of the BT.709 curve meets its power part, near 0.018
    // linear. The wide tolerance accepts the result of either branch.
    EXPECT_NEAR(hd->toLinear(0.081 * 1.0), 0.081 / 4.5, 1e-3);
    EXPECT_DOUBLE_EQ(hd->primaries()[0], 0.64);

    EXPECT_FALSE(EXColorSpace::fromProfileText("not a profile").isValid());
    // A header, a name and a curve are not enough: without a primaries line the description is
    // invalid.
    EXPECT_FALSE(EXColorSpace::fromProfileText("tarvix-colour-profile 1\nname X\ntransfer srgb\n").isValid());
    EXPECT_TRUE(EXColorSpace::fromProfileText("tarvix-colour-profile 1\nname X\nprimaries 1 2 3 4 5 6\ntransfer gamma 2.2\n")
                    .isValid());
}

TEST(ColorSpace, VideoSpaceAppearsOnceItsProfileIsThere) {
    // A bundle of our own takes the place of the installed one while the test runs.
    fs::path bundlePath = fs::path(tarvix_test::scratchDir()) / "OstrelResources.bundle";
    fs::create_directories(bundlePath);
    plat::BundleRef bundle = plat::Bundle::bundleWithPath(bundlePath.string());
    ASSERT_TRUE(bundle);
    bundle->load();
    EXPECT_EQ(EXColorSpace::sdtvRGBColorSpace(), nullptr);
    EXPECT_EQ(EXColorSpace::sdtvRGBColorSpace(), nullptr);  // tried again, still missing

    // The temporary stream is destroyed at the end of this statement, so the profile is flushed
    // and closed before the next lookup reads it.
    std::ofstream(bundlePath / "SDTV.icc") << "tarvix-colour-profile 1\nname Test SD\n"
                                              "primaries 0.63 0.34 0.31 0.595 0.155 0.07\ntransfer bt709\n";
    const EXColorSpace* sd = EXColorSpace::sdtvRGBColorSpace();
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->name(), "Test SD");
    // With the file gone, the same pointer can only come from the kept space, not from a second
    // read.
    fs::remove(bundlePath / "SDTV.icc");
    EXPECT_EQ(EXColorSpace::sdtvRGBColorSpace(), sd);  // kept once made
    bundle->unload();
}

TEST(CachedColors, FixedColoursAndCustomColoursAreValues) {
    struct Case {
        EXCGColor color;
        float r, g, b, a;
    } cases[] = {
        {ex_cgcolor_white(), 1, 1, 1, 1},          {ex_cgcolor_black(), 0, 0, 0, 1},
        {ex_cgcolor_clear(), 0, 0, 0, 0},          {ex_cgcolor_gray(), 0.5f, 0.5f, 0.5f, 1},
        {ex_cgcolor_dark_gray(), 0.25f, 0.25f, 0.25f, 1}, {ex_cgcolor_light_gray(), 0.75f, 0.75f, 0.75f, 1},
        {ex_cgcolor_red(), 1, 0, 0, 1},            {ex_cgcolor_green(), 0, 1, 0, 1},
        {ex_cgcolor_blue(), 0, 0, 1, 1},           {ex_cgcolor_cyan(), 0, 1, 1, 1},
        {ex_cgcolor_magenta(), 1, 0, 1, 1},        {ex_cgcolor_yellow(), 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        // The colour built here names no space, so the space is checked separately on the next
        // line.
        EXPECT_EQ(c.color, (EXCGColor{c.r, c.g, c.b, c.a}));
        EXPECT_EQ(c.color.colorSpace, EXColorSpace::genericRGBColorSpace());
    }
    // An earlier custom colour stays what it was after later calls.
    EXCGColor first = ex_cgcolor_custom(1, 0, 0, 1);
    EXCGColor second = ex_cgcolor_custom(0, 1, 0, 1);
    EXPECT_EQ(first, ex_cgcolor_red());
    EXPECT_EQ(second, ex_cgcolor_green());
    EXPECT_EQ(first.toQColor(), QColor::fromRgbF(1, 0, 0, 1));
}
