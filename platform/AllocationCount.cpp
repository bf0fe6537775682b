#include "platform/AllocationCount.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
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

// The counting state of one thread: plain zero-initialised data (no constructor, no destructor),
// so that reading it inside malloc is safe at any moment of a thread's life, before the C++
// runtime has started and while a thread exits, and costs one thread-local load.
struct Counter {
    long long held;
    long long peak;
    long long limit;             // the most `held` may reach (0: no limit), while a scope is open
    plat::AllocationScope* top;  // innermost open scope; none: nothing is counted
};
__thread Counter tCounter __attribute__((tls_model("initial-exec")));

// True when a block of `size` bytes would take the thread past its limit.
inline bool refused(size_t size) {
    const Counter& c = tCounter;
    return __builtin_expect(c.top != nullptr, 0) && c.limit != 0 && c.held + (long long)size > c.limit;
}

inline void counted(void* p) {
    Counter& c = tCounter;
    if (__builtin_expect(c.top != nullptr, 0) && p) {
        c.held += (long long)malloc_usable_size(p);
        if (c.held > c.peak) c.peak = c.held;
    }
}

inline void uncounted(void* p) {
    Counter& c = tCounter;
    if (__builtin_expect(c.top != nullptr, 0) && p) c.held -= (long long)malloc_usable_size(p);
}

}  // namespace

#ifndef TARVIX_SANITIZED
// The C allocator's own entry points, exported by glibc for allocators that wrap it.  Every
// form of malloc and free is defined here over them, so that what Qt and the C libraries
// allocate on a thread is counted like what new allocates.  (Under AddressSanitizer the runtime
// owns malloc, and only the operators below count.)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);

// A refusal, as the allocator says one.
static void* nomem() {
    errno = ENOMEM;
    return nullptr;
}

// A block of `size` bytes from `allocate`, counted, or a refusal past the thread's limit.
extern "C++" template <typename Allocate>
inline void* countedBlock(size_t size, Allocate allocate) {
    if (refused(size)) return nomem();
    void* p = allocate();
    counted(p);
    return p;
}

void* malloc(size_t size) {
    return countedBlock(size, [&] { return __libc_malloc(size); });
}

void* calloc(size_t count, size_t size) {
    return countedBlock(count * size, [&] { return __libc_calloc(count, size); });
}

void* realloc(void* old, size_t size) {
    // The old block's size is taken off before: once reallocated, it may be gone (a size of 0
    // frees it, and the null returned then is no block).
    if (size != 0 && refused(old ? (size > malloc_usable_size(old) ? size - malloc_usable_size(old) : 0) : size)) return nomem();
    if (old) uncounted(old);
    void* p = __libc_realloc(old, size);
    if (p) counted(p);
    else if (old && size != 0) counted(old);  // refused: the old block stays
    return p;
}

void free(void* p) {
    uncounted(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    return countedBlock(size, [&] { return __libc_memalign(alignment, size); });
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
    if (refused(size)) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    counted(p);
    *out = p;
    return 0;
}

void* valloc(size_t size) {
    return countedBlock(size, [&] { return __libc_valloc(size); });
}

void* pvalloc(size_t size) {
    return countedBlock(size, [&] { return __libc_pvalloc(size); });
}
}  // extern "C"

namespace {
// malloc counts the block, and refuses it past the limit: the operators do nothing more.
inline bool refusedNew(size_t) { return false; }
inline void countNew(void*) {}
inline void countDelete(void*) {}
}  // namespace
#else
namespace {
inline bool refusedNew(size_t size) { return refused(size); }
inline void countNew(void* p) { counted(p); }
inline void countDelete(void* p) { uncounted(p); }
}  // namespace
#endif

namespace {

// Null when the memory is not there after the new-handler, if any, has had its chances.
void* tryAllocate(size_t size, size_t alignment) {
    if (size == 0) size = 1;
    if (refusedNew(size)) return nullptr;  // (the limit is not memory a handler could free)
    for (;;) {
        void* p = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, alignment, size) != 0) {
            p = nullptr;
        }
        if (p) {
            countNew(p);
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
    countDelete(p);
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
    savedLimit_ = c.limit;
    c.peak = c.held;
    c.top = this;
}

AllocationScope::~AllocationScope() {
    Counter& c = tCounter;
    if (thread_ != &c) return;  // (ended on another thread: a misuse; the scope is left as it is)
    c.limit = savedLimit_;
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
            s->savedLimit_ = savedLimit_;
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

void AllocationScope::setLimit(size_t bytes) {
    Counter& c = tCounter;
    if (thread_ == &c) c.limit = bytes == 0 ? 0 : start_ + (long long)bytes;
}

size_t AllocationScope::heldBytes() const {
    const Counter& c = tCounter;
    if (thread_ != &c) return 0;
    return c.held > start_ ? size_t(c.held - start_) : 0;
}

}  // namespace plat
