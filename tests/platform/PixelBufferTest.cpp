#include "platform/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

TEST(PixelBuffer, RowsAreMultiplesOf16BytesAndPoolRecycles) {
    auto b = plat::PixelBuffer::create(33, 5);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytesPerRow(), 144u);
    EXPECT_EQ(b->pixelFormat(), plat::kPixelFormat32ARGB);
    EXPECT_FALSE(plat::PixelBuffer::create(0, 5));
    EXPECT_FALSE(plat::PixelBuffer::create(4, 4, 12345));

    auto pool = plat::PixelBufferPool::create(64, 48);
    uint8_t* first;
    {
        auto p = pool->createPixelBuffer();
        first = p->baseAddress();
    }
    auto again = pool->createPixelBuffer();
    EXPECT_EQ(again->baseAddress(), first);
    // Buffers outlive their pool: the pool goes when its last owner lets it go, the buffer stays
    // whole and writable, and is freed (not recycled into a dead pool) when it goes.
    std::weak_ptr<plat::PixelBufferPool> watch = pool;
    pool.reset();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->width(), 64);
    EXPECT_EQ(again->height(), 48);
    std::memset(again->baseAddress(), 0x5A, again->dataSize());
    EXPECT_EQ(again->baseAddress()[again->dataSize() - 1], 0x5A);
    again.reset();
}
