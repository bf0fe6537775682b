#include "AllocationMeter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool tCounting = false;
thread_local long long tHeld = 0;
thread_local long long tPeak = 0;

void* allocate(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    if (tCounting) {
        tHeld += (long long)malloc_usable_size(p);
        if (tHeld > tPeak) tPeak = tHeld;
    }
    return p;
}

void release(void* p) noexcept {
    if (p && tCounting) tHeld -= (long long)malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace tarvix_test {

AllocationMeter::AllocationMeter() {
    tHeld = tPeak = 0;
    tCounting = true;
}
AllocationMeter::~AllocationMeter() { tCounting = false; }
size_t AllocationMeter::peakBytes() const { return size_t(tPeak < 0 ? 0 : tPeak); }

}  // namespace tarvix_test
