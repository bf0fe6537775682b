/*
 * Checks how the displacements of landmarks are carried over to the other vertices of a GVMorpher
 * mesh, and how those other vertices are created. The usual path is to add landmarks with a
 * displacement, triangulate, add dependent vertices, insert them into the mesh and then solve. The
 * solve receives the first and last index of the vertices whose targets are given, so tests note
 * the vertex count before adding free vertices. Further tests cover vertices created to break up
 * thin triangles, to fill closed outlines and to line the border of the render area.
 */
#include "MorphTestSupport.h"

#include "morph/GVFreeVertices.h"

#include <string>

using namespace morphtest;

namespace {

// The affine map the tests displace by.
void affine(const double p[2], double out[2]) {
    out[0] = 1.1 * p[0] - 0.2 * p[1] + 7.5;
    out[1] = 0.15 * p[0] + 0.9 * p[1] - 3.25;
}

// An affine map solves the Laplace equation and is contained in the space of piecewise linear
// functions, so the solution must match it up to rounding on any mesh, however irregular.
TEST(GVMorpherSolve, LinearElementsReproduceAnAffineDisplacementExactly) {
    auto m = makeMorpher(640, 480);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> x(0, 640), y(0, 480);
    for (int i = 0; i < 40; ++i) {
        const double s[2] = {x(random), y(random)};
        double t[2];
        affine(s, t);
        // addPoint expects a displacement rather than a target, hence the differences.
        addPoint(m.get(), s[0], s[1], t[0] - s[0], t[1] - s[1]);
    }
    gv_morpher_triangulate(m.get());
    // The box corners would otherwise keep their own positions as targets, and the prescribed
    // values would no longer belong to one affine map.
    for (GVVertex& v : m->vertices)
        if (v.fixed)
            affine(v.source, v.target);
    // Landmarks and box corners come before this index and are prescribed; everything from here on
    // is free.
    const uint32_t n = m->vertices.count;
    for (int i = 0; i < 25; ++i) {
        const double p[2] = {x(random), y(random)};
        gv_morpher_add_dependent_vertex(m.get(), p);
    }
    // A point refused for coinciding with an existing vertex would otherwise go unnoticed, and
    // fewer free vertices would be tested.
    ASSERT_EQ(m->vertices.count, n + 25);
    // Has to come before the solve, because a vertex gets its equation from the triangles it
    // belongs to.
    gv_morpher_insert_new_vertices(m.get());
    gv_morpher_solve_displacements(m.get(), 0, int32_t(n) - 1);
    for (uint32_t i = n; i < m->vertices.count; ++i) {
        double expected[2];
        affine(m->vertices[i].source, expected);
        EXPECT_NEAR(m->vertices[i].target[0], expected[0], 1e-8) << "vertex " << i;
        EXPECT_NEAR(m->vertices[i].target[1], expected[1], 1e-8) << "vertex " << i;
        // The solve works in x and y only; depth stays that of the source.
        EXPECT_EQ(m->vertices[i].target[2], m->vertices[i].source[2]);
    }
}

TEST(GVMorpherSolve, FixedVerticesKeepTheirTargets) {
    auto m = makeMorpher(100, 100);
    addPoint(m.get(), 20, 30, 5, -4);
    addPoint(m.get(), 70, 60, -3, 2);
    gv_morpher_triangulate(m.get());
    // The range covers all vertices, so nothing is left to solve and each target must come back
    // unchanged: 20 + 5 = 25, 30 - 4 = 26, 70 - 3 = 67.
    gv_morpher_solve_displacements(m.get(), 0, int32_t(m->vertices.count) - 1);
    EXPECT_EQ(m->vertices[0].target[0], 25);
    EXPECT_EQ(m->vertices[0].target[1], 26);
    EXPECT_EQ(m->vertices[1].target[0], 67);
    EXPECT_EQ(m->vertices[3].target[0], 200);  // box corner (2W, -H)
}

// Its whole ring moves by one displacement, so the harmonic value inside is that displacement.
TEST(GVMorpherSolve, AFreeVertexFollowsNeighboursThatMoveTogether) {
    auto m = makeMorpher(100, 100);
    for (int k = 0; k < 8; ++k) {
        const double a = k * M_PI / 4;
        addPoint(m.get(), 50 + 10 * std::cos(a), 50 + 10 * std::sin(a), 3, -2);
    }
    gv_morpher_triangulate(m.get());
    const uint32_t n = m->vertices.count;
    // Off the centre of the ring, so the result does not rest on symmetry. The box corners do not
    // move, but the ring shields the point from them: 50.5 + 3 = 53.5 and 49.5 - 2 = 47.5.
    const double centre[2] = {50.5, 49.5};
    gv_morpher_add_dependent_vertex(m.get(), centre);
    gv_morpher_insert_new_vertices(m.get());
    gv_morpher_solve_displacements(m.get(), 0, int32_t(n) - 1);
    EXPECT_NEAR(m->vertices[n].target[0], 53.5, 1e-9);
    EXPECT_NEAR(m->vertices[n].target[1], 47.5, 1e-9);
}

// A vertex that joined no triangle has an empty row; it stays where it is and the solve of
// the others still succeeds.
TEST(GVMorpherSolve, AVertexOutsideTheTriangulationStaysWhereItIs) {
    auto m = makeMorpher(100, 100);
    addPoint(m.get(), 30, 30, 10, 0);
    gv_morpher_triangulate(m.get());
    const uint32_t n = m->vertices.count;
    // Shifts the box corners like the landmark, so every prescribed displacement is (10, 0) and
    // the free vertex must go from 60 to 70.
    for (GVVertex& v : m->vertices)
        if (v.fixed)
            v.target[0] += 10;
    const double free[2] = {60, 60};
    gv_morpher_add_dependent_vertex(m.get(), free);
    // addPoint stores the vertex even though it coincides with another; only the insertion
    // notices. A dependent vertex this close would be refused when added.
    addPoint(m.get(), 30 + 1e-9, 30);  // coincides with the first: skipped by the insertion
    gv_morpher_insert_new_vertices(m.get());
    EXPECT_EQ(m->duplicateCount, 1);
    gv_morpher_solve_displacements(m.get(), 0, int32_t(n) - 1);
    EXPECT_NEAR(m->vertices[n].target[0], 70, 1e-9);
    EXPECT_EQ(m->vertices[n + 1].target[0], m->vertices[n + 1].source[0]);
}

TEST(GVMorpherDependentVertex, InterpolatesDepthAndColourAndRefusesCoincidentPoints) {
    auto m = makeMorpher(100, 100);
    const double s[3] = {50, 50, 4};
    const float red[3] = {1, 0, 0};
    gv_morpher_add_vertex(m.get(), s, s, red);
    gv_morpher_triangulate(m.get());
    // Halfway between the landmark and box corner (-100, -100), whose depth is 0 and colour white.
    const double half[2] = {-25, -25};
    gv_morpher_add_dependent_vertex(m.get(), half);
    ASSERT_EQ(m->vertices.count, 6u);
    const GVVertex& v = m->vertices[5];
    // The point lies on the edge between both vertices, so values are plain averages: depth (4 +
    // 0) / 2 = 2, green (0 + 1) / 2 = 0.5, while red is 1 at both ends.
    EXPECT_NEAR(v.source[2], 2, 1e-12);
    EXPECT_EQ(v.target[0], -25);
    EXPECT_NEAR(v.rgb[0], 1, 1e-6);
    EXPECT_NEAR(v.rgb[1], 0.5, 1e-6);

    // The first point is 0.0005 away from the landmark, the second lies outside the box, which
    // ends at x = 200. Both are refused with a message on stdout and no new vertex.
    const double cases[][2] = {{50.0005, 50}, {500, 50}};
    for (const auto& p : cases) {
        testing::internal::CaptureStdout();
        gv_morpher_add_dependent_vertex(m.get(), p);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not add dependent vertex !");
        EXPECT_EQ(m->vertices.count, 6u);
    }
}

// An angle of 3 degrees counts as a sliver and one of 5.1 does not; -1 means that no corner is
// below the threshold. In the third case the narrow corner is the one left over: 180 - 87 - 90 =
// 3.
TEST(GVMorpherFan, SliverCornerIsTheSmallestAngleBelowTheThreshold) {
    struct Case {
        double degrees[2];  // at corners 0 and 1; corner 2 takes the rest
        int corner;
    } cases[] = {
        {{3, 87}, 0}, {{87, 3}, 1}, {{87, 90}, 2}, {{5.1, 84.9}, -1}, {{60, 60}, -1},
    };
    for (const Case& c : cases) {
        auto m = makeMorpher(100, 100);
        // The law of sines gives the length t of the side from corner 0 to corner 2, with the side
        // from 0 to 1 being 1. Two angles of 60 degrees give t = 1, an equilateral triangle.
        const double a = c.degrees[0] * M_PI / 180, b = c.degrees[1] * M_PI / 180;
        // Corner 0 at the origin, corner 1 at (1, 0), corner 2 where the two rays meet.
        const double t = std::sin(b) / std::sin(a + b);
        addPoint(m.get(), 0, 0);
        addPoint(m.get(), 1, 0);
        addPoint(m.get(), t * std::cos(a), t * std::sin(a));
        // Added directly, without a triangulation, so that the mesh consists of this one triangle
        // at index 0.
        gv_morpher_add_triangle(m.get(), 0, 1, 2);
        EXPECT_EQ(gv_morpher_sliver_corner(m.get(), 0, GV_SLIVER_THRESHOLD), c.corner)
            << c.degrees[0] << ", " << c.degrees[1];
    }
}

TEST(GVMorpherFan, AddsOneVertexPerChainOfSlivers) {
    auto even = makeMorpher(100, 100);
    addPoint(even.get(), 50, 50);
    gv_morpher_triangulate(even.get());
    gv_morpher_fan_tessellate(even.get(), GV_SLIVER_THRESHOLD);
    // One landmark and four box corners: without a sliver no vertex is added.
    EXPECT_EQ(even->vertices.count, 5u);

    // A dense row of points seen from the far box corners makes fans of thin triangles.
    auto thin = makeMorpher(100, 100);
    for (int k = 0; k < 9; ++k)
        addPoint(thin.get(), 10 + 10 * k, 50);
    gv_morpher_triangulate(thin.get());
    std::set<int32_t> slivers;
    for (uint32_t t = 0; t < thin->triangles.count; ++t)
        if (gv_morpher_sliver_corner(thin.get(), int32_t(t), GV_SLIVER_THRESHOLD) >= 0)
            slivers.insert(int32_t(t));
    // Without a sliver the two bounds below would contradict each other.
    ASSERT_FALSE(slivers.empty());
    const uint32_t n = thin->vertices.count;
    gv_morpher_fan_tessellate(thin.get(), GV_SLIVER_THRESHOLD);
    EXPECT_GE(thin->vertices.count, n + 1);
    // Each chain contains at least one sliver, so there cannot be more new vertices than slivers.
    EXPECT_LE(thin->vertices.count, n + slivers.size());
    // The tessellation only appends vertices; they become part of the triangles here.
    gv_morpher_insert_new_vertices(thin.get());
    expectSoundMesh(thin.get());
}

// One outline: whether its last corner is joined to the first, and how many vertices
// gv_morpher_add_path_points is expected to add for it.
struct PathCase {
    const char* name;
    std::vector<std::array<double, 2>> corners;  // in units of the render size
    bool closed;
    size_t added;
};

TEST(GVMorpherPathPoints, ClosedOutlinesGetAnInteriorVertex) {
    const PathCase cases[] = {
        {"square", {{0.3, 0.3}, {0.7, 0.3}, {0.7, 0.7}, {0.3, 0.7}}, true, 1},
        {"open polyline", {{0.3, 0.3}, {0.7, 0.3}, {0.7, 0.7}, {0.3, 0.7}}, false, 0},
        {"triangle", {{0.2, 0.2}, {0.8, 0.25}, {0.51, 0.8}}, true, 1},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = makeMorpher(200, 100);
        const int32_t k = int32_t(c.corners.size());
        for (const auto& p : c.corners)
            addPoint(m.get(), p[0] * 200, p[1] * 100);
        for (int32_t i = 0; i + 1 < k; ++i)
            gv_morpher_add_segment(m.get(), i, i + 1, 0);
        if (c.closed)
            gv_morpher_add_segment(m.get(), k - 1, 0, 0);
        // This segment joins two corners across the outline, but its path number of -1 keeps it
        // from closing the open polyline.
        gv_morpher_add_segment(m.get(), 0, 2, -1);  // not part of a path
        gv_morpher_triangulate(m.get());
        const uint32_t n = m->vertices.count;
        gv_morpher_add_path_points(m.get());
        ASSERT_EQ(m->vertices.count, n + c.added);
        if (c.added) {
            const GVVertex& v = m->vertices[n];
            // The bounds of the outline in render units. Lying strictly between them is a weaker
            // condition than lying inside the outline, but it holds for any suitable interior
            // point.
            double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
            for (const auto& p : c.corners) {
                for (int d = 0; d < 2; ++d) {
                    lo[d] = std::min(lo[d], p[d] * m->renderSize[d]);
                    hi[d] = std::max(hi[d], p[d] * m->renderSize[d]);
                }
            }
            for (int d = 0; d < 2; ++d) {
                EXPECT_GT(v.source[d], lo[d]);
                EXPECT_LT(v.source[d], hi[d]);
            }
        }
        // In render units the square is an 80 by 40 rectangle with its centre at 0.5 * 200 = 100
        // and 0.5 * 100 = 50. The name is wrapped in a string so that the text is compared and not
        // the pointer.
        if (std::string(c.name) == "square") {
            EXPECT_NEAR(m->vertices[n].source[0], 100, 1e-4);
            EXPECT_NEAR(m->vertices[n].source[1], 50, 1e-4);
        }
    }
}

}  // namespace

// Border vertices of a 100 x 80 render area around landmarks that move by (6, -4): they are
// inserted without a triangle of no area; each follows the landmarks along its side and
// outwards (right and down) but stays put where they would pull it inwards (left and top).
TEST(GVMorpherSolve, BorderVerticesStayOnTheBorderAndSlideAlongIt) {
    auto m = makeMorpher(100, 80);
    for (double x : {30.0, 50.0, 70.0})
        for (double y : {25.0, 40.0, 55.0})
            addPoint(m.get(), x, y, 6, -4);
    gv_morpher_triangulate(m.get());
    const uint32_t n = m->vertices.count;
    gv_morpher_add_border_vertices(m.get(), 10);
    // A spacing of 10 gives 11 vertices along each 100 long side, corners included, and 9 - 2 = 7
    // along each 80 long side, whose corners are already counted.
    ASSERT_EQ(m->vertices.count, n + 2 * 11 + 2 * 7);
    gv_morpher_insert_new_vertices(m.get());
    gv_morpher_solve_displacements(m.get(), 0, int32_t(n) - 1);
    for (const GVTriangle& t : m->triangles) {
        const double* a = m->vertices[uint32_t(t.v[0])].source;
        const double* b = m->vertices[uint32_t(t.v[1])].source;
        const double* c = m->vertices[uint32_t(t.v[2])].source;
        // Twice the signed area; it would be exactly zero for three border vertices of the same
        // side.
        EXPECT_NE((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]), 0.0);
    }
    for (uint32_t i = n; i < m->vertices.count; ++i) {
        const GVVertex& v = m->vertices[i];
        const bool side = v.source[0] == 0.5 || v.source[0] == 99.5;  // left or right
        const bool end = v.source[1] == 0.5 || v.source[1] == 79.5;     // bottom or top
        // Bit 1 marks a vertex held in x, bit 2 one held in y; a corner of the border has both, 3.
        EXPECT_EQ(v.held, (side ? 1 : 0) | (end ? 2 : 0)) << v.source[0] << ", " << v.source[1];
        const double dx = v.target[0] - v.source[0], dy = v.target[1] - v.source[1];
        if (side) {
            EXPECT_NEAR(dx, v.source[0] < 50 ? 0.0 : 6.0, 1e-6) << v.source[1];
        }
        if (end) {
            EXPECT_NEAR(dy, v.source[1] < 40 ? -4.0 : 0.0, 1e-6) << v.source[0];
        }
        // The full 6 is expected although the box corners outside do not move, so they must not
        // hold the border back.
        if (!side) {
            EXPECT_NEAR(dx, 6.0, 1e-6);
        }
        if (!end) {
            EXPECT_NEAR(dy, -4.0, 1e-6);
        }
    }
}
