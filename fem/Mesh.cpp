/*
 * Builds a triangle mesh from coordinates and corner triples, derives its edge, point and size
 * tables, and releases it again. smfl_mesh_new checks the input, copies it and runs the builders
 * on one smfl_mesh in dependency order: Jacobians, edges, boundary edges, the extra tables of 'q'
 * meshes, point tables, neighbours and diameters. The edge tables feed the boundary, midpoint and
 * neighbour steps, so they have to exist first. Boundary normals are not part of construction but
 * come from a separate call on a finished mesh. A throw in a builder sends the partly filled mesh
 * through smfl_mesh_free.
 */
#include "fem/Mesh.h"

#include "fem/Failure.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

using fem::detail::fail;
using fem::detail::zeroed;

namespace {

// Refuses input that would make the tables read or write outside their arrays.
void validate(const meml_ivector* boundary, const meml_vector* coords,
              const meml_ivector* triangles) {
    if (!coords || !triangles)
        fail("Error in smfl_mesh_new : Coordinates and triangles are needed!\n");
    if (coords->count % 2 != 0)
        fail("Error in smfl_mesh_new : %d coordinates do not form pairs!\n", coords->count);
    if (triangles->count % 3 != 0)
        fail("Error in smfl_mesh_new : %d corner numbers do not form triples!\n",
             triangles->count);
    // Corner numbers later index the coordinates without a further test, so the range is settled
    // here: 8 coordinates make 4 points, and corners 1 to 4 pass while 0 and 5 are refused.
    const int npoints = coords->count / 2;
    for (int k = 0; k < triangles->count; ++k) {
        const int p = triangles->data[k];
        if (p < 1 || p > npoints)
            fail("Error in smfl_mesh_new : Triangle %d has the point %d, but the points are "
                 "numbered 1 to %d!\n", k / 3, p, npoints);
    }
    for (int t = 0; t < triangles->count / 3; ++t) {
        const int* c = triangles->data + 3 * t;
        if (c[0] == c[1] || c[0] == c[2] || c[1] == c[2])
            fail("Error in smfl_mesh_new : One or more triangles are ill-defined!\n");
    }
    if (boundary)
        for (int k = 0; k < boundary->count; ++k) {
            const int p = boundary->data[k];
            if (p < 1 || p > npoints)
                fail("Error in smfl_mesh_new : The boundary point %d is not one of the points 1 "
                     "to %d!\n", p, npoints);
        }
}

// True if the edge joins p and q in either order. It relies on edges storing the smaller end
// first: p = 7, q = 3 is compared as 3, 7.
bool edgeJoins(const int edge[2], int p, int q) {
    const int small = p < q ? p : q;
    const int large = p < q ? q : p;
    return edge[0] == small && edge[1] == large;
}

// The slots must be preset to -1, since 0 is a valid edge number. A value that finds no free slot
// is dropped.
void putInFreeSlot(int slots[3], int value) {
    for (int s = 0; s < 3; ++s)
        if (slots[s] == -1) {
            slots[s] = value;
            return;
        }
}

// Edges from one sort of the 3 x ntriangles half-edges by their smaller point.
void discoverEdges(smfl_mesh* m) {
    // Half-edge 3t + k is side k of triangle t. A shared side occurs once per triangle, and the
    // main loop below pairs two such occurrences into one edge.
    const int halfEdges = 3 * m->ntriangles;
    meml_ivector* small = meml_ivector_new(halfEdges);
    std::vector<int> large(static_cast<std::size_t>(halfEdges));
    std::vector<int> owner(static_cast<std::size_t>(halfEdges));
    for (int t = 0; t < m->ntriangles; ++t) {
        const int* c = m->triangles->data + 3 * t;
        const int pairs[3][2] = {{c[0], c[1]}, {c[0], c[2]}, {c[1], c[2]}};
        for (int k = 0; k < 3; ++k) {
            const int at = 3 * t + k;
            small->data[at] = std::min(pairs[k][0], pairs[k][1]);
            large[std::size_t(at)] = std::max(pairs[k][0], pairs[k][1]);
            owner[std::size_t(at)] = t;
        }
    }
    meml_ivector* perm = nullptr;
    try {
        // The sort reorders small alone and returns where each entry came from. From here on small
        // is read by sorted position k, but large and owner by the original position
        // perm->data[k].
        perm = meml_ivector_sort(small, 0, halfEdges - 1);
        // There cannot be more edges than half-edges, so the tables start at that size and are cut
        // to the real count at the end.
        m->edges = zeroed<int[2]>(std::size_t(halfEdges));
        m->edge_triangles = zeroed<int[2]>(std::size_t(halfEdges));
        m->triangle_edges = zeroed<int[3]>(std::size_t(m->ntriangles));
    } catch (...) {
        meml_ivector_free(small);
        meml_ivector_free(perm);
        throw;
    }
    for (int t = 0; t < m->ntriangles; ++t)
        m->triangle_edges[t][0] = m->triangle_edges[t][1] = m->triangle_edges[t][2] = -1;

    std::vector<char> consumed(std::size_t(halfEdges), 0);
    int e = 0;
    for (int k = 0; k < halfEdges; ++k) {
        if (consumed[std::size_t(k)])
            continue;
        consumed[std::size_t(k)] = 1;
        const int h = perm->data[k];
        const int t = owner[std::size_t(h)];
        m->edges[e][0] = small->data[k];
        m->edges[e][1] = large[std::size_t(h)];
        m->edge_triangles[e][0] = t;
        m->edge_triangles[e][1] = -1;
        putInFreeSlot(m->triangle_edges[t], e);
        // Equal smaller points lie together after the sort, so the search stops at the first
        // different one. Triangles (1,2,3) and (2,4,3) put 2-3, 2-4 and 2-3 into the group of
        // point 2; the first 2-3 passes over 2-4 if it lies between and takes the other 2-3 as its
        // twin, so six half-edges give five edges.
        for (int n = k + 1; n < halfEdges && small->data[n] == small->data[k]; ++n) {
            const int twin = perm->data[n];
            if (consumed[std::size_t(n)] || large[std::size_t(twin)] != large[std::size_t(h)])
                continue;
            consumed[std::size_t(n)] = 1;
            m->edge_triangles[e][1] = owner[std::size_t(twin)];
            putInFreeSlot(m->triangle_edges[owner[std::size_t(twin)]], e);
            // An edge has room for two triangles, so a third half-edge with the same ends opens an
            // edge of its own.
            break;
        }
        ++e;
    }
    m->nedges = e;
    meml_ivector_free(small);
    meml_ivector_free(perm);
    m->edges = fem::detail::resized(m->edges, std::size_t(e));
    m->edge_triangles = fem::detail::resized(m->edge_triangles, std::size_t(e));
}

// A second triangle of -1 marks a boundary edge. One pass counts and the next fills, and both must
// apply the same test or the array would not fit.
void findBoundaryEdges(smfl_mesh* m) {
    int n = 0;
    for (int e = 0; e < m->nedges; ++e)
        n += m->edge_triangles[e][1] == -1;
    m->boundary_edges = zeroed<int>(std::size_t(n));
    m->nboundary_edges = n;
    n = 0;
    for (int e = 0; e < m->nedges; ++e)
        if (m->edge_triangles[e][1] == -1)
            m->boundary_edges[n++] = e;
}

// Needs the tables of discoverEdges. Midpoints are stored per edge, so two triangles sharing an
// edge refer to the same one.
void buildQuadraticTables(smfl_mesh* m) {
    const double* xy = m->coords->data;
    m->midpoints = vecl_new(2 * m->nedges);
    for (int e = 0; e < m->nedges; ++e) {
        const int a = m->edges[e][0] - 1, b = m->edges[e][1] - 1;
        m->midpoints->data[2 * e] = xy[2 * a] + (xy[2 * b] - xy[2 * a]) * 0.5;
        m->midpoints->data[2 * e + 1] = xy[2 * a + 1] + (xy[2 * b + 1] - xy[2 * a + 1]) * 0.5;
    }
    m->triangle_edges_ordered = zeroed<int[3]>(std::size_t(m->ntriangles));
    auto* ordered = m->triangle_edges_ordered;
    for (int t = 0; t < m->ntriangles; ++t)
        ordered[t][0] = ordered[t][1] = ordered[t][2] = -1;
    for (int e = 0; e < m->nedges; ++e) {
        putInFreeSlot(ordered[m->edge_triangles[e][0]], e);
        if (m->edge_triangles[e][1] != -1)
            putInFreeSlot(ordered[m->edge_triangles[e][1]], e);
    }
    auto swapSlots = [](int slots[3], int a, int b) {
        const int kept = slots[a];
        slots[a] = slots[b];
        slots[b] = kept;
    };
    for (int t = 0; t < m->ntriangles; ++t) {
        const int* c = m->triangles->data + 3 * t;
        int* slots = ordered[t];
        auto joins = [&](int slot, int p, int q) {
            return slots[slot] >= 0 && edgeJoins(m->edges[slots[slot]], p, q);
        };
        // Side p1p2 belongs in slot 0. The first swap brings it there from slot 2, the second from
        // slot 1: with b wanted, (a, b, c) becomes (c, b, a) and then (b, c, a). After that at
        // most one swap puts p2p3 into slot 1 and leaves p3p1 last.
        if (!joins(0, c[0], c[1])) {
            swapSlots(slots, 0, 2);
            if (!joins(0, c[0], c[1]))
                swapSlots(slots, 0, 1);
        }
        if (!joins(1, c[1], c[2]))
            swapSlots(slots, 1, 2);
    }
    m->nmidpoints = m->midpoints->count / 2;
}

void buildPointTables(smfl_mesh* m) {
    const int np = m->npoints;
    // fill first counts the triangles at each point to size its list, then is reset to 0 and
    // serves as the write position. A point in no triangle gets a list of length 0.
    std::vector<int> fill(std::size_t(np), 0);
    for (int k = 0; k < 3 * m->ntriangles; ++k)
        ++fill[std::size_t(m->triangles->data[k] - 1)];
    m->point_triangles = zeroed<meml_ivector*>(std::size_t(np));
    for (int p = 0; p < np; ++p) {
        m->point_triangles[p] = meml_ivector_new(fill[std::size_t(p)]);
        fill[std::size_t(p)] = 0;
    }
    for (int t = 0; t < m->ntriangles; ++t)
        for (int k = 0; k < 3; ++k) {
            const int p = m->triangles->data[3 * t + k] - 1;
            m->point_triangles[p]->data[fill[std::size_t(p)]++] = t;
        }
}

void buildNeighbours(smfl_mesh* m) {
    const int np = m->npoints;
    // An edge adds one neighbour to each of its ends, so the edge count of a point is also the
    // exact length of its neighbour list.
    m->point_edge_counts = zeroed<int>(std::size_t(np));
    for (int e = 0; e < m->nedges; ++e) {
        ++m->point_edge_counts[m->edges[e][0] - 1];
        ++m->point_edge_counts[m->edges[e][1] - 1];
    }
    m->point_neighbours = zeroed<meml_ivector*>(std::size_t(np));
    for (int p = 0; p < np; ++p)
        m->point_neighbours[p] = meml_ivector_new(m->point_edge_counts[p]);
    std::vector<int> fill(std::size_t(np), 0);
    for (int e = 0; e < m->nedges; ++e) {
        const int a = m->edges[e][0], b = m->edges[e][1];
        m->point_neighbours[a - 1]->data[fill[std::size_t(a - 1)]++] = b;
        m->point_neighbours[b - 1]->data[fill[std::size_t(b - 1)]++] = a;
    }
}

void measureDiameters(smfl_mesh* m) {
    m->diameters = zeroed<double>(std::size_t(m->ntriangles));
    m->max_diameter = 0.0;
    m->min_diameter = std::numeric_limits<double>::infinity();
    meml_vector sides{nullptr, 3};
    double side[3];
    sides.data = side;
    for (int t = 0; t < m->ntriangles; ++t) {
        const double* J = m->jacobians + 5 * t;
        // The first two sides are the Jacobian columns p2 - p1 and p3 - p1; their difference p2 -
        // p3 gives the third. Corners (0,0), (3,0), (0,4) have sides 3, 4 and 5, so the diameter
        // is 5.
        side[0] = std::sqrt(J[0] * J[0] + J[2] * J[2]);
        side[1] = std::sqrt(J[1] * J[1] + J[3] * J[3]);
        side[2] = std::sqrt((J[0] - J[1]) * (J[0] - J[1]) + (J[2] - J[3]) * (J[2] - J[3]));
        const double d = meml_vector_norm_inf(&sides);
        m->diameters[t] = d;
        if (d > m->max_diameter)
            m->max_diameter = d;
        if (d < m->min_diameter)
            m->min_diameter = d;
    }
}

}  // namespace

smfl_mesh* smfl_mesh_new(char elem_type, const meml_ivector* boundary, const meml_vector* coords,
                         const meml_ivector* triangles) {
    validate(boundary, coords, triangles);
    auto* m = zeroed<smfl_mesh>(1);
    m->min_diameter = std::numeric_limits<double>::infinity();
    try {
        m->elem_type = elem_type;
        if (boundary) {
            m->boundary_points = meml_ivector_copy(boundary);
            m->nboundary_points = boundary->count;
        }
        m->coords = vecl_new(coords->count);
        cblas_dcopy(coords->count, coords->data, 1, m->coords->data, 1);
        m->triangles = meml_ivector_copy(triangles);
        m->npoints = coords->count / 2;
        m->ntriangles = triangles->count / 3;
        m->jacobians = smfl_mesh_jacobians(m->coords, m->triangles);
        m->inverse_jacobians = smfl_mesh_inverse_jacobians(m->jacobians, m->ntriangles);
        discoverEdges(m);
        findBoundaryEdges(m);
        if (elem_type == 'q') {
            m->nodes_per_element = 6;
            buildQuadraticTables(m);
        } else {
            m->nodes_per_element = elem_type == 'b' ? 4 : 3;
        }
        buildPointTables(m);
        // Deriving the points reads boundary_edges, so it must come after findBoundaryEdges. A
        // list given by the caller is kept as it is and not compared with the edges.
        if (!boundary) {
            smfl_mesh_boundary_points(m);
            m->nboundary_points = m->boundary_points->count;
        }
        buildNeighbours(m);
        measureDiameters(m);
    } catch (...) {
        smfl_mesh_free(m);
        throw;
    }
    return m;
}

// Also takes a half-built mesh. Vectors inside a table are freed before the table itself, using
// nboundary_edges and npoints as lengths, so these counts must still match the tables.
void smfl_mesh_free(smfl_mesh* m) {
    if (!m)
        return;
    std::free(m->boundary_edges);
    std::free(m->point_edge_counts);
    meml_vector_free(m->coords);
    meml_vector_free(m->midpoints);
    if (m->boundary_normals)
        for (int i = 0; i < m->nboundary_edges; ++i)
            meml_vector_free(m->boundary_normals[i]);
    std::free(m->boundary_normals);
    meml_ivector_free(m->boundary_points);
    meml_ivector_free(m->triangles);
    std::free(m->triangle_edges_ordered);
    std::free(m->edges);
    std::free(m->triangle_edges);
    std::free(m->edge_triangles);
    for (meml_ivector** table : {m->point_triangles, m->point_neighbours}) {
        if (table)
            for (int p = 0; p < m->npoints; ++p)
                meml_ivector_free(table[p]);
        std::free(table);
    }
    std::free(m->children);
    std::free(m->diameters);
    std::free(m->jacobians);
    std::free(m->inverse_jacobians);
    meml_matrix_free(m->interpolation);
    std::free(m);
}

smfl_triangle smfl_triangle_get(int t, const int* triangles) {
    return {triangles[3 * t], triangles[3 * t + 1], triangles[3 * t + 2]};
}

smfl_triangle_coords smfl_triangle_coords_get(int p1, int p2, int p3, const double* coords) {
    return {coords[2 * (p1 - 1)], coords[2 * (p1 - 1) + 1], coords[2 * (p2 - 1)],
            coords[2 * (p2 - 1) + 1], coords[2 * (p3 - 1)], coords[2 * (p3 - 1) + 1]};
}

double* smfl_mesh_jacobians(const meml_vector* coords, const meml_ivector* triangles) {
    const int nt = triangles->count / 3;
    double* J = zeroed<double>(5 * std::size_t(nt));
    for (int t = 0; t < nt; ++t) {
        const smfl_triangle c = smfl_triangle_get(t, triangles->data);
        const smfl_triangle_coords p = smfl_triangle_coords_get(c.p1, c.p2, c.p3, coords->data);
        double* out = J + 5 * t;
        out[0] = p.x2 - p.x1;
        out[1] = p.x3 - p.x1;
        out[2] = p.y2 - p.y1;
        out[3] = p.y3 - p.y1;
        // The determinant is twice the signed area, positive for counter-clockwise corners: (0,0),
        // (3,0), (0,4) give 4 * 3 - 0 * 0 = 12.
        out[4] = (p.y3 - p.y1) * (p.x2 - p.x1) - (p.x3 - p.x1) * (p.y2 - p.y1);
    }
    return J;
}

double* smfl_mesh_inverse_jacobians(const double* J, int ntriangles) {
    double* inverse = zeroed<double>(5 * std::size_t(ntriangles > 0 ? ntriangles : 0));
    for (int t = 0; t < ntriangles; ++t) {
        const double* in = J + 5 * t;
        double* out = inverse + 5 * t;
        // These four entries are not yet divided by the determinant. A reader has to multiply by
        // out[4] to get the true inverse.
        out[0] = in[3];
        out[1] = -in[1];
        out[2] = -in[2];
        out[3] = in[0];
        out[4] = 1.0 / in[4];
    }
    return inverse;
}

// Flagging makes a point shared by several boundary edges count once, and scanning the flags by
// number gives the ascending order. nboundary_points is not changed here; smfl_mesh_new sets it
// from the new list.
void smfl_mesh_boundary_points(smfl_mesh* m) {
    std::vector<char> flagged(std::size_t(m->npoints), 0);
    int n = 0;
    for (int i = 0; i < m->nboundary_edges; ++i)
        for (int end : m->edges[m->boundary_edges[i]])
            if (!flagged[std::size_t(end - 1)]) {
                flagged[std::size_t(end - 1)] = 1;
                ++n;
            }
    meml_ivector* points = meml_ivector_new(n);
    n = 0;
    for (int p = 0; p < m->npoints; ++p)
        if (flagged[std::size_t(p)])
            points->data[n++] = p + 1;
    // The old list goes only once the new one is complete, so a failed allocation leaves the mesh
    // as it was.
    meml_ivector_free(m->boundary_points);
    m->boundary_points = points;
}

void smfl_mesh_boundary_normals(smfl_mesh* m) {
    const double* xy = m->coords->data;
    auto** normals = zeroed<meml_vector*>(std::size_t(m->nboundary_edges));
    try {
        for (int i = 0; i < m->nboundary_edges; ++i) {
            const int e = m->boundary_edges[i];
            const int a = m->edges[e][0], b = m->edges[e][1];
            const smfl_triangle c = smfl_triangle_get(m->edge_triangles[e][0], m->triangles->data);
            auto onEdge = [&](int p) { return p == a || p == b; };
            int third = 0;
            if (!onEdge(c.p1))
                third = c.p1;
            else if (onEdge(c.p2)) {
                if (onEdge(c.p3))
                    fail("Error in smfl_mesh_new : One or more triangles are ill-defined!\n");
                third = c.p3;
            } else
                third = c.p2;
            const double ax = xy[2 * (a - 1)], ay = xy[2 * (a - 1) + 1];
            const double dx = xy[2 * (b - 1)] - ax, dy = xy[2 * (b - 1) + 1] - ay;
            const double length = std::sqrt(dx * dx + dy * dy);
            double nx = dy / length, ny = -dx / length;
            const double tx = xy[2 * (third - 1)], ty = xy[2 * (third - 1) + 1];
            // Steps one unit from the first end both ways and compares the distances to the third
            // corner, which marks the inside. If the plus step lands nearer, the normal points
            // inward and is turned. Edge (0,0)-(1,0) with third corner (0,1) starts as (0,-1); the
            // distances are 2 and 0, so it stays.
            const double toPlus = std::hypot(tx - (ax + nx), ty - (ay + ny));
            const double toMinus = std::hypot(tx - (ax - nx), ty - (ay - ny));
            if (toMinus > toPlus) {
                nx = -nx;
                ny = -ny;
            }
            normals[i] = vecl_new(2);
            normals[i]->data[0] = nx;
            normals[i]->data[1] = ny;
        }
    } catch (...) {
        // Only the new array is undone; the mesh keeps the normals it had before the call.
        for (int i = 0; i < m->nboundary_edges; ++i)
            meml_vector_free(normals[i]);
        std::free(normals);
        throw;
    }
    if (m->boundary_normals)
        for (int i = 0; i < m->nboundary_edges; ++i)
            meml_vector_free(m->boundary_normals[i]);
    std::free(m->boundary_normals);
    m->boundary_normals = normals;
}
