/*
 * Turns chessboard pictures into a lens model in steps that the caller drives. A search returns a
 * grid without keeping it, addCornerGrid keeps the accepted ones, and the calibration pairs each
 * kept corner with its place on a flat board for OpenCV's solver. The reference size set by a
 * search links the steps: later pictures are checked against it and the solver needs it, so a
 * search must come before a calibration.
 */
#include "QuilVision/QVCameraCalibrator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <opencv2/calib3d.hpp>

#include "Ostrel/EXFoundationCategories.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/Bundle.h"
#include "platform/EXException.h"
#include "platform/Log.h"

namespace {

constexpr int kMaximumCorners = 128;

// Gives callers the empty result to return; without the resource bundle the bare key serves as the
// text.
std::optional<QVCornerGrid> fail(std::string* error, const char* key) {
    if (error) {
        plat::BundleRef bundle = ex_bundleNamed("QuilVisionResources");
        *error = bundle ? bundle->localizedString(key) : key;
    }
    return std::nullopt;
}

// Set until the first calibration of the process: clear takes the grids in kept order.
std::atomic<int> gReverseOrder{1};

}  // namespace

QVCameraCalibrator::QVCameraCalibrator(double squareLength, int32_t x, int32_t y)
    : _squareCounts{x, y}, _squareLength(squareLength) {}

std::optional<QVCornerGrid> QVCameraCalibrator::detectCornerGridInImage(plat::Bitmap* image, std::string* error) {
    if (error) error->clear();
    cv::Mat picture;
    if (!image || !ex_getSharedMat(*image, &picture)) return fail(error, "grid_error_bad_format");

    // Each readable picture searched while no grid is kept sets the size anew, even if no board is
    // then found. After that it stays fixed, because kept corners are positions in that frame.
    if (_cornerGrids.empty()) {
        _data.width = picture.cols;
        _data.height = picture.rows;
    }
    bool exchanged = false;
    if (picture.cols != _data.width || picture.rows != _data.height) {
        if (picture.cols != _data.height || picture.rows != _data.width)
            EXException::raise("QVBadImageSizeException");
        exchanged = true;
    }

    // Multiplied in 64 bits, as two large 32-bit counts would overflow.
    const int64_t count = int64_t(_squareCounts[0]) * _squareCounts[1];
    if (count > kMaximumCorners) return fail(error, "grid_error_beyond_max");

    // The chessboard search reads 8-bit pictures only.
    cv::Mat grey = picture;
    if (picture.type() == CV_32FC1) picture.convertTo(grey, CV_8UC1, 255.0);
    std::vector<cv::Point2f> corners;
    bool found = false;
    try {
        found = cv::findChessboardCorners(grey, cv::Size(_squareCounts[0], _squareCounts[1]), corners,
                                          cv::CALIB_CB_ADAPTIVE_THRESH);
    } catch (const cv::Exception& e) {
        // A board the search cannot look for (fewer than 3 corners on a side).
        plat::log("CameraCalibrator: %s", e.what());
    }
    // A failed search can leave a partial list of corners, so its answer is tested as well as the
    // count.
    if (!found || int64_t(corners.size()) != count) return fail(error, "grid_error_not_found");
    _data.cornerCount = int(corners.size());

    QVCornerGrid grid;
    grid.reserve(corners.size());
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const cv::Point2f& c : corners) {
        // With a reference of 640 x 480 and a picture of 480 x 640, the corner (100, 200) becomes
        // (200, 100). The order of the corners stays that of the search.
        EXVector2 v = exchanged ? EXVector2(c.y, c.x) : EXVector2(c.x, c.y);
        minX = std::min(minX, v.x()), maxX = std::max(maxX, v.x());
        minY = std::min(minY, v.y()), maxY = std::max(maxY, v.y());
        grid.push_back(v);
    }
    // One long side is enough: against 640 x 480 the limits are 256 and 192, so a span of 300 x
    // 100 passes and 200 x 100 fails.
    if (maxX - minX < 0.4 * _data.width && maxY - minY < 0.4 * _data.height)
        return fail(error, "grid_error_too_small");
    return grid;
}

void QVCameraCalibrator::addCornerGrid(QVCornerGrid grid) {
    // Calibration relies on this count to place corner k on the board. With zero columns only an
    // empty grid passes, so the division by columns there is never reached.
    if (int64_t(grid.size()) != int64_t(_squareCounts[0]) * _squareCounts[1])
        EXException::raise("Bad count in corner array");
    for (const EXVector2& corner : grid)
        if (!std::isfinite(corner.x()) || !std::isfinite(corner.y()))
            EXException::raise("Bad type for corner array element");
    _cornerGrids.push_back(std::move(grid));
}

QVariantList QVCameraCalibrator::cornerGridsPropertyList() const {
    QVariantList grids;
    for (const QVCornerGrid& grid : _cornerGrids) {
        QVariantList corners;
        for (const EXVector2& v : grid) corners.append(QVariantMap{{"x", v.x()}, {"y", v.y()}});
        grids.append(QVariant(corners));
    }
    return grids;
}

std::optional<EXCameraDistortion> QVCameraCalibrator::calibratedDistortionWithNormalizedScore(float* score,
                                                                                               float* pixelError) {
    // Flips the shared flag and uses its new value: the first call gets 0 (kept order), the next 1
    // (reverse). A call that then returns empty has still taken its turn.
    const bool reverse = (gReverseOrder.fetch_xor(1) ^ 1) != 0;
    const int columns = _squareCounts[0];
    const size_t G = _cornerGrids.size();
    if (_data.width == 0 || _data.height == 0) {
        plat::log("CameraCalibrator: bad image size");
        return std::nullopt;
    }
    if (G == 0) return std::nullopt;

    std::vector<std::vector<cv::Point3f>> objectPoints(G);
    std::vector<std::vector<cv::Point2f>> imagePoints(G);
    for (size_t g = 0; g < G; ++g) {
        const QVCornerGrid& grid = _cornerGrids[reverse ? G - 1 - g : g];
        for (size_t k = 0; k < grid.size(); ++k) {
            // With 5 columns and squares of 30, corner 7 is column 2, row 1, at (60, 30, 0) on the
            // board.
            const int column = int(k) % columns, row = int(k) / columns;
            objectPoints[g].emplace_back(float(column * _squareLength), float(row * _squareLength), 0.f);
            imagePoints[g].emplace_back(float(grid[k].x()), float(grid[k].y()));
        }
    }

    const double w = _data.width, h = _data.height;
    // The two equal focal entries give the ratio of 1 that CALIB_FIX_ASPECT_RATIO holds during the
    // solution.
    cv::Mat camera = (cv::Mat_<double>(3, 3) << 0.75 * w, 0, (w + 1) * 0.5, 0, 0.75 * w, (h + 1) * 0.5, 0, 0, 1);
    cv::Mat coefficients = cv::Mat::zeros(1, 4, CV_64F);
    std::vector<cv::Mat> rotations, translations;
    try {
        cv::calibrateCamera(objectPoints, imagePoints, cv::Size(_data.width, _data.height), camera, coefficients,
                            rotations, translations,
                            cv::CALIB_FIX_ASPECT_RATIO | cv::CALIB_FIX_PRINCIPAL_POINT | cv::CALIB_ZERO_TANGENT_DIST);
    } catch (const cv::Exception& e) {
        // Grids the solver refuses (too few corners, all on one line, ...).
        plat::log("CameraCalibrator: %s", e.what());
        return std::nullopt;
    }

    if (!cv::checkRange(camera) || !cv::checkRange(coefficients)) {
        // Degenerate grids (every corner on one spot or one line) leave no lens to describe.
        plat::log("CameraCalibrator: the grids give no finite lens model");
        return std::nullopt;
    }
    const double* d = coefficients.ptr<double>();
    EXCameraDistortion model(d[0], d[1], d[2], d[3], camera.at<double>(0, 2), camera.at<double>(1, 2),
                             camera.at<double>(0, 0), camera.at<double>(1, 1), w, h);
    model.setAttribute(QString::fromStdString(ex_stringWithNewUUID()), EXCameraDistortionUniqueIdKey);

    // One pointer is enough to store both attributes; with neither, the model carries no error or
    // score.
    if (score || pixelError) {
        double total = 0;
        size_t points = 0;
        for (size_t g = 0; g < G; ++g) {
            std::vector<cv::Point2f> projected;
            cv::projectPoints(objectPoints[g], rotations[g], translations[g], camera, coefficients, projected);
            double sum = 0;
            for (size_t k = 0; k < projected.size(); ++k) {
                const cv::Point2f delta = projected[k] - imagePoints[g][k];
                sum += double(delta.x) * delta.x + double(delta.y) * delta.y;
            }
            // In a reversed call g counts from the last kept grid.
            std::printf("/%d/ actual pixel error: %f\n", int(g), std::sqrt(sum / double(projected.size())));
            total += sum;
            points += projected.size();
        }
        const double e = std::sqrt(total / double(points));
        // An error of 0.5 pixels at 640 x 480 gives 100 x (10 - 0.78), about 922; from about 6.4
        // pixels, one hundredth of the larger side, the score is 0.
        const double s = std::clamp(100.0 * (10.0 - 1000.0 * e / (std::max(w, h) + 0.001)), 0.0, 1000.0);
        if (pixelError) *pixelError = float(e);
        if (score) *score = float(s);
        model.setAttribute(float(e), EXCameraDistortionPixelErrorKey);
        model.setAttribute(float(s), EXCameraDistortionScoreKey);
    }
    return model;
}
