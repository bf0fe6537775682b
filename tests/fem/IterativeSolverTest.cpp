/*
 * Exercises the Krylov solvers, their diagonal preconditioner, the Arnoldi process and the
 * least-squares solver on small systems with known answers. Most convergence tests choose the
 * solution first, multiply it by the matrix to get the right side, and then compare the solver's
 * result or its recomputed residual. The solution vector is both input and output: it holds the
 * start value when the solver is called. Failures are checked through two channels, a status with
 * text on standard error and a thrown fem::Error.
 */
#include "FemTestSupport.h"

#include "fem/IterativeSolvers.h"
#include "fem/MatrixAlgebra.h"

#include <cmath>

using femtest::entries;
using femtest::expectFemError;
using femtest::stderrOf;
using femtest::table;
using femtest::vec;

namespace {

// Convection-diffusion in one dimension: tridiag(-1 - a, 2, -1 + a), not symmetric for a != 0.
fem::MatrixPtr tridiagonal(unsigned type, int n, double a, double diagonal = 2.0) {
    // The first and last rows have a single neighbour, hence the two bounds tests. For a = 0.4 an
    // inner row reads -1.4, 2, -0.6; for a = 0 the matrix is symmetric, which the MINRES test
    // relies on.
    fem::MatrixPtr A(meml_matrix_new(type, n, n));
    for (int i = 0; i < n; ++i) {
        meml_matrix_element_set(A.get(), i, i, diagonal);
        if (i > 0)
            meml_matrix_element_set(A.get(), i, i - 1, -1.0 - a);
        if (i + 1 < n)
            meml_matrix_element_set(A.get(), i, i + 1, -1.0 + a);
    }
    return A;
}

// Recomputes b - Ax from scratch, so a solver is not judged by its own running estimate of the
// residual.
double residualNorm(const meml_matrix* A, const meml_vector* b, const meml_vector* x) {
    fem::VectorPtr Ax(meml_matrix_vector_mul(A, x));
    fem::VectorPtr r(meml_vector_sub(b, Ax.get()));
    return meml_vector_norm_2(r.get());
}

// Turns the library's messages off until the end of the scope, including an early exit by a failed
// ASSERT, and then sets them on.
struct Quiet {
    Quiet() { meml_init(1e-16, 'n', 0); }
    ~Quiet() { meml_init(1e-16, 'n', 1); }
};

}  // namespace

TEST(IterativeSolvers, GmresSolvesANonSymmetricSystemInBothForms) {
    Quiet quiet;
    const int n = 60;
    for (unsigned type : {unsigned(MEML_CS), unsigned(MEML_SMATRIX), unsigned(MEML_DENSE)}) {
        SCOPED_TRACE("type " + std::to_string(type));
        fem::MatrixPtr A = tridiagonal(type, n, 0.4, 2.0 + 0.0);
        // Scale the rows unevenly so that the preconditioner has something to do.
        for (int i = 0; i < n; ++i)
            for (int j = std::max(0, i - 1); j <= std::min(n - 1, i + 1); ++j)
                meml_matrix_element_scale(A.get(), i, j, 1.0 + i % 5);
        // The right side is built from this vector after the rows were scaled, so it stays the
        // exact solution of the scaled system.
        fem::VectorPtr exact(vecl_new(n));
        for (int i = 0; i < n; ++i)
            exact->data[i] = std::sin(0.3 * i) + 1.0;
        fem::VectorPtr b(meml_matrix_vector_mul(A.get(), exact.get()));

        fem::VectorPtr x(vecl_new(n));
        EXPECT_EQ(itsl_gmres(A.get(), b.get(), x.get(), 1e-10, 0), 0);
        // Plain GMRES is held to its residual, the quantity its tolerance bounds; the
        // preconditioned run below is compared with the solution itself and gets the wider
        // tolerance of 1e-8.
        EXPECT_LE(residualNorm(A.get(), b.get(), x.get()), 1e-10);

        fem::VectorPtr y(vecl_new(n));
        EXPECT_EQ(itsl_gmres_precond(A.get(), b.get(), y.get(), 1e-10, 10), 0);
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(y->data[i], exact->data[i], 1e-8);
    }
}

TEST(IterativeSolvers, GmresReportsStagnationAndKeepsTheBestIterate) {
    Quiet quiet;
    // A rotation: one Arnoldi step per cycle never lowers the residual.
    fem::MatrixPtr A(meml_matrix_new_from_array(MEML_CS, 2, 2, std::vector<double>{0, 1, -1, 0}.data()));
    // Here Ab = (0, -1) is orthogonal to b, so the best multiple of b to add is 0 and the residual
    // norm stays at 1. That is the value in the expected message, and x keeps its start value
    // exactly.
    fem::VectorPtr b = vec({1, 0}), x = vec({0, 0});
    int status = 0;
    const std::string written =
        stderrOf([&] { status = itsl_gmres(A.get(), b.get(), x.get(), 1e-12, 1); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(written, "\n gmres start to diverge!\nExiting with the last result\nlast error in "
                       "|.|_2 was 1.000000e+00 \n");
    EXPECT_EQ(entries(x.get()), (std::vector<double>{0, 0}));
    // With two steps the Krylov space holds the solution.
    EXPECT_EQ(itsl_gmres(A.get(), b.get(), x.get(), 1e-12, 2), 0);
    // The second Krylov vector points along (0, -1), and the solution (0, 1) is a multiple of it.
    EXPECT_NEAR(x->data[0], 0.0, 1e-12);
    EXPECT_NEAR(x->data[1], 1.0, 1e-12);
}

TEST(IterativeSolvers, GmresStartValueAndRefusals) {
    // No Quiet object here: messages are left on, so the empty standard output checked below has a
    // meaning.
    fem::MatrixPtr A = tridiagonal(MEML_CS, 3, 0.0);
    fem::VectorPtr x = vec({1, 2, 3});
    // Gives b = (0, 0, 4) from x = (1, 2, 3). These products are exact in floating point, so the
    // start residual is truly zero and x must come back unchanged bit for bit.
    fem::VectorPtr b(meml_matrix_vector_mul(A.get(), x.get()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(itsl_gmres(A.get(), b.get(), x.get(), 1e-12, 0), 0);  // verbose, yet silent
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(entries(x.get()), (std::vector<double>{1, 2, 3}));

    expectFemError([&] { itsl_gmres(A.get(), b.get(), x.get(), -1, 0); },
                   "itsl_gmres : boundary must be positiv !\n");
    expectFemError([&] { itsl_gmres(nullptr, b.get(), x.get(), 1, 0); },
                   "itsl_gmres : All objekts got to be initiazied before this function is called!\n");
    expectFemError([&] { itsl_gmres(A.get(), vec({1}).get(), x.get(), 1, 0); },
                   "itsl_gmres : Matrix and vector dimension muss agree!\n");
    fem::MatrixPtr wide(meml_matrix_new(MEML_CS, 2, 3));
    // The preconditioned variant reports under the name of the plain one, and the expected text
    // follows that.
    expectFemError([&] { itsl_gmres_precond(wide.get(), b.get(), x.get(), 1, 0); },
                   "itsl_gmres : Matrix must be n*n !\n");
    // A zero diagonal stops the preconditioner instead of producing infinities.
    fem::MatrixPtr Z(meml_matrix_new_from_array(MEML_CS, 2, 2, std::vector<double>{0, 1, 1, 0}.data()));
    expectFemError([&] { itsl_gmres_precond(Z.get(), vec({1, 1}).get(), vec({0, 0}).get(), 1e-9, 0); },
                   "itsl_diag_inverse: The diagonal element (0,0) is zero!\n");
    // The result is in CS form although the input is dense. 1/2 and 1/4 are exact in binary, which
    // allows the comparison without a tolerance.
    fem::MatrixPtr P(itsl_diag_inverse(fem::MatrixPtr(meml_matrix_new_diag(MEML_DENSE, vec({2, 4}).get())).get()));
    EXPECT_EQ(P->type, unsigned(MEML_CS));
    EXPECT_EQ(table(P.get()), (std::vector<double>{0.5, 0, 0, 0.25}));
}

TEST(IterativeSolvers, ArnoldiAndLeastSquares) {
    // From an eigenvector the process breaks down after one step.
    fem::MatrixPtr A(meml_matrix_new_diag(MEML_CS, vec({3, 5}).get()));
    // The start vector (2, 0) is normalised to (1, 0), and A maps it to 3 times itself. Nothing is
    // left for a second direction, so H holds 3 and a zero below it and V a single column,
    // although five steps were allowed.
    meml_matrix *H = nullptr, *V = nullptr;
    ASSERT_EQ(itsl_arnoldi(A.get(), vec({2, 0}).get(), &H, &V, 5), 0);
    fem::MatrixPtr ownedH(H), ownedV(V);
    EXPECT_EQ(table(H), (std::vector<double>{3, 0}));
    EXPECT_EQ(table(V), (std::vector<double>{1, 0}));
    // A zero start vector has no direction.
    meml_matrix *H2 = nullptr, *V2 = nullptr;
    EXPECT_EQ(stderrOf([&] { EXPECT_EQ(itsl_arnoldi(A.get(), vec({0, 0}).get(), &H2, &V2, 2), 1); }),
              "Error in function itsl_arnoldi: The start vector has no direction!\n");
    // On failure the output pointer is left as it was, so there is nothing to free.
    EXPECT_EQ(H2, nullptr);
    fem::MatrixPtr wide(meml_matrix_new(MEML_CS, 2, 3));
    EXPECT_EQ(stderrOf([&] { itsl_arnoldi(wide.get(), vec({1, 1}).get(), &H2, &V2, 2); }),
              "Error in function itsl_arnoldi: A has got to be a n times n matrix!\n");

    // Least squares: the line through three points, then a rank-one matrix.
    fem::MatrixPtr L(meml_matrix_new_from_array(MEML_SMATRIX, 3, 2, std::vector<double>{1, 0, 1, 1, 1, 2}.data()));
    fem::VectorPtr c(vecl_new(2));
    // The normal equations are 3c0 + 3c1 = 7 and 3c0 + 5c1 = 10, which give c1 = 3/2 and c0 = 5/6.
    // The return value is 1 for this matrix of full rank and 0 for the rank-one matrix below.
    EXPECT_EQ(itsl_lsq(L.get(), vec({1, 2, 4}).get(), c.get()), 1);
    EXPECT_NEAR(c->data[0], 5.0 / 6, 1e-12);
    EXPECT_NEAR(c->data[1], 1.5, 1e-12);
    fem::MatrixPtr R1(meml_matrix_new_from_array(MEML_DENSE, 3, 2, std::vector<double>{1, 0, 2, 0, 3, 0}.data()));
    testing::internal::CaptureStdout();
    // The second column is zero, so c1 does not affect the fit and any value would solve the
    // problem; the right side equals the first column, hence c0 = 1.
    EXPECT_EQ(itsl_lsq(R1.get(), vec({1, 2, 3}).get(), c.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nur rang 1 benoetig wuerde col 2 \n");
    EXPECT_NEAR(c->data[0], 1.0, 1e-12);
    EXPECT_EQ(c->data[1], 0.0);  // minimum norm
}

TEST(IterativeSolvers, MinresSolvesSymmetricSystems) {
    Quiet quiet;
    fem::MatrixPtr one(meml_matrix_new_diag(MEML_CS, vec({2}).get()));
    fem::VectorPtr x = vec({0});
    // The smallest possible system, 2x = 4, ends the iteration after its first step.
    EXPECT_EQ(itsl_minres(one.get(), vec({4}).get(), x.get(), 1e-12), 0);
    EXPECT_NEAR(x->data[0], 2.0, 1e-15);

    const int n = 40;
    // A positive definite and an indefinite symmetric matrix.
    for (double diagonal : {2.0, 0.3}) {
        SCOPED_TRACE(diagonal);
        // The eigenvalues are the diagonal minus 2cos(kπ/41): all positive for 2.0, of both signs
        // for 0.3, where a method that needs definiteness could fail.
        fem::MatrixPtr A = tridiagonal(MEML_CS, n, 0.0, diagonal);
        fem::VectorPtr exact(vecl_new(n));
        for (int i = 0; i < n; ++i)
            exact->data[i] = std::cos(0.2 * i);
        fem::VectorPtr b(meml_matrix_vector_mul(A.get(), exact.get()));
        fem::VectorPtr y(vecl_new(n));
        EXPECT_EQ(itsl_minres(A.get(), b.get(), y.get(), 1e-10), 0);
        // The recomputed residual is allowed ten times the tolerance given to the solver.
        EXPECT_LE(residualNorm(A.get(), b.get(), y.get()), 1e-9);
    }

    // Asked for more than n steps can give, it says so.
    fem::MatrixPtr A = tridiagonal(MEML_CS, 6, 0.0, 2.5);
    fem::VectorPtr y(vecl_new(6));
    int status = 0;
    const std::string written =
        stderrOf([&] { status = itsl_minres(A.get(), vec({1, 2, 3, 4, 5, 6}).get(), y.get(), 1e-300); });
    EXPECT_EQ(status, 1);
    // rfind with position 0 tests for a prefix; the residual that follows depends on rounding and
    // is left out of the comparison.
    EXPECT_EQ(written.rfind("itsl_minres: No convergence after 6 steps, the residual is ", 0), 0u)
        << written;

    // A singular matrix breaks the iteration down instead of dividing by zero.
    fem::MatrixPtr S(meml_matrix_new_diag(MEML_CS, vec({1, 0}).get()));
    fem::VectorPtr z(vecl_new(2));
    // The right side (0, 1) is mapped to zero by this matrix, so the very first Krylov step has
    // nowhere to go, and the second equation 0 = 1 has no solution.
    EXPECT_EQ(stderrOf([&] { status = itsl_minres(S.get(), vec({0, 1}).get(), z.get(), 1e-12); }),
              "itsl_minres: The iteration broke down, the matrix is singular!\n");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(std::isfinite(z->data[0]) && std::isfinite(z->data[1]));

    fem::MatrixPtr wide(meml_matrix_new(MEML_CS, 2, 3));
    // A matrix that is not square is turned away with the message for missing symmetry.
    EXPECT_EQ(stderrOf([&] { status = itsl_minres(wide.get(), vec({1, 1}).get(), z.get(), 1); }),
              "Must be symmetric!\n");
    EXPECT_EQ(status, 1);
}
