// The exception every layer raises for refused input: a name (the kind of refusal, e.g.
// "NSInvalidArgumentException" or a message used as a name) and a reason (may be empty).
#pragma once

#include <stdexcept>
#include <string>

class EXException : public std::runtime_error {
public:
    EXException(std::string name, std::string reason = {})
        : std::runtime_error(reason.empty() ? name : name + ": " + reason),
          name_(std::move(name)), reason_(std::move(reason)) {}

    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }

    [[noreturn]] static void raise(std::string name, std::string reason = {}) {
        throw EXException(std::move(name), std::move(reason));
    }

private:
    std::string name_;
    std::string reason_;
};

inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* NSRangeException = "NSRangeException";
inline constexpr const char* NSInvalidUnarchiveOperationException = "NSInvalidUnarchiveOperationException";
