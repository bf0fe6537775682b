// The exception of the fast-marching engine.  Thrown where a failed check leaves no sensible
// result; what() is the check's one-line report, which is also written to standard output:
//   "Assertion (<message>), <source file>:<line>"
//   "Condition <<condition>> not verified (<message>), <source file>:<line>"
// Exhausted memory in a reallocation is reported the same way (an assertion).
#pragma once

#include <stdexcept>
#include <string>

class FMError : public std::runtime_error {
public:
    explicit FMError(const std::string& line) : std::runtime_error(line) {}
};

// Write the report and throw FMError carrying it.
[[noreturn]] void fm_fail_assertion(const char* message, const char* file, int line);
[[noreturn]] void fm_fail_condition(const char* condition, const char* message, const char* file,
                                    int line);

#define FM_ASSERT(ok, message) \
    do { if (!(ok)) fm_fail_assertion(message, __FILE__, __LINE__); } while (0)
#define FM_CHECK(condition, message) \
    do { if (!(condition)) fm_fail_condition(#condition, message, __FILE__, __LINE__); } while (0)
