/*
 * Checks the error norms, the gradient-based error estimate with its marking, and mesh refinement
 * on problems whose exact solution is known in closed form. The helpers build a mesh, assemble and
 * solve a Poisson problem on it with Dirichlet values, and the tests then measure the discrete
 * solution against the exact one. The adaptive test closes the loop of solving, estimating,
 * marking and refining, where each refined mesh replaces the one it was made from. Point numbers
 * stored in a mesh are 1-based while the data arrays are 0-based, hence the many "- 1" offsets.
 */
#include "FemTestSupport.h"

#include "fem/DirectSolvers.h"
#include "fem/ErrorEstimation.h"
#include "fem/LinearPost.h"
#include "fem/MatrixAlgebra.h"
#include "fem/Refinement.h"

#include <cmath>

using femtest::entries;
using femtest::ivec;
using femtest::table;
using femtest::unitSquareMesh;
using femtest::vec;

namespace {

const double kPi = std::acos(-1.0);

double sine(double x, double y, double) { return std::sin(kPi * x) * std::sin(kPi * y); }
double sineX(double x, double y, double) { return kPi * std::cos(kPi * x) * std::sin(kPi * y); }
double sineY(double x, double y, double) { return kPi * std::sin(kPi * x) * std::cos(kPi * y); }
// Each second derivative of sine brings a factor -π², so -Δu is 2π² times sine; solving with this
// load and zero boundary values must give sine back.
double sineLoad(double x, double y, double p) { return 2 * kPi * kPi * sine(x, y, p); }
double one(double, double, double) { return 1.0; }
double zero(double, double, double) { return 0.0; }
double plane(double x, double y, double) { return 2 * x + y; }

// The harmonic function with the corner singularity of the L-shaped domain [-1,1]² minus the
// quadrant x > 0, y < 0: r^(2/3) sin(2θ/3), θ from 0 to 3π/2.
double corner(double x, double y, double) {
    // atan2 jumps from π to -π across the negative x axis, which lies inside the domain. Adding 2π
    // to negative angles makes θ continuous there: the point (-1,-1) gets -3π/4 + 2π = 5π/4.
    double theta = std::atan2(y, x);
    if (theta < 0)
        theta += 2 * kPi;
    // The cube root is taken of r², which gives r^(2/3) without a square root. At the origin both
    // factors are 0, so the corner value is exactly 0.
    return std::pow(x * x + y * y, 1.0 / 3.0) * std::sin(2 * theta / 3);
}

// Walks the grid over [-1,1]² and numbers a point only when a kept cell first uses it, so the
// missing quadrant leaves no orphan points. With cellsPerUnit = 4 the grid has 9 x 9 = 81 points;
// 16 cells and 16 points drop out, leaving 96 triangles on 65 points.
fem::MeshPtr lShape(int cellsPerUnit) {
    const int side = 2 * cellsPerUnit + 1;
    const double h = 1.0 / cellsPerUnit;
    std::vector<int> number(std::size_t(side * side), 0);
    std::vector<double> coords;
    std::vector<int> triangles;
    // An entry of 0 means "not numbered yet", which works because the numbers start at 1: after
    // the first two coordinates are pushed, size / 2 is 1.
    auto point = [&](int col, int row) {
        int& n = number[std::size_t(row * side + col)];
        if (n == 0) {
            coords.push_back(-1 + col * h);
            coords.push_back(-1 + row * h);
            n = int(coords.size() / 2);
        }
        return n;
    };
    for (int row = 0; row + 1 < side; ++row)
        for (int col = 0; col + 1 < side; ++col) {
            if (col >= cellsPerUnit && row < cellsPerUnit)
                continue;  // the missing quadrant
            const int a = point(col, row), b = point(col + 1, row), c = point(col, row + 1),
                      d = point(col + 1, row + 1);
            // The cell is cut along its diagonal from a to d, and both halves run
            // counterclockwise.
            for (int k : {a, b, d, a, d, c})
                triangles.push_back(k);
        }
    fem::VectorPtr xy(vecl_new(int(coords.size())));
    std::copy(coords.begin(), coords.end(), xy->data);
    fem::IVectorPtr t(meml_ivector_new(int(triangles.size())));
    std::copy(triangles.begin(), triangles.end(), t->data);
    return fem::MeshPtr(smfl_mesh_new('l', nullptr, xy.get(), t.get()));
}

// The linear-element solution of -Δu = f with u = g on the boundary.
fem::VectorPtr solve(const smfl_mesh* mesh, lfel_function f, lfel_function g) {
    // Assembles into a matrix and vector that the call allocates, so both go into holders before
    // anything else happens. The raw pointers stay usable below because the holders live until the
    // function returns.
    meml_matrix* A = nullptr;
    meml_vector* b = nullptr;
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, f, 0.0, nullptr, mesh, &A, &b);
    fem::MatrixPtr ownedA(A);
    fem::VectorPtr ownedB(b);
    fem::VectorPtr values(vecl_new(mesh->npoints));
    // g is sampled at every point, interior ones included, so that the values are indexed by point
    // number just like the solution.
    for (int k = 0; k < mesh->npoints; ++k)
        values->data[k] = g(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1], 0);
    // The call wants the address of a data pointer; handing over a local copy keeps b->data itself
    // out of its reach.
    double* data = b->data;
    lfel_dirichlet_all(A, &data, values.get(), mesh);
    return fem::VectorPtr(disl_umfpack(A, b));
}

// √Σ_t ∫_t |∇u - ∇u_h|², the H1 seminorm error, by the element gradients.
double h1SeminormError(const smfl_mesh* mesh, const meml_vector* u) {
    // Seven points on the reference triangle: the corners, the edge midpoints and the centroid.
    // The weights add up to 3/40 + 3/15 + 9/40 = 1/2, the area of that triangle, so no further
    // factor for the area is needed.
    static const double xi[7] = {0, 1, 0, 0.5, 0.5, 0, 1.0 / 3}, eta[7] = {0, 0, 1, 0, 0.5, 0.5, 1.0 / 3};
    static const double w[7] = {1.0 / 40, 1.0 / 40, 1.0 / 40, 1.0 / 15, 1.0 / 15, 1.0 / 15, 9.0 / 40};
    double total = 0;
    for (int t = 0; t < mesh->ntriangles; ++t) {
        const int* c = mesh->triangles->data + 3 * t;
        const double* J = mesh->jacobians + 5 * t;
        const double du2 = u->data[c[1] - 1] - u->data[c[0] - 1], du3 = u->data[c[2] - 1] - u->data[c[0] - 1];
        // J[0] to J[3] map reference to mesh coordinates and J[4] is the determinant. The gradient
        // is the inverse transpose of that map applied to the two corner differences; with J = (h,
        // 0, 0, h) it reduces to gx = du2 / h and gy = du3 / h. It is constant on the triangle and
        // therefore computed outside the quadrature loop.
        const double gx = (J[3] * du2 - J[2] * du3) / J[4], gy = (J[0] * du3 - J[1] * du2) / J[4];
        const double x1 = mesh->coords->data[2 * (c[0] - 1)], y1 = mesh->coords->data[2 * (c[0] - 1) + 1];
        for (int q = 0; q < 7; ++q) {
            const double x = x1 + J[0] * xi[q] + J[1] * eta[q], y = y1 + J[2] * xi[q] + J[3] * eta[q];
            const double ex = sineX(x, y, 0) - gx, ey = sineY(x, y, 0) - gy;
            // The absolute value keeps a clockwise triangle, whose determinant is negative, from
            // subtracting its error.
            total += std::fabs(J[4]) * w[q] * (ex * ex + ey * ey);
        }
    }
    return std::sqrt(total);
}

// Switches the library's messages off for the lifetime of the object. The destructor also runs
// when an ASSERT leaves the test early, so later tests start with messages on; it sets 1 outright
// instead of restoring an earlier setting.
struct Quiet {
    Quiet() { meml_init(1e-16, 'n', 0); }
    ~Quiet() { meml_init(1e-16, 'n', 1); }
};

}  // namespace

// A plane lies in the linear element space, so its nodal values reproduce it and the error is
// rounding only. Against the zero vector the function 1 has the error √(∫1) = 1 on the unit
// square.
TEST(ErrorEstimation, ErrorNormsOfKnownFunctions) {
    femtest::SquareMesh square = unitSquareMesh(3);
    const smfl_mesh* m = square.mesh.get();
    fem::VectorPtr p(vecl_new(m->npoints));
    for (int k = 0; k < m->npoints; ++k)
        p->data[k] = plane(m->coords->data[2 * k], m->coords->data[2 * k + 1], 0);
    EXPECT_NEAR(lfel_error_l2(plane, p.get(), m, 0), 0.0, 1e-14);
    EXPECT_NEAR(lfel_error_l2(one, fem::VectorPtr(vecl_new(m->npoints)).get(), m, 0), 1.0, 1e-14);
}

// Halving h divides an error of order p by 2^p, so the log2 of two successive errors reads off p
// directly: 2 for the values, 1 for the element gradients.
TEST(ErrorEstimation, LinearElementsConvergeAtOrdersTwoAndOne) {
    Quiet quiet;
    std::vector<double> l2, h1, recovered;
    for (int cells : {8, 16, 32, 64}) {
        femtest::SquareMesh square = unitSquareMesh(cells);
        fem::VectorPtr u = solve(square.mesh.get(), sineLoad, zero);
        l2.push_back(lfel_error_l2(sine, u.get(), square.mesh.get(), 0));
        h1.push_back(h1SeminormError(square.mesh.get(), u.get()));
        recovered.push_back(lfel_error_h1(sine, sineX, sineY, u.get(), square.mesh.get(), 0));
    }
    for (std::size_t k = 1; k < l2.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        EXPECT_NEAR(std::log2(l2[k - 1] / l2[k]), 2.0, 0.1);
        EXPECT_NEAR(std::log2(h1[k - 1] / h1[k]), 1.0, 0.1);
        // The recovered gradients converge at least as fast as the element gradients.
        EXPECT_GT(std::log2(recovered[k - 1] / recovered[k]), 0.95);
        // Both numbers measure gradient errors on the same mesh, so they can be compared level by
        // level and not just by their rates.
        EXPECT_LT(recovered[k], h1[k]);
    }
}

TEST(ErrorEstimation, AdaptiveLoopConcentratesAtTheReentrantCorner) {
    Quiet quiet;
    fem::MeshPtr mesh = lShape(4);
    std::vector<double> estimates, errors;
    for (int step = 0; step < 6; ++step) {
        // The exact solution is harmonic, so the load is zero and the boundary values alone drive
        // the problem.
        fem::VectorPtr u = solve(mesh.get(), zero, corner);
        std::vector<double> indicator(std::size_t(mesh->npoints));
        double* ind = indicator.data();
        double est = 0;
        // The limit of a fifth of the triangles, 19 of 96 on the first mesh, is meant to bite on
        // every step, which the next assertion checks. A list cut off by the limit starts with the
        // worst triangle, and the check below reads data[0] for that reason.
        fem::IVectorPtr marked(lfel_estimate_mark(u.get(), mesh.get(), 1e-6, 0.0, &est,
                                                  mesh->ntriangles / 5, &ind));
        ASSERT_EQ(marked->count, mesh->ntriangles / 5);
        estimates.push_back(est);
        errors.push_back(lfel_error_l2(corner, u.get(), mesh.get(), 0));
        // The worst triangle touches the corner on every step.
        const int* c = mesh->triangles->data + 3 * marked->data[0];
        // Larger than any distance in the domain, which is at most √2.
        double nearest = 10;
        for (int k = 0; k < 3; ++k)
            nearest = std::min(nearest, std::hypot(mesh->coords->data[2 * (c[k] - 1)],
                                                   mesh->coords->data[2 * (c[k] - 1) + 1]));
        // Exact comparison is possible because the corner is a grid point: -1 + 4 * 0.25 is 0
        // without rounding.
        EXPECT_EQ(nearest, 0.0) << "step " << step;
        // The refined mesh is complete before reset frees the old one. The solution and the marks
        // belong to the old numbering and are computed anew on the next pass.
        mesh.reset(smfl_mesh_refine(mesh.get(), marked.get()));
    }
    for (std::size_t k = 1; k < estimates.size(); ++k) {
        EXPECT_LT(estimates[k], estimates[k - 1]);
        EXPECT_LT(errors[k], errors[k - 1]);
    }
    // The points gather at the corner: over half of them lie within 0.25 of it (5% of the
    // area), and the triangles there are far smaller than those half a unit away.
    int nearPoints = 0;
    for (int k = 0; k < mesh->npoints; ++k)
        nearPoints += std::hypot(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1]) < 0.25;
    // Doubling the count avoids the integer division of npoints / 2.
    EXPECT_GT(2 * nearPoints, mesh->npoints);
    double nearCorner = 10, farAway = 10;
    for (int t = 0; t < mesh->ntriangles; ++t) {
        const int* c = mesh->triangles->data + 3 * t;
        const double x = (mesh->coords->data[2 * (c[0] - 1)] + mesh->coords->data[2 * (c[1] - 1)] +
                          mesh->coords->data[2 * (c[2] - 1)]) / 3;
        const double y = (mesh->coords->data[2 * (c[0] - 1) + 1] + mesh->coords->data[2 * (c[1] - 1) + 1] +
                          mesh->coords->data[2 * (c[2] - 1) + 1]) / 3;
        const double r = std::hypot(x, y);
        if (r < 0.1)
            nearCorner = std::min(nearCorner, mesh->diameters[t]);
        else if (r > 0.5)
            farAway = std::min(farAway, mesh->diameters[t]);
    }
    // Equality holds without a tolerance since both sides come from the same stored diameters; it
    // says that the smallest triangle of the whole mesh has its centroid within 0.1 of the corner.
    EXPECT_EQ(mesh->min_diameter, nearCorner);
    // A factor of 8 is three halvings of the diameter.
    EXPECT_LT(nearCorner * 8, farAway);
}

TEST(ErrorEstimation, MarkingByEstimateMaximumAndRegion) {
    Quiet quiet;
    femtest::SquareMesh square = unitSquareMesh(4);
    const smfl_mesh* m = square.mesh.get();
    std::vector<double> indicator(std::size_t(m->npoints));
    double* ind = indicator.data();
    // A plane is reproduced by every reconstruction: nothing to mark.
    fem::VectorPtr p(vecl_new(m->npoints));
    for (int k = 0; k < m->npoints; ++k)
        p->data[k] = plane(m->coords->data[2 * k], m->coords->data[2 * k + 1], 0);
    EXPECT_EQ(fem::IVectorPtr(lfel_mark_max(p.get(), m, 1e-12, 0, &ind))->count, 0);
    // Starts at 1 so that the check below fails if the call leaves the estimate unwritten.
    double est = 1;
    EXPECT_EQ(fem::IVectorPtr(lfel_estimate_mark(p.get(), m, 1e-3, 0, &est, 100, &ind))->count, 0);
    EXPECT_LT(est, 1e-6);

    // A peak at the centre point 13: marked in triangle order, or the worst first.
    fem::VectorPtr peak(vecl_new(m->npoints));
    // With five points per row, index 12 is row 2, column 2, the point (0.5, 0.5).
    peak->data[12] = 1.0;
    // A limit of 1000 exceeds the 32 triangles of the mesh, so nothing is cut off. The strict
    // comparison below also rules out duplicates.
    fem::IVectorPtr all(lfel_estimate_mark(peak.get(), m, 1e-3, 0, &est, 1000, &ind));
    ASSERT_GT(all->count, 2);
    for (int k = 1; k < all->count; ++k)
        EXPECT_LT(all->data[k - 1], all->data[k]);
    fem::IVectorPtr two(lfel_estimate_mark(peak.get(), m, 1e-3, 0, &est, 2, &ind));
    ASSERT_EQ(two->count, 2);
    fem::IVectorPtr byMax(lfel_mark_max(peak.get(), m, 1e-12, 0, &ind));
    ASSERT_GT(byMax->count, 0);
    for (int t : entries(byMax.get())) {  // every marked triangle touches the peak or its ring
        const int* c = m->triangles->data + 3 * t;
        double distance = 10;
        for (int k = 0; k < 3; ++k)
            distance = std::min(distance, std::hypot(m->coords->data[2 * (c[k] - 1)] - 0.5,
                                                     m->coords->data[2 * (c[k] - 1) + 1] - 0.5));
        // The bound is the diagonal of one grid cell, the distance from the centre to the farthest
        // points of its surrounding ring; the 1e-12 absorbs rounding.
        EXPECT_LE(distance, 0.25 * std::sqrt(2.0) + 1e-12);
    }

    // The centre is a mesh point but no triangle's centroid, and a disc of radius 0 selects
    // nothing.
    EXPECT_EQ(fem::IVectorPtr(lfel_triangles_in_disc(0.5, 0.5, 0.0, m))->count, 0);
    // Triangle 0 has its centroid at (1/6, 1/12) (in units of a quarter): a rectangle with that
    // edge does not take it.
    const double cx = 0.25 * 2 / 3, cy = 0.25 / 3;
    // Triangle 1, the other half of the same cell, has its centroid mirrored at (1/12, 1/6), so
    // its y lies above the rectangle and it stays out.
    EXPECT_EQ(entries(fem::IVectorPtr(lfel_triangles_in_rect(0, 0, cx + 1e-9, cy + 1e-9, m)).get()),
              (std::vector<int>{0}));
    EXPECT_EQ(fem::IVectorPtr(lfel_triangles_in_rect(0, 0, cx, cy + 1e-9, m))->count, 0);
    // The nearest other centroid is about 0.118 away, well outside the radius of 0.05.
    EXPECT_EQ(entries(fem::IVectorPtr(lfel_triangles_in_disc(cx, cy, 0.05, m)).get()),
              (std::vector<int>{0}));
}

TEST(ErrorEstimation, InterpolationMatrixFollowsTheRefinementsConvention) {
    // The refined single triangle with its corner triangles listed first.
    fem::MeshPtr coarse(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    // Uniform refinement adds the edge midpoints: 4 between 1 and 2, 5 between 1 and 3, 6 between
    // 2 and 3.
    fem::MeshPtr refined(smfl_mesh_refine_all(coarse.get()));
    fem::MeshPtr fine(smfl_mesh_new('l', nullptr, refined->coords,
                                    ivec({1, 4, 5, 2, 4, 6, 3, 5, 6, 4, 5, 6}).get()));
    fem::MatrixPtr I(lfel_interpolation_matrix(coarse.get(), fine.get()));
    EXPECT_EQ(I->type, unsigned(MEML_CS));
    ASSERT_EQ(I->rows, 3);
    ASSERT_EQ(I->cols, 6);
    EXPECT_EQ(table(I.get()), table(refined->interpolation));
    // Rows stand for coarse points and columns for fine ones, so the transposed product carries
    // coarse values to the fine mesh. Corners keep theirs and midpoints take the mean: (1+3)/2 =
    // 2, (1+5)/2 = 3, (3+5)/2 = 4.
    fem::VectorPtr v(meml_matrix_transposed_vector_mul(I.get(), vec({1, 3, 5}).get()));
    EXPECT_EQ(entries(v.get()), (std::vector<double>{1, 3, 5, 2, 3, 4}));
}
