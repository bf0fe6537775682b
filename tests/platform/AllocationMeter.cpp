// The meter is the platform's counting scope (platform/AllocationCount.cpp replaces operator
// new and delete for every program linked with the platform library); this file stays so that
// the suites that list it keep building.
#include "AllocationMeter.h"
