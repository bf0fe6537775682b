/*
 * Spreads point displacements over an 11 by 11 lattice of vertices across the render area, by
 * repeated weighted averaging along triangle edges. The lattice is found by index alone, as the
 * first 121 vertices of the array, so it has to be built before other vertices are appended.
 * Smoothing needs a finished triangulation: edge weights and segment angles come first, the
 * relaxation reads both and rewrites the lattice's displacements, and the last step turns these
 * into targets.
 */
#include "morph/GVMorpher.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int n = GV_GRID_SIZE;
constexpr uint32_t kGridVertices = (n + 1) * (n + 1);

}  // namespace

// Row i, column j becomes vertex 11 * i + j, the numbering gv_morpher_grid_register computes: in a
// 500 by 500 area, vertex 57 (row 5, column 2) lies at (100, 250).
void gv_morpher_build_grid(GVMorpher* m) {
    if (!m->gridMode || m->gridBuilt)
        return;
    m->gridReady = 0;
    const float W = float(m->renderSize[0]), H = float(m->renderSize[1]);
    const float white[3] = {1, 1, 1};
    for (int i = 0; i <= n; ++i) {
        for (int j = 0; j <= n; ++j) {
            const double p[3] = {double(float(j) * W / n), double(float(i) * H / n), 0.0};
            gv_morpher_add_vertex(m, p, p, white);
        }
    }
    m->gridReady = 1;
}

void gv_morpher_grid_register(GVMorpher* m, uint32_t vi) {
    const GVVertex& v = m->vertices[vi];
    const double cw = double(m->renderSize[0]) / n, ch = double(m->renderSize[1]) / n;
    const double cx = std::floor(v.source[0] * n / m->renderSize[0]);
    const double cy = std::floor(v.source[1] * n / m->renderSize[1]);
    // A point at x = W gives column 10 and is left out; the negated test also rejects NaN.
    if (!(cx >= 0 && cx <= n - 1 && cy >= 0 && cy <= n - 1))
        return;
    const uint32_t g0 = uint32_t(cx) + uint32_t(cy) * (n + 1);
    const uint32_t grid[4] = {g0, g0 + 1, g0 + n + 1, g0 + n + 2};
    const uint8_t flags[4] = {4, 8, 2, 1};
    for (int k = 0; k < 4; ++k) {
        if (grid[k] >= m->vertices.count)
            continue;  // the grid was not built at the front of the array
        GVVertex& g = m->vertices[grid[k]];
        g.gridFlags |= flags[k];
        // Measured in cells: from vertex 57 to (120, 260) with 50-pixel cells it is hypot(0.4,
        // 0.2) = 0.447, a weight of 2.24. Slot k keeps the closest point so far, the earlier one
        // on a tie.
        const double d = std::hypot((v.source[0] - g.source[0]) / cw, (v.source[1] - g.source[1]) / ch);
        const float weight = d < 1e-5 ? 100000.0f : float(1.0 / d);
        if (weight > g.gridWeights[k]) {
            g.gridWeights[k] = weight;
            g.gridNeighbours[k] = int32_t(vi);
        }
    }
}

void gv_morpher_grid_weights(GVMorpher* m, double radius) {
    for (GVTriangle& t : m->triangles) {
        const double* c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = m->vertices[uint32_t(t.v[i])].source;
        const double ux = c[1][0] - c[0][0], uy = c[1][1] - c[0][1];
        const double vx = c[0][0] - c[2][0], vy = c[0][1] - c[2][1];
        const double cosine = (ux * vx + uy * vy) / (std::hypot(ux, uy) * std::hypot(vx, vy));
        const double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
        // Edge k joins the two corners other than k, a pairing gv_morpher_grid_relax repeats. An
        // edge as long as radius or longer gets weight 0.
        for (int k = 0; k < 3; ++k) {
            const double* p = c[(k + 1) % 3];
            const double* q = c[(k + 2) % 3];
            const double length = std::hypot(q[0] - p[0], q[1] - p[1]);
            const double weight = radius > length ? angle / length : 0.0;
            if (weight < 0)
                std::printf("negative weight\n");
            t.gridWeights[k] = float(weight);
            m->vertices[uint32_t(t.v[(k + 1) % 3])].weightTotal += float(weight);
            m->vertices[uint32_t(t.v[(k + 2) % 3])].weightTotal += float(weight);
        }
    }
}

// Gives end vertex b the signed turn, in radians, from the segment's source direction to its
// target direction, positive anticlockwise. If several segments end at b, the last one counts.
void gv_morpher_segment_angles(GVMorpher* m) {
    for (const GVSegment& s : m->segments) {
        const GVVertex& a = m->vertices[uint32_t(s.a)];
        GVVertex& b = m->vertices[uint32_t(s.b)];
        const double sx = b.source[0] - a.source[0], sy = b.source[1] - a.source[1];
        const double tx = b.target[0] - a.target[0], ty = b.target[1] - a.target[1];
        const double sl = std::hypot(sx, sy), tl = std::hypot(tx, ty);
        b.angle = sl > 0 && tl > 0
                      ? std::asin(std::clamp((sx * ty - sy * tx) / (sl * tl), -1.0, 1.0))
                      : 0.0;
    }
}

// Each step sums the displacements of the step before and only then replaces them, so triangle
// order has no bearing beyond rounding. Neighbours displaced by 10 at weight 1 and by 0 at weight
// 3 give 2.5.
void gv_morpher_grid_relax(GVMorpher* m) {
    for (int step = 0; step < GV_GRID_STEPS; ++step) {
        for (const GVTriangle& t : m->triangles) {
            for (int k = 0; k < 3; ++k) {
                GVVertex& b = m->vertices[uint32_t(t.v[(k + 1) % 3])];
                GVVertex& r = m->vertices[uint32_t(t.v[(k + 2) % 3])];
                const double w = t.gridWeights[k];
                b.weightSum += w;
                b.displacementSum[0] += w * r.displacement[0];
                b.displacementSum[1] += w * r.displacement[1];
                b.angleSum += w * r.angle;
                r.weightSum += w;
                r.displacementSum[0] += w * b.displacement[0];
                r.displacementSum[1] += w * b.displacement[1];
                r.angleSum += w * b.angle;
            }
        }
        const uint32_t grid = std::min(kGridVertices, m->vertices.count);
        // Vertices past the lattice keep their displacements and so act as the fixed sources of
        // the smoothing.
        for (uint32_t g = 0; g < grid; ++g) {
            GVVertex& v = m->vertices[g];
            if (!(v.weightSum > 0))
                continue;
            v.displacement[0] = v.displacementSum[0] / v.weightSum;
            v.displacement[1] = v.displacementSum[1] / v.weightSum;
            v.angle = v.angleSum / v.weightSum;
            v.displacementSum[0] = v.displacementSum[1] = 0.0;
            v.angleSum = 0.0;
            v.weightSum = 0.0;
        }
    }
}

void gv_morpher_grid_apply(GVMorpher* m) {
    const uint32_t grid = std::min(kGridVertices, m->vertices.count);
    for (uint32_t g = 0; g < grid; ++g) {
        GVVertex& v = m->vertices[g];
        v.target[0] = v.source[0] + v.displacement[0];
        v.target[1] = v.source[1] + v.displacement[1];
    }
}

void gv_morpher_grid_smooth(GVMorpher* m) {
    // With 50-pixel square cells the radius is 55: cell sides (50) carry weight, cell diagonals
    // (70.7) do not.
    const double radius =
        1.1 * std::max(double(m->renderSize[0]) / n, double(m->renderSize[1]) / n);
    gv_morpher_grid_weights(m, radius);
    gv_morpher_segment_angles(m);
    gv_morpher_grid_relax(m);
    gv_morpher_grid_apply(m);
}
