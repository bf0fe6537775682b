/*
 * Checks the triangulation that a GVMorpher builds over its vertices. Points are added first;
 * gv_morpher_triangulate then appends four fixed corners of a surrounding box, starts from the two
 * triangles they form and inserts the points into them. Vertices added afterwards join through
 * gv_morpher_insert_new_vertices, and triangulatedMark tells how many vertices have been
 * processed. The tests look at triangle counts, the empty circumcircle rule and repeatability, and
 * then at the growable arrays that hold vertices and triangle references.
 */
#include "MorphTestSupport.h"

#include "platform/EXException.h"

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

using namespace morphtest;

namespace {

// Keeps the order of the triangles and of the corners within each, so comparing two results also
// detects a mere reordering.
std::vector<std::array<int32_t, 3>> corners(const GVMorpher* m) {
    std::vector<std::array<int32_t, 3>> out;
    for (const GVTriangle& t : m->triangles)
        out.push_back({t.v[0], t.v[1], t.v[2]});
    return out;
}

// No vertex lies strictly inside the circumcircle of a triangle.
void expectEmptyCircumcircles(const GVMorpher* m) {
    for (const GVTriangle& t : m->triangles) {
        const double* a = m->vertices[uint32_t(t.v[0])].source;
        const double* b = m->vertices[uint32_t(t.v[1])].source;
        const double* c = m->vertices[uint32_t(t.v[2])].source;
        // Four times the signed area of the triangle. It is zero when the corners lie on one line,
        // so the meshes checked here must not contain such triangles.
        const double d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]));
        const double a2 = a[0] * a[0] + a[1] * a[1], b2 = b[0] * b[0] + b[1] * b[1],
                     c2 = c[0] * c[0] + c[1] * c[1];
        // The centre is the point equally far from all three corners. For (0,0), (2,0), (0,2): d =
        // 8, ux = 4 * 2 / 8 = 1, uy = 4 * 2 / 8 = 1 and r2 = 2. The sign of d cancels, so either
        // orientation works.
        const double ux = (a2 * (b[1] - c[1]) + b2 * (c[1] - a[1]) + c2 * (a[1] - b[1])) / d;
        const double uy = (a2 * (c[0] - b[0]) + b2 * (a[0] - c[0]) + c2 * (b[0] - a[0])) / d;
        const double r2 = (a[0] - ux) * (a[0] - ux) + (a[1] - uy) * (a[1] - uy);
        for (uint32_t v = 0; v < m->vertices.count; ++v) {
            // The triangle's own corners lie on the circle, and a vertex without back references
            // belongs to no triangle, as happens to a skipped duplicate.
            if (std::count(t.v, t.v + 3, int32_t(v)) || m->backRefs[v].count == 0)
                continue;
            const double* p = m->vertices[v].source;
            const double e2 = (p[0] - ux) * (p[0] - ux) + (p[1] - uy) * (p[1] - uy);
            // The relative slack lets rounding pass for points that lie on the circle itself.
            EXPECT_GE(e2, r2 * (1 - 1e-9)) << "vertex " << v << " inside a circumcircle";
        }
    }
}

TEST(GVMorpherTriangulate, RandomPointsGiveADelaunayTilingWithTwoNMinusHMinusTwoTriangles) {
    for (unsigned seed : {1u, 2u, 3u}) {
        for (int count : {1, 7, 60, 400}) {
            auto m = makeMorpher(640, 480);
            addRandomPoints(m.get(), count, seed);
            gv_morpher_triangulate(m.get());
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << count << " points");
            // A duplicate would be counted among the vertices but be missing from the mesh, which
            // would break the triangle count below.
            ASSERT_EQ(m->duplicateCount, 0);
            // All points lie inside the box, whose four corners are the hull.
            const uint32_t n = m->vertices.count;
            EXPECT_EQ(n, uint32_t(count) + 4);
            // A triangulation of n points with h of them on the hull has 2n - h - 2 triangles; one
            // point gives n = 5 and 4 triangles, 400 points give 802.
            EXPECT_EQ(m->triangles.count, 2 * n - 4 - 2);
            EXPECT_EQ(m->triangulatedMark, int32_t(n));
            expectSoundMesh(m.get());
            expectEmptyCircumcircles(m.get());
        }
    }
}

// The counts follow from the same formula. Four distinct points make n = 8 and 2 * 8 - 6 = 10
// triangles, even when they lie in a row. The close pair is 2e-5 apart after scaling by 200, so
// the second is skipped and the mesh is that of a single point.
TEST(GVMorpherTriangulate, SmallConfigurations) {
    struct Case {
        const char* name;
        std::vector<std::array<double, 2>> points;  // in units of the render size
        uint32_t triangles;
        int duplicates;
    } cases[] = {
        {"no landmark", {}, 2, 0},
        {"centre, on the box diagonal", {{0.5, 0.5}}, 4, 0},
        {"inside the first box triangle", {{0.25, 0.25}}, 4, 0},
        {"two points closer than the tolerance", {{0.5, 0.5}, {0.5 + 1e-7, 0.5}}, 4, 1},
        {"a row on one line", {{0.1, 0.5}, {0.3, 0.5}, {0.5, 0.5}, {0.7, 0.5}}, 10, 0},
        {"corners of the render area", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = makeMorpher(200, 100);
        for (const auto& p : c.points)
            addPoint(m.get(), p[0] * 200, p[1] * 100);
        gv_morpher_triangulate(m.get());
        EXPECT_EQ(m->triangles.count, c.triangles);
        EXPECT_EQ(m->duplicateCount, c.duplicates);
        expectSoundMesh(m.get());
        // With one landmark all four triangles meet in it. For the point off the diagonal this
        // also shows that the diagonal between the starting triangles was replaced, since
        // otherwise one triangle would not touch the point.
        if (c.points.size() == 1) {
            for (const GVTriangle& t : m->triangles)
                EXPECT_EQ(std::count(t.v, t.v + 3, 0), 1);
        }
    }
}

TEST(GVMorpherTriangulate, BoxCornersAreTheOnlyFixedVertices) {
    auto m = makeMorpher(100, 50);
    addPoint(m.get(), 10, 10);
    gv_morpher_triangulate(m.get());
    // The box spans -W to 2W and -H to 2H, three times the render size in each direction, and its
    // corners follow the landmarks in this order.
    const double expected[4][2] = {{-100, -50}, {200, -50}, {200, 100}, {-100, 100}};
    ASSERT_EQ(m->vertices.count, 5u);
    EXPECT_EQ(m->vertices[0].fixed, 0);
    for (int k = 0; k < 4; ++k) {
        const GVVertex& v = m->vertices[uint32_t(1 + k)];
        EXPECT_EQ(v.fixed, 1);
        EXPECT_EQ(v.source[0], expected[k][0]);
        EXPECT_EQ(v.source[1], expected[k][1]);
        EXPECT_EQ(v.target[0], expected[k][0]);
    }
}

TEST(GVMorpherTriangulate, InsertingTheSamePointsAgainGivesTheSameTriangles) {
    auto m = makeMorpher(320, 240);
    addRandomPoints(m.get(), 150, 9);
    gv_morpher_triangulate(m.get());
    const auto first = corners(m.get());
    const int32_t n = 150;
    gv_morpher_clear_triangles(m.get());
    // Rebuilds the two starting triangles by hand from the box corners, which are still stored at
    // n to n + 3. Only the landmarks are inserted again, because the corners are already part of
    // these triangles.
    gv_morpher_add_triangle(m.get(), n, n + 1, n + 3);
    gv_morpher_add_triangle(m.get(), n + 1, n + 2, n + 3);
    gv_morpher_insert_vertices(m.get(), 0, uint32_t(n));
    EXPECT_EQ(corners(m.get()), first);
}

TEST(GVMorpherTriangulate, NewVerticesJoinTheTriangulationLater) {
    auto m = makeMorpher(320, 240);
    addRandomPoints(m.get(), 30, 4);
    gv_morpher_triangulate(m.get());
    addRandomPoints(m.get(), 30, 5);
    gv_morpher_insert_new_vertices(m.get());
    EXPECT_EQ(m->triangulatedMark, int32_t(m->vertices.count));
    // The second batch is stored behind the box corners, so landmarks are not contiguous here; n =
    // 64 gives 122 triangles.
    EXPECT_EQ(m->triangles.count, 2 * m->vertices.count - 6);
    expectSoundMesh(m.get());
    expectEmptyCircumcircles(m.get());
}

// Growing keeps every entry in place and in order; clearing keeps the storage, so a mesh
// rebuilt to the same size allocates nothing.
TEST(GVMorpherArrays, GrowWithoutLosingEntriesAndKeepStorageWhenCleared) {
    auto m = makeMorpher(10, 10);
    const int n = int(m->vertices.capacity()) + 1;  // one more than fits at first
    for (int i = 0; i < n; ++i) addPoint(m.get(), i, 0.5 * i);
    ASSERT_EQ(m->vertices.count, uint32_t(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(m->vertices[uint32_t(i)].source[0], i);
        ASSERT_EQ(m->vertices[uint32_t(i)].source[1], 0.5 * i);
    }
    const GVVertex* storage = m->vertices.begin();
    gv_morpher_clear_vertices(m.get());
    EXPECT_EQ(m->vertices.count, 0u);
    // Different coordinates from the first round, so entries left over from before the clear would
    // be noticed.
    for (int i = 0; i < n; ++i) addPoint(m.get(), 2 * i, 1);
    EXPECT_EQ(m->vertices.begin(), storage);
    EXPECT_EQ(m->vertices[uint32_t(n - 1)].source[0], 2 * (n - 1));

    GVVertexBackRef list;
    for (int32_t t = 0; t < 30; ++t) gv_back_ref_add(list, t);
    ASSERT_EQ(list.count, 30);
    for (int32_t t = 0; t < 30; ++t) ASSERT_EQ(list.triangles[size_t(t)], t);
    // Removal closes the gap and keeps the order: every later entry moves down one place.
    gv_back_ref_remove(list, 3);
    EXPECT_EQ(list.count, 29);
    EXPECT_EQ(list.triangles[3], 4);
    EXPECT_EQ(list.triangles[28], 29);
}

// An array that cannot grow raises an exception named by the message instead of ending the
// process; the record keeps what it had.
TEST(GVMorpherArraysDeathTest, ExhaustedMemoryThrowsInsteadOfEndingTheProcess) {
#ifdef TARVIX_SANITIZED
    GTEST_SKIP() << "AddressSanitizer ends the process on an allocation that cannot be made";
#endif
    // This style runs the test program anew for the child process instead of continuing from a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 512 MiB limit on address space is set inside the child, so the other tests keep theirs.
    EXPECT_EXIT(
        {
            auto m = makeMorpher(10, 10);
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = 512ul << 20;
            setrlimit(RLIMIT_AS, &limit);
            uint32_t before = 0;
            try {
                // Has no end condition: only the exception from a failed growth leaves the loop.
                // The count is noted before each addition so the handler can tell that the failed
                // one added nothing.
                for (;;) {
                    before = m->vertices.count;
                    addPoint(m.get(), 1, 1);
                }
            } catch (const EXException& e) {
                // Leaves at once, without running exit handlers under the exhausted limit. Status
                // 3 means that name, reason and count were all as expected; 4 means that the
                // exception came but one of them differed.
                _exit(e.name() == "Could not reallocate vertices" && e.reason().empty() &&
                              m->vertices.count == before
                          ? 3
                          : 4);
            }
        },
        testing::ExitedWithCode(3), "");
}

}  // namespace
