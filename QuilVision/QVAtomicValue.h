// A value read and written whole under its own lock: the atomic inputs of the vision filters,
// which may be set on one thread while another makes the output image.
#pragma once

#include <mutex>
#include <utility>

template <typename T>
class QVAtomicValue {
public:
    QVAtomicValue() = default;
    explicit QVAtomicValue(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }
    // Changes the value in place under the lock (f receives T&).
    template <typename F>
    void update(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f(value_);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};
