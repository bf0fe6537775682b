// Reference-counted frames in memory, in place of the platform's pixel buffers and their pools.
//
// Ownership: a PixelBufferRef is a shared reference.  Handing one to the tracker, the compositor
// or the movie writer shares it; nobody writes into a buffer after handing it on, except the
// producer that created it and still holds the only reference.  A pooled buffer goes back to its
// pool when the last reference is dropped (or is freed if the pool is gone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace plat {

// Pixel format 32: four bytes per pixel in the order A, R, G, B.
inline constexpr uint32_t kPixelFormat32ARGB = 32;
// Four bytes per pixel in the order B, G, R, A.
inline constexpr uint32_t kPixelFormat32BGRA = 0x42475241;  // 'BGRA'
// One byte per pixel (grey).
inline constexpr uint32_t kPixelFormat8Grey = 0x4C303038;  // 'L008'

class PixelBuffer {
public:
    // A new buffer with rows rounded up to a multiple of 16 bytes, zero-filled.
    // Returns null for a non-positive size or an unknown format.
    static std::shared_ptr<PixelBuffer> create(int width, int height,
                                               uint32_t pixelFormat = kPixelFormat32ARGB);

    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormat() const { return format_; }
    size_t bytesPerRow() const { return bytesPerRow_; }
    size_t dataSize() const { return bytesPerRow_ * size_t(height_); }
    uint8_t* baseAddress() { return data_; }
    const uint8_t* baseAddress() const { return data_; }
    uint8_t* row(int y) { return data_ + bytesPerRow_ * size_t(y); }
    const uint8_t* row(int y) const { return data_ + bytesPerRow_ * size_t(y); }

    // The same picture with each pixel's bytes in the order B,G,R,A (a 0xAARRGGBB word in this
    // processor's memory, which a QImage of format RGB32 draws as it is), when the producer
    // made it on its way (the movie reader's conversion does); null otherwise.  Set by the
    // producer before it hands the buffer on; dropped when a pool takes the buffer back.
    const std::shared_ptr<const PixelBuffer>& nativeOrder() const { return nativeOrder_; }
    void setNativeOrder(std::shared_ptr<const PixelBuffer> picture) { nativeOrder_ = std::move(picture); }

    static size_t bytesPerPixel(uint32_t pixelFormat);
    static size_t alignedRowBytes(int width, uint32_t pixelFormat);

private:
    friend class PixelBufferPool;
    PixelBuffer(int width, int height, uint32_t format, size_t bytesPerRow, uint8_t* data);

    int width_;
    int height_;
    uint32_t format_;
    size_t bytesPerRow_;
    uint8_t* data_;  // 64-byte aligned, owned
    std::shared_ptr<const PixelBuffer> nativeOrder_;
};

using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// Recycles buffers of one size and format.  Thread-safe.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
public:
    static std::shared_ptr<PixelBufferPool> create(int width, int height,
                                                   uint32_t pixelFormat = kPixelFormat32ARGB,
                                                   size_t maxFree = 8);

    // A buffer from the pool (contents undefined when recycled); null when the size is invalid.
    PixelBufferRef createPixelBuffer();

    int width() const { return width_; }
    int height() const { return height_; }
    uint32_t pixelFormat() const { return format_; }

private:
    PixelBufferPool(int width, int height, uint32_t format, size_t maxFree);
    void recycle(PixelBuffer* buffer);

    int width_;
    int height_;
    uint32_t format_;
    size_t maxFree_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PixelBuffer>> free_;
};

}  // namespace plat
