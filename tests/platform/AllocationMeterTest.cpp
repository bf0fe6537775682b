#include "AllocationMeter.h"

#include "platform/AllocationCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

// Keeps the compiler from dropping an allocation whose memory nobody reads.
void* volatile gSink = nullptr;

constexpr size_t kBlock = size_t(1) << 20;
constexpr std::align_val_t kAlignment{256};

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
