#include "AllocationMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
