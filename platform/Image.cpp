#include "platform/Image.h"
#include "platform/LocalFile.h"
#include "platform/PixelBuffer.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

#include <cstring>

#include "platform/FilterImageContext.h"

namespace plat {

int ImageRep::pixelsWide() const {
    if (bitmap) return bitmap->pixelsWide();
    Rect e = filterImage.extent();
    return (e.isEmpty() || e.isInfinite()) ? 0 : int(e.integral().width);
}

int ImageRep::pixelsHigh() const {
    if (bitmap) return bitmap->pixelsHigh();
    Rect e = filterImage.extent();
    return (e.isEmpty() || e.isInfinite()) ? 0 : int(e.integral().height);
}

std::shared_ptr<Image> Image::create(double width, double height) {
    return std::shared_ptr<Image>(new Image(width, height));
}

std::shared_ptr<Image> Image::withBitmap(BitmapRef bitmap) {
    if (!bitmap) return nullptr;
    auto image = create(bitmap->sizeWidth(), bitmap->sizeHeight());
    image->addRepresentation({std::move(bitmap), {}});
    return image;
}

std::shared_ptr<Image> Image::fromFile(const std::string& path) {
    QImage picture = imageFromLocalFile(path);
    return picture.isNull() ? nullptr : withBitmap(bitmapFromQImage(std::move(picture)));
}

QByteArray imageFormatOfLocalFile(const std::string& path) {
    QByteArray head = localFileHead(path, 4096);
    if (head.isEmpty()) return {};
    QBuffer buffer(&head);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader::imageFormat(&buffer);
}

QImage imageFromLocalFile(const std::string& path, std::string* why) { return imageFromLocalFile(path, QSize(), why); }

QImage imageFromLocalFile(const std::string& path, const QSize& fitIn, std::string* why) {
    QByteArray bytes;
    if (!readLocalFile(path, kMaxPictureFileBytes, &bytes, why)) return {};
    // The content decides the format; the name's extension is a hint for a format that has no
    // mark of its own.
    return imageFromData(bytes, QFileInfo(QString::fromStdString(path)).suffix().toLower().toLatin1(), fitIn, {}, why);
}

QImage imageFromData(const QByteArray& bytes, const QByteArray& formatHint, const QSize& fitIn,
                     const DeclaredPictureCheck& admit, std::string* why) {
    auto refuse = [&](std::string text) {
        if (why) *why = std::move(text);
        return QImage();
    };
    QByteArray data = bytes;  // (shares the bytes: QBuffer wants a QByteArray it may point at)
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QByteArray format = QImageReader::imageFormat(&buffer);
    if (format.isEmpty()) format = formatHint;
    QImageReader reader(&buffer, format);
    // The size its header declares is judged before anything is decoded: a header may declare
    // any size whatever the file holds.  Formats that do not declare one are held to the same
    // bound by the reader's allocation limit.
    reader.setAllocationLimit(int(kMaxPicturePixels * 4 >> 20));
    const QSize declared = reader.size();
    if (declared.isValid()) {
        if (int64_t(declared.width()) * declared.height() > kMaxPicturePixels)
            return refuse("it is too large a picture (" + std::to_string(declared.width()) + " x " +
                          std::to_string(declared.height()) + " pixels; at most " +
                          std::to_string(kMaxPicturePixels >> 20) + " million are read)");
        std::string admitted;
        if (admit && !admit(declared, &admitted)) return refuse(std::move(admitted));
        // Decoded at the size shown by the format's own decoder where it can (a JPEG at a
        // fraction of its size, by its decoder's scaling), rather than whole and then made small.
        if (fitIn.isValid() && (declared.width() > fitIn.width() || declared.height() > fitIn.height()))
            reader.setScaledSize(declared.scaled(fitIn, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    } else if (admit) {
        return refuse("it is not a picture that declares its size");
    }
    QImage picture = reader.read();
    if (picture.isNull()) return refuse("it is not a picture that can be read (" + reader.errorString().toStdString() + ")");
    // A format that gave its size only by decoding it.
    if (fitIn.isValid() && (picture.width() > fitIn.width() || picture.height() > fitIn.height()))
        picture = picture.scaled(fitIn, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return picture;
}

BitmapRef bitmapFromQImage(const QImage& image) {
    if (image.isNull()) return nullptr;
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    BitmapRef bitmap = Bitmap::create(BitmapLayout::rgba8(rgba.width(), rgba.height()));
    if (!bitmap) return nullptr;
    size_t row = size_t(rgba.width()) * 4;
    for (int y = 0; y < rgba.height(); ++y) std::memcpy(bitmap->row(y), rgba.constScanLine(y), row);
    return bitmap;
}

BitmapRef bitmapFromQImage(QImage&& image) {
    if (image.isNull()) return nullptr;
    // (through the premultiplied ARGB format, which Qt makes straight from any other and turns
    // into this one in place: no third copy of the picture is made on the way)
    auto held = std::make_shared<QImage>(std::move(image)
                                             .convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                             .convertToFormat(QImage::Format_RGBA8888_Premultiplied));
    if (held->isNull()) return nullptr;
    uint8_t* pixels = held->bits();  // (held alone by the bitmap: no copy is made)
    return Bitmap::wrap(pixels, BitmapLayout::rgba8(held->width(), held->height(), size_t(held->bytesPerLine())), held);
}

namespace {

QImage fromBitmap(const Bitmap& b) {
    if (b.bitsPerSample() != 8 || b.isPlanar() || b.floatingPointSamples()) return {};
    int w = b.pixelsWide(), h = b.pixelsHigh(), spp = b.samplesPerPixel();
    int step = b.bitsPerPixel() / 8;
    QImage out(w, h, QImage::Format_RGBA8888_Premultiplied);
    if (out.isNull()) return {};
    bool alpha = b.hasAlpha() && spp == 4;
    if (!(spp == 1 || spp == 3 || spp == 4)) return {};
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = b.row(y);
        uint8_t* d = out.scanLine(y);
        for (int x = 0; x < w; ++x, s += step, d += 4) {
            uint8_t r, g, bl, a = 255;
            if (spp == 1) {
                r = g = bl = s[0];
            } else if (alpha && b.alphaFirst()) {
                a = s[0], r = s[1], g = s[2], bl = s[3];
            } else {
                r = s[0], g = s[1], bl = s[2];
                if (alpha) a = s[3];
            }
            if (alpha && !b.premultiplied()) {
                r = uint8_t(r * a / 255), g = uint8_t(g * a / 255), bl = uint8_t(bl * a / 255);
            }
            d[0] = r, d[1] = g, d[2] = bl, d[3] = a;
        }
    }
    return out;
}

}  // namespace

QImage toQImage(const PixelBuffer* buffer) {
    if (!buffer || buffer->pixelFormat() != kPixelFormat32ARGB)
        return {};
    const int w = buffer->width(), h = buffer->height();
    QImage out(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = buffer->row(y);
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x, src += 4)
            dst[x] = qRgb(src[1], src[2], src[3]);
    }
    return out;
}

QImage toQImage(const ImageRep& rep) {
    if (rep.bitmap) return fromBitmap(*rep.bitmap);
    Rect e = rep.filterImage.extent();
    if (e.isEmpty() || e.isInfinite()) return {};
    Rect r = e.integral();
    QImage out(int(r.width), int(r.height), QImage::Format_RGBA8888_Premultiplied);
    if (out.isNull()) return {};
    FilterContext().render(rep.filterImage, r, out.bits(), size_t(out.bytesPerLine()), FilterPixelFormat::RGBA8);
    return out;
}

}  // namespace plat
