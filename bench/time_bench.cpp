// Figures of the time model on the paths the trackers and the stabiliser take for every frame:
// mapping a frame time to its index (given in another scale), stepping, snapping, bracketing,
// comparing.  Snapping on a list is bisection; `snap_nearest_linear_walk` times the plain walk
// over the list (what a snap cost before) on the same queries for comparison.
// Generates its own input: a 30000-frame list at 1001 ticks per frame, scale 30000.
#include "Ostrel/EXTimebase.h"
#include "Ostrel/EXTimeValue.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int kFrames = 30000;

template <class F> double nanosecondsPer(int count, F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / count;
}

// Snap queries spread over the whole list, in milliseconds (another scale than the list's).
EXTimeValue query(int i) { return ex_time_value_make(1000, int64_t(i) * 487 % 1001000); }

// The nearest listed time by walking the list from its start, ties to the later time.
EXTimeValue walkNearest(const std::vector<EXTimeValue>& times, EXTimeValue t) {
    EXTimeValue prev = times.front();
    for (const EXTimeValue& p : times) {
        if (ex_time_value_less_or_equal(prev, t) && ex_time_value_greater_or_equal(p, t))
            return ex_time_value_compare_distances(t, prev, p) == -1 ? prev : p;
        prev = p;
    }
    return prev;
}

}  // namespace

int main() {
    EXTimebase list;
    for (int i = 0; i < kFrames; ++i) list.appendTime(ex_time_value_make(30000, int64_t(i) * 1001));
    const auto periodic = EXTimebase::timebaseWithPeriod(ex_time_value_make(30000, 1001));
    const std::vector<EXTimeValue> times = list.getTimes();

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
    const int snaps = 200000;
    auto snapFigure = [&](EXTimeValue (EXTimebase::*snap)(EXTimeValue) const, const EXTimebase& tb) {
        return nanosecondsPer(snaps, [&] {
            for (int i = 0; i < snaps; ++i) sink = sink + uint64_t((tb.*snap)(query(i)).timeValue);
        });
    };
    const double nearest = snapFigure(&EXTimebase::timeNearestToTime, list);
    const double atOrBefore = snapFigure(&EXTimebase::timeLowerThanOrEqualToTime, list);
    const double atOrAfter = snapFigure(&EXTimebase::timeGreaterThanOrEqualToTime, list);
    const double periodicNearest = snapFigure(&EXTimebase::timeNearestToTime, *periodic);
    const double nearestSeconds = nanosecondsPer(snaps, [&] {
        for (int i = 0; i < snaps; ++i)
            sink = sink + uint64_t(list.timeNearestToSeconds(ex_time_value_to_seconds(query(i))).timeValue);
    });
    const double around = nanosecondsPer(snaps, [&] {
        EXTimeValue before, after;
        double alpha = 0;
        for (int i = 0; i < snaps; ++i) sink = sink + uint64_t(list.getTimesAround(query(i), before, after, alpha));
    });
    const int walks = 2000;
    const double walk = nanosecondsPer(walks, [&] {
        for (int i = 0; i < walks; ++i) sink = sink + uint64_t(walkNearest(times, query(i * 100)).timeValue);
    });
    const int compares = 1000000;
    const double comparing = nanosecondsPer(compares, [&] {
        for (int i = 0; i < compares; ++i)
            sink = sink + uint32_t(ex_time_value_compare(ex_time_value_make(600, i), ex_time_value_make(30000, 50 * i + 1)));
    });
    const double hashing = nanosecondsPer(compares, [&] {
        for (int i = 0; i < compares; ++i) sink = sink + ex_time_value_hash(ex_time_value_make(30000, int64_t(i) * 1001));
    });

    std::printf("# timed: wall clock of each loop of calls divided by its calls\n");
    std::printf("index_lookup: %.1f ns\n", lookup);
    std::printf("step_after: %.1f ns\n", stepping);
    std::printf("snap_nearest_30000_frames: %.1f ns\n", nearest);
    std::printf("snap_at_or_before_30000_frames: %.1f ns\n", atOrBefore);
    std::printf("snap_at_or_after_30000_frames: %.1f ns\n", atOrAfter);
    std::printf("snap_nearest_seconds_30000_frames: %.1f ns\n", nearestSeconds);
    std::printf("times_around_30000_frames: %.1f ns\n", around);
    std::printf("snap_nearest_periodic: %.1f ns\n", periodicNearest);
    std::printf("snap_nearest_linear_walk: %.1f ns\n", walk);
    std::printf("snap_speedup_vs_walk: %.0f x\n", walk / nearest);
    std::printf("compare: %.1f ns\n", comparing);
    std::printf("hash: %.1f ns\n", hashing);
    return sink == 42 ? 1 : 0;
}
