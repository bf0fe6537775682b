#include "platform/AllocationCount.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

// Every form of the global operator new and delete is replaced here, the nothrow and aligned
// ones too: all of them take their memory from malloc and give it back with free, so whichever
// form the standard library or Qt picks to allocate (std::stable_sort's buffer comes from the
// nothrow new, for one), the delete that frees it is a matching one.  Under AddressSanitizer a
// form left out would keep the runtime's own, which records the block as made by new while ours
// frees it with free, and the run would report every such pair as a mismatch.
//
// The platform library is static: the linker takes this file's operators only when something
// refers to a symbol of it.  The library's link interface asks for the anchor below, so every
// program linked with the platform counts (and the keyed archive uses the scopes anyway).
extern "C" {
extern const int tarvix_allocation_count_anchor;
const int tarvix_allocation_count_anchor = 1;
}

namespace {

// The counting state of one thread.  Constant-initialised: reading it costs a thread-local
// load, with no guard, in every new and delete.
struct Counter {
    long long held = 0;
    long long peak = 0;
    plat::AllocationScope* top = nullptr;  // innermost open scope; none: nothing is counted
};
thread_local Counter tCounter;

void count(void* p) {
    Counter& c = tCounter;
    if (p && c.top) {
        c.held += (long long)malloc_usable_size(p);
        if (c.held > c.peak) c.peak = c.held;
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
    Counter& c = tCounter;
    if (p && c.top) c.held -= (long long)malloc_usable_size(p);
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

namespace plat {

AllocationScope::AllocationScope() {
    Counter& c = tCounter;
    if (!c.top) c.held = c.peak = 0;  // the outermost scope: counting starts afresh
    below_ = c.top;
    thread_ = &c;
    start_ = c.held;
    savedPeak_ = c.peak;
    c.peak = c.held;
    c.top = this;
}

AllocationScope::~AllocationScope() {
    Counter& c = tCounter;
    if (thread_ != &c) return;  // (ended on another thread: a misuse; the scope is left as it is)
    if (c.top == this) {
        c.top = below_;
        c.peak = std::max(c.peak, savedPeak_);
        return;
    }
    // Ended before a scope opened inside it: that scope now sits on this one's outer scope, and
    // what it saved as the peak below it covers this scope's peak from before it too.
    for (AllocationScope* s = c.top; s; s = s->below_)
        if (s->below_ == this) {
            s->below_ = below_;
            s->savedPeak_ = std::max(s->savedPeak_, savedPeak_);
            return;
        }
}

size_t AllocationScope::peakBytes() const {
    const Counter& c = tCounter;
    if (thread_ != &c) return 0;
    long long peak = c.peak;
    for (const AllocationScope* s = c.top; s && s != this; s = s->below_) peak = std::max(peak, s->savedPeak_);
    return peak > start_ ? size_t(peak - start_) : 0;
}

size_t AllocationScope::heldBytes() const {
    const Counter& c = tCounter;
    if (thread_ != &c) return 0;
    return c.held > start_ ? size_t(c.held - start_) : 0;
}

}  // namespace plat
