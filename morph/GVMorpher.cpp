/*
 * Stores the mesh in growable arrays and triangulates its vertices by inserting them one at a
 * time. Each point is located by walking from triangle to triangle, splits the triangle or edge it
 * falls on, and the edges around it are then flipped until they meet the circumcircle test.
 * Neighbouring triangles are found only through the per-vertex back references, so every change to
 * a triangle's corners has to be mirrored there before the next lookup. A full triangulation comes
 * first; after it, triangulatedMark lets later calls insert just the vertices appended since.
 */
#include "morph/GVMorpher.h"

#include "platform/EXException.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <random>

namespace {

constexpr double kHuge = 3.4028234663852886e38;  // the largest float
// Scales the squared radius so that a fourth point on the same circle counts as outside. For the
// corners of a unit square the squared distance is 0.5 and the radius just under it, so neither
// diagonal is flipped and rounding cannot make the two alternate.
constexpr double kShrink = 0.999999999999;
constexpr double kEdgeEpsilon = 1e-14;

template <class T>
void reserveFirst(GVArray<T>& a, uint32_t capacity) {
    a.storage.resize(capacity);
}

// Grows a full array to 2 x capacity + 6; a failure leaves the array as it was.
template <class T>
void makeRoom(GVArray<T>& a, const char* message) {
    // Growth moves the storage, so references and pointers into the array do not survive an
    // append. Capacity 256 becomes 518, and the added 6 lets an array of capacity 0 grow at all.
    if (a.count < a.capacity())
        return;
    // Computed in 64 bits so that the doubling cannot wrap; the limit is that of the int32_t
    // indices which segments and triangles store.
    const uint64_t grown = uint64_t(a.capacity()) * 2 + 6;
    if (grown > uint64_t(std::numeric_limits<int32_t>::max()))
        throw EXException(message);
    try {
        a.storage.resize(size_t(grown));
    } catch (const std::bad_alloc&) {
        throw EXException(message);
    } catch (const std::length_error&) {
        throw EXException(message);
    }
}

bool hasCorner(const GVTriangle& t, int32_t v) {
    return t.v[0] == v || t.v[1] == v || t.v[2] == v;
}

}  // namespace

// ---- Record and arrays ----

GVMorpher* gv_morpher_create() {
    GVMorpher* m = new (std::nothrow) GVMorpher;
    if (!m)
        return nullptr;
    // Running out of memory here has the same result as a failed new: the caller gets null and
    // nothing leaks.
    try {
        reserveFirst(m->vertices, 256);
        reserveFirst(m->segments, 256);
        reserveFirst(m->triangles, 256);
    } catch (const std::bad_alloc&) {
        delete m;
        return nullptr;
    }
    return m;
}

void gv_morpher_free(GVMorpher* m) { delete m; }

// The source and target arguments must not point into the vertex array itself, since makeRoom may
// move it before they are copied.
void gv_morpher_add_vertex(GVMorpher* m, const double source[3], const double target[3],
                           const float rgb[3]) {
    makeRoom(m->vertices, "Could not reallocate vertices");
    GVVertex& v = m->vertices[m->vertices.count];
    // After a clear the slot still holds an earlier vertex, whose weights, sums and flags must not
    // carry over.
    v = GVVertex{};
    std::copy(source, source + 3, v.source);
    std::copy(target, target + 3, v.target);
    std::copy(rgb, rgb + 3, v.rgb);
    std::fill(v.gridNeighbours, v.gridNeighbours + 4, -1);
    if (m->gridMode) {
        v.displacement[0] = target[0] - source[0];
        v.displacement[1] = target[1] - source[1];
    }
    const uint32_t index = m->vertices.count++;
    // Lattice vertices are appended while gridReady is 0 and so are not registered with the
    // lattice they form.
    if (m->gridMode && m->gridReady)
        gv_morpher_grid_register(m, index);
}

void gv_morpher_add_segment(GVMorpher* m, int32_t a, int32_t b, int32_t path) {
    makeRoom(m->segments, "Could not reallocate segments");
    m->segments[m->segments.count++] = GVSegment{a, b, path};
}

// Leaves the back references alone: the caller follows with gv_morpher_add_back_refs or a rebuild,
// or the new triangle stays invisible to neighbour lookups.
int32_t gv_morpher_add_triangle(GVMorpher* m, int32_t a, int32_t b, int32_t c) {
    makeRoom(m->triangles, "Could not reallocate triangles");
    GVTriangle& t = m->triangles[m->triangles.count];
    t.v[0] = a;
    t.v[1] = b;
    t.v[2] = c;
    return int32_t(m->triangles.count++);
}

// Back references are not touched here either; callers remove the triangle from the corners it
// loses and add it to those it gains.
void gv_morpher_set_triangle(GVMorpher* m, int32_t t, int32_t a, int32_t b, int32_t c) {
    GVTriangle& tri = m->triangles[uint32_t(t)];
    tri.v[0] = a;
    tri.v[1] = b;
    tri.v[2] = c;
}

// Only the count changes. The back references and triangulatedMark still describe the old vertices
// until the next gv_morpher_triangulate.
void gv_morpher_clear_vertices(GVMorpher* m) { m->vertices.count = 0; }
void gv_morpher_clear_segments(GVMorpher* m) { m->segments.count = 0; }
void gv_morpher_clear_triangles(GVMorpher* m) { m->triangles.count = 0; }

// ---- Back references ----

void gv_back_ref_add(GVVertexBackRef& list, int32_t t) {
    if (list.count == int32_t(list.triangles.size())) {
        const size_t capacity = list.triangles.size();
        list.triangles.resize(capacity == 0 ? 8 : (15 * capacity + 45) / 10);
    }
    list.triangles[size_t(list.count++)] = t;
}

// Entries past count are stale, so the search stops there. A triangle that is not listed is
// ignored, and one listed twice loses only its first entry.
void gv_back_ref_remove(GVVertexBackRef& list, int32_t t) {
    auto end = list.triangles.begin() + list.count;
    auto it = std::find(list.triangles.begin(), end, t);
    if (it == end)
        return;
    std::copy(it + 1, end, it);
    --list.count;
}

// Appending a vertex does not extend backRefs, and gv_morpher_add_back_refs indexes it unchecked,
// so this has to run before triangles may use new vertices.
void gv_morpher_rebuild_back_refs(GVMorpher* m) {
    m->backRefs.assign(m->vertices.count, GVVertexBackRef{});
    for (GVVertexBackRef& list : m->backRefs)
        list.triangles.resize(8);
    for (uint32_t t = 0; t < m->triangles.count; ++t)
        gv_morpher_add_back_refs(m, int32_t(t));
}

void gv_morpher_add_back_refs(GVMorpher* m, int32_t t) {
    for (int32_t v : m->triangles[uint32_t(t)].v)
        gv_back_ref_add(m->backRefs[size_t(v)], t);
}

// Triangle t is only excluded, not checked for the edge. In a mesh where at most two triangles
// share an edge the answer is unique, and -1 marks an edge of the outer boundary.
int32_t gv_morpher_neighbour_triangle(const GVMorpher* m, int32_t t, int32_t a, int32_t b) {
    if (a < 0 || size_t(a) >= m->backRefs.size())
        return -1;
    const GVVertexBackRef& list = m->backRefs[size_t(a)];
    for (int32_t i = 0; i < list.count; ++i) {
        const int32_t u = list.triangles[size_t(i)];
        if (u != t && hasCorner(m->triangles[uint32_t(u)], b))
            return u;
    }
    return -1;
}

// ---- Point location ----

namespace {

enum class Seen { Duplicate, Inside, OnEdge, Across };

struct Examined {
    Seen seen;
    int32_t edge[2];  // corner numbers of the recorded edge
    double best;
};

// One step of the walk: where P lies relative to triangle t.  The edge order starts at a
// pseudo-random corner that depends only on t, so the walk cannot loop on ties and a repeated
// insertion takes the same steps.
Examined examine(GVMorpher* m, int32_t t, const double P[2], double tol) {
    const GVTriangle& tri = m->triangles[uint32_t(t)];
    const double* V[3];
    for (int i = 0; i < 3; ++i)
        V[i] = m->vertices[uint32_t(tri.v[i])].source;
    std::minstd_rand random(uint32_t(t) + 1);
    const int r = int(random() % 3);
    Examined out{Seen::Inside, {0, 0}, 0.0};
    bool recorded = false;
    // The walk examines many triangles per point: the sine of P's angle off each edge comes
    // from one cross product and two square roots (coordinates are pixels, far from overflow).
    for (int j = 0; j < 3; ++j) {
        const int c = (r + j) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        const double ex = V[c1][0] - V[c][0], ey = V[c1][1] - V[c][1];
        const double ux = P[0] - V[c][0], uy = P[1] - V[c][1];
        const double ul2 = ux * ux + uy * uy;
        if (ul2 <= tol * tol) {
            out.seen = Seen::Duplicate;
            return out;
        }
        // For the triangle (0, 0), (10, 0), (0, 10) and P = (5, -5), the bottom edge gives -50 /
        // (10 * 7.07) = -0.707: P is outside, and the walk crosses that edge.
        double s = (ex * uy - ey * ux) / (std::sqrt(ex * ex + ey * ey) * std::sqrt(ul2));
        // Positive towards the third corner: the inside of the triangle.
        const double wx = V[c2][0] - V[c][0], wy = V[c2][1] - V[c][1];
        // Triangles come in both windings, because splitting an edge writes (v, p, a) and (v, p,
        // b), which turn opposite ways. The third corner therefore decides which side is inside.
        if (ex * wy - ey * wx < 0)
            s = -s;
        // best starts at 0, so only a negative sine is recorded and a point measuring exactly 0
        // still counts as inside. The edge P lies furthest beyond in angle wins, and on a tie the
        // first one tried, which is why the starting corner matters.
        if (s < kEdgeEpsilon && s < out.best) {
            out.best = s;
            out.edge[0] = c;
            out.edge[1] = c1;
            recorded = true;
        }
    }
    if (recorded)
        out.seen = std::fabs(out.best) < kEdgeEpsilon ? Seen::OnEdge : Seen::Across;
    return out;
}

}  // namespace

int32_t gv_morpher_locate(GVMorpher* m, const double point[2], double tolerance, int32_t start,
                          int32_t corners[3], GVLocation* location) {
    const uint32_t count = m->triangles.count;
    if (start < 0 || uint32_t(start) >= count)
        return -1;
    // An edge with no triangle across it leaves neighbour at -1, so the caller treats a point
    // there as inside. When the search fails, corners is not written and location may hold a
    // leftover of the walk.
    auto finish = [&](int32_t t, const Examined& e) -> int32_t {
        const GVTriangle& tri = m->triangles[uint32_t(t)];
        std::copy(tri.v, tri.v + 3, corners);
        if (e.seen == Seen::Inside) {
            location->neighbour = -1;
        } else {
            location->neighbour =
                gv_morpher_neighbour_triangle(m, t, tri.v[e.edge[0]], tri.v[e.edge[1]]);
            location->edge[0] = e.edge[0];
            location->edge[1] = e.edge[1];
        }
        return t;
    };
    int32_t t = start;
    // A walk that takes more steps than there are triangles is circling (a mesh that is no
    // longer Delaunay, after segment recovery): fall back to examining every triangle.
    for (uint32_t steps = 0; steps <= count; ++steps) {
        const Examined e = examine(m, t, point, tolerance);
        if (e.seen == Seen::Duplicate) {
            ++m->duplicateCount;
            return -1;
        }
        if (e.seen != Seen::Across)
            return finish(t, e);
        const GVTriangle& tri = m->triangles[uint32_t(t)];
        const int32_t next = gv_morpher_neighbour_triangle(m, t, tri.v[e.edge[0]], tri.v[e.edge[1]]);
        if (next < 0)
            return -1;
        location->neighbour = t;
        t = next;
    }
    for (uint32_t u = 0; u < count; ++u) {
        const Examined e = examine(m, int32_t(u), point, tolerance);
        if (e.seen == Seen::Duplicate) {
            ++m->duplicateCount;
            return -1;
        }
        if (e.seen != Seen::Across)
            return finish(int32_t(u), e);
    }
    return -1;
}

int32_t gv_morpher_start_near(const GVMorpher* m, const double point[2], uint32_t end, int32_t fallback) {
    const uint32_t count = m->triangles.count;
    if (fallback < 0 || uint32_t(fallback) >= count)
        fallback = 0;
    // Vertices appended since the last rebuild have no back reference list to read.
    end = std::min<uint32_t>(end, uint32_t(m->backRefs.size()));
    if (count == 0 || end == 0)
        return fallback;
    auto distance2 = [&](int32_t v) {
        const double* q = m->vertices[uint32_t(v)].source;
        const double dx = q[0] - point[0], dy = q[1] - point[1];
        return dx * dx + dy * dy;
    };
    double best = kHuge;
    for (int32_t v : m->triangles[uint32_t(fallback)].v)
        best = std::min(best, distance2(v));
    int32_t start = fallback;
    // About twice the cube root of the vertex count: the expected walk from the nearest of them
    // is then a few triangles long.
    const uint32_t samples = 2 * uint32_t(std::cbrt(double(end))) + 1;
    // With end = 1200 the cube root truncates to 10, giving 21 samples and a stride of 57:
    // vertices 28, 85, 142 and so on. With end = 5 the stride is 1 and all five are tried.
    const uint32_t stride = std::max<uint32_t>(1, end / samples);
    for (uint32_t v = stride / 2; v < end; v += stride) {
        const GVVertexBackRef& refs = m->backRefs[v];
        if (refs.count == 0)
            continue;  // not part of the triangulation (yet)
        const double d = distance2(int32_t(v));
        const int32_t t = refs.triangles[0];
        if (d < best && t >= 0 && uint32_t(t) < count) {
            best = d;
            start = t;
        }
    }
    return start;
}

// ---- Insertion ----

namespace {

// Centre and squared radius (slightly shrunk) of the circle through P, a and b; collinear
// points give an unbounded circle so that the edge is always flipped away.
void circumcircle(const double P[2], const double a[2], const double b[2], double centre[2],
                  double* r2) {
    // Four times the signed area of the triangle. For P = (0, 0), a = (2, 0), b = (0, 2) it is 8,
    // which gives the centre (1, 1) and a squared radius just under 2.
    const double d = 2.0 * (P[0] * (a[1] - b[1]) + a[0] * (b[1] - P[1]) + b[0] * (P[1] - a[1]));
    if (d == 0.0) {
        centre[0] = centre[1] = 0.0;
        *r2 = kHuge * kShrink;
        return;
    }
    const double p2 = P[0] * P[0] + P[1] * P[1];
    const double a2 = a[0] * a[0] + a[1] * a[1];
    const double b2 = b[0] * b[0] + b[1] * b[1];
    centre[0] = (p2 * (a[1] - b[1]) + a2 * (b[1] - P[1]) + b2 * (P[1] - a[1])) / d;
    centre[1] = (p2 * (b[0] - a[0]) + a2 * (P[0] - b[0]) + b2 * (a[0] - P[0])) / d;
    auto dist2 = [&](const double q[2]) {
        const double dx = q[0] - centre[0], dy = q[1] - centre[1];
        return dx * dx + dy * dy;
    };
    *r2 = std::min((dist2(P) + dist2(a) + dist2(b)) / 3.0, kHuge) * kShrink;
}

// A point found inside triangle t may lie exactly on one of its edges (points on an axis-parallel
// line, as the border of a render area has them, measure 0 there, which the walk does not count
// as an edge): splitting t would leave a triangle of no area, whose edge the legalisation flips
// for ever.  Such a point is put on that edge, shared with the triangle across it.
void onEdgeExactly(const GVMorpher* m, const double P[2], int32_t t, const int32_t c[3], GVLocation* where) {
    for (int k = 0; k < 3; ++k) {
        const double* a = m->vertices[uint32_t(c[k])].source;
        const double* b = m->vertices[uint32_t(c[(k + 1) % 3])].source;
        // P is already known to lie in t, so a zero cross product puts it on the edge itself and
        // not on the edge's extension.
        if ((b[0] - a[0]) * (P[1] - a[1]) - (b[1] - a[1]) * (P[0] - a[0]) != 0.0)
            continue;
        // On the outer boundary there is no second triangle to share the point with, so the
        // location stays "inside".
        const int32_t across = gv_morpher_neighbour_triangle(m, t, c[k], c[(k + 1) % 3]);
        if (across < 0)
            return;
        where->neighbour = across;
        where->edge[0] = k;
        where->edge[1] = (k + 1) % 3;
        return;
    }
}

}  // namespace

// Expects t to be (v, a, b) in some order, with point the source of v and the back references up
// to date. If the corner o across edge a-b lies within the circle through v, a and b, the edge is
// replaced by v-o: t loses a and gains o, u loses b and gains v. The two edges now facing v, o-b
// and a-o, may fail the same test, hence the recursion, while edges that touch v need no check.
void gv_morpher_legalize_edge(GVMorpher* m, int32_t v, const double point[2], int32_t a,
                              int32_t b, int32_t t) {
    const int32_t u = gv_morpher_neighbour_triangle(m, t, a, b);
    if (u < 0)
        return;
    const int32_t* uc = m->triangles[uint32_t(u)].v;
    int32_t o = uc[2];
    for (int i = 0; i < 3; ++i) {
        if (uc[i] != a && uc[i] != b) {
            o = uc[i];
            break;
        }
    }
    double centre[2], r2;
    circumcircle(point, m->vertices[uint32_t(a)].source, m->vertices[uint32_t(b)].source, centre,
                 &r2);
    const double* op = m->vertices[uint32_t(o)].source;
    const double dx = op[0] - centre[0], dy = op[1] - centre[1];
    // Written so that a NaN also returns, which ends the recursion instead of flipping.
    if (!(r2 > dx * dx + dy * dy))
        return;
    gv_back_ref_remove(m->backRefs[size_t(a)], t);
    gv_back_ref_remove(m->backRefs[size_t(b)], u);
    gv_back_ref_add(m->backRefs[size_t(v)], u);
    gv_back_ref_add(m->backRefs[size_t(o)], t);
    gv_morpher_set_triangle(m, t, v, o, b);
    gv_morpher_set_triangle(m, u, v, a, o);
    gv_morpher_legalize_edge(m, v, point, o, b, t);
    gv_morpher_legalize_edge(m, v, point, a, o, u);
}

// Inserts the vertices first up to but not including last into an existing triangulation that
// encloses them. Each one placed adds exactly two triangles, whether it splits one triangle into
// three or two into four.
void gv_morpher_insert_vertices(GVMorpher* m, uint32_t first, uint32_t last) {
    double lo[2] = {kHuge, kHuge}, hi[2] = {-kHuge, -kHuge};
    for (const GVVertex& v : m->vertices) {
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], v.source[k]);
            hi[k] = std::max(hi[k], v.source[k]);
        }
    }
    // Comes before the empty-range return, so the back references are current even when nothing is
    // inserted.
    gv_morpher_rebuild_back_refs(m);
    if (first >= last)
        return;
    // The bounds include the box corners: for a 300 by 400 render area the box is 900 by 1200, its
    // diagonal 1500 and the tolerance 0.015 pixels.
    const double tol = 1e-5 * std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
    int32_t start = 0;
    for (uint32_t vi = first; vi < last; ++vi) {
        const int32_t v = int32_t(vi);
        const double P[2] = {m->vertices[vi].source[0], m->vertices[vi].source[1]};
        int32_t c[3];
        GVLocation where;
        int32_t t = gv_morpher_locate(m, P, tol, gv_morpher_start_near(m, P, vi, start), c, &where);
        // A duplicate or outside point stays in the vertex array, so indices do not shift, but it
        // belongs to no triangle and its back reference list stays empty.
        if (t < 0) {
            start = 0;
            continue;
        }
        start = t;
        auto& refs = m->backRefs;
        if (where.neighbour < 0)
            onEdgeExactly(m, P, t, c, &where);
        // Triangle t is reused as (v, c0, c1), so only c2 has to drop it. All three triangles and
        // their back references are complete before the first edge is legalised, because a flip
        // looks up neighbours through them.
        if (where.neighbour < 0) {
            gv_back_ref_remove(refs[size_t(c[2])], t);
            gv_morpher_set_triangle(m, t, v, c[0], c[1]);
            gv_back_ref_add(refs[size_t(v)], t);
            const int32_t t2 = gv_morpher_add_triangle(m, v, c[1], c[2]);
            gv_morpher_add_back_refs(m, t2);
            const int32_t t3 = gv_morpher_add_triangle(m, v, c[2], c[0]);
            gv_morpher_add_back_refs(m, t3);
            gv_morpher_legalize_edge(m, v, P, c[0], c[1], t);
            gv_morpher_legalize_edge(m, v, P, c[1], c[2], t2);
            gv_morpher_legalize_edge(m, v, P, c[2], c[0], t3);
        } else {
            const int32_t u = where.neighbour;
            const int32_t a = c[where.edge[0]], b = c[where.edge[1]];
            // Corner numbers add up to 3, so the one off the edge is 3 minus the other two: edge
            // 0-2 leaves corner 1.
            const int32_t p = c[3 - where.edge[0] - where.edge[1]];
            int32_t q = -1;
            for (int32_t x : m->triangles[uint32_t(u)].v)
                if (x != a && x != b)
                    q = x;
            // Both old triangles keep a and give up b, whose side is covered by the two new ones.
            // The four edges legalised below are the outline of the former pair, each facing v.
            gv_back_ref_remove(refs[size_t(b)], t);
            gv_back_ref_remove(refs[size_t(b)], u);
            gv_morpher_set_triangle(m, t, v, p, a);
            gv_morpher_set_triangle(m, u, v, q, a);
            gv_back_ref_add(refs[size_t(v)], t);
            gv_back_ref_add(refs[size_t(v)], u);
            const int32_t t2 = gv_morpher_add_triangle(m, v, p, b);
            gv_morpher_add_back_refs(m, t2);
            const int32_t t3 = gv_morpher_add_triangle(m, v, q, b);
            gv_morpher_add_back_refs(m, t3);
            gv_morpher_legalize_edge(m, v, P, p, a, t);
            gv_morpher_legalize_edge(m, v, P, q, a, u);
            gv_morpher_legalize_edge(m, v, P, p, b, t2);
            gv_morpher_legalize_edge(m, v, P, q, b, t3);
        }
    }
}

// The box corners go after the n existing vertices, whose indices therefore stay valid for
// segments. With n = 10 they are 10 to 13, and the triangles (10, 11, 13) and (11, 12, 13) share
// the diagonal 11-13.
void gv_morpher_triangulate(GVMorpher* m) {
    const uint32_t n = m->vertices.count;
    gv_morpher_clear_triangles(m);
    m->duplicateCount = 0;
    const double W = m->renderSize[0], H = m->renderSize[1];
    const double corners[4][2] = {{-W, -H}, {2 * W, -H}, {2 * W, 2 * H}, {-W, 2 * H}};
    const float white[3] = {1, 1, 1};
    for (const auto& xy : corners) {
        const double p[3] = {xy[0], xy[1], 0.0};
        gv_morpher_add_vertex(m, p, p, white);
        m->vertices[m->vertices.count - 1].fixed = 1;
    }
    const int32_t b = int32_t(n);
    gv_morpher_add_triangle(m, b, b + 1, b + 3);
    gv_morpher_add_triangle(m, b + 1, b + 2, b + 3);
    // Stops at n because the box corners are already part of the two starting triangles.
    gv_morpher_insert_vertices(m, 0, n);
    m->triangulatedMark = int32_t(m->vertices.count);
}

// Needs an earlier gv_morpher_triangulate for a mesh to insert into. Points skipped here add to
// the duplicate count of that triangulation, and moving the mark keeps them from being tried
// again.
void gv_morpher_insert_new_vertices(GVMorpher* m) {
    if (uint32_t(m->triangulatedMark) < m->vertices.count) {
        gv_morpher_insert_vertices(m, uint32_t(m->triangulatedMark), m->vertices.count);
        m->triangulatedMark = int32_t(m->vertices.count);
    }
}
