/*
 * Cuts polygons into triangles by ear clipping, and uses that to make given segments edges of the
 * warp mesh. A max-heap hands out candidate corners, thinnest ear first; each clip shortens the
 * ring of remaining corners and rekeys the two neighbours, until a fan can cover a convex rest.
 * Segment recovery walks the triangles that a segment crosses, gathers the vertices on either side
 * into two polygons, tessellates both and writes the result into the same triangle slots. That
 * walk relies on the mesh's vertex-to-triangle back references, so these are built first and kept
 * in step with every rewritten triangle.
 */
#include "morph/GVTessellation.h"

#include "morph/GVMorpher.h"

#include <cmath>
#include <cstdio>

// ---- Priority queue ----

void EXPriorityQueue::place(size_t position, const GVPriorityEntry& entry) {
    // Every move of an entry within the heap goes through here, so that _positions keeps naming
    // the slot of each value; remove() finds its entry by that map alone.
    _entries[position] = entry;
    _positions[entry.value] = int32_t(position);
}

// Sifts up by moving smaller parents down into the hole and writing the entry once at the end.
// Pushing key 9 onto keys 8, 5, 3 starts at slot 3, moves 5 from slot 1 to 3 and 8 from slot 0 to
// 1, then puts 9 at slot 0. Equal keys do not pass each other.
void EXPriorityQueue::push(float key, int32_t value) {
    // A value may be queued once only, since the map holds one slot per value. To change a key,
    // remove the value first; a second push leaves the old key in force.
    if (_positions.count(value)) {
        std::printf("Tried to insert value already in priority queue");
        std::fflush(stdout);
        return;
    }
    const GVPriorityEntry entry{key, value};
    size_t p = _entries.size();
    _entries.push_back(entry);
    while (p > 0) {
        const size_t parent = (p - 1) / 2;
        if (!(key > _entries[parent].key))
            break;
        place(p, _entries[parent]);
        p = parent;
    }
    place(p, entry);
}

// Fills the hole with the last entry and restores the heap order from there. A position outside
// the heap is ignored.
void EXPriorityQueue::removeAt(int32_t position) {
    if (position < 0 || size_t(position) >= _entries.size())
        return;
    // The removed value must leave the map before the last entry is placed over it, while the slot
    // still tells which value that was.
    _positions.erase(_entries[size_t(position)].value);
    const size_t last = _entries.size() - 1;
    if (size_t(position) != last)
        place(size_t(position), _entries[last]);
    _entries.pop_back();
    size_t p = size_t(position);
    // The removed entry was the last one, so nothing moved and the order still holds.
    if (p >= _entries.size())
        return;
    const GVPriorityEntry entry = _entries[p];
    // The entry moved in from the end may be larger than its new parent (it came from another
    // branch): then it moves up, otherwise down.
    if (p > 0 && entry.key > _entries[(p - 1) / 2].key) {
        while (p > 0 && entry.key > _entries[(p - 1) / 2].key) {
            place(p, _entries[(p - 1) / 2]);
            p = (p - 1) / 2;
        }
        place(p, entry);
        return;
    }
    for (;;) {
        const size_t left = 2 * p + 1;
        if (left >= _entries.size())
            break;
        // The larger child has to move up, or it would end up below its smaller sibling.
        size_t child = left;
        if (left + 1 < _entries.size() && _entries[left + 1].key > _entries[left].key)
            child = left + 1;
        if (!(entry.key < _entries[child].key))
            break;
        place(p, _entries[child]);
        p = child;
    }
    place(p, entry);
}

void EXPriorityQueue::remove(int32_t value) {
    const auto it = _positions.find(value);
    if (it != _positions.end())
        removeAt(it->second);
}

void EXPriorityQueue::print() const {
    std::printf("Priority Queue:");
    for (const GVPriorityEntry& e : _entries)
        std::printf(" %f", double(e.key));
    std::printf("\n");
}

// ---- Geometry ----

bool gv_segments_intersect(const GVPoint& a0, const GVPoint& a1, const GVPoint& b0,
                           const GVPoint& b1) {
    // The determinant is zero for parallel segments, which count as not meeting even when they
    // overlap on one line. Otherwise u runs along a and t along b, and end points are included, so
    // touching counts. For (0,0)-(2,0) and (1,-1)-(1,1), l is -4 and both u and t are 0.5.
    const double l = (b1.x - b0.x) * (a1.y - a0.y) - (a1.x - a0.x) * (b1.y - b0.y);
    if (l == 0)
        return false;
    const double u = ((b1.x - b0.x) * (b0.y - a0.y) - (b1.y - b0.y) * (b0.x - a0.x)) / l;
    const double t = ((a1.x - a0.x) * (b0.y - a0.y) - (b0.x - a0.x) * (a1.y - a0.y)) / l;
    return u >= 0 && u <= 1 && t >= 0 && t <= 1;
}

// The unit normal is the direction a to b turned a quarter left (y up), so gv_line_distance is
// positive on the left of a to b. For a = (0,0), b = (4,0) the normal is (0,1) and the point (1,3)
// has distance 3. The two points must differ, as their distance is the divisor.
GVLine gv_line_through(const GVPoint& a, const GVPoint& b) {
    const double nx = -(b.y - a.y), ny = b.x - a.x;
    const double length = std::hypot(nx, ny);
    GVLine line{{nx / length, ny / length}, 0.0};
    line.offset = line.normal[0] * a.x + line.normal[1] * a.y;
    return line;
}

double gv_line_distance(const GVLine& line, const GVPoint& p) {
    return line.normal[0] * p.x + line.normal[1] * p.y - line.offset;
}

// ---- Ear clipping ----

float gv_ear_key(const GVPoint& p0, const GVPoint& p1, const GVPoint& p2, int orientation) {
    // Twice the signed area at p1, positive for a left turn (y up). Orientation 0 stands for a
    // ring running the other way, so the sign is flipped and a convex corner is positive in both
    // cases.
    const double ux = p1.x - p0.x, uy = p1.y - p0.y;
    const double vx = p2.x - p1.x, vy = p2.y - p1.y;
    double c = ux * vy - uy * vx;
    if (orientation == 0)
        c = -c;
    if (!(c > 0))
        return -1.0f;
    const double perimeter =
        std::hypot(ux, uy) + std::hypot(vx, vy) + std::hypot(p0.x - p2.x, p0.y - p2.y);
    // Squared perimeter over area does not depend on scale and grows as the triangle gets thinner:
    // a 3-4-5 triangle gives 144 / 12 = 12, an equilateral one about 10.4. The queue hands out the
    // largest key first, so thin ears are clipped before well-shaped ones.
    return float(perimeter * perimeter / c);
}

namespace {

// Reads the ring as a cycle. The second modulo brings negative positions into range: with five
// corners, position -1 gives (-1 + 5) % 5 = 4.
int32_t at(const std::vector<int32_t>& ring, int64_t position) {
    const int64_t m = int64_t(ring.size());
    return ring[size_t(((position % m) + m) % m)];
}

}  // namespace

// Tests whether the diagonal between the neighbours of ring position i can be cut without meeting
// the rest of the ring. It does not look at convexity, which the caller checks by the key.
bool gv_is_ear(const std::vector<GVPoint>& points, const std::vector<int32_t>& ring, int32_t i) {
    const int64_t m = int64_t(ring.size());
    if (m <= 3)
        return true;
    const GVPoint& P = points[size_t(at(ring, i - 1))];
    const GVPoint& N = points[size_t(at(ring, i + 1))];
    const GVLine line = gv_line_through(P, N);
    bool side = gv_line_distance(line, points[size_t(at(ring, i + 2))]) > 0;
    // Every edge of the chain from N back to P that touches neither: up to the edge ending at
    // the corner two before i.
    for (int64_t j = 3; j <= m - 2; ++j) {
        const GVPoint& Q = points[size_t(at(ring, i + j))];
        const bool qSide = gv_line_distance(line, Q) > 0;
        // An edge can cross the diagonal only if its ends lie on different sides of the diagonal's
        // line, so the intersection test runs just at those changes.
        if (qSide != side) {
            if (gv_segments_intersect(P, N, points[size_t(at(ring, i + j - 1))], Q))
                return false;
            side = qSide;
        }
    }
    // The crossings above miss a reflex corner next to P or N that pokes into the ear: no other
    // corner may lie in the triangle (P, corner i, N).
    const GVPoint& C = points[size_t(ring[size_t(i)])];
    auto cross = [](const GVPoint& a, const GVPoint& b, const GVPoint& q) {
        return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
    };
    for (int64_t j = 2; j <= m - 2; ++j) {
        const GVPoint& Q = points[size_t(at(ring, i + j))];
        // A ring may hold several corners at one place; one that coincides with a corner of the
        // ear does not block it.
        if ((Q.x == P.x && Q.y == P.y) || (Q.x == N.x && Q.y == N.y) || (Q.x == C.x && Q.y == C.y))
            continue;
        const double d0 = cross(P, C, Q), d1 = cross(C, N, Q), d2 = cross(N, P, Q);
        // Both signs are accepted because the ear may wind either way. Zero counts as inside, so a
        // corner on the ear's boundary blocks it too.
        if ((d0 >= 0 && d1 >= 0 && d2 >= 0) || (d0 <= 0 && d1 <= 0 && d2 <= 0))
            return false;
    }
    return true;
}

// Emits the ear at ring position i and closes the ring over it. The caller has already taken the
// corner itself out of the queue; only its neighbours are dealt with here.
void gv_clip_ear(const std::vector<GVPoint>& points, const std::vector<int32_t>& ids,
                 std::vector<int32_t>& ring, std::vector<int32_t>& positions, int32_t i,
                 EXPriorityQueue& queue, int orientation, std::vector<EXTessTriangle>& out) {
    const int32_t before = at(ring, i - 1), corner = ring[size_t(i)], after = at(ring, i + 1);
    // Each triangle holds its corners twice, as indices into points and as the caller's ids, both
    // in ring order.
    out.push_back({{before, corner, after},
                   {ids[size_t(before)], ids[size_t(corner)], ids[size_t(after)]}});
    // Both neighbours get new keys below, and push refuses a value that is still queued. Removing
    // one that is not queued does nothing.
    queue.remove(before);
    queue.remove(after);
    positions[size_t(corner)] = -1;
    // Corners behind the ear move down one place, which must be recorded before the erase, while k
    // still matches the old ring.
    for (size_t k = size_t(i) + 1; k < ring.size(); ++k)
        --positions[size_t(ring[k])];
    ring.erase(ring.begin() + i);
    const int64_t gap = i;  // the corner after the ear now sits at the ear's old position
    // Either position may fall off an end of the ring (-1 for the first ear, the ring's size for
    // the last), which at() wraps. A neighbour is queued even with key -1, unlike in the initial
    // fill.
    for (const int64_t p : {gap - 1, gap}) {
        const int32_t c = at(ring, p);
        queue.push(gv_ear_key(points[size_t(at(ring, p - 1))], points[size_t(c)],
                              points[size_t(at(ring, p + 1))], orientation),
                   c);
    }
}

// Appends the triangles to out and returns whether the polygon was covered completely. On false,
// out may still hold the triangles made so far.
bool gv_tessellate_polygon(const std::vector<GVPoint>& points, const std::vector<int32_t>& ids,
                           std::vector<EXTessTriangle>& out, int orientation) {
    const int32_t k = int32_t(points.size());
    const size_t before = out.size();
    if (k < 3)
        return false;
    std::vector<int32_t> ring(static_cast<size_t>(k)), positions(static_cast<size_t>(k));
    EXPriorityQueue queue;
    for (int32_t i = 0; i < k; ++i) {
        ring[size_t(i)] = i;
        positions[size_t(i)] = i;
    }
    for (int32_t i = 0; i < k; ++i) {
        const float key = gv_ear_key(points[size_t(at(ring, i - 1))], points[size_t(i)],
                                     points[size_t(at(ring, i + 1))], orientation);
        if (key >= 0)
            queue.push(key, i);
    }
    // Every remaining corner convex: the ring is a convex polygon and a fan covers it.
    auto allConvex = [&] {
        // Reflex corners are left out of the initial fill and rejected ones are dropped, so a
        // queue shorter than the ring means some corner is not known to be convex.
        if (size_t(queue.count()) != ring.size())
            return false;
        for (int32_t p = 0; p < queue.count(); ++p)
            if (queue.top(p).key < 0)
                return false;
        return true;
    };
    while (ring.size() > 2) {
        bool clipped = false;
        while (queue.count() > 0 && !allConvex()) {
            const GVPriorityEntry top = queue.top(0);
            // The corner leaves the queue even if it proves to be no ear. It comes back when a
            // neighbour is clipped, since its own triangle changes then, so the inner loop always
            // runs out.
            queue.removeAt(0);
            const int32_t position = positions[size_t(top.value)];
            if (position < 0) {
                std::printf("Something went wrong in polygon tesselation");
                std::fflush(stdout);
                continue;
            }
            // A reflex or straight corner is never an ear, whatever the diagonal does.
            if (top.key >= 0 && gv_is_ear(points, ring, position)) {
                gv_clip_ear(points, ids, ring, positions, position, queue, orientation, out);
                clipped = true;
                break;
            }
        }
        if (clipped)
            continue;
        // With nothing clipped, a non-empty queue means the ring is convex. An empty one means no
        // ear was found, and the rest stays uncovered.
        if (queue.count() > 0) {
            for (size_t j = 0; j + 3 <= ring.size(); ++j) {
                const int32_t c[3] = {ring[0], ring[j + 1], ring[j + 2]};
                out.push_back({{c[0], c[1], c[2]},
                               {ids[size_t(c[0])], ids[size_t(c[1])], ids[size_t(c[2])]}});
            }
        }
        break;
    }
    // A polygon of k corners takes k - 2 triangles, for example three for a pentagon.
    return size_t(k) == (out.size() - before) + 2;
}

// ---- Segment recovery ----

namespace {

GVPoint at2(const GVMorpher* m, int32_t v) {
    const double* s = m->vertices[uint32_t(v)].source;
    return {s[0], s[1]};
}

// Finds the triangle on the other side of edge r-s from the one given as except, or -1 where the
// edge has no further triangle.
int32_t commonTriangle(const GVMorpher* m, int32_t r, int32_t s, int32_t except) {
    const GVVertexBackRef& rl = m->backRefs[size_t(r)];
    const GVVertexBackRef& sl = m->backRefs[size_t(s)];
    for (int32_t i = 0; i < rl.count; ++i) {
        const int32_t t = rl.triangles[size_t(i)];
        if (t == except)
            continue;
        for (int32_t j = 0; j < sl.count; ++j)
            if (sl.triangles[size_t(j)] == t)
                return t;
    }
    return -1;
}

// Looks among the triangles around a for the one through which the segment leaves, walks on from
// there to b, and replaces the crossed triangles. The mesh is untouched until the replacement is
// known to fit.
void recoverSegment(GVMorpher* m, int32_t a, int32_t b) {
    const GVPoint A = at2(m, a), B = at2(m, b);
    const GVLine L = gv_line_through(A, B);
    const GVVertexBackRef& list = m->backRefs[size_t(a)];
    for (int32_t li = 0; li < list.count; ++li) {
        const int32_t t = list.triangles[size_t(li)];
        const int32_t* c = m->triangles[uint32_t(t)].v;
        int i = 0;
        while (i < 3 && c[i] != a)
            ++i;
        if (i == 3)
            return;
        int32_t v = c[(i + 1) % 3], w = c[(i + 2) % 3];
        // The segment is already an edge of this triangle.
        if (v == b || w == b)
            return;
        const double Lv = gv_line_distance(L, at2(m, v)), Lw = gv_line_distance(L, at2(m, w));
        // Opposite signs alone are not enough: the line also runs on behind a, where a triangle
        // can straddle it without the segment entering. A zero product lets the segment pass
        // exactly through v or w.
        if (!(Lv * Lw <= 0) || !gv_segments_intersect(A, B, at2(m, v), at2(m, w)))
            continue;

        // Both rings start b, a and then collect their side's vertices on the way to b, so the
        // segment is an edge of each. r and s are the latest upper and lower vertex, and edge r-s
        // is the one to cross next.
        std::vector<int32_t> upper{b, a}, lower{b, a}, crossed{t};
        int32_t r = Lw > Lv ? w : v;
        int32_t s = r == w ? v : w;
        upper.push_back(r);
        lower.push_back(s);
        while (r != b && s != b) {
            // Excluding the triangle just left keeps the walk from turning back.
            const int32_t next = commonTriangle(m, r, s, crossed.back());
            if (next < 0)
                break;
            crossed.push_back(next);
            int32_t o = -1;
            for (int32_t x : m->triangles[uint32_t(next)].v)
                if (x != r && x != s)
                    o = x;
            if (o == b)
                break;
            if (gv_line_distance(L, at2(m, o)) >= 0) {
                upper.push_back(o);
                r = o;
            } else {
                lower.push_back(o);
                s = o;
            }
        }
        auto polygon = [&](const std::vector<int32_t>& ids) {
            std::vector<GVPoint> points;
            for (int32_t id : ids)
                points.push_back(at2(m, id));
            return points;
        };
        std::vector<EXTessTriangle> made;
        // From b to a and back over the left side the ring runs clockwise (y up), hence
        // orientation 0; the lower ring runs the other way.
        gv_tessellate_polygon(polygon(upper), upper, made, 0);
        gv_tessellate_polygon(polygon(lower), lower, made, 1);
        // When the walk reaches b, the two polygons need exactly as many triangles as were
        // crossed: two crossed triangles give two rings of three corners, one triangle each. A
        // walk cut short or an incomplete tessellation normally shows as a different count, and
        // the mesh is then left as it was.
        if (made.size() != crossed.size())
            return;
        for (size_t k = 0; k < crossed.size(); ++k) {
            const int32_t x = crossed[k];
            // The old corners must be read for the back references before the slot is overwritten.
            for (int32_t old : m->triangles[uint32_t(x)].v)
                gv_back_ref_remove(m->backRefs[size_t(old)], x);
            const int32_t* nv = made[k].vertices;
            gv_morpher_set_triangle(m, x, nv[0], nv[1], nv[2]);
            gv_morpher_add_back_refs(m, x);
        }
        // The loop cannot go on from here: list refers to a's back references, which have just
        // been changed.
        return;
    }
}

}  // namespace

void gv_morpher_recover_segments(GVMorpher* m) {
    // The references count as current when there is one list per vertex, so this does not notice
    // triangles changed elsewhere.
    if (m->backRefs.size() != m->vertices.count)
        gv_morpher_rebuild_back_refs(m);
    for (const GVSegment& seg : m->segments) {
        // A segment from a vertex to itself has no line through it, and an index out of range has
        // no vertex; both are passed over.
        if (seg.a < 0 || seg.b < 0 || uint32_t(seg.a) >= m->vertices.count ||
            uint32_t(seg.b) >= m->vertices.count || seg.a == seg.b)
            continue;
        recoverSegment(m, seg.a, seg.b);
    }
}
