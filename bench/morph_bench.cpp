// The mesh engine's work for one warped image at typical and large landmark counts on a
// 1920 x 1080 render area: the Delaunay triangulation of random landmarks, and the whole mesh
// step of a frame (triangulation, interior points of ten closed outlines, insertion and the
// displacement solve), each the median of five runs; and the retimer's step of one warp: 300
// scattered landmarks (no outlines) inside a held border of vertices 24 pixels apart.  Filling the landmark list before each
// run is not timed.  Prints one figure per line.
#include "morph/GVMorpher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080;

// count random landmarks displaced by up to 20 pixels, and ten closed square outlines of eight
// landmarks each.
void fill(GVMorpher* m, int count) {
    gv_morpher_clear_vertices(m);
    gv_morpher_clear_segments(m);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> x(0, W), y(0, H), d(-20, 20);
    const float white[3] = {1, 1, 1};
    for (int i = 0; i < count; ++i) {
        const double s[3] = {x(random), y(random), 0};
        const double t[3] = {s[0] + d(random), s[1] + d(random), 0};
        gv_morpher_add_vertex(m, s, t, white);
    }
    for (int path = 0; path < 10; ++path) {
        const double cx = 150 + 170 * path, cy = 540 + 31 * path, r = 60;
        const int32_t first = int32_t(m->vertices.count);
        for (int k = 0; k < 8; ++k) {
            const double a = 2 * M_PI * k / 8 + 0.1;
            const double s[3] = {cx + r * std::cos(a), cy + r * std::sin(a), 0};
            gv_morpher_add_vertex(m, s, s, white);
            gv_morpher_add_segment(m, first + k, first + (k + 1) % 8, path);
        }
    }
}

// `prepare` runs untimed before each run of `work`.
template <class P, class F>
double medianMs(P&& prepare, F&& work) {
    std::vector<double> ms;
    for (int run = 0; run < 5; ++run) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[2];
}

}  // namespace

int main() {
    GVMorpher* m = gv_morpher_create();
    m->renderSize[0] = W;
    m->renderSize[1] = H;
    std::printf("# timed: median of five runs, wall clock from the filled landmark list to the end of the "
                "named work (the filling itself untimed)\n");
    for (int count : {100, 1000, 10000}) {
        const auto prepare = [&] { fill(m, count); };
        const double triangulate = medianMs(prepare, [&] { gv_morpher_triangulate(m); });
        std::printf("triangulate_%d: %.3f ms\n", count, triangulate);
        const double frame = medianMs(prepare, [&] {
            gv_morpher_triangulate(m);
            const int32_t n = int32_t(m->vertices.count);
            gv_morpher_add_path_points(m);
            gv_morpher_insert_new_vertices(m);
            gv_morpher_solve_displacements(m, 0, n - 1);
        });
        std::printf("mesh_step_%d: %.3f ms\n", count, frame);
    }
    {
        const auto prepare = [&] {
            fill(m, 300);
            m->segments.count = 0;
            m->vertices.count = 300;  // the landmarks alone, as the retimer's pairs are
        };
        const double held = medianMs(prepare, [&] {
            gv_morpher_triangulate(m);
            const int32_t n = int32_t(m->vertices.count);
            gv_morpher_add_border_vertices(m, 24.0);
            gv_morpher_insert_new_vertices(m);
            gv_morpher_solve_displacements(m, 0, n - 1);
        });
        std::printf("held_border_step_300: %.3f ms\n", held);
    }
    gv_morpher_free(m);
    return 0;
}
