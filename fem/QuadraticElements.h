// Hierarchical quadratic elements on a mesh of element type 'q': assembly, Dirichlet helpers,
// the change between nodal values and hierarchical coefficients, integral, interpolation and
// reconstructed derivatives at the nodes.
//
// Nodes: node k - 1 is point k; node npoints + e is the midpoint of edge e.  The six element
// functions are λ1, λ2, λ3, 4λ1λ2, 4λ2λ3, 4λ3λ1; a function's hierarchical coefficients are its
// vertex values and, per midpoint, its value there minus the mean of the edge's end values.
// Matrices and loads are in these coefficients.  New vectors and matrices belong to the caller.
#pragma once

#include "fem/LinearElements.h"
#include "fem/Matrix.h"
#include "fem/Mesh.h"
#include "fem/Vector.h"

// Add ε times the stiffness / r times the mass matrix into A; 0, or 1 after a message when A
// has fewer than npoints + nmidpoints rows or columns.
int qfel_assemb_diffusion(double eps, meml_matrix* A, const smfl_mesh* mesh);
int qfel_assemb_reaction(double r, meml_matrix* A, const smfl_mesh* mesh);
// ∫ f φ_i over every node (seven-point rule) / the mass matrix times the coefficients f.
meml_vector* qfel_assemb_right_side_function(lfel_function f, double p, const smfl_mesh* mesh);
meml_vector* qfel_assemb_right_side(const meml_vector* f, const smfl_mesh* mesh);
// The constant boundary value `value`: identity rows and columns at the boundary points and
// boundary-edge midpoints; b gets value at the points and 0 (the constant's hierarchical
// coefficient) at the midpoints, after value times the cleared columns moved to the right side.
void qfel_dirichlet_const(meml_matrix* A, double** b, double value, const smfl_mesh* mesh);
// Prescribed nodal values at the flagged boundary points and at the midpoints of boundary edges
// whose two ends are flagged: b gets their hierarchical coefficients, A identity rows (columns
// stay).  A and b may be null.
void qfel_dirichlet(meml_matrix* A, double** b, const meml_ivector* flags,
                    const meml_vector* values, const smfl_mesh* mesh);
void qfel_dirichlet_all(meml_matrix* A, double** b, const meml_vector* values,
                        const smfl_mesh* mesh);
// CS matrices nodal → hierarchical and back, and the conversions of a vector.
meml_matrix* qfel_hierarchical_matrix(const smfl_mesh* mesh);
meml_matrix* qfel_nodal_matrix(const smfl_mesh* mesh);
meml_vector* qfel_to_hierarchical(const meml_vector* v, const smfl_mesh* mesh);
meml_vector* qfel_to_nodal(const meml_vector* v, const smfl_mesh* mesh);
void qfel_to_hierarchical_f(meml_vector* v, const smfl_mesh* mesh);
void qfel_to_nodal_f(meml_vector* v, const smfl_mesh* mesh);
double qfel_integral(const meml_vector* u, const smfl_mesh* mesh);  // u nodal
// Nodal values of f at the points and the edge midpoints.
void qfel_interpolate_f(meml_vector* v, const smfl_mesh* mesh, lfel_function f, double p);
meml_vector* qfel_interpolate(const smfl_mesh* mesh, lfel_function f, double p);
// Nodal values of the linear function with point values u.
meml_vector* qfel_from_linear(const meml_vector* u, const smfl_mesh* mesh);
// Averaged element gradients of the nodal u at every node.
void qfel_grad(const meml_vector* u, const smfl_mesh* mesh, meml_vector* gx, double** gy);
// The nodes of the triangles around the node, ascending, without it.
meml_ivector* qfel_node_patch(const smfl_mesh* mesh, int node);
// Taylor coefficients (u_x, u_y, u_xx, u_yy, u_xy and, for more than eleven patch nodes, the
// four third derivatives) of the least-squares fit of the nodal u at the node.
meml_vector* qfel_fit(int node, const meml_ivector* patch, const smfl_mesh* mesh,
                      const meml_vector* u);
void qfel_derivatives_at(const meml_vector* u, const smfl_mesh* mesh, int node, double* u_xx,
                         double* u_xy, double* u_yy, double* u_x, double* u_y);
void qfel_grad_lsq(const meml_vector* u, const smfl_mesh* mesh, double** gx, double** gy);
void qfel_derivatives_lsq(const meml_vector* u, const smfl_mesh* mesh, double** u_x, double** u_y,
                          double** u_xx, double** u_yy, double** u_xy);
