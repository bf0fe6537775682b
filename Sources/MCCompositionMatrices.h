// Row-major 3 x 3 matrices of the effect's frame transforms (MCComposition's files share them).
#pragma once

#include <array>
#include <cstddef>

namespace mc_composition_matrices {

inline void identity(std::array<double, 9>& m) { m = {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

inline void multiply(std::array<double, 9>& out, const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[size_t(3 * i + j)] += a[size_t(3 * i + k)] * b[size_t(3 * k + j)];
    out = r;
}

}  // namespace mc_composition_matrices
