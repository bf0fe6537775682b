// A bitmap: pixels in memory with a described layout, in place of the platform's bitmap image
// representation.  The layout is fixed at creation; the pixel memory is either owned by the
// bitmap (zero-filled at creation) or borrowed from someone else who keeps it alive.
//
// Rows run from the top of the picture downwards: row 0 is the first row in memory.
// Interleaved layouts in use:
//   RGBA  (format 0):                 bytes R,G,B,A, premultiplied; the default layout.
//   ARGB  (kBitmapFormatAlphaFirst):  bytes A,R,G,B, premultiplied.
//   ARGB not premultiplied (kBitmapFormatAlphaFirst | kBitmapFormatAlphaNonpremultiplied).
//   Grey: one 8-bit sample, no alpha.
//   Float RGBA: four 32-bit floats (kBitmapFormatFloatingPointSamples).
// A planar bitmap keeps one plane per sample; the planes follow each other in one block,
// each bytesPerRow x height bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat {

// Bitmap format flags (bit values as stored by callers).
inline constexpr uint32_t kBitmapFormatAlphaFirst = 1;
inline constexpr uint32_t kBitmapFormatAlphaNonpremultiplied = 2;
inline constexpr uint32_t kBitmapFormatFloatingPointSamples = 4;

// The colour space a bitmap's samples are given in.
enum class BitmapColorSpace {
    CalibratedRGB,    // the default for colour bitmaps
    DeviceRGB,
    CalibratedWhite,  // grey, 0 = black
    DeviceWhite,
};

// Everything that describes a bitmap's memory.  Zero for bytesPerRow or bitsPerPixel means
// "packed": bitsPerPixel = bitsPerSample x samplesPerPixel (interleaved) or bitsPerSample
// (planar), bytesPerRow = ceil(width x bitsPerPixel / 8).
struct BitmapLayout {
    int width = 0;   // pixels wide
    int height = 0;  // pixels high
    int bitsPerSample = 8;
    int samplesPerPixel = 4;
    bool hasAlpha = true;
    bool isPlanar = false;
    BitmapColorSpace colorSpace = BitmapColorSpace::CalibratedRGB;
    uint32_t bitmapFormat = 0;  // kBitmapFormat* flags
    size_t bytesPerRow = 0;
    int bitsPerPixel = 0;

    // The common layouts.
    static BitmapLayout rgba8(int width, int height, size_t bytesPerRow = 0);
    static BitmapLayout argb8(int width, int height, size_t bytesPerRow = 0,
                              bool premultiplied = true);
    static BitmapLayout grey8(int width, int height, size_t bytesPerRow = 0);
    static BitmapLayout rgbaFloat(int width, int height, size_t bytesPerRow = 0);
};

class Bitmap {
public:
    // A new bitmap owning zero-filled memory.  Returns null when the layout is invalid: a
    // non-positive size, bits per sample not 8, 16 or 32, no samples, more than 5 samples,
    // alpha without a second sample, row bytes below the packed size, bits per pixel below
    // bits per sample x samples (interleaved), or memory that cannot be allocated.
    static std::shared_ptr<Bitmap> create(const BitmapLayout& layout);

    // A bitmap over memory it does not own (no copy).  `keepAlive` (may be empty) is held for
    // the bitmap's life: give it the owner of the memory so it cannot go first.  Returns null
    // for a null pointer or an invalid layout (as create).
    static std::shared_ptr<Bitmap> wrap(uint8_t* data, const BitmapLayout& layout,
                                        std::shared_ptr<const void> keepAlive = {});

    ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // A deep copy (owned memory, same layout and size in points); null when out of memory.
    std::shared_ptr<Bitmap> copy() const;

    // --- set at construction, read anywhere
    int pixelsWide() const { return layout_.width; }
    int pixelsHigh() const { return layout_.height; }
    int bitsPerSample() const { return layout_.bitsPerSample; }
    int samplesPerPixel() const { return layout_.samplesPerPixel; }
    int bitsPerPixel() const { return layout_.bitsPerPixel; }
    size_t bytesPerRow() const { return layout_.bytesPerRow; }
    bool hasAlpha() const { return layout_.hasAlpha; }
    bool isPlanar() const { return layout_.isPlanar; }
    int numberOfPlanes() const { return layout_.isPlanar ? layout_.samplesPerPixel : 1; }
    uint32_t bitmapFormat() const { return layout_.bitmapFormat; }
    bool alphaFirst() const { return layout_.bitmapFormat & kBitmapFormatAlphaFirst; }
    bool premultiplied() const {
        return layout_.hasAlpha && !(layout_.bitmapFormat & kBitmapFormatAlphaNonpremultiplied);
    }
    bool floatingPointSamples() const {
        return layout_.bitmapFormat & kBitmapFormatFloatingPointSamples;
    }
    BitmapColorSpace colorSpace() const { return layout_.colorSpace; }
    const BitmapLayout& layout() const { return layout_; }
    bool ownsMemory() const { return owned_; }
    // Bytes of pixel memory: bytesPerRow x height x planes.
    size_t dataSize() const { return layout_.bytesPerRow * size_t(layout_.height) * size_t(numberOfPlanes()); }

    // The first byte of the first row (of the first plane).
    uint8_t* bitmapData() { return data_; }
    const uint8_t* bitmapData() const { return data_; }
    uint8_t* row(int y, int plane = 0) { return data_ + rowOffset(y, plane); }
    const uint8_t* row(int y, int plane = 0) const { return data_ + rowOffset(y, plane); }

    // --- one thread at a time (the pixels and the size in points)
    // The size in points (the pixel size unless set otherwise); used where a picture is
    // drawn or wrapped at its nominal size.
    double sizeWidth() const { return sizeWidth_; }
    double sizeHeight() const { return sizeHeight_; }
    void setSize(double width, double height) { sizeWidth_ = width; sizeHeight_ = height; }

    // Checks and completes a layout (fills packed row bytes and bits per pixel).  Returns
    // false with the reason in *why (when given) if the layout is invalid.
    static bool normalise(BitmapLayout& layout, std::string* why = nullptr);

private:
    Bitmap(const BitmapLayout& layout, uint8_t* data, bool owned,
           std::shared_ptr<const void> keepAlive);
    size_t rowOffset(int y, int plane) const {
        return layout_.bytesPerRow * (size_t(plane) * size_t(layout_.height) + size_t(y));
    }

    BitmapLayout layout_;
    uint8_t* data_;
    bool owned_;
    std::shared_ptr<const void> keepAlive_;
    double sizeWidth_;
    double sizeHeight_;
};

using BitmapRef = std::shared_ptr<Bitmap>;

}  // namespace plat
