/*
 * Solves A x = b on a hierarchy of refined meshes by repeated V-cycles, and evaluates nodal
 * functions on such meshes. multigrid_iterate runs multigrid_vcycle on a copy of x and takes the
 * copy over only if the residual fell. A cycle smooths with multigrid_solver, calls itself one
 * level down for a correction and ends in a direct solve. Point lookup finds a triangle that holds
 * the point, by scanning one mesh or descending through children, and evaluates the plane over it.
 */
#include "fem/Multigrid.h"

#include "fem/DirectSolvers.h"
#include "fem/Failure.h"
#include "fem/Holders.h"
#include "fem/MatrixAlgebra.h"

#include <cblas.h>
#include <cmath>
#include <cstdio>

using fem::detail::fail;
using fem::detail::message;

namespace {

double residualNorm(const meml_matrix* A, const meml_vector* b, const meml_vector* x) {
    fem::VectorPtr Ax(meml_matrix_vector_mul(A, x));
    double sum = 0.0;
    for (int i = 0; i < Ax->count; ++i) {
        const double d = Ax->data[i] - b->data[i];
        sum += d * d;
    }
    return std::sqrt(sum);
}

// xi and eta are the weights of corners 2 and 3, found by applying the inverse Jacobian to the
// offset from corner 1, whose own weight is the remainder. The tolerance admits points that
// rounding pushes just over a side. With corners (0,0), (2,0), (0,2) the point (0.5,1) has xi =
// 0.25, eta = 0.5 and remainder 0.25.
bool holds(const smfl_mesh* mesh, int t, double x, double y) {
    const double* inv = mesh->inverse_jacobians + 5 * t;
    const int p1 = mesh->triangles->data[3 * t];
    const double dx = x - mesh->coords->data[2 * (p1 - 1)];
    const double dy = y - mesh->coords->data[2 * (p1 - 1) + 1];
    const double xi = (inv[0] * dx + inv[1] * dy) * inv[4];
    const double eta = (inv[3] * dy + inv[2] * dx) * inv[4];
    const double tol = meml_settings_get()->tolerance;
    return tol + xi >= 0 && tol + eta >= 0 && tol + (1 - xi - eta) >= 0;
}

// The plane through the triangle's three corner points (x, y, z) at (x, y).
double valueIn(const meml_vector* z, const smfl_mesh* mesh, int t, double x, double y) {
    const int* c = mesh->triangles->data + 3 * t;
    const double* J = mesh->jacobians + 5 * t;
    const double z1 = z->data[c[0] - 1];
    // a and b are two sides of the triangle lifted to its values, and n is their normal; n ·
    // (point - corner 1) = 0 is solved for z. Corners (0,0), (2,0), (0,2) with values 1, 3, 5 give
    // n = (-4,-8,4), and at (0.5,1) the result is (4 + 2 + 8) / 4 = 3.5.
    double a[3] = {J[0], J[2], z->data[c[1] - 1] - z1};
    double b[3] = {J[1], J[3], z->data[c[2] - 1] - z1};
    double n[3];
    meml_vector va{a, 3}, vb{b, 3}, vn{n, 3};
    multigrid_cross3(&va, &vb, &vn);
    const double x1 = mesh->coords->data[2 * (c[0] - 1)], y1 = mesh->coords->data[2 * (c[0] - 1) + 1];
    return (n[0] * x1 + n[1] * y1 + n[2] * z1 - n[0] * x - n[1] * y) / n[2];
}

}  // namespace

void multigrid_solver(const meml_vector* b, const meml_matrix* A, meml_vector* x) {
    if (A->type != MEML_CS)
        fail("multigrid_solver: The smoothing sweep needs a compressed-row matrix!\n");
    const csml_matrix* cs = static_cast<const csml_matrix*>(A->storage);
    const int n = cs->rows;
    if (b->count < n || x->count < n || cs->cols < n)
        fail("multigrid_solver: Matrix and vector dimension must agree!\n");
    // Backward order: when row i is reached, x below i still holds the old values and x above
    // i the new ones, so the sweep runs in place.
    for (int i = n - 1; i >= 0; --i) {
        // For rows (4, 1) and (1, 3), b = (1, 2) and x = 0, row 1 gives 2/3 and row 0 already uses
        // it: (1 - 2/3) / 4 = 1/12.
        double lower = 0.0;
        for (int k = cs->row_start[i]; k < cs->row_start[i + 1]; ++k)
            if (cs->col_index[k] < i)
                lower += cs->values[k] * x->data[cs->col_index[k]];
        double t = b->data[i] - lower, d = 0.0;
        for (int k = cs->row_start[i]; k < cs->row_start[i + 1]; ++k) {
            const int j = cs->col_index[k];
            if (j > i)
                t -= cs->values[k] * x->data[j];
            else if (j == i)
                d = cs->values[k];
        }
        // d is still 0 when the row stores no diagonal entry or a zero one. The rows after i have
        // already been changed in x by then.
        if (d == 0.0)
            fail("multigrid_solver: Row %d has no diagonal element!\n", i);
        x->data[i] = t / d;
    }
}

void multigrid_vcycle(const meml_vector* b, meml_matrix* const* A, meml_vector* x,
                      smfl_mesh* const* M, int level, int coarse, int pre, int post) {
    if (level <= coarse)
        fail("multigrid_vcycle: The level %d is not above the coarsest level %d!\n", level, coarse);
    const meml_matrix* I = M[level]->interpolation;
    if (!I)
        fail("multigrid_vcycle: The mesh of level %d was not made by refinement!\n", level);
    for (int k = 0; k < pre; ++k)
        multigrid_solver(b, A[level], x);
    // d becomes b - A x, the error the first sweeps left. Its restriction is the right-hand side
    // for the coarse correction e, not for x itself.
    fem::VectorPtr d(meml_matrix_vector_mul(A[level], x));
    for (int i = 0; i < d->count; ++i)
        d->data[i] = b->data[i] - d->data[i];
    fem::VectorPtr rc(meml_matrix_vector_mul(I, d.get()));
    d.reset();
    fem::VectorPtr e;
    // With level 2 and coarse 0, level 2 recurses to level 1, which solves with A[0]. The mesh of
    // the coarsest level therefore needs no interpolation.
    if (level == coarse + 1) {
        e.reset(disl_umfpack(A[coarse], rc.get()));
        if (!e)
            fail("multigrid_vcycle: The coarsest level could not be solved!\n");
    } else {
        e.reset(vecl_new(rc->count));
        multigrid_vcycle(rc.get(), A, e.get(), M, level - 1, coarse, pre, post);
    }
    fem::VectorPtr correction(meml_matrix_transposed_vector_mul(I, e.get()));
    cblas_daxpy(x->count, 1.0, correction->data, 1, x->data, 1);
    for (int k = 0; k < post; ++k)
        multigrid_solver(b, A[level], x);
}

double multigrid_iterate(meml_matrix* const* A, const meml_vector* b, meml_vector* x,
                         smfl_mesh* const* M, int level, int coarse, int pre, int post, double tol,
                         int maxit) {
    const bool verbose = meml_settings_get()->verbose != 0;
    double previous = residualNorm(A[level], b, x);
    if (verbose)
        std::printf("ML : r%d = %e \n", 0, previous);
    if (previous <= tol || !std::isfinite(previous) || maxit <= 0)
        return previous;
    double r = previous;
    for (int i = 1;; ++i) {
        // The cycle works on a copy, so neither a rejected cycle nor a throw inside it changes x.
        fem::VectorPtr y(vecl_new(x->count));
        cblas_dcopy(x->count, x->data, 1, y->data, 1);
        multigrid_vcycle(b, A, y.get(), M, level, coarse, pre, post);
        r = residualNorm(A[level], b, y.get());
        if (verbose)
            std::printf("ML : r%d = %e \n", i, r);
        // Written as a negation so that a NaN residual counts as no improvement; an equal one ends
        // the loop too. Residuals 1, 0.1, 0.2 leave x at the iterate with 0.1, but 0.2 is
        // returned.
        if (!(r < previous)) {
            std::printf("Multigrid divergiert bei %e nach %d Schritten \n", r, i);
            std::printf("liefere N\344herung mit %e \n", previous);
            return r;
        }
        cblas_dcopy(x->count, y->data, 1, x->data, 1);
        if (!(tol < r) || i >= maxit)
            return r;
        previous = r;
    }
}

double multigrid_mesh_value(const meml_vector* z, const smfl_mesh* mesh, double x, double y) {
    for (int t = 0; t < mesh->ntriangles; ++t)
        if (holds(mesh, t, x, y))
            return valueIn(z, mesh, t, x, y);
    message("Can't look up the point (%e,%e) in the mesh.\n", x, y);
    return 0.0;
}

int multigrid_tree_descend(int* level, smfl_mesh* const* M, double x, double y, int* triangle) {
    for (;;) {
        const smfl_mesh* mesh = M[*level];
        if (!mesh->children)
            return 1;
        bool found = false;
        // Entries are triangle numbers in the next finer mesh, and negative ones are skipped. A
        // mesh with children therefore requires a valid M[*level + 1].
        for (int child : mesh->children[*triangle]) {
            if (child >= 0 && holds(M[*level + 1], child, x, y)) {
                *triangle = child;
                ++*level;
                found = true;
                break;
            }
        }
        if (!found)
            return 0;
    }
}

double multigrid_tree_value(const meml_vector* z, smfl_mesh* const* M, double x, double y) {
    bool held = false;
    double value = 0.0;
    // More than one coarse triangle can hold a point on a shared side. The first whose descent
    // reaches a mesh without children decides; failing that, the value from the last partial
    // descent is returned.
    for (int t = 0; t < M[0]->ntriangles; ++t) {
        if (!holds(M[0], t, x, y))
            continue;
        int level = 0, triangle = t;
        const int reached = multigrid_tree_descend(&level, M, x, y, &triangle);
        value = valueIn(z, M[level], triangle, x, y);
        held = true;
        if (reached == 1)
            return value;
    }
    if (!held)
        fail("tree: Can't look up the point (%e,%e) in the mesh.\n", x, y);
    return value;
}

void multigrid_cross3(const meml_vector* a, const meml_vector* b, meml_vector* out) {
    const double* u = a->data;
    const double* v = b->data;
    // All three results are computed before the first write, so out may be the same vector as a or
    // b.
    const double r0 = u[1] * v[2] - u[2] * v[1];
    const double r1 = u[2] * v[0] - u[0] * v[2];
    const double r2 = u[0] * v[1] - u[1] * v[0];
    out->data[0] = r0;
    out->data[1] = r1;
    out->data[2] = r2;
}

void multigrid_nodal_values(meml_vector* v, const smfl_mesh* mesh, multigrid_function f, double p) {
    if (v->count < mesh->npoints)
        fail("multigrid_nodal_values: The vector needs %d entries!\n", mesh->npoints);
    for (int i = 0; i < mesh->npoints; ++i)
        v->data[i] = f(mesh->coords->data[2 * i], mesh->coords->data[2 * i + 1], p);
}

meml_vector* multigrid_nodal_values_new(const smfl_mesh* mesh, multigrid_function f, double p) {
    // The holder keeps ownership until release, so a throw while the values are filled in does not
    // leak the vector.
    fem::VectorPtr v(vecl_new(mesh->npoints));
    multigrid_nodal_values(v.get(), mesh, f, p);
    return v.release();
}

void multigrid_normal_derivative(meml_vector* const* g, smfl_mesh* mesh, meml_vector* out) {
    if (out->count < mesh->npoints)
        fail("multigrid_normal_derivative: The vector needs %d entries!\n", mesh->npoints);
    if (!mesh->boundary_normals)
        smfl_mesh_boundary_normals(mesh);
    for (int k = 0; k < mesh->nboundary_edges; ++k) {
        const int e = mesh->boundary_edges[k];
        const double* n = mesh->boundary_normals[k]->data;
        for (int end : mesh->edges[e]) {
            const double* gradient = g[end - 1]->data;
            out->data[end - 1] += n[0] * gradient[0] + n[1] * gradient[1];
        }
    }
    // Where two boundary edges meet, halving gives the mean of their contributions: normals (0,-1)
    // and (-1,0) with gradient (2,4) add -4 and -2, which makes -3. Whatever out held before the
    // call is halved as well.
    for (int i = 0; i < out->count; ++i)
        out->data[i] *= 0.5;
}

meml_vector* multigrid_normal_derivative_new(meml_vector* const* g, smfl_mesh* mesh) {
    fem::VectorPtr out(vecl_new(mesh->npoints));
    multigrid_normal_derivative(g, mesh, out.get());
    return out.release();
}
