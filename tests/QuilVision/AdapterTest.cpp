#include "QuilVision/QVImageAdapter.h"
#include "platform/Bitmap.h"
#include "platform/EXException.h"
#include "platform/PixelBuffer.h"

#include "TestSupport.h"
#include "VisionTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <vector>

namespace {

TEST(Adapter, SharingRules) {
    std::vector<uint8_t> memory(64 * 1024);
    std::iota(memory.begin(), memory.end(), 0);
    struct Case {
        const char* what;
        uint32_t width, bytesPerRow, bits, components;
        int type;  // -1: refused
    } cases[] = {
        {"grey, padded rows", 10, 16, 8, 1, CV_8UC1},
        {"grey, packed", 10, 10, 8, 1, CV_8UC1},
        {"grey, rows shorter than the width", 10, 8, 8, 1, -1},
        {"4 x 8 bits, packed", 10, 40, 8, 4, CV_8UC4},
        {"4 x 8 bits, padded", 10, 48, 8, 4, -1},
        {"float grey, packed", 10, 40, 32, 1, CV_32FC1},
        {"float grey, padded", 10, 48, 32, 1, -1},
        {"3 components", 10, 30, 8, 3, -1},
        {"16-bit grey", 10, 20, 16, 1, -1},
        {"float RGBA", 10, 160, 32, 4, -1},
    };
    for (const Case& c : cases) {
        QVImageAdapter adapter(memory.data(), c.width, 4, c.bytesPerRow, c.bits, c.components,
                               QVImageFormatUnsupported);
        cv::Mat header;
        if (c.type < 0) {
            expectRefused([&] { adapter.getSharedMat(&header); }, NSInvalidArgumentException, c.what);
            continue;
        }
        ASSERT_TRUE(adapter.getSharedMat(&header)) << c.what;
        EXPECT_EQ(header.type(), c.type) << c.what;
        EXPECT_EQ(header.cols, int(c.width)) << c.what;
        EXPECT_EQ(header.rows, 4) << c.what;
        EXPECT_EQ(header.step[0], c.bytesPerRow) << c.what;
        // The very same bytes: row 2 starts two row-steps in, and writes go through.
        EXPECT_EQ(header.ptr(2), memory.data() + 2 * c.bytesPerRow) << c.what;
        header.ptr(1)[0] = 0xEE;
        EXPECT_EQ(memory[c.bytesPerRow], 0xEE) << c.what;
    }
}

TEST(Adapter, SharingWithoutAHeaderOrMemory) {
    uint8_t pixel = 0;
    QVImageAdapter adapter(&pixel, 1, 1, 1, 8, 1, QVImageFormatGray8);
    expectRefused([&] { adapter.getSharedMat(nullptr); }, NSInvalidArgumentException, "null header");
    cv::Mat header;
    EXPECT_FALSE(QVImageAdapter(nullptr, 8, 8, 8, 8, 1, QVImageFormatGray8).getSharedMat(&header));
    EXPECT_TRUE(header.empty());
}

TEST(Adapter, FromBitmaps) {
    struct Case {
        const char* what;
        plat::BitmapLayout layout;
        QVImageAdapterFormat format;
        uint32_t bits, components;
        bool shares;
    } cases[] = {
        {"padded grey", plat::BitmapLayout::grey8(10, 4, 16), QVImageFormatGray8, 8, 1, true},
        {"RGBA", plat::BitmapLayout::rgba8(10, 4), QVImageFormatRGBA8, 8, 4, true},
        {"padded RGBA", plat::BitmapLayout::rgba8(10, 4, 48), QVImageFormatRGBA8, 8, 4, false},
        {"float RGBA", plat::BitmapLayout::rgbaFloat(10, 4), QVImageFormatRGBA8, 32, 4, false},
    };
    for (const Case& c : cases) {
        plat::BitmapRef bitmap = plat::Bitmap::create(c.layout);
        ASSERT_TRUE(bitmap) << c.what;
        QVImageAdapter adapter = QVImageAdapter::imageAdapterWithBitmapImageRep(*bitmap);
        EXPECT_EQ(adapter.imageData(), bitmap->bitmapData()) << c.what;
        EXPECT_EQ(adapter.width(), 10u) << c.what;
        EXPECT_EQ(adapter.height(), 4u) << c.what;
        EXPECT_EQ(adapter.bytesPerRow(), bitmap->bytesPerRow()) << c.what;
        EXPECT_EQ(adapter.format(), c.format) << c.what;
        EXPECT_EQ(adapter.bitsPerComponent(), c.bits) << c.what;
        EXPECT_EQ(adapter.componentsPerPixel(), c.components) << c.what;
        cv::Mat header;
        if (c.shares)
            EXPECT_TRUE(adapter.getSharedMat(&header)) << c.what;
        else
            expectRefused([&] { adapter.getSharedMat(&header); }, NSInvalidArgumentException, c.what);
    }

    // Three samples: described as unsupported without complaint, refused when shared.
    plat::BitmapLayout rgb = plat::BitmapLayout::rgba8(10, 4);
    rgb.samplesPerPixel = 3;
    rgb.hasAlpha = false;
    plat::BitmapRef rgbBitmap = plat::Bitmap::create(rgb);
    QVImageAdapter rgbAdapter = QVImageAdapter::imageAdapterWithBitmapImageRep(*rgbBitmap);
    EXPECT_EQ(rgbAdapter.format(), QVImageFormatUnsupported);
    cv::Mat header;
    expectRefused([&] { rgbAdapter.getSharedMat(&header); }, NSInvalidArgumentException, "RGB");

    // Grey pixels padded to 16 bits are not packed grey: never shared as such.
    plat::BitmapLayout wideGrey = plat::BitmapLayout::grey8(10, 4);
    wideGrey.bitsPerPixel = 16;
    plat::BitmapRef wide = plat::Bitmap::create(wideGrey);
    QVImageAdapter wideAdapter = QVImageAdapter::imageAdapterWithBitmapImageRep(*wide);
    expectRefused([&] { wideAdapter.getSharedMat(&header); }, NSInvalidArgumentException, "16 bpp");
}

TEST(Adapter, BitmapSharedStraightNeedsPackedGrey) {
    plat::BitmapLayout floatGrey = plat::BitmapLayout::grey8(10, 4);
    floatGrey.bitsPerSample = 32;
    floatGrey.bitmapFormat = plat::kBitmapFormatFloatingPointSamples;
    struct Case {
        const char* what;
        plat::BitmapLayout layout;
        int type;  // -1: refused
    } cases[] = {
        {"packed grey", plat::BitmapLayout::grey8(10, 4), CV_8UC1},
        {"padded grey", plat::BitmapLayout::grey8(10, 4, 16), -1},
        {"float grey", floatGrey, CV_32FC1},
        {"RGBA", plat::BitmapLayout::rgba8(10, 4), -1},
    };
    for (const Case& c : cases) {
        plat::BitmapRef bitmap = plat::Bitmap::create(c.layout);
        ASSERT_TRUE(bitmap) << c.what;
        cv::Mat header;
        if (c.type < 0) {
            expectRefused([&] { ex_getSharedMat(*bitmap, &header); }, NSInvalidArgumentException, c.what);
            continue;
        }
        ASSERT_TRUE(ex_getSharedMat(*bitmap, &header)) << c.what;
        EXPECT_EQ(header.type(), c.type) << c.what;
        EXPECT_EQ(header.data, bitmap->bitmapData()) << c.what;
        EXPECT_EQ(header.size(), cv::Size(10, 4)) << c.what;
    }
    plat::BitmapRef grey = plat::Bitmap::create(plat::BitmapLayout::grey8(2, 2));
    expectRefused([&] { ex_getSharedMat(*grey, nullptr); }, NSInvalidArgumentException, "null header");
}

TEST(Adapter, PixelBuffersOfOtherFormatsAreRefused) {
    // Movie frames are ARGB; grey buffers are not colour: neither is an RGBA/BGRA buffer.
    for (uint32_t format : {plat::kPixelFormat32ARGB, plat::kPixelFormat8Grey}) {
        plat::PixelBufferRef buffer = plat::PixelBuffer::create(16, 8, format);
        ASSERT_TRUE(buffer);
        expectRefused([&] { QVImageAdapter::imageAdapterWithPixelBuffer(*buffer); },
                      "Unsupported format", std::to_string(format));
    }
}

TEST(Adapter, WritesRawRowsWithPadding) {
    std::vector<uint8_t> memory(16 * 4);
    std::iota(memory.begin(), memory.end(), 1);
    QVImageAdapter adapter(memory.data(), 10, 4, 16, 8, 1, QVImageFormatGray8);
    const std::string path = tarvix_test::scratchDir() + "/grey.raw";
    ASSERT_TRUE(adapter.writeToRawFile(path));
    EXPECT_EQ(tarvix_test::readFile(path), std::vector<unsigned char>(memory.begin(), memory.end()));
    EXPECT_FALSE(adapter.writeToRawFile(tarvix_test::scratchDir() + "/missing/folder/grey.raw"));
    EXPECT_FALSE(adapter.isPlanar());
}

}  // namespace
