/*
 * Approximates a bilateral filter by working in a coarse grid of position and brightness. Each
 * pixel adds its value and a weight of 1 to one cell, the grid is blurred, and each pixel then
 * reads back at its own position and brightness. Pixels of very different brightness land in
 * distant cells, so they hardly mix and edges survive.
 */
#include "QuilVision/QVBilateralGrid.h"

#include "platform/EXException.h"
#include "platform/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

namespace Math_tools {

Mixed_vector<float, float> trilinear_interpolation(const Array_3D& grid, float x, float y, float z) {
    struct Axis { size_t i, i1; float f; };
    // For c = 3.25 in a size of 10 this gives cells 3 and 4 and a fraction of 0.25. In the last
    // cell both indexes are the same, so nothing beyond the grid is read.
    auto axis = [](float c, size_t size) {
        const size_t i = std::min(size_t(std::max(c, 0.0f)), size - 1);
        return Axis{i, std::min(i + 1, size - 1), c - float(i)};
    };
    const Axis ax = axis(x, grid.size_x()), ay = axis(y, grid.size_y()), az = axis(z, grid.size_z());
    Mixed_vector<float, float> sum;
    for (int cx = 0; cx < 2; ++cx)
        for (int cy = 0; cy < 2; ++cy)
            for (int cz = 0; cz < 2; ++cz) {
                const float w = (cx ? ax.f : 1 - ax.f) * (cy ? ay.f : 1 - ay.f) * (cz ? az.f : 1 - az.f);
                sum += grid(cx ? ax.i1 : ax.i, cy ? ay.i1 : ay.i, cz ? az.i1 : az.i) * w;
            }
    return sum;
}

}  // namespace Math_tools

namespace Image_filter {

void grid_sizes(uint32_t width, uint32_t height, float s, float r, float min, float max, size_t sizes[3]) {
    const float extent[3] = {float(width - 1) / s, float(height - 1) / s, (max - min) / r};
    for (int a = 0; a < 3; ++a) {
        // A width of 101 with s = 10 gives 10 + 1 + 4 = 15 cells.
        const double n = double(extent[a] + 1 + 4);
        if (!(n < double(1 << 30))) throw std::bad_alloc();
        sizes[a] = size_t(n);
    }
    // Multiplied as doubles, so the product cannot wrap around before the test.
    if (double(sizes[0]) * double(sizes[1]) * double(sizes[2]) > double(1 << 30)) throw std::bad_alloc();
}

void fast_LBF(const LBF_Image4& input, const LBF_Image4& base, float s, float r, bool early_division,
              const LBF_Image4* weight, const LBF_Image4& result) {
    const uint32_t W = input.width, H = input.height;
    auto sameSize = [W, H](const LBF_Image4* image) { return image && image->width == W && image->height == H; };
    if (!sameSize(&base) || !sameSize(&result) || (!early_division && !sameSize(weight))) {
        plat::log("size mismatch");
        EXException::raise(NSInternalInconsistencyException);
    }
    if (!(s > 0) || !(r > 0) || !std::isfinite(s) || !std::isfinite(r))
        EXException::raise(NSInvalidArgumentException);
    if (W == 0 || H == 0) return;

    float min = base.first(0, 0), max = min;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const float v = base.first(x, y);
            // Checked before the value is used, since a NaN or infinity could not be turned into a
            // cell index.
            if (!std::isfinite(v)) EXException::raise(NSInvalidArgumentException);
            min = std::min(min, v);
            max = std::max(max, v);
        }
    std::printf("bilateral min: %f max: %f", double(min), double(max));

    size_t n[3];
    grid_sizes(W, H, s, r, min, max, n);
    Array_3D grid(n[0], n[1], n[2]), buffer(n[0], n[1], n[2]);
    // Rounds to the nearest cell and skips the two empty ones: 3.6 goes to 4 + 2 = 6. In a grid
    // sized for 3.6, with 8 cells, that is still inside the outermost layer.
    auto cellOf = [](float c) { return size_t(c + 0.5f) + 2; };
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            grid(cellOf(float(x) / s), cellOf(float(y) / s), cellOf((base.first(x, y) - min) / r)) +=
                {input.first(x, y), 1.0f};

    // [1 2 1] / 4 along each axis, twice; the outermost layer stays empty.
    for (int axis = 0; axis < 3; ++axis)
        for (int pass = 0; pass < 2; ++pass) {
            // The last result becomes the source and the old source is overwritten. Stale cells do
            // no harm, as the inner ones are all rewritten and the outermost layer is empty in
            // both arrays.
            grid.swap(buffer);
            const size_t dx = axis == 0, dy = axis == 1, dz = axis == 2;
            for (size_t x = 1; x + 1 < n[0]; ++x)
                for (size_t y = 1; y + 1 < n[1]; ++y)
                    for (size_t z = 1; z + 1 < n[2]; ++z)
                        grid(x, y, z) = (buffer(x - dx, y - dy, z - dz) + buffer(x + dx, y + dy, z + dz) +
                                         buffer(x, y, z) * 2) / 4;
        }

    // Empty cells are divided by 1 and stay zero instead of becoming NaN, which would spread
    // through the interpolation.
    if (early_division)
        for (auto& cell : grid.cells()) cell = cell / (cell.weight != 0 ? cell.weight : 1);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // The same shift by 2 as in cellOf but without rounding, so the fraction survives for
            // the interpolation. The base is read before this pixel's result is written, so both
            // may be one image.
            const auto p = Math_tools::trilinear_interpolation(grid, float(x) / s + 2, float(y) / s + 2,
                                                               (base.first(x, y) - min) / r + 2);
            if (early_division) {
                result.first(x, y) = p.value;
            } else {
                weight->first(x, y) = p.weight;
                result.first(x, y) = p.value / p.weight;
            }
        }
}

}  // namespace Image_filter
