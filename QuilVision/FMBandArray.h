// Growable arrays of band entries (cell index, value) for the fast-marching engine, and the
// per-cell state record that arrays, heaps and grids keep in step.
//
// A cell's state is 8 bytes: a word holding the cell's position inside the container that
// holds it (low 30 bits, FM_NO_POSITION: in none) and its tag (top 2 bits), then a label.
// States are reached through an FMStateMap: plain memory, or a callback that takes every read
// and write instead.
//
// Not thread-safe: one engine per thread.  Failed allocations throw FMError.
#pragma once

#include <cstdint>

struct FMCellState {
    uint32_t word;   // tag << 30 | position
    uint32_t label;  // copied to newly reached cells from their closest known neighbour
};
static_assert(sizeof(FMCellState) == 8);

enum FMTag : uint32_t {
    FM_FAR = 0,               // never reached
    FM_TRIAL = 1,             // in a heap with a tentative distance
    FM_KNOWN_NEGATIVE = 2,
    FM_KNOWN_POSITIVE = 3,
};
inline constexpr uint32_t FM_NO_POSITION = 0x3fffffff;

inline uint32_t fm_state_tag(FMCellState s) { return s.word >> 30; }
inline uint32_t fm_state_position(FMCellState s) { return s.word & FM_NO_POSITION; }
inline bool fm_tag_is_known(uint32_t tag) { return tag >= FM_KNOWN_NEGATIVE; }

enum FMAccessMode { FM_GET, FM_SET };

struct FMStateMap {
    FMCellState* cells = nullptr;  // one record per cell, used when there is no callback
    // When set, reads (FM_GET fills *state) and writes (FM_SET reads *state) go here instead.
    void (*callback)(FMAccessMode mode, int32_t index, FMCellState* state, void* user) = nullptr;
    void* user = nullptr;
};

FMCellState fm_state_get(const FMStateMap* map, int32_t index);
void fm_state_set(const FMStateMap* map, int32_t index, FMCellState state);
// Sets tag and position, keeping the label.
void fm_state_mark(const FMStateMap* map, int32_t index, uint32_t tag, uint32_t position);

struct FMBandEntry {
    int32_t index;
    float value;
};

// The capacity after growing a full array or heap of `capacity`: (capacity + 2) x 1.55,
// truncated.
int32_t fm_grown_capacity(int32_t capacity);
// A block of entries for *capacity of them (256, written back, when 0 or less is asked); null
// when out of memory.
FMBandEntry* fm_band_entries_new(int32_t* capacity);
// Regrows a full block to fm_grown_capacity(*capacity); false (block unchanged) when out of
// memory.
bool fm_band_entries_grow(FMBandEntry** entries, int32_t* capacity);

struct FMBandArray {
    int32_t capacity;
    int32_t count;
    FMBandEntry* entries;
    const FMStateMap* states;  // may be null: no cell is tagged
    uint32_t appendTag;        // given to a cell when appended; FM_KNOWN_POSITIVE at creation
    uint32_t clearTag;         // given to every member's cell by clearing; FM_FAR at creation
};

// A new empty array (capacity 256 when 0 is asked); free with fm_band_array_free.
FMBandArray* fm_band_array_create(int32_t capacity, const FMStateMap* states);
void fm_band_array_free(FMBandArray* array);  // null is ignored
// Appends, growing when full; the cell gets appendTag and its position in the array.
void fm_band_array_append(FMBandArray* array, int32_t index, float value);
// Gives every member's cell clearTag and no position; the array becomes empty.
void fm_band_array_clear(FMBandArray* array);
