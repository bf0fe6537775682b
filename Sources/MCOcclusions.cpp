#include "Sources/MCOcclusions.h"

#include "morph/GVMorpher.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// Corners whose motions differ by this many pixels lie across a motion edge; motions closer
// than kSameMotion are one.
constexpr float kMotionEdge = 2.0f;
constexpr float kSameMotion = 1.0f;
// Mean absolute difference (grey levels, over a block and the pixels around it) under which
// the two frames agree at a place: the grain of a picture and its compression stay below it,
// texture moved the wrong way does not.  No pixel of the patch may differ by more than
// kAgreeEverywhere either: a block that a contour crosses (part subject, part background)
// agrees under no single motion, however well most of its pixels do, and stays as drawn.
constexpr float kAgree = 8.0f;
constexpr float kAgreeEverywhere = 24.0f;
// The mean difference (levels) the mesh's own motion must leave at a block for it to be drawn
// again: twice what agreeing frames leave at most.
constexpr float kMeshOff = 2 * kAgree;
// The mesh's own motion holds where it leaves the frames within this many levels of the best.
constexpr float kHolds = 1.0f;
// Pixels along a side of a block decided at once, and of the patch whose grey levels decide
// it: the block and a pixel around it, so that every pixel drawn again is one that agrees.
constexpr int kBlock = 4;
constexpr int kPatch = kBlock + 2;
// The fewest blocks side by side, taking one motion, that are drawn again.
constexpr int kStretch = 3;
// Bands of rows of blocks shared by the worker threads.
constexpr int kBands = 32;
constexpr float kUnknown = std::numeric_limits<float>::infinity();

// The grey level of an A,R,G,B pixel, times 256 (77 R + 150 G + 29 B).
inline int greyOf(const uint8_t* p) { return 77 * p[1] + 150 * p[2] + 29 * p[3]; }

// Whether the patch of kPatch by kPatch pixels from (x, y) of a frame can be read.
bool holds(const plat::PixelBuffer& frame, float x, float y) {
    return x >= 0 && y >= 0 && x < float(frame.width() - kPatch) && y < float(frame.height() - kPatch);
}

// The grey levels (times 256) of the patch of kPatch by kPatch pixels from (x, y) of a frame,
// bilinear (pixel centres at whole numbers); the caller keeps them inside.
void greyPatch(const plat::PixelBuffer& frame, float x, float y, float out[kPatch * kPatch]) {
    const int x0 = int(x), y0 = int(y);
    const float fx = x - float(x0), fy = y - float(y0);
    float across[kPatch + 1][kPatch];
    for (int j = 0; j <= kPatch; ++j) {
        const uint8_t* r = frame.row(y0 + j) + 4 * x0;
        int g[kPatch + 1];
        for (int i = 0; i <= kPatch; ++i)
            g[i] = greyOf(r + 4 * i);
        for (int i = 0; i < kPatch; ++i)
            across[j][i] = float(g[i]) + fx * float(g[i + 1] - g[i]);
    }
    for (int j = 0; j < kPatch; ++j)
        for (int i = 0; i < kPatch; ++i)
            out[kPatch * j + i] = across[j][i] + fy * (across[j + 1][i] - across[j][i]);
}

// Mean absolute grey difference (levels) of a's patch from (ax, ay) and b's from (bx, by);
// unknown when either leaves its frame or some pixel differs by more than kAgreeEverywhere.
float difference(const plat::PixelBuffer& a, float ax, float ay, const plat::PixelBuffer& b, float bx, float by) {
    if (!holds(a, ax, ay) || !holds(b, bx, by))
        return kUnknown;
    float p[kPatch * kPatch], q[kPatch * kPatch];
    greyPatch(a, ax, ay, p);
    greyPatch(b, bx, by, q);
    float sum = 0, most = 0;
    for (int k = 0; k < kPatch * kPatch; ++k) {
        const float d = std::abs(p[k] - q[k]);
        sum += d;
        most = std::max(most, d);
    }
    if (most > 256 * kAgreeEverywhere)
        return kUnknown;
    return sum / (256 * kPatch * kPatch);
}

// A frame sampled at a fixed offset from each pixel of a block: the whole pixel the offset
// starts at and the bilinear weights (sum 1 << 14) of it and its three neighbours.
struct Sampling {
    int dx = 0, dy = 0;
    uint32_t weight[4] = {0, 0, 0, 0};
    Sampling(float x, float y) {
        const float fx = std::floor(x), fy = std::floor(y);
        dx = int(fx);
        dy = int(fy);
        const uint32_t ux = uint32_t(std::lround((x - fx) * 128)), uy = uint32_t(std::lround((y - fy) * 128));
        weight[0] = (128 - ux) * (128 - uy);
        weight[1] = ux * (128 - uy);
        weight[2] = (128 - ux) * uy;
        weight[3] = ux * uy;
    }
    // Whether every pixel block (i, j) reads lies inside the frame.
    bool inside(const plat::PixelBuffer& frame, int i, int j) const {
        return kBlock * i + dx >= 0 && kBlock * j + dy >= 0 && kBlock * (i + 1) + dx < frame.width() &&
               kBlock * (j + 1) + dy < frame.height();
    }
    // As at, for a pixel whose samples lie inside the frame.
    void inner(const plat::PixelBuffer& frame, int x, int y, uint32_t sum[3]) const {
        const uint8_t* p = frame.row(y + dy) + 4 * (x + dx);
        const uint8_t* q = p + frame.bytesPerRow();
        for (int c = 1; c < 4; ++c)
            sum[c - 1] = weight[0] * p[c] + weight[1] * p[4 + c] + weight[2] * q[c] + weight[3] * q[4 + c];
    }
    // The weighted sums of R, G and B at pixel (x, y) (times 1 << 14); places beyond the
    // frame read its nearest pixel.
    void at(const plat::PixelBuffer& frame, int x, int y, uint32_t sum[3]) const {
        const int w = frame.width(), h = frame.height();
        const int x0 = std::clamp(x + dx, 0, w - 1), x1 = std::clamp(x + dx + 1, 0, w - 1);
        const int y0 = std::clamp(y + dy, 0, h - 1), y1 = std::clamp(y + dy + 1, 0, h - 1);
        const uint8_t* p[4] = {frame.row(y0) + 4 * x0, frame.row(y0) + 4 * x1, frame.row(y1) + 4 * x0,
                               frame.row(y1) + 4 * x1};
        for (int c = 0; c < 3; ++c)
            sum[c] = weight[0] * p[0][1 + c] + weight[1] * p[1][1 + c] + weight[2] * p[2][1 + c] +
                     weight[3] * p[3][1 + c];
    }
};

struct Motion {
    float x = 0, y = 0;  // from the earlier frame to the later one, pixels, y down
};

float distance(Motion a, Motion b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The motion a block is drawn along, where one is chosen.
struct Choice {
    Motion motion;
    bool set = false;
};

// A triangle of the pairs at their in-between places (pixels, rows from the top), with its
// corners' motions and the distinct ones among them.
struct EdgeTriangle {
    float x[3], y[3];
    Motion corner[3];
    int motions = 0;
    Motion motion[3];
    float area = 0;  // twice the signed area
    int i0 = 0, i1 = 0, j0 = 0, j1 = 0;  // the blocks whose middles its box holds
};

}  // namespace

size_t MCRedrawnPixels::count() const {
    size_t n = 0;
    for (const auto& band : bands)
        n += band.size();
    return n;
}

MCRedrawnPixels mc_motion_edge_pixels(const std::vector<std::array<float, 4>>& pairs, const plat::PixelBuffer& earlier,
                                      const plat::PixelBuffer& later, double alpha) {
    MCRedrawnPixels pixels;
    const int w = earlier.width(), h = earlier.height();
    pixels.width = w;
    pixels.height = h;
    if (pairs.size() < 3 || w < 2 * kBlock || h < 2 * kBlock || later.width() != w || later.height() != h ||
        earlier.pixelFormat() != plat::kPixelFormat32ARGB || later.pixelFormat() != plat::kPixelFormat32ARGB)
        return pixels;
    // The way from the earlier frame to the in-between, as a fraction of the motion.
    const float s = float(1.0 - std::clamp(alpha, 0.0, 1.0));
    const uint32_t weightA = uint32_t(std::lround((1 - s) * 256)), weightB = 256 - weightA;
    const float bottom = float(h - 1);

    // The pairs triangulated at their in-between places; the triangles across which the motion
    // changes are drawn again.
    std::unique_ptr<GVMorpher, void (*)(GVMorpher*)> mesh(gv_morpher_create(), gv_morpher_free);
    mesh->renderSize[0] = w;
    mesh->renderSize[1] = h;
    const float white[3] = {1, 1, 1};
    for (const auto& p : pairs) {
        const double at[3] = {p[0] + s * (p[2] - p[0]), bottom - (p[1] + s * (p[3] - p[1])), 0};
        gv_morpher_add_vertex(mesh.get(), at, at, white);
    }
    gv_morpher_triangulate(mesh.get());
    const uint32_t n = uint32_t(pairs.size());
    auto motionOf = [&](uint32_t v) { return Motion{pairs[v][2] - pairs[v][0], -(pairs[v][3] - pairs[v][1])}; };
    const float half = float(kBlock - 1) / 2;  // a block's middle from its first pixel
    const int blockColumns = w / kBlock, blockRows = h / kBlock;
    std::vector<EdgeTriangle> edges;
    for (const GVTriangle& t : mesh->triangles) {
        if (uint32_t(t.v[0]) >= n || uint32_t(t.v[1]) >= n || uint32_t(t.v[2]) >= n)
            continue;
        EdgeTriangle e;
        for (int k = 0; k < 3; ++k) {
            const GVVertex& v = mesh->vertices[uint32_t(t.v[k])];
            e.x[k] = float(v.source[0]);
            e.y[k] = float(v.source[1]);
            e.corner[k] = motionOf(uint32_t(t.v[k]));
        }
        float spread = 0;
        for (int k = 0; k < 3; ++k)
            spread = std::max(spread, distance(e.corner[k], e.corner[(k + 1) % 3]));
        e.area = (e.x[1] - e.x[0]) * (e.y[2] - e.y[0]) - (e.y[1] - e.y[0]) * (e.x[2] - e.x[0]);
        if (spread < kMotionEdge || std::abs(e.area) < 1e-3f)
            continue;
        for (const Motion& m : e.corner) {
            bool known = false;
            for (int j = 0; j < e.motions && !known; ++j)
                known = distance(e.motion[j], m) < kSameMotion;
            if (!known)
                e.motion[e.motions++] = m;
        }
        const float left = std::min({e.x[0], e.x[1], e.x[2]}), right = std::max({e.x[0], e.x[1], e.x[2]});
        const float top = std::min({e.y[0], e.y[1], e.y[2]}), low = std::max({e.y[0], e.y[1], e.y[2]});
        e.i0 = std::max(0, int(std::ceil((left - half) / float(kBlock))));
        e.i1 = std::min(blockColumns - 1, int(std::floor((right - half) / float(kBlock))));
        e.j0 = std::max(0, int(std::ceil((top - half) / float(kBlock))));
        e.j1 = std::min(blockRows - 1, int(std::floor((low - half) / float(kBlock))));
        if (e.i0 <= e.i1 && e.j0 <= e.j1)
            edges.push_back(e);
    }
    if (edges.empty())
        return pixels;
    const plat::PixelBuffer &a = earlier, &b = later;
    const int bands = std::min(kBands, blockRows);
    auto firstRow = [&](int band) { return band * blockRows / bands; };
    // The motion each block is to be drawn along, where the frames pick one: first decided for
    // every block, then drawn where enough blocks beside it pick it too.
    std::vector<Choice> chosen(size_t(blockColumns) * size_t(blockRows));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band) {
            const int first = firstRow(band), last = firstRow(band + 1) - 1;
            for (const EdgeTriangle& e : edges) {
                const int j0 = std::max(first, e.j0), j1 = std::min(last, e.j1);
                for (int j = j0; j <= j1; ++j)
                    for (int i = e.i0; i <= e.i1; ++i) {
                        // The block's middle, and the first pixel of the patch around it.
                        const float cx = float(kBlock * i) + half, cy = float(kBlock * j) + half;
                        const float px = float(kBlock * i - (kPatch - kBlock) / 2);
                        const float py = float(kBlock * j - (kPatch - kBlock) / 2);
                        float weight[3];
                        bool inside = true;
                        for (int k = 0; k < 3 && inside; ++k) {
                            const int p = (k + 1) % 3, q = (k + 2) % 3;
                            weight[k] = ((e.x[q] - e.x[p]) * (cy - e.y[p]) - (e.y[q] - e.y[p]) * (cx - e.x[p])) / e.area;
                            inside = weight[k] >= -1e-6f;
                        }
                        if (!inside)
                            continue;
                        auto agreement = [&](Motion m) {
                            return difference(a, px - s * m.x, py - s * m.y, b, px + (1 - s) * m.x, py + (1 - s) * m.y);
                        };
                        Motion interpolated;
                        for (int k = 0; k < 3; ++k) {
                            interpolated.x += weight[k] * e.corner[k].x;
                            interpolated.y += weight[k] * e.corner[k].y;
                        }
                        // Where the mesh's motion is only a little off, the frames' own
                        // agreement cannot tell a better motion from a chance match (a dark or
                        // flat place agrees under many): it stays as drawn.
                        const float held = agreement(interpolated);
                        if (held <= kMeshOff)
                            continue;
                        // The corner's motion under which the frames agree best, where they
                        // agree under it.
                        int best = -1;
                        float bestDifference = kUnknown;
                        for (int k = 0; k < e.motions; ++k)
                            if (const float d = agreement(e.motion[k]); d < bestDifference)
                                best = k, bestDifference = d;
                        // Where none does over the whole block, the place is not in both
                        // frames (background the subject covers or uncovers), moves otherwise,
                        // or a contour crosses the block: it stays as drawn.
                        if (bestDifference <= kAgree && bestDifference + kHolds < held)
                            chosen[size_t(j) * size_t(blockColumns) + size_t(i)] = {e.motion[best], true};
                    }
            }
        }
    });
    // A block is drawn again only as part of a stretch of at least kStretch blocks, each beside
    // the next (of the eight around it), that take the same motion: a lone block or two that
    // agree are a chance match of two unrelated places of the frames (dark or flat ones) more
    // often than a piece of scene, and drawn they stand out as squares of another colour.
    std::vector<uint8_t> drawn(chosen.size(), 0);
    {
        std::vector<uint8_t> seen(chosen.size(), 0);
        std::vector<size_t> stretch;
        for (size_t start = 0; start < chosen.size(); ++start) {
            if (!chosen[start].set || seen[start])
                continue;
            stretch.assign(1, start);
            seen[start] = 1;
            for (size_t k = 0; k < stretch.size(); ++k) {
                const int i = int(stretch[k] % size_t(blockColumns)), j = int(stretch[k] / size_t(blockColumns));
                for (int v = std::max(0, j - 1); v <= std::min(blockRows - 1, j + 1); ++v)
                    for (int u = std::max(0, i - 1); u <= std::min(blockColumns - 1, i + 1); ++u) {
                        const size_t n = size_t(v) * size_t(blockColumns) + size_t(u);
                        if (!seen[n] && chosen[n].set && distance(chosen[n].motion, chosen[stretch[k]].motion) < kSameMotion) {
                            seen[n] = 1;
                            stretch.push_back(n);
                        }
                    }
            }
            if (stretch.size() >= size_t(kStretch))
                for (size_t n : stretch)
                    drawn[n] = 1;
        }
    }
    pixels.bands.resize(size_t(bands));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band) {
            std::vector<std::array<uint32_t, 2>>& out = pixels.bands[size_t(band)];
            // The block (i, j) from both frames, moved along motion m and weighed.
            auto draw = [&](int i, int j, Motion m) {
                const uint32_t wa = weightA, wb = weightB;
                const Sampling fromA(-s * m.x, -s * m.y), fromB((1 - s) * m.x, (1 - s) * m.y);
                const bool insideA = fromA.inside(earlier, i, j), insideB = fromB.inside(later, i, j);
                for (int y = kBlock * j; y < kBlock * (j + 1); ++y)
                    for (int x = kBlock * i; x < kBlock * (i + 1); ++x) {
                        uint32_t sa[3] = {0, 0, 0}, sb[3] = {0, 0, 0};
                        if (wa)
                            insideA ? fromA.inner(earlier, x, y, sa) : fromA.at(earlier, x, y, sa);
                        if (wb)
                            insideB ? fromB.inner(later, x, y, sb) : fromB.at(later, x, y, sb);
                        uint8_t argb[4] = {255, 0, 0, 0};
                        for (int c = 0; c < 3; ++c)
                            argb[1 + c] = uint8_t((wa * sa[c] + wb * sb[c] + (1u << 21)) >> 22);
                        uint32_t value;
                        std::memcpy(&value, argb, 4);
                        out.push_back({uint32_t(y) * uint32_t(w) + uint32_t(x), value});
                    }
            };
            for (int j = firstRow(band); j < firstRow(band + 1); ++j)
                for (int i = 0; i < blockColumns; ++i)
                    if (const size_t n = size_t(j) * size_t(blockColumns) + size_t(i); drawn[n])
                        draw(i, j, chosen[n].motion);
        }
    });
    return pixels;
}

void mc_redraw_pixels(const MCRedrawnPixels& pixels, plat::PixelBuffer& picture) {
    if (picture.width() != pixels.width || picture.height() != pixels.height)
        return;
    const uint32_t w = uint32_t(pixels.width);
    cv::parallel_for_(cv::Range(0, int(pixels.bands.size())), [&](const cv::Range& range) {
        for (int band = range.start; band < range.end; ++band)
            for (const auto& [offset, value] : pixels.bands[size_t(band)])
                std::memcpy(picture.row(int(offset / w)) + 4 * (offset % w), &value, 4);
    });
}
