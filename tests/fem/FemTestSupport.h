// Small helpers shared by the finite-element tests.
#pragma once

#include "fem/Error.h"
#include "fem/Holders.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace femtest {

inline fem::VectorPtr vec(std::initializer_list<double> values) {
    fem::VectorPtr v(vecl_new(int(values.size())));
    int i = 0;
    for (double x : values)
        v->data[i++] = x;
    return v;
}

inline fem::IVectorPtr ivec(std::initializer_list<int> values) {
    fem::IVectorPtr v(meml_ivector_new(int(values.size())));
    int i = 0;
    for (int x : values)
        v->data[i++] = x;
    return v;
}

// The matrix's elements row by row.
inline std::vector<double> table(const meml_matrix* M) {
    std::vector<double> t;
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j)
            t.push_back(meml_matrix_element_get(M, i, j));
    return t;
}

inline std::vector<double> entries(const meml_vector* v) {
    return std::vector<double>(v->data, v->data + v->count);
}

inline std::vector<int> entries(const meml_ivector* v) {
    return std::vector<int>(v->data, v->data + v->count);
}

// Runs `call`, which must throw fem::Error whose message is `expected` and which must also
// have written that message to standard error.
inline void expectFemError(const std::function<void()>& call, const std::string& expected) {
    testing::internal::CaptureStderr();
    try {
        call();
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "no fem::Error, expected: " << expected;
    } catch (const fem::Error& error) {
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_EQ(expected, error.what());
        EXPECT_EQ(expected, written);
    } catch (...) {
        testing::internal::GetCapturedStderr();
        ADD_FAILURE() << "another exception, expected fem::Error: " << expected;
    }
}

// Runs `call` and returns what it wrote to standard error.
inline std::string stderrOf(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

// A (cells + 1)^2-point mesh of the unit square, each grid cell cut into two triangles along
// its rising diagonal, points numbered row by row from the bottom left.
struct SquareMesh {
    fem::MeshPtr mesh;
    std::vector<int> boundary;  // 1-based numbers of the points on the square's edges
};

inline SquareMesh unitSquareMesh(int cells) {
    const int side = cells + 1;
    fem::VectorPtr coords(vecl_new(2 * side * side));
    fem::IVectorPtr triangles(meml_ivector_new(6 * cells * cells));
    SquareMesh result;
    for (int row = 0; row < side; ++row)
        for (int col = 0; col < side; ++col) {
            const int k = row * side + col;
            coords->data[2 * k] = double(col) / cells;
            coords->data[2 * k + 1] = double(row) / cells;
            if (row == 0 || col == 0 || row == cells || col == cells)
                result.boundary.push_back(k + 1);
        }
    int t = 0;
    for (int row = 0; row < cells; ++row)
        for (int col = 0; col < cells; ++col) {
            const int a = row * side + col + 1, b = a + 1, c = a + side, d = c + 1;
            const int corners[6] = {a, b, d, a, d, c};
            for (int corner : corners)
                triangles->data[t++] = corner;
        }
    result.mesh.reset(smfl_mesh_new('l', nullptr, coords.get(), triangles.get()));
    return result;
}

}  // namespace femtest
