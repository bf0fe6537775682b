/*
 * Tests the multigrid solver on a chain of refined unit squares whose exact solution is known,
 * along with its smoothing sweep, point lookup and normal derivative. Hierarchy builds the meshes
 * from coarse to fine, assembles one system per level and hands the solver plain pointer arrays in
 * which index 0 is the coarsest level. The solver tests measure the residual themselves with
 * residual() and compare it before and after the cycles. Lookups use a linear function, which
 * linear elements reproduce up to rounding, so their tolerances can be tight.
 */
#include "FemTestSupport.h"

#include "fem/LinearElements.h"
#include "fem/MatrixAlgebra.h"
#include "fem/Multigrid.h"
#include "fem/Refinement.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

using femtest::entries;
using femtest::expectFemError;
using femtest::ivec;
using femtest::stderrOf;
using femtest::vec;

namespace {

const double kPi = std::acos(-1.0);

// With u = sin(pi x) sin(pi y), minus the Laplacian of u is 2 pi^2 u, which is this function. As u
// is zero on the edge of the unit square, it fits the zero boundary values set in Hierarchy; the
// third argument is not used.
double source(double x, double y, double) {
    return 2 * kPi * kPi * std::sin(kPi * x) * std::sin(kPi * y);
}

double plane(double x, double y, double) { return 3 * x - 2 * y + 0.5; }

// A hierarchy of uniformly refined unit squares with the Laplace system on every level
// (boundary rows and columns made identity rows, zero on the right side).
struct Hierarchy {
    std::vector<fem::MeshPtr> meshes;
    std::vector<fem::MatrixPtr> matrices;
    fem::VectorPtr b;  // of the finest level
    // M and A are plain pointers to what meshes and matrices own, in the same order, so they are
    // valid only as long as the Hierarchy exists.
    std::vector<smfl_mesh*> M;
    std::vector<meml_matrix*> A;

    explicit Hierarchy(int levels, int cells = 2) {
        meshes.push_back(std::move(femtest::unitSquareMesh(cells).mesh));
        // Each level is refined from the one before it, so the order of the vector is the order of
        // refinement.
        for (int l = 1; l < levels; ++l)
            meshes.emplace_back(smfl_mesh_refine_all(meshes.back().get()));
        for (const fem::MeshPtr& mesh : meshes) {
            // This local A hides the member of the same name inside the loop. The member array is
            // filled after the loop from matrices.
            meml_matrix* A = nullptr;
            meml_vector* load = nullptr;
            lfel_assemb_system(1.0, nullptr, nullptr, 0.0, source, 0.0, nullptr, mesh.get(), &A, &load);
            for (int k = 0; k < mesh->boundary_points->count; ++k) {
                const int p = mesh->boundary_points->data[k] - 1;
                // The identity row turns the equation into x[p] = 0. Clearing the column as well
                // keeps the matrix symmetric, and needs no correction of the other loads because
                // the boundary value is zero.
                meml_matrix_row_set_eye(A, p);
                meml_matrix_col_set_eye(A, p);
                load->data[p] = 0.0;
            }
            matrices.emplace_back(A);
            // Each pass releases the load of the previous level, which leaves the one of the
            // finest mesh at the end.
            b.reset(load);
        }
        for (auto& m : meshes)
            M.push_back(m.get());
        for (auto& a : matrices)
            A.push_back(a.get());
    }
    int finest() const { return int(M.size()) - 1; }
};

// Changes the last meml_init argument to 0 for the lifetime of the object and to 1 afterwards. As
// the destructor does the second call, it also happens when an assertion leaves the test early.
struct Quiet {
    Quiet() { meml_init(1e-16, 'n', 0); }
    ~Quiet() { meml_init(1e-16, 'n', 1); }
};

// Computes the 2-norm of b - A x from scratch, independently of the figure the solver returns.
double residual(const meml_matrix* A, const meml_vector* b, const meml_vector* x) {
    fem::VectorPtr Ax(meml_matrix_vector_mul(A, x));
    fem::VectorPtr r(meml_vector_sub(b, Ax.get()));
    return meml_vector_norm_2(r.get());
}

}  // namespace

// Runs six cycles on hierarchies of three to six levels and compares the mean reduction per cycle.
// The point of multigrid is that this factor does not grow towards 1 as the mesh gets finer.
TEST(Multigrid, VCycleReducesTheResidualIndependentlyOfTheLevels) {
    Quiet quiet;
    std::vector<double> factors;
    for (int levels = 3; levels <= 6; ++levels) {
        Hierarchy h(levels);
        const int top = h.finest();
        fem::VectorPtr x(vecl_new(h.M[top]->npoints));
        double before = residual(h.A[top], h.b.get(), x.get());
        double product = 1.0;
        const int cycles = 6;
        for (int c = 0; c < cycles; ++c) {
            // multigrid_vcycle takes b before the matrices, while multigrid_iterate takes the
            // matrices first. The levels run from top, the finest, down to 0.
            multigrid_vcycle(h.b.get(), h.A.data(), x.get(), h.M.data(), top, 0, 2, 2);
            const double after = residual(h.A[top], h.b.get(), x.get());
            product *= after / before;
            before = after;
        }
        // The ratios telescope to last residual over first, so the sixth root is the geometric
        // mean per cycle. A total reduction of 1e-6, for example, would give 0.1.
        factors.push_back(std::pow(product, 1.0 / cycles));
        // The solution is the nodal interpolant up to the discretisation error.
        double worst = 0;
        for (int k = 0; k < h.M[top]->npoints; ++k) {
            const double px = h.M[top]->coords->data[2 * k], py = h.M[top]->coords->data[2 * k + 1];
            worst = std::max(worst, std::fabs(x->data[k] - std::sin(kPi * px) * std::sin(kPi * py)));
        }
        EXPECT_LT(worst, 0.1) << levels << " levels";
    }
    // Entry k belongs to k + 3 levels, so factors[3] in the final check is the run with six.
    for (std::size_t k = 0; k < factors.size(); ++k) {
        SCOPED_TRACE("levels " + std::to_string(k + 3) + ", factor " + std::to_string(factors[k]));
        // Bounded by one figure for every depth (0.06 to 0.11 measured; 0.12 at 8 levels)...
        EXPECT_LT(factors[k], 0.15);
    }
    // ... and levelling off: the sixth level changes the factor by less than a tenth.
    EXPECT_LT(factors[3], 1.1 * factors[2]);
}

// Covers the three ways the iteration ends: by cycle count, by tolerance and by a residual that is
// not finite.
TEST(Multigrid, IterateStopsAtTheToleranceTheCycleCountOrANonFiniteResidual) {
    Hierarchy h(4);
    const int top = h.finest();
    fem::VectorPtr x(vecl_new(h.M[top]->npoints));
    testing::internal::CaptureStdout();
    // With no cycles allowed the call reports the starting residual, returns it and leaves x at
    // zero. Quiet is created after this step because the printed line is what is being checked.
    const double r0 = multigrid_iterate(h.A.data(), h.b.get(), x.get(), h.M.data(), top, 0, 1, 1, 1e-9, 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "ML : r0 = %e \n", r0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(meml_vector_norm_inf(x.get()), 0.0);

    Quiet quiet;
    const double r = multigrid_iterate(h.A.data(), h.b.get(), x.get(), h.M.data(), top, 0, 1, 1, 1e-9, 100);
    EXPECT_LE(r, 1e-9);
    // The returned figure has to be the residual of the x handed back, not that of the cycle
    // before.
    EXPECT_NEAR(residual(h.A[top], h.b.get(), x.get()), r, 1e-15);

    // A residual of 2^60 is finite: the cycles run.
    fem::VectorPtr big(vecl_scale(std::ldexp(1.0, 60), h.b.get()));
    fem::VectorPtr y(vecl_new(x->count));
    const double start = residual(h.A[top], big.get(), y.get());
    ASSERT_GT(start, std::ldexp(1.0, 53));
    // A tolerance of 0 leaves the count of 3 as the practical limit. A hundredfold reduction in
    // three cycles asks for a mean factor of about 0.215 or better.
    EXPECT_LT(multigrid_iterate(h.A.data(), big.get(), y.get(), h.M.data(), top, 0, 1, 1, 0, 3), start * 1e-2);
    // A NaN is not: it returns at once.
    big->data[big->count / 2] = std::numeric_limits<double>::quiet_NaN();
    fem::VectorPtr z(vecl_new(x->count));
    // One NaN in b spreads into the norm. It has to be tested with isnan because a NaN compares
    // unequal even to itself; the zero vector checked next shows that no cycle ran.
    EXPECT_TRUE(std::isnan(multigrid_iterate(h.A.data(), big.get(), z.get(), h.M.data(), top, 0, 1, 1, 0, 3)));
    EXPECT_EQ(meml_vector_norm_inf(z.get()), 0.0);
}

TEST(Multigrid, SmoothingSweepRefusesWhatItCannotDivideBy) {
    // Element (1, 1) is zero, and the sweep divides by the diagonal. The message counts rows from
    // 0.
    fem::MatrixPtr A(meml_matrix_new_from_array(MEML_CS, 2, 2, std::vector<double>{2, 1, 1, 0}.data()));
    fem::VectorPtr x = vec({0, 0});
    expectFemError([&] { multigrid_solver(vec({1, 1}).get(), A.get(), x.get()); },
                   "multigrid_solver: Row 1 has no diagonal element!\n");
    fem::MatrixPtr D(meml_matrix_new_eye(MEML_DENSE, 2, 2));
    expectFemError([&] { multigrid_solver(vec({1, 1}).get(), D.get(), x.get()); },
                   "multigrid_solver: The smoothing sweep needs a compressed-row matrix!\n");
    // One backward sweep on an upper triangle solves it.
    fem::MatrixPtr U(meml_matrix_new_from_array(MEML_CS, 2, 2, std::vector<double>{2, 1, 0, 4}.data()));
    // Going from the last row up, x1 = 8 / 4 = 2 and then x0 = (4 - 1 * 2) / 2 = 1. A forward
    // sweep from zero would take x0 = 4 / 2 = 2 before x1 was known.
    multigrid_solver(vec({4, 8}).get(), U.get(), x.get());
    EXPECT_EQ(entries(x.get()), (std::vector<double>{1, 2}));
}

// Looks up 300 points in two ways, by searching the finest mesh and by descending from the coarse
// triangles, and compares both with the exact plane. The fixed seed makes a failure repeatable.
TEST(Multigrid, PointLookupFindsTheTriangleOfRandomPoints) {
    Hierarchy h(4);
    fem::VectorPtr z(multigrid_nodal_values_new(h.M.back(), plane, 0));
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coordinate(0.0, 1.0);
    for (int k = 0; k < 300; ++k) {
        const double x = coordinate(random), y = coordinate(random);
        EXPECT_NEAR(multigrid_mesh_value(z.get(), h.M.back(), x, y), plane(x, y, 0), 1e-13);
        // z holds values of the finest mesh, so the descent has to end on that level for the
        // result to fit.
        EXPECT_NEAR(multigrid_tree_value(z.get(), h.M.data(), x, y), plane(x, y, 0), 1e-13);
        // Some coarse triangle leads down to a finest triangle around the point.
        bool reached = false;
        for (int t = 0; t < h.M[0]->ntriangles && !reached; ++t) {
            int level = 0, triangle = t;
            // level and triangle go in as the coarse start and come back as the place reached. A
            // result other than 1, or a level still at 0, means this coarse triangle did not lead
            // down to the point.
            if (multigrid_tree_descend(&level, h.M.data(), x, y, &triangle) != 1 || level == 0)
                continue;
            reached = true;
            EXPECT_EQ(level, h.finest());
            const int* c = h.M[level]->triangles->data + 3 * triangle;
            // The limits start at the opposite ends of the unit square, so the first corner
            // already tightens them. A point inside the triangle must lie in this box of its
            // corners.
            double lo[2] = {1, 1}, hi[2] = {0, 0};
            for (int i = 0; i < 3; ++i)
                for (int a = 0; a < 2; ++a) {
                    lo[a] = std::min(lo[a], h.M[level]->coords->data[2 * (c[i] - 1) + a]);
                    hi[a] = std::max(hi[a], h.M[level]->coords->data[2 * (c[i] - 1) + a]);
                }
            EXPECT_TRUE(lo[0] <= x && x <= hi[0] && lo[1] <= y && y <= hi[1]);
        }
        EXPECT_TRUE(reached);
    }
    // Corners give their own nodal value; a point outside gives 0.0 with the message.
    fem::VectorPtr coarse(multigrid_nodal_values_new(h.M[0], plane, 0));
    EXPECT_EQ(multigrid_mesh_value(coarse.get(), h.M[0], 1, 1), plane(1, 1, 0));
    double outside = 1;
    EXPECT_EQ(stderrOf([&] { outside = multigrid_mesh_value(z.get(), h.M[0], 2, 0.5); }),
              "Can't look up the point (2.000000e+00,5.000000e-01) in the mesh.\n");
    EXPECT_EQ(outside, 0.0);
    // The tree lookup raises an error for a point outside, where the plain mesh lookup prints its
    // message and returns 0.0.
    expectFemError([&] { multigrid_tree_value(z.get(), h.M.data(), -1, 0.5); },
                   "tree: Can't look up the point (-1.000000e+00,5.000000e-01) in the mesh.\n");
}

TEST(Multigrid, CrossProductAndNormalDerivative) {
    fem::VectorPtr out(vecl_new(3));
    multigrid_cross3(vec({1, 0, 0}).get(), vec({0, 1, 0}).get(), out.get());
    EXPECT_EQ(entries(out.get()), (std::vector<double>{0, 0, 1}));

    fem::MeshPtr square(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                      ivec({1, 2, 3, 2, 4, 3}).get()));
    std::vector<fem::VectorPtr> gradients;
    std::vector<meml_vector*> g;
    // gradients owns the four vectors while g is the pointer array the function expects, indexed
    // by point.
    for (int k = 0; k < 4; ++k) {
        gradients.push_back(vec({1, 0}));
        g.push_back(gradients.back().get());
    }
    fem::VectorPtr d(multigrid_normal_derivative_new(g.data(), square.get()));
    // Each corner of the square touches two boundary edges, and the values fit the plain mean of
    // their normals: at point 1, (-1,0) and (0,-1) give (-0.5,-0.5), whose product with the
    // gradient (1,0) is -0.5. Scaling that mean to unit length would give about -0.707.
    EXPECT_EQ(entries(d.get()), (std::vector<double>{-0.5, 0.5, -0.5, 0.5}));
}
