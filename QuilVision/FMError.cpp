/*
 * Builds the one-line text of a failed check and hands it to report, which prints it and then
 * throws it.
 */
#include "QuilVision/FMError.h"

#include <cstdio>

namespace {
[[noreturn]] void report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed before the throw, so the line is written even if an uncaught exception ends the
    // process.
    std::fflush(stdout);
    throw FMError(line);
}
}  // namespace

void fm_fail_assertion(const char* message, const char* file, int line) {
    report("Assertion (" + std::string(message) + "), " + file + ":" + std::to_string(line));
}

void fm_fail_condition(const char* condition, const char* message, const char* file, int line) {
    report("Condition <" + std::string(condition) + "> not verified (" + message + "), " + file +
           ":" + std::to_string(line));
}
