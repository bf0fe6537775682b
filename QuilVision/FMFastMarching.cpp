/*
 * Grows signed distances over a grid outward from cells already known, nearest first. A march
 * takes the top cell off the heap, makes it known and recomputes its far and trial neighbours,
 * which then enter the heap or move within it. The state map ties these steps together, as it
 * holds each cell's tag and heap position. The picture function at the end builds a band of known
 * pixels along the outline, fills one heap per side from it and marches the two in turn.
 */
#include "QuilVision/FMFastMarching.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "QuilVision/FMError.h"

namespace {

// Number of neighbours inside the grid, in the order -x, +x, -y, +y, -z, +z.
int neighbours(const FMGrid* grid, int32_t index, int32_t out[6]) {
    int n = 0;
    // With sizes 5 x 4 the strides are 1, 5 and 20, so index 17 gives x = 17 % 5 = 2, y = (17 %
    // 20) / 5 = 3 and z = 0.
    const int32_t coordinate[3] = {index % grid->stride[1], (index % grid->stride[2]) / grid->stride[1],
                                   index / grid->stride[2]};
    for (int axis = 0; axis < grid->dimensions; ++axis) {
        // The coordinate has to decide, not the index: at x = 0 the cell index - 1 may exist, but
        // it ends the row before.
        if (coordinate[axis] > 0) out[n++] = index - grid->stride[axis];
        if (coordinate[axis] + 1 < grid->size[axis]) out[n++] = index + grid->stride[axis];
    }
    return n;
}

// Bytes are not scaled, so 255 means a speed of 255 and not 1.
float speedAt(const FMGrid* grid, int32_t index) {
    switch (grid->speedMode) {
    case FM_SPEED_BYTES: return float(static_cast<const uint8_t*>(grid->speedData)[index]);
    case FM_SPEED_FLOATS: return static_cast<const float*>(grid->speedData)[index];
    case FM_SPEED_CALLBACK: return grid->speedCallback(index, grid->speedUser);
    case FM_SPEED_CONSTANT: break;
    }
    return grid->speedConstant;
}

}  // namespace

FMGrid* fm_grid_create(int dimensions, const int32_t* sizes, const float* spacings,
                       const FMStateMap* states, const FMDistanceMap* distances) {
    if ((dimensions != 2 && dimensions != 3) || !sizes) return nullptr;
    int64_t cells = 1;
    for (int axis = 0; axis < dimensions; ++axis) {
        if (sizes[axis] <= 0) return nullptr;
        cells *= sizes[axis];
    }
    // Positions and indexes are 30- and 31-bit numbers.
    if (cells > int64_t(FM_NO_POSITION)) return nullptr;
    // Zeroed memory leaves the heap, the visit callback and the ownership flags unset, so
    // fm_grid_free also works on a half-built grid.
    auto* grid = static_cast<FMGrid*>(std::calloc(1, sizeof(FMGrid)));
    if (!grid) return nullptr;
    grid->dimensions = dimensions;
    for (int axis = 0; axis < 3; ++axis) {
        grid->size[axis] = axis < dimensions ? sizes[axis] : 1;
        grid->spacing[axis] = axis < dimensions && spacings ? spacings[axis] : 1.0f;
        grid->inverseSquare[axis] = 1.0f / (grid->spacing[axis] * grid->spacing[axis]);
    }
    grid->stride[0] = 1;
    grid->stride[1] = grid->size[0];
    grid->stride[2] = grid->size[0] * grid->size[1];
    grid->speedMode = FM_SPEED_CONSTANT;
    grid->speedConstant = 1.0f;
    if (states) {
        // Copies the struct but not the cells, so the caller's array must stay valid while the
        // grid is used.
        grid->states = *states;
    } else {
        grid->states.cells = static_cast<FMCellState*>(std::malloc(sizeof(FMCellState) * size_t(cells)));
        grid->ownsStates = true;
        if (grid->states.cells)
            std::fill_n(grid->states.cells, cells, FMCellState{FM_NO_POSITION, 0});
    }
    if (distances) {
        grid->distances = *distances;
    } else {
        grid->distances.values = static_cast<float*>(std::calloc(size_t(cells), sizeof(float)));
        grid->ownsDistances = true;
    }
    if ((grid->ownsStates && !grid->states.cells) || (grid->ownsDistances && !grid->distances.values)) {
        fm_grid_free(grid);
        return nullptr;
    }
    return grid;
}

void fm_grid_free(FMGrid* grid) {
    if (!grid) return;
    if (grid->ownsStates) std::free(grid->states.cells);
    if (grid->ownsDistances) std::free(grid->distances.values);
    std::free(grid);
}

void fm_grid_set_speed_constant(FMGrid* grid, float speed) {
    grid->speedMode = FM_SPEED_CONSTANT;
    grid->speedConstant = speed;
}
void fm_grid_set_speed_bytes(FMGrid* grid, const uint8_t* speeds) {
    grid->speedMode = FM_SPEED_BYTES;
    grid->speedData = speeds;
}
void fm_grid_set_speed_floats(FMGrid* grid, const float* speeds) {
    grid->speedMode = FM_SPEED_FLOATS;
    grid->speedData = speeds;
}
void fm_grid_set_speed_callback(FMGrid* grid, float (*speed)(int32_t, void*), void* user) {
    grid->speedMode = FM_SPEED_CALLBACK;
    grid->speedCallback = speed;
    grid->speedUser = user;
}
void fm_grid_set_heap(FMGrid* grid, FMBandHeap* heap) { grid->heap = heap; }
void fm_grid_set_visit(FMGrid* grid, void (*visit)(int32_t, void*), void* user) {
    grid->visit = visit;
    grid->visitUser = user;
}

float fm_grid_distance(const FMGrid* grid, int32_t index) {
    float value = 0;
    if (grid->distances.callback)
        grid->distances.callback(FM_GET, index, &value, grid->distances.user);
    else
        value = grid->distances.values[index];
    return value;
}

void fm_grid_set_distance(FMGrid* grid, int32_t index, float value) {
    if (grid->distances.callback)
        grid->distances.callback(FM_SET, index, &value, grid->distances.user);
    else
        grid->distances.values[index] = value;
}

// Returns the distance without storing it; the caller writes it and then pushes or moves the cell
// in the heap. Only the cell's label changes here.
float fm_grid_update(FMGrid* grid, int32_t index, int sign) {
    const bool negative = sign < 0;
    // Per axis the nearer known neighbour (smaller for the positive side, larger for the
    // negative one), with its inverse squared spacing.
    struct Known { float value; float weight; int32_t cell; } known[3];
    int count = 0;
    const int32_t coordinate[3] = {index % grid->stride[1], (index % grid->stride[2]) / grid->stride[1],
                                   index / grid->stride[2]};
    for (int axis = 0; axis < grid->dimensions; ++axis) {
        bool found = false;
        Known best{};
        for (int side = -1; side <= 1; side += 2) {
            const int32_t c = coordinate[axis] + side;
            if (c < 0 || c >= grid->size[axis]) continue;
            const int32_t neighbour = index + side * grid->stride[axis];
            if (!fm_tag_is_known(fm_state_tag(fm_state_get(&grid->states, neighbour)))) continue;
            const float value = fm_grid_distance(grid, neighbour);
            // Nearer means closer to zero: 0.2 beats 0.5 on the positive side, -0.2 beats -0.5 on
            // the negative one.
            if (!found || (negative ? value > best.value : value < best.value)) {
                best = {value, grid->inverseSquare[axis], neighbour};
                found = true;
            }
        }
        if (found) known[count++] = best;
    }
    if (count == 0) {
        std::printf("This is bad\n");
        return float(sign) * std::numeric_limits<float>::infinity();
    }
    // Best axis first.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && (negative ? known[j].value > known[j - 1].value : known[j].value < known[j - 1].value); --j)
            std::swap(known[j], known[j - 1]);
    // After the sort known[0] is the closest neighbour of all axes. The state is read and written
    // back whole, so the tag and heap position survive the new label.
    FMCellState state = fm_state_get(&grid->states, index);
    state.label = fm_state_get(&grid->states, known[0].cell).label;
    fm_state_set(&grid->states, index, state);

    const double speed = speedAt(grid, index);
    const double slowness2 = 1.0 / (speed * speed);
    double d = 0;
    // Solve sum_i w_i (d - a_i)^2 = 1 / F^2 over the best `used` axes; an equation without a
    // real root drops the worst axis.  One axis always has a root: a + sign / (F sqrt(w)).
    for (int used = count; used >= 1; --used) {
        // Coefficients of A d^2 - 2 B d + C = 0. With weights 1, speed 1 and neighbours 0 and 0
        // they are 2, 0 and -1, so d = sqrt(2) / 2, about 0.71. Neighbours 0 and 2 give 2, 2 and 3
        // and a discriminant of -2, so the 2 is dropped and the 0 alone gives d = 1.
        double A = 0, B = 0, C = -slowness2;
        for (int i = 0; i < used; ++i) {
            A += known[i].weight;
            B += known[i].weight * known[i].value;
            C += known[i].weight * double(known[i].value) * known[i].value;
        }
        const double discriminant = B * B - A * C;
        // For one axis the discriminant is w / F^2, which only rounding can push below zero; the
        // max keeps the root real.
        if (discriminant >= 0 || used == 1) {
            d = (B + sign * std::sqrt(std::max(0.0, discriminant))) / A;
            break;
        }
    }
    const float distance = float(d);
    // Zero passes on the positive side only; a negative march needs results strictly below it.
    FM_CHECK((negative && distance < 0.0f) || (!negative && distance >= 0.0f),
             "Computed distance i snot signed correctly");
    return distance;
}

void fm_grid_march(FMGrid* grid, float limit) {
    FMBandHeap* heap = grid->heap;
    if (!heap) return;
    const bool negative = heap->order != 1;
    const int sign = negative ? -1 : 1;
    while (heap->count > 0) {
        const int32_t index = heap->entries[0].index;
        const float top = fm_grid_distance(grid, index);
        // Tested before the pop, so the top stays in the heap and a later call with a larger limit
        // can go on from there.
        if (negative ? top < -limit : top > limit) break;
        fm_band_heap_pop(heap, nullptr);
        // Must come before the neighbours are updated: fm_grid_update reads known cells only and
        // would otherwise miss the distance just settled.
        fm_state_mark(&grid->states, index, negative ? FM_KNOWN_NEGATIVE : FM_KNOWN_POSITIVE, FM_NO_POSITION);
        if (grid->visit) grid->visit(index, grid->visitUser);
        int32_t around[6];
        const int n = neighbours(grid, index, around);
        for (int i = 0; i < n; ++i) {
            const int32_t cell = around[i];
            // Read anew for each neighbour, as a push or change for the one before may have moved
            // heap entries.
            const FMCellState state = fm_state_get(&grid->states, cell);
            const uint32_t tag = fm_state_tag(state);
            if (tag == FM_FAR) {
                const float d = fm_grid_update(grid, cell, sign);
                fm_grid_set_distance(grid, cell, d);
                fm_band_heap_push(heap, cell, d);
            } else if (tag == FM_TRIAL) {
                // A cell waiting in the other side's heap would carry a position that means
                // nothing in this one, so it is caught before fm_band_heap_change uses it.
                const float dist = fm_grid_distance(grid, cell);
                FM_CHECK((negative && dist < 0.0f) || (!negative && dist >= 0.0f),
                         "Positive & Negative Trial Sets mixed up");
                const float d = fm_grid_update(grid, cell, sign);
                fm_grid_set_distance(grid, cell, d);
                fm_band_heap_change(heap, int32_t(fm_state_position(state)), d);
            }
        }
    }
}

void fm_signed_distance_map(const uint8_t* grey, int32_t width, int32_t height, float* result) {
    if (width <= 0 || height <= 0) return;
    // Used as the speed, the diagonal makes one pixel cost 1 / diagonal. A 3 x 4 picture has a
    // diagonal of 5 and steps of 0.2.
    const double diagonal = std::sqrt(double(width) * width + double(height) * height);
    const int32_t sizes[2] = {width, height};
    FMDistanceMap distances;
    // The grid works straight in the caller's array, which needs no initial values: a distance is
    // read only after it was written, and cells still far at the end are filled in.
    distances.values = result;
    FMGrid* grid = fm_grid_create(2, sizes, nullptr, nullptr, &distances);
    if (!grid) throw std::bad_alloc();
    fm_grid_set_speed_constant(grid, float(diagonal));
    FMBandHeap* positive = fm_band_heap_create(0, 1, &grid->states);
    FMBandHeap* negative = fm_band_heap_create(0, 0, &grid->states);
    FMBandArray* band = fm_band_array_create(0, &grid->states);
    // The heaps and the band were created on the grid's state map, so the grid goes last.
    auto release = [&] {
        fm_band_array_free(band);
        fm_band_heap_free(negative);
        fm_band_heap_free(positive);
        fm_grid_free(grid);
    };
    if (!positive || !negative || !band) {
        release();
        throw std::bad_alloc();
    }
    try {
        // Grey 128 gives about 0.002 and counts as inside, 127 gives about -0.002 and does not.
        // The test against 128 at the end draws the same border.
        auto u = [grey, width](int32_t x, int32_t y) { return grey[size_t(y) * size_t(width) + size_t(x)] / 255.0 - 0.5; };
        // The band: pixels with the outline between them and a neighbour, at the distance
        // that the crossings along each axis give.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const double here = u(x, y);
                const bool inside = here >= 0;
                double inverseSum = 0;
                bool crossing = false, onOutline = false;
                for (int axis = 0; axis < 2; ++axis) {
                    double fraction = 2;  // above any crossing
                    for (int side = -1; side <= 1; side += 2) {
                        const int32_t nx = axis == 0 ? x + side : x, ny = axis == 1 ? y + side : y;
                        if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                        const double there = u(nx, ny);
                        if ((there >= 0) == inside) continue;
                        // The share of the way to the neighbour at which u crosses zero. From 0.3
                        // towards -0.5 it is 0.3 / 0.8 = 0.375, and 0.625 seen from the other
                        // pixel.
                        const double f = here == 0 ? 0 : std::fabs(here) / (std::fabs(there) + std::fabs(here));
                        fraction = std::min(fraction, f);
                    }
                    if (fraction > 1) continue;
                    crossing = true;
                    if (fraction == 0)
                        onOutline = true;
                    else
                        inverseSum += 1 / (fraction * fraction);
                }
                if (!crossing) continue;
                // With one crossing per axis this is the distance to the straight line through
                // both. Fractions 0.5 and 0.5 sum to 8 and give sqrt(1 / 8), about 0.35 pixels.
                const double distance = onOutline ? 0 : std::sqrt(1 / inverseSum);
                const float value = float((inside ? distance : -distance) / diagonal);
                const int32_t index = y * width + x;
                result[index] = value;
                // Set before each append, which tags the cell with it; the loop over the band
                // reads the tag back to choose the heap.
                band->appendTag = inside ? FM_KNOWN_POSITIVE : FM_KNOWN_NEGATIVE;
                fm_band_array_append(band, index, value);
            }
        // Both heaps insert with the trial tag; the band's far neighbours start them.
        for (int32_t i = 0; i < band->count; ++i) {
            const FMBandEntry entry = band->entries[i];
            const bool inside = fm_state_tag(fm_state_get(&grid->states, entry.index)) == FM_KNOWN_POSITIVE;
            FMBandHeap* heap = inside ? positive : negative;
            int32_t around[6];
            const int n = neighbours(grid, entry.index, around);
            for (int k = 0; k < n; ++k) {
                // The whole band is known by now, so the first computation already sees all the
                // known neighbours. A second band pixel reaching the same cell finds it on trial
                // and skips it, which keeps one heap entry per cell.
                if (fm_state_tag(fm_state_get(&grid->states, around[k])) != FM_FAR) continue;
                // A far neighbour lies on its band pixel's side, since neighbours on different
                // sides are both in the band. For the same reason neither march meets the other's
                // trial cells.
                const float d = fm_grid_update(grid, around[k], inside ? 1 : -1);
                fm_grid_set_distance(grid, around[k], d);
                fm_band_heap_push(heap, around[k], d);
            }
        }
        fm_grid_set_heap(grid, negative);
        fm_grid_march(grid, 1.0f);
        fm_grid_set_heap(grid, positive);
        fm_grid_march(grid, 1.0f);
        // A picture without any outline: everything is far on its own side.
        const float far = float(100000 / diagonal);
        for (int32_t index = 0; index < width * height; ++index)
            if (fm_state_tag(grid->states.cells[index]) == FM_FAR)
                result[index] = grey[index] >= 128 ? far : -far;
    } catch (...) {
        // A failed check lands here too; result may then be partly written.
        release();
        throw;
    }
    release();
}
