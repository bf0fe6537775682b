// A description of pixel memory that belongs to someone else (a bitmap, a pixel buffer, a
// caller's array), lent to OpenCV as a cv::Mat header without copying.
//
// Ownership: the adapter owns nothing and copies nothing.  The caller keeps the memory alive,
// and unchanged in size, while the adapter or any header shared from it is in use.  Rows run
// top-down: row 0 is the first row in memory.
//
// Immutable after construction: safe to read from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace plat {
class Bitmap;
class PixelBuffer;
}  // namespace plat

// A code naming the layout; informative only (sharing decides from the component count, the
// bits per component, the width and the row bytes).
enum QVImageAdapterFormat : int32_t {
    QVImageFormatGray8 = 64,       // one 8-bit grey component
    QVImageFormatRGBA8 = 128,      // four 8-bit components, RGBA order
    QVImageFormatBGRA8 = 129,      // four 8-bit components, BGRA order
    QVImageFormatGrayFloat = 256,  // one 32-bit float grey component
    QVImageFormatRGBAFloat = 257,  // four 32-bit float components, RGBA order
    QVImageFormatUnsupported = 1024,
};

// Pixel-buffer format codes accepted by imageAdapterWithPixelBuffer (four-character codes).
inline constexpr uint32_t kQVPixelFormatRGBA = 0x52474241;  // 'RGBA'
inline constexpr uint32_t kQVPixelFormatBGRA = 0x42475241;  // 'BGRA'

class QVImageAdapter {
public:
    // Stores the seven values unchanged; checks nothing.
    QVImageAdapter(void* imageData, uint32_t width, uint32_t height, uint32_t bytesPerRow,
                   uint32_t bitsPerComponent, uint32_t componentsPerPixel,
                   QVImageAdapterFormat format);
    static QVImageAdapter imageAdapterWithData(void* imageData, uint32_t width, uint32_t height,
                                               uint32_t bytesPerRow, uint32_t bitsPerComponent,
                                               uint32_t componentsPerPixel,
                                               QVImageAdapterFormat format);

    // Describes a bitmap: 1 sample gives QVImageFormatGray8, 4 samples QVImageFormatRGBA8,
    // anything else QVImageFormatUnsupported.  Refuses nothing: a layout that cannot be shared
    // is refused by getSharedMat.  A bitmap whose pixels carry padding bits (bits per pixel
    // above samples x bits per sample) is described with as many components as fill a pixel,
    // so that it is never shared as if it were packed.
    static QVImageAdapter imageAdapterWithBitmapImageRep(plat::Bitmap& bitmap);

    // Describes a pixel buffer of 8-bit RGBA or BGRA pixels (kQVPixelFormatRGBA/BGRA).  Any other
    // pixel format (the ARGB frames of movies included) throws EXException named
    // "Unsupported format" with an empty reason.  The buffer is not locked.
    static QVImageAdapter imageAdapterWithPixelBuffer(plat::PixelBuffer& buffer);

    // --- set at construction, read anywhere
    void* imageData() const { return imageData_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t componentsPerPixel() const { return componentsPerPixel_; }
    uint32_t bitsPerComponent() const { return bitsPerComponent_; }
    QVImageAdapterFormat format() const { return format_; }
    bool isPlanar() const { return false; }

    // Fills *header with a cv::Mat over the adapter's memory (no copy; step = bytesPerRow):
    //   1 component of 8 bits, any row bytes not below the width:  CV_8UC1
    //   4 components of 8 bits, row bytes exactly 4 x width:       CV_8UC4 (channel order as
    //                                                              the memory holds it)
    //   1 component of 32 bits, row bytes exactly 4 x width:       CV_32FC1
    // Any other layout, and a null header, throw EXException NSInvalidArgumentException with an
    // empty reason.  Returns false (header untouched) when no header can describe the memory:
    // no pixel memory behind a non-empty size, or a size beyond OpenCV's int range.
    bool getSharedMat(cv::Mat* header) const;

    // Writes height x bytesPerRow bytes from imageData, as they are (padding included, no
    // header), to path (through a temporary file that is renamed over it).  Returns false when
    // the file could not be written; an earlier file at path is then left as it was.
    bool writeToRawFile(const std::string& path) const;

private:
    void* imageData_;
    uint32_t width_;
    uint32_t height_;
    uint32_t bytesPerRow_;
    uint32_t bitsPerComponent_;
    uint32_t componentsPerPixel_;
    QVImageAdapterFormat format_;
};

// Shares a bitmap straight as a cv::Mat, with stricter rules than the adapter: one 8-bit
// sample with packed rows (row bytes = width exactly) gives CV_8UC1; one 32-bit sample with
// row bytes = 4 x width gives CV_32FC1.  Anything else (colour, padded rows, 16-bit samples)
// and a null header throw EXException NSInvalidArgumentException with an empty reason.
// Returns false (header untouched) only when the size is beyond OpenCV's int range.
bool ex_getSharedMat(plat::Bitmap& bitmap, cv::Mat* header);
