/*
 * Adds vertices without a prescribed motion to a morph mesh, then computes how far they move. Fans
 * of thin triangles, the insides of paths and the rim of the render area each supply positions,
 * and all of these go through gv_morpher_add_dependent_vertex, which interpolates depth and colour
 * from the triangle under the point and starts the vertex with no displacement.
 * gv_morpher_solve_displacements then treats one inclusive range of vertices as given and spreads
 * their displacements over the rest by a Laplace solve. It therefore has to run after the vertices
 * are added and after the targets of the given range are set. Everything is read from and written
 * to the shared GVMorpher.
 */
#include "morph/GVFreeVertices.h"

#include "Ostrel/EXGeometry.h"
#include "fem/Holders.h"
#include "fem/DirectSolvers.h"
#include "fem/LinearElements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

// ---- Dependent vertices ----

void gv_morpher_add_dependent_vertex(GVMorpher* m, const double point[2]) {
    // A point that lies in no triangle is reported and dropped, so callers that need the new
    // vertex must check whether the vertex count grew.
    int32_t c[3];
    GVLocation where;
    const int32_t t =
        gv_morpher_locate(m, point, 0.001, gv_morpher_start_near(m, point, m->vertices.count, 0), c, &where);
    if (t < 0 || uint32_t(t) >= m->triangles.count) {
        std::printf("Could not add dependent vertex !");
        std::fflush(stdout);
        return;
    }
    const GVVertex* C[3];
    for (int i = 0; i < 3; ++i)
        C[i] = &m->vertices[uint32_t(c[i])];
    // Barycentric weights: line(X) is twice the signed area of X with the edge opposite corner i,
    // so the ratio is 1 at the corner and 0 on that edge. With corners (0,0), (4,0), (0,4) and
    // point (1,1), corner 0 gives -8 / -16 = 0.5 and the other two give 0.25 each. The sign
    // cancels, so either winding works.
    double w[3], sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double* A = C[(i + 2) % 3]->source;
        const double* B = C[(i + 1) % 3]->source;
        auto line = [&](const double* X) {
            return (X[0] - B[0]) * (A[1] - B[1]) - (X[1] - B[1]) * (A[0] - B[0]);
        };
        const double own = line(C[i]->source);
        if (std::fabs(own) > 0) {
            w[i] = line(point) / own;
            sum += w[i];
        } else {
            w[i] = 1.0;
        }
    }
    double z = 0.0;
    double rgb[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        z += w[i] * C[i]->source[2];
        for (int k = 0; k < 3; ++k)
            rgb[k] += w[i] * C[i]->rgb[k];
    }
    const double p[3] = {point[0], point[1], z / sum};
    const float colour[3] = {float(rgb[0] / sum), float(rgb[1] / sum), float(rgb[2] / sum)};
    // The same position is passed twice, making target equal to source: the vertex has zero
    // displacement until the solve moves it.
    gv_morpher_add_vertex(m, p, p, colour);
}

// ---- Slivers and fans ----

int gv_morpher_sliver_corner(const GVMorpher* m, int32_t t, double threshold) {
    // Returns the position 0..2 within the triangle, not a vertex number, of the smallest angle
    // when that angle is below threshold (in radians), else -1. Only source x and y count; depth
    // is ignored.
    const GVTriangle& tri = m->triangles[uint32_t(t)];
    const double* V[3];
    for (int i = 0; i < 3; ++i)
        V[i] = m->vertices[uint32_t(tri.v[i])].source;
    auto angleAt = [&](int i, int j, int k) {
        const double a[2] = {V[j][0] - V[i][0], V[j][1] - V[i][1]};
        const double b[2] = {V[k][0] - V[i][0], V[k][1] - V[i][1]};
        return std::fabs(ex_vec2_signed_angle(a, b));
    };
    const double a0 = angleAt(0, 1, 2), a1 = angleAt(1, 0, 2);
    // The third angle follows from the sum of pi. For angles 0.1, 1.5 and about 1.54, corner 0 is
    // the smallest: a threshold of 0.2 returns 0, one of 0.05 returns -1.
    const double a2 = 3.141592653589793 - a0 - a1;
    int corner;
    if (a1 > a0)
        corner = a0 < a2 ? 0 : 2;
    else
        corner = a1 < a2 ? 1 : 2;
    const double angles[3] = {a0, a1, a2};
    return threshold > angles[corner] ? corner : -1;
}

// Walks from sliver to sliver across one open edge of the fan, moving that edge and the end
// triangle along, until no unvisited sliver lies beyond it. Side 1 selects the first edge, any
// other value the second. m->backRefs must match the current triangles. Each step adds a triangle
// to visited, so the walk ends even when the slivers close into a ring.
void gv_fan_grow(GVMorpher* m, QMTriangleFan& fan, int side, double threshold,
                 std::unordered_set<int32_t>& visited) {
    int32_t* edge = side == 1 ? fan.openEdge1 : fan.openEdge2;
    int32_t& end = side == 1 ? fan.endTriangle1 : fan.endTriangle2;
    for (;;) {
        // Copies, because the edge is overwritten below while b is still compared with its old
        // ends.
        const int32_t p = edge[0], q = edge[1];
        const GVVertexBackRef& pl = m->backRefs[size_t(p)];
        const GVVertexBackRef& ql = m->backRefs[size_t(q)];
        bool grown = false;
        // A triangle lying on the edge appears in the back references of both ends, so the
        // neighbour is found by intersecting the two lists.
        for (int32_t i = 0; i < pl.count && !grown; ++i) {
            const int32_t x = pl.triangles[size_t(i)];
            // The triangle just left shares this edge and is already visited; without the skip it
            // could end the walk at once.
            if (x == end)
                continue;
            for (int32_t j = 0; j < ql.count; ++j) {
                if (ql.triangles[size_t(j)] != x)
                    continue;
                // Visited covers members of other fans as well as triangles already examined as a
                // start, so no triangle joins two fans.
                if (visited.count(x))
                    return;
                const int k = gv_morpher_sliver_corner(m, x, threshold);
                if (k < 0)
                    continue;
                const int32_t* xc = m->triangles[uint32_t(x)].v;
                const int32_t a = xc[(k + 2) % 3];
                int32_t b = xc[(k + 1) % 3];
                fan.triangles.insert(x);
                end = x;
                // The next edge joins the sharp corner to the corner not yet passed. For triangle
                // 7, 8, 9 sharp at 7 and entered over 7-8, b is 8, which lies on the old edge, so
                // a = 9 is taken and the open edge becomes 9-7.
                if (b == p || b == q)
                    b = a;
                edge[0] = b;
                edge[1] = xc[k];
                visited.insert(x);
                grown = true;
                break;
            }
        }
        if (!grown)
            return;
    }
}

// Averages the corners of all triangles, counting a shared vertex once per triangle, which equals
// the plain mean of the triangles' centroids without area weights. The fan must hold at least one
// triangle, or the division is by zero.
void gv_fan_centroid(const QMTriangleFan& fan, double centroid[2], const GVMorpher* m) {
    double sx = 0, sy = 0;
    for (int32_t t : fan.triangles) {
        for (int32_t v : m->triangles[uint32_t(t)].v) {
            sx += m->vertices[uint32_t(v)].source[0];
            sy += m->vertices[uint32_t(v)].source[1];
        }
    }
    const double count = 3.0 * double(fan.triangles.size());
    centroid[0] = sx / count;
    centroid[1] = sy / count;
}

void gv_morpher_fan_tessellate(GVMorpher* m, double threshold) {
    // gv_fan_grow finds neighbours through these references, so they are rebuilt before the
    // search. All fans are collected before the first vertex is added, so the whole search sees
    // one state of the mesh.
    gv_morpher_rebuild_back_refs(m);
    std::unordered_set<int32_t> visited;
    std::vector<QMTriangleFan> fans;
    for (uint32_t ti = 0; ti < m->triangles.count; ++ti) {
        const int32_t t = int32_t(ti);
        if (!visited.insert(t).second)
            continue;
        const int k = gv_morpher_sliver_corner(m, t, threshold);
        if (k < 0)
            continue;
        const int32_t* c = m->triangles[ti].v;
        // Both open edges start at the sharp corner: they are the long sides, across which the
        // next sliver of a fan lies. The starting triangle is the end on both sides.
        QMTriangleFan fan{{c[k], c[(k + 1) % 3]}, {c[k], c[(k + 2) % 3]}, t, t, {t}};
        gv_fan_grow(m, fan, 1, threshold, visited);
        gv_fan_grow(m, fan, 2, threshold, visited);
        fans.push_back(std::move(fan));
    }
    for (const QMTriangleFan& fan : fans) {
        double centre[2];
        gv_fan_centroid(fan, centre, m);
        gv_morpher_add_dependent_vertex(m, centre);
    }
}

// ---- Interior path points ----

bool gv_interpoint_less_x(const GVInterPoint& a, const GVInterPoint& b) { return a.x < b.x; }
bool gv_interpoint_less_y(const GVInterPoint& a, const GVInterPoint& b) { return a.y < b.y; }

namespace {

constexpr int kScanLines = 26;

// The midlines of every path along one scan axis (0: lines of constant x, 1: constant y).
std::vector<GVInterPath> scanMidlines(const GVMorpher* m, int d) {
    const int o = 1 - d;
    const int S = m->renderSize[d];
    std::map<int32_t, GVInterPath> open;
    std::vector<GVInterPath> finished;
    for (int k = 0; k < kScanLines; ++k) {
        const float c = float(S * k) / float(kScanLines);
        std::vector<GVInterPoint> crossings;
        for (const GVSegment& s : m->segments) {
            if (s.path < 0)
                continue;
            const double* P = m->vertices[uint32_t(s.a)].source;
            const double* Q = m->vertices[uint32_t(s.b)].source;
            const double a = Q[d], b = P[d];
            // Strictly between the ends: a segment that merely touches the line, or runs along it,
            // gives no crossing. This also ensures a differs from b, so the division below is by a
            // nonzero value.
            if (!((c - a) * (c - b) < 0))
                continue;
            const float along = float((c - b) / (a - b) * (Q[o] - P[o]) + P[o]);
            crossings.push_back(d == 0 ? GVInterPoint{c, along, s.path}
                                       : GVInterPoint{along, c, s.path});
        }
        std::map<int32_t, GVInterPoint> midpoints;
        if (crossings.size() >= 2) {
            std::sort(crossings.begin(), crossings.end(),
                      d == 0 ? gv_interpoint_less_y : gv_interpoint_less_x);
            // A path gets a midpoint only if exactly one pair of neighbouring crossings belongs to
            // it. In the order A B B A only B qualifies; A A A A makes three pairs and gives
            // nothing, as it has no single middle. The counts cover the whole line, so they must
            // be complete before the second loop.
            std::map<int32_t, int> pairs;
            for (size_t i = 1; i < crossings.size(); ++i)
                if (crossings[i - 1].path == crossings[i].path)
                    ++pairs[crossings[i].path];
            for (size_t i = 1; i < crossings.size(); ++i) {
                const GVInterPoint& p = crossings[i - 1];
                const GVInterPoint& q = crossings[i];
                if (p.path != q.path || pairs[p.path] >= 2)
                    continue;
                midpoints[p.path] = d == 0 ? GVInterPoint{c, (p.y + q.y) / 2, p.path}
                                           : GVInterPoint{(p.x + q.x) / 2, c, p.path};
            }
        }
        for (const auto& [path, point] : midpoints) {
            GVInterPath& line = open[path];
            line.path = path;
            line.points.push_back(point);
        }
        for (auto it = open.begin(); it != open.end();) {
            if (k != kScanLines - 1 && midpoints.count(it->first)) {
                ++it;
                continue;
            }
            if (it->second.points.size() > 1)
                finished.push_back(it->second);
            it = open.erase(it);
        }
    }
    return finished;
}

}  // namespace

// Intersects the midlines of the two scan axes path by path and adds a vertex at the first
// crossing of each pair, which gives points inside the shape. The points are collected first and
// added afterwards.
void gv_morpher_add_path_points(GVMorpher* m) {
    const std::vector<GVInterPath> across = scanMidlines(m, 0);
    const std::vector<GVInterPath> down = scanMidlines(m, 1);
    std::vector<GVInterPoint> kept;
    for (const GVInterPath& A : across) {
        for (const GVInterPath& B : down) {
            if (A.path != B.path)
                continue;
            bool found = false;
            for (size_t i = 1; i < A.points.size() && !found; ++i) {
                const GVInterPoint& a0 = A.points[i - 1];
                const float dAx = A.points[i].x - a0.x, dAy = A.points[i].y - a0.y;
                for (size_t j = 1; j < B.points.size(); ++j) {
                    const GVInterPoint& b0 = B.points[j - 1];
                    const float dBx = B.points[j].x - b0.x, dBy = B.points[j].y - b0.y;
                    const float rx = b0.x - a0.x, ry = b0.y - a0.y;
                    // Solves a0 + t dA = b0 + u dB. For a0 = (0,2), dA = (4,0), b0 = (1,0), dB =
                    // (0,4) the determinant is -16, t = 0.25 and u = 0.5, so the crossing is
                    // (1,2). Parallel pieces have determinant 0 and are skipped, even if they
                    // overlap.
                    const float det = dAy * dBx - dAx * dBy;
                    if (!(std::fabs(det) > 0))
                        continue;
                    const float t = (dBx * ry - dBy * rx) / det;
                    const float u = (dAx * ry - dAy * rx) / det;
                    // Half-open ranges: a crossing at a joint between two pieces counts for the
                    // later piece only.
                    if (t >= 0 && t < 1 && u >= 0 && u < 1) {
                        kept.push_back({a0.x + t * dAx, a0.y + t * dAy, A.path});
                        found = true;
                        break;
                    }
                }
            }
        }
    }
    for (const GVInterPoint& p : kept) {
        const double point[2] = {p.x, p.y};
        gv_morpher_add_dependent_vertex(m, point);
    }
}

// ---- Displacement solve ----

void gv_morpher_add_border_vertices(GVMorpher* m, double spacing) {
    const double W = m->renderSize[0], H = m->renderSize[1];
    // Above 1 in both directions the rectangle inset by half a unit still has a positive size. The
    // negated form also refuses a NaN spacing.
    if (!(W > 1 && H > 1) || !(spacing > 0))
        return;
    const double x0 = 0.5, y0 = 0.5, x1 = W - 0.5, y1 = H - 0.5;
    auto add = [&](double x, double y, uint8_t held) {
        // Adding can leave the count unchanged, for instance when the point lies in no triangle;
        // held is then set on nothing instead of on an index past the end.
        const uint32_t before = m->vertices.count;
        const double p[2] = {x, y};
        gv_morpher_add_dependent_vertex(m, p);
        if (m->vertices.count > before)
            m->vertices[before].held = held;
    };
    // Rounding up keeps the step at or below spacing: a width of 101 with spacing 30 gives 100 /
    // 30, so 4 steps of 25.
    const int across = std::max(1, int(std::ceil((x1 - x0) / spacing)));
    const int up = std::max(1, int(std::ceil((y1 - y0) / spacing)));
    for (int i = 0; i <= across; ++i) {
        const double x = x0 + (x1 - x0) * i / across;
        // Bit 0 of held restrains x and bit 1 restrains y, as the displacement solve reads them: 2
        // on the rows of constant y, 1 on the sides and 3 at the corners.
        const uint8_t held = (i == 0 || i == across) ? 3 : 2;
        add(x, y0, held);
        add(x, y1, held);
    }
    // The two end positions are left out because the rows above already placed the corners.
    for (int j = 1; j < up; ++j) {
        const double y = y0 + (y1 - y0) * j / up;
        add(x0, y, 1);
        add(x1, y, 1);
    }
}

namespace {

// Assembles the Laplace system of the mesh and solves it for the displacements in x and y
// (one factorisation for both): the vertices first to last keep their displacements, the other
// pinned ones (pinned[i]) keep none.  Only the triangles with a corner to solve for are
// assembled, over their own corners: a triangle whose corners are all pinned adds only to the
// rows that the pinned values replace, so the solution is the whole mesh's, from a system a
// fraction of its size (the landmarks far outnumber the vertices to place).  `solved` gets the
// displacements of the vertices not pinned, 0 for the pinned ones (their values are known).
// False when the system cannot be assembled or solved.
bool solveDisplacements(GVMorpher* m, const std::vector<int32_t>& meshTriangles, const std::vector<bool>& pinned,
                        int32_t first, int32_t last, std::vector<double> solved[2]) {
    const int N = int(m->vertices.count);
    // The solver's settings belong to the process: set once, so that morphs running on several
    // threads at once (two documents retiming) only read them.
    [[maybe_unused]] static const bool quietSolver = [] {
        meml_init(1e-16, 'n', 0);
        return true;
    }();
    auto known = [&](int i, int axis) {
        const GVVertex& v = m->vertices[uint32_t(i)];
        return (i >= first && i <= last) ? v.target[axis] - v.source[axis] : 0.0;
    };
    // Sized before any return, so the caller can index every vertex even when there was nothing to
    // solve.
    for (int axis = 0; axis < 2; ++axis)
        solved[axis].assign(size_t(N), 0.0);
    // The triangles with a corner to solve for, and their corners numbered in the vertices'
    // order.
    std::vector<int32_t> used;
    // -1 means not in the system. Corners in use are first marked 0, then get their real number in
    // a second pass over the vertices: if only 4, 7 and 9 are used they become 0, 1 and 2, and
    // vertexOf maps back.
    std::vector<int> number(size_t(N), -1);
    for (const int32_t t : meshTriangles) {
        const int32_t* v = m->triangles[uint32_t(t)].v;
        if (pinned[size_t(v[0])] && pinned[size_t(v[1])] && pinned[size_t(v[2])])
            continue;
        used.push_back(t);
        for (int k = 0; k < 3; ++k)
            if (number[size_t(v[k])] < 0)
                number[size_t(v[k])] = 0;
    }
    if (used.empty())
        return true;
    std::vector<int> vertexOf;
    for (int i = 0; i < N; ++i)
        if (number[size_t(i)] >= 0) {
            number[size_t(i)] = int(vertexOf.size());
            vertexOf.push_back(i);
        }
    const int n = int(vertexOf.size());
    const int T = int(used.size());
    fem::VectorPtr coords(vecl_new(2 * n));
    for (int j = 0; j < n; ++j) {
        coords->data[2 * j] = m->vertices[uint32_t(vertexOf[size_t(j)])].source[0];
        coords->data[2 * j + 1] = m->vertices[uint32_t(vertexOf[size_t(j)])].source[1];
    }
    fem::IVectorPtr triangles(meml_ivector_new(3 * T));
    // The mesh takes vertex numbers from 1, while matrix rows and vector entries count from 0. The
    // boundary list below follows the same rule.
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 3; ++k)
            triangles->data[3 * t + k] = number[size_t(m->triangles[uint32_t(used[size_t(t)])].v[k])] + 1;
    std::vector<int> fixedPoints;
    for (int j = 0; j < n; ++j)
        if (m->vertices[uint32_t(vertexOf[size_t(j)])].fixed)
            fixedPoints.push_back(j + 1);
    fem::IVectorPtr boundary(meml_ivector_new(int(fixedPoints.size())));
    std::copy(fixedPoints.begin(), fixedPoints.end(), boundary->data);
    fem::VectorPtr zeros(meml_vector_new_zeros(n));
    fem::MeshPtr mesh(smfl_mesh_new('l', boundary.get(), coords.get(), triangles.get()));

    meml_matrix* assembled = nullptr;
    meml_vector* rhs = nullptr;
    lfel_assemb_system(1.0, nullptr, nullptr, 0.0, nullptr, 0.0, zeros.get(), mesh.get(), &assembled, &rhs);
    // Both results go to their owners before the null check, so one that was produced is still
    // released when the other is missing.
    fem::MatrixPtr A(assembled);
    fem::VectorPtr b(rhs);
    if (!A || !b)
        return false;
    fem::VectorPtr sides[2] = {fem::VectorPtr(vecl_new(n)), fem::VectorPtr(vecl_new(n))};
    meml_vector* raw[2] = {sides[0].get(), sides[1].get()};
    // The two axes share the matrix and the assembled right-hand side; they differ only in the
    // pinned values put in below.
    for (int axis = 0; axis < 2; ++axis)
        std::copy(b->data, b->data + n, raw[axis]->data);
    // Turns the row of a pinned vertex into "displacement = known value". It must follow the
    // assembly, which would otherwise add to these rows. The free vertices keep their own rows and
    // feel the pinned values through them.
    for (int j = 0; j < n; ++j) {
        const int i = vertexOf[size_t(j)];
        if (!pinned[size_t(i)])
            continue;
        for (int axis = 0; axis < 2; ++axis)
            raw[axis]->data[j] = known(i, axis);
        meml_matrix_row_set_eye(A.get(), j);
    }
    meml_vector* out[2] = {nullptr, nullptr};
    disl_umfpack_many(A.get(), raw, out, 2);
    const fem::VectorPtr owned[2] = {fem::VectorPtr(out[0]), fem::VectorPtr(out[1])};
    // If the second axis fails, solved already holds the first, so the contents count only when
    // true is returned.
    for (int axis = 0; axis < 2; ++axis) {
        if (!owned[axis])
            return false;
        for (int j = 0; j < n; ++j)
            if (!pinned[size_t(vertexOf[size_t(j)])])
                solved[axis][size_t(vertexOf[size_t(j)])] = owned[axis]->data[j];
    }
    return true;
}

}  // namespace

// Sets the target of every vertex outside first..last (inclusive) and leaves those inside alone.
// On each early return no target has changed.
void gv_morpher_solve_displacements(GVMorpher* m, int32_t first, int32_t last) {
    const int N = int(m->vertices.count);
    const int T = int(m->triangles.count);
    if (N == 0 || T == 0)
        return;
    bool held = false, free = false;
    for (int i = 0; i < N; ++i) {
        const bool kept = i >= first && i <= last;
        // Only a held vertex that is to be solved for switches to the inner mesh; one within
        // first..last already has its displacement.
        held = held || (m->vertices[uint32_t(i)].held && !kept);
        free = free || (!kept && !m->vertices[uint32_t(i)].fixed);
    }
    // Every vertex keeps its target or is a box corner, which stays where it is: nothing moves.
    if (!free)
        return;
    // With a held border the displacements are solved inside it only: the triangles out to the
    // fixed box corners are left out of the system, so the box does not pull the border back.
    std::vector<int32_t> meshTriangles;
    std::vector<bool> meshed(size_t(N), false);
    for (int t = 0; t < T; ++t) {
        const int32_t* v = m->triangles[uint32_t(t)].v;
        if (held && (m->vertices[uint32_t(v[0])].fixed || m->vertices[uint32_t(v[1])].fixed ||
                     m->vertices[uint32_t(v[2])].fixed))
            continue;
        meshTriangles.push_back(t);
        for (int k = 0; k < 3; ++k)
            meshed[size_t(v[k])] = true;
    }
    if (meshTriangles.empty())
        return;

    // A vertex in no triangle (a point skipped as a duplicate) has an empty row; pinning it
    // keeps the matrix regular and leaves the vertex where it is (its target is its source).
    std::vector<bool> pinned(static_cast<size_t>(N), false);
    // With a held border the box corners are in no kept triangle and are pinned here too. Without
    // one they stay unpinned and enter the system through its boundary list.
    for (int i = 0; i < N; ++i)
        pinned[size_t(i)] = (i >= first && i <= last) || !meshed[size_t(i)];
    std::vector<double> s[2];
    if (!solveDisplacements(m, meshTriangles, pinned, first, last, s))
        return;
    const double W = m->renderSize[0], H = m->renderSize[1];
    for (int i = 0; i < N; ++i) {
        if (i >= first && i <= last)
            continue;
        GVVertex& v = m->vertices[uint32_t(i)];
        // With a width of 100, a vertex held in x at 0.5 keeps a displacement of -2 but has 3 cut
        // to 0; at 99.5 it is the reverse. The other axis stays free, so the vertex can slide
        // along its side.
        for (int axis = 0; axis < 2; ++axis) {
            double d = pinned[size_t(i)] ? 0.0 : s[axis][size_t(i)];
            // A held border vertex may follow the landmarks outwards, never into the render
            // area: what its image shows there stays inside the image.
            if ((v.held >> axis) & 1)
                d = v.source[axis] < 0.5 * (axis == 0 ? W : H) ? std::min(d, 0.0) : std::max(d, 0.0);
            // Computed from source, not from the previous target, so repeated solves do not
            // accumulate.
            v.target[axis] = v.source[axis] + d;
        }
    }
}
