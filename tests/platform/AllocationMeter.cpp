#include "AllocationMeter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

// Every form of the global operator new and delete is replaced here, the nothrow and aligned
// ones too: all of them take their memory from malloc and give it back with free, so whichever
// form the standard library or Qt picks to allocate (std::stable_sort's buffer comes from the
// nothrow new, for one), the delete that frees it is a matching one.  Under AddressSanitizer a
// form left out would keep the runtime's own, which records the block as made by new while ours
// frees it with free, and the run would report every such pair as a mismatch.

namespace {

thread_local bool tCounting = false;
thread_local long long tHeld = 0;
thread_local long long tPeak = 0;

void count(void* p) {
    if (p && tCounting) {
        tHeld += (long long)malloc_usable_size(p);
        if (tHeld > tPeak) tPeak = tHeld;
    }
}

// Null when the memory is not there after the new-handler, if any, has had its chances.
void* tryAllocate(size_t size, size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, alignment, size) != 0) {
            p = nullptr;
        }
        if (p) {
            count(p);
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) return nullptr;
        handler();  // frees memory, or throws
    }
}

void* allocate(size_t size, size_t alignment = 0) {
    void* p = tryAllocate(size, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocateNoThrow(size_t size, size_t alignment = 0) noexcept {
    try {
        return tryAllocate(size, alignment);
    } catch (...) {  // a new-handler that throws bad_alloc
        return nullptr;
    }
}

void release(void* p) noexcept {
    if (p && tCounting) tHeld -= (long long)malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new(size_t size, std::align_val_t al) { return allocate(size, size_t(al)); }
void* operator new[](size_t size, std::align_val_t al) { return allocate(size, size_t(al)); }
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocateNoThrow(size, size_t(al));
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocateNoThrow(size, size_t(al));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace tarvix_test {

AllocationMeter::AllocationMeter() {
    tHeld = tPeak = 0;
    tCounting = true;
}
AllocationMeter::~AllocationMeter() { tCounting = false; }
size_t AllocationMeter::peakBytes() const { return size_t(tPeak < 0 ? 0 : tPeak); }

}  // namespace tarvix_test
