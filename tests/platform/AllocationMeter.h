// Measures the memory a piece of code allocates on its own thread: this suite replaces every
// form of the global operator new and delete (plain, array, nothrow, aligned, sized) by ones
// that take the memory from malloc and count it, on the thread that asked, while a meter is
// running.
#pragma once

#include <cstddef>

namespace tarvix_test {

class AllocationMeter {
public:
    AllocationMeter();   // starts counting on this thread
    ~AllocationMeter();  // stops
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;
    // The most bytes held at once since the start (what was allocated and not yet freed).
    size_t peakBytes() const;
};

}  // namespace tarvix_test
