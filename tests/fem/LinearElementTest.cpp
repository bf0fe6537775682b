/*
 * Compares the assembled matrices and loads of linear triangle elements with values worked out by
 * hand, first on a single reference triangle and then on grids of the unit square. Assembly
 * routines add into matrices that the caller creates, except for the system assembly, which hands
 * back a new matrix and vector for the caller to own. Further tests cover how coefficient arrays
 * are read by their length, which input is refused and by which channel, and finally the whole
 * path from assembly through boundary rows and direct solution to the L2 error.
 */
#include "FemTestSupport.h"

#include "fem/DirectSolvers.h"
#include "fem/LinearElements.h"

#include <cmath>

using femtest::entries;
using femtest::table;
using femtest::expectFemError;
using femtest::ivec;
using femtest::vec;

namespace {

const double kPi = std::acos(-1.0);

// The coordinates stay fixed at (0,0), (1,0), (0,1) and only the order of the corners changes, so
// results indexed by point number can be compared across orders.
fem::MeshPtr referenceTriangle(std::initializer_list<int> corners = {1, 2, 3}) {
    return fem::MeshPtr(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(),
                                      ivec(corners).get()));
}


// The size check comes first because the loop indexes both vectors by the length of one. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expectNear(const std::vector<double>& actual, const std::vector<double>& expected,
                double tolerance = 1e-15) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "entry " << k;
}

double one(double, double, double) { return 1.0; }

// This is -Δ of manufacturedSolution: each of the two second derivatives contributes π² times the
// function.
double manufacturedSource(double x, double y, double) {
    return 2 * kPi * kPi * std::sin(kPi * x) * std::sin(kPi * y);
}

double manufacturedSolution(double x, double y) { return std::sin(kPi * x) * std::sin(kPi * y); }

}  // namespace

TEST(LinearElements, ReferenceTriangleMatrices) {
    // The order 1, 3, 2 runs clockwise and makes the Jacobian determinant negative; 2, 3, 1 keeps
    // the orientation but starts at another corner. Every matrix must come out the same in all
    // three cases.
    for (auto corners : {std::initializer_list<int>{1, 2, 3}, {1, 3, 2}, {2, 3, 1}}) {
        fem::MeshPtr m = referenceTriangle(corners);
        fem::MatrixPtr K(meml_matrix_new(MEML_DENSE, 3, 3));
        EXPECT_EQ(lfel_assemb_diffusion_const(1.0, K.get(), m.get()), 0);
        // The basis gradients are (-1,-1), (1,0) and (0,1) and the area is 1/2. Entry (0,0) is 2 *
        // 1/2 = 1, entry (0,1) is -1 * 1/2, and entry (1,2) vanishes because the gradients are
        // orthogonal.
        expectNear(table(K.get()), {1, -0.5, -0.5, -0.5, 0.5, 0, -0.5, 0, 0.5});

        fem::MatrixPtr M(meml_matrix_new(MEML_SMATRIX, 3, 3));
        EXPECT_EQ(lfel_assemb_reaction_const(1.0, M.get(), m.get()), 0);
        // The integral of two basis functions is area / 12, here 1/24, and twice that when both
        // are the same.
        expectNear(table(M.get()), {2.0 / 24, 1.0 / 24, 1.0 / 24, 1.0 / 24, 2.0 / 24, 1.0 / 24,
                                    1.0 / 24, 1.0 / 24, 2.0 / 24});

        fem::MatrixPtr C(meml_matrix_new(MEML_CS, 3, 3));
        lfel_assemb_convection(vec({1}).get(), vec({0}).get(), C.get(), m.get());
        // Row i holds the integral of basis function i, area / 3 = 1/6, times the velocity's
        // product with each gradient: (-1, 1, 0). The rows are therefore equal, and the matrix is
        // not symmetric.
        const double s = 1.0 / 6;
        expectNear(table(C.get()), {-s, s, 0, -s, s, 0, -s, s, 0});
    }
}

TEST(LinearElements, LoadsIntegrateToTheArea) {
    fem::MeshPtr m = referenceTriangle();
    fem::VectorPtr nodal(lfel_assemb_right_side(vec({1, 1, 1}).get(), m.get()));
    fem::VectorPtr function(lfel_assemb_right_side_function(one, 0.0, m.get()));
    // Each basis function integrates to a third of the area, 1/6, whether the constant load
    // arrives as nodal values or as a function.
    expectNear(entries(nodal.get()), {1.0 / 6, 1.0 / 6, 1.0 / 6});
    expectNear(entries(function.get()), {1.0 / 6, 1.0 / 6, 1.0 / 6});

    // The nodal load is the mass matrix times the nodal values.
    fem::VectorPtr f = vec({1, 2, 4});
    fem::VectorPtr load(lfel_assemb_right_side(f.get(), m.get()));
    // The first entry is (2*1 + 1*2 + 1*4) / 24: the point's own value counts twice, its
    // neighbours once.
    expectNear(entries(load.get()), {(2 + 2 + 4) / 24.0, (1 + 4 + 4) / 24.0, (1 + 2 + 8) / 24.0});

    femtest::SquareMesh square = femtest::unitSquareMesh(7);
    fem::VectorPtr ones(meml_vector_new_ones(square.mesh->npoints));
    // The basis functions add up to 1 everywhere, so summing the load vector integrates the load
    // over the whole square and must give its area.
    double total = 0, totalFunction = 0;
    fem::VectorPtr squareLoad(lfel_assemb_right_side(ones.get(), square.mesh.get()));
    fem::VectorPtr squareFunction(lfel_assemb_right_side_function(one, 0, square.mesh.get()));
    for (int i = 0; i < square.mesh->npoints; ++i) {
        total += squareLoad->data[i];
        totalFunction += squareFunction->data[i];
    }
    EXPECT_NEAR(total, 1.0, 1e-14);
    EXPECT_NEAR(totalFunction, 1.0, 1e-14);
}

TEST(LinearElements, StreamlineTermsOnAConvectionDominatedTriangle) {
    // c = (1, 0), eps = 0.1: 1 x sqrt(2) / 0.2 > 1, delta = h / (2 cmax) = sqrt(2) / 2, and
    // c·g = (-1, 1, 0).
    fem::MeshPtr m = referenceTriangle();
    auto c1 = vec({1});
    auto c2 = vec({0});
    const double r2 = std::sqrt(2.0);
    fem::MatrixPtr S(meml_matrix_new(MEML_DENSE, 3, 3));
    lfel_add_convection_streamline_term(0.1, c1.get(), c2.get(), S.get(), m.get());
    // Every entry is delta * area * (c·g_i)(c·g_j), and √2/2 * 1/2 = √2/4. The third row and
    // column vanish because the third gradient is perpendicular to the flow.
    expectNear(table(S.get()), {r2 / 4, -r2 / 4, 0, -r2 / 4, r2 / 4, 0, 0, 0, 0});

    fem::MatrixPtr R(meml_matrix_new(MEML_DENSE, 3, 3));
    lfel_add_reaction_steamline_term(R.get(), 0.1, c1.get(), c2.get(), 1.0, m.get());
    // Here only the test function is differentiated: delta * (c·g_i) times the integral of basis
    // function j, √2/2 * 1/6 = √2/12. The sign therefore changes by row and not by column.
    expectNear(table(R.get()), {-r2 / 12, -r2 / 12, -r2 / 12, r2 / 12, r2 / 12, r2 / 12, 0, 0, 0});

    fem::VectorPtr fromFunction(lfel_add_function_streamline_term(0.1, c1.get(), c2.get(), one, 0, m.get()));
    fem::VectorPtr fromNodal(lfel_add_right_side_streamline_term(0.1, c1.get(), c2.get(),
                                                                 vec({1, 1, 1}).get(), m.get()));
    // A load of 1 gives delta * (c·g_i) * area = ±√2/4, by either way of passing it.
    expectNear(entries(fromFunction.get()), {-r2 / 4, r2 / 4, 0});
    expectNear(entries(fromNodal.get()), {-r2 / 4, r2 / 4, 0});

    // The speed decides, whichever way the flow goes: reversed flow is stabilised alike (the
    // term is quadratic in the velocity); slow flow with enough diffusion is not.
    fem::MatrixPtr forward(meml_matrix_new(MEML_DENSE, 3, 3));
    fem::MatrixPtr reversed(meml_matrix_new(MEML_DENSE, 3, 3));
    // The first check on these two matrices rules out that both are zero, which would make the
    // equality empty.
    lfel_add_convection_streamline_term(1e-9, vec({1e6}).get(), vec({1e6}).get(), forward.get(), m.get());
    lfel_add_convection_streamline_term(1e-9, vec({-1e6}).get(), vec({-1e6}).get(), reversed.get(), m.get());
    EXPECT_NE(table(reversed.get()), std::vector<double>(9, 0.0));
    EXPECT_EQ(table(reversed.get()), table(forward.get()));
    fem::MatrixPtr none(meml_matrix_new(MEML_DENSE, 3, 3));
    // The same measure as above is about 1e-3 * √2 / 20, far below 1, so nothing may be added.
    lfel_add_convection_streamline_term(10.0, vec({-1e-3}).get(), vec({-1e-3}).get(), none.get(), m.get());
    EXPECT_EQ(table(none.get()), std::vector<double>(9, 0.0));
    fem::MatrixPtr tiny(meml_matrix_new(MEML_DENSE, 3, 3));
    // The flow runs almost entirely along y, so a decision based on the first component alone
    // would miss it. Zero diffusion must count as dominated by convection.
    lfel_add_convection_streamline_term(0.0, vec({1e-9}).get(), vec({-5}).get(), tiny.get(), m.get());
    EXPECT_NE(table(tiny.get()), std::vector<double>(9, 0.0));
}

TEST(LinearElements, CoefficientLayouts) {
    // Four points and four (overlapping) triangles: a 4-entry coefficient is read one per
    // triangle by the diffusion.
    auto coords = vec({0, 0, 1, 0, 1, 1, 0, 1});
    fem::MeshPtr m(smfl_mesh_new('l', nullptr, coords.get(), ivec({1, 2, 3, 1, 3, 4, 1, 2, 4, 2, 3, 4}).get()));
    // The equal counts make a length of 4 ambiguous, which is the case under test; the assertion
    // guards that setup.
    ASSERT_EQ(m->npoints, m->ntriangles);
    fem::MatrixPtr perTriangle(meml_matrix_new(MEML_DENSE, 4, 4));
    // Read per triangle, only triangle 0 has a nonzero coefficient, so the result is the matrix of
    // that triangle alone. Read per point, the corner mean on it would be 1/3 and the other
    // triangles containing point 1 would contribute too.
    EXPECT_EQ(lfel_assemb_diffusion(vec({1, 0, 0, 0}).get(), perTriangle.get(), m.get()), 0);
    fem::MeshPtr first(smfl_mesh_new('l', nullptr, coords.get(), ivec({1, 2, 3}).get()));
    fem::MatrixPtr alone(meml_matrix_new(MEML_DENSE, 4, 4));
    lfel_assemb_diffusion_const(1.0, alone.get(), first.get());
    expectNear(table(perTriangle.get()), table(alone.get()));

    // One value per point: each triangle takes its corners' mean, so a linear coefficient gives
    // the same matrix as its per-triangle means.
    femtest::SquareMesh square = femtest::unitSquareMesh(2);
    // This grid has 9 points and 8 triangles, so the length of the coefficient array settles which
    // layout is meant.
    fem::MatrixPtr a(meml_matrix_new(MEML_DENSE, 9, 9));
    fem::MatrixPtr b(meml_matrix_new(MEML_DENSE, 9, 9));
    fem::VectorPtr pointValues(vecl_new(9));
    for (int p = 0; p < 9; ++p)
        pointValues->data[p] = 1 + p;
    fem::VectorPtr triangleValues(vecl_new(square.mesh->ntriangles));
    for (int t = 0; t < square.mesh->ntriangles; ++t) {
        const int* c = square.mesh->triangles->data + 3 * t;
        // The point values equal the 1-based point numbers, so the corner numbers can be averaged
        // directly: the first triangle 1, 2, 5 gets 8/3. Dividing by 3.0 keeps the fraction.
        triangleValues->data[t] = (c[0] + c[1] + c[2]) / 3.0;
    }
    lfel_assemb_diffusion(pointValues.get(), a.get(), square.mesh.get());
    lfel_assemb_diffusion(triangleValues.get(), b.get(), square.mesh.get());
    expectNear(table(a.get()), table(b.get()), 1e-13);
}

TEST(LinearElements, RefusedInput) {
    fem::MeshPtr m = referenceTriangle();
    // Two rows cannot hold the three points of the mesh. With 3 points and 1 triangle, the
    // accepted coefficient lengths here are 1 and 3, which is why the calls below use length 2 to
    // be refused.
    fem::MatrixPtr small(meml_matrix_new(MEML_CS, 2, 3));
    fem::MatrixPtr A(meml_matrix_new(MEML_DENSE, 3, 3));
    EXPECT_EQ(femtest::stderrOf([&] {
                  EXPECT_EQ(lfel_assemb_diffusion(vec({1, 2}).get(), A.get(), m.get()), 1);
              }),
              "lfel_assemb_diffusion : The size of the eps indexarray does not fit!\n");
    EXPECT_EQ(femtest::stderrOf([&] {
                  EXPECT_EQ(lfel_assemb_diffusion_const(1.0, small.get(), m.get()), 1);
              }),
              "lfel_assemb_diffusion : The size of the matrix is not big enough so store the "
              "data!\n");
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(lfel_assemb_reaction_const(1.0, small.get(), m.get()), 1); }),
              "The size of the matrix is not big enough so store the data!\n");
    EXPECT_EQ(femtest::stderrOf([&] {
                  lfel_assemb_convection(vec({1}).get(), vec({1, 2}).get(), A.get(), m.get());
              }),
              "lfel_assemb_convection : size of c1 and c2 muss agree!\n");
    EXPECT_EQ(femtest::stderrOf([&] {
                  lfel_add_convection_streamline_term(0, vec({1, 2}).get(), vec({1, 2}).get(),
                                                      A.get(), m.get());
              }),
              "lfel_assemb_convection : size of c1 can be 1, the number of points or the number "
              "of triangles.\n");
    // The refused calls before this point must not have added anything to A before giving up.
    EXPECT_EQ(table(A.get()), std::vector<double>(9, 0.0));

    // The convection terms used to add into a matrix too small for the mesh without a test.
    EXPECT_EQ(femtest::stderrOf([&] {
                  // Both calls run in one capture, so the expected text is their two messages
                  // joined; the streamline term reports under the name of the plain convection
                  // routine.
                  lfel_assemb_convection(vec({1}).get(), vec({1}).get(), small.get(), m.get());
                  lfel_add_convection_streamline_term(0, vec({1}).get(), vec({1}).get(),
                                                      small.get(), m.get());
              }),
              "lfel_assemb_convection : The size of the matrix is not big enough so store the "
              "data!\nlfel_assemb_convection : The size of the matrix is not big enough so "
              "store the data!\n");

    // From here on the routines throw instead of returning after a message, and expectFemError
    // checks that the same text also reached standard error.
    expectFemError([&] { lfel_add_reaction_steamline_term(A.get(), 0, vec({1}).get(), vec({1, 1}).get(), 1, m.get()); },
                   "lfel_add_reaction_steamline_term : size of c1 and c2 muss agree!\n");
    expectFemError([&] { lfel_add_reaction_steamline_term(A.get(), 0, vec({1, 1}).get(), vec({1, 1}).get(), 1, m.get()); },
                   "lfel_add_reaction_steamline_term : size of c1 can be 1, the number of points "
                   "or the number of triangles.\n");
    // A missing second component is treated like a length mismatch. The holder around the call
    // frees the vector should the call return one.
    expectFemError([&] { fem::VectorPtr(lfel_add_function_streamline_term(0, vec({1}).get(), nullptr, one, 0, m.get())); },
                   "lfel_assemb_convection : size of c1 and c2 muss agree!\n");
    expectFemError([&] { fem::VectorPtr(lfel_assemb_right_side(vec({1, 1}).get(), m.get())); },
                   "lfel_assemb_right_side : Dimension of f does not agree with the number of "
                   "points");
}

TEST(LinearElements, SystemAssembly) {
    femtest::SquareMesh square = femtest::unitSquareMesh(3);
    const smfl_mesh* m = square.mesh.get();
    fem::VectorPtr zeros(meml_vector_new_zeros(m->npoints));

    // The displacement solve's call: the Laplace matrix in CS form and a zero right side.
    meml_matrix* A = nullptr;
    meml_vector* b = nullptr;
    // Null velocities and a zero reaction factor leave only the diffusion term; the load comes
    // from the nodal vector because the function pointer is null.
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, nullptr, 0.0, zeros.get(), m, &A, &b);
    fem::MatrixPtr ownedA(A);
    fem::VectorPtr ownedB(b);
    ASSERT_NE(A, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(A->type, MEML_CS);
    EXPECT_EQ(entries(b), std::vector<double>(std::size_t(m->npoints), 0.0));
    fem::MatrixPtr K(meml_matrix_new(MEML_DENSE, m->npoints, m->npoints));
    lfel_assemb_diffusion_const(1.0, K.get(), m);
    // Exact equality asks the system assembly to produce the same entries as the diffusion routine
    // alone, down to the last bit.
    EXPECT_EQ(table(A), table(K.get()));
    for (int i = 0; i < m->npoints; ++i) {  // rows of a Laplace matrix sum to zero
        double sum = 0;
        for (int j = 0; j < m->npoints; ++j)
            sum += meml_matrix_element_get(A, i, j);
        // A constant function has no gradient, so the matrix applied to a vector of ones must
        // vanish before boundary conditions are set.
        EXPECT_NEAR(sum, 0.0, 1e-14);
    }

    // Without any term *A is not written; *b is the sum of the loads.
    meml_matrix sentinel{};
    // Points at a local object so that any write to the pointer shows up as a changed address. It
    // must not go into a holder, which would try to free a stack object.
    meml_matrix* untouched = &sentinel;
    meml_vector* loads = nullptr;
    fem::VectorPtr ones(meml_vector_new_ones(m->npoints));
    lfel_assemb_system(0.0, nullptr, nullptr, 0.0, one, 0.0, ones.get(), m, &untouched, &loads);
    fem::VectorPtr ownedLoads(loads);
    EXPECT_EQ(untouched, &sentinel);
    fem::VectorPtr expected(lfel_assemb_right_side(ones.get(), m));
    // The function one and the nodal ones describe the same load, so together they give twice the
    // vector of either.
    for (int i = 0; i < m->npoints; ++i)
        EXPECT_NEAR(loads->data[i], 2 * expected->data[i], 1e-15);
}

// -Δu = 2π² sin(πx) sin(πy) on the unit square with u = 0 on its edges: the L2 error of the
// linear elements falls by about 4 whenever h halves.
TEST(LinearElements, LaplaceConvergesAtSecondOrder) {
    std::vector<double> errors;
    for (int cells : {8, 16, 32, 64}) {
        femtest::SquareMesh square = femtest::unitSquareMesh(cells);
        const smfl_mesh* m = square.mesh.get();
        meml_matrix* A = nullptr;
        meml_vector* b = nullptr;
        // With no nodal vector the function supplies the load alone; the boundary values are set
        // by hand below.
        lfel_assemb_system(1.0, nullptr, nullptr, 0.0, manufacturedSource, 0.0, nullptr, m, &A, &b);
        fem::MatrixPtr ownedA(A);
        fem::VectorPtr ownedB(b);
        for (int p : square.boundary) {
            // Turns each boundary equation into u = 0. Only the rows are replaced, not the
            // columns, so the matrix loses its symmetry; the LU factorisation used below does not
            // need it.
            meml_matrix_row_set_eye(A, p - 1);
            b->data[p - 1] = 0.0;
        }
        fem::VectorPtr u(disl_umfpack(A, b));
        // Stops before the error loop, which would otherwise read through a null solution.
        ASSERT_NE(u, nullptr);

        // The squared L2 error: (u_h - u)² integrated over every triangle by the seven-point rule
        // (exact for cubic polynomials).
        const double xi[7] = {0, 1, 0, 0.5, 0.5, 0, 1.0 / 3};
        // Read together with xi: corners first, then edge midpoints, then the centroid. The
        // weights sum to 1/2, the area of the reference triangle.
        const double eta[7] = {0, 0, 1, 0, 0.5, 0.5, 1.0 / 3};
        const double w[7] = {1.0 / 40, 1.0 / 40, 1.0 / 40, 1.0 / 15, 1.0 / 15, 1.0 / 15, 9.0 / 40};
        double squared = 0;
        for (int t = 0; t < m->ntriangles; ++t) {
            const int* c = m->triangles->data + 3 * t;
            const double* J = m->jacobians + 5 * t;
            // Corner numbers are 1-based and each point has two coordinates, so point p starts at
            // index 2(p - 1).
            const double x1 = m->coords->data[2 * (c[0] - 1)], y1 = m->coords->data[2 * (c[0] - 1) + 1];
            for (int q = 0; q < 7; ++q) {
                // The three basis functions at the quadrature point are 1 - xi - eta, xi and eta,
                // and each weights the solution at its corner. At the centroid this is the mean of
                // the three values.
                const double uh = u->data[c[0] - 1] * (1 - xi[q] - eta[q]) +
                                  u->data[c[1] - 1] * xi[q] + u->data[c[2] - 1] * eta[q];
                // The exact solution is evaluated at the image of the same reference point under
                // the triangle's map, with J[0] to J[3] as its matrix.
                const double d = uh - manufacturedSolution(x1 + J[0] * xi[q] + J[1] * eta[q],
                                                           y1 + J[2] * xi[q] + J[3] * eta[q]);
                // The determinant scales the reference area to the triangle's; its absolute value
                // makes the sum independent of the orientation.
                squared += w[q] * d * d * std::fabs(J[4]);
            }
        }
        errors.push_back(std::sqrt(squared));
    }
    for (std::size_t k = 1; k < errors.size(); ++k) {
        const double ratio = errors[k - 1] / errors[k];
        // The bounds around 4 correspond to observed orders between about 1.85 and 2.14.
        EXPECT_GT(ratio, 3.6) << "refinement " << k;
        EXPECT_LT(ratio, 4.4) << "refinement " << k;
    }
    // The ratios alone would also pass for an error that is too large by a constant factor, so the
    // finest grid is held to an absolute bound.
    EXPECT_LT(errors.back(), 1e-3);
}
