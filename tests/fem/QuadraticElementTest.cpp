/*
 * Checks quadratic triangle elements: assembly, coefficient conversion, boundary values,
 * convergence and derivative recovery. Functions appear in two forms: nodal values, as
 * qfel_interpolate gives them, and hierarchical coefficients, which solve returns and evaluate
 * reads. Both hold the points first and then one entry per edge midpoint, and they differ just in
 * the midpoint entries, so passing one form for the other goes unnoticed by the types. The
 * convergence check chains solve and errors over finer and finer meshes; the others compare
 * library calls with functions whose exact results are known.
 */
#include "FemTestSupport.h"

#include "fem/DirectSolvers.h"
#include "fem/LinearElements.h"
#include "fem/MatrixAlgebra.h"
#include "fem/QuadraticElements.h"

#include <cmath>

using femtest::entries;
using femtest::ivec;
using femtest::table;
using femtest::vec;

namespace {

const double kPi = std::acos(-1.0);

double sine(double x, double y, double) { return std::sin(kPi * x) * std::sin(kPi * y); }
double sineX(double x, double y) { return kPi * std::cos(kPi * x) * std::sin(kPi * y); }
double sineY(double x, double y) { return kPi * std::sin(kPi * x) * std::cos(kPi * y); }
// Minus the Laplacian of sine: each second derivative brings a factor -π², so the load is 2π²
// times the function, which itself vanishes on the boundary of the unit square.
double sineLoad(double x, double y, double p) { return 2 * kPi * kPi * sine(x, y, p); }
double one(double, double, double) { return 1.0; }
double zero(double, double, double) { return 0.0; }
double xOnly(double x, double, double) { return x; }
double xSquared(double x, double, double) { return x * x; }

// The unit square of `cells` x `cells` squares, each cut along its rising diagonal, as a
// quadratic mesh.
fem::MeshPtr quadraticSquare(int cells) {
    femtest::SquareMesh linear = femtest::unitSquareMesh(cells);
    return fem::MeshPtr(smfl_mesh_new('q', nullptr, linear.mesh->coords, linear.mesh->triangles));
}

fem::MeshPtr referenceTriangle() {
    return fem::MeshPtr(smfl_mesh_new('q', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
}

// Value and gradient of the quadratic with hierarchical coefficients a on triangle t at the
// reference point (xi, eta).
void evaluate(const smfl_mesh* m, const meml_vector* a, int t, double xi, double eta, double* u,
              double* ux, double* uy) {
    const int* c = m->triangles->data + 3 * t;
    const int* e = m->triangle_edges_ordered[t];
    // Vertex numbers are 1-based and edge numbers 0-based, so just the vertices are shifted. The
    // edges must come in the order 1-2, 2-3, 3-1 to match phi[3] to phi[5].
    const int nodes[6] = {c[0] - 1, c[1] - 1, c[2] - 1, m->npoints + e[0], m->npoints + e[1], m->npoints + e[2]};
    const double l1 = 1 - xi - eta, l2 = xi, l3 = eta;
    // An edge function is 0 at the vertices and 1 at its own midpoint, where the two vertex
    // functions of that edge are 1/2 each. A midpoint coefficient is therefore the value there
    // minus the mean of the end values: x² on an edge from x = 0 to x = 1 gives 0.25 - 0.5 =
    // -0.25.
    const double phi[6] = {l1, l2, l3, 4 * l1 * l2, 4 * l2 * l3, 4 * l3 * l1};
    const double dxi[6] = {-1, 1, 0, 4 * (1 - 2 * xi - eta), 4 * eta, -4 * eta};
    const double deta[6] = {-1, 0, 1, -4 * xi, 4 * xi, 4 * (1 - xi - 2 * eta)};
    // Five numbers per triangle: the matrix of the map from reference to real coordinates, row by
    // row, then its determinant. The gradient below applies the inverse transpose of that matrix,
    // so it needs J[4] with its sign.
    const double* J = m->jacobians + 5 * t;
    *u = *ux = *uy = 0;
    for (int j = 0; j < 6; ++j) {
        const double v = a->data[nodes[j]];
        *u += v * phi[j];
        *ux += v * (J[3] * dxi[j] - J[2] * deta[j]) / J[4];
        *uy += v * (-J[1] * dxi[j] + J[0] * deta[j]) / J[4];
    }
}

// L2 and H1-seminorm errors against sin(πx) sin(πy) with a six-point rule of degree 4 (its
// points avoid the nodes, where the errors nearly vanish).
void errors(const smfl_mesh* m, const meml_vector* a, double* l2, double* h1) {
    const double pa = 0.445948490915965, pb = 0.091576213509771;
    // The undivided weights, three of each, add up to 1; halving fits them to the area 1/2 of the
    // reference triangle.
    const double wa = 0.223381589678011 / 2, wb = 0.109951743655322 / 2;
    const double xi[6] = {pa, 1 - 2 * pa, pa, pb, 1 - 2 * pb, pb};
    const double eta[6] = {pa, pa, 1 - 2 * pa, pb, pb, 1 - 2 * pb};
    const double w[6] = {wa, wa, wa, wb, wb, wb};
    double s0 = 0, s1 = 0;
    for (int t = 0; t < m->ntriangles; ++t) {
        const double* J = m->jacobians + 5 * t;
        const int p1 = m->triangles->data[3 * t] - 1;
        for (int q = 0; q < 6; ++q) {
            double u = 0, ux = 0, uy = 0;
            evaluate(m, a, t, xi[q], eta[q], &u, &ux, &uy);
            const double x = m->coords->data[2 * p1] + J[0] * xi[q] + J[1] * eta[q];
            const double y = m->coords->data[2 * p1 + 1] + J[2] * xi[q] + J[3] * eta[q];
            // The absolute value lets a clockwise triangle, whose determinant is negative, still
            // add a positive area.
            s0 += std::fabs(J[4]) * w[q] * std::pow(sine(x, y, 0) - u, 2);
            s1 += std::fabs(J[4]) * w[q] * (std::pow(sineX(x, y) - ux, 2) + std::pow(sineY(x, y) - uy, 2));
        }
    }
    *l2 = std::sqrt(s0);
    *h1 = std::sqrt(s1);
}

// Hierarchical coefficients of the solution of -Δu = f, u = g on the boundary.
fem::VectorPtr solve(const smfl_mesh* m, lfel_function f, double boundaryValue) {
    const int n = m->npoints + m->nmidpoints;
    fem::MatrixPtr S(meml_matrix_new(MEML_SMATRIX, n, n));
    EXPECT_EQ(qfel_assemb_diffusion(1.0, S.get(), m), 0);
    fem::MatrixPtr A(meml_matrix_convert(MEML_CS, S.get()));
    fem::VectorPtr b(qfel_assemb_right_side_function(f, 0, m));
    double* data = b->data;
    // The boundary values go in after both assemblies and before the solve. Without them the
    // matrix is singular, because a constant has no gradient and is mapped to 0.
    qfel_dirichlet_const(A.get(), &data, boundaryValue, m);
    return fem::VectorPtr(disl_umfpack(A.get(), b.get()));
}

}  // namespace

TEST(QuadraticElements, ReferenceTriangleTablesAndConversions) {
    fem::MeshPtr m = referenceTriangle();
    fem::MatrixPtr K(meml_matrix_new(MEML_DENSE, 6, 6));
    EXPECT_EQ(qfel_assemb_diffusion(1.0, K.get(), m.get()), 0);
    // In the hierarchical basis the vertex block is the stiffness of the linear element. With
    // gradients (-1,-1), (1,0), (0,1) and area 1/2, entry (0,1) is -1 · 1/2 = -0.5.
    const std::vector<double> linear = {1, -0.5, -0.5, -0.5, 0.5, 0, -0.5, 0, 0.5};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(meml_matrix_element_get(K.get(), i, j), linear[std::size_t(3 * i + j)], 1e-15);
    // Constants are in the kernel of the stiffness; the mass matrix integrates to the area.
    fem::VectorPtr ones = vec({1, 1, 1, 0, 0, 0});
    fem::VectorPtr Ku(meml_matrix_vector_mul(K.get(), ones.get()));
    EXPECT_LT(meml_vector_norm_inf(Ku.get()), 1e-15);
    fem::MatrixPtr M(meml_matrix_new(MEML_CS, 6, 6));
    EXPECT_EQ(qfel_assemb_reaction(1.0, M.get(), m.get()), 0);
    fem::VectorPtr Mu(meml_matrix_vector_mul(M.get(), ones.get()));
    double total = 0;
    for (int k = 0; k < 6; ++k)
        total += Mu->data[k] * ones->data[k];
    EXPECT_NEAR(total, 0.5, 1e-15);
    // Six nodes need six rows; with five the call has to return 1 and complain on stderr.
    fem::MatrixPtr small(meml_matrix_new(MEML_CS, 5, 6));
    EXPECT_EQ(femtest::stderrOf([&] { EXPECT_EQ(qfel_assemb_diffusion(1.0, small.get(), m.get()), 1); }),
              "qfel_assemb_diffusion : The size of the matrix is not big enough so store the data!\n");

    fem::MeshPtr square = quadraticSquare(3);
    fem::VectorPtr v(qfel_interpolate(square.get(), sine, 0));
    // The inner temporary lives until the end of the full expression, so its raw pointer is still
    // valid while qfel_to_nodal reads it.
    fem::VectorPtr back(qfel_to_nodal(fem::VectorPtr(qfel_to_hierarchical(v.get(), square.get())).get(), square.get()));
    for (int k = 0; k < v->count; ++k)
        EXPECT_NEAR(back->data[k], v->data[k], 1e-15);
    EXPECT_NEAR(qfel_integral(fem::VectorPtr(qfel_interpolate(square.get(), one, 0)).get(), square.get()), 1.0, 1e-14);
    // A quadratic is integrated exactly: ∫ x² = 1/3.
    EXPECT_NEAR(qfel_integral(fem::VectorPtr(qfel_interpolate(square.get(), xSquared, 0)).get(), square.get()),
                1.0 / 3, 1e-14);
    // At a midpoint a linear function takes the mean of the two end values; for the function x
    // that is the midpoint's own x coordinate.
    fem::VectorPtr lx(vecl_new(square->npoints));
    for (int k = 0; k < square->npoints; ++k)
        lx->data[k] = square->coords->data[2 * k];
    fem::VectorPtr fromLinear(qfel_from_linear(lx.get(), square.get()));
    for (int e = 0; e < square->nmidpoints; ++e)
        EXPECT_DOUBLE_EQ(fromLinear->data[square->npoints + e], square->midpoints->data[2 * e]);
    // The mass matrix times the interpolant of 1 is the load of 1.
    fem::VectorPtr onesH(qfel_to_hierarchical(fem::VectorPtr(qfel_interpolate(square.get(), one, 0)).get(), square.get()));
    fem::VectorPtr massLoad(qfel_assemb_right_side(onesH.get(), square.get()));
    fem::VectorPtr functionLoad(qfel_assemb_right_side_function(one, 0, square.get()));
    for (int k = 0; k < massLoad->count; ++k)
        EXPECT_NEAR(massLoad->data[k], functionLoad->data[k], 1e-15);
}

TEST(QuadraticElements, ConvergeAtOrdersThreeAndTwo) {
    std::vector<double> l2, h1;
    for (int cells : {4, 8, 16, 32}) {
        fem::MeshPtr m = quadraticSquare(cells);
        fem::VectorPtr a = solve(m.get(), sineLoad, 0.0);
        double e0 = 0, e1 = 0;
        errors(m.get(), a.get(), &e0, &e1);
        l2.push_back(e0);
        h1.push_back(e1);
    }
    // Each mesh halves the edge length, so log2 of the ratio of successive errors is the observed
    // order: a drop by 8 gives 3, a drop by 4 gives 2. The tolerance of 0.15 admits factors from
    // about 7.2 to 8.9.
    for (std::size_t k = 1; k < l2.size(); ++k) {
        SCOPED_TRACE("step " + std::to_string(k));
        EXPECT_NEAR(std::log2(l2[k - 1] / l2[k]), 3.0, 0.15);
        EXPECT_NEAR(std::log2(h1[k - 1] / h1[k]), 2.0, 0.1);
    }
}

TEST(QuadraticElements, DirichletValuesAndPartialFlags) {
    // A constant boundary value gives that constant: its midpoint coefficients are 0.
    fem::MeshPtr m = quadraticSquare(4);
    fem::VectorPtr a = solve(m.get(), zero, 1.5);
    fem::VectorPtr nodal(qfel_to_nodal(a.get(), m.get()));
    for (int k = 0; k < nodal->count; ++k)
        EXPECT_NEAR(nodal->data[k], 1.5, 1e-13) << "node " << k;

    // Flags on the left side only (x = 0): the midpoints of its edges follow, no other.
    const int n = m->npoints + m->nmidpoints;
    fem::IVectorPtr flags(meml_ivector_new(m->npoints));
    for (int k = 0; k < m->npoints; ++k)
        flags->data[k] = m->coords->data[2 * k] == 0.0;
    fem::VectorPtr values(qfel_interpolate(m.get(), xSquared, 0));
    fem::VectorPtr b(vecl_new(n));
    double* data = b->data;
    // Nothing is assembled into A, so a 1 on its diagonal shows that qfel_dirichlet made that node
    // a boundary node.
    fem::MatrixPtr A(meml_matrix_new(MEML_CS, n, n));
    qfel_dirichlet(A.get(), &data, flags.get(), values.get(), m.get());
    for (int node = 0; node < n; ++node) {
        double x = 0;
        bool onLeftSide = false;
        if (node < m->npoints) {
            onLeftSide = flags->data[node] == 1;
        } else {
            const int e = node - m->npoints;
            x = m->midpoints->data[2 * e];
            onLeftSide = x == 0.0 && m->edge_triangles[e][1] == -1;
        }
        EXPECT_EQ(meml_matrix_element_get(A.get(), node, node), onLeftSide ? 1.0 : 0.0) << "node " << node;
    }
    // The values of x² on the left side: 0 at the points and 0 as midpoint coefficient.
    EXPECT_EQ(meml_vector_norm_inf(b.get()), 0.0);
}

TEST(QuadraticElements, GradientsAndFits) {
    fem::MeshPtr m = referenceTriangle();
    fem::VectorPtr u(qfel_interpolate(m.get(), xSquared, 0));
    fem::VectorPtr gx(vecl_new(6));
    std::vector<double> gy(6);
    double* py = gy.data();
    // x² lies in the quadratic space, so its gradient comes out exactly at vertices and midpoints
    // alike. The x part goes into a vector, the y part through a pointer to a plain array of the
    // same length.
    qfel_grad(u.get(), m.get(), gx.get(), &py);
    for (int node = 0; node < 6; ++node) {
        const double x = node < 3 ? m->coords->data[2 * node] : m->midpoints->data[2 * (node - 3)];
        EXPECT_NEAR(gx->data[node], 2 * x, 1e-14) << "node " << node;
        EXPECT_NEAR(gy[std::size_t(node)], 0.0, 1e-14);
    }

    fem::MeshPtr square = quadraticSquare(4);
    fem::VectorPtr q(qfel_interpolate(square.get(), xSquared, 0));
    const int centre = 12;  // point 13 = (0.5, 0.5): six triangles, 18 patch nodes
    // The patch leaves out the centre itself: six neighbouring points, six midpoints on the edges
    // to them and six on the outer edges make 18.
    fem::IVectorPtr patch(qfel_node_patch(square.get(), centre));
    EXPECT_EQ(patch->count, 18);
    EXPECT_EQ(fem::VectorPtr(qfel_fit(centre, patch.get(), square.get(), q.get()))->count, 9);
    double xx = 0, xy = 0, yy = 0, x = 0, y = 0;
    // Second derivatives come first in this argument list, while qfel_derivatives_lsq below starts
    // with the first derivatives. For x² at x = 0.5 the values are 2 and 2 · 0.5 = 1.
    qfel_derivatives_at(q.get(), square.get(), centre, &xx, &xy, &yy, &x, &y);
    EXPECT_NEAR(xx, 2.0, 1e-10);
    EXPECT_NEAR(x, 1.0, 1e-10);
    EXPECT_NEAR(xy, 0.0, 1e-10);
    // A boundary midpoint has one triangle: five other nodes, five coefficients.
    const int boundaryMidpoint = square->npoints + square->boundary_edges[0];
    fem::IVectorPtr small(qfel_node_patch(square.get(), boundaryMidpoint));
    EXPECT_EQ(small->count, 5);
    EXPECT_EQ(fem::VectorPtr(qfel_fit(boundaryMidpoint, small.get(), square.get(), q.get()))->count, 5);

    fem::VectorPtr lin(qfel_interpolate(square.get(), xOnly, 0));
    std::vector<double> all[5];
    double* out[5];
    for (int k = 0; k < 5; ++k) {
        // 7.0 is none of the expected results, so an entry left unwritten in a compared array
        // fails.
        all[k].assign(std::size_t(lin->count), 7.0);
        out[k] = all[k].data();
    }
    // meml_init takes no object, so it changes state shared with later code; the second call sets
    // the last argument to 1 for whatever runs next. GoogleTest allows one stdout capture at a
    // time, so this one must be ended by GetCapturedStdout.
    meml_init(1e-16, 'n', 0);
    testing::internal::CaptureStdout();
    qfel_derivatives_lsq(lin.get(), square.get(), &out[0], &out[1], &out[2], &out[3], &out[4]);
    testing::internal::GetCapturedStdout();
    meml_init(1e-16, 'n', 1);
    for (std::size_t k = 0; k < all[0].size(); ++k) {
        EXPECT_NEAR(all[0][k], 1.0, 1e-9) << "node " << k;  // u_x
        EXPECT_NEAR(all[1][k], 0.0, 1e-9);                  // u_y
        EXPECT_NEAR(all[2][k], 0.0, 1e-8);                  // u_xx
    }
}
