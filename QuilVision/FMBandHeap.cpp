/*
 * Implements an array-backed binary heap with the smallest value on top for order 1 and the
 * largest for any other order. Sifting writes entries through place, which updates the slot and
 * the cell's state together, so the position read from a cell can be handed to change or remove.
 * Pop is removal at position 0. The state map is borrowed and outlives the heap's own storage.
 */
#include "QuilVision/FMBandHeap.h"

#include <cstdlib>

#include "QuilVision/FMError.h"

namespace {

// True when a belongs above b.
bool above(const FMBandHeap* heap, float a, float b) { return heap->order == 1 ? a < b : a > b; }

// Storing a moved entry without marking its cell would leave the cell pointing at its old slot.
void place(FMBandHeap* heap, int32_t position, FMBandEntry entry) {
    heap->entries[position] = entry;
    fm_state_mark(heap->states, entry.index, heap->insertTag, uint32_t(position));
}

// Parents slide down into the gap and the entry is written once at the end. Pushing 1 onto the
// smallest-first heap 2, 5, 3 moves 5 to slot 3 and 2 to slot 1, then puts 1 in slot 0. The final
// place runs even without a move, since it is what marks a newly pushed cell.
void siftUp(FMBandHeap* heap, int32_t position) {
    const FMBandEntry entry = heap->entries[position];
    while (position > 0) {
        const int32_t parent = (position - 1) / 2;
        if (!above(heap, entry.value, heap->entries[parent].value)) break;
        place(heap, position, heap->entries[parent]);
        position = parent;
    }
    place(heap, position, entry);
}

void siftDown(FMBandHeap* heap, int32_t position) {
    const FMBandEntry entry = heap->entries[position];
    for (;;) {
        int32_t child = 2 * position + 1;
        if (child >= heap->count) break;
        // The last parent may have one child, hence the bounds test. Of two children the one that
        // belongs higher must rise, or it would end up below its sibling.
        if (child + 1 < heap->count && above(heap, heap->entries[child + 1].value, heap->entries[child].value))
            ++child;
        if (!above(heap, heap->entries[child].value, entry.value)) break;
        place(heap, position, heap->entries[child]);
        position = child;
    }
    place(heap, position, entry);
}

// A cell in no container reads back 0x3fffffff, which the second check rejects for any count up to
// that value. A slot number taken from another container can still pass.
void checkPosition(const FMBandHeap* heap, int32_t position) {
    FM_CHECK(position >= 0, "Index out of bound");
    FM_CHECK(position < heap->count, "Index out of bound");
}

}  // namespace

FMBandHeap* fm_band_heap_create(int32_t capacity, int order, const FMStateMap* states) {
    auto* heap = static_cast<FMBandHeap*>(std::calloc(1, sizeof(FMBandHeap)));
    FMBandEntry* entries = fm_band_entries_new(&capacity);
    if (!heap || !entries) {
        std::free(heap);
        std::free(entries);
        return nullptr;
    }
    *heap = {capacity, 0, entries, states, order, FM_TRIAL, order == 1 ? FM_KNOWN_POSITIVE : FM_KNOWN_NEGATIVE};
    return heap;
}

void fm_band_heap_free(FMBandHeap* heap) {
    if (!heap) return;
    std::free(heap->entries);
    std::free(heap);
}

void fm_band_heap_push(FMBandHeap* heap, int32_t index, float value) {
    if (heap->count == heap->capacity)
        FM_ASSERT(fm_band_entries_grow(&heap->entries, &heap->capacity), "Heap Reallocation");
    heap->entries[heap->count] = {index, value};
    siftUp(heap, heap->count++);
}

bool fm_band_heap_pop(FMBandHeap* heap, FMBandEntry* top) {
    if (heap->count == 0) return false;
    // Copied out first, because the removal overwrites slot 0.
    if (top) *top = heap->entries[0];
    fm_band_heap_remove(heap, 0);
    return true;
}

void fm_band_heap_remove(FMBandHeap* heap, int32_t position) {
    checkPosition(heap, position);
    const FMBandEntry removed = heap->entries[position];
    fm_state_mark(heap->states, removed.index, heap->removeTag, FM_NO_POSITION);
    const FMBandEntry last = heap->entries[--heap->count];
    // The removed entry was itself the last, so there is no gap to fill. Going on would sift it
    // back in and mark its cell as a member again.
    if (position == heap->count) return;
    // The last entry can come from another branch and outrank its new parent. In the
    // smallest-first heap 1, 10, 2, 11, 12, 3, 4, removing slot 3 puts 4 beneath 10, so it has to
    // rise.
    heap->entries[position] = last;
    // The moved entry may belong above or below its new slot.
    if (position > 0 && above(heap, last.value, heap->entries[(position - 1) / 2].value))
        siftUp(heap, position);
    else
        siftDown(heap, position);
}

void fm_band_heap_change(FMBandHeap* heap, int32_t position, float value) {
    checkPosition(heap, position);
    const float old = heap->entries[position].value;
    heap->entries[position].value = value;
    // An equal value takes the downward branch, where it stays in its slot and its cell is merely
    // marked again.
    if (above(heap, value, old))
        siftUp(heap, position);
    else
        siftDown(heap, position);
}

void fm_band_heap_remove_last(FMBandHeap* heap) {
    // An empty heap is left alone here instead of failing the position check.
    if (heap->count > 0) fm_band_heap_remove(heap, heap->count - 1);
}

void fm_band_heap_print(const FMBandHeap* heap, std::FILE* out) {
    std::fprintf(out, "Heap count:%d\n", heap->count);
    for (int32_t i = 0; i < heap->count; ++i) {
        // A level starts at positions 1, 3, 7, 15, ...
        if (i > 0 && ((i + 1) & i) == 0) std::fputc('\n', out);
        std::fprintf(out, "%g\t", double(heap->entries[i].value));
    }
    // Ends the last level; for an empty heap it leaves a blank line after the header.
    std::fputc('\n', out);
}
