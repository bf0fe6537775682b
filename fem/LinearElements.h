// Linear-element assembly of  -eps Δu + (c1, c2)·∇u + r u = f  on a triangle mesh: one unknown
// per mesh point, element contributions added triangle by triangle straight into a matrix of
// any storage type, and streamline diffusion on the triangles where convection dominates.
//
// Coefficient vectors (eps, r, c1, c2) say their layout by their count: 1 (constant),
// ntriangles (per triangle) or npoints (per point; a triangle uses its corners' mean).
// Diffusion and reaction try 1, then ntriangles, then npoints; convection and the streamline
// terms try npoints, then ntriangles, then the first entry.
// New vectors belong to the caller; matrices grow by adds, nothing is stored per element.
#pragma once

#include "fem/Matrix.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

// A right-side function f(x, y, p); p is passed through from the caller.
using lfel_function = double (*)(double x, double y, double p);

// Assembles the whole system into a working S-Matrix and converts it into *A (a new CS matrix;
// *A is not written when eps = 0, r = 0 and c1 is absent), and *b = the loads of f and of
// f_nodal with their streamline terms (a new vector).  c1, f, f_nodal, A and b may be null.
void lfel_assemb_system(double eps, const meml_vector* c1, const meml_vector* c2, double r,
                        lfel_function f, double p, const meml_vector* f_nodal,
                        const smfl_mesh* mesh, meml_matrix** A, meml_vector** b);

// Adds eps_T ∫ ∇φ_j·∇φ_i into A.  0, or 1 after a message (nothing added) for a coefficient of
// the wrong count or a matrix smaller than npoints.
int lfel_assemb_diffusion(const meml_vector* eps, meml_matrix* A, const smfl_mesh* mesh);
int lfel_assemb_diffusion_const(double eps, meml_matrix* A, const smfl_mesh* mesh);
// Adds r_T ∫ φ_j φ_i into A.  0, or 1 after a message, as the diffusion.
int lfel_assemb_reaction(const meml_vector* r, meml_matrix* A, const smfl_mesh* mesh);
int lfel_assemb_reaction_const(double r, meml_matrix* A, const smfl_mesh* mesh);
// Adds ∫ φ_i (c·∇φ_j) into A.  Velocities of different or unfit counts, or a matrix smaller
// than npoints: a message and nothing added.
void lfel_assemb_convection(const meml_vector* c1, const meml_vector* c2, meml_matrix* A,
                            const smfl_mesh* mesh);
// Adds δ_T ∫ (c·∇φ_i)(c·∇φ_j) on convection-dominated triangles; failures as the convection.
void lfel_add_convection_streamline_term(double eps, const meml_vector* c1, const meml_vector* c2,
                                         meml_matrix* A, const smfl_mesh* mesh);
// Adds δ_T r ∫ φ_j (c·∇φ_i) on convection-dominated triangles.  Velocities of different or
// unfit counts, or a matrix smaller than npoints, throw fem::Error.
void lfel_add_reaction_steamline_term(meml_matrix* A, double eps, const meml_vector* c1,
                                      const meml_vector* c2, double r, const smfl_mesh* mesh);

// New vectors of npoints entries.  The streamline loads throw fem::Error for unfit
// velocities; the nodal load throws fem::Error when f_nodal's count is not npoints.
meml_vector* lfel_assemb_right_side_function(lfel_function f, double p, const smfl_mesh* mesh);
meml_vector* lfel_add_function_streamline_term(double eps, const meml_vector* c1,
                                               const meml_vector* c2, lfel_function f, double p,
                                               const smfl_mesh* mesh);
meml_vector* lfel_assemb_right_side(const meml_vector* f_nodal, const smfl_mesh* mesh);
meml_vector* lfel_add_right_side_streamline_term(double eps, const meml_vector* c1,
                                                 const meml_vector* c2,
                                                 const meml_vector* f_nodal,
                                                 const smfl_mesh* mesh);
