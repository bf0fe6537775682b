/*
 * Turns bitmaps, pixel buffers and raw arrays into cv::Mat headers over the same memory. The
 * factory functions only record a layout; whether OpenCV can use it is decided later, in
 * getSharedMat, from the numbers and not from the format code. getSharedMat and the stricter
 * ex_getSharedMat each pick a matrix type from the layout, throwing when none fits, and then leave
 * the size and null checks to fillHeader, which reports failure by returning false. writeToRawFile
 * stands apart and dumps the described bytes to disk whatever their layout.
 */
#include "QuilVision/QVImageAdapter.h"

#include "platform/Bitmap.h"
#include "platform/EXException.h"
#include "platform/PixelBuffer.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

QVImageAdapter::QVImageAdapter(void* imageData, uint32_t width, uint32_t height,
                               uint32_t bytesPerRow, uint32_t bitsPerComponent,
                               uint32_t componentsPerPixel, QVImageAdapterFormat format)
    : imageData_(imageData), width_(width), height_(height), bytesPerRow_(bytesPerRow),
      bitsPerComponent_(bitsPerComponent), componentsPerPixel_(componentsPerPixel),
      format_(format) {}

QVImageAdapter QVImageAdapter::imageAdapterWithData(void* imageData, uint32_t width,
                                                    uint32_t height, uint32_t bytesPerRow,
                                                    uint32_t bitsPerComponent,
                                                    uint32_t componentsPerPixel,
                                                    QVImageAdapterFormat format) {
    return QVImageAdapter(imageData, width, height, bytesPerRow, bitsPerComponent,
                          componentsPerPixel, format);
}

QVImageAdapter QVImageAdapter::imageAdapterWithBitmapImageRep(plat::Bitmap& bitmap) {
    const uint32_t samples = uint32_t(bitmap.samplesPerPixel());
    const uint32_t bits = uint32_t(bitmap.bitsPerSample());
    uint32_t components = samples;
    // The test on bits keeps the division below from dividing by zero. A grey sample of 8 bits
    // stored in 16-bit pixels gives 16 / 8 = 2 components, which matches no case in getSharedMat
    // and is refused there.
    if (!bitmap.isPlanar() && bits > 0 && uint32_t(bitmap.bitsPerPixel()) != samples * bits)
        components = uint32_t(bitmap.bitsPerPixel()) / bits;
    QVImageAdapterFormat format = samples == 1   ? QVImageFormatGray8
                                  : samples == 4 ? QVImageFormatRGBA8
                                                 : QVImageFormatUnsupported;
    return imageAdapterWithData(bitmap.bitmapData(), uint32_t(bitmap.pixelsWide()),
                                uint32_t(bitmap.pixelsHigh()), uint32_t(bitmap.bytesPerRow()),
                                bits, components, format);
}

QVImageAdapter QVImageAdapter::imageAdapterWithPixelBuffer(plat::PixelBuffer& buffer) {
    QVImageAdapterFormat format;
    switch (buffer.pixelFormat()) {
    case kQVPixelFormatRGBA: format = QVImageFormatRGBA8; break;
    case kQVPixelFormatBGRA: format = QVImageFormatBGRA8; break;
    // The raise throws, so format is set whenever the return below is reached.
    default: EXException::raise("Unsupported format");
    }
    return imageAdapterWithData(buffer.baseAddress(), uint32_t(buffer.width()),
                                uint32_t(buffer.height()), uint32_t(buffer.bytesPerRow()), 8, 4,
                                format);
}

namespace {

// Fills *header over data; false when the size does not fit OpenCV's ints or there is no
// memory behind a non-empty size.
bool fillHeader(cv::Mat* header, void* data, uint64_t width, uint64_t height, uint64_t bytesPerRow,
                int type) {
    // Must come before the casts to int: a width of 3000000000 fits uint32_t but would turn
    // negative as an int.
    if (width > uint64_t(INT_MAX) || height > uint64_t(INT_MAX)) return false;
    // An empty size succeeds even with null data; the header then keeps its type but points at no
    // pixels.
    if (width == 0 || height == 0) {
        *header = cv::Mat(int(height), int(width), type);
        return true;
    }
    if (!data) return false;
    *header = cv::Mat(int(height), int(width), type, data, size_t(bytesPerRow));
    return true;
}

}  // namespace

bool QVImageAdapter::getSharedMat(cv::Mat* header) const {
    if (!header) EXException::raise(NSInvalidArgumentException);
    // Computed in 64 bits because a width of 2^30 times 4 would wrap to 0 in 32 bits and could
    // match a row size of 0.
    const uint64_t packed4 = uint64_t(width_) * 4;
    int type;
    // Only 8-bit grey may have padded rows: width 5 with 8 bytes per row is accepted, and the step
    // of 8 skips the 3 spare bytes.
    if (componentsPerPixel_ == 1 && bitsPerComponent_ == 8 && bytesPerRow_ >= width_)
        type = CV_8UC1;
    else if (componentsPerPixel_ == 4 && bitsPerComponent_ == 8 && bytesPerRow_ == packed4)
        type = CV_8UC4;
    else if (componentsPerPixel_ == 1 && bitsPerComponent_ == 32 && bytesPerRow_ == packed4)
        type = CV_32FC1;
    else
        EXException::raise(NSInvalidArgumentException);
    return fillHeader(header, imageData_, width_, height_, bytesPerRow_, type);
}

bool QVImageAdapter::writeToRawFile(const std::string& path) const {
    namespace fs = std::filesystem;
    const size_t size = size_t(height_) * size_t(bytesPerRow_);
    if (size > 0 && !imageData_) return false;
    // The temporary file sits beside the target so that the rename stays within one file system;
    // the process id keeps separate processes from sharing it.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) return false;
    bool ok = size == 0 || std::fwrite(imageData_, 1, size, file) == size;
    // The call stands left of && so that flush and close run even after a failed write. Buffered
    // data may fail to reach the disk only here, so both results count before the rename.
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    std::error_code error;
    if (ok) fs::rename(temp, path, error);
    if (!ok || error) {
        // Reuses error, which is harmless because false is returned whether or not the removal
        // works.
        fs::remove(temp, error);
        return false;
    }
    return true;
}

bool ex_getSharedMat(plat::Bitmap& bitmap, cv::Mat* header) {
    if (!header) EXException::raise(NSInvalidArgumentException);
    const uint64_t width = uint64_t(bitmap.pixelsWide());
    const uint64_t rowBytes = bitmap.bytesPerRow();
    int type;
    // Tests the bits of the whole pixel, so a grey sample with padding bits is refused. Width 5
    // with 8 bytes per row, accepted by the adapter, throws here.
    if (bitmap.samplesPerPixel() == 1 && bitmap.bitsPerPixel() == 8 && rowBytes == width)
        type = CV_8UC1;
    else if (bitmap.samplesPerPixel() == 1 && bitmap.bitsPerPixel() == 32 && rowBytes == 4 * width)
        type = CV_32FC1;
    else
        EXException::raise(NSInvalidArgumentException);
    return fillHeader(header, bitmap.bitmapData(), width, uint64_t(bitmap.pixelsHigh()), rowBytes,
                      type);
}
