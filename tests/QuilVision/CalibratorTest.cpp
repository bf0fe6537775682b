#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "QuilVision/QVCameraCalibrator.h"
#include "platform/Bitmap.h"
#include "platform/Bundle.h"
#include "VisionTestSupport.h"
#include "platform/EXException.h"

using namespace plat;

namespace {

// A camera of 640 x 480 pixels with barrel distortion, and a board of 9 x 6 inner corners of
// 30 mm squares.
struct SyntheticCamera {
    static constexpr int W = 640, H = 480, X = 9, Y = 6;
    static constexpr double square = 30, fx = 700, k1 = -0.15, k2 = 0.05;
    cv::Mat dist = (cv::Mat_<double>(1, 4) << k1, k2, 0, 0);

    // The board seen from a pose: black squares drawn along their distorted edges on white, at
    // four times the size and then reduced, for edges as smooth as a lens makes them.
    cv::Mat view(cv::Vec3d rotation, cv::Vec3d translation) const {
        constexpr int S = 4;
        cv::Mat large(H * S, W * S, CV_8UC1, cv::Scalar(255));
        cv::Mat KS = (cv::Mat_<double>(3, 3) << fx * S, 0, W / 2.0 * S - 0.5, 0, fx * S, H / 2.0 * S - 0.5, 0, 0, 1);
        for (int row = -1; row < Y; ++row)
            for (int column = -1; column < X; ++column) {
                if ((row + column) % 2 != 0) continue;
                std::vector<cv::Point3d> outline;
                const double x0 = column * square, y0 = row * square;
                for (int side = 0; side < 4; ++side)
                    for (int i = 0; i < 8; ++i) {
                        const double t = square * i / 8;
                        const cv::Point3d p[4] = {{x0 + t, y0, 0}, {x0 + square, y0 + t, 0},
                                                  {x0 + square - t, y0 + square, 0}, {x0, y0 + square - t, 0}};
                        outline.push_back(p[side]);
                    }
                std::vector<cv::Point2d> projected;
                cv::projectPoints(outline, rotation, translation, KS, dist, projected);
                std::vector<cv::Point> fixedPoint;
                for (const cv::Point2d& q : projected)
                    fixedPoint.emplace_back(int(std::lround(q.x * 256)), int(std::lround(q.y * 256)));
                cv::fillPoly(large, std::vector<std::vector<cv::Point>>{fixedPoint}, cv::Scalar(0), cv::LINE_AA, 8);
            }
        cv::Mat picture;
        cv::resize(large, picture, cv::Size(W, H), 0, 0, cv::INTER_AREA);
        return picture;
    }

    // Board centre in front of the camera at `distance` mm, turned by `rotation`.
    cv::Mat viewAt(cv::Vec3d rotation, double distance, cv::Vec2d shift = {0, 0}) const {
        cv::Matx33d R;
        cv::Rodrigues(rotation, R);
        const cv::Vec3d centre(square * (X - 1) / 2, square * (Y - 1) / 2, 0);
        const cv::Vec3d t = cv::Vec3d(shift[0], shift[1], distance) - R * centre;
        return view(rotation, t);
    }
};

std::shared_ptr<Bitmap> bitmapOf(const cv::Mat& grey) {
    auto bitmap = Bitmap::create(BitmapLayout::grey8(grey.cols, grey.rows));
    for (int y = 0; y < grey.rows; ++y) std::memcpy(bitmap->bitmapData() + size_t(y) * grey.cols, grey.ptr(y), grey.cols);
    return bitmap;
}

std::string text(const char* key) { return ex_bundleNamed("QuilVisionResources")->localizedString(key); }

}  // namespace

TEST(CameraCalibrator, RecoversKnownIntrinsicsFromChessboardViews) {
    SyntheticCamera camera;
    QVCameraCalibrator calibrator(SyntheticCamera::square, SyntheticCamera::X, SyntheticCamera::Y);
    const cv::Vec3d rotations[] = {{0.0, 0.0, 0.0},   {0.35, 0.0, 0.05}, {-0.3, 0.2, 0.0},
                                   {0.1, -0.4, 0.1}, {0.25, 0.3, -0.1}, {-0.2, -0.25, 0.2}};
    const cv::Vec2d shifts[] = {{0, 0}, {-40, 20}, {40, -20}, {30, 30}, {-30, -25}, {10, 35}};
    for (int i = 0; i < 6; ++i) {
        auto picture = bitmapOf(camera.viewAt(rotations[i], 560, shifts[i]));
        std::string error = "stale";
        auto grid = calibrator.detectCornerGridInImage(picture.get(), &error);
        ASSERT_TRUE(grid) << "view " << i << ": " << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(grid->size(), 54u);
        calibrator.addCornerGrid(*grid);
    }
    EXPECT_EQ(calibrator.lastCornerCount(), 54);
    EXPECT_EQ(calibrator.referenceWidth(), 640);

    float score = -1, pixelError = -1;
    auto model = calibrator.calibratedDistortionWithNormalizedScore(&score, &pixelError);
    ASSERT_TRUE(model);
    EXPECT_NEAR(model->fx(), SyntheticCamera::fx, 7);
    EXPECT_EQ(model->fx(), model->fy());
    EXPECT_NEAR(model->cx(), 319.5, 1);
    EXPECT_NEAR(model->cy(), 239.5, 1);
    EXPECT_NEAR(model->k1(), SyntheticCamera::k1, 0.03);
    EXPECT_EQ(model->p1(), 0);
    EXPECT_EQ(model->p2(), 0);
    EXPECT_EQ(model->sx(), 640);
    EXPECT_EQ(model->sy(), 480);
    EXPECT_LT(pixelError, 0.3f);
    EXPECT_GT(score, 900.f);
    EXPECT_FLOAT_EQ(model->attributeForKey(EXCameraDistortionPixelErrorKey).toFloat(), pixelError);
    EXPECT_FLOAT_EQ(model->attributeForKey(EXCameraDistortionScoreKey).toFloat(), score);
    EXPECT_EQ(model->attributeForKey(EXCameraDistortionUniqueIdKey).toString().size(), 36);

    // The same grids taken in the other order give the same lens; without outputs no score.
    auto again = calibrator.calibratedDistortion();
    ASSERT_TRUE(again);
    EXPECT_NEAR(again->fx(), model->fx(), 0.01);
    EXPECT_NEAR(again->k1(), model->k1(), 1e-4);
    EXPECT_FALSE(again->attributeForKey(EXCameraDistortionScoreKey).isValid());
    EXPECT_NE(again->attributeForKey(EXCameraDistortionUniqueIdKey), model->attributeForKey(EXCameraDistortionUniqueIdKey));

    QVariantList grids = calibrator.cornerGridsPropertyList();
    ASSERT_EQ(grids.size(), 6);
    QVariantMap corner = grids[2].toList()[10].toMap();
    EXPECT_EQ(corner.value("x").toDouble(), calibrator.allCornerGrids()[2][10].x());
    EXPECT_EQ(corner.value("y").toDouble(), calibrator.allCornerGrids()[2][10].y());
}

TEST(CameraCalibrator, DetectionFailuresGiveTheTableTexts) {
    SyntheticCamera camera;
    auto board = bitmapOf(camera.viewAt({0.1, 0.1, 0}, 560));
    struct Case {
        const char* name;
        QVCameraCalibrator calibrator;
        std::shared_ptr<Bitmap> picture;
        const char* key;
    } cases[] = {
        {"no picture", QVCameraCalibrator(30, 9, 6), nullptr, "grid_error_bad_format"},
        {"blank", QVCameraCalibrator(30, 9, 6), bitmapOf(cv::Mat(480, 640, CV_8UC1, cv::Scalar(255))),
         "grid_error_not_found"},
        {"other board", QVCameraCalibrator(30, 7, 4), board, "grid_error_not_found"},
        {"132 corners", QVCameraCalibrator(30, 12, 11), board, "grid_error_beyond_max"},
        {"far away", QVCameraCalibrator(30, 9, 6), bitmapOf(camera.viewAt({0.1, 0.1, 0}, 1100)),
         "grid_error_too_small"},
    };
    for (Case& c : cases) {
        std::string error;
        EXPECT_FALSE(c.calibrator.detectCornerGridInImage(c.picture.get(), &error)) << c.name;
        EXPECT_EQ(error, text(c.key)) << c.name;
        EXPECT_NE(error, c.key) << c.name;
        EXPECT_FALSE(c.calibrator.detectCornerGridInImage(c.picture.get())) << c.name;
    }
    // Spanning 0.4 of the width is enough even when the height is less.
    QVCameraCalibrator wide(30, 9, 6);
    auto grid = wide.detectCornerGridInImage(bitmapOf(camera.viewAt({0, 0, 0}, 620)).get());
    ASSERT_TRUE(grid);
    EXPECT_GT(grid->back().x() - grid->front().x(), 256);
    EXPECT_LT(std::fabs(grid->back().y() - grid->front().y()), 192);
}

TEST(CameraCalibrator, OtherOrientationSizesAndCounts) {
    SyntheticCamera camera;
    cv::Mat landscape = camera.viewAt({0.2, -0.1, 0.05}, 560);
    QVCameraCalibrator calibrator(30, 9, 6);
    EXPECT_FALSE(calibrator.calibratedDistortion());  // no picture seen yet: no reference size
    auto grid = calibrator.detectCornerGridInImage(bitmapOf(landscape).get());
    ASSERT_TRUE(grid);
    calibrator.addCornerGrid(*grid);

    // The same view taken in portrait: corners come back in the landscape frame.
    cv::Mat portrait;
    cv::transpose(landscape, portrait);
    auto turned = calibrator.detectCornerGridInImage(bitmapOf(portrait).get());
    ASSERT_TRUE(turned);
    for (const EXVector2& v : *turned) {
        double nearest = INFINITY;
        for (const EXVector2& w : *grid) nearest = std::min(nearest, std::hypot(v.x() - w.x(), v.y() - w.y()));
        EXPECT_LT(nearest, 0.2);
    }

    // Float pictures in 0..1 are searched as well.
    cv::Mat floats;
    landscape.convertTo(floats, CV_32F, 1 / 255.0);
    auto floatBitmap = Bitmap::create(BitmapLayout{640, 480, 32, 1, false, false, BitmapColorSpace::CalibratedWhite, kBitmapFormatFloatingPointSamples, 0, 0});
    ASSERT_TRUE(floatBitmap);
    for (int y = 0; y < 480; ++y) std::memcpy(floatBitmap->bitmapData() + size_t(y) * 640 * 4, floats.ptr(y), 640 * 4);
    EXPECT_TRUE(calibrator.detectCornerGridInImage(floatBitmap.get()));

    auto other = bitmapOf(cv::Mat(600, 800, CV_8UC1, cv::Scalar(255)));
    expectRefused([&] { calibrator.detectCornerGridInImage(other.get()); }, "QVBadImageSizeException", "800 x 600");
    expectRefused([&] { calibrator.addCornerGrid(QVCornerGrid(53)); }, "Bad count in corner array", "53 corners");
    EXPECT_EQ(calibrator.allCornerGrids().size(), 1u);
    calibrator.removeAllCornerGrids();
    EXPECT_TRUE(calibrator.allCornerGrids().empty());
    EXPECT_EQ(calibrator.referenceWidth(), 640);  // kept until the next search
    EXPECT_FALSE(calibrator.calibratedDistortion());  // a reference size but no grid
}
