/*
 * Keeps a growable list of band entries and records each cell's tag and slot in the state map as
 * entries are appended or cleared. Those records go through fm_state_get and fm_state_set, which
 * choose between plain memory and the callback. The map is borrowed, so freeing an array leaves it
 * alone.
 */
#include "QuilVision/FMBandArray.h"

#include <cstdlib>

#include "QuilVision/FMError.h"

FMCellState fm_state_get(const FMStateMap* map, int32_t index) {
    FMCellState state{};
    if (map->callback)
        map->callback(FM_GET, index, &state, map->user);
    else
        state = map->cells[index];
    return state;
}

void fm_state_set(const FMStateMap* map, int32_t index, FMCellState state) {
    if (map->callback)
        map->callback(FM_SET, index, &state, map->user);
    else
        map->cells[index] = state;
}

void fm_state_mark(const FMStateMap* map, int32_t index, uint32_t tag, uint32_t position) {
    if (!map) return;
    FMCellState state = fm_state_get(map, index);
    // Tag 3 with position 5 gives 0xC0000005; the mask keeps a position from spilling into the tag
    // bits.
    state.word = (tag << 30) | (position & FM_NO_POSITION);
    fm_state_set(map, index, state);
}

// Adding 2 before scaling lets even the smallest blocks grow: 0 gives 3, 1 gives 4 and 256 gives
// 399.
int32_t fm_grown_capacity(int32_t capacity) { return int32_t((capacity + 2) * 1.55); }

FMBandEntry* fm_band_entries_new(int32_t* capacity) {
    if (*capacity <= 0) *capacity = 256;
    return static_cast<FMBandEntry*>(std::malloc(sizeof(FMBandEntry) * size_t(*capacity)));
}

bool fm_band_entries_grow(FMBandEntry** entries, int32_t* capacity) {
    const int32_t grownCapacity = fm_grown_capacity(*capacity);
    // Held in a local first, because a failed realloc leaves the old block allocated and *entries
    // must still point to it.
    void* grown = std::realloc(*entries, sizeof(FMBandEntry) * size_t(grownCapacity));
    if (!grown) return false;
    *entries = static_cast<FMBandEntry*>(grown);
    *capacity = grownCapacity;
    return true;
}

FMBandArray* fm_band_array_create(int32_t capacity, const FMStateMap* states) {
    auto* array = static_cast<FMBandArray*>(std::calloc(1, sizeof(FMBandArray)));
    FMBandEntry* entries = fm_band_entries_new(&capacity);
    // Either allocation may fail alone; free accepts null, so both are released without asking
    // which.
    if (!array || !entries) {
        std::free(array);
        std::free(entries);
        return nullptr;
    }
    *array = {capacity, 0, entries, states, FM_KNOWN_POSITIVE, FM_FAR};
    return array;
}

void fm_band_array_free(FMBandArray* array) {
    if (!array) return;
    std::free(array->entries);
    std::free(array);
}

void fm_band_array_append(FMBandArray* array, int32_t index, float value) {
    if (array->count == array->capacity)
        FM_ASSERT(fm_band_entries_grow(&array->entries, &array->capacity), "Array Reallocation");
    // The count is still the slot about to be filled. Growth comes before this, so a failed one
    // throws with the cell unmarked.
    fm_state_mark(array->states, index, array->appendTag, uint32_t(array->count));
    array->entries[array->count++] = {index, value};
}

void fm_band_array_clear(FMBandArray* array) {
    // Cells are marked while the count still covers their entries; the block and its capacity stay
    // for reuse.
    for (int32_t i = 0; i < array->count; ++i)
        fm_state_mark(array->states, array->entries[i].index, array->clearTag, FM_NO_POSITION);
    array->count = 0;
}
