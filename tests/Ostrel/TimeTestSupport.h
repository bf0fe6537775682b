// Helpers shared by the time-model tests.
#pragma once

#include "Ostrel/EXTimeValue.h"

#include <gtest/gtest.h>

namespace timetest {

// A finite time of `value` ticks at `scale` ticks per second.
inline EXTimeValue fin(int64_t value, int32_t scale) { return ex_time_value_make(scale, value); }

// Field-for-field comparison: the operations promise exact fields, not just equal instants.
inline ::testing::AssertionResult SameFields(EXTimeValue a, EXTimeValue b) {
    if (a.timeValue == b.timeValue && a.timeScale == b.timeScale && a.special == b.special)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "{" << a.timeValue << ", " << a.timeScale << ", " << a.special
                                         << "} vs {" << b.timeValue << ", " << b.timeScale << ", "
                                         << b.special << "}";
}

}  // namespace timetest
