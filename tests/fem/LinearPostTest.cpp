/*
 * Checks post-processing routines for linear finite elements against results that can be worked
 * out by hand: integrals, Neumann and Dirichlet data, recovered gradients, point lists and
 * streamline terms. The usual path is to sample a simple function at the mesh points with nodal,
 * hand the values to a routine and compare with the exact answer. For the Dirichlet tests laplace
 * assembles a system, a routine imposes the boundary values and the direct solver yields the
 * solution. Several routines take the address of a raw data pointer while a smart pointer keeps
 * ownership, so that raw pointer must be fetched again once its vector is replaced. Mesh points
 * are numbered from 1, array entries from 0.
 */
#include "FemTestSupport.h"

#include "fem/DirectSolvers.h"
#include "fem/LinearPost.h"
#include "fem/MatrixAlgebra.h"

#include <cmath>

using femtest::entries;
using femtest::expectFemError;
using femtest::ivec;
using femtest::table;
using femtest::unitSquareMesh;
using femtest::vec;

namespace {

// The unit square cut along the diagonal from (1, 0) to (0, 1). Coordinates are stored as x, y
// pairs and the corner numbers count from 1; both triangles run counterclockwise.
fem::MeshPtr twoTriangles() {
    return fem::MeshPtr(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                      ivec({1, 2, 3, 2, 4, 3}).get()));
}

// Samples f at the mesh points: point k + 1 has its x at coords[2k] and its y at coords[2k + 1].
// The caller owns the result.
fem::VectorPtr nodal(const smfl_mesh* mesh, double (*f)(double, double)) {
    fem::VectorPtr u(vecl_new(mesh->npoints));
    for (int k = 0; k < mesh->npoints; ++k)
        u->data[k] = f(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1]);
    return u;
}

double xOnly(double x, double) { return x; }
double xSquared(double x, double) { return x * x; }
double plane(double x, double y) { return 1 + 2 * x - y; }
double xy(double x, double y) { return x + y; }
double zeroLoad(double, double, double) { return 0.0; }
double xAsLevelSet(double x, double, double) { return x; }

// Scope guard around meml_init: the third argument is 0 while the object lives and 1 afterwards.
// The destructor sets fixed values and does not restore earlier ones, and the object needs a name,
// since a temporary would end at once.
struct Quiet {
    Quiet() { meml_init(1e-16, 'n', 0); }
    ~Quiet() { meml_init(1e-16, 'n', 1); }
};

// The Laplace matrix of the mesh (compressed rows) and a zero load.
fem::MatrixPtr laplace(const smfl_mesh* mesh, fem::VectorPtr* b) {
    meml_matrix* A = nullptr;
    meml_vector* load = nullptr;
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, zeroLoad, 0.0, nullptr, mesh, &A, &load);
    // Frees the vector b held before, so one b can serve several assemblies, but a raw pointer
    // into the old data is dead after this call.
    b->reset(load);
    return fem::MatrixPtr(A);
}

}  // namespace

TEST(LinearPost, IntegralsAndNeumannData) {
    fem::MeshPtr one(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    // A nodal value of 1 at one corner integrates to a third of the triangle's area: (1/2) / 3 =
    // 1/6.
    EXPECT_DOUBLE_EQ(lfel_integral(vec({1, 0, 0}).get(), one.get()), 1.0 / 6);
    EXPECT_DOUBLE_EQ(lfel_integral_abs(vec({-1, 0, 0}).get(), one.get()), 1.0 / 6);
    femtest::SquareMesh square = unitSquareMesh(4);
    const smfl_mesh* m = square.mesh.get();
    fem::VectorPtr ones(meml_vector_new_ones(m->npoints));
    EXPECT_NEAR(lfel_integral(ones.get(), m), 1.0, 1e-15);

    // Without g the shift leaves ∫ f = 0; with g, ∫ f + ∮ g = 0 (∮ (x + y) = 4).
    fem::VectorPtr f = nodal(m, xSquared);
    lfel_neumann_compatibility(f.get(), nullptr, m);
    EXPECT_NEAR(lfel_integral(f.get(), m), 0.0, 1e-15);
    fem::VectorPtr g = nodal(m, xy);
    double* gData = g->data;
    lfel_neumann_compatibility(f.get(), &gData, m);
    // The sides x = 0 and y = 0 give 1/2 each to ∮ g, the other two 3/2 each, so 4 in total. As g
    // is linear along the edges, the boundary integral is exact up to rounding.
    EXPECT_NEAR(lfel_integral(f.get(), m), -4.0, 1e-14);

    // The Neumann load integrates g times each basis function along the boundary: the loads
    // sum to ∮ g, and a corner gets the two half edges around it.
    fem::VectorPtr load(vecl_new(m->npoints));
    double* loadData = load->data;
    // The basis functions add up to 1 at every point of the boundary, which is why the sum of the
    // loads must equal ∮ g.
    lfel_assemb_neumann(&loadData, &gData, m);
    double sum = 0;
    for (int k = 0; k < load->count; ++k)
        sum += load->data[k];
    EXPECT_NEAR(sum, 4.0, 1e-14);
    // Point 1 = (0, 0): edges to (0.25, 0) and (0, 0.25), g = 0 at it and 0.25 at both ends.
    EXPECT_NEAR(load->data[0], 2 * 0.25 * (0.25 / 6), 1e-15);
    EXPECT_EQ(load->data[6], 0.0);  // an interior point
}

TEST(LinearPost, DirichletValuesGiveExactSolutions) {
    femtest::SquareMesh square = unitSquareMesh(5);
    const smfl_mesh* m = square.mesh.get();
    // A constant non-zero boundary value: the harmonic solution is that constant everywhere.
    fem::VectorPtr b;
    fem::MatrixPtr A = laplace(m, &b);
    double* bData = b->data;
    // Changes matrix and load in place. To keep the matrix symmetric, the known boundary values
    // have to move from the columns to the load, which only a non-zero value such as 2.5 can
    // reveal.
    lfel_dirichlet_const(A.get(), &bData, 2.5, m);
    fem::VectorPtr u(disl_umfpack(A.get(), b.get()));
    for (int k = 0; k < u->count; ++k)
        EXPECT_NEAR(u->data[k], 2.5, 1e-13) << "point " << k + 1;
    // Symmetric: the boundary columns are identity columns.
    fem::MatrixPtr T(meml_matrix_transpose(A.get()));
    EXPECT_EQ(meml_matrix_compare(A.get(), T.get()), 1);

    // Boundary values of a plane (rows only): the plane itself.
    fem::MatrixPtr B = laplace(m, &b);
    fem::VectorPtr values = nodal(m, plane);
    // The second laplace call freed the vector bData pointed into, so the pointer is taken anew.
    bData = b->data;
    // A plane is harmonic and lies in the space of piecewise linear functions, so the discrete
    // solution meets it at the points up to rounding, with no discretisation error.
    lfel_dirichlet_all(B.get(), &bData, values.get(), m);
    fem::VectorPtr v(disl_umfpack(B.get(), b.get()));
    for (int k = 0; k < v->count; ++k)
        EXPECT_NEAR(v->data[k], values->data[k], 1e-13);

    // Flags all 0 change nothing; the zero set of x flags the left side.
    fem::MatrixPtr C = laplace(m, &b);
    fem::MatrixPtr before(meml_matrix_copy(C.get()));
    // Scaling by 1.0 serves as a copy, because the call below may write into b.
    fem::VectorPtr bBefore(vecl_scale(1.0, b.get()));
    fem::IVectorPtr none(meml_ivector_new(m->npoints));
    bData = b->data;
    lfel_dirichlet(C.get(), &bData, none.get(), values.get(), m);
    // Compared exactly, without a tolerance: with no point flagged, not even a rounding change is
    // accepted.
    EXPECT_EQ(table(C.get()), table(before.get()));
    EXPECT_EQ(entries(b.get()), entries(bBefore.get()));
    fem::IVectorPtr left(lfel_zero_set_flags(m, xAsLevelSet, 0));
    for (int k = 0; k < m->npoints; ++k)
        EXPECT_EQ(left->data[k], m->coords->data[2 * k] == 0.0 ? 1 : 0);
}

TEST(LinearPost, ReconstructedGradientsOfLinearAndQuadraticFunctions) {
    Quiet quiet;
    femtest::SquareMesh square = unitSquareMesh(4);
    const smfl_mesh* m = square.mesh.get();
    fem::VectorPtr u = nodal(m, xOnly);
    std::vector<double> gx(std::size_t(m->npoints)), gy(gx.size());
    double* px = gx.data();
    double* py = gy.data();
    lfel_grad(u.get(), m, &px, &py);
    for (std::size_t k = 0; k < gx.size(); ++k) {
        EXPECT_NEAR(gx[k], 1.0, 1e-14);
        EXPECT_NEAR(gy[k], 0.0, 1e-14);
    }
    // Overwrites the ones left by lfel_grad, so that the next check cannot pass on old results.
    std::fill(gx.begin(), gx.end(), 9.0);
    lfel_grad_z2(u.get(), m, &px, &py);  // interior points have six triangles: the fit
    for (std::size_t k = 0; k < gx.size(); ++k) {
        EXPECT_NEAR(gx[k], 1.0, 1e-13);
        EXPECT_NEAR(gy[k], 0.0, 1e-13);
    }
    fem::VectorPtr lx(vecl_new(m->npoints)), ly(vecl_new(m->npoints));
    // The gradient of 1 + 2x - y is (2, -1), at boundary points as well, where a one-sided set of
    // neighbours has to suffice.
    lfel_grad_lsq(fem::VectorPtr(nodal(m, plane)).get(), m, lx.get(), ly.get());
    for (int k = 0; k < m->npoints; ++k) {
        EXPECT_NEAR(lx->data[k], 2.0, 1e-12);
        EXPECT_NEAR(ly->data[k], -1.0, 1e-12);
    }

    // x² at the interior point 13 = (0.5, 0.5): u_xx = 2, u_x = 1, both fits.
    fem::VectorPtr q = nodal(m, xSquared);
    double xx = 0, yy = 0, xyv = 0, x = 0, y = 0;
    double* qData = q->data;
    // The point number counts from 1. A quadratic fit contains x² itself, so the derivatives are
    // exact up to rounding: u_x = 2 · 0.5 = 1.
    lfel_fit(&qData, m, 13, -1, &xx, &yy, &xyv, &x, &y);
    EXPECT_NEAR(xx, 2.0, 1e-12);
    EXPECT_NEAR(x, 1.0, 1e-12);
    EXPECT_NEAR(yy, 0.0, 1e-12);
    lfel_fit_weighted(q.get(), m, 13, -1, &xx, &yy, &xyv, &x, &y);
    EXPECT_NEAR(xx, 2.0, 1e-12);
    EXPECT_NEAR(x, 1.0, 1e-12);
    std::vector<double> d[5];
    double* out[5];
    for (int k = 0; k < 5; ++k) {
        // The pointer is taken only after assign, which allocates the storage it refers to.
        d[k].assign(std::size_t(m->npoints), 0.0);
        out[k] = d[k].data();
    }
    lfel_derivatives_lsq(q.get(), m, &out[0], &out[1], &out[2], &out[3], &out[4]);
    // The order differs from lfel_fit: first derivatives lead, and u_xx and u_yy come last. Index
    // 12 is point 13.
    EXPECT_NEAR(d[0][12], 1.0, 1e-12);  // u_x
    EXPECT_NEAR(d[3][12], 2.0, 1e-12);  // u_xx
    EXPECT_NEAR(d[4][12], 0.0, 1e-12);  // u_yy

    // A degenerate triangle stops the gradient.
    fem::MeshPtr flat(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 2, 0}).get(), ivec({1, 2, 3}).get()));
    double small[3];
    double* ps = small;
    // Three points on the x axis span no area, and the gradient formula divides by it. Both
    // outputs may share one buffer because no result is read.
    expectFemError([&] { lfel_grad(vec({0, 1, 2}).get(), flat.get(), &ps, &ps); },
                   "Error in lfel_grad: div with zero!\n");
}

TEST(LinearPost, PatchesAndUniqueLists) {
    fem::IVectorPtr v = ivec({3, 1, 3, 2});
    fem::IVectorPtr unique(lfel_ivector_unique(v.get()));
    EXPECT_EQ(entries(unique.get()), (std::vector<int>{1, 2, 3}));
    // The call sorts its argument in place; the duplicate 3 stays there and is missing only from
    // the returned list.
    EXPECT_EQ(entries(v.get()), (std::vector<int>{1, 2, 3, 3}));
    fem::MeshPtr m = twoTriangles();
    // Point 1 itself is left out, while point 4 is expected although it shares no triangle with
    // point 1.
    EXPECT_EQ(entries(fem::IVectorPtr(lfel_point_patch(1, m.get())).get()), (std::vector<int>{2, 3, 4}));
}

TEST(LinearPost, StreamlineTermsStabiliseFlowInEitherDirection) {
    femtest::SquareMesh square = unitSquareMesh(3);
    const smfl_mesh* m = square.mesh.get();
    // Builds the terms for the constant velocity (c, c/2) in a fresh matrix. The routine prints a
    // report, so stdout is captured and released again within each call, as GoogleTest allows only
    // one capture at a time.
    auto assemble = [&](double c) {
        fem::MatrixPtr A(meml_matrix_new(MEML_DENSE, m->npoints, m->npoints));
        testing::internal::CaptureStdout();
        EXPECT_EQ(lfel_add_steamline_tearms(1e-3, vec({c}).get(), vec({0.5 * c}).get(), 2.0, m, A.get()), 0);
        const std::string report = testing::internal::GetCapturedStdout();
        // rfind with start position 0 tests for a prefix; the number printed after it is left
        // open.
        EXPECT_EQ(report.rfind("Es wurde mit einem Delta von max. ", 0), 0u) << report;
        return A;
    };
    fem::MatrixPtr forward = assemble(1.0), backward = assemble(-1.0);
    // Without this check two zero matrices would pass the comparison below, which asks that
    // reversing the velocity negates the terms.
    EXPECT_GT(meml_matrix_norm_fro(forward.get()), 0.0);
    fem::MatrixPtr negated(meml_matrix_scale(-1.0, backward.get()));
    std::vector<double> a = table(forward.get()), b = table(negated.get());
    for (std::size_t k = 0; k < a.size(); ++k)
        EXPECT_NEAR(a[k], b[k], 1e-15);

    // Diffusion that dominates: nothing is added and nothing reported.
    fem::MatrixPtr calm(meml_matrix_new(MEML_DENSE, m->npoints, m->npoints));
    testing::internal::CaptureStdout();
    lfel_add_steamline_tearms(10.0, vec({1}).get(), vec({1}).get(), 2.0, m, calm.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(meml_matrix_norm_fro(calm.get()), 0.0);
    EXPECT_EQ(femtest::stderrOf([&] {
                  // Two entries against one: the mismatch is reported on stderr and by the return
                  // value 1, not as a FEM error.
                  EXPECT_EQ(lfel_add_steamline_tearms(1, vec({1, 2}).get(), vec({1}).get(), 1, m, calm.get()), 1);
              }),
              "lfel_add_steamline_tearms : size of c1 and c2 muss agree!\n");
}
