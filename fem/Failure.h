// Internal helpers of the fem sources: messages, refusals and checked allocation.
// Not part of the library's interface; no header of the interface includes it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace fem::detail {

// printf-style formatting into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted message to standard error (nothing appended).
void message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the formatted message to standard error and throws fem::Error carrying it.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// calloc / realloc that throw std::bad_alloc instead of returning null.  A request of zero
// elements still returns a valid (freeable) block, so element pointers are never null.
void* zeroedBlock(std::size_t count, std::size_t size);
void* resizedBlock(void* block, std::size_t count, std::size_t size);

template <typename T> T* zeroed(std::size_t count) {
    return static_cast<T*>(zeroedBlock(count, sizeof(T)));
}
template <typename T> T* resized(T* block, std::size_t count) {
    return static_cast<T*>(resizedBlock(block, count, sizeof(T)));
}

// std::fopen of a file to read, for regular files only (links followed): a named pipe, a
// socket, a device or a folder gives null (errno EINVAL) without waiting for a writer that never
// comes or reading without end.
std::FILE* openRegularFile(const char* path, const char* mode);

// A text file written beside its final path and renamed over it on commit(), so that a failed
// write never leaves a half file under the caller's name.
class AtomicTextFile {
public:
    // Opens the temporary file; file() is null when that fails.
    explicit AtomicTextFile(const char* path);
    ~AtomicTextFile();  // removes the temporary file unless committed
    AtomicTextFile(const AtomicTextFile&) = delete;
    AtomicTextFile& operator=(const AtomicTextFile&) = delete;

    std::FILE* file() const { return file_; }
    // Flushes, closes and renames the file into place; false when any step failed.
    bool commit();

private:
    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
};

}  // namespace fem::detail
