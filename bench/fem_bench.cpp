// Linear-element Laplace problem -Δu = 2π² sin(πx) sin(πy), u = 0 on the edges of the unit
// square, on structured meshes of about 10^4 and 10^5 points: times for building the mesh,
// assembling the system (S-Matrix, conversion to compressed rows, Dirichlet rows) and solving
// it with UMFPACK, each the median of three runs.
//
// Then the same problem on hierarchies of uniformly refined meshes of about 10^5 and 10^6
// points, solved by multigrid V-cycles (two backward Gauss-Seidel sweeps before and after,
// UMFPACK on the coarsest mesh, from zero to a residual 1e-10 of the first) and, at 10^5, by
// UMFPACK on the same finest matrix; each solve timed alone (median of three), with its
// largest nodal error against sin(πx) sin(πy).
//
// Last, an adaptive loop on the L-shaped domain [-1,1]² minus (0,1]×[-1,0) with the corner
// solution r^(2/3) sin(2θ/3): solve, estimate, mark the worst fifth, refine, interpolate the
// solution to the new mesh as a start value, solve again.  Prints one figure per line.
#include "fem/DirectSolvers.h"
#include "fem/ErrorEstimation.h"
#include "fem/Holders.h"
#include "fem/LinearElements.h"
#include "fem/LinearPost.h"
#include "fem/MatrixAlgebra.h"
#include "fem/Mesh.h"
#include "fem/Multigrid.h"
#include "fem/Refinement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The arc cosine of -1 gives pi to double precision without relying on the non-standard M_PI
// macro.
const double kPi = std::acos(-1.0);

// Right-hand side belonging to sin(πx) sin(πy): each second derivative brings a factor -π², and
// two of them with the sign turned give 2π² times the solution, about 19.74 at the centre. The
// third argument is there for the callback signature and has no influence.
double source(double x, double y, double) {
    return 2 * kPi * kPi * std::sin(kPi * x) * std::sin(kPi * y);
}

// Input arrays for a mesh: x and y interleaved per point, and three 1-based point numbers per
// triangle. The holders own both arrays.
struct Square {
    fem::VectorPtr coords;
    fem::IVectorPtr triangles;
    std::vector<int> boundary;  // 1-based
};

// Points are numbered row by row from the bottom left. With 99 cells a side this makes 100 x 100 =
// 10000 points and 2 * 99 * 99 = 19602 triangles.
Square square(int cells) {
    const int side = cells + 1;
    Square s{fem::VectorPtr(vecl_new(2 * side * side)),
             fem::IVectorPtr(meml_ivector_new(6 * cells * cells)), {}};
    for (int row = 0; row < side; ++row)
        for (int col = 0; col < side; ++col) {
            // k counts from 0 and indexes the coordinates; the point number stored in triangles
            // and boundary is k + 1.
            const int k = row * side + col;
            s.coords->data[2 * k] = double(col) / cells;
            s.coords->data[2 * k + 1] = double(row) / cells;
            // One test for all four edges, so a corner point is entered once, not twice; 99 cells
            // give 396 boundary points.
            if (row == 0 || col == 0 || row == cells || col == cells)
                s.boundary.push_back(k + 1);
        }
    int t = 0;
    for (int row = 0; row < cells; ++row)
        for (int col = 0; col < cells; ++col) {
            // Lower left, lower right, upper left and upper right of the cell. With cells = 2 the
            // first cell has a=1, b=2, c=4, d=5 and yields (1,2,5) and (1,5,4): both
            // counter-clockwise, sharing the diagonal a-d.
            const int a = row * side + col + 1, b = a + 1, c = a + side, d = c + 1;
            for (int corner : {a, b, d, a, d, c})
                s.triangles->data[t++] = corner;
        }
    return s;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with an
// even count the upper of the two middle values is returned.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Repeats mesh, assembly and solve from the same point arrays three times, so each phase has its
// own three samples. If a solve yields nothing, a failure line replaces all figures of this size.
void run(const char* label, int cells) {
    const Square s = square(cells);
    std::vector<double> meshMs, assemblyMs, solveMs;
    double maxError = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        auto start = std::chrono::steady_clock::now();
        fem::MeshPtr mesh(smfl_mesh_new('l', nullptr, s.coords.get(), s.triangles.get()));
        meshMs.push_back(msSince(start));

        start = std::chrono::steady_clock::now();
        meml_matrix* A = nullptr;
        meml_vector* b = nullptr;
        lfel_assemb_system(1.0, nullptr, nullptr, 0.0, source, 0.0, nullptr, mesh.get(), &A, &b);
        // The assembler hands both objects back through its output pointers; the holders take them
        // at once so that every way out of the loop body, the early return included, releases
        // them.
        fem::MatrixPtr ownedA(A);
        fem::VectorPtr ownedB(b);
        // Turns each boundary equation into u = 0: an identity row with a zero right-hand side.
        // The columns stay as they are, which does no harm because they multiply values that are
        // zero. Point numbers are 1-based, rows 0-based.
        for (int p : s.boundary) {
            meml_matrix_row_set_eye(A, p - 1);
            b->data[p - 1] = 0.0;
        }
        assemblyMs.push_back(msSince(start));

        start = std::chrono::steady_clock::now();
        fem::VectorPtr u(disl_umfpack(A, b));
        solveMs.push_back(msSince(start));
        if (!u) {
            std::printf("%s_failed: 1 flag\n", label);
            return;
        }
        // Started afresh in each repeat, so the printed error is that of the last solution.
        maxError = 0;
        for (int k = 0; k < mesh->npoints; ++k) {
            const double x = s.coords->data[2 * k], y = s.coords->data[2 * k + 1];
            maxError = std::max(maxError, std::fabs(u->data[k] - std::sin(kPi * x) * std::sin(kPi * y)));
        }
    }
    const int points = (cells + 1) * (cells + 1);
    std::printf("points_%s: %d points\n", label, points);
    std::printf("mesh_%s: %.1f ms\n", label, median(meshMs));
    std::printf("assembly_%s: %.1f ms\n", label, median(assemblyMs));
    std::printf("solve_%s: %.1f ms\n", label, median(solveMs));
    // A sum of the three medians, which need not equal the time of any single repeat.
    std::printf("total_%s: %.1f ms\n", label, median(meshMs) + median(assemblyMs) + median(solveMs));
    std::printf("nodal_error_%s: %.2e max\n", label, maxError);
}

// ---- Multigrid against UMFPACK ----

double exact(double x, double y) { return std::sin(kPi * x) * std::sin(kPi * y); }

double nodalError(const smfl_mesh* mesh, const meml_vector* u) {
    double worst = 0;
    for (int k = 0; k < mesh->npoints; ++k)
        worst = std::max(worst, std::fabs(u->data[k] - exact(mesh->coords->data[2 * k],
                                                            mesh->coords->data[2 * k + 1])));
    return worst;
}

// The Laplace system of one level, boundary rows and columns made identity rows.
void laplaceSystem(const smfl_mesh* mesh, fem::MatrixPtr* A, fem::VectorPtr* b) {
    // Each call allocates a new matrix and load; the resets at the end pass them to the caller's
    // holders and free whatever those held before.
    meml_matrix* matrix = nullptr;
    meml_vector* load = nullptr;
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, source, 0.0, nullptr, mesh, &matrix, &load);
    double* data = load->data;
    lfel_dirichlet_const(matrix, &data, 0.0, mesh);
    A->reset(matrix);
    b->reset(load);
}

// Level 0 is the coarsest mesh and the last level the finest. Each refinement halves the cells, so
// 5 cells refined 6 times give 320 a side, hence 321 x 321 = 103041 points.
void multigrid(const char* label, int coarseCells, int refinements, bool withUmfpack) {
    auto start = std::chrono::steady_clock::now();
    std::vector<fem::MeshPtr> meshes;
    {
        Square s = square(coarseCells);
        meshes.emplace_back(smfl_mesh_new('l', nullptr, s.coords.get(), s.triangles.get()));
    }
    for (int l = 0; l < refinements; ++l)
        meshes.emplace_back(smfl_mesh_refine_all(meshes.back().get()));
    const double refineMs = msSince(start);
    start = std::chrono::steady_clock::now();
    std::vector<fem::MatrixPtr> matrices(meshes.size());
    fem::VectorPtr b;
    // Every level needs its own matrix, but b is replaced on each turn. The loop must run from
    // coarse to fine so that the load left at the end belongs to the finest mesh.
    for (std::size_t l = 0; l < meshes.size(); ++l)
        laplaceSystem(meshes[l].get(), &matrices[l], &b);
    const double assemblyMs = msSince(start);
    // Plain pointer arrays for the solver's interface. They own nothing, so meshes and matrices
    // must outlive them.
    std::vector<smfl_mesh*> M;
    std::vector<meml_matrix*> A;
    for (std::size_t l = 0; l < meshes.size(); ++l) {
        M.push_back(meshes[l].get());
        A.push_back(matrices[l].get());
    }
    const int top = refinements;
    const smfl_mesh* finest = M.back();

    std::vector<double> times;
    fem::VectorPtr x;
    double residual = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        // A new vector for each repeat; otherwise the second solve would start from the finished
        // solution and measure almost nothing.
        x.reset(vecl_new(finest->npoints));
        fem::VectorPtr Ax(meml_matrix_vector_mul(A[std::size_t(top)], x.get()));
        fem::VectorPtr r0(meml_vector_sub(b.get(), Ax.get()));
        // The stopping limit is relative: a first residual of 5 would give 5e-10. It is worked out
        // before the clock starts, so the timing covers the iteration alone.
        const double tol = 1e-10 * meml_vector_norm_2(r0.get());
        start = std::chrono::steady_clock::now();
        residual = multigrid_iterate(A.data(), b.get(), x.get(), M.data(), top, 0, 2, 2, tol, 50);
        times.push_back(msSince(start));
    }
    std::printf("multigrid_points_%s: %d points\n", label, finest->npoints);
    std::printf("multigrid_levels_%s: %d levels\n", label, refinements + 1);
    std::printf("multigrid_setup_refine_%s: %.1f ms\n", label, refineMs);
    std::printf("multigrid_setup_assembly_%s: %.1f ms\n", label, assemblyMs);
    std::printf("multigrid_%s: %.1f ms\n", label, median(times));
    std::printf("multigrid_residual_%s: %.2e norm\n", label, residual);
    std::printf("multigrid_nodal_error_%s: %.2e max\n", label, nodalError(finest, x.get()));
    if (!withUmfpack)
        return;
    // Emptied first, or the median would mix multigrid times with those of the direct solver.
    times.clear();
    fem::VectorPtr u;
    for (int repeat = 0; repeat < 3; ++repeat) {
        start = std::chrono::steady_clock::now();
        u.reset(disl_umfpack(A[std::size_t(top)], b.get()));
        times.push_back(msSince(start));
    }
    std::printf("umfpack_%s: %.1f ms\n", label, median(times));
    std::printf("umfpack_nodal_error_%s: %.2e max\n", label, nodalError(finest, u.get()));
}

// ---- Adaptive loop ----

double corner(double x, double y, double) {
    // atan2 answers between -π and π, while the domain spans angles 0 to 3π/2, so negative angles
    // are moved up one turn. At (0,-1), -π/2 becomes 3π/2 and the sine of 2θ/3 = π is zero, as it
    // is along the other edge of the corner, θ = 0.
    double theta = std::atan2(y, x);
    if (theta < 0)
        theta += 2 * kPi;
    // The cube root of r² is r^(2/3), which saves a square root.
    return std::pow(x * x + y * y, 1.0 / 3.0) * std::sin(2 * theta / 3);
}

// The corner solution is harmonic, so its right-hand side vanishes and the boundary values alone
// drive the problem.
double zero(double, double, double) { return 0.0; }

fem::MeshPtr lShape(int cellsPerUnit) {
    const int side = 2 * cellsPerUnit + 1;
    // With 8 cells per unit h is exact in binary, and the edges at the corner land exactly on 0.
    // corner() depends on this: for positive x, a y rounded just below zero would get an angle
    // near 2π and a value far from 0.
    const double h = 1.0 / cellsPerUnit;
    std::vector<int> number(std::size_t(side) * std::size_t(side), 0);
    std::vector<double> coords;
    std::vector<int> triangles;
    // Numbers a grid point when a triangle first asks for it, 0 meaning not yet numbered. Grid
    // points inside the removed quadrant are never asked for, so the mesh gets no unconnected
    // points: with 8 cells per unit, 289 - 64 = 225 remain.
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
            // Leaves out the cells right of and below the origin; of 16 x 16 cells 192 stay,
            // making 384 triangles.
            if (col >= cellsPerUnit && row < cellsPerUnit)
                continue;
            const int a = point(col, row), b = point(col + 1, row), c = point(col, row + 1),
                      d = point(col + 1, row + 1);
            for (int k : {a, b, d, a, d, c})
                triangles.push_back(k);
        }
    fem::VectorPtr xy(vecl_new(int(coords.size())));
    std::copy(coords.begin(), coords.end(), xy->data);
    fem::IVectorPtr t(meml_ivector_new(int(triangles.size())));
    std::copy(triangles.begin(), triangles.end(), t->data);
    return fem::MeshPtr(smfl_mesh_new('l', nullptr, xy.get(), t.get()));
}

fem::VectorPtr solveCorner(const smfl_mesh* mesh) {
    meml_matrix* A = nullptr;
    meml_vector* b = nullptr;
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, zero, 0.0, nullptr, mesh, &A, &b);
    fem::MatrixPtr ownedA(A);
    fem::VectorPtr ownedB(b);
    // The exact solution sampled at each mesh point, indexed like the unknowns, from which the
    // Dirichlet step takes its values.
    fem::VectorPtr values(vecl_new(mesh->npoints));
    for (int k = 0; k < mesh->npoints; ++k)
        values->data[k] = corner(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1], 0);
    double* data = b->data;
    lfel_dirichlet_all(A, &data, values.get(), mesh);
    return fem::VectorPtr(disl_umfpack(A, b));
}

// Holds one mesh and the solution belonging to it, and replaces both at the end of each step. A
// run of 8 steps therefore makes 9 solves.
void adaptive(int steps) {
    const auto start = std::chrono::steady_clock::now();
    fem::MeshPtr mesh = lShape(8);
    fem::VectorPtr u = solveCorner(mesh.get());
    double firstEstimate = 0, lastEstimate = 0, firstError = 0, startChange = 0;
    for (int step = 0; step < steps; ++step) {
        std::vector<double> indicator(std::size_t(mesh->npoints));
        double* ind = indicator.data();
        double est = 0;
        // The count is an integer division: the first mesh with 384 triangles asks for 76. The
        // estimate comes back through est.
        fem::IVectorPtr marked(lfel_estimate_mark(u.get(), mesh.get(), 1e-6, 0.0, &est,
                                                  mesh->ntriangles / 5, &ind));
        if (step == 0) {
            firstEstimate = est;
            firstError = lfel_error_l2(corner, u.get(), mesh.get(), 0);
        }
        // Belongs to the mesh before this step's refinement, so the last estimate printed is one
        // mesh behind the last L2 error, which is taken on the final mesh.
        lastEstimate = est;
        fem::MeshPtr fine(smfl_mesh_refine(mesh.get(), marked.get()));
        // The refined mesh carries the interpolation with a row per old point and a column per new
        // one, hence the transposed product. It needs the old u, so it must come before u is
        // replaced.
        fem::VectorPtr interpolated(meml_matrix_transposed_vector_mul(fine->interpolation, u.get()));
        // A direct solve that takes no start value; the interpolated vector serves only to measure
        // how far the new solution moved from it.
        fem::VectorPtr solved = solveCorner(fine.get());
        fem::VectorPtr change(meml_vector_sub(solved.get(), interpolated.get()));
        startChange = meml_vector_norm_inf(change.get());
        // Solution and mesh change together, since u is indexed by the points of mesh.
        u = std::move(solved);
        mesh = std::move(fine);
    }
    const double r = 0.05;
    int near = 0;
    for (int k = 0; k < mesh->npoints; ++k)
        near += std::hypot(mesh->coords->data[2 * k], mesh->coords->data[2 * k + 1]) < r;
    std::printf("adaptive_steps: %d steps\n", steps);
    std::printf("adaptive_points: %d points\n", mesh->npoints);
    std::printf("adaptive_points_near_corner: %.1f %%\n", 100.0 * near / mesh->npoints);
    std::printf("adaptive_min_diameter: %.2e length\n", mesh->min_diameter);
    std::printf("adaptive_estimate_first: %.3e estimate\n", firstEstimate);
    std::printf("adaptive_estimate_last: %.3e estimate\n", lastEstimate);
    std::printf("adaptive_l2_error_first: %.3e norm\n", firstError);
    std::printf("adaptive_l2_error_last: %.3e norm\n", lfel_error_l2(corner, u.get(), mesh.get(), 0));
    std::printf("adaptive_start_value_change: %.2e max\n", startChange);
    std::printf("adaptive_total: %.1f ms\n", msSince(start));
}

}  // namespace

int main() {
    meml_init(1e-16, 'n', 0);
    std::printf("# timed: wall clock of each named phase alone, median of three runs\n");
    run("1e4", 99);   // 100 x 100 points
    run("1e5", 315);  // 316 x 316 points
    multigrid("1e5", 5, 6, true);    // 321 x 321 points
    multigrid("1e6", 4, 8, false);   // 1025 x 1025 points
    adaptive(8);
    return 0;
}
