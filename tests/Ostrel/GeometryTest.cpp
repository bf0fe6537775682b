/*
 * Tests signed angles, 3 x 3 solving and inversion, an LU inverse, and the matrix and vector
 * classes and print functions. Matrices are plain arrays, stored row by row. Inverses are mostly
 * judged by multiplying them back and comparing with the identity, so no expected inverse is
 * written down. Several inputs are chosen to force pivoting or a refusal.
 */
#include "Ostrel/EXGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr double kPi = 3.141592653589793;

void expectMatrixNear(const double* expected, const double* actual, double tolerance) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(expected[i], actual[i], tolerance) << "element " << i;
}

// Row-major product a x b; out must be a different array from a and b, since its cells are
// overwritten while both are still being read.
void multiply(const double* a, const double* b, double* out) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            out[3 * r + c] = 0;
            for (int k = 0; k < 3; ++k) out[3 * r + c] += a[3 * r + k] * b[3 * k + c];
        }
}

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

TEST(Geometry, SignedAngle) {
    // Counter-clockwise from a to b is positive, opposite vectors give +pi rather than -pi, and a
    // vector of length zero gives 0 instead of NaN.
    struct Case {
        double a[2], b[2], expected;
    } cases[] = {
        {{1, 0}, {0, 1}, kPi / 2},
        {{0, 1}, {1, 0}, -kPi / 2},
        {{1, 0}, {-1, 0}, kPi},
        {{0, 0}, {3, 4}, 0},
        {{3, 4}, {0, 0}, 0},
        {{2, 2}, {5, 5}, 0},  // parallel: the cosine rounds above 1 and must be clamped
        {{3, 0}, {0, -5}, -kPi / 2},
        {{1, 0}, {1, std::sqrt(3.0)}, kPi / 3},
        {{-1, 0}, {0, -1}, kPi / 2},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ex_vec2_signed_angle(c.a, c.b), c.expected, 1e-12)
            << "(" << c.a[0] << "," << c.a[1] << ") -> (" << c.b[0] << "," << c.b[1] << ")";
}

TEST(Geometry, SolveNeedsPivotingAndRefusesSingular) {
    // The leading zero forces a row exchange.
    const double A[9] = {0, 2, 1, 1, 1, 1, 2, 1, 3};
    const double x0[3] = {1, -2, 3};
    double b[3];
    // Builds the right-hand side from a known answer: x0 = (1, -2, 3) gives b = (-1, 2, 9).
    for (int r = 0; r < 3; ++r) b[r] = A[3 * r] * x0[0] + A[3 * r + 1] * x0[1] + A[3 * r + 2] * x0[2];
    double x[3];
    ASSERT_TRUE(ex_mat3_solve(x, A, b));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], x0[i], 1e-12);

    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};  // row 1 = 2 x row 0
    EXPECT_FALSE(ex_mat3_solve(x, singular, b));
}

TEST(Geometry, InverseByEliminationAndByLU) {
    const double m[9] = {0, 2, -1, 3, 1, 4, -2, 5, 0.5};
    // Both routines share the signature (out, in) and must meet the same demands; m starts with 0,
    // so neither can divide by its first element.
    for (auto inverse : {ex_mat3_inverse, ex_mat3_inverse_lu}) {
        double inv[9], product[9];
        ASSERT_TRUE(inverse(inv, m));
        multiply(m, inv, product);
        expectMatrixNear(kIdentity, product, 1e-12);

        double id[9];
        ASSERT_TRUE(inverse(id, kIdentity));
        expectMatrixNear(kIdentity, id, 0);

        const double zeroColumn[9] = {1, 0, 3, 4, 0, 6, 7, 0, 9};
        EXPECT_FALSE(inverse(inv, zeroColumn));
    }
}

TEST(Geometry, InverseInPlaceEqualsInverseIntoOtherArray) {
    const double m[9] = {4, -2, 1, 3, 6, -4, 2, 1, 8};
    for (auto inverse : {ex_mat3_inverse, ex_mat3_inverse_lu}) {
        double expected[9];
        ASSERT_TRUE(inverse(expected, m));
        double inPlace[9];
        std::copy(m, m + 9, inPlace);
        // Output and input are one array: a routine that wrote results over elements it had yet to
        // read would differ here.
        ASSERT_TRUE(inverse(inPlace, inPlace));
        expectMatrixNear(expected, inPlace, 0);
    }
}

TEST(Geometry, LUInverseOfLargerMatrix) {
    // A 4 x 4 whose rows differ in scale by orders of magnitude (scaled pivoting).
    const int n = 4;
    const double a[16] = {1e-3, 2e-3, 0, 1e-3, 1000, -500, 250, 0, 0, 3, 1, -2, 5, 0, -1, 2};
    double inverse[16], work[16], vec[4];
    int indexes[4];
    // The caller lends the working space: n x n doubles in work, n ints in indexes and n doubles
    // in vec. The input a is unchanged and serves the check below.
    ASSERT_TRUE(ex_lu_inverse(inverse, work, a, indexes, vec, n));
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            double sum = 0;
            for (int k = 0; k < n; ++k) sum += a[r * n + k] * inverse[k * n + c];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-9) << r << "," << c;
        }
    // Read as 2 x 2: one has a row of zeros, the other a second row twice the first, which
    // eliminates to 4 - 2 x 2 = 0.
    const double zeroRow[4] = {1, 2, 0, 0}, dependentRows[4] = {1, 2, 2, 4};
    double lu[4];
    EXPECT_FALSE(ex_lu_decompose(lu, zeroRow, indexes, vec, 2));
    EXPECT_FALSE(ex_lu_decompose(lu, dependentRows, indexes, vec, 2));
}

TEST(Geometry, MatrixObject) {
    // The last element is 10, not 9, which makes the determinant -3; with 9 it would be 0 and
    // there would be no inverse.
    const double a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    const double b[9] = {0, 1, 0, -1, 0, 0, 0, 0, 2};
    EXMatrix3 ma = EXMatrix3::matrixFrom(a), mb = EXMatrix3::matrixFrom(b);
    EXPECT_EQ(EXMatrix3::matrix(), EXMatrix3::matrixFrom(kIdentity));

    double expected[9];
    multiply(a, b, expected);
    // The argument is the right-hand factor: the first row of a x b is (-2, 1, 6), that of b x a
    // is (4, 5, 6).
    expectMatrixNear(expected, ma.matrixByPostMultiplyingWith(mb).getValues(), 0);
    // Not commutative: the order of the operands matters.
    EXPECT_NE(ma.matrixByPostMultiplyingWith(mb), mb.matrixByPostMultiplyingWith(ma));

    auto inverse = ma.inverseMatrix();
    ASSERT_TRUE(inverse.has_value());
    expectMatrixNear(kIdentity, ma.matrixByPostMultiplyingWith(*inverse).getValues(), 1e-12);
    const double singular[9] = {1, 2, 3, 2, 4, 6, 0, 1, 1};  // row 1 = 2 x row 0
    EXPECT_FALSE(EXMatrix3::matrixFrom(singular).inverseMatrix().has_value());
}

TEST(Geometry, VectorObject) {
    EXVector2 v;
    EXPECT_EQ(v, EXVector2(0, 0));
    const double xy[2] = {3.5, -1};
    v.setCoords(xy);
    EXPECT_EQ(v.x(), 3.5);
    EXPECT_EQ(v.coords()[1], -1);
    v.setY(2);
    EXPECT_EQ(v, EXVector2::vector(3.5, 2));
}

TEST(Geometry, PrintFormats) {
    const double m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const double v[3] = {0.5, -1, 2};
    testing::internal::CaptureStdout();
    ex_vec2_print(v);
    ex_vec2_print_named("p", v);
    ex_vec3_print(v);
    ex_vec3_print_named("q", v);
    ex_mat3_print_named("M", m);
    // The texts are exact: the named vec2 form puts a space after the name, the named vec3 form
    // does not.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "( 0.500000 -1.000000 )\n"
              "p ( 0.500000 -1.000000 )\n"
              "[ 0.500000 -1.000000 2.000000 ]\n"
              "q[ 0.500000 -1.000000 2.000000 ]\n"
              "M [ 1.000000 2.000000 3.000000,\n  4.000000 5.000000 6.000000,\n"
              "  7.000000 8.000000 9.000000]\n");
}

}  // namespace
