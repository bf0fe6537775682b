// An image: a size in points and a list of representations (bitmaps or filter images), in
// place of the platform's image class; plus the conversions to and from QImage at the Qt
// boundary.
//
// Threads: an image is used from one thread at a time; representations are shared, never
// copied.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"

namespace plat {

// One representation: exactly one of bitmap and filterImage is set.
struct ImageRep {
    BitmapRef bitmap;
    FilterImage filterImage;

    bool isBitmap() const { return bool(bitmap); }
    // Pixels of a bitmap, or of the filter image's integral extent (0 when infinite or nil).
    int pixelsWide() const;
    int pixelsHigh() const;
};

class Image {
public:
    // An image of `width` x `height` points without representations.
    static std::shared_ptr<Image> create(double width, double height);
    // An image of the bitmap's size (in points) holding the bitmap.
    static std::shared_ptr<Image> withBitmap(BitmapRef bitmap);
    // The picture file at `path` (any format Qt reads: PNG, JPEG, ...) as an image of its
    // pixel size holding one bitmap (bitmapFromQImage); null when it cannot be read.
    static std::shared_ptr<Image> fromFile(const std::string& path);

    // --- one thread at a time
    double width() const { return width_; }
    double height() const { return height_; }
    void setSize(double width, double height) { width_ = width, height_ = height; }
    const std::vector<ImageRep>& representations() const { return reps_; }
    void addRepresentation(ImageRep rep) { reps_.push_back(std::move(rep)); }
    void removeRepresentations() { reps_.clear(); }

private:
    Image(double width, double height) : width_(width), height_(height) {}
    double width_, height_;
    std::vector<ImageRep> reps_;
};

using ImageRef = std::shared_ptr<Image>;

// A copy of a representation's pixels as a premultiplied QImage (rows top-down).  Bitmaps of 8
// bits per sample with 1 (grey), 3 (RGB) or 4 samples (alpha first or last, premultiplied or
// not) convert; anything else, and an infinite or nil filter image, gives a null QImage.
QImage toQImage(const ImageRep& rep);

// A copy of a pixel buffer of format 32 (bytes A,R,G,B, rows top-down) as an opaque QImage
// (Format_RGB32); a null QImage for a null buffer or another format.
QImage toQImage(const class PixelBuffer* buffer);

// The picture file at `path` (PNG, JPEG, ...; read as LocalFile.h reads: a regular file of at
// most kMaxPictureFileBytes, of at most kMaxPicturePixels by the size its header declares); a
// null QImage with why not in *why when it cannot be read ("it is too large a picture (100000
// x 100000 pixels; ...)").
inline constexpr size_t kMaxPictureFileBytes = size_t(256) << 20;
inline constexpr int64_t kMaxPicturePixels = int64_t(64) << 20;  // 8192 x 8192; 256 MB decoded
QImage imageFromLocalFile(const std::string& path, std::string* why = nullptr);
// The same, decoded no larger than `fitIn` (in proportion, never enlarged): for a picture shown
// small, which then costs the memory of the small picture, not of the whole one.
QImage imageFromLocalFile(const std::string& path, const QSize& fitIn, std::string* why = nullptr);
// The picture in `bytes`, read as a picture file is (its first bytes tell its format, else
// `format`; at most kMaxPicturePixels by the size its header declares, decoded no larger than a
// valid `fitIn`).  `admit`, when given, is asked with the size the header declares before
// anything is decoded (it may refuse, with why in *why, or throw), and a picture whose header
// declares no size is then not read: a reader that charges what a picture will take knows it
// before the picture is made.  A null QImage, with why not in *why, when it cannot be read.
using DeclaredPictureCheck = std::function<bool(QSize declared, std::string* why)>;
QImage imageFromData(const QByteArray& bytes, const QByteArray& format = {}, const QSize& fitIn = QSize(),
                     const DeclaredPictureCheck& admit = {}, std::string* why = nullptr);
// The picture format of the file at `path` told from its first bytes ("png", "jpeg", ...);
// empty when it is no picture, or no regular file.
QByteArray imageFormatOfLocalFile(const std::string& path);

// A copy of a QImage as a bitmap in the default layout (R,G,B,A premultiplied, rows packed);
// null for a null image.
BitmapRef bitmapFromQImage(const QImage& image);
// The same for an image given up by the caller: converted in place where Qt can, and its
// memory kept by the bitmap rather than copied, so the picture is held once.
BitmapRef bitmapFromQImage(QImage&& image);

}  // namespace plat
