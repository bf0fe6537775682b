// The one exception of the finite-element library.  Thrown where a failed check or bad input
// leaves no sensible result; what() is the library's message (the same text is written to
// standard error).  Exhausted memory is not an Error: it propagates as std::bad_alloc.
#pragma once

#include <stdexcept>
#include <string>

namespace fem {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace fem
