// The warp mesh engine: a record of growable arrays (vertices, segments, triangles and the
// per-vertex triangle lists) and the free functions that triangulate, refine and solve it.
//
// Coordinates are render-area pixels, origin bottom left, y up; the render area is (0, 0) to
// (W, H).  Triangulation is incremental Delaunay insertion inside a fixed box three times the
// size of the render area, whose four corners are the only fixed vertices of the solve.
//
// Single-threaded: a record belongs to one caller at a time.  An array that cannot grow throws
// EXException named "Could not reallocate vertices" (segments, triangles); the record stays
// as it was before the append.  The other diagnostics go to standard output and the step goes on.
#pragma once

#include <cstdint>
#include <vector>

// An array with an explicit count and capacity: clearing keeps the storage, and a full array
// grows to 2 x capacity + 6 entries.
template <class T>
struct GVArray {
    std::vector<T> storage;  // storage.size() is the capacity
    uint32_t count = 0;

    uint32_t capacity() const { return uint32_t(storage.size()); }
    T& operator[](uint32_t i) { return storage[i]; }
    const T& operator[](uint32_t i) const { return storage[i]; }
    T* begin() { return storage.data(); }
    T* end() { return storage.data() + count; }
    const T* begin() const { return storage.data(); }
    const T* end() const { return storage.data() + count; }
};

struct GVVertex {
    double source[3];           // where the point is in the image being warped
    double target[3];           // where it is drawn
    double displacement[2];     // target - source; written in grid mode
    double displacementSum[2];  // grid smoothing accumulators
    double angle;               // rotation of a path segment ending here
    double angleSum;
    double weightSum;
    float rgb[3];
    uint8_t gridFlags;           // bits 1, 2, 4, 8 set by the grid bookkeeping
    int32_t gridNeighbours[4];   // -1 when none
    float gridWeights[4];
    float weightTotal;
    uint8_t fixed;  // 1 for the four box corners: the boundary of the solve
    // Border vertices of the render area (gv_morpher_add_border_vertices): bit 0 holds x, bit 1
    // y: the solve moves the vertex in that axis outwards only, never into the render area.
    uint8_t held;
};

struct GVSegment {
    int32_t a, b;
    int32_t path;  // negative: ignored by the path code
};

struct GVTriangle {
    int32_t v[3];
    float gridWeights[3];  // grid smoothing only; unset by gv_morpher_add_triangle
};

// The triangles having a vertex as a corner, in the order they were added.  A full list grows
// to (15 x capacity + 45) / 10 entries: 8, 16, 28, 46, ...
struct GVVertexBackRef {
    int32_t count = 0;
    std::vector<int32_t> triangles;  // triangles.size() is the capacity
};

struct GVMorpher {
    int32_t state = 1;  // drawing does nothing for any other value
    GVArray<GVVertex> vertices;
    std::vector<GVVertexBackRef> backRefs;  // one per vertex after a rebuild
    GVArray<GVSegment> segments;
    GVArray<GVTriangle> triangles;
    int32_t triangulatedMark = 0;  // vertices below it are part of the triangulation
    uint8_t gridMode = 0;
    uint8_t gridBuilt = 1;  // nothing clears it
    uint8_t gridReady = 0;
    bool fan = false;
    // The drawing adds border vertices, so that the render area's edges slide along themselves
    // and every pixel of it samples the image inside its own rectangle.
    bool holdsBorder = false;
    // The drawing keeps only the fragments whose texel lies within the image (the outer half
    // texel of its rectangle excluded): an image adds nothing, colour or weight, where its warp
    // reaches beyond its own picture.
    bool clipsToImage = false;
    // Every texel of the image inside its rectangle is opaque (the caller's word): a clipped
    // image's triangles that sample well inside it need no alpha test.
    bool imageOpaque = false;
    // The texture holds a transparent frame one texel wide around everything it shows (as
    // QMTexture uploads do): clamped to its edge it reads transparent beyond its rectangle, as
    // a transparent border would, and a clipped image needs no border colour.  Mesa's
    // software renderer filters a texture clamped to its edge on its 8-bit path, with some
    // 15 percent less processor time per morph than the float path a border needs, and
    // colours that differ from that path's by at most 2 levels.
    bool textureFramed = false;
    // The drawing clears the depth buffer itself, and only when it tests depth: a mesh that
    // covers each pixel once at depth 0 is drawn without the test and leaves the buffer alone.
    bool clearsDepth = false;
    // The framebuffer is transparent black (colour and weight 0) where this image draws: a mesh
    // that covers each pixel once writes its fragments as they are, which is what blending them
    // onto transparent black gives, without reading the framebuffer.
    bool overTransparentBlack = false;
    int32_t renderSize[2] = {0, 0};
    double textureExtent[2] = {0, 0};  // texels covering the render area
    double textureOrigin[2] = {0, 0};  // texel of the render area's top-left corner
    // The image's own rectangle in the texture (x, y, width, height in texels; the frame around
    // it excluded).  Empty: the drawing knows no texel to lie inside the image.
    double imageTexels[4] = {0, 0, 0, 0};
    int32_t duplicateCount = 0;        // points skipped since the last triangulation
};

// Where a located point lies: neighbour -1 means inside (or on an edge of) the returned
// triangle; otherwise on the edge between corners edge[0] and edge[1] of the returned triangle,
// shared with triangle neighbour.
struct GVLocation {
    int32_t neighbour = -1;
    int32_t edge[2] = {0, 0};
};

// ---- Record and arrays ----

GVMorpher* gv_morpher_create();  // capacity 256 for vertices, segments and triangles
void gv_morpher_free(GVMorpher* m);  // null is ignored

void gv_morpher_add_vertex(GVMorpher* m, const double source[3], const double target[3],
                           const float rgb[3]);
void gv_morpher_add_segment(GVMorpher* m, int32_t a, int32_t b, int32_t path);
int32_t gv_morpher_add_triangle(GVMorpher* m, int32_t a, int32_t b, int32_t c);
void gv_morpher_set_triangle(GVMorpher* m, int32_t t, int32_t a, int32_t b, int32_t c);
void gv_morpher_clear_vertices(GVMorpher* m);
void gv_morpher_clear_segments(GVMorpher* m);
void gv_morpher_clear_triangles(GVMorpher* m);

// ---- Back references ----

void gv_morpher_rebuild_back_refs(GVMorpher* m);
void gv_morpher_add_back_refs(GVMorpher* m, int32_t t);
void gv_back_ref_add(GVVertexBackRef& list, int32_t t);
void gv_back_ref_remove(GVVertexBackRef& list, int32_t t);  // keeps the order of the others
// The first triangle of a's list, other than t, having b as a corner; -1 when none.
int32_t gv_morpher_neighbour_triangle(const GVMorpher* m, int32_t t, int32_t a, int32_t b);

// ---- Delaunay triangulation ----

// Walks from triangle start to the triangle containing point (x, y).  -1 when the point lies
// within tolerance of a vertex (the duplicate count grows) or outside the mesh.
int32_t gv_morpher_locate(GVMorpher* m, const double point[2], double tolerance, int32_t start,
                          int32_t corners[3], GVLocation* location);
// A triangle to start gv_morpher_locate from for a point: one of the triangles of the nearest
// of a few triangulated vertices spread over the first `end` vertices, or fallback (0 when it is
// no triangle) when a corner of fallback is nearer.  Needs the back references of the triangulation.
int32_t gv_morpher_start_near(const GVMorpher* m, const double point[2], uint32_t end, int32_t fallback);
void gv_morpher_insert_vertices(GVMorpher* m, uint32_t first, uint32_t last);
void gv_morpher_legalize_edge(GVMorpher* m, int32_t v, const double point[2], int32_t a,
                              int32_t b, int32_t t);
void gv_morpher_triangulate(GVMorpher* m);
void gv_morpher_insert_new_vertices(GVMorpher* m);

// ---- Free vertices and the displacement solve ----

constexpr double GV_SLIVER_THRESHOLD = 0.0872664625997165;  // 5 degrees

// Vertices first to last (inclusive) keep their targets; every other vertex gets the target of
// a harmonic interpolation of the displacements over the triangle mesh (with held border
// vertices, over the triangles that do not reach the box corners).  A free vertex in no
// triangle (skipped as a duplicate) stays at its source.  Targets are left as they were when
// the solver fails.
void gv_morpher_solve_displacements(GVMorpher* m, int32_t first, int32_t last);
// Adds a vertex at the centre of every chain of sliver triangles.
void gv_morpher_fan_tessellate(GVMorpher* m, double threshold);
// Adds vertices inside closed landmark paths.
void gv_morpher_add_path_points(GVMorpher* m);
// Adds dependent vertices along the border of the render area, through the centres of its
// outer pixels ((0.5, 0.5) to (W - 0.5, H - 0.5)): the four corners, held in both axes, and
// points at most `spacing` pixels apart on each side, each held across its side (x on the
// left and right sides, y on the top and bottom) and free along it.  The solve then moves the
// border with the landmarks near it (solved inside the border only), along its sides and
// outwards but never inwards, so no pixel of the render area is drawn from outside the image's
// rectangle.
void gv_morpher_add_border_vertices(GVMorpher* m, double spacing);
// Appends a vertex at the point with z and colour interpolated from the triangle around it;
// "Could not add dependent vertex !" on standard output when the point coincides with a
// vertex (within 0.001) or lies outside the mesh.
void gv_morpher_add_dependent_vertex(GVMorpher* m, const double point[2]);
// 0, 1 or 2: the corner with the smallest angle when that angle is below threshold; else -1.
int gv_morpher_sliver_corner(const GVMorpher* m, int32_t t, double threshold);

// ---- Grid smoothing (active only in grid mode with the grid not yet built) ----

constexpr int GV_GRID_SIZE = 10;     // cells per side
constexpr int GV_GRID_STEPS = 60;    // relaxation steps

void gv_morpher_build_grid(GVMorpher* m);
// Registers vertex v with the four grid vertices of its cell (called by gv_morpher_add_vertex).
void gv_morpher_grid_register(GVMorpher* m, uint32_t v);
void gv_morpher_grid_smooth(GVMorpher* m);
void gv_morpher_grid_weights(GVMorpher* m, double radius);
void gv_morpher_segment_angles(GVMorpher* m);
void gv_morpher_grid_relax(GVMorpher* m);
void gv_morpher_grid_apply(GVMorpher* m);

// ---- Segment recovery ----

// Re-tessellates the triangles each segment crosses so that the segment becomes an edge.
void gv_morpher_recover_segments(GVMorpher* m);
