/*
 * Turns pixel buffers, bitmaps and OpenGL viewports into grey bitmaps, byte bitmaps or filter
 * images. The two GL functions take the same path: make the context current, size a bitmap from
 * the viewport, read the pixels into it, premultiply them in place and then reverse the rows where
 * wanted. Grey conversion and size reduction are handed to EXImageTool, and the colour temperature
 * lookup stands apart from the rest. Where a filter image is laid over existing memory, the bitmap
 * is passed along with it, because the image reads those bytes later.
 */
#include "Ostrel/EXImageHelpers.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <cstring>
#include <vector>

#include "Ostrel/EXImageTool.h"
#include "platform/EXException.h"
#include "platform/Log.h"

using namespace plat;

BitmapRef ex_luminanceFromPixelBuffer(const PixelBuffer& buffer) {
    if (buffer.pixelFormat() != kPixelFormat32ARGB) {
        log("PixelBuffer format not supported");
        return nullptr;
    }
    // A borrowed view of the buffer's memory: no copy of the colour pixels.
    BitmapRef argb = Bitmap::wrap(const_cast<uint8_t*>(buffer.baseAddress()),
                                  BitmapLayout::argb8(buffer.width(), buffer.height(), buffer.bytesPerRow()));
    if (!argb) return nullptr;
    return EXImageTool::bwRepFromRep(*argb);
}

namespace {

// Reads the viewport of the current context into `pixels` (4 bytes a pixel, rows packed,
// GL's bottom row first): RGBA bytes, or A,R,G,B bytes with `argb`.  Restores the pack
// alignment and read buffer it changes.
void readViewport(int width, int height, bool argb, uint8_t* pixels) {
    // The alignments start at GL's own default of 4, since a failed query leaves its variable
    // untouched and the value is written back at the end.
    GLint packAlignment = 4, unpackAlignment = 4, readBuffer = 0, framebuffer = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    glGetIntegerv(GL_READ_BUFFER, &readBuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &framebuffer);
    // An offscreen buffer is read from its colour attachment, a window-system one from the
    // front buffer.
    glReadBuffer(framebuffer ? GL_COLOR_ATTACHMENT0 : GL_FRONT);
    // Alignment 1 keeps rows packed whatever the caller had set. With an alignment of 8, a row of
    // 3 pixels (12 bytes) would be padded to 16 and the read would run past the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The packed type puts blue in the highest byte of a 32-bit integer and alpha in the lowest. A
    // little-endian machine stores the lowest byte first, so memory holds A,R,G,B.
    if (argb)
        glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, pixels);
    else
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    glReadBuffer(GLenum(readBuffer));
}

// c = floor(alpha x c / 255) for the three colour bytes of every pixel; rows in parallel.
void premultiply(uint8_t* pixels, size_t count, int alphaIndex) {
    const size_t chunk = 1 << 16;  // pixels per job
    // The job count is rounded up so that the last, shorter chunk is included: 100000 pixels make
    // 2 jobs of 65536 and 34464 pixels. A count of 0 gives an empty range. Jobs touch separate
    // pixels, so no locking is needed.
    cv::parallel_for_(cv::Range(0, int((count + chunk - 1) / chunk)), [&](const cv::Range& jobs) {
        for (int job = jobs.start; job < jobs.end; ++job) {
            uint8_t* p = pixels + size_t(job) * chunk * 4;
            size_t n = std::min(chunk, count - size_t(job) * chunk);
            for (size_t i = 0; i < n; ++i, p += 4) {
                unsigned a = p[alphaIndex];
                // Full alpha would leave the colours as they are, so opaque pixels are skipped.
                // Otherwise alpha 128 turns 200 into 25600 / 255 = 100, and alpha 0 turns every
                // colour to 0.
                if (a == 255) continue;
                for (int c = 0; c < 4; ++c)
                    if (c != alphaIndex) p[c] = uint8_t(a * p[c] / 255);
            }
        }
    });
}

// Swaps row i with row height - 1 - i.
void flipRows(uint8_t* pixels, size_t rowBytes, int height) {
    std::vector<uint8_t> temp(rowBytes);
    // Stopping at half the height matters: going on would swap the rows back. With 5 rows, 0 and 4
    // then 1 and 3 change places, and row 2 stays.
    for (int i = 0; i < height / 2; ++i) {
        uint8_t* a = pixels + rowBytes * size_t(i);
        uint8_t* b = pixels + rowBytes * size_t(height - 1 - i);
        std::memcpy(temp.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, temp.data(), rowBytes);
    }
}

}  // namespace

BitmapRef ex_bitmapWithOpenGLContext(GLContext* context, bool flip, int format) {
    if (!context) return nullptr;
    if (format != 0 && format != 1) EXException::raise("Bitmap format not supported");
    // The scope has to outlive every GL call below, and its destructor also runs when an exception
    // leaves the function.
    GLScopedCurrent scope(*context);
    if (!scope.ok()) return nullptr;
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    int width = viewport[2], height = viewport[3];
    // Rows of exactly 4 x width bytes are requested because readViewport writes them without
    // padding.
    BitmapRef bitmap = Bitmap::create(format == 0 ? BitmapLayout::rgba8(width, height, size_t(width) * 4)
                                                  : BitmapLayout::argb8(width, height, size_t(width) * 4));
    if (!bitmap) return nullptr;
    if (!bitmap->bitmapData()) EXException::raise("Bitmap data not allocated");
    readViewport(width, height, format == 1, bitmap->bitmapData());
    // The index of the alpha byte follows the layout chosen above: 0 for A,R,G,B and 3 for
    // R,G,B,A. A wrong index would scale alpha and leave one colour unscaled.
    premultiply(bitmap->bitmapData(), size_t(width) * size_t(height), format == 1 ? 0 : 3);
    if (flip) flipRows(bitmap->bitmapData(), bitmap->bytesPerRow(), height);
    return bitmap;
}

FilterImage ex_imageFromGLContext(GLContext* context) {
    if (!context) return {};
    GLScopedCurrent scope(*context);
    if (!scope.ok()) return {};
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    int width = viewport[2], height = viewport[3];
    // Checked before the bitmap is created, so an empty viewport gets its own message and not the
    // allocation one.
    if (width <= 0 || height <= 0) EXException::raise("Invalid GL context (size = 0)");
    // Aligned memory (a bitmap's) lets the driver copy rows at full speed.
    BitmapRef bytes = Bitmap::create(BitmapLayout::argb8(width, height, size_t(width) * 4));
    if (!bytes) EXException::raise("Bitmap data not allocated");
    readViewport(width, height, true, bytes->bitmapData());
    premultiply(bytes->bitmapData(), size_t(width) * size_t(height), 0);
    flipRows(bytes->bitmapData(), size_t(width) * 4, height);
    // The last argument hands the bitmap over as owner of the memory, as the local reference ends
    // with this function.
    return FilterImage::fromMemory(bytes->bitmapData(), size_t(width) * 4, width, height, FilterPixelFormat::ARGB8, bytes);
}

FilterImage ex_getCIImageByCopying(const BitmapRef& bitmap, bool copy) {
    if (!bitmap) return {};
    if (bitmap->isPlanar() || bitmap->bitsPerPixel() != 32 || bitmap->bytesPerRow() % 16 != 0)
        EXException::raise("Bad NSBitmapImageRep format, cannot init  CIImage");
    // The smaller of the size in points and the pixel count is used, so the image never claims
    // more pixels than there are: 100 pixels at 50.7 points give 50, at 200 points they give 100.
    int width = std::min(int(bitmap->sizeWidth()), bitmap->pixelsWide());
    int height = std::min(int(bitmap->sizeHeight()), bitmap->pixelsHigh());
    if (copy)
        return FilterImage::fromCopy(bitmap->bitmapData(), bitmap->bytesPerRow(), width, height, FilterPixelFormat::ARGB8);
    return FilterImage::fromMemory(bitmap->bitmapData(), bitmap->bytesPerRow(), width, height,
                                   FilterPixelFormat::ARGB8, bitmap);
}

BitmapRef ex_bitmapImageRepWithMaxSize(const BitmapRef& bitmap, int maxSize) {
    return EXImageTool::repFromRep(bitmap, maxSize);
}

BitmapRef ex_grayBitmapImageRep(const Bitmap& bitmap) { return EXImageTool::bwRepFromRep(bitmap); }

Size ex_pixelsSize(const Bitmap& bitmap) { return {double(bitmap.pixelsWide()), double(bitmap.pixelsHigh())}; }

Rect ex_pixelsExtent(const Bitmap& bitmap) {
    return {0, 0, double(bitmap.pixelsWide()), double(bitmap.pixelsHigh())};
}

void ex_rgb_for_color_temperature(float kelvin, float* red, float* green, float* blue) {
    // Each row is a temperature followed by red, green and blue, in rising order of temperature,
    // which the search below depends on.
    static const float table[7][4] = {
        {1000, 1.0f, 0.0337f, 0.0f},    {2800, 1.0f, 0.4461f, 0.1054f}, {4600, 1.0f, 0.7494f, 0.5051f},
        {6500, 1.0f, 1.0f, 1.0f},       {7500, 0.8289f, 0.8527f, 1.0f}, {8700, 0.7172f, 0.7699f, 1.0f},
        {10000, 0.6268f, 0.7039f, 1.0f},
    };
    // Set only when the temperature is clamped to an end row; an interpolated colour goes straight
    // into `out`.
    const float* c = nullptr;
    float out[3] = {0, 0, 0};
    if (std::isnan(kelvin)) {
        // no colour
    } else if (kelvin < table[0][0]) {
        c = table[0];
    } else if (kelvin > table[6][0]) {
        c = table[6];
    } else {
        for (int k = 1; k < 7; ++k) {
            if (kelvin <= table[k][0]) {
                // f is the weight of the lower row. For 3700 the rows are 2800 and 4600, f = 900 /
                // 1800 = 0.5, and green becomes 0.7494 + 0.5 x (0.4461 - 0.7494) = 0.5978. At
                // exactly 1000 f is 1, which gives the first row.
                float f = (table[k][0] - kelvin) / (table[k][0] - table[k - 1][0]);
                for (int i = 0; i < 3; ++i) out[i] = table[k][i + 1] + f * (table[k - 1][i + 1] - table[k][i + 1]);
                break;
            }
        }
    }
    if (c)
        for (int i = 0; i < 3; ++i) out[i] = c[i + 1];
    // Each output may be null when the caller has no use for that component.
    if (red) *red = out[0];
    if (green) *green = out[1];
    if (blue) *blue = out[2];
}
