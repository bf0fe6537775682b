// The system log: one line on standard error per message, with a time stamp and the process name.
// Safe from any thread.
#pragma once

#include <string>

namespace plat {

// printf-style message; a newline is appended.
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logString(const std::string& message);

}  // namespace plat
