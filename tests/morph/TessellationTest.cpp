/*
 * Checks the geometry under the morph mesh: polygon tessellation, the priority queue, segment
 * tests and the recovery of segments as mesh edges. Tessellations are judged by triangle count and
 * by comparing summed triangle areas with the polygon's own area, so no particular choice of
 * diagonals is expected. The queue is run beside standard containers that serve as its model. The
 * recovery tests build a mesh in a fixed order: points, segments and triangulation first, then
 * recovery, then a look at the edges.
 */
#include "MorphTestSupport.h"

#include "morph/GVTessellation.h"

#include <numeric>
#include <string>

using namespace morphtest;

namespace {

// Shoelace formula: adds the cross product of each corner with its successor, the modulo closing
// the ring from last to first. The absolute value makes clockwise and counter-clockwise lists give
// the same area. The L shape sums to 0+2+1+1+2+0 = 6, so its area is 3.
double polygonArea(const std::vector<GVPoint>& p) {
    double a = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const GVPoint& q = p[i];
        const GVPoint& r = p[(i + 1) % p.size()];
        a += q.x * r.y - r.x * q.y;
    }
    return std::fabs(a) / 2;
}

// Each triangle adds its area without sign, so overlapping or flipped triangles cannot cancel one
// another out. The corners fields index into p, unlike the vertices fields, which carry the
// caller's ids.
double tessellatedArea(const std::vector<GVPoint>& p, const std::vector<EXTessTriangle>& out) {
    double a = 0;
    for (const EXTessTriangle& t : out) {
        const GVPoint &u = p[size_t(t.corners[0])], &v = p[size_t(t.corners[1])],
                      &w = p[size_t(t.corners[2])];
        a += std::fabs((v.x - u.x) * (w.y - u.y) - (v.y - u.y) * (w.x - u.x)) / 2;
    }
    return a;
}

// Ids start at 100, far above any corner index of these small polygons, so an id stored where an
// index belongs shows up at once.
std::vector<int32_t> idsFor(size_t k) {
    std::vector<int32_t> ids(k);
    std::iota(ids.begin(), ids.end(), 100);
    return ids;
}

TEST(GVTessellatePolygon, GivesCornersMinusTwoTrianglesCoveringThePolygon) {
    struct Case {
        const char* name;
        std::vector<GVPoint> ccw;  // counter-clockwise corners
    } cases[] = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}},
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
        {"hexagon", {{2, 0}, {1, 1.7}, {-1, 1.7}, {-2, 0}, {-1, -1.7}, {1, -1.7}}},
        {"L shape", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}},
        {"comb", {{0, 0}, {5, 0}, {5, 3}, {4, 3}, {4, 1}, {3, 1}, {3, 3}, {2, 3}, {2, 1},
                  {1, 1}, {1, 3}, {0, 3}}},
    };
    for (const Case& c : cases) {
        // Orientation 1 goes with corners in counter-clockwise order and 0 with the reversed list,
        // so the flag and the order must change together.
        for (int orientation : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.name << ", orientation " << orientation);
            std::vector<GVPoint> points = c.ccw;
            if (orientation == 0)
                std::reverse(points.begin(), points.end());
            const auto ids = idsFor(points.size());
            std::vector<EXTessTriangle> out;
            // Success has to be silent as well: the captured output must be empty.
            testing::internal::CaptureStdout();
            EXPECT_TRUE(gv_tessellate_polygon(points, ids, out, orientation));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            // Cutting a simple polygon along diagonals gives two triangles fewer than corners: the
            // 12-corner comb gives 10, with a total area of 15 - 2 - 2 = 11.
            ASSERT_EQ(out.size(), points.size() - 2);
            EXPECT_NEAR(tessellatedArea(points, out), polygonArea(points), 1e-12);
            for (const EXTessTriangle& t : out)
                for (int k = 0; k < 3; ++k)
                    EXPECT_EQ(t.vertices[k], ids[size_t(t.corners[k])]);
        }
    }
}

// Star-shaped polygons with random radii: many reflex corners and narrow ears.
TEST(GVTessellatePolygon, RandomStarPolygons) {
    // The fixed seed repeats the same 200 polygons on each run, so a round number in a failure
    // identifies its polygon.
    std::mt19937 random(17);
    std::uniform_real_distribution<double> radius(0.2, 1.0);
    for (int round = 0; round < 200; ++round) {
        // Corner counts run from 5 to 24 and then start over.
        const int k = 5 + round % 20;
        std::vector<GVPoint> points;
        for (int i = 0; i < k; ++i) {
            // Angles grow steadily and radii stay positive, so the outline runs counter-clockwise
            // around the origin and cannot cross itself.
            const double a = 2 * M_PI * i / k, r = radius(random);
            points.push_back({r * std::cos(a), r * std::sin(a)});
        }
        const int orientation = round % 2;
        if (orientation == 0)
            std::reverse(points.begin(), points.end());
        std::vector<EXTessTriangle> out;
        SCOPED_TRACE(round);
        ASSERT_TRUE(gv_tessellate_polygon(points, idsFor(points.size()), out, orientation));
        ASSERT_NEAR(tessellatedArea(points, out), polygonArea(points), 1e-9);
    }
}

// Runs random operations on the queue and on a model of it: keys holds the sorted keys, byValue
// the key of each value present. A drawn value already in the queue is removed; an absent one is
// pushed two times in three, otherwise the top is taken off.
TEST(EXPriorityQueue, KeepsTheLargestKeyOnTopThroughPushesAndRemovals) {
    EXPriorityQueue queue;
    std::multiset<float> keys;
    std::map<int32_t, float> byValue;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> key(-10, 10);
    for (int step = 0; step < 400; ++step) {
        const int32_t value = int32_t(random() % 60);
        if (random() % 3 != 0 && !byValue.count(value)) {
            const float k = key(random);
            queue.push(k, value);
            keys.insert(k);
            byValue[value] = k;
        } else if (byValue.count(value)) {
            queue.remove(value);
            // Erasing through an iterator drops one copy; erasing by key would drop equal keys of
            // other values too.
            keys.erase(keys.find(byValue[value]));
            byValue.erase(value);
        } else if (queue.count() > 0) {
            // Copied before removal, because the entry at index 0 is a different one afterwards.
            const GVPriorityEntry top = queue.top(0);
            queue.removeAt(0);
            keys.erase(keys.find(top.key));
            byValue.erase(top.value);
        }
        ASSERT_EQ(queue.count(), int32_t(keys.size()));
        if (!keys.empty()) {
            ASSERT_EQ(queue.top(0).key, *keys.rbegin());
            ASSERT_EQ(byValue.at(queue.top(0).value), queue.top(0).key);
        }
    }
}

// Removing from the middle moves the last entry there; when it came from another branch and is
// larger than its new parent, it must move up, or a later top is not the largest key.
TEST(EXPriorityQueue, AnEntryMovedIntoAHoleRisesAboveASmallerParent) {
    EXPriorityQueue queue;
    const float keys[] = {10, 3, 9, 1, 0, 8, 7};
    for (int32_t v = 0; v < 7; ++v)
        queue.push(keys[v], v);
    // Key 7 must rise past 3. If it stayed below, the later removals would leave 3 directly under
    // the root with 7 beneath it, and taking off 10 would bring up 3 instead of 7.
    queue.remove(3);  // key 1: key 7 moves under key 3
    queue.remove(2);  // key 9
    queue.remove(5);  // key 8
    queue.push(0.5f, 9);
    queue.removeAt(0);  // key 10
    EXPECT_EQ(queue.top(0).key, 7.0f);
    EXPECT_EQ(queue.top(0).value, 6);

    // A cleared queue takes the same values again.
    queue.clear();
    EXPECT_EQ(queue.count(), 0);
    EXPECT_FALSE(queue.contains(6));
    // A refused push prints a message, so silence here shows that clear forgot value 6 as well as
    // its entry.
    testing::internal::CaptureStdout();
    queue.push(2.0f, 6);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(queue.count(), 1);
}

TEST(EXPriorityQueue, RefusesAValueAlreadyPresentAndPrintsItsKeys) {
    EXPriorityQueue queue;
    queue.push(1.5f, 7);
    queue.push(0.25f, 8);
    testing::internal::CaptureStdout();
    queue.push(9.0f, 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Tried to insert value already in priority queue");
    EXPECT_EQ(queue.count(), 2);
    // The refused push must not change the stored key either: 7 keeps 1.5 and does not move to 9.
    EXPECT_EQ(queue.top(0).key, 1.5f);
    testing::internal::CaptureStdout();
    queue.print();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Priority Queue: 1.500000 0.250000\n");
}

TEST(GVGeometry, SegmentIntersectionIncludesEndPoints) {
    struct Case {
        GVPoint a0, a1, b0, b1;
        bool meet;
    } cases[] = {
        {{0, 0}, {2, 2}, {0, 2}, {2, 0}, true},
        {{0, 0}, {1, 1}, {1, 1}, {2, 0}, true},
        {{0, 0}, {1, 0}, {0, 1}, {1, 1}, false},
        {{0, 0}, {1, 0}, {2, -1}, {2, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gv_segments_intersect(c.a0, c.a1, c.b0, c.b1), c.meet);
    // The distance is to the endless line, not to the segment: (5, 3) lies beyond the end at x = 2
    // and is still 3 away.
    const GVLine line = gv_line_through({0, 0}, {2, 0});
    EXPECT_EQ(gv_line_distance(line, {5, 3}), 3);
}

// Sorts the corners within each triangle, so rotation and winding do not matter, but keeps the
// order of the triangles, so a reordered list counts as a change.
std::vector<std::array<int32_t, 3>> sortedTriangles(const GVMorpher* m) {
    std::vector<std::array<int32_t, 3>> out;
    for (const GVTriangle& t : m->triangles) {
        std::array<int32_t, 3> c{t.v[0], t.v[1], t.v[2]};
        std::sort(c.begin(), c.end());
        out.push_back(c);
    }
    return out;
}

TEST(GVMorpherRecoverSegments, SegmentsBecomeEdges) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        auto m = makeMorpher(400, 300);
        // A long segment across a cloud of points, well away from the cloud's points.
        addPoint(m.get(), 20, 150.5);
        addPoint(m.get(), 380, 149.5);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> x(0, 400), y(0, 300);
        for (int i = 0; i < 80; ++i) {
            const double px = x(random), py = y(random);
            // Keeps the cloud at least 4 units from y = 150, while the segment strays from it by
            // only 0.5.
            if (std::fabs(py - 150) > 4)
                addPoint(m.get(), px, py);
        }
        gv_morpher_add_segment(m.get(), 0, 1, 0);
        gv_morpher_triangulate(m.get());
        // Makes sure the triangulation alone did not produce the edge; otherwise the check after
        // recovery would prove nothing.
        ASSERT_FALSE(isEdge(m.get(), 0, 1));
        gv_morpher_recover_segments(m.get());
        EXPECT_TRUE(isEdge(m.get(), 0, 1));
        expectSoundMesh(m.get());
    }
}

TEST(GVMorpherRecoverSegments, AnEdgeAlreadyThereLeavesTheMeshUnchanged) {
    auto m = makeMorpher(400, 300);
    addRandomPoints(m.get(), 50, 8);
    gv_morpher_triangulate(m.get());
    const GVTriangle& t = m->triangles[7];
    gv_morpher_add_segment(m.get(), t.v[0], t.v[1], 0);
    // Taken after the segment is added, so that the comparison covers the recovery step alone.
    const auto before = sortedTriangles(m.get());
    gv_morpher_recover_segments(m.get());
    EXPECT_EQ(sortedTriangles(m.get()), before);
}

}  // namespace
