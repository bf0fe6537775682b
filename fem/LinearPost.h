// Operations around a linear-element solve: integrals of nodal functions, boundary conditions,
// reconstructed derivatives at the points and a streamline stabilisation of the reaction term.
//
// Nodal functions hold entry k - 1 for point k.  Arguments of type double** are the address of
// the caller's array, written (or read) in place.  Boundary neighbours of a boundary point are
// the (up to two) boundary points joined to it by boundary edges, in edge order.  New vectors belong to the caller.
#pragma once

#include "fem/LinearElements.h"
#include "fem/Matrix.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

// ∫ of the linear interpolant of u (0.0 for a mesh without triangles), and of |u|.
double lfel_integral(const meml_vector* u, const smfl_mesh* mesh);
double lfel_integral_abs(const meml_vector* u, const smfl_mesh* mesh);
// Shifts f by a constant so that ∫ f + ∮ g = 0 (g may be null: ∫ f = 0).
void lfel_neumann_compatibility(meml_vector* f, double** g, const smfl_mesh* mesh);
// Adds the Neumann load ∮ g φ_i into *b.
void lfel_assemb_neumann(double** b, double** g, const smfl_mesh* mesh);
// Identity rows and columns at every boundary point and b = value there.  value times the
// cleared columns is first taken over to the right side (when b is given), so the other rows
// keep their solution.
void lfel_dirichlet_const(meml_matrix* A, double** b, double value, const smfl_mesh* mesh);
// Identity rows (columns stay) and b = values at the flagged boundary points; A and b may be
// null.
void lfel_dirichlet(meml_matrix* A, double** b, const meml_ivector* flags,
                    const meml_vector* values, const smfl_mesh* mesh);
void lfel_dirichlet_all(meml_matrix* A, double** b, const meml_vector* values,
                        const smfl_mesh* mesh);
// New flags of npoints entries: 1 where |f(x, y, p)| is below the tolerance setting.
meml_ivector* lfel_zero_set_flags(const smfl_mesh* mesh, lfel_function f, double p);
// Per point the mean of the element gradients of its triangles / the Z2 recovery (a linear
// fit over the centroids where more than four triangles meet).  A degenerate triangle throws
// fem::Error.
void lfel_grad(const meml_vector* u, const smfl_mesh* mesh, double** gx, double** gy);
void lfel_grad_z2(const meml_vector* u, const smfl_mesh* mesh, double** gx, double** gy);
// New vector of the distinct values of v, ascending (v is sorted in place).
meml_ivector* lfel_ivector_unique(meml_ivector* v);
// New list of the points within two edges of point P (1-based), ascending, without P.
meml_ivector* lfel_point_patch(int P, const smfl_mesh* mesh);
// Least-squares Taylor fit at point P over its patch (the first `limit` patch points, or all
// for -1): plain, and weighted by direction and distance.
void lfel_fit(double** u, const smfl_mesh* mesh, int P, int limit, double* u_xx, double* u_yy,
              double* u_xy, double* u_x, double* u_y);
void lfel_fit_weighted(const meml_vector* u, const smfl_mesh* mesh, int P, int limit,
                       double* u_xx, double* u_yy, double* u_xy, double* u_x, double* u_y);
// Per point the weighted fit's u_x, u_y (vectors of npoints entries) / all five derivatives.
void lfel_grad_lsq(const meml_vector* u, const smfl_mesh* mesh, meml_vector* gx, meml_vector* gy);
void lfel_derivatives_lsq(const meml_vector* u, const smfl_mesh* mesh, double** u_x, double** u_y,
                          double** u_xy, double** u_xx, double** u_yy);
// Adds δ_T r ∫ φ_j (c·∇φ_i), integrated by parts, on the triangles where the larger velocity
// magnitude dominates the diffusion.  Returns 0; 1 after a message (nothing added) for
// velocities of different or unfit counts.
int lfel_add_steamline_tearms(double eps, const meml_vector* c1, const meml_vector* c2, double r,
                              const smfl_mesh* mesh, meml_matrix* A);
