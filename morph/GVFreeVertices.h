// Helpers of the free-vertex steps of the mesh engine: chains of sliver triangles ("fans")
// and the scan-line crossings of landmark paths.
#pragma once

#include "morph/GVMorpher.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

// One chain of sliver triangles, grown from a first sliver across its two open edges.
struct QMTriangleFan {
    int32_t openEdge1[2];
    int32_t openEdge2[2];
    int32_t endTriangle1;
    int32_t endTriangle2;
    std::unordered_set<int32_t> triangles;
};

// A crossing of a scan line with a landmark path.
struct GVInterPoint {
    float x, y;
    int32_t path;
};

// The midpoints of one path along one scan direction.
struct GVInterPath {
    std::vector<GVInterPoint> points;
    int32_t path;
};

// Grows the fan on side 1 or 2 across its open edge while the next triangle is an unvisited
// sliver; visited triangles are marked in visited.
void gv_fan_grow(GVMorpher* m, QMTriangleFan& fan, int side, double threshold,
                 std::unordered_set<int32_t>& visited);
// The mean source position of the corners of every triangle of the fan (shared corners count
// once per triangle).
void gv_fan_centroid(const QMTriangleFan& fan, double centroid[2], const GVMorpher* m);

bool gv_interpoint_less_x(const GVInterPoint& a, const GVInterPoint& b);
bool gv_interpoint_less_y(const GVInterPoint& a, const GVInterPoint& b);
