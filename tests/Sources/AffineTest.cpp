/*
 * Checks the similarity transform (translation, rotation, scale, box) and the fits that fill it
 * in. The fits are tried first on bare point pairs, with squares turned, scaled and moved by known
 * amounts, and then on anchors and probes, where positions are first brought to a common unit. A
 * fit returns false when it has nothing to work on, so callers must test the result before using
 * the record.
 */
#include "Sources/MCAffineTransform.h"

#include "Ostrel/EXTimebase.h"
#include "Sources/MCAnchor.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;

// The square's corners turned by `angle` and scaled by `scale` about their centroid (50, 20),
// then moved by (dx, dy).
std::vector<MCPoint> square(double angle, double scale, double dx = 0, double dy = 0) {
    const double corners[4][2] = {{-10, -10}, {10, -10}, {10, 10}, {-10, 10}};
    std::vector<MCPoint> out;
    for (const auto& c : corners) {
        double x = scale * (std::cos(angle) * c[0] - std::sin(angle) * c[1]);
        double y = scale * (std::sin(angle) * c[0] + std::cos(angle) * c[1]);
        out.push_back({float(50 + x + dx), float(20 + y + dy)});
    }
    return out;
}

}  // namespace

TEST(AffineTransform, IdentityAndMatrix) {
    MCAffineTransform t;
    mc_affine_transform_init(&t);
    double m[9];
    mc_affine_transform_to_matrix(m, &t);
    const double unit[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(m[i], unit[i]) << i;
    t = {{3, 4}, kPi / 2, 2, {0, 0, 0, 0}};
    mc_affine_transform_to_matrix(m, &t);
    // The rows are {s cos, -s sin, tx}, {s sin, s cos, ty} and {0, 0, 1}; a scale of 2 and a
    // quarter turn give the 2 and -2. The comparison allows 1e-12 because the cosine of kPi / 2 is
    // not exactly zero in doubles.
    const double turned[9] = {0, -2, 3, 2, 0, 4, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], turned[i], 1e-12) << i;
}

TEST(AffineTransform, SimilarityFitCases) {
    // The translation is the move of the centroid, not of the origin: a square turned about its
    // own centre (50, 20) expects 0, 0. With flags 3 a doubled square still reports scale 1, while
    // 4 and 255 let the scale through. Pairs all on one spot give no angle or size, so rotation
    // stays 0 and scale 1, and just the move from (1, 1) to (2, 3) is left.
    struct Case {
        const char* what;
        std::vector<MCPoint> source, destination;
        uint32_t flags;
        double rotation, scale, tx, ty;
    } cases[] = {
        {"one pair", {{1, 2}}, {{4, 7}}, 255, 0, 1, 3, 5},
        {"30 degrees", square(0, 1), square(kPi / 6, 1), 3, kPi / 6, 1, 0, 0},
        {"half turn", square(0, 1), square(kPi, 1), 3, kPi, 1, 0, 0},
        {"quarter turn", square(0, 1), square(kPi / 2, 1), 3, kPi / 2, 1, 0, 0},
        {"quarter turn back", square(0, 1), square(-kPi / 2, 1), 3, -kPi / 2, 1, 0, 0},
        {"moved and turned", square(0, 1), square(0.3, 1, 5, -7), 3, 0.3, 1, 5, -7},
        {"scaled, no scale flag", square(0, 1), square(0, 2), 3, 0, 1, 0, 0},
        {"scaled, all flags", square(0, 1), square(0, 2), 255, 0, 2, 0, 0},
        {"scaled and turned", square(0, 1), square(-0.4, 1.5, 2, 2), 4, -0.4, 1.5, 2, 2},
        {"all on one spot", {{1, 1}, {1, 1}}, {{2, 3}, {2, 3}}, 255, 0, 1, 1, 2},
    };
    for (const Case& c : cases) {
        MCAffineTransform t;
        mc_affine_transform_init(&t);
        t.bbox[2] = 42;  // never touched by the fit
        ASSERT_TRUE(mc_fit_similarity(&t, c.source.data(), c.destination.data(), c.source.size(), c.flags)) << c.what;
        // Angles are compared modulo a full turn, since a half turn may come back as kPi or -kPi:
        // their difference of 2 * kPi has remainder 0.
        EXPECT_NEAR(std::remainder(t.rotation - c.rotation, 2 * kPi), 0, 1e-5) << c.what;
        EXPECT_NEAR(t.scale, c.scale, 1e-5) << c.what;
        EXPECT_NEAR(t.translation[0], c.tx, 1e-4) << c.what;
        EXPECT_NEAR(t.translation[1], c.ty, 1e-4) << c.what;
        EXPECT_EQ(t.bbox[2], 42) << c.what;
    }
}

TEST(AffineTransform, FitWithoutPairsAnswersNoAndLeavesTheRecord) {
    MCAffineTransform t{{9, 9}, 1, 3, {1, 2, 3, 4}};
    MCPoint p{1, 1};
    EXPECT_FALSE(mc_fit_similarity(&t, &p, &p, 0, 255));
    EXPECT_FALSE(mc_fit_similarity(nullptr, &p, &p, 1, 255));
    EXPECT_EQ(t.translation[0], 9);
    EXPECT_EQ(t.rotation, 1);
    EXPECT_EQ(t.scale, 3);
}

TEST(AffineTransform, AnchorFrameUsesNormalisedProbePositions) {
    MCMovieTracker tracker;
    auto tb = std::make_shared<EXTimebase>();
    for (int k = 0; k < 3; ++k)
        tb->appendTime(ex_time_value_make(600, 20 * k));
    tracker.setLoadedTimebase(tb);
    auto centre = std::make_shared<MCMovieProbe>();
    auto corner = std::make_shared<MCMovieProbe>();
    auto idle = std::make_shared<MCMovieProbe>();
    for (auto& p : {centre, corner, idle})
        tracker.insertObject_inProbesAtIndex(p, size_t(tracker.probeCount()));
    centre->setReferencePosition_atTimeIndex({320, 240}, 0);
    corner->setReferencePosition_atTimeIndex({640, 480}, 0);
    idle->setReferencePosition_atTimeIndex({5, 5}, 0);

    auto a = MCAnchor::anchorWithProbe(centre);
    auto b = MCAnchor::anchorWithProbe(corner);
    auto c = MCAnchor::anchorWithProbe(idle);  // stays disabled
    MCAffineTransform t;
    mc_affine_transform_init(&t);
    const EXTimeValue zero = ex_time_value_make(600, 0);
    EXPECT_FALSE(mc_fit_anchor_frame({a, b, c}, &t, 640, 480, zero, 0));  // nothing enabled yet

    // Anchored where the probes are: the fit is the identity and the box spans the probes.
    a->setEnabledNoUpdate(true);
    b->setEnabledNoUpdate(true);
    // Anchor positions count from the picture's centre in units of half its width, on both axes.
    // At 640x480 the corner probe at (640, 480) is (640 - 320) / 320 = 1 across and (480 - 240) /
    // 320 = 0.75 up.
    a->setPosition({0, 0});
    b->setPosition({1, 0.75f});
    ASSERT_TRUE(mc_fit_anchor_frame({a, b, c}, &t, 640, 480, zero, 2));
    EXPECT_NEAR(t.translation[0], 0, 1e-6);
    EXPECT_NEAR(t.translation[1], 0, 1e-6);
    EXPECT_NEAR(t.rotation, 0, 1e-6);
    EXPECT_NEAR(t.scale, 1, 1e-6);
    // The box is x, y, width, height, grown by the last argument, 2, on each side: 320 - 2 = 318
    // and 320 + 4 = 324. The disabled probe at (5, 5) would have pulled it much further out.
    EXPECT_DOUBLE_EQ(t.bbox[0], 318);
    EXPECT_DOUBLE_EQ(t.bbox[1], 238);
    EXPECT_DOUBLE_EQ(t.bbox[2], 324);
    EXPECT_DOUBLE_EQ(t.bbox[3], 244);

    // The manual stabiliser's fit: frame 2 against the start of the movie.
    corner->setReferencePosition_atTimeIndex({650, 480}, 2);
    centre->setReferencePosition_atTimeIndex({330, 240}, 2);
    // Both enabled probes moved 10 to the right, so the fit is a pure translation. The flag in
    // each pair decides whether its probe counts, and with none counted the fit returns false.
    ASSERT_TRUE(mc_fit_probe_anchor_frame({{centre, true}, {corner, true}, {idle, false}}, &t, 2));
    EXPECT_NEAR(t.translation[0], 10, 1e-6);
    EXPECT_NEAR(t.translation[1], 0, 1e-6);
    EXPECT_NEAR(t.scale, 1, 1e-6);
    EXPECT_FALSE(mc_fit_probe_anchor_frame({{centre, false}}, &t, 2));
}
