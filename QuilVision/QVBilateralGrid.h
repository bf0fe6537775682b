// The fast approximation of the bilateral filter on a coarse space x intensity grid: the image
// is splatted into a 3-D grid of (value, weight) sums, the grid is blurred, and each pixel reads
// its result back by trilinear interpolation.  The cost of the blur depends on the grid's
// size, about (W / s) x (H / s) x (range / r) cells, not on the sigmas' extent in pixels.
//
// No state between calls; one call per image at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A pair (value, weight) with componentwise sums, scaling and division.
template <typename V, typename W>
struct Mixed_vector {
    V value{};
    W weight{};
    Mixed_vector operator+(const Mixed_vector& o) const { return {value + o.value, weight + o.weight}; }
    Mixed_vector& operator+=(const Mixed_vector& o) { value += o.value; weight += o.weight; return *this; }
    Mixed_vector operator*(float k) const { return {value * k, weight * k}; }
    Mixed_vector operator/(float k) const { return {value / k, weight / k}; }
};

// A 3-D array of (value, weight) pairs, z fastest, then y, then x.
class Array_3D {
public:
    using Cell = Mixed_vector<float, float>;
    Array_3D(size_t x, size_t y, size_t z) : x_(x), y_(y), z_(z), cells_(x * y * z) {}
    size_t size_x() const { return x_; }
    size_t size_y() const { return y_; }
    size_t size_z() const { return z_; }
    Cell& operator()(size_t x, size_t y, size_t z) { return cells_[(x * y_ + y) * z_ + z]; }
    const Cell& operator()(size_t x, size_t y, size_t z) const { return cells_[(x * y_ + y) * z_ + z]; }
    std::vector<Cell>& cells() { return cells_; }
    void swap(Array_3D& other) { cells_.swap(other.cells_); }  // same sizes

private:
    size_t x_, y_, z_;
    std::vector<Cell> cells_;
};

// An image for the engine: pixels of four floats, of which only the first is read or written.
struct LBF_Image4 {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t bytesPerRow = 0;  // 16 x width for packed rows
    float* pixels = nullptr;
    float& first(uint32_t x, uint32_t y) const {
        return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(pixels) + y * bytesPerRow)[4 * x];
    }
};

namespace Math_tools {
// The pair at a fractional grid position: per axis i = the coordinate truncated (within the
// grid), i1 = min(i + 1, size - 1); the weighted sum of the eight cells.
Mixed_vector<float, float> trilinear_interpolation(const Array_3D& grid, float x, float y, float z);
}  // namespace Math_tools

namespace Image_filter {

// The grid's sizes for a W x H image with base values in [min, max]: (W - 1) / s + 5,
// (H - 1) / s + 5 and (max - min) / r + 5, truncated (two empty cells beyond each side).
void grid_sizes(uint32_t width, uint32_t height, float space_sigma, float range_sigma, float min,
                float max, size_t sizes[3]);

// Smooths the first floats of `input`, guided by the first floats of `base`, into `result`.
// Writes "bilateral min: <min> max: <max>" (the base's range, no line end) to standard
// output.  With early_division the grid's cells are normalised before the read-back;
// without, `weight` receives each pixel's weight first and `result` value / weight after (the
// two may be the same image).  `input` may also be `result`.
// Throws EXException NSInternalInconsistencyException (after logging "size mismatch") when
// base, result or (without early division) weight is not the input's size, and
// NSInvalidArgumentException for sigmas that are not positive and finite, or a base value that
// is not finite.  A grid beyond 2^30 cells throws std::bad_alloc.
void fast_LBF(const LBF_Image4& input, const LBF_Image4& base, float space_sigma, float range_sigma,
              bool early_division, const LBF_Image4* weight, const LBF_Image4& result);

}  // namespace Image_filter
