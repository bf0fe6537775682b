// Lens models, warps and calibrations given values no camera has: NaN, infinite or huge
// parameters, models without a reference size, boards the search cannot look for, grids the
// solver refuses.  Each gives a clear refusal or a transparent picture, never a wild read.
#include <gtest/gtest.h>

#include <cmath>

#include "QuilVision/EXHomographyFilter.h"
#include "QuilVision/EXUndistortFilter.h"
#include "QuilVision/QVCameraCalibrator.h"
#include "VisionTestSupport.h"
#include "platform/Bitmap.h"

using namespace plat;

TEST(VisionBadInput, WarpsWithUnusableValuesGiveTransparentPixels) {
    PositionPicture picture(16, 16);
    const double nan = std::nan(""), inf = INFINITY;
    struct Case { const char* name; double k1, fx, cx; } cases[] = {
        {"NaN k1", nan, 3000, 1500}, {"infinite k1", inf, 3000, 1500}, {"NaN focal length", 0, nan, 1500},
        {"infinite centre", 0, 3000, inf}, {"huge k1", 1e30, 3000, 1500},
    };
    for (const Case& c : cases) {
        EXUndistortFilter filter;
        filter.setInputImage(picture.image());
        filter.setK1(c.k1), filter.setFx(c.fx), filter.setCx(c.cx);
        const cv::Vec4f v = floatPixel(filter.outputImage(), 3, 3);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], 0.f) << c.name << " component " << i;
    }
    // A homography that sends every point to infinity (third row 0, 0, tiny).
    EXHomographyFilter warp;
    warp.setInputImage(picture.image());
    const double huge[9] = {1e-20, 0, 0, 0, 1e-20, 0, 0, 0, 1};  // its inverse scales by 1e20
    warp.setHomographyMatrix(EXMatrix3(huge));
    const cv::Vec4f v = floatPixel(warp.outputImage(), 3, 3);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::isfinite(v[i])) << "component " << i;
    // The usual model still reads the picture.
    EXUndistortFilter plain;
    plain.setInputImage(picture.image());
    plain.setCx(8), plain.setCy(8), plain.setFx(100), plain.setFy(100);
    EXPECT_NEAR(picture.decode(floatPixel(plain.outputImage(), 3, 3)).x, 3.5, 0.01);
}

TEST(VisionBadInput, RescalingNeedsTheModelsOwnReferenceSize) {
    // A property list without "sx" and "sy" has no size to scale from.
    const EXCameraDistortion noSize(QVariantMap{{"cx", 320.0}, {"cy", 240.0}, {"fx", 500.0}, {"fy", 500.0}});
    EXPECT_FALSE(noSize.distortionForImageSize({640, 480}));
    EXPECT_FALSE(EXCameraDistortion(0, 0, 0, 0, 1, 1, 1, 1, std::nan(""), 480).distortionForImageSize({640, 480}));
    EXPECT_FALSE(EXCameraDistortion(0, 0, 0, 0, 1, 1, 1, 1, 640, -480).distortionForImageSize({640, 480}));
    auto scaled = EXCameraDistortion(0, 0, 0, 0, 320, 240, 500, 500, 640, 480).distortionForImageSize({1280, 960});
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->fx(), 1000);
}

TEST(VisionBadInput, CalibratorRefusesWhatTheSolverCannotTake) {
    auto picture = Bitmap::create(BitmapLayout::grey8(64, 64));
    // Boards with fewer than three corners on a side cannot be searched for.
    for (auto [x, y] : {std::pair{2, 5}, std::pair{0, 5}, std::pair{-5, -5}}) {
        QVCameraCalibrator calibrator(30, x, y);
        std::string error;
        EXPECT_FALSE(calibrator.detectCornerGridInImage(picture.get(), &error)) << x << " x " << y;
        EXPECT_FALSE(error.empty()) << x << " x " << y;
    }
    // A grid whose corners are not positions is refused when it is added.
    QVCameraCalibrator calibrator(30, 3, 3);
    QVCornerGrid grid(9, EXVector2(10, 10));
    grid[4] = EXVector2(std::nan(""), 3);
    expectRefused([&] { calibrator.addCornerGrid(grid); }, "Bad type for corner array element", "NaN corner");
    grid[4] = EXVector2(INFINITY, 3);
    expectRefused([&] { calibrator.addCornerGrid(grid); }, "Bad type for corner array element", "infinite corner");
    // Every corner on one spot: the solver refuses, and the calibration gives no model.
    calibrator.detectCornerGridInImage(picture.get());  // fixes the reference size
    grid[4] = EXVector2(10, 10);
    calibrator.addCornerGrid(grid);
    float score = -1, error = -1;
    EXPECT_FALSE(calibrator.calibratedDistortionWithNormalizedScore(&score, &error));
    EXPECT_EQ(score, -1);
}
