// Ear-clipping tessellation of simple polygons, its indexed max-priority queue and the
// geometry shared with segment recovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

struct GVPriorityEntry {
    float key;
    int32_t value;
};

// A max-heap on the key (entry 0 has the largest key; the parent of position p is (p - 1) / 2)
// with a map from value to position.  A value occurs at most once.
class EXPriorityQueue {
public:
    EXPriorityQueue() = default;

    // "Tried to insert value already in priority queue" on standard output, and no change,
    // when the value is present.
    void push(float key, int32_t value);
    // Key and value at a heap position.
    GVPriorityEntry top(int32_t position = 0) const { return _entries[size_t(position)]; }
    // The last entry takes the place and moves up or down to keep the heap ordered.
    void removeAt(int32_t position);
    void remove(int32_t value);  // nothing when absent
    // Empties the queue (entries and positions, so the values may be pushed again).
    void clear() {
        _entries.clear();
        _positions.clear();
    }
    // "Priority Queue:", " %f" per key in array order, newline; on standard output.
    void print() const;

    int32_t count() const { return int32_t(_entries.size()); }
    bool contains(int32_t value) const { return _positions.count(value) != 0; }

private:
    void place(size_t position, const GVPriorityEntry& entry);
    std::vector<GVPriorityEntry> _entries;
    std::unordered_map<int32_t, int32_t> _positions;
};

struct GVPoint {
    double x, y;
};

// One triangle of a tessellation: polygon corner numbers and the matching vertex ids.
struct EXTessTriangle {
    int32_t corners[3];
    int32_t vertices[3];
};

struct GVLine {
    double normal[2];  // unit
    double offset;     // normal . a
};

// Whether segments a0-a1 and b0-b1 meet (end points included); parallel ones never do.
bool gv_segments_intersect(const GVPoint& a0, const GVPoint& a1, const GVPoint& b0,
                           const GVPoint& b1);
// The line through a and b with the normal (-(b.y - a.y), b.x - a.x) / |b - a|: positive
// distances lie to the left of a -> b.
GVLine gv_line_through(const GVPoint& a, const GVPoint& b);
double gv_line_distance(const GVLine& line, const GVPoint& p);

// The ear key of the corner p1 between p0 and p2: the squared perimeter over twice the area,
// -1 for a reflex or straight corner.  Orientation 0 is for clockwise polygons, 1 for
// counter-clockwise ones.
float gv_ear_key(const GVPoint& p0, const GVPoint& p1, const GVPoint& p2, int orientation);
// Whether the diagonal around ring position i stays inside the polygon.
bool gv_is_ear(const std::vector<GVPoint>& points, const std::vector<int32_t>& ring, int32_t i);
// Emits the ear at ring position i and updates the ring, the corners' positions and the queue.
void gv_clip_ear(const std::vector<GVPoint>& points, const std::vector<int32_t>& ids,
                 std::vector<int32_t>& ring, std::vector<int32_t>& positions, int32_t i,
                 EXPriorityQueue& queue, int orientation, std::vector<EXTessTriangle>& out);
// Tessellates the polygon of points.size() corners (ids: the vertex of each corner) into
// triangles appended to out; true when it gave corners - 2 triangles.
bool gv_tessellate_polygon(const std::vector<GVPoint>& points, const std::vector<int32_t>& ids,
                           std::vector<EXTessTriangle>& out, int orientation);
