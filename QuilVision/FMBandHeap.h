// Binary heaps of band entries for the fast-marching engine.  Whenever an entry moves, its
// cell's position bits follow, so a trial cell's slot is always known and its key can be
// changed in logarithmic time.
//
// Not thread-safe.  Failed allocations and positions outside the heap throw FMError.
#pragma once

#include <cstdio>

#include "QuilVision/FMBandArray.h"

struct FMBandHeap {
    int32_t capacity;
    int32_t count;
    FMBandEntry* entries;
    const FMStateMap* states;  // may be null
    int order;                 // 1: smallest value on top; 0: largest on top
    uint32_t insertTag;        // FM_TRIAL at creation
    uint32_t removeTag;        // FM_KNOWN_POSITIVE (order 1) or FM_KNOWN_NEGATIVE at creation
};

// A new empty heap (capacity 256 when 0 is asked); free with fm_band_heap_free.
FMBandHeap* fm_band_heap_create(int32_t capacity, int order, const FMStateMap* states);
void fm_band_heap_free(FMBandHeap* heap);  // null is ignored
// Inserts, growing when full; the cell gets insertTag.
void fm_band_heap_push(FMBandHeap* heap, int32_t index, float value);
// Removes the top entry into *top (when given); its cell gets removeTag and no position.
// False for an empty heap.
bool fm_band_heap_pop(FMBandHeap* heap, FMBandEntry* top);
// Removes the entry at `position`, as pop does for the top.
void fm_band_heap_remove(FMBandHeap* heap, int32_t position);
// Gives the entry at `position` a new value and moves it up or down as the change requires.
void fm_band_heap_change(FMBandHeap* heap, int32_t position, float value);
// Removes the last entry (no sifting needed).
void fm_band_heap_remove_last(FMBandHeap* heap);
// Writes "Heap count:<n>" and the values level by level, one line per level.
void fm_band_heap_print(const FMBandHeap* heap, std::FILE* out = stdout);
