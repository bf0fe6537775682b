/*
 * Draws images into newly allocated bitmaps with QPainter and then rearranges the bytes in place.
 * The scaling entry points all end in drawScaled, which leaves premultiplied R,G,B,A bytes in a
 * bitmap declared as alpha first; exactly one conversion must follow, unpremultiplyToARGB for the
 * EXImageTool methods or rotateToARGB for the exGet functions. Bitmap inputs are first wrapped in
 * an image so that they take the same path. Grey conversion reads a bitmap directly, and the badge
 * builder paints in a layout that needs no conversion.
 */
#include "Ostrel/EXImageTool.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "Ostrel/EXImageHelpers.h"
#include "platform/EXException.h"

using namespace plat;

namespace {

// Widening to size_t before multiplying keeps large widths from overflowing int. A width of 5
// needs 20 bytes and gets 32; a width of 4 needs exactly 16 and stays at 16.
size_t rowBytesFor(int width) { return (size_t(width) * 4 + 15) & ~size_t(15); }

// Draws `image` (its biggest representation at the image's size in points) into new memory of
// W x H premultiplied RGBA pixels, scaled by the operation and centred.  Returns the bitmap
// (alpha first, not premultiplied: the caller fixes the bytes) or null for an empty size.
BitmapRef drawScaled(const ImageRef& image, Size dst, int operation) {
    // A null image and an image without representations both end up as a null rep, so one check
    // covers them.
    const ImageRep* rep = image ? ex_biggestRepresentation(*image) : nullptr;
    if (!rep) EXException::raise("Could not find best representation");
    // The negated comparisons also reject NaN, and sizes below 1 that would truncate to zero
    // pixels.
    if (!(dst.width >= 1) || !(dst.height >= 1)) return nullptr;
    double w = image->width(), h = image->height(), W = dst.width, H = dst.height;
    if (!(w > 0) || !(h > 0)) return nullptr;
    double sx = W / w, sy = H / h;
    if (operation == EXImageTool::kFill || operation == EXImageTool::kFit) {
        // For a 200 x 100 image and a 100 x 100 destination, wider is true. Fill then takes H / h
        // = 1 and draws 200 x 100, losing 50 on each side; fit takes W / w = 0.5 and draws 100 x
        // 50, leaving 25 clear above and below.
        bool wider = w / h > W / H;
        double s = (operation == EXImageTool::kFill) == wider ? H / h : W / w;
        sx = sy = s;
    }
    // Only the pixel counts are truncated; the scale and the centring keep the fractional
    // destination size.
    int width = int(W), height = int(H);
    BitmapLayout layout = BitmapLayout::argb8(width, height, rowBytesFor(width), false);
    BitmapRef result = Bitmap::create(layout);
    if (!result) return nullptr;
    QImage source = toQImage(*rep);
    if (source.isNull()) return result;  // a representation we cannot draw leaves it transparent
    // A second view of the same memory in the default RGBA layout to draw into.
    QImage canvas(result->bitmapData(), width, height, qsizetype(result->bytesPerRow()),
                  QImage::Format_RGBA8888_Premultiplied);
    // The painter writes straight into the memory of result, so nothing has to be copied back, and
    // result must outlive the canvas.
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // Source mode makes the transparent fill overwrite the memory; with SourceOver a transparent
    // fill would change nothing.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(0, 0, width, height), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.scale(sx, sy);
    // The translation comes after the scale, so it is in source units and the pixel offset is
    // divided by the scale. In the fit example above, -(50 - 100) / 2 / 0.5 gives 50 source units,
    // which are 25 pixels.
    painter.translate(-(w * sx - W) / 2 / sx, -(h * sy - H) / 2 / sy);
    painter.drawImage(QRectF(0, 0, w, h), source);
    painter.end();
    return result;
}

// Premultiplied R,G,B,A bytes to A,R,G,B, colour divided by alpha (255 when alpha is 0),
// kept at 255 at most for bytes that were never properly premultiplied.
void unpremultiplyToARGB(Bitmap& b) {
    // Rows are a multiple of 16 bytes long, so the padding is made of whole 4-byte groups and one
    // straight walk stays aligned with the pixels.
    size_t count = b.dataSize() / 4;  // the whole memory, row padding included
    uint8_t* p = b.bitmapData();
    for (size_t i = 0; i < count; ++i, p += 4) {
        // All four bytes are read before any is written, because the result goes into the same
        // place. Red 64 with alpha 128 becomes 64 x 255 / 128 = 127.
        unsigned r = p[0], g = p[1], bl = p[2], a = p[3];
        unsigned d = a ? a : 255;
        p[0] = uint8_t(a);
        p[1] = uint8_t(std::min(255u, r * 255 / d));
        p[2] = uint8_t(std::min(255u, g * 255 / d));
        p[3] = uint8_t(std::min(255u, bl * 255 / d));
    }
}

// Saves alpha, then shifts from the last byte backwards so that no colour is overwritten before it
// is moved: 10, 20, 30, 40 becomes 40, 10, 20, 30.
void rotateToARGB(Bitmap& b) {
    size_t count = b.dataSize() / 4;
    uint8_t* p = b.bitmapData();
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint8_t a = p[3];
        p[3] = p[2], p[2] = p[1], p[1] = p[0], p[0] = a;
    }
}

}  // namespace

BitmapRef EXImageTool::repFromImage(const ImageRef& image, Size dstSize, int operation) {
    BitmapRef result = drawScaled(image, dstSize, operation);
    if (result) unpremultiplyToARGB(*result);
    return result;
}

BitmapRef EXImageTool::repFromImage(const ImageRef& image) {
    const ImageRep* rep = image ? ex_biggestRepresentation(*image) : nullptr;
    if (!rep) EXException::raise("Could not find best representation");
    Size dst{image->width(), image->height()};
    // A bitmap of 200 x 200 pixels in an image of 100 x 100 points gives 200 x 200, so no pixels
    // are lost to the size in points.
    if (rep->isBitmap()) dst = {double(rep->pixelsWide()), double(rep->pixelsHigh())};
    return repFromImage(image, dst, kStretch);
}

BitmapRef EXImageTool::repFromImage(const ImageRef& image, int maxSize) {
    const ImageRep* rep = image ? ex_biggestRepresentation(*image) : nullptr;
    if (!rep) EXException::raise("Could not find best representation");
    // The limit applies to the pixels of the biggest representation, not to the size in points.
    // With maxSize 1000, 4000 x 3000 becomes 1000 x 750. A very thin picture can drop below one
    // pixel on its short side, and the result is then null.
    double w = rep->pixelsWide(), h = rep->pixelsHigh(), m = maxSize;
    Size dst{w, h};
    if (w > m || h > m) {
        double big = std::max(w, h);
        dst = {w / big * m, h / big * m};
    }
    return repFromImage(image, dst, kStretch);
}

namespace {
// A null bitmap becomes a null image, which repFromImage answers with its exception.
ImageRef wrap(const BitmapRef& rep) {
    if (!rep) return nullptr;
    ImageRef image = Image::create(rep->pixelsWide(), rep->pixelsHigh());
    image->addRepresentation({rep, {}});
    return image;
}
}  // namespace

BitmapRef EXImageTool::repFromRep(const BitmapRef& rep) { return repFromImage(wrap(rep)); }
BitmapRef EXImageTool::repFromRep(const BitmapRef& rep, int maxSize) { return repFromImage(wrap(rep), maxSize); }
BitmapRef EXImageTool::repFromRep(const BitmapRef& rep, Size dstSize) { return repFromImage(wrap(rep), dstSize, kStretch); }

ImageRef EXImageTool::imageFromImage(const ImageRef& image, Size dstSize, int operation) {
    BitmapRef bitmap = repFromImage(image, dstSize, operation);
    if (!bitmap) return nullptr;
    ImageRef result = Image::create(dstSize.width, dstSize.height);
    result->addRepresentation({bitmap, {}});
    return result;
}

ImageRef EXImageTool::imageFromImage(const ImageRef& image, int maxSize) {
    BitmapRef bitmap = repFromImage(image, maxSize);
    return bitmap ? Image::withBitmap(bitmap) : nullptr;
}

BitmapRef EXImageTool::bwRepFromRep(const Bitmap& rep) {
    int width = rep.pixelsWide(), height = rep.pixelsHigh();
    // Float pixels are accepted only when premultiplied; 32-bit pixels are taken either way, and
    // their colours are used as stored.
    bool float128 = rep.bitsPerPixel() == 128 && rep.floatingPointSamples() && rep.premultiplied();
    if (rep.isPlanar() || (rep.bitsPerPixel() != 32 && !float128)) EXException::raise("Unsupported format");
    BitmapRef grey = Bitmap::create(BitmapLayout::grey8(width, height));
    if (!grey) return nullptr;
    // Skips a leading alpha sample so that s[0] is the first colour in both branches.
    int first = rep.hasAlpha() && rep.alphaFirst() ? 1 : 0;
    int step = rep.samplesPerPixel();
    // Rows can run on several threads without locking because each one writes only its own output
    // row.
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uint8_t* out = grey->row(y);
            if (!float128) {
                const uint8_t* s = rep.row(y) + first;
                // The weights add up to 100, so the result cannot exceed 255. Colours 200, 100, 50
                // give (6000 + 5900 + 550) / 100 = 124.
                for (int x = 0; x < width; ++x, s += 4)
                    out[x] = uint8_t((30u * s[0] + 59u * s[1] + 11u * s[2]) / 100u);
            } else {
                // Rows follow the bitmap's row bytes (not assumed packed).
                const float* s = reinterpret_cast<const float*>(rep.row(y)) + first;
                // The step counts floats, not bytes, and comes from the samples per pixel.
                for (int x = 0; x < width; ++x, s += step) {
                    float sum = 30 * s[0] + 59 * s[1] + 11 * s[2];
                    // Clamping precedes the cast because converting a double outside the range of
                    // uint8_t is undefined. Three samples of 0.5 give 127.5, stored as 127.
                    double v = std::clamp(double(sum) * 255.0 / 100.0, 0.0, 255.0);
                    out[x] = uint8_t(v);
                }
            }
        }
    });
    return grey;
}

ImageRef EXButtonBuilder::buttonWithImage(const ImageRef& image, const ImageRef& background, const ImageRef& foreground,
                                          double scale) {
    if (!image || !background || !foreground) return nullptr;
    const ImageRep *imageRep = ex_biggestRepresentation(*image), *backRep = ex_biggestRepresentation(*background),
                   *foreRep = ex_biggestRepresentation(*foreground);
    if (!imageRep || !backRep || !foreRep) return nullptr;
    scale = std::max(1.0, scale);
    const double height = background->height();
    const int pixelsWide = int(std::lround(background->width() * scale)), pixelsHigh = int(std::lround(height * scale));
    // This layout matches the canvas format, so the painted bytes are final.
    BitmapRef badge = Bitmap::create(BitmapLayout::rgba8(pixelsWide, pixelsHigh));
    if (!badge) return nullptr;
    QImage canvas(badge->bitmapData(), pixelsWide, pixelsHigh, qsizetype(badge->bytesPerRow()),
                  QImage::Format_RGBA8888_Premultiplied);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // From here on, positions and sizes are in points and the painter multiplies them by the
    // scale.
    painter.scale(scale, scale);
    // Positions are given with y up; Qt's y runs down from the top.
    auto draw = [&](const ImageRef& img, const ImageRep& rep, double x, double y) {
        // With a badge 40 high, an image 20 high at y = 5 has its top at 40 - 5 - 20 = 15.
        painter.drawImage(QRectF(x, height - y - img->height(), img->width(), img->height()), toQImage(rep));
    };
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    draw(background, *backRep, 0, 0);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(0.9);
    draw(image, *imageRep, (background->width() - image->width()) * 0.5, (background->height() - image->height()) * 0.5);
    painter.setOpacity(1.0);
    draw(foreground, *foreRep, 0, 0);
    painter.end();
    ImageRef result = Image::withBitmap(badge);
    // The size is set back to points: a 100 x 40 background at scale 2 has 200 x 80 pixels but
    // still measures 100 x 40.
    result->setSize(background->width(), background->height());
    return result;
}

// The result points at the image's own entry, so it must not be used after the image or its
// representations change.
const ImageRep* ex_biggestRepresentation(const Image& image) {
    const ImageRep* best = nullptr;
    // Starting at -1 lets a representation of zero pixels still win over having none.
    long long bestPixels = -1;
    for (const ImageRep& rep : image.representations()) {
        // The product is computed in long long, since 50000 x 50000 already exceeds int.
        long long pixels = (long long)rep.pixelsWide() * rep.pixelsHigh();
        if (pixels > bestPixels) best = &rep, bestPixels = pixels;
    }
    return best;
}

bool ex_isBitmap(const Image& image) {
    const ImageRep* rep = ex_biggestRepresentation(image);
    return rep && rep->isBitmap();
}

int ex_pixelsWide(const Image& image) {
    const ImageRep* rep = ex_biggestRepresentation(image);
    return rep ? rep->pixelsWide() : 0;
}

int ex_pixelsHigh(const Image& image) {
    const ImageRep* rep = ex_biggestRepresentation(image);
    return rep ? rep->pixelsHigh() : 0;
}

Size ex_pixelsSize(const Image& image) { return {double(ex_pixelsWide(image)), double(ex_pixelsHigh(image))}; }

BitmapRef exGetBitmapRepOfSize(const ImageRef& image, Size size, int operation) {
    BitmapRef result = drawScaled(image, size, operation);
    if (result) rotateToARGB(*result);
    return result;
}

BitmapRef exGetBitmapRep(const ImageRef& image) {
    // This check must come first, because the next line dereferences the image.
    if (!image || !ex_biggestRepresentation(*image)) EXException::raise("Could not find best representation");
    return exGetBitmapRepOfSize(image, ex_pixelsSize(*image), EXImageTool::kStretch);
}

FilterImage exGetCIImage(const ImageRef& image) { return ex_getCIImageByCopying(exGetBitmapRep(image), true); }
