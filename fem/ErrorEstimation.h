// Error measurement, estimation and marking for linear elements, and the interpolation matrix
// between a mesh and its split into four.
//
// Triangle lists are new integer vectors of 0-based triangle numbers, owned by the caller.
// A degenerate triangle throws fem::Error ("Error in lfel_grad: div with zero!\n").
#pragma once

#include "fem/LinearElements.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

// √(Σ_t |det_t| Σ_q w_q (f - u_h)²) over the seven-point rule: the L2 error of u's interpolant.
double lfel_error_l2(lfel_function f, const meml_vector* u, const smfl_mesh* mesh, double p);
// √(e_u² + e_x² + e_y²) with e_x, e_y the L2 errors of the least-squares gradients against
// fx and fy.
double lfel_error_h1(lfel_function f, lfel_function fx, lfel_function fy, const meml_vector* u,
                     const smfl_mesh* mesh, double p);
// Gradient-recovery estimate: *est the global estimate, (*ind)[i] the per-point indicator; the
// result lists the triangles whose local estimate exceeds area·tol²/|Ω| and whose diameter
// exceeds hmin, in triangle order, or the nmax largest, largest first, when there are more.
meml_ivector* lfel_estimate_mark(const meml_vector* u, const smfl_mesh* mesh, double tol,
                                 double hmin, double* est, int nmax, double** ind);
// Marks the triangles whose score (summed point indicators above tol) is above half the
// largest score, largest first; empty when every score is 0.
meml_ivector* lfel_mark_max(const meml_vector* u, const smfl_mesh* mesh, double tol, double hmin,
                            double** ind);
// Triangles whose centroid lies strictly inside the circle / the rectangle, ascending.
meml_ivector* lfel_triangles_in_disc(double x0, double y0, double radius, const smfl_mesh* mesh);
meml_ivector* lfel_triangles_in_rect(double xmin, double ymin, double xmax, double ymax,
                                     const smfl_mesh* mesh);
// The interpolation matrix from `coarse` to `fine`, where fine splits every coarse triangle
// into four and lists the corner triangles first (three quarters of its triangles), each with
// its coarse corner first.  New CS matrix in the library's convention (Refinement.h): coarse
// points as rows, fine points as columns; its transpose maps coarse nodal values to fine ones.
meml_matrix* lfel_interpolation_matrix(const smfl_mesh* coarse, const smfl_mesh* fine);
