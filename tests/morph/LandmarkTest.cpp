/*
 * Checks a landmark's defaults and its coordinate transforms. Expected values are compared
 * exactly, which works because the inputs and results are binary fractions or small integers that
 * floats hold without rounding.
 */
#include "morph/QMLandmark.h"

#include <gtest/gtest.h>

namespace {

std::array<float, 3> coords(const QMLandmark& l) {
    std::array<float, 3> c;
    l.getCoords(c.data());
    return c;
}

TEST(QMLandmark, NewLandmarkIsWhiteUnflaggedAndUntagged) {
    const float at[3] = {0.25f, 0.5f, 2.0f};
    auto l = QMLandmark::landmarkWithCoords(at);
    float rgb[3];
    l->getRGB(rgb);
    EXPECT_EQ(std::to_array(rgb), (std::array<float, 3>{1, 1, 1}));
    EXPECT_FALSE(l->isFirst());
    EXPECT_FALSE(l->isClosing());
    EXPECT_EQ(l->tag(), 0);
    EXPECT_EQ(coords(*l), (std::array<float, 3>{0.25f, 0.5f, 2.0f}));
    EXPECT_EQ(l->description(), "(0.250000, 0.500000, 2.000000)");

    const QMLandmark closing(at, true, true);
    EXPECT_TRUE(closing.isFirst());
    EXPECT_TRUE(closing.isClosing());
    EXPECT_EQ(coords(QMLandmark()), (std::array<float, 3>{0, 0, 0}));
}

TEST(QMLandmark, TransformsMoveXAndYOnly) {
    struct Case {
        std::array<float, 3> from;
        double rx, ry;
        std::array<float, 3> to;
    } cases[] = {
        {{0.75f, 0.25f, 3}, 1, 1, {0.75f, 0.25f, 3}},
        {{0.75f, 0.25f, 3}, 2, 2, {1.0f, 0.0f, 3}},
        {{0.5f, 0.5f, -1}, 4, 0.5, {0.5f, 0.5f, -1}},
    };
    for (const Case& c : cases) {
        QMLandmark l(c.from.data());
        // The ratio scales about the centre (0.5, 0.5), not the origin: 0.5 + (0.75 - 0.5) * 2 =
        // 1.0 and 0.5 + (0.25 - 0.5) * 2 = 0.0. A point at the centre stays put.
        l.transformRatio(c.rx, c.ry);
        EXPECT_EQ(coords(l), c.to);
    }
    const float rect[4] = {10, 20, 100, 50};
    const float at[3] = {0.5f, 0.5f, 7};
    QMLandmark l(at);
    // The rectangle is x, y, width, height: 10 + 0.5 * 100 = 60 and 20 + 0.5 * 50 = 45.
    l.transformToRect(rect);
    EXPECT_EQ(coords(l), (std::array<float, 3>{60, 45, 7}));
}

}  // namespace
