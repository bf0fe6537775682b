// What a piece of code really allocates, measured on its own thread.
//
// AllocationCount.cpp replaces every form of the C library's allocator (malloc, calloc,
// realloc, free, posix_memalign, aligned_alloc, memalign, valloc, pvalloc) by ones that hand the
// work to glibc's own (__libc_malloc, ...), and every form of the global operator new and delete
// (plain, array, nothrow, aligned, sized) by ones that take their memory from malloc and give it
// back with free.  So what Qt allocates (QString, QByteArray, QImage, QVariant's data), what the
// C libraries allocate (libplist, libpng, FFmpeg, OpenCV's buffers) and what new allocates are
// all counted alike.  While an AllocationScope is open on a thread, each block that thread
// allocates adds its usable size (malloc_usable_size) to the bytes the thread holds, and each
// block it frees (or reallocates) takes its size off; the most held at once is the peak.  On a
// thread with no scope open a call costs one thread-local test more than glibc's own.  Nothing
// here allocates or throws inside malloc (the state of a thread is plain data, safe before the
// C++ runtime starts and while a thread exits), and the replaced operators never throw anything
// but std::bad_alloc (a bound is checked by the scope's owner at points of its own choosing).
// Tests may also give a scope a limit (setLimit): past it, the thread's allocations fail as
// when memory runs out (malloc returns null, new throws std::bad_alloc), so that a copier is
// stopped near the bound, in seconds, wherever it copies.
//
// In the sanitizer's build (TARVIX_SANITIZED) its runtime owns malloc: only operator new and
// delete are counted there.
//
// Not counted: mapped files (mmap itself), memory allocated on other threads (a parallel
// loop's workers), a block allocated on another thread and freed on this one counts as freed.
#pragma once

#include <cstddef>

namespace plat {

// A scope of counting on the thread that opens it.  Scopes nest: a scope opened inside another
// restarts the thread's peak at the bytes held now and, when it ends, leaves the outer scope a
// peak of the larger of the two, so that the outer scope's figure covers the inner's.  A scope
// is opened and ended on one thread (scopes need not end in the order they began).
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    // The most bytes this thread held at once since the scope began, above what it held when
    // the scope began (0 when asked on another thread than the scope's).
    size_t peakBytes() const;
    // What the thread holds now above what it held when the scope began (0 when negative: the
    // scope freed more than it allocated, or asked on another thread).
    size_t heldBytes() const;
    // While this scope is open on its thread, an allocation that would make the thread hold
    // more than `bytes` above what it held when the scope began fails (0: no limit; scopes
    // opened inside keep it; when this scope ends the limit before it is back).  For tests.
    void setLimit(size_t bytes);

private:
    AllocationScope* below_ = nullptr;  // the scope this one was opened inside
    const void* thread_ = nullptr;      // the counting state of the thread that opened it
    long long start_ = 0;               // bytes held when the scope began
    long long savedPeak_ = 0;           // the thread's peak when the scope began
    long long savedLimit_ = 0;          // the thread's limit when the scope began
};

}  // namespace plat
