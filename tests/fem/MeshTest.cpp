/*
 * Checks the tables that smfl_mesh_new derives from point coordinates and triangle corners: edges,
 * neighbours, boundary, Jacobians and diameters. One and two triangles are compared with
 * hand-worked tables, and a larger square is checked by relations that must hold between the
 * tables. Two numberings meet throughout: point numbers stored as values count from 1, while
 * triangles, edges and array positions count from 0. Outward normals come from a separate call on
 * a finished mesh, and malformed input has to be refused with an exact message.
 */
#include "FemTestSupport.h"

#include "fem/Mesh.h"

#include <cmath>

using femtest::entries;
using femtest::expectFemError;
using femtest::ivec;
using femtest::vec;

namespace {

// Copies the first n pairs into nested vectors, which compare by content. The raw table carries no
// length, so n must not exceed the number of rows it holds.
std::vector<std::vector<int>> pairs(const int (*table)[2], int n) {
    std::vector<std::vector<int>> out;
    for (int k = 0; k < n; ++k)
        out.push_back({table[k][0], table[k][1]});
    return out;
}

std::vector<int> triple(const int (*table)[3], int k) {
    return {table[k][0], table[k][1], table[k][2]};
}

}  // namespace

// The smallest mesh, with the points (0,0), (1,0) and (0,1), so that each table can be worked out
// by hand.
TEST(Mesh, OneTriangle) {
    fem::MeshPtr m(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    EXPECT_EQ(m->npoints, 3);
    EXPECT_EQ(m->ntriangles, 1);
    EXPECT_EQ(m->nodes_per_element, 3);
    EXPECT_EQ(m->midpoints, nullptr);
    ASSERT_EQ(m->nedges, 3);
    EXPECT_EQ(pairs(m->edges, 3), (std::vector<std::vector<int>>{{1, 2}, {1, 3}, {2, 3}}));
    // The second slot is -1 when an edge has a triangle on one side only. All three edges of a
    // single triangle are of that kind, which is why they all appear in boundary_edges below.
    EXPECT_EQ(pairs(m->edge_triangles, 3), (std::vector<std::vector<int>>{{0, -1}, {0, -1}, {0, -1}}));
    EXPECT_EQ(triple(m->triangle_edges, 0), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::vector<int>(m->boundary_edges, m->boundary_edges + m->nboundary_edges),
              (std::vector<int>{0, 1, 2}));
    // Position 0 belongs to point 1, but the entries are point numbers themselves: point 1 is
    // joined to points 2 and 3.
    EXPECT_EQ(entries(m->point_neighbours[0]), (std::vector<int>{2, 3}));
    EXPECT_EQ(entries(m->point_neighbours[1]), (std::vector<int>{1, 3}));
    EXPECT_EQ(entries(m->point_neighbours[2]), (std::vector<int>{1, 2}));
    // Each triangle takes five doubles, so triangle t starts at 5 * t. Here the two sides from the
    // first corner are the unit vectors, which gives the identity matrix followed by 1.
    EXPECT_EQ(std::vector<double>(m->jacobians, m->jacobians + 5), (std::vector<double>{1, 0, 0, 1, 1}));
    EXPECT_EQ(std::vector<double>(m->inverse_jacobians, m->inverse_jacobians + 5),
              (std::vector<double>{1, 0, 0, 1, 1}));
    // The value equals the longest side, from (1,0) to (0,1).
    EXPECT_DOUBLE_EQ(m->diameters[0], std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(m->max_diameter, std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(m->min_diameter, std::sqrt(2.0));
    EXPECT_EQ(m->nboundary_points, 3);
    // No boundary list was passed, so this one was derived, and it holds point numbers counting
    // from 1.
    EXPECT_EQ(entries(m->boundary_points), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(entries(m->point_triangles[1]), (std::vector<int>{0}));
    EXPECT_EQ(std::vector<int>(m->point_edge_counts, m->point_edge_counts + 3), (std::vector<int>{2, 2, 2}));
}

// A unit square cut along the edge between points 2 and 3. That shared edge is the one with a
// triangle in both slots, and the one missing from the boundary edges.
TEST(Mesh, TwoTriangles) {
    // Deliberately neither complete nor ascending: a list derived from the edges would hold all
    // four points, so the two cannot be confused.
    auto boundary = ivec({4, 1});
    fem::MeshPtr m(smfl_mesh_new('l', boundary.get(), vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                 ivec({1, 2, 3, 2, 4, 3}).get()));
    ASSERT_EQ(m->nedges, 5);
    EXPECT_EQ(pairs(m->edges, 5),
              (std::vector<std::vector<int>>{{1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 4}}));
    EXPECT_EQ(pairs(m->edge_triangles, 5),
              (std::vector<std::vector<int>>{{0, -1}, {0, -1}, {0, 1}, {1, -1}, {1, -1}}));
    // Triangle 1 has the corners 2, 4, 3, yet its edges are listed by ascending number. Walking
    // round the corners would give 3, 4, 2, which is what triangle_edges_ordered holds in the
    // quadratic test.
    EXPECT_EQ(triple(m->triangle_edges, 1), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(std::vector<int>(m->boundary_edges, m->boundary_edges + m->nboundary_edges),
              (std::vector<int>{0, 1, 3, 4}));
    EXPECT_EQ(entries(m->point_neighbours[1]), (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(entries(m->point_neighbours[2]), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(entries(m->point_triangles[1]), (std::vector<int>{0, 1}));
    // A given boundary list is kept as given.
    EXPECT_EQ(entries(m->boundary_points), (std::vector<int>{4, 1}));
    EXPECT_EQ(m->nboundary_points, 2);
    // Triangle 1 runs from (1,0) to (1,1) and to (0,1), so its sides are (0,1) and (-1,1). The x
    // parts 0, -1 come first, then the y parts 1, 1, and the last value equals the determinant 0 *
    // 1 - (-1) * 1 = 1.
    EXPECT_EQ(std::vector<double>(m->jacobians + 5, m->jacobians + 10),
              (std::vector<double>{0, -1, 1, 1, 1}));
}

// Compares the element kinds: 'q' has six nodes, three corners and three edge midpoints, and needs
// the edges in corner order; 'b' has four nodes and goes without that table.
TEST(Mesh, QuadraticTables) {
    fem::MeshPtr q(smfl_mesh_new('q', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    EXPECT_EQ(q->nodes_per_element, 6);
    EXPECT_EQ(q->nmidpoints, 3);
    // The corner pairs (1,2), (2,3), (3,1) are the edges 0, 2 and 1, because the edge list is
    // sorted and has (1,3) before (2,3).
    EXPECT_EQ(triple(q->triangle_edges_ordered, 0), (std::vector<int>{0, 2, 1}));
    // Midpoints follow the edge numbers, not the corner order: (1,2), then (1,3), then (2,3).
    EXPECT_EQ(entries(q->midpoints), (std::vector<double>{0.5, 0, 0, 0.5, 0.5, 0.5}));

    // Corner order p1p2, p2p3, p3p1 on both triangles of a square.
    fem::MeshPtr two(smfl_mesh_new('q', nullptr, vec({0, 0, 1, 0, 0, 1, 1, 1}).get(),
                                   ivec({1, 2, 3, 2, 4, 3}).get()));
    EXPECT_EQ(triple(two->triangle_edges_ordered, 0), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(triple(two->triangle_edges_ordered, 1), (std::vector<int>{3, 4, 2}));

    fem::MeshPtr b(smfl_mesh_new('b', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec({1, 2, 3}).get()));
    EXPECT_EQ(b->nodes_per_element, 4);
    EXPECT_EQ(b->triangle_edges_ordered, nullptr);
}

// The same triangle is given anticlockwise and clockwise. A normal taken by turning the edge
// direction alone would flip with the orientation, so both passes have to agree on the outward
// side.
TEST(Mesh, BoundaryNormalsPointOutwardWhateverTheOrientation) {
    for (auto corners : {std::initializer_list<int>{1, 2, 3}, {1, 3, 2}}) {
        fem::MeshPtr m(smfl_mesh_new('l', nullptr, vec({0, 0, 1, 0, 0, 1}).get(), ivec(corners).get()));
        smfl_mesh_boundary_normals(m.get());
        ASSERT_NE(m->boundary_normals, nullptr);
        const double r = 1 / std::sqrt(2.0);
        for (int i = 0; i < m->nboundary_edges; ++i) {
            // The normals are indexed by position in boundary_edges and not by edge number, hence
            // the two-step lookup. The smaller point comes first, so ends[0] == 1 singles out the
            // two legs.
            const int* ends = m->edges[m->boundary_edges[i]];
            // Edge (1,2) faces down, (1,3) left and (2,3) up and right.
            const double nx = ends[0] == 1 ? (ends[1] == 2 ? 0 : -1) : r;
            const double ny = ends[0] == 1 ? (ends[1] == 2 ? -1 : 0) : r;
            EXPECT_NEAR(m->boundary_normals[i]->data[0], nx, 1e-15) << ends[0] << ends[1];
            EXPECT_NEAR(m->boundary_normals[i]->data[1], ny, 1e-15) << ends[0] << ends[1];
        }
        smfl_mesh_boundary_normals(m.get());  // again: the first set is released, not leaked
    }
}

// Too large for tables written by hand, so it checks counts known from the geometry and then that
// the edge and triangle tables point back at each other.
TEST(Mesh, TablesAgreeOnALargerMesh) {
    // 12 x 12 cells: 864 half-edges, enough for the sort's partition steps.
    femtest::SquareMesh square = femtest::unitSquareMesh(12);
    const smfl_mesh* m = square.mesh.get();
    // 13 * 13 points and 2 * 12 * 12 triangles. These are assertions because the loops below use
    // the counts as bounds.
    ASSERT_EQ(m->npoints, 169);
    ASSERT_EQ(m->ntriangles, 288);
    EXPECT_EQ(m->nedges, 169 + 288 - 1);  // Euler's formula for a disc
    // Four sides of 12 edges. This fits the half-edges: 456 edges counted twice, less 48 with one
    // side, make 864.
    EXPECT_EQ(m->nboundary_edges, 48);
    EXPECT_EQ(entries(m->boundary_points), square.boundary);
    for (int e = 0; e < m->nedges; ++e) {
        ASSERT_LT(m->edges[e][0], m->edges[e][1]);
        if (e > 0) {
            ASSERT_LE(m->edges[e - 1][0], m->edges[e][0]);  // ascending smaller points
        }
        for (int t : m->edge_triangles[e]) {
            if (t < 0)
                continue;
            // Corners and edge ends are both point numbers counting from 1, so they compare
            // directly without an offset.
            const int* c = m->triangles->data + 3 * t;
            for (int end : m->edges[e])
                ASSERT_TRUE(end == c[0] || end == c[1] || end == c[2]);
            // The way back: a triangle named by an edge must list that edge among its own three.
            const std::vector<int> own = triple(m->triangle_edges, t);
            ASSERT_NE(std::find(own.begin(), own.end(), e), own.end());
        }
    }
    int neighbourTotal = 0;
    for (int p = 0; p < m->npoints; ++p)
        neighbourTotal += m->point_neighbours[p]->count;
    // Each edge makes its two ends neighbours of each other, so it is counted twice: 2 * 456 =
    // 912. A duplicate or one-sided neighbour would shift the sum.
    EXPECT_EQ(neighbourTotal, 2 * m->nedges);
    EXPECT_NEAR(m->max_diameter, std::sqrt(2.0) / 12, 1e-15);
    EXPECT_NEAR(m->min_diameter, std::sqrt(2.0) / 12, 1e-15);
}

// Point numbers outside 1..npoints used to index the tables out of bounds.
TEST(Mesh, RefusesBadInput) {
    auto square = vec({0, 0, 1, 0, 0, 1, 1, 1});
    struct Case {
        std::vector<double> coords;
        std::vector<int> triangles;
        std::vector<int> boundary;  // empty: none given
        std::string message;
    };
    // Messages count triangles from 0 and points from 1: in 1, 2, 3, 0, 4, 3 the second triple is
    // triangle 1 and its bad point is 0. The last case has valid point numbers but names point 2
    // twice, so the triangle has no area and must be caught by its shape.
    const Case cases[] = {
        {{0, 0, 1, 0, 0, 1}, {1, 2, 4}, {},
         "Error in smfl_mesh_new : Triangle 0 has the point 4, but the points are numbered 1 to "
         "3!\n"},
        {{0, 0, 1, 0, 0, 1, 1, 1}, {1, 2, 3, 0, 4, 3}, {},
         "Error in smfl_mesh_new : Triangle 1 has the point 0, but the points are numbered 1 to "
         "4!\n"},
        {{0, 0, 1, 0, 0, 1}, {-1, 2, 3}, {},
         "Error in smfl_mesh_new : Triangle 0 has the point -1, but the points are numbered 1 to "
         "3!\n"},
        {{0, 0, 1, 0, 0, 1}, {1, 2, 3}, {1, 5},
         "Error in smfl_mesh_new : The boundary point 5 is not one of the points 1 to 3!\n"},
        {{0, 0, 1, 0, 0}, {1, 2, 3}, {}, "Error in smfl_mesh_new : 5 coordinates do not form pairs!\n"},
        {{0, 0, 1, 0, 0, 1}, {1, 2, 3, 1}, {},
         "Error in smfl_mesh_new : 4 corner numbers do not form triples!\n"},
        {{0, 0, 1, 0, 0, 1}, {1, 2, 2}, {},
         "Error in smfl_mesh_new : One or more triangles are ill-defined!\n"},
    };
    for (const Case& c : cases) {
        fem::VectorPtr coords(vecl_new(int(c.coords.size())));
        std::copy(c.coords.begin(), c.coords.end(), coords->data);
        fem::IVectorPtr triangles(meml_ivector_new(int(c.triangles.size())));
        std::copy(c.triangles.begin(), c.triangles.end(), triangles->data);
        // An empty list still gives a vector of length 0, but a null pointer is passed in its
        // place, since null is what asks for a derived boundary.
        fem::IVectorPtr boundary(meml_ivector_new(int(c.boundary.size())));
        std::copy(c.boundary.begin(), c.boundary.end(), boundary->data);
        expectFemError(
            [&] {
                // The temporary MeshPtr takes the mesh should one be returned after all, so a
                // failing case does not leak it.
                fem::MeshPtr(smfl_mesh_new('l', c.boundary.empty() ? nullptr : boundary.get(),
                                           coords.get(), triangles.get()));
            },
            c.message);
    }
}
