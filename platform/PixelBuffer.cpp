/*
 * Hands out blocks of pixel memory behind shared pointers, either one by one or from a pool that
 * reuses them. Both ways get their memory from allocatePixels, and the destructor gives it back
 * with free. A pooled reference carries a deleter that passes the buffer to recycle, so a buffer
 * moves between free_ and its users until the list is full or the pool is gone. The list is shared
 * between threads and is touched only under mutex_.
 */
#include "platform/PixelBuffer.h"

#include <cstdlib>
#include <cstring>

namespace plat {

namespace {
// With room behind the last row: swscale's SIMD writers (the movie reader converts straight
// into pixel buffers) write up to a few dozen bytes past a row whose width is not a multiple
// of their block.
constexpr size_t kSlack = 256;

uint8_t* allocatePixels(size_t size) {
    // aligned_alloc wants a size that is a multiple of the alignment: 1000 bytes become 1000 + 256
    // + 63 = 1319, cut down to 1280.
    size_t rounded = (size + kSlack + 63) & ~size_t(63);
    return static_cast<uint8_t*>(std::aligned_alloc(64, rounded ? rounded : 64));
}
}  // namespace

size_t PixelBuffer::bytesPerPixel(uint32_t pixelFormat) {
    switch (pixelFormat) {
    case kPixelFormat32ARGB: return 4;
    case kPixelFormat32BGRA: return 4;
    case kPixelFormat8Grey: return 1;
    default: return 0;
    }
}

size_t PixelBuffer::alignedRowBytes(int width, uint32_t pixelFormat) {
    // Five ARGB pixels take 20 bytes, and 20 + 15 = 35 is cut to 32.
    return (size_t(width) * bytesPerPixel(pixelFormat) + 15) & ~size_t(15);
}

PixelBuffer::PixelBuffer(int width, int height, uint32_t format, size_t bytesPerRow, uint8_t* data)
    : width_(width), height_(height), format_(format), bytesPerRow_(bytesPerRow), data_(data) {}

PixelBuffer::~PixelBuffer() { std::free(data_); }

std::shared_ptr<PixelBuffer> PixelBuffer::create(int width, int height, uint32_t pixelFormat) {
    if (width <= 0 || height <= 0 || bytesPerPixel(pixelFormat) == 0) return nullptr;
    size_t rowBytes = alignedRowBytes(width, pixelFormat);
    uint8_t* data = allocatePixels(rowBytes * size_t(height));
    if (!data) return nullptr;
    std::memset(data, 0, rowBytes * size_t(height));
    return std::shared_ptr<PixelBuffer>(new PixelBuffer(width, height, pixelFormat, rowBytes, data));
}

PixelBufferPool::PixelBufferPool(int width, int height, uint32_t format, size_t maxFree)
    : width_(width), height_(height), format_(format), maxFree_(maxFree) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(int width, int height, uint32_t pixelFormat,
                                                         size_t maxFree) {
    if (width <= 0 || height <= 0 || PixelBuffer::bytesPerPixel(pixelFormat) == 0) return nullptr;
    return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(width, height, pixelFormat, maxFree));
}

PixelBufferRef PixelBufferPool::createPixelBuffer() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!buffer) {
        size_t rowBytes = PixelBuffer::alignedRowBytes(width_, format_);
        uint8_t* data = allocatePixels(rowBytes * size_t(height_));
        if (!data) return nullptr;
        buffer.reset(new PixelBuffer(width_, height_, format_, rowBytes, data));
    }
    // A strong reference in the deleter would keep the pool alive for as long as one buffer is
    // out.
    std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
    return PixelBufferRef(buffer.release(), [weakPool](PixelBuffer* b) {
        if (auto pool = weakPool.lock())
            pool->recycle(b);
        else
            delete b;
    });
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
    // Done before locking: dropping this picture can run another buffer's deleter, which would
    // deadlock on mutex_ if that buffer came from this same pool.
    buffer->nativeOrder_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < maxFree_)
        free_.emplace_back(buffer);
    else
        delete buffer;
}

}  // namespace plat
