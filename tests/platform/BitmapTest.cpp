/*
 * Checks how pixel memory is described, allocated, borrowed and exchanged with Qt pictures. A
 * layout goes to Bitmap::create, which completes the row length and pixel size or gives null, or
 * to Bitmap::wrap, which puts a bitmap over memory it does not own. The Image test reads bitmaps
 * out of a saved picture and turns one back into a QImage. The tests share no variables, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "platform/Bitmap.h"
#include "platform/Image.h"
#include "tests/common/TestSupport.h"

using namespace plat;

TEST(Bitmap, LayoutsAreCompletedOrRefused) {
    struct Case {
        const char* name;
        BitmapLayout layout;
        bool valid;
        size_t rowBytes;
        int bitsPerPixel;
    } cases[] = {
        {"rgba packed", BitmapLayout::rgba8(10, 2), true, 40, 32},
        {"argb padded", BitmapLayout::argb8(10, 2, 48), true, 48, 32},
        {"grey packed", BitmapLayout::grey8(13, 2), true, 13, 8},
        {"float rgba", BitmapLayout::rgbaFloat(3, 2), true, 48, 128},
        {"rows too short", BitmapLayout::rgba8(10, 2, 39), false, 0, 0},
        {"zero width", BitmapLayout::rgba8(0, 2), false, 0, 0},
        {"alpha without colour", [] { BitmapLayout l = BitmapLayout::grey8(4, 4); l.hasAlpha = true; return l; }(), false, 0, 0},
        {"12-bit samples", [] { BitmapLayout l = BitmapLayout::rgba8(4, 4); l.bitsPerSample = 12; return l; }(), false, 0, 0},
        {"float of 8 bits", [] { BitmapLayout l = BitmapLayout::rgba8(4, 4); l.bitmapFormat = kBitmapFormatFloatingPointSamples; return l; }(), false, 0, 0},
        {"rgb in 32 bits", [] { BitmapLayout l = BitmapLayout::rgba8(4, 4); l.samplesPerPixel = 3; l.hasAlpha = false; l.bitsPerPixel = 32; return l; }(), true, 16, 32},
        {"bits per pixel too small", [] { BitmapLayout l = BitmapLayout::rgba8(4, 4); l.bitsPerPixel = 24; return l; }(), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BitmapRef b = Bitmap::create(c.layout);
        ASSERT_EQ(bool(b), c.valid);
        // A refused layout gives a null reference, so its rowBytes and bitsPerPixel of 0 in the
        // table are never compared.
        if (!b) continue;
        EXPECT_EQ(b->bytesPerRow(), c.rowBytes);
        EXPECT_EQ(b->bitsPerPixel(), c.bitsPerPixel);
        EXPECT_TRUE(b->ownsMemory());
        EXPECT_EQ(b->bitmapData()[b->dataSize() - 1], 0);  // zero-filled to the last byte
    }
    // Two pixels need 8 bytes, so rows of 16 are padded. Alpha first together with colour that is
    // not premultiplied gives a format value of 3.
    BitmapRef argb = Bitmap::create(BitmapLayout::argb8(2, 2, 16, false));
    EXPECT_TRUE(argb->alphaFirst());
    EXPECT_FALSE(argb->premultiplied());
    EXPECT_EQ(argb->bitmapFormat(), 3u);
}

TEST(Bitmap, BorrowedMemoryKeepsItsOwnerAndPlanesFollowEachOther) {
    // 64 bytes are exactly the two rows of 32 that the layout below describes: 8 bytes of pixels
    // and 24 of padding in each.
    auto owner = std::make_shared<std::vector<uint8_t>>(64, 7);
    std::weak_ptr<std::vector<uint8_t>> weak = owner;
    BitmapRef view = Bitmap::wrap(owner->data(), BitmapLayout::rgba8(2, 2, 32), owner);
    // From here the view's reference alone keeps the vector alive; without it row(1) would read
    // freed memory.
    owner.reset();
    ASSERT_TRUE(view);
    EXPECT_FALSE(weak.expired());
    EXPECT_FALSE(view->ownsMemory());
    EXPECT_EQ(view->row(1)[0], 7);
    BitmapRef copy = view->copy();
    view.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(copy->ownsMemory());
    // Byte 31 is the last padding byte of the row, so the copy keeps the row length of 32 and does
    // not pack the rows to 8.
    EXPECT_EQ(copy->row(1)[31], 7);
    EXPECT_EQ(Bitmap::wrap(nullptr, BitmapLayout::rgba8(2, 2)), nullptr);

    BitmapLayout planar = BitmapLayout::rgba8(3, 2);
    planar.isPlanar = true;
    BitmapRef p = Bitmap::create(planar);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->numberOfPlanes(), 4);
    EXPECT_EQ(p->bytesPerRow(), 3u);
    // Each plane holds one byte a sample: 3 bytes a row, 2 rows, 6 bytes in all. Plane 2 therefore
    // starts at byte 12, and the four planes take 24.
    EXPECT_EQ(p->row(0, 2), p->bitmapData() + 2 * 3 * 2);
    EXPECT_EQ(p->dataSize(), 24u);
}

TEST(Image, PictureFilesAndQtImagesConvertBothWays) {
    QImage picture(3, 2, QImage::Format_ARGB32);
    picture.fill(qRgba(200, 100, 50, 255));
    picture.setPixel(2, 0, qRgba(0, 0, 0, 0));
    // PNG is lossless, so the colours can be compared exactly after the round trip.
    std::string path = tarvix_test::scratchDir() + "/picture.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(path)));

    ImageRef image = Image::fromFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), 3);
    ASSERT_EQ(image->representations().size(), 1u);
    BitmapRef bits = image->representations()[0].bitmap;
    EXPECT_EQ(std::vector<int>(bits->row(0), bits->row(0) + 4), (std::vector<int>{200, 100, 50, 255}));
    EXPECT_EQ(bits->row(0)[2 * 4 + 3], 0);  // top-right transparent (first row = top)
    EXPECT_EQ(Image::fromFile(path + ".missing"), nullptr);

    // Alpha-first, not premultiplied bitmaps come back to Qt premultiplied.
    BitmapRef argb = Bitmap::create(BitmapLayout::argb8(1, 1, 16, false));
    uint8_t* p = argb->bitmapData();
    p[0] = 128, p[1] = 255, p[2] = 0, p[3] = 64;
    QImage back = toQImage({argb, {}});
    EXPECT_EQ(back.constScanLine(0)[0], 128);
    // The bytes come back as R, G, B, A: red 255 * 128 / 255 = 128, and blue 64 * 128 / 255 = 32.
    EXPECT_EQ(back.constScanLine(0)[2], 32);
    EXPECT_EQ(back.constScanLine(0)[3], 128);
}
