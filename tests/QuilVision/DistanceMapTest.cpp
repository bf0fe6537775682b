#include "QuilVision/QVDistanceMapMaker.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "VisionTestSupport.h"

using plat::Bitmap;
using plat::BitmapLayout;

namespace {

// An 8-bit grey picture of w x h whose pixel (x, y) (row y from the top) is value(x, y).
std::shared_ptr<Bitmap> grey(int w, int h, const std::function<uint8_t(int, int)>& value) {
    auto bitmap = Bitmap::create(BitmapLayout::grey8(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bitmap->row(y)[x] = value(x, y);
    return bitmap;
}

float at(const Bitmap& map, int x, int y) { return reinterpret_cast<const float*>(map.row(y))[x]; }

std::shared_ptr<Bitmap> distanceMap(Bitmap& picture, int method) {
    QVDistanceMapMaker maker;
    maker.setMethod(method);
    return maker.computeDistanceMapFromImage(picture);
}

}  // namespace

TEST(DistanceMap, HalfWhiteHalfBlackColumns) {
    const int W = 16, H = 6;
    const double D = std::sqrt(double(W * W + H * H));
    auto picture = grey(W, H, [](int x, int) { return x < 8 ? 255 : 0; });
    // The chamfer counts steps to the nearest pixel of the other side; the anti-aliased
    // transform and fast marching put the outline between the columns.
    for (int method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        auto map = distanceMap(*picture, method);
        ASSERT_TRUE(map);
        EXPECT_EQ(map->bitsPerPixel(), 32);
        EXPECT_EQ(map->bytesPerRow(), size_t(4 * W));
        EXPECT_TRUE(map->floatingPointSamples());
        EXPECT_FALSE(map->hasAlpha());
        EXPECT_EQ(map->colorSpace(), plat::BitmapColorSpace::DeviceWhite);
        const double half = method == 0 ? 0 : 0.5;
        for (int k = 1; k <= 4; ++k)
            for (int y = 0; y < H; ++y) {
                EXPECT_NEAR(at(*map, 8 - k, y), (k - half) / D, 1e-5) << k;
                EXPECT_NEAR(at(*map, 7 + k, y), -(k - half) / D, 1e-5) << k;
            }
    }
}

TEST(DistanceMap, ChamferStepsFollowTheFiveByFiveMask) {
    const int W = 11, H = 11;
    const double D = std::sqrt(double(W * W + H * H));
    auto picture = grey(W, H, [](int x, int y) { return x == 5 && y == 5 ? 0 : 255; });
    auto map = distanceMap(*picture, 0);
    const double r2 = std::sqrt(2.0), r5 = std::sqrt(5.0);
    const struct { int dx, dy; double steps; } cases[] = {
        {1, 0, 1}, {0, -1, 1}, {1, 1, r2}, {-1, 1, r2}, {2, 1, r5}, {-1, -2, r5}, {2, 0, 2},
        {2, 2, 2 * r2}, {3, 1, r5 + 1}, {3, 3, 3 * r2}, {4, 2, 2 * r5}, {5, 0, 5},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(at(*map, 5 + c.dx, 5 + c.dy), c.steps / D, 1e-6) << c.dx << "," << c.dy;
    EXPECT_NEAR(at(*map, 5, 5), -1 / D, 1e-6);  // one step from the nearest light pixel
}

// An anti-aliased disc: every method finds the circle, the exact transform to a fifth of a
// pixel, fast marching to half a pixel, the chamfer within its steps.
TEST(DistanceMap, DiscOutlineWithinEachMethodsAccuracy) {
    const int W = 80, H = 64;
    const double D = std::sqrt(double(W * W + H * H));
    const double cx = 37.3, cy = 30.6, R = 17.2;
    auto picture = grey(W, H, [&](int x, int y) {
        int covered = 0;  // 16 x 16 samples per pixel
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i)
                covered += std::hypot(x + (i + 0.5) / 16 - cx, y + (j + 0.5) / 16 - cy) <= R;
        return uint8_t(std::lround(covered * 255.0 / 256));
    });
    const struct { int method; double tolerance; } cases[] = {{1, 0.2}, {2, 0.5}, {0, 1.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto map = distanceMap(*picture, c.method);
        double worst = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const double truth = R - std::hypot(x + 0.5 - cx, y + 0.5 - cy);
                if (std::fabs(truth) > 6) continue;  // near the outline
                worst = std::max(worst, std::fabs(at(*map, x, y) * D - truth));
            }
        EXPECT_LT(worst, c.tolerance);
    }
}

TEST(DistanceMap, AntialiasedGreyLevels) {
    const int W = 9, H = 3;
    const double D = std::sqrt(double(W * W + H * H));
    // A mid-grey outline column, just over half covered: inside by 128/255 - 0.5 (not twice
    // that, once from each side).
    auto outline = grey(W, H, [](int x, int) { return x < 4 ? 255 : x == 4 ? 128 : 0; });
    auto map = distanceMap(*outline, 1);
    EXPECT_NEAR(at(*map, 4, 1), (128 / 255.0 - 0.5) / D, 1e-7);
    EXPECT_GT(at(*map, 3, 1), at(*map, 4, 1));
    EXPECT_LT(at(*map, 5, 1), 0);

    // A single row is swept along itself.
    auto row = grey(5, 1, [](int x, int) { return x < 2 ? 255 : 0; });
    auto rowMap = distanceMap(*row, 1);
    const double d = std::sqrt(26.0);
    EXPECT_NEAR(at(*rowMap, 4, 0), -2.5 / d, 1e-6);
    EXPECT_NEAR(at(*rowMap, 0, 0), 1.5 / d, 1e-6);
}

// The edge term is the distance at which a straight edge cuts the given area from a unit
// pixel: measured by sampling, and continuous where the cut changes shape.
TEST(DistanceMap, EdgeTermInvertsTheCoveredArea) {
    const double angles[] = {0.0, 0.3, 0.7, M_PI / 4, 1.2};
    for (double angle : angles)
        for (double a : {0.02, 0.1, 0.25, 0.5, 0.7, 0.9, 0.99}) {
            const double gx = std::cos(angle), gy = std::sin(angle);
            const double df = qv_edgeDistance(gx, gy, a);
            // Area of the pixel (centre 0) beyond the line at distance df along (gx, gy).
            int covered = 0;
            const int n = 400;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i)
                    covered += ((i + 0.5) / n - 0.5) * gx + ((j + 0.5) / n - 0.5) * gy >= df;
            EXPECT_NEAR(covered / double(n * n), a, 4e-3) << angle << " " << a;
        }
    // Across the corner case's limit 0.5 gy / gx the term does not jump.
    const double gx = 0.8, gy = 0.6, limit = 0.5 * gy / gx;
    EXPECT_NEAR(qv_edgeDistance(gx, gy, limit - 1e-9), qv_edgeDistance(gx, gy, limit + 1e-9), 1e-6);
    EXPECT_NEAR(qv_edgeDistance(gx, gy, 1 - limit - 1e-9), qv_edgeDistance(gx, gy, 1 - limit + 1e-9), 1e-6);
}

TEST(DistanceMap, PicturesWithoutOutlineAndRefusals) {
    const int W = 7, H = 5;
    const double D = std::sqrt(double(W * W + H * H));
    for (int method : {0, 1, 2})
        for (uint8_t level : {uint8_t(255), uint8_t(0)}) {
            auto map = distanceMap(*grey(W, H, [level](int, int) { return level; }), method);
            const double far = (level ? 100000 : -100000) / D;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) ASSERT_NEAR(at(*map, x, y), far, std::fabs(far) * 1e-6) << method;
        }

    QVDistanceMapMaker maker;
    EXPECT_EQ(maker.method(), 0);
    EXPECT_FALSE(maker.dualWay());
    maker.setDualWay(true);
    EXPECT_TRUE(maker.dualWay());
    maker.setMethod(3);
    auto picture = grey(W, H, [](int x, int) { return x < 3 ? 255 : 0; });
    EXPECT_EQ(maker.computeDistanceMapFromImage(*picture), nullptr);

    auto colour = Bitmap::create(BitmapLayout::rgba8(W, H));
    auto padded = Bitmap::create(BitmapLayout::grey8(W, H, 8));
    BitmapLayout floatLayout = BitmapLayout::grey8(W, H);
    floatLayout.bitsPerSample = 32;
    floatLayout.bitmapFormat = plat::kBitmapFormatFloatingPointSamples;
    auto floats = Bitmap::create(floatLayout);
    for (int method : {0, 1, 2}) {
        maker.setMethod(method);
        for (Bitmap* bad : {colour.get(), padded.get(), floats.get()})
            expectRefused([&] { maker.computeDistanceMapFromImage(*bad); }, NSInvalidArgumentException,
                          "method " + std::to_string(method) + ", " + std::to_string(bad->bitsPerPixel()) + " bits");
    }
}
