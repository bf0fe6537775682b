// Geometric multigrid on a hierarchy of refined meshes, and point lookup in meshes.
//
// Levels run from the coarsest (index `coarse`) to the finest (index `level`).  A[L] is the
// system matrix of level L (compressed rows for the smoothing sweep) and M[L] its mesh; M[L]'s
// `interpolation` maps between levels L-1 and L with coarse rows and fine columns
// (Refinement.h): restriction is I · d, prolongation Iᵀ · e.  Refinement keeps the coarse
// points first, so the finest level's nodal values serve every level.
#pragma once

#include "fem/Matrix.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

using multigrid_function = double (*)(double x, double y, double p);

// One backward Gauss-Seidel sweep on A x = b, x updated in place.  A must be a CS matrix with
// a non-zero diagonal entry in every row; anything else throws fem::Error.
void multigrid_solver(const meml_vector* b, const meml_matrix* A, meml_vector* x);
// One V-cycle from `level` down to `coarse` (solved directly), pre and post sweeps per level.
void multigrid_vcycle(const meml_vector* b, meml_matrix* const* A, meml_vector* x,
                      smfl_mesh* const* M, int level, int coarse, int pre, int post);
// Repeated V-cycles until ‖A[level] x - b‖ ≤ tol, maxit cycles, a non-finite residual or a
// cycle that does not lower it (reported on standard output; x keeps the better iterate).
// With the verbose setting each residual is printed.  Returns the last residual.
double multigrid_iterate(meml_matrix* const* A, const meml_vector* b, meml_vector* x,
                         smfl_mesh* const* M, int level, int coarse, int pre, int post, double tol,
                         int maxit);

// Value at (x, y) of the piecewise-linear function with nodal values z: the first triangle
// (in order) that holds the point; 0.0 after a message when none does.
double multigrid_mesh_value(const meml_vector* z, const smfl_mesh* mesh, double x, double y);
// The same through the refinement hierarchy from M[0] down along `children`.  A point that no
// triangle of M[0] holds throws fem::Error.
double multigrid_tree_value(const meml_vector* z, smfl_mesh* const* M, double x, double y);
// From triangle *triangle of M[*level], which holds the point, follows the children that hold
// it.  Returns 1 when it reached a mesh without children, 0 when no child held the point
// (*level and *triangle then name the last mesh and triangle that did).
int multigrid_tree_descend(int* level, smfl_mesh* const* M, double x, double y, int* triangle);
// out = a × b (3 entries each).
void multigrid_cross3(const meml_vector* a, const meml_vector* b, meml_vector* out);
void multigrid_nodal_values(meml_vector* v, const smfl_mesh* mesh, multigrid_function f, double p);
meml_vector* multigrid_nodal_values_new(const smfl_mesh* mesh, multigrid_function f, double p);
// Adds, per boundary edge, the outward normal · the end points' gradients (g: npoints vectors
// of 2 entries) to out at both ends, then halves every entry.  Makes the mesh's boundary
// normals when it has none yet.
void multigrid_normal_derivative(meml_vector* const* g, smfl_mesh* mesh, meml_vector* out);
meml_vector* multigrid_normal_derivative_new(meml_vector* const* g, smfl_mesh* mesh);
