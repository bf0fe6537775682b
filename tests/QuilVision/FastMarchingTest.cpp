/*
 * Checks a band heap, a band array and a grid march from the outside, by reading the cell words,
 * keys and distances they leave behind. Heap, array and grid work on one state map, whose cell
 * words pack a tag above bit 30 with the cell's slot below it, so a container change shows up in
 * the cells. A march needs a grid, a heap made on that grid's states, at least one pushed source,
 * and the heap attached before the call. Results are compared with the plain distance formula,
 * with OpenCV's transform, and with the messages expected from broken set-ups.
 */
#include "QuilVision/FMError.h"
#include "QuilVision/FMFastMarching.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Every heap entry's cell points back at its slot, and the heap is ordered.
void expectConsistent(const FMBandHeap* heap, const std::vector<FMCellState>& cells) {
    // The check runs both ways: the entry names a cell, and that cell must name slot i and carry
    // the trial tag. A move that forgot to update the cell would leave it pointing at its former
    // slot.
    for (int32_t i = 0; i < heap->count; ++i) {
        const FMCellState s = cells[size_t(heap->entries[i].index)];
        ASSERT_EQ(fm_state_position(s), uint32_t(i));
        ASSERT_EQ(fm_state_tag(s), FM_TRIAL);
        if (i > 0) {
            // Slots 1 and 2 both have parent 0, slots 3 and 4 parent 1. Equal keys are allowed, so
            // duplicates may sit in either order.
            const float parent = heap->entries[(i - 1) / 2].value, here = heap->entries[i].value;
            ASSERT_TRUE(heap->order == 1 ? parent <= here : parent >= here);
        }
    }
}

// Runs `call`, expecting FMError whose line (also written to standard output) holds `message`.
template <typename F>
void expectFailure(F&& call, const std::string& message) {
    // GoogleTest allows one stdout capture at a time, so the capture is ended both when the call
    // returns and when it throws FMError; otherwise the next CaptureStdout would abort.
    testing::internal::CaptureStdout();
    try {
        call();
        testing::internal::GetCapturedStdout();
        ADD_FAILURE() << "no FMError for " << message;
    } catch (const FMError& e) {
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string line = e.what();
        EXPECT_NE(line.find("Condition <"), std::string::npos) << line;
        EXPECT_NE(line.find("> not verified (" + message + "), "), std::string::npos) << line;
        EXPECT_NE(line.find(".cpp:"), std::string::npos) << line;
        // Full equality, not a search: the failing call must print its line once and nothing else.
        EXPECT_EQ(out, line + "\n");
    }
}

}  // namespace

TEST(FastMarching, HeapKeepsOrderAndBackPointers) {
    // Order 1 keeps the smallest key on top, order 0 the largest.
    for (int order : {1, 0}) {
        std::vector<FMCellState> cells(600, FMCellState{FM_NO_POSITION, 0});
        FMStateMap states;
        states.cells = cells.data();
        FMBandHeap* heap = fm_band_heap_create(0, order, &states);
        ASSERT_EQ(heap->capacity, 256);
        // The generator is rebuilt with the same seed for each order, so both heaps go through the
        // same keys.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> value(-10, 10);
        // Each push uses its own cell index, since a cell word has room for one slot only. The
        // 257th push is the one that outgrows the first 256 entries.
        for (int32_t i = 0; i < 257; ++i) fm_band_heap_push(heap, i, value(random));
        EXPECT_EQ(heap->capacity, 399);  // (256 + 2) x 1.55, truncated
        expectConsistent(heap, cells);
        // Keys changed both ways and entries removed from the middle.
        for (int k = 0; k < 200; ++k) {
            // The remainder keeps the position inside the shrinking heap. 67 of the 200 rounds
            // remove an entry (k = 0, 3, ... 198), so 190 are left afterwards.
            const int32_t position = int32_t(random() % uint32_t(heap->count));
            if (k % 3 == 0) {
                // The cell index has to be read first, because after the removal this slot no
                // longer belongs to it.
                const int32_t cell = heap->entries[position].index;
                fm_band_heap_remove(heap, position);
                EXPECT_EQ(cells[size_t(cell)].word, (heap->removeTag << 30) | FM_NO_POSITION);
            } else {
                fm_band_heap_change(heap, position, value(random));
            }
            expectConsistent(heap, cells);
        }
        // The last slot is the case where no other entry has to fill the gap.
        fm_band_heap_remove_last(heap);
        expectConsistent(heap, cells);
        FMBandEntry top{}, previous{};
        bool first = true;
        while (fm_band_heap_pop(heap, &top)) {
            if (!first) {
                EXPECT_TRUE(order == 1 ? previous.value <= top.value : previous.value >= top.value);
            }
            // Popping makes a cell known on the side the order stands for: positive for smallest
            // first, negative for largest first.
            EXPECT_EQ(fm_state_tag(cells[size_t(top.index)]), order == 1 ? FM_KNOWN_POSITIVE : FM_KNOWN_NEGATIVE);
            previous = top;
            first = false;
        }
        // An empty heap answers false, which is also what ended the loop above.
        EXPECT_FALSE(fm_band_heap_pop(heap, &top));
        fm_band_heap_free(heap);
    }
}

TEST(FastMarching, ArrayAndHeapUtilities) {
    std::vector<FMCellState> cells(400, FMCellState{FM_NO_POSITION, 0});
    FMStateMap states;
    states.cells = cells.data();
    FMBandArray* band = fm_band_array_create(0, &states);
    // The array grows by the same rule as the heap, from 256 to 399, and tags an appended cell
    // known positive instead of trial.
    for (int32_t i = 0; i < 300; ++i) fm_band_array_append(band, i, float(i));
    EXPECT_EQ(band->capacity, 399);
    EXPECT_EQ(fm_state_position(cells[299]), 299u);
    EXPECT_EQ(fm_state_tag(cells[299]), FM_KNOWN_POSITIVE);
    fm_band_array_clear(band);
    EXPECT_EQ(band->count, 0);
    EXPECT_EQ(cells[299].word, FM_NO_POSITION);  // far, in no container
    fm_band_array_free(band);

    FMBandHeap* heap = fm_band_heap_create(4, 1, &states);
    // The cells are 10, 2, 6 and 1, all distinct. Pushing 0.5 last puts it in slot 3, below 5; it
    // rises past 5 and then 1, leaving 0.5, 1, 3, 5, which prints as one tree level per row.
    for (float v : {5.f, 1.f, 3.f, 0.5f}) fm_band_heap_push(heap, int32_t(v * 2), v);
    testing::internal::CaptureStdout();
    fm_band_heap_print(heap);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Heap count:4\n0.5\t\n1\t3\t\n5\t\n");
    // With four entries the valid positions are 0 to 3, so 4 and -1 are the nearest ones outside.
    expectFailure([&] { fm_band_heap_change(heap, 4, 0); }, "Index out of bound");
    expectFailure([&] { fm_band_heap_remove(heap, -1); }, "Index out of bound");
    fm_band_heap_free(heap);

    const int32_t sizes[4] = {4, 4, 4, 4};
    // Grids have two or three dimensions; others give null rather than an exception. The sizes
    // array has four entries so that the first call has a real size for each dimension it names.
    EXPECT_EQ(fm_grid_create(4, sizes, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(fm_grid_create(1, sizes, nullptr, nullptr, nullptr), nullptr);
}

namespace {

struct Source {
    const char* what;
    int dimensions;
    int32_t size[3];
    float spacing[3];
    int sign;           // side marched
    float speed;        // constant speed, or per-cell floats when perCell
    bool perCell;
    bool throughCallbacks;  // states and distances reached through access callbacks
    double tolerance;   // largest overestimate allowed, in cells (of the largest spacing)
};

// The same vectors back both routes, direct pointers and callbacks, so the checks after the march
// need not know which one was used.
struct Storage {
    std::vector<FMCellState> cells;
    std::vector<float> values;
};

// One function serves both directions: FM_GET copies the cell out to the caller, the other mode
// copies the caller's state in.
void stateAccess(FMAccessMode mode, int32_t index, FMCellState* state, void* user) {
    auto& cells = static_cast<Storage*>(user)->cells;
    if (mode == FM_GET) *state = cells[size_t(index)];
    else cells[size_t(index)] = *state;
}
void distanceAccess(FMAccessMode mode, int32_t index, float* value, void* user) {
    auto& values = static_cast<Storage*>(user)->values;
    if (mode == FM_GET)
        *value = values[size_t(index)];
    else
        values[size_t(index)] = *value;
}
void countVisit(int32_t, void* user) { ++*static_cast<int*>(user); }

}  // namespace

// A march from one cell gives the Euclidean distance to it within the first-order error of
// the method, on both sides, with unequal spacings, in 3-D and with speeds.
TEST(FastMarching, PointSourceGivesEuclideanDistance) {
    const Source cases[] = {
        {"2-D, positive", 2, {81, 61, 1}, {1, 1, 1}, 1, 1, false, false, 1.25},
        {"2-D, negative", 2, {81, 61, 1}, {1, 1, 1}, -1, 1, false, false, 1.25},
        {"2-D, spacings 1 and 2", 2, {81, 61, 1}, {1, 2, 1}, 1, 1, false, false, 1.25},
        {"2-D, speed 4 per cell", 2, {81, 61, 1}, {1, 1, 1}, 1, 4, true, false, 1.25},
        {"2-D, access callbacks", 2, {41, 31, 1}, {1, 1, 1}, 1, 1, false, true, 1.25},
        {"3-D", 3, {31, 25, 21}, {1, 1, 1}, 1, 1, false, false, 1.6},
    };
    for (const Source& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t count = size_t(c.size[0]) * c.size[1] * c.size[2];
        Storage storage{std::vector<FMCellState>(count, FMCellState{FM_NO_POSITION, 0}), std::vector<float>(count, 0)};
        FMStateMap states;
        FMDistanceMap distances;
        // A map is filled in either with a callback and its user pointer or with a plain array,
        // not both.
        if (c.throughCallbacks) {
            states.callback = stateAccess;
            states.user = &storage;
            distances.callback = distanceAccess;
            distances.user = &storage;
        } else {
            states.cells = storage.cells.data();
            distances.values = storage.values.data();
        }
        FMGrid* grid = fm_grid_create(c.dimensions, c.size, c.spacing, &states, &distances);
        ASSERT_NE(grid, nullptr);
        std::vector<float> speeds(count, c.speed);
        if (c.perCell)
            fm_grid_set_speed_floats(grid, speeds.data());
        else
            fm_grid_set_speed_constant(grid, c.speed);
        int visits = 0;
        fm_grid_set_visit(grid, countVisit, &visits);
        // Negative distances grow away from zero downwards, so the cell nearest the source has the
        // largest value and the negative march needs order 0.
        FMBandHeap* heap = fm_band_heap_create(0, c.sign > 0 ? 1 : 0, &grid->states);
        // Off the middle in x, so the two sides have different lengths. For 81 x 61 the source is
        // (27, 30), index 27 + 30 x 81 = 2457; in 2-D the depth of 1 makes sz zero.
        const int32_t sx = c.size[0] / 3, sy = c.size[1] / 2, sz = c.size[2] / 2;
        const int32_t source = sx + sy * c.size[0] + sz * c.size[0] * c.size[1];
        // Only the source gets a label; finding 7 in each cell later shows that the march hands it
        // on from neighbour to neighbour.
        storage.cells[size_t(source)].label = 7;
        fm_grid_set_distance(grid, source, 0);
        fm_band_heap_push(heap, source, 0);
        fm_grid_set_heap(grid, heap);
        // The limit lies far beyond the grid, so the march ends by emptying the heap, with each
        // cell visited once, the source included.
        fm_grid_march(grid, 1e9f);
        EXPECT_EQ(heap->count, 0);
        EXPECT_EQ(visits, int(count));

        double worst = 0;
        for (int32_t z = 0; z < c.size[2]; ++z)
            for (int32_t y = 0; y < c.size[1]; ++y)
                for (int32_t x = 0; x < c.size[0]; ++x) {
                    const size_t i = size_t(x + y * c.size[0] + z * c.size[0] * c.size[1]);
                    const double dx = (x - sx) * c.spacing[0], dy = (y - sy) * c.spacing[1],
                                 dz = (z - sz) * c.spacing[2];
                    // With a speed the result is a travel time: 40 cells at speed 4 give 10.
                    const double truth = std::sqrt(dx * dx + dy * dy + dz * dz) / c.speed;
                    // Multiplying by the sign folds the negative side onto the positive one, so
                    // one pair of bounds serves both.
                    const double got = c.sign * storage.values[i];
                    ASSERT_GE(got, truth - 1e-4) << x << "," << y << "," << z;  // never shorter
                    // The excess is turned back into cells: times the speed to undo the time, then
                    // divided by the largest spacing. With spacings 1 and 2, an excess of 2 counts
                    // as one cell.
                    worst = std::max(worst, (got - truth) * c.speed / std::max({c.spacing[0], c.spacing[1], c.spacing[2]}));
                    ASSERT_EQ(storage.cells[i].label, 7u);
                    ASSERT_EQ(fm_state_tag(storage.cells[i]), c.sign > 0 ? FM_KNOWN_POSITIVE : FM_KNOWN_NEGATIVE);
                }
        EXPECT_LT(worst, c.tolerance);
        fm_band_heap_free(heap);
        fm_grid_free(grid);
    }
}

// The same against OpenCV's exact Euclidean transform, and a march that stops at its limit.
TEST(FastMarching, AgreesWithOpenCVDistanceTransformAndStopsAtTheLimit) {
    const int32_t sizes[2] = {120, 90};
    // Without maps from the caller the grid supplies its own states and distances, read below
    // through grid->states and grid->distances.
    FMGrid* grid = fm_grid_create(2, sizes, nullptr, nullptr, nullptr);
    FMBandHeap* heap = fm_band_heap_create(0, 1, &grid->states);
    // distanceTransform measures to the nearest zero pixel, so the sources are the zeros and the
    // rest is 255.
    cv::Mat sources(90, 120, CV_8U, cv::Scalar(255));
    for (const cv::Point p : {cv::Point(20, 30), cv::Point(100, 70), cv::Point(60, 10)}) {
        sources.at<uint8_t>(p) = 0;
        // Cells are numbered row by row: (20, 30) becomes 30 x 120 + 20 = 3620.
        fm_band_heap_push(heap, p.y * 120 + p.x, 0);
    }
    fm_grid_set_heap(grid, heap);
    fm_grid_march(grid, 1e9f);
    cv::Mat exact;
    cv::distanceTransform(sources, exact, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    double worst = 0;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            worst = std::max(worst, double(grid->distances.values[y * 120 + x]) - exact.at<float>(y, x));
    EXPECT_GE(worst, 0);
    EXPECT_LT(worst, 2.5);  // first-order error at up to 70 cells from a source

    // A second march from one cell stops once the top lies beyond 5.
    fm_grid_free(grid);
    grid = fm_grid_create(2, sizes, nullptr, nullptr, nullptr);
    // The heap was made on the first grid's states, which are now freed; it must point at the new
    // ones before the next push. Reusing it also relies on the first march having emptied it.
    heap->states = &grid->states;
    // The middle of the grid, so a march to 5 stays clear of the borders.
    fm_band_heap_push(heap, 45 * 120 + 60, 0);
    fm_grid_set_heap(grid, heap);
    fm_grid_march(grid, 5);
    EXPECT_GT(heap->count, 0);
    for (int32_t i = 0; i < 120 * 90; ++i) {
        const uint32_t tag = fm_state_tag(grid->states.cells[i]);
        if (tag == FM_KNOWN_POSITIVE) {
            EXPECT_LE(grid->distances.values[i], 5.0f);
        }
        if (tag == FM_TRIAL) {
            EXPECT_GT(grid->distances.values[i], 4.0f);
        }
    }
    // The top is the smallest key in this order, so no cell still waiting has a key of 5 or less.
    EXPECT_GT(heap->entries[0].value, 5.0f);
    fm_band_heap_free(heap);
    fm_grid_free(grid);
}

TEST(FastMarching, SignFailuresThrowWithTheirLine) {
    // Three cells in one row: cell 1 touches both others, cell 2 touches only cell 1.
    const int32_t sizes[2] = {3, 1};
    FMGrid* grid = fm_grid_create(2, sizes, nullptr, nullptr, nullptr);
    FMBandHeap* heap = fm_band_heap_create(0, 1, &grid->states);
    fm_grid_set_heap(grid, heap);
    // A trial cell of the other side next to a cell the positive march makes known.
    fm_band_heap_push(heap, 0, 0);
    fm_band_heap_push(heap, 1, 0.5f);
    // The stored distance contradicts the key on purpose. Key 0 pops first, and the march then
    // meets trial neighbour 1 at -0.5.
    fm_grid_set_distance(grid, 1, -0.5f);
    expectFailure([&] { fm_grid_march(grid, 10); }, "Positive & Negative Trial Sets mixed up");

    // A known neighbour far on the negative side gives a positive update a negative distance.
    fm_grid_free(grid);
    grid = fm_grid_create(2, sizes, nullptr, nullptr, nullptr);
    grid->states.cells[0].word = FM_KNOWN_NEGATIVE << 30 | FM_NO_POSITION;
    fm_grid_set_distance(grid, 0, -5);
    // One step of 1 from -5 towards the positive side gives -4, whose sign does not fit the side
    // asked for. The negative update below steps the other way, to -6.
    expectFailure([&] { fm_grid_update(grid, 1, 1); }, "Computed distance i snot signed correctly");
    EXPECT_NEAR(fm_grid_update(grid, 1, -1), -6, 1e-6);

    // No known neighbour: reported, and the cell is infinitely far.
    testing::internal::CaptureStdout();
    // The only neighbour of cell 2 is cell 1, which was updated but never made known.
    EXPECT_EQ(fm_grid_update(grid, 2, 1), INFINITY);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "This is bad\n");
    fm_band_heap_free(heap);
    fm_grid_free(grid);
}
