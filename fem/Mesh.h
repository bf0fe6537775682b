// The triangle mesh: built once from point coordinates, 1-based corner triples and an optional
// 1-based boundary-point list, with every derived table the element modules read.
//
// Numbering: point numbers (in triples, edge ends, boundary and neighbour lists) are 1-based;
// triangle and edge numbers are 0-based; a point's matrix row is its number minus 1.
// The mesh owns copies of its inputs and every table; smfl_mesh_free releases all of it.
#pragma once

#include "fem/Matrix.h"
#include "fem/Vector.h"

struct smfl_mesh {
    char elem_type;  // 'l' linear, 'b', 'q' quadratic; anything else behaves as 'l'
    int npoints;     // coordinate count / 2
    int ntriangles;  // triangle count / 3
    int nboundary_points;
    int nedges;
    int nboundary_edges;  // edges of one triangle only
    int nmidpoints;       // 'q': nedges; 0 otherwise
    int* boundary_edges;  // ascending edge numbers, nboundary_edges entries
    int nodes_per_element;  // 6 for 'q', 4 for 'b', 3 otherwise
    int* point_edge_counts;  // per point: edges ending at it
    meml_vector* coords;     // x, y of point 1, x, y of point 2, ...
    meml_vector* midpoints;  // 'q': midpoint of edge e at 2e, 2e+1; null otherwise
    meml_vector** boundary_normals;  // per boundary edge an outward unit normal; null until
                                     // smfl_mesh_boundary_normals
    meml_ivector* boundary_points;   // 1-based, given or derived from the boundary edges
    meml_ivector* triangles;         // 1-based corner triples
    int (*triangle_edges_ordered)[3];  // 'q': edges p1p2, p2p3, p3p1 per triangle
    int (*edges)[2];                   // end points per edge, the smaller first
    int (*triangle_edges)[3];          // edges per triangle in discovery order
    int (*edge_triangles)[2];          // opening triangle and second triangle (or -1) per edge
    meml_ivector** point_triangles;    // per point: 0-based triangles holding it, ascending
    meml_ivector** point_neighbours;   // per point: 1-based neighbours, in edge order
    int (*children)[4];                // filled by refinement; null otherwise
    double* diameters;                 // per triangle its longest side
    double max_diameter;               // 0.0 for no triangle
    double min_diameter;               // +infinity for no triangle
    double* jacobians;          // per triangle J0 = x2-x1, J1 = x3-x1, J2 = y2-y1, J3 = y3-y1, det
    double* inverse_jacobians;  // per triangle J3, -J1, -J2, J0, 1/det
    meml_matrix* interpolation;  // set by refinement (coarse rows, fine columns: see
                                 // Refinement.h); null otherwise
};

struct smfl_triangle {
    int p1, p2, p3;  // 1-based corners
};

struct smfl_triangle_coords {
    double x1, y1, x2, y2, x3, y3;
};

// Builds a mesh.  Bad input throws fem::Error (nothing is leaked): an odd coordinate count, a
// triangle count that is not a multiple of 3, a corner or boundary point outside 1..npoints,
// a triangle with a repeated corner.  Exhausted memory throws std::bad_alloc.  boundary may be
// null: the boundary points are then the ends of the boundary edges.
smfl_mesh* smfl_mesh_new(char elem_type, const meml_ivector* boundary, const meml_vector* coords,
                         const meml_ivector* triangles);
void smfl_mesh_free(smfl_mesh* mesh);  // null is ignored

smfl_triangle smfl_triangle_get(int t, const int* triangles);
smfl_triangle_coords smfl_triangle_coords_get(int p1, int p2, int p3, const double* coords);
// New malloc'ed arrays of 5 doubles per triangle (layouts above).
double* smfl_mesh_jacobians(const meml_vector* coords, const meml_ivector* triangles);
double* smfl_mesh_inverse_jacobians(const double* jacobians, int ntriangles);
// Replaces boundary_points by the ascending numbers of the boundary edges' end points.
void smfl_mesh_boundary_points(smfl_mesh* mesh);
// Fills boundary_normals: per boundary edge the unit normal pointing away from its triangle.
void smfl_mesh_boundary_normals(smfl_mesh* mesh);
