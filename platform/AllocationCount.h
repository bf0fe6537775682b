// What a piece of code really allocates, measured on its own thread.
//
// Every form of the global operator new and delete (plain, array, nothrow, aligned, sized) is
// replaced in AllocationCount.cpp by ones that take their memory from malloc and give it back
// with free.  While an AllocationScope is open on a thread, each block that thread allocates
// adds its usable size (malloc_usable_size) to the bytes the thread holds, and each block it
// frees takes its size off; the most held at once is the peak.  Nothing is counted on a thread
// with no scope open, and the replaced operators never throw anything but std::bad_alloc (a
// bound is checked by the scope's owner at points of its own choosing, never inside new).
//
// Not counted: memory taken with malloc directly, which is how Qt allocates (QString,
// QByteArray, QImage, QVariant's data) and how the C libraries do (libplist, FFmpeg, OpenCV's
// buffers); mapped files; memory allocated on other threads (a parallel loop's workers).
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

private:
    AllocationScope* below_ = nullptr;  // the scope this one was opened inside
    const void* thread_ = nullptr;      // the counting state of the thread that opened it
    long long start_ = 0;               // bytes held when the scope began
    long long savedPeak_ = 0;           // the thread's peak when the scope began
};

}  // namespace plat
