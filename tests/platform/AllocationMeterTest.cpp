#include "AllocationMeter.h"

#include "platform/AllocationCount.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

// Keeps the compiler from dropping an allocation whose memory nobody reads.
void* volatile gSink = nullptr;

constexpr size_t kBlock = size_t(1) << 20;
constexpr std::align_val_t kAlignment{256};
const std::string gText(kBlock - 1, 's');

}  // namespace

// Each form of new is counted while the meter runs, and the block it gives goes back through
// the matching delete (under AddressSanitizer a mismatched pair fails the test).
TEST(AllocationMeter, EveryFormOfNewIsCountedAndFreedByItsDelete) {
    struct Form {
        const char* name;
        void* (*make)(size_t);
        void (*release)(void*, size_t);
        bool aligned;
    };
    const Form forms[] = {
        {"plain", [](size_t n) { return ::operator new(n); },
         [](void* p, size_t) { ::operator delete(p); }, false},
        {"plain, sized delete", [](size_t n) { return ::operator new(n); },
         [](void* p, size_t n) { ::operator delete(p, n); }, false},
        {"array", [](size_t n) { return ::operator new[](n); },
         [](void* p, size_t n) { ::operator delete[](p, n); }, false},
        {"nothrow", [](size_t n) { return ::operator new(n, std::nothrow); },
         [](void* p, size_t) { ::operator delete(p, std::nothrow); }, false},
        {"nothrow, plain delete", [](size_t n) { return ::operator new(n, std::nothrow); },
         [](void* p, size_t) { ::operator delete(p); }, false},
        {"nothrow array", [](size_t n) { return ::operator new[](n, std::nothrow); },
         [](void* p, size_t) { ::operator delete[](p); }, false},
        {"aligned", [](size_t n) { return ::operator new(n, kAlignment); },
         [](void* p, size_t n) { ::operator delete(p, n, kAlignment); }, true},
        {"aligned array", [](size_t n) { return ::operator new[](n, kAlignment); },
         [](void* p, size_t) { ::operator delete[](p, kAlignment); }, true},
        {"aligned nothrow", [](size_t n) { return ::operator new(n, kAlignment, std::nothrow); },
         [](void* p, size_t) { ::operator delete(p, kAlignment, std::nothrow); }, true},
        {"aligned nothrow array",
         [](size_t n) { return ::operator new[](n, kAlignment, std::nothrow); },
         [](void* p, size_t) { ::operator delete[](p, kAlignment); }, true},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        size_t peak = 0;
        {
            tarvix_test::AllocationMeter meter;
            void* p = form.make(kBlock);
            ASSERT_NE(p, nullptr);
            if (form.aligned) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % size_t(kAlignment), 0u);
            }
            std::memset(p, 1, kBlock);
            gSink = p;
            peak = meter.peakBytes();
            form.release(p, kBlock);
        }
        EXPECT_GE(peak, kBlock);
        EXPECT_LT(peak, 2 * kBlock);
    }
}

// std::stable_sort takes its buffer with the nothrow new and gives it back with the plain
// delete; the meter sees the buffer.
TEST(AllocationMeter, SeesTheBufferOfAStableSort) {
    std::vector<int64_t> values(kBlock / sizeof(int64_t));
    std::mt19937 random(7);
    for (auto& v : values) v = int64_t(random() % 1000);
    size_t peak = 0;
    {
        tarvix_test::AllocationMeter meter;
        std::stable_sort(values.begin(), values.end());
        peak = meter.peakBytes();
    }
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GE(peak, kBlock / 2);
}

// Scopes nest: an inner scope counts from what is held when it begins, and the outer scope's
// peak covers the inner's, whether the inner ends first or (an archiver made before an
// unarchiver and dropped after it) the outer does.
TEST(AllocationMeter, NestedScopesCountTheirOwnPeakAndTheOuterCoversThem) {
    struct Row { const char* name; bool innerEndsFirst; };
    for (const Row& row : {Row{"inner ends first", true}, Row{"outer ends first", false}}) {
        SCOPED_TRACE(row.name);
        auto outer = std::make_unique<plat::AllocationScope>();
        void* held = ::operator new(kBlock);  // held by the outer scope throughout
        gSink = held;
        auto inner = std::make_unique<plat::AllocationScope>();
        EXPECT_LT(inner->peakBytes(), kBlock / 16);  // (what was held before it is not its own)
        void* burst = ::operator new(2 * kBlock);
        gSink = burst;
        ::operator delete(burst);
        EXPECT_GE(inner->peakBytes(), 2 * kBlock);
        EXPECT_LT(inner->peakBytes(), 3 * kBlock);
        EXPECT_GE(outer->peakBytes(), 3 * kBlock);  // its own block and the inner's burst
        if (row.innerEndsFirst) {
            inner.reset();
            EXPECT_GE(outer->peakBytes(), 3 * kBlock);
            ::operator delete(held);
            outer.reset();
        } else {
            outer.reset();
            ::operator delete(held);  // (freed before the inner began: its count may go below 0)
            void* more = ::operator new(kBlock / 2);
            gSink = more;
            EXPECT_GE(inner->peakBytes(), 2 * kBlock);
            ::operator delete(more);
            inner.reset();
        }
        // With no scope open nothing is counted: a new outermost scope starts from nothing.
        plat::AllocationScope fresh;
        EXPECT_LT(fresh.peakBytes(), kBlock / 16);
    }
}

// Every form of the C library's allocator is counted too (what Qt and the C libraries allocate
// on the thread): each block while it is held, a reallocated block at its new size only, and
// nested scopes as with new.  Under the sanitizer its runtime owns malloc, and only new counts.
TEST(AllocationMeter, EveryFormOfMallocIsCountedAndNests) {
#ifdef TARVIX_SANITIZED
    GTEST_SKIP() << "the sanitizer's runtime owns malloc";
#else
    struct Form {
        const char* name;
        void* (*make)(size_t);
        size_t alignment;
    };
    const Form forms[] = {
        {"malloc", [](size_t n) { return std::malloc(n); }, 0},
        {"calloc", [](size_t n) { return std::calloc(n / 64, 64); }, 0},
        {"realloc of nothing", [](size_t n) { return std::realloc(nullptr, n); }, 0},
        {"posix_memalign", [](size_t n) { void* p = nullptr; return posix_memalign(&p, 4096, n) == 0 ? p : nullptr; }, 4096},
        {"aligned_alloc", [](size_t n) { return aligned_alloc(4096, n); }, 4096},
        {"memalign", [](size_t n) { return memalign(4096, n); }, 4096},
        {"valloc", [](size_t n) { return valloc(n); }, 4096},
        {"pvalloc", [](size_t n) { return pvalloc(n); }, 4096},
        {"strdup (the C library's own malloc)", [](size_t) { return static_cast<void*>(strdup(gText.c_str())); }, 0},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        tarvix_test::AllocationMeter outer;
        void* held = std::malloc(kBlock);  // the outer scope's own
        std::memset(held, 1, kBlock);
        gSink = held;
        size_t inner = 0;
        {
            tarvix_test::AllocationMeter meter;
            void* p = form.make(kBlock);
            ASSERT_NE(p, nullptr);
            if (form.alignment) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % form.alignment, 0u);
            }
            std::memset(p, 1, kBlock);
            gSink = p;
            inner = meter.peakBytes();
            std::free(p);
        }
        EXPECT_GE(inner, kBlock);
        EXPECT_LT(inner, 2 * kBlock);
        EXPECT_GE(outer.peakBytes(), 2 * kBlock);  // its own block and the inner's
        std::free(held);
    }
    // A block reallocated larger counts at its new size, the old one no more once moved.
    tarvix_test::AllocationMeter meter;
    void* p = std::malloc(kBlock);
    std::memset(p, 1, kBlock);
    p = std::realloc(p, 4 * kBlock);
    ASSERT_NE(p, nullptr);
    gSink = p;
    const size_t grown = meter.peakBytes();
    EXPECT_GE(grown, 4 * kBlock);
    EXPECT_LT(grown, 6 * kBlock);
    p = std::realloc(p, kBlock / 4);
    gSink = p;
    std::free(p);
    EXPECT_EQ(meter.peakBytes(), grown);
    // What Qt allocates is seen, and what it frees: a 4 MB QByteArray held, then dropped.
    size_t qtPeak = 0;
    {
        tarvix_test::AllocationMeter q;
        {
            QByteArray bytes(4 * qsizetype(kBlock), 'q');
            gSink = bytes.data();
        }
        qtPeak = q.peakBytes();
        EXPECT_LT(q.heldBytes(), kBlock / 16);
    }
    EXPECT_GE(qtPeak, 4 * kBlock);
#endif
}

// Past a scope's limit what its thread allocates fails as when memory runs out, whichever way it
// allocates; a scope opened inside keeps the limit, and when the scope ends there is none.
// (Under the sanitizer its runtime owns malloc, and only new is refused.)
TEST(AllocationMeter, PastItsLimitAllocationsFailOnItsThread) {
    auto refusedNew = [](size_t size) {
        try {
            gSink = ::operator new(size);
            ::operator delete(gSink);
            return false;
        } catch (const std::bad_alloc&) {
            return true;
        }
    };
    {
        plat::AllocationScope scope;
        scope.setLimit(4 * kBlock);
        void* kept = ::operator new(2 * kBlock);
        EXPECT_TRUE(refusedNew(3 * kBlock));  // 5 blocks in all
        EXPECT_FALSE(refusedNew(kBlock));     // within the limit
#ifndef TARVIX_SANITIZED
        EXPECT_EQ(std::malloc(3 * kBlock), nullptr);
        EXPECT_EQ(std::calloc(3, kBlock), nullptr);
        void* aligned = nullptr;
        EXPECT_NE(posix_memalign(&aligned, 256, 3 * kBlock), 0);
        EXPECT_THROW(QByteArray(int(3 * kBlock), 'q'), std::bad_alloc);
        char* block = static_cast<char*>(std::malloc(kBlock));
        ASSERT_TRUE(block);
        std::memset(block, 'k', kBlock);
        void* volatile same = block;  // (refused, the block stays: the compiler cannot know)
        EXPECT_EQ(std::realloc(same, 3 * kBlock), nullptr);
        EXPECT_EQ(block[kBlock - 1], 'k');
        std::free(block);
#endif
        {
            plat::AllocationScope inner;
            EXPECT_TRUE(refusedNew(3 * kBlock));
        }
        ::operator delete(kept);
        EXPECT_FALSE(refusedNew(3 * kBlock));  // what was freed is allowed again
    }
    EXPECT_FALSE(refusedNew(8 * kBlock));
    plat::AllocationScope unlimited;
    EXPECT_FALSE(refusedNew(8 * kBlock));
}
