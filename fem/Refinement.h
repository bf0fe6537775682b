// Local refinement of a triangle mesh by longest-edge bisection, and the text readers of mesh
// input files.
//
// Interpolation matrices, one convention throughout the library: a matrix between a coarse and
// a fine mesh has the COARSE nodes as rows and the FINE nodes as columns.  Multiplying a fine
// nodal vector by it restricts (coarse = I · fine); multiplying a coarse nodal vector by its
// transpose prolongs (fine = Iᵀ · coarse), so a coarse point keeps its value and a new point
// takes the mean of the ends of the edge it halves.  The refined mesh's `interpolation` and
// lfel_interpolation_matrix (ErrorEstimation.h) both follow it, and the multigrid cycle reads it.
#pragma once

#include "fem/Mesh.h"
#include "fem/Vector.h"

// Refines the 0-based triangles of `list` (and, for a conforming result, the neighbours that
// the longest-edge closure pulls in) and returns the new mesh.  Old points keep their numbers;
// new points follow in edge order.  Sets mesh->children (per old triangle the up to four new
// triangles, -1 in unused slots) and the new mesh's `interpolation` (CS; for element type 'q'
// over nodes: points, then edge midpoints).  A triangle number outside the mesh throws
// fem::Error.
smfl_mesh* smfl_mesh_refine(smfl_mesh* mesh, const meml_ivector* list);
smfl_mesh* smfl_mesh_refine_all(smfl_mesh* mesh);

// Text readers.  Coordinates are "x,y" pairs, points one integer each, triangles "a,b, c, d"
// quadruples of which the first three are kept (white space may stand anywhere between the
// numbers).  A file that cannot be opened, an entry that does not match the pattern, a partial
// entry or an integer outside the 32-bit range gives a message on standard error and a null
// result; the result holds exactly the entries read.
meml_vector* smfl_read_coords(const char* path);
meml_ivector* smfl_read_points(const char* path);
meml_ivector* smfl_read_triangles(const char* path);
