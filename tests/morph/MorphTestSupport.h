// Small helpers shared by the mesh engine tests.
#pragma once

#include "morph/GVMorpher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <utility>

namespace morphtest {

// Lets unique_ptr hand the engine back through gv_morpher_free, the counterpart of
// gv_morpher_create, instead of delete.
struct MorpherRelease {
    void operator()(GVMorpher* m) const noexcept { gv_morpher_free(m); }
};
using MorpherPtr = std::unique_ptr<GVMorpher, MorpherRelease>;

inline MorpherPtr makeMorpher(int width, int height) {
    MorpherPtr m(gv_morpher_create());
    m->renderSize[0] = width;
    m->renderSize[1] = height;
    return m;
}

inline const float kWhite[3] = {1, 1, 1};

// A landmark vertex whose target is its source moved by (dx, dy).
inline void addPoint(GVMorpher* m, double x, double y, double dx = 0, double dy = 0,
                     double z = 0) {
    const double s[3] = {x, y, z}, t[3] = {x + dx, y + dy, z};
    gv_morpher_add_vertex(m, s, t, kWhite);
}

// The points are spread over the render size, so that has to be set first, as makeMorpher does. A
// fixed seed makes a failing mesh repeatable within one build.
inline void addRandomPoints(GVMorpher* m, int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(0, m->renderSize[0]), y(0, m->renderSize[1]);
    for (int i = 0; i < count; ++i)
        addPoint(m, x(random), y(random));
}

// Half the cross product of two sides, taken at the source positions and not the targets. Corners
// (0, 0), (4, 0), (0, 3) give 6; swapping two of them gives -6.
inline double signedArea(const GVMorpher* m, const GVTriangle& t) {
    const double* a = m->vertices[uint32_t(t.v[0])].source;
    const double* b = m->vertices[uint32_t(t.v[1])].source;
    const double* c = m->vertices[uint32_t(t.v[2])].source;
    return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

// Two different corners of one triangle are always joined by a side, so finding both in the same
// triangle is enough. The search is linear in the number of triangles.
inline bool isEdge(const GVMorpher* m, int32_t a, int32_t b) {
    for (const GVTriangle& t : m->triangles) {
        const bool hasA = std::count(t.v, t.v + 3, a) > 0, hasB = std::count(t.v, t.v + 3, b) > 0;
        if (hasA && hasB)
            return true;
    }
    return false;
}

// The triangles tile the box (-W, -H)..(2W, 2H) without overlap or degenerate pieces, and
// every back-reference list holds exactly the triangles having its vertex as a corner.
inline void expectSoundMesh(const GVMorpher* m) {
    const double W = m->renderSize[0], H = m->renderSize[1];
    double area = 0;
    for (const GVTriangle& t : m->triangles) {
        const double a = std::fabs(signedArea(m, t));
        EXPECT_GT(a, 0.0);
        area += a;
    }
    // The box is 3W by 3H, hence 9WH. An overlap makes the sum too large and a gap makes it too
    // small; the tolerance scales with the picture because the areas are rounded sums.
    EXPECT_NEAR(area, 9 * W * H, 1e-6 * W * H);
    // This has to stop the function on a mismatch, since the loop below indexes backRefs by vertex
    // number.
    ASSERT_EQ(m->backRefs.size(), m->vertices.count);
    for (uint32_t v = 0; v < m->vertices.count; ++v) {
        // Only the first count entries are in use. Multisets ignore the order of the list but
        // still expose a triangle that is listed twice.
        std::multiset<int32_t> listed(m->backRefs[v].triangles.begin(),
                                      m->backRefs[v].triangles.begin() + m->backRefs[v].count);
        std::multiset<int32_t> expected;
        for (uint32_t t = 0; t < m->triangles.count; ++t)
            if (std::count(m->triangles[t].v, m->triangles[t].v + 3, int32_t(v)))
                expected.insert(int32_t(t));
        EXPECT_EQ(listed, expected) << "vertex " << v;
    }
}

}  // namespace morphtest
