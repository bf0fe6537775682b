// Figures of the time model on the paths the trackers and the stabiliser take for every frame:
// mapping a frame time to its index (given in another scale), stepping, snapping, comparing.
// Generates its own input: a 30000-frame list at 1001 ticks per frame, scale 30000.
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimeValue.h"

#include <chrono>
#include <cstdio>

namespace {

constexpr int kFrames = 30000;

template <class F> double nanosecondsPer(int count, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / count;
}

}  // namespace

int main() {
    EXTimebase list;
    for (int i = 0; i < kFrames; ++i) list.appendTime(ex_time_value_make(30000, int64_t(i) * 1001));

    volatile uint64_t sink = 0;
    // Frame times as a tracker holds them: in the movie's scale times 10.
    const double lookup = nanosecondsPer(kFrames, [&] {
        for (int i = 0; i < kFrames; ++i) sink = sink + list.indexOfTime(ex_time_value_make(300000, int64_t(i) * 10010));
    });
    const double stepping = nanosecondsPer(kFrames, [&] {
        EXTimeValue t = list.beginning(), next;
        while (list.getTime_after(next, t)) t = next;
        sink = sink + uint64_t(t.timeValue);
    });
    const int snaps = 2000;
    const double snapping = nanosecondsPer(snaps, [&] {
        for (int i = 0; i < snaps; ++i)
            sink = sink + uint64_t(list.timeNearestToTime(ex_time_value_make(1000, int64_t(i) * 487)).timeValue);
    });
    const int compares = 1000000;
    const double comparing = nanosecondsPer(compares, [&] {
        for (int i = 0; i < compares; ++i)
            sink = sink + uint32_t(ex_time_value_compare(ex_time_value_make(600, i), ex_time_value_make(30000, 50 * i + 1)));
    });
    const double hashing = nanosecondsPer(compares, [&] {
        for (int i = 0; i < compares; ++i) sink = sink + ex_time_value_hash(ex_time_value_make(30000, int64_t(i) * 1001));
    });

    std::printf("index_lookup: %.1f ns\n", lookup);
    std::printf("step_after: %.1f ns\n", stepping);
    std::printf("snap_nearest_30000_frames: %.1f us\n", snapping / 1000.0);
    std::printf("compare: %.1f ns\n", comparing);
    std::printf("hash: %.1f ns\n", hashing);
    return sink == 42 ? 1 : 0;
}
