#include "FemTestSupport.h"

#include "fem/DirectSolvers.h"

#include <cblas.h>
#include <cmath>
#include <random>

using femtest::entries;
using femtest::vec;

namespace {

fem::MatrixPtr matrix(unsigned type, int rows, int cols, std::vector<double> values) {
    return fem::MatrixPtr(meml_matrix_new_from_array(type, rows, cols, values.data()));
}

}  // namespace

TEST(DirectSolvers, UmfpackSolvesTheUntransposedSystem) {
    // Unsymmetric on purpose: solving the transpose would give another answer.
    const std::vector<double> A = {4, 1, 2, 3};
    auto b = vec({1, 2});
    for (unsigned type : {MEML_CS, MEML_SMATRIX, MEML_DENSE, MEML_DENSE_ELEMENTWISE}) {
        fem::MatrixPtr M = matrix(type, 2, 2, A);
        fem::VectorPtr x(disl_umfpack(M.get(), b.get()));
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(x->count, 2);
        EXPECT_NEAR(x->data[0], 0.1, 1e-15) << type;
        EXPECT_NEAR(x->data[1], 0.6, 1e-15) << type;
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(meml_matrix_element_get(M.get(), k / 2, k % 2), A[std::size_t(k)]);

        fem::VectorPtr y(disl_dgesv(M.get(), b.get()));
        ASSERT_NE(y, nullptr);
        EXPECT_NEAR(y->data[0], 0.1, 1e-15);
        EXPECT_NEAR(y->data[1], 0.6, 1e-15);
    }
    EXPECT_EQ(entries(b.get()), (std::vector<double>{1, 2}));
}

TEST(DirectSolvers, RefusalsGiveNoVector) {
    fem::MatrixPtr wide(meml_matrix_new(MEML_CS, 2, 3));
    auto b = vec({1, 2, 3});
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(disl_umfpack(wide.get(), b.get()), nullptr); }),
              "disl_umfpack: Matrix not symmertic!\n");
    fem::MatrixPtr tall(meml_matrix_new(MEML_DENSE, 3, 2));
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(disl_dgesv(tall.get(), b.get()), nullptr); }), "");

    // A right side shorter than the matrix used to be read past its end.
    fem::MatrixPtr eye(meml_matrix_new_eye(MEML_CS, 3, 3));
    EXPECT_EQ(femtest::stderrOf([&] {
                  EXPECT_EQ(disl_umfpack(eye.get(), vec({1, 2}).get()), nullptr);
              }),
              "disl_umfpack: The right side has 2 entries, the matrix 3 rows!\n");
    EXPECT_EQ(disl_dgesv(eye.get(), vec({1, 2}).get()), nullptr);
}

// UMFPACK's singular-matrix status used to be ignored, handing back non-finite values as a
// solution; dgesv left the right side in place as the "solution".
TEST(DirectSolvers, SingularMatricesAreReported) {
    for (unsigned type : {MEML_CS, MEML_SMATRIX}) {
        fem::MatrixPtr singular = matrix(type, 3, 3, {1, 2, 0, 2, 4, 0, 0, 0, 1});
        EXPECT_EQ(femtest::stderrOf([&] {
                      EXPECT_EQ(disl_umfpack(singular.get(), vec({1, 1, 1}).get()), nullptr);
                  }),
                  "disl_umfpack: Matrix is singular!\n");
    }
    // A row without any non-zero (a mesh point in no triangle) is structurally singular.
    fem::MatrixPtr empty(meml_matrix_new(MEML_CS, 2, 2));
    meml_matrix_element_set(empty.get(), 0, 0, 1.0);
    EXPECT_EQ(femtest::stderrOf([&] {
                  EXPECT_EQ(disl_umfpack(empty.get(), vec({1, 0}).get()), nullptr);
              }),
              "disl_umfpack: Matrix is singular!\n");
    fem::MatrixPtr dense = matrix(MEML_DENSE, 2, 2, {1, 2, 2, 4});
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(disl_dgesv(dense.get(), vec({1, 1}).get()), nullptr); }),
              "disl_dgesv: Matrix is singular!\n");
}

TEST(DirectSolvers, DirichletRowsReturnTheirValues) {
    // A 1-D Laplace chain of 5 points, ends fixed at 2 and -1: the solution is linear.
    fem::MatrixPtr A(meml_matrix_new(MEML_SMATRIX, 5, 5));
    for (int i = 0; i + 1 < 5; ++i) {
        meml_matrix_element_add_f(A.get(), i, i, 1.0);
        meml_matrix_element_add_f(A.get(), i + 1, i + 1, 1.0);
        meml_matrix_element_add_f(A.get(), i, i + 1, -1.0);
        meml_matrix_element_add_f(A.get(), i + 1, i, -1.0);
    }
    fem::MatrixPtr C(meml_matrix_convert(MEML_CS, A.get()));
    meml_matrix_row_set_eye(C.get(), 0);
    meml_matrix_row_set_eye(C.get(), 4);
    auto b = vec({2, 0, 0, 0, -1});
    fem::VectorPtr x(disl_umfpack(C.get(), b.get()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->data[0], 2.0);
    EXPECT_EQ(x->data[4], -1.0);
    for (int i = 1; i < 4; ++i)
        EXPECT_NEAR(x->data[i], 2.0 - 0.75 * i, 1e-14);
}

TEST(DirectSolvers, UmfpackAgreesWithLapackOnRandomSparseSystems) {
    std::mt19937 random(20261212);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int n : {1, 7, 60, 250}) {
        for (int trial = 0; trial < 3; ++trial) {
            fem::MatrixPtr S(meml_matrix_new(MEML_SMATRIX, n, n));
            for (int i = 0; i < n; ++i) {
                // About five off-diagonal entries per row, unsymmetric; a diagonal large
                // enough to keep the system well conditioned.
                for (int k = 0; k < 5; ++k)
                    meml_matrix_element_add_f(S.get(), i, int(random() % unsigned(n)), value(random));
                meml_matrix_element_add_f(S.get(), i, i, 6.0 + value(random));
            }
            fem::MatrixPtr C(meml_matrix_convert(MEML_CS, S.get()));
            fem::VectorPtr b(vecl_new(n));
            for (int i = 0; i < n; ++i)
                b->data[i] = value(random);
            fem::VectorPtr sparse(disl_umfpack(C.get(), b.get()));
            fem::VectorPtr dense(disl_dgesv(C.get(), b.get()));
            ASSERT_NE(sparse, nullptr);
            ASSERT_NE(dense, nullptr);
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR(sparse->data[i], dense->data[i], 1e-10) << n << " " << i;
        }
    }
}

// The factorisation runs BLAS on one thread and leaves it there, whatever the count was: a
// count put back after each solve would wake the BLAS threads, and race with a solve on
// another thread.
TEST(DirectSolvers, UmfpackLeavesBlasOnOneThread) {
    openblas_set_num_threads(3);
    fem::MatrixPtr M = matrix(MEML_CS, 2, 2, {4, 1, 2, 3});
    fem::VectorPtr x(disl_umfpack(M.get(), vec({1, 2}).get()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(openblas_get_num_threads(), 1);
}

TEST(DirectSolvers, BackSubstitution) {
    for (unsigned type : {MEML_DENSE, MEML_SMATRIX, MEML_CS}) {
        fem::MatrixPtr U = matrix(type, 2, 2, {2, 1, 0, 4});
        fem::VectorPtr x(disl_back_substitution(U.get(), vec({3, 8}).get()));
        EXPECT_EQ(entries(x.get()), (std::vector<double>{0.5, 2}));
    }
    fem::MatrixPtr U = matrix(MEML_DENSE, 2, 2, {2, 1, 0, 4});
    femtest::expectFemError(
        [&] { fem::VectorPtr(disl_back_substitution(U.get(), vec({3}).get())); },
        "disl_back_substitution: Dimension of the vectors does not agree with the matrix!\n");
}
