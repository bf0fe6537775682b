#include "platform/PixelBuffer.h"

#include <gtest/gtest.h>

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
    pool.reset();  // buffers outlive their pool
    again.reset();
}
