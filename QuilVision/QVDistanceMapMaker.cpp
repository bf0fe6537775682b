#include "QuilVision/QVDistanceMapMaker.h"

#include "QuilVision/FMFastMarching.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr float kFar = 100000;  // the distance of a pixel that no edge reaches, in pixels

// The 5 x 5 chamfer distance of every non-zero pixel of `binary` to the nearest zero pixel,
// with weights `straight`, `diagonal` and `knight` per step (two sweeps, which give the
// exact chamfer distance).  Pixels that reach no zero pixel get `far`.
void chamferDistance(const cv::Mat& binary, float straight, float diagonal, float knight, float far,
                     cv::Mat& out) {
    const int W = binary.cols, H = binary.rows;
    const float unreached = std::numeric_limits<float>::infinity();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) out.at<float>(y, x) = binary.at<uint8_t>(y, x) ? unreached : 0.0f;
    struct Step { int dy, dx; float weight; };
    // The half of the mask that a top-down, left-to-right sweep has already passed.
    const Step before[] = {{0, -1, straight}, {-1, -1, diagonal}, {-1, 0, straight}, {-1, 1, diagonal},
                           {-1, -2, knight},  {-1, 2, knight},    {-2, -1, knight},  {-2, 1, knight}};
    auto relax = [&](int y, int x, int sign) {
        float& d = out.at<float>(y, x);
        if (d == 0) return;
        for (const Step& s : before) {
            const int ny = y + sign * s.dy, nx = x + sign * s.dx;
            if (ny < 0 || nx < 0 || ny >= H || nx >= W) continue;
            d = std::min(d, out.at<float>(ny, nx) + s.weight);
        }
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) relax(y, x, 1);
    for (int y = H - 1; y >= 0; --y)
        for (int x = W - 1; x >= 0; --x) relax(y, x, -1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (std::isinf(out.at<float>(y, x))) out.at<float>(y, x) = far;
}

}  // namespace

double qv_edgeDistance(double gx, double gy, double a) {
    if (gx == 0 || gy == 0) return 0.5 - a;
    const double length = std::sqrt(gx * gx + gy * gy);
    gx = std::fabs(gx) / length;
    gy = std::fabs(gy) / length;
    if (gx < gy) std::swap(gx, gy);
    // Below `corner` the edge cuts a triangle off one corner; above 1 - corner it leaves one.
    const double corner = 0.5 * gy / gx;
    if (a < corner) return 0.5 * (gx + gy) - std::sqrt(2 * gx * gy * a);
    if (a <= 1 - corner) return (0.5 - a) * gx;
    return std::sqrt(2 * gx * gy * (1 - a)) - 0.5 * (gx + gy);
}

namespace {

// The anti-aliased distance of every pixel of `picture` (255 inside the shape, 0 outside,
// grey on the outline) to the shape, in pixels: 0 inside, positive outside.  Each pixel keeps
// the offset from its nearest edge pixel; four rounds of sweeps down and up pass offsets on.
std::vector<float> antialiasedDistance(const uint8_t* picture, int W, int H) {
    const size_t count = size_t(W) * size_t(H);
    std::vector<float> dist(count);
    // Offsets of 32 bits: any picture size fits.
    std::vector<int32_t> ox(count, 0), oy(count, 0);
    for (size_t i = 0; i < count; ++i)
        dist[i] = picture[i] == 255 ? 0.0f : picture[i] == 0 ? kFar : float(0.5 - picture[i] / 255.0);

    // Pixel (x, y) tries its neighbour (x + dx, y + dy); rows count downward.
    auto tryNeighbour = [&](int x, int y, int dx, int dy) {
        const int cx = x + dx, cy = y + dy;
        if (cx < 0 || cy < 0 || cx >= W || cy >= H) return;
        const size_t p = size_t(y) * W + x, c = size_t(cy) * W + cx;
        if (dist[p] <= 0) return;
        const int32_t offsetX = ox[c] - dx, offsetY = oy[c] - dy;  // from the edge pixel to p
        const size_t edge = size_t(cy - oy[c]) * W + size_t(cx - ox[c]);
        const double a = picture[edge] / 255.0;
        double candidate = kFar;
        if (a > 0) {
            const double di = std::sqrt(double(offsetX) * offsetX + double(offsetY) * offsetY);
            candidate = di + qv_edgeDistance(offsetX, offsetY, a);
        }
        if (candidate < dist[p]) {
            dist[p] = float(candidate);
            ox[p] = offsetX;
            oy[p] = offsetY;
        }
    };
    auto leftPass = [&](int y) { for (int x = 1; x < W; ++x) tryNeighbour(x, y, -1, 0); };
    auto rightPass = [&](int y) { for (int x = W - 2; x >= 0; --x) tryNeighbour(x, y, 1, 0); };

    for (int round = 0; round < 4; ++round) {
        for (int y = 1; y < H; ++y) {
            tryNeighbour(0, y, 0, -1);
            tryNeighbour(0, y, 1, -1);
            for (int x = 1; x < W - 1; ++x) {
                tryNeighbour(x, y, -1, 0);
                tryNeighbour(x, y, -1, -1);
                tryNeighbour(x, y, 0, -1);
                tryNeighbour(x, y, 1, -1);
            }
            if (W > 1) {
                tryNeighbour(W - 1, y, -1, 0);
                tryNeighbour(W - 1, y, -1, -1);
                tryNeighbour(W - 1, y, 0, -1);
            }
            rightPass(y);
        }
        for (int y = H - 2; y >= 0; --y) {
            tryNeighbour(W - 1, y, 0, 1);
            tryNeighbour(W - 1, y, -1, 1);
            for (int x = W - 2; x >= 1; --x) {
                tryNeighbour(x, y, 1, 0);
                tryNeighbour(x, y, 1, 1);
                tryNeighbour(x, y, 0, 1);
                tryNeighbour(x, y, -1, 1);
            }
            if (W > 1) {
                tryNeighbour(0, y, 1, 0);
                tryNeighbour(0, y, 1, 1);
                tryNeighbour(0, y, 0, 1);
            }
            leftPass(y);
        }
        // A single row has no rows above or below to sweep from.
        if (H == 1) {
            leftPass(0);
            rightPass(0);
        }
    }
    // Outline pixels more than half covered start below zero: they lie inside the shape, at
    // distance 0 from it (their depth inside is the other transform's share).
    for (float& d : dist) d = std::max(d, 0.0f);
    return dist;
}

}  // namespace

std::shared_ptr<plat::Bitmap> QVDistanceMapMaker::computeDistanceMapFromImage(plat::Bitmap& picture) const {
    if (method_ < 0 || method_ > 2) return nullptr;
    // 8-bit grey with packed rows, for every method.
    cv::Mat grey;
    if (picture.bitsPerPixel() != 8 || picture.floatingPointSamples() || !ex_getSharedMat(picture, &grey))
        EXException::raise(NSInvalidArgumentException);
    const int W = picture.pixelsWide(), H = picture.pixelsHigh();
    const double D = std::sqrt(double(W) * W + double(H) * H);

    plat::BitmapLayout layout;
    layout.width = W;
    layout.height = H;
    layout.bitsPerSample = 32;
    layout.samplesPerPixel = 1;
    layout.hasAlpha = false;
    layout.colorSpace = plat::BitmapColorSpace::DeviceWhite;
    layout.bitmapFormat = plat::kBitmapFormatFloatingPointSamples;
    std::shared_ptr<plat::Bitmap> map = plat::Bitmap::create(layout);
    if (!map) throw std::bad_alloc();
    cv::Mat result;
    ex_getSharedMat(*map, &result);

    switch (method_) {
    case 0: {
        cv::Mat inside, outside, toOutside(H, W, CV_32F), toInside(H, W, CV_32F);
        cv::threshold(grey, inside, 128, 255, cv::THRESH_BINARY);
        cv::threshold(grey, outside, 128, 255, cv::THRESH_BINARY_INV);
        const float far = float(kFar / D);
        chamferDistance(inside, float(1 / D), float(std::sqrt(2.0) / D), float(std::sqrt(5.0) / D), far, toOutside);
        chamferDistance(outside, float(1 / D), float(std::sqrt(2.0) / D), float(std::sqrt(5.0) / D), far, toInside);
        cv::subtract(toOutside, toInside, result);
        break;
    }
    case 1: {
        cv::Mat inverted;
        cv::subtract(cv::Scalar(255), grey, inverted);
        const std::vector<float> toShape = antialiasedDistance(grey.ptr<uint8_t>(), W, H);
        const std::vector<float> toBackground = antialiasedDistance(inverted.ptr<uint8_t>(), W, H);
        float* out = result.ptr<float>();
        for (size_t i = 0; i < toShape.size(); ++i) out[i] = float((toBackground[i] - toShape[i]) / D);
        break;
    }
    case 2:
        fm_signed_distance_map(grey.ptr<uint8_t>(), W, H, result.ptr<float>());
        break;
    }
    return map;
}
