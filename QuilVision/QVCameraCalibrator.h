// Calibrates a camera from pictures of a flat chessboard: finds the grid of inner corners in
// each picture, keeps the grids the caller accepts, and solves for the lens model.
//
// The first picture searched while no grid is kept fixes the reference size; later pictures
// must have that size or be in the other orientation (width and height exchanged), whose
// corners are then given with x and y exchanged so that all grids share one orientation.
//
// One calibrator serves one thread at a time.  Successive calibrations of the process take the
// grids alternately in kept order and in reverse order (a flag shared by all calibrators).
#pragma once

#include <QVariantList>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Ostrel/EXGeometry.h"
#include "QuilVision/EXCameraDistortion.h"

namespace plat {
class Bitmap;
}

// Corner positions in pixels of the picture (origin at the top-left corner), row by row:
// corner k = column + row x (corners per row).
using QVCornerGrid = std::vector<EXVector2>;

class QVCameraCalibrator {
public:
    // Squares of `squareLength` (the unit of the board's object points), `x` inner corners
    // per row and `y` per column.
    explicit QVCameraCalibrator(double squareLength = 30.0, int32_t x = 5, int32_t y = 5);

    // The grid of `image` (one 8-bit grey sample with packed rows, or one 32-bit float sample
    // in 0..1), or empty; `error` (may be null) is cleared, and on failure receives the text of
    // one of the keys "grid_error_bad_format" (no picture), "grid_error_beyond_max" (more than
    // 128 corners), "grid_error_not_found" (no complete board), "grid_error_too_small" (the
    // corners span less than 0.4 of the reference width and less than 0.4 of its height) from
    // the "translate" table of "QuilVisionResources".  Throws EXException
    // "QVBadImageSizeException" for a picture of another size than the reference, and
    // NSInvalidArgumentException for a colour or padded picture.  A board the search cannot
    // look for (fewer than 3 corners on a side) is not found.  The grid is not kept.
    std::optional<QVCornerGrid> detectCornerGridInImage(plat::Bitmap* image, std::string* error = nullptr);

    // Keeps a grid.  Throws EXException "Bad count in corner array" unless it holds x x y
    // corners, and "Bad type for corner array element" for a corner that is not a finite
    // position.
    void addCornerGrid(QVCornerGrid grid);
    const std::vector<QVCornerGrid>& allCornerGrids() const { return _cornerGrids; }
    // Drops the grids (the reference size stays until the next search).
    void removeAllCornerGrids() { _cornerGrids.clear(); }
    // One array per grid of dictionaries {"x", "y"} (doubles), in corner order.
    QVariantList cornerGridsPropertyList() const;

    // The lens model (radial k1, k2; no tangential distortion; fixed aspect ratio and principal
    // point) with the attribute "uniqueId", over the reference size; empty without a reference
    // size (logs "CameraCalibrator: bad image size"), without grids, or when the
    // solver refuses the grids (logged).  When `score` or
    // `pixelError` is given, the reprojection error of every grid is printed on standard
    // output, and the mean error e (pixels) and the score 100 x (10 - 1000 e / (larger
    // reference side + 0.001)), limited to 0 ... 1000, are stored there and as the attributes
    // "pixelError" and "score".
    std::optional<EXCameraDistortion> calibratedDistortionWithNormalizedScore(float* score, float* pixelError);
    std::optional<EXCameraDistortion> calibratedDistortion() {
        return calibratedDistortionWithNormalizedScore(nullptr, nullptr);
    }

    // 0 x 0 until the first search.
    int referenceWidth() const { return _data.width; }
    int referenceHeight() const { return _data.height; }
    // Corners found by the last successful search.
    int lastCornerCount() const { return _data.cornerCount; }

private:
    struct QVCameraCalibratorData {
        int width = 0, height = 0;
        int cornerCount = 0;
    };

    int32_t _squareCounts[2];
    double _squareLength;
    std::vector<QVCornerGrid> _cornerGrids;
    QVCameraCalibratorData _data;
};
