// Measures the memory a piece of code allocates on its own thread, through the platform's
// counting of every form of malloc and of the global operator new (platform/AllocationCount.h;
// new alone under the sanitizer): what is allocated on the thread that runs the meter, while it
// runs.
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
    // What is held now of what was allocated since the start.
    size_t heldBytes() const { return scope_.heldBytes(); }
    // Past `bytes` held, what this thread allocates fails (malloc returns null, new throws
    // std::bad_alloc): a copier is stopped near a bound instead of running on to it for minutes.
    void setLimit(size_t bytes) { scope_.setLimit(bytes); }

private:
    plat::AllocationScope scope_;
};

}  // namespace tarvix_test
