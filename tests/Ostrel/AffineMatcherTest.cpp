/*
 * Fits a rotation, uniform scale and translation to point pairs and checks the result against
 * transforms known in advance. A matcher is filled pair by pair with a source point and its
 * target, and one evaluation then writes the transform together with the bounds of the targets.
 * The last test covers an empty matcher and a null result pointer.
 */
#include "Ostrel/EXAffineMatcher.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793;

// A failed fit is reported but does not stop the test; the caller then gets whatever the matcher
// left in the zero-initialised result.
EXAffineTransform2 fit(EXAffineMatcher& matcher) {
    EXAffineTransform2 t{};
    EXPECT_TRUE(matcher.evalAffineTranform(&t));
    return t;
}

TEST(AffineMatcher, OnePairIsATranslation) {
    EXAffineMatcher matcher;
    const double src[2] = {3, 4}, dst[2] = {10, -2};
    matcher.addPointWithSourceCoords(src, dst);
    EXAffineTransform2 t = fit(matcher);
    EXPECT_EQ(t.rotation, 0);
    EXPECT_EQ(t.scale, 1);
    EXPECT_DOUBLE_EQ(t.translation[0], 7);
    EXPECT_DOUBLE_EQ(t.translation[1], -6);
    // The bounds hold x, y, width and height, so a single target gives its own position and zero
    // size.
    EXPECT_EQ(t.bounds[0], 10);
    EXPECT_EQ(t.bounds[1], -2);
    EXPECT_EQ(t.bounds[2], 0);
    EXPECT_EQ(t.bounds[3], 0);
}

TEST(AffineMatcher, RecoversSimilarities) {
    // Rotations in every quadrant (the fit chooses between t0 and t0 + pi), quarter turns
    // included: there the cosine term vanishes.
    const double sources[][2] = {{0, 0}, {10, 0}, {10, 5}, {-4, 7}, {2, -3}};
    for (double rotation : {0.0, 0.7, 2.5, -2.5, -0.3, kPi / 2, -kPi / 2}) {
        const double scale = 1.5, tx = 3, ty = -2;
        EXAffineMatcher matcher;
        for (const auto& p : sources) {
            double x = scale * p[0], y = scale * p[1];
            double q[2] = {x * std::cos(rotation) - y * std::sin(rotation) + tx,
                           x * std::sin(rotation) + y * std::cos(rotation) + ty};
            matcher.addPointWithSourceCoords(p, q);
        }
        EXAffineTransform2 t = fit(matcher);
        EXPECT_NEAR(t.scale, scale, 1e-12) << rotation;
        // remainder folds the difference into [-pi, pi], so an angle a full turn away from the
        // expected one still matches.
        EXPECT_NEAR(std::remainder(t.rotation - rotation, 2 * kPi), 0, 1e-9) << rotation;
        EXPECT_NEAR(t.translation[0], tx, 1e-9) << rotation;
        EXPECT_NEAR(t.translation[1], ty, 1e-9) << rotation;
    }
}

TEST(AffineMatcher, ExactQuarterTurnOfTwoPairs) {
    // P is exactly 0 here; the sign of Q tells a left from a right quarter turn.
    for (double sign : {1.0, -1.0}) {
        EXAffineMatcher matcher;
        const double o[2] = {0, 0}, a[2] = {1, 0}, b[2] = {0, 2 * sign};
        matcher.addPointWithSourceCoords(o, o);
        matcher.addPointWithSourceCoords(a, b);
        EXAffineTransform2 t = fit(matcher);
        EXPECT_DOUBLE_EQ(t.scale, 2);
        EXPECT_DOUBLE_EQ(t.rotation, sign * kPi / 2);
        EXPECT_NEAR(t.translation[0], 0, 1e-15);
        EXPECT_NEAR(t.translation[1], 0, 1e-15);
    }
}

TEST(AffineMatcher, NoPairsOrNoResult) {
    EXAffineMatcher matcher;
    EXAffineTransform2 t{};
    EXPECT_FALSE(matcher.evalAffineTranform(&t));
    EXPECT_EQ(t.bounds[0], 3.4028234663852886e38);
    // With no pairs the bounds are still written: the minimum starts at the largest float and the
    // maximum at its negative, so the width is a negative number beyond float range that a double
    // can hold.
    EXPECT_EQ(t.bounds[2], -3.4028234663852886e38 - 3.4028234663852886e38);

    const double p[2] = {1, 1};
    matcher.addPointWithSourceCoords(p, p);
    EXPECT_FALSE(matcher.evalAffineTranform(nullptr));
    matcher.removeAllPoints();
    EXPECT_EQ(matcher.pointCount(), 0u);
    EXPECT_FALSE(matcher.evalAffineTranform(&t));
}

}  // namespace
