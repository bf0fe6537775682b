/*
 * Builds filter chains on images and renders them into memory where actual pixel values are
 * needed. Sampling reduces its question to the one pixel at (0, 0) and renders that as four
 * floats. The baking functions first pass the extent through bakeArea, which refuses infinite and
 * empty areas before memory is allocated, and then render the whole area once. The JPEG and TIFF
 * writers share ex_writeAsImageFile, which converts to a QImage and replaces the target file only
 * after a complete write.
 */
#include "Ostrel/EXImageHelpersFilter.h"

#include <QImageWriter>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Ostrel/EXImageHelpers.h"
#include "Ostrel/EXImageTool.h"
#include "platform/EXException.h"
#include "platform/FilterImageContext.h"

using namespace plat;

void ex_setInputImage(Filter& filter, const FilterImage& image) { filter.setValue(kCIInputImageKey, image); }

FilterImage ex_inputImage(const Filter& filter) {
    const FilterValue& v = filter.value(kCIInputImageKey);
    // The value is a variant, so its type is tested first: std::get would throw for an input that
    // holds something else. An empty image is returned in that case.
    return std::holds_alternative<FilterImage>(v) ? std::get<FilterImage>(v) : FilterImage();
}

FilterImage ex_outputImage(const Filter& filter) { return filter.outputImage(); }

FilterImage ex_imageWithStandardExtent(const FilterImage& image) {
    Rect e = image.extent();
    if (e.isNull() || (e.x == 0 && e.y == 0)) return image;
    return image.transformed(AffineTransform::translation(-e.x, -e.y));
}

// Maps (x, y) to (-y, x). An image of 4 x 3 at the origin then covers x from -3 to 0 and y from 0
// to 4, so its extent no longer starts at (0, 0); ex_imageWithStandardExtent moves it back.
FilterImage ex_imageByRotatingLeft(const FilterImage& image) { return image.transformed({0, 1, -1, 0, 0, 0}); }
// Maps (x, y) to (y, -x), so the same 4 x 3 image ends up below the x axis, with y from -4 to 0.
FilterImage ex_imageByRotatingRight(const FilterImage& image) { return image.transformed({0, -1, 1, 0, 0, 0}); }

FilterImage ex_imageByScalingToMaxSize(const FilterImage& image, float maxSize) {
    Rect e = image.extent();
    // The longer side decides: 400 x 200 with a maxSize of 100 is scaled by 0.25 to 100 x 50.
    double s = maxSize / std::max(e.width, e.height);
    return image.transformed(AffineTransform::scale(s, s));
}

FilterImage ex_imageByCroppingToIntegralInnerRect(const FilterImage& image) {
    Rect e = image.extent();
    double x = std::ceil(e.x), y = std::ceil(e.y);
    // The far edges are floored before the origin is subtracted. For x = 0.4 and width 10.3 the
    // crop runs from 1 to floor(10.7) = 10, a width of 9; flooring the width alone would give 10
    // and reach past the edge.
    return image.cropped({x, y, std::floor(e.x + e.width) - x, std::floor(e.y + e.height) - y});
}

std::string ex_extentString(const FilterImage& image) {
    Rect e = image.extent();
    char text[200];
    // The output is bounded by the array, so an extent with very long numbers is cut at 199
    // characters.
    std::snprintf(text, sizeof text, "(origin:%f,%f size:%fx%f)", e.x, e.y, e.width, e.height);
    return text;
}

FilterImage ex_imageWithSaturation(const FilterImage& image, float saturation) {
    return Filter::apply("CIColorControls", {{kCIInputImageKey, image}, {"inputSaturation", double(saturation)}});
}

FilterImage ex_imageWithExposureDelta(const FilterImage& image, float ev) {
    return Filter::apply("CIExposureAdjust", {{kCIInputImageKey, image}, {"inputEV", double(ev)}});
}

FilterImage ex_imageWithVignetting(const FilterImage& image, float v) {
    Rect e = image.extent();
    double cx = e.x + e.width / 2, cy = e.y + e.height / 2;
    // At v = 0 both gradient colours are white and the multiplication leaves the picture
    // unchanged; at v = 0.3 the outer colour is 0.7.
    float grey = 1 - v;
    // For an extent of 400 x 200 at the origin the centre is (200, 100) and the radius 1.75 x 200
    // = 350. The corners lie about 224 from the centre, so they get only part of the darkening.
    FilterImage gradient = Filter::apply("CIGaussianGradient", {{"inputCenter", FilterVector{cx, cy}},
                                                                 {kCIInputRadiusKey, 1.75 * std::max(cx, cy)},
                                                                 {"inputColor0", FilterColor{1, 1, 1, 1}},
                                                                 {"inputColor1", FilterColor{grey, grey, grey, 1}}});
    return Filter::apply("CIMultiplyCompositing", {{kCIInputImageKey, gradient}, {kCIInputBackgroundImageKey, image}});
}

FilterImage ex_blurredImageWithRadius(const FilterImage& image, float radius) {
    // Clamping repeats the edge pixels outwards. Without it the blur would mix in transparent
    // pixels from outside and fade the borders. The clamped image has no bounds, hence the crop at
    // the end.
    FilterImage clamped = Filter::apply("CIAffineClamp", {{kCIInputImageKey, image}});
    FilterImage blurred = Filter::apply("CIGaussianBlur", {{kCIInputImageKey, clamped}, {kCIInputRadiusKey, double(radius)}});
    return blurred.cropped(image.extent());
}

FilterImage ex_imageWithColorTemperature(const FilterImage& image, float kelvin) {
    float r, g, b;
    // A kelvin of 7500 looks up 5500, whose colour is reddish, and 6500 gives plain white. From
    // 12000 upwards the lookup is at or below 1000 and stays at the first table row.
    ex_rgb_for_color_temperature(float(6500.0 - (double(kelvin) - 6500.0)), &r, &g, &b);
    return ex_imageWithAdjustedWhite(image, {r, g, b, 1});
}

FilterImage ex_imageWithAdjustedWhite(const FilterImage& image, const FilterColor& white) {
    return Filter::apply("CIWhitePointAdjust", {{kCIInputImageKey, image}, {"inputColor", white}});
}

void ex_getColorComps(const FilterImage& image, float comps[4], Point point, float blurRadius) {
    // Cleared first, so that the early return below leaves defined values.
    for (int i = 0; i < 4; ++i) comps[i] = 0;
    Rect e = image.extent();
    if (e.isInfinite() || !e.containsPoint(point)) return;
    FilterImage sampled = blurRadius > 0 ? ex_blurredImageWithRadius(image, blurRadius) : image;
    // Moves the sampled point to the origin, so the unit square rendered next is the one that
    // starts at `point`, also when its coordinates are fractional.
    sampled = sampled.transformed(AffineTransform::translation(-point.x, -point.y));
    cv::Vec4f v;
    FilterContext().render(sampled, {0, 0, 1, 1}, &v, sizeof v, FilterPixelFormat::RGBAf);
    // Undoes premultiplication: red 0.2 at alpha 0.5 becomes 0.4. With alpha 0 there is nothing to
    // divide by and the values stay as rendered.
    if (v[3] > 0)
        for (int i = 0; i < 3; ++i) v[i] /= v[3];
    for (int i = 0; i < 4; ++i) comps[i] = v[i];
}

FilterColor ex_colorAtPoint(const FilterImage& image, Point point, float blurRadius) {
    float c[4];
    ex_getColorComps(image, c, point, blurRadius);
    return {c[0], c[1], c[2], c[3]};
}

namespace {
// Both area filters reduce the given extent to a single pixel, which is rendered here. Unlike
// ex_getColorComps, the components are returned without dividing colour by alpha.
void areaComps(const FilterImage& image, float comps[4], const char* filter) {
    for (int i = 0; i < 4; ++i) comps[i] = 0;
    Rect e = image.extent();
    if (e.isInfinite() || e.isEmpty()) return;
    FilterImage out = Filter::apply(filter, {{kCIInputImageKey, image}, {kCIInputExtentKey, FilterVector{e.x, e.y, e.width, e.height}}});
    cv::Vec4f v;
    FilterContext().render(out, {0, 0, 1, 1}, &v, sizeof v, FilterPixelFormat::RGBAf);
    for (int i = 0; i < 4; ++i) comps[i] = v[i];
}

// The integral extent, refused when it cannot be baked.
IRect bakeArea(const FilterImage& image) {
    Rect e = image.extent();
    // Tested before the conversion to integers, which an infinite extent could not survive.
    if (e.isInfinite()) EXException::raise(NSInvalidArgumentException);
    IRect r = toIRect(e.integral());
    if (r.isEmpty()) EXException::raise(NSInvalidArgumentException);
    return r;
}
}  // namespace

void ex_getMaximumColorComps(const FilterImage& image, float comps[4]) { areaComps(image, comps, "CIAreaMaximum"); }
void ex_getMinimumColorComps(const FilterImage& image, float comps[4]) { areaComps(image, comps, "CIAreaMinimum"); }

namespace {
// The integral extent rendered once into memory of `format`, with `rework` run over the
// samples before they are wrapped as an image.
template <typename Rework>
FilterImage bake(const FilterImage& image, FilterPixelFormat format, Rework rework) {
    IRect r = bakeArea(image);
    // Rows are packed without padding, and the buffer size below is rounded up to whole floats, so
    // it is never smaller than the bytes rendered.
    size_t rowBytes = size_t(r.width) * bytesPerPixel(format);
    // Floats keep their alignment: the bytes are allocated as floats.
    auto samples = std::make_shared<std::vector<float>>((rowBytes * size_t(r.height) + 3) / 4);
    FilterContext().render(image, r.toRect(), samples->data(), rowBytes, format);
    // The samples are passed as floats whatever the format, so a rework that changes values suits
    // RGBAf only. It must not resize the vector, whose size the image below relies on.
    rework(*samples);
    // An image over memory starts at (0, 0), so it is moved back to where the source lay. The
    // shared pointer goes along as owner and keeps the samples alive.
    return FilterImage::fromMemory(samples->data(), rowBytes, r.width, r.height, format, samples)
        .transformed(AffineTransform::translation(r.x, r.y));
}
}  // namespace

FilterImage ex_bakedImage(const FilterImage& image, FilterPixelFormat format) {
    return bake(image, format, [](std::vector<float>&) {});
}

FilterImage ex_bakedLinearFloatImage(const FilterImage& image) { return ex_bakedImage(image, FilterPixelFormat::RGBAf); }
FilterImage ex_bakedGenericFloatImage(const FilterImage& image) { return ex_bakedImage(image, FilterPixelFormat::RGBAf); }
FilterImage ex_bakedImageByInterpretingGenericAsLinear(const FilterImage& image) { return ex_bakedGenericFloatImage(image); }

FilterImage ex_baked16bitImage(const FilterImage& image) {
    return bake(image, FilterPixelFormat::RGBAf, [](std::vector<float>& samples) {
        // Values outside 0 to 1 are lost by the clamp. 0.5 becomes 32767.5, is rounded to 32768
        // and stored as 32768 / 65535, slightly above 0.5.
        for (float& v : samples) v = std::round(std::clamp(v, 0.f, 1.f) * 65535.f) / 65535.f;
    });
}

BitmapRef ex_copyAsBakedFloatImage(const FilterImage& image) {
    // Has to come before bakeArea, which would throw NSInvalidArgumentException for the same
    // extent.
    if (image.extent().isInfinite()) EXException::raise("cannot bake CIImage with infinite extent");
    IRect r = bakeArea(image);
    BitmapRef bitmap = Bitmap::create(BitmapLayout::rgbaFloat(r.width, r.height, size_t(r.width) * 16));
    if (!bitmap) return nullptr;
    FilterContext().render(image, r.toRect(), bitmap->bitmapData(), bitmap->bytesPerRow(), FilterPixelFormat::RGBAf);
    return bitmap;
}

BitmapRef ex_bakedGrayImageRep(const FilterImage& image) {
    IRect r = bakeArea(image);
    // Row bytes are rounded up to a multiple of 16: a width of 5 needs 20 bytes and gets 32.
    BitmapRef argb = Bitmap::create(BitmapLayout::argb8(r.width, r.height, (size_t(r.width) * 4 + 15) & ~size_t(15)));
    if (!argb) return nullptr;
    FilterContext().render(image, r.toRect(), argb->bitmapData(), argb->bytesPerRow(), FilterPixelFormat::ARGB8);
    BitmapRef grey = EXImageTool::bwRepFromRep(*argb);
    if (grey) {
        BitmapLayout layout = grey->layout();
        layout.colorSpace = BitmapColorSpace::DeviceWhite;
        // Only the colour space tag differs: the new bitmap shares the grey bytes and holds `grey`
        // as their owner, so nothing is copied.
        BitmapRef device = Bitmap::wrap(grey->bitmapData(), layout, grey);
        return device;
    }
    return grey;
}

ImageRef ex_getNSImage(const FilterImage& image) {
    Rect e = image.extent();
    ImageRef result = Image::create(e.width, e.height);
    result->addRepresentation({nullptr, image});
    return result;
}

bool ex_writeAsImageFile(const FilterImage& image, const std::string& path, const std::string& uti, double dpi) {
    const char* format = uti == "public.jpeg" ? "jpeg" : uti == "public.tiff" ? "tiff" : uti == "public.png" ? "png" : nullptr;
    Rect e = image.extent();
    if (!format || e.isInfinite() || e.isEmpty()) return false;
    QImage picture = toQImage({nullptr, image});
    if (picture.isNull()) return false;
    // An inch is 0.0254 metres and Qt stores whole dots per metre: 72 dpi becomes 2834.6, rounded
    // to 2835.
    int dotsPerMetre = int(std::lround(dpi / 0.0254));
    picture.setDotsPerMeterX(dotsPerMetre);
    picture.setDotsPerMeterY(dotsPerMetre);
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly)) return false;
    QImageWriter writer(&file, format);
    if (!writer.write(picture)) {
        // Drops the temporary file, so a failed encoding leaves an existing picture at `path` as
        // it was.
        file.cancelWriting();
        return false;
    }
    // The target is replaced only here, and the result is false if an earlier write to the device
    // failed.
    return file.commit();
}

bool ex_writeJpegFile(const FilterImage& image, const std::string& path) {
    return ex_writeAsImageFile(image, path, "public.jpeg", 72);
}

bool ex_writeTiffFile(const FilterImage& image, const std::string& path) {
    return ex_writeAsImageFile(image, path, "public.tiff", 72);
}
