// Measures the memory a piece of code allocates on its own thread, through the platform's
// counting of every form of the global operator new and delete (platform/AllocationCount.h):
// what is allocated with new on the thread that runs the meter, while it runs.
#pragma once

#include "platform/AllocationCount.h"

#include <cstddef>

namespace tarvix_test {

class AllocationMeter {
public:
    AllocationMeter() = default;   // starts counting on this thread
    ~AllocationMeter() = default;  // stops
    AllocationMeter(const AllocationMeter&) = delete;
    AllocationMeter& operator=(const AllocationMeter&) = delete;
    // The most bytes held at once since the start (what was allocated and not yet freed).
    size_t peakBytes() const { return scope_.peakBytes(); }

private:
    plat::AllocationScope scope_;
};

}  // namespace tarvix_test
