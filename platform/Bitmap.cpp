/*
 * Builds and checks the pixel buffers that bitmaps sit on. The layout helpers only fill in a
 * description; create and wrap each pass a private copy of it through normalise, which rejects bad
 * values and fills in zero strides, before the private constructor runs. From then on the stored
 * layout has real row and pixel sizes, which the row and size arithmetic relies on. Failure is
 * reported as a null pointer, not an exception.
 */
#include "platform/Bitmap.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace plat {

BitmapLayout BitmapLayout::rgba8(int width, int height, size_t bytesPerRow) {
    BitmapLayout l;
    l.width = width;
    l.height = height;
    l.bytesPerRow = bytesPerRow;
    return l;
}

BitmapLayout BitmapLayout::argb8(int width, int height, size_t bytesPerRow, bool premultiplied) {
    BitmapLayout l = rgba8(width, height, bytesPerRow);
    // Gives flags 1 when premultiplied and 1 | 2 = 3 when not.
    l.bitmapFormat = kBitmapFormatAlphaFirst | (premultiplied ? 0 : kBitmapFormatAlphaNonpremultiplied);
    return l;
}

BitmapLayout BitmapLayout::grey8(int width, int height, size_t bytesPerRow) {
    BitmapLayout l;
    l.width = width;
    l.height = height;
    l.samplesPerPixel = 1;
    l.hasAlpha = false;
    l.colorSpace = BitmapColorSpace::CalibratedWhite;
    l.bytesPerRow = bytesPerRow;
    return l;
}

BitmapLayout BitmapLayout::rgbaFloat(int width, int height, size_t bytesPerRow) {
    BitmapLayout l = rgba8(width, height, bytesPerRow);
    l.bitsPerSample = 32;
    l.bitmapFormat = kBitmapFormatFloatingPointSamples;
    return l;
}

// The layout is edited in place and may be left partly completed on failure, so callers pass a
// copy.
bool Bitmap::normalise(BitmapLayout& l, std::string* why) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return false;
    };
    if (l.width <= 0 || l.height <= 0) return fail("non-positive size");
    if (l.bitsPerSample != 8 && l.bitsPerSample != 16 && l.bitsPerSample != 32)
        return fail("bits per sample must be 8, 16 or 32");
    if (l.samplesPerPixel < 1 || l.samplesPerPixel > 5) return fail("samples per pixel out of range");
    if (l.hasAlpha && l.samplesPerPixel < 2) return fail("alpha needs a colour sample");
    if ((l.bitmapFormat & kBitmapFormatFloatingPointSamples) && l.bitsPerSample != 32)
        return fail("float samples must be 32 bits");
    // A planar pixel takes one sample in each plane: 8-bit RGBA needs 32 bits interleaved but 8
    // planar, so a 100-pixel row packs into 400 or 100 bytes.
    int packedBits = l.isPlanar ? l.bitsPerSample : l.bitsPerSample * l.samplesPerPixel;
    if (l.bitsPerPixel == 0) l.bitsPerPixel = packedBits;
    if (l.bitsPerPixel < packedBits) return fail("bits per pixel below the samples' size");
    if (l.bitsPerPixel % 8 != 0) return fail("bits per pixel not whole bytes");
    size_t packedRow = size_t(l.width) * size_t(l.bitsPerPixel / 8);
    if (l.bytesPerRow == 0) l.bytesPerRow = packedRow;
    if (l.bytesPerRow < packedRow) return fail("row bytes below the packed row");
    size_t planes = l.isPlanar ? size_t(l.samplesPerPixel) : 1;
    // Dividing the maximum, instead of multiplying the sizes, keeps this test itself from
    // overflowing.
    if (l.bytesPerRow > std::numeric_limits<size_t>::max() / size_t(l.height) / planes)
        return fail("bitmap too large");
    return true;
}

Bitmap::Bitmap(const BitmapLayout& layout, uint8_t* data, bool owned,
               std::shared_ptr<const void> keepAlive)
    : layout_(layout), data_(data), owned_(owned), keepAlive_(std::move(keepAlive)),
      sizeWidth_(layout.width), sizeHeight_(layout.height) {}

Bitmap::~Bitmap() {
    // Pairs with aligned_alloc in create; borrowed pixels are left to whatever keepAlive_ holds.
    if (owned_) std::free(data_);
}

std::shared_ptr<Bitmap> Bitmap::create(const BitmapLayout& layout) {
    BitmapLayout l = layout;
    if (!normalise(l)) return nullptr;
    size_t size = l.bytesPerRow * size_t(l.height) * size_t(l.isPlanar ? l.samplesPerPixel : 1);
    // aligned_alloc wants a multiple of the alignment: 1200 bytes become 1216.
    size_t rounded = (size + 63) & ~size_t(63);
    auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
    if (!data) return nullptr;
    std::memset(data, 0, rounded);
    return std::shared_ptr<Bitmap>(new Bitmap(l, data, true, {}));
}

std::shared_ptr<Bitmap> Bitmap::wrap(uint8_t* data, const BitmapLayout& layout,
                                     std::shared_ptr<const void> keepAlive) {
    BitmapLayout l = layout;
    // The length of the memory can't be checked here; it must cover every row of every plane.
    if (!data || !normalise(l)) return nullptr;
    return std::shared_ptr<Bitmap>(new Bitmap(l, data, false, std::move(keepAlive)));
}

std::shared_ptr<Bitmap> Bitmap::copy() const {
    auto result = create(layout_);
    if (!result) return nullptr;
    // The stored layout is already complete, so create keeps the same stride and one block copy
    // takes in row padding and all planes.
    std::memcpy(result->data_, data_, dataSize());
    result->setSize(sizeWidth_, sizeHeight_);
    return result;
}

}  // namespace plat
