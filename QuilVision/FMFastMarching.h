// Signed distances on a regular 2-D or 3-D grid by the fast marching method.  From a band of
// cells whose distances are known, the known region grows outward in order of increasing
// distance magnitude, solving the discrete eikonal equation |grad d| = 1 / F at each newly
// reached cell.  A march grows one side: a heap with the smallest value on top grows the
// positive side, one with the largest on top the negative side.
//
// Cells are addressed by one flat index: x + y * sizeX + z * sizeX * sizeY.
//
// Not thread-safe: one grid per thread.  Failed checks throw FMError.
#pragma once

#include <cstdint>

#include "QuilVision/FMBandArray.h"
#include "QuilVision/FMBandHeap.h"

struct FMDistanceMap {
    float* values = nullptr;  // one float per cell, used when there is no callback
    // When set, reads (FM_GET fills *value) and writes (FM_SET reads *value) go here instead.
    void (*callback)(FMAccessMode mode, int32_t index, float* value, void* user) = nullptr;
    void* user = nullptr;
};

enum FMSpeedMode {
    FM_SPEED_BYTES = 1,      // one unsigned byte per cell
    FM_SPEED_FLOATS = 2,     // one float per cell
    FM_SPEED_CONSTANT = 3,   // the same speed everywhere (1.0 at creation)
    FM_SPEED_CALLBACK = 16,  // asked per cell
};

struct FMGrid {
    int dimensions;        // 2 or 3
    int32_t size[3];       // z is 1 in 2-D
    float spacing[3];      // the third is 1.0 in 2-D
    int32_t stride[3];     // 1, size x, size x * size y
    float inverseSquare[3];  // 1 / spacing^2 per axis
    FMSpeedMode speedMode;
    const void* speedData;
    float speedConstant;
    float (*speedCallback)(int32_t index, void* user);
    void* speedUser;
    FMBandHeap* heap;      // the heap marched; not owned
    FMStateMap states;
    FMDistanceMap distances;
    bool ownsStates;
    bool ownsDistances;
    void (*visit)(int32_t index, void* user);  // called for every cell that becomes known
    void* visitUser;
};

// A grid of `dimensions` (2 or 3) with the given sizes (positive) and spacings (null: all 1.0).
// Without a state map the grid owns one (every cell far, in no container); without a distance
// map it owns one of zeros.  Null for other dimensions, bad sizes or exhausted memory.
FMGrid* fm_grid_create(int dimensions, const int32_t* sizes, const float* spacings,
                       const FMStateMap* states, const FMDistanceMap* distances);
void fm_grid_free(FMGrid* grid);  // frees only what the grid owns; null is ignored

void fm_grid_set_speed_constant(FMGrid* grid, float speed);
void fm_grid_set_speed_bytes(FMGrid* grid, const uint8_t* speeds);
void fm_grid_set_speed_floats(FMGrid* grid, const float* speeds);
void fm_grid_set_speed_callback(FMGrid* grid, float (*speed)(int32_t index, void* user), void* user);
void fm_grid_set_heap(FMGrid* grid, FMBandHeap* heap);
void fm_grid_set_visit(FMGrid* grid, void (*visit)(int32_t index, void* user), void* user);

float fm_grid_distance(const FMGrid* grid, int32_t index);
void fm_grid_set_distance(FMGrid* grid, int32_t index, float value);

// The distance of cell `index` from its known neighbours for a march of sign `sign` (+1 or
// -1), and the cell takes the label of its closest known neighbour.  Along each axis the
// nearer known neighbour counts; the eikonal equation is solved over all such axes, dropping
// the worst axis while it has no real root.  A cell without known neighbours writes
// "This is bad" and gets sign x infinity.  A result of the wrong sign throws FMError.
float fm_grid_update(FMGrid* grid, int32_t index, int sign);

// Grows the current heap's side: pops cells in order until the heap is empty or the top's
// distance lies beyond `limit` (above limit, or below -limit for the negative side), making
// each known and updating its far and trial neighbours (-x, +x, -y, +y, -z, +z).  A trial
// neighbour whose distance has the other sign throws FMError.
void fm_grid_march(FMGrid* grid, float limit);

// The signed distance map of a grey picture (width x height bytes, packed rows): the outline
// lies at mid-grey (u = value / 255 - 0.5 = 0, interpolated between pixels), distances are
// positive where u >= 0, in units of the picture's diagonal.  Pixels of a picture without any
// outline get +100000 or -100000 over the diagonal, as far as the exact transform puts them.
void fm_signed_distance_map(const uint8_t* grey, int32_t width, int32_t height, float* result);
