/*
 * Turns image recipes into pixels in caller memory, a matrix, a bitmap or a single colour value.
 * The other entry points prepare a destination and pass it to the central render call, which
 * evaluates the node tree and converts the resulting tile to the requested format. Empty and
 * infinite rectangles are refused.
 */
#include "platform/FilterImageContext.h"

#include <cmath>

#include "platform/FilterImageNode.h"

namespace plat {

namespace {
int matType(FilterPixelFormat format) { return format == FilterPixelFormat::RGBAf ? CV_32FC4 : CV_8UC4; }
}  // namespace

bool FilterContext::render(const FilterImage& image, const Rect& rect, void* destination,
                           size_t bytesPerRow, FilterPixelFormat format) const {
    if (!destination || rect.isEmpty() || rect.isInfinite()) return false;
    IRect r = toIRect(rect.integral());
    if (r.isEmpty() || bytesPerRow < size_t(r.width) * bytesPerPixel(format)) return false;
    cv::Mat dst(r.height, r.width, matType(format), destination, bytesPerRow);
    // Offers the destination itself as a tile to render into. The returned tile may lie there or
    // elsewhere, hence the tests below.
    Tile hint{dst, r, orderOf(format)};
    Tile tile = renderNode(image.node().get(), r, &hint);
    // Rendering into the image's own source memory: conversions read and write pixel by
    // pixel in place only when nothing moves; otherwise they work from a copy.
    const uint8_t *t0 = tile.pixels.datastart, *t1 = tile.pixels.dataend;
    // For a cut-out tile OpenCV's datastart and dataend span the whole parent matrix, so this may
    // cause an unneeded copy but misses no overlap.
    bool overlaps = t0 < dst.dataend && dst.datastart < t1;
    bool same = tile.pixels.data == dst.data && tile.pixels.step == dst.step &&
                tile.pixels.type() == dst.type() && tile.order == orderOf(format);
    if (overlaps && !same) tile.pixels = tile.pixels.clone();
    convertTile(tile, dst, format);
    return true;
}

cv::Mat FilterContext::renderToMat(const FilterImage& image, const Rect& rect,
                                   FilterPixelFormat format) const {
    if (rect.isEmpty() || rect.isInfinite()) return {};
    IRect r = toIRect(rect.integral());
    cv::Mat dst(r.height, r.width, matType(format));
    // Passes the rounded rectangle, so that the size matches dst.
    render(image, r.toRect(), dst.data, dst.step, format);
    return dst;
}

BitmapRef FilterContext::createBitmap(const FilterImage& image, const Rect& rect,
                                      FilterPixelFormat format) const {
    if (rect.isEmpty() || rect.isInfinite()) return nullptr;
    if (format != FilterPixelFormat::ARGB8 && format != FilterPixelFormat::RGBA8) return nullptr;
    IRect r = toIRect(rect.integral());
    BitmapRef bitmap = Bitmap::create(format == FilterPixelFormat::ARGB8
                                          ? BitmapLayout::argb8(r.width, r.height)
                                          : BitmapLayout::rgba8(r.width, r.height));
    if (!bitmap || !render(image, r.toRect(), bitmap->bitmapData(), bitmap->bytesPerRow(), format))
        return nullptr;
    return bitmap;
}

cv::Vec4f FilterContext::sample(const FilterImage& image, Point p) const {
    // Starts as zeros, which remain if rendering is refused.
    cv::Vec4f value;
    // Floor also holds for negative positions: (2.7, -0.3) reads pixel (2, -1).
    render(image, {std::floor(p.x), std::floor(p.y), 1, 1}, &value, sizeof value, FilterPixelFormat::RGBAf);
    return value;
}

}  // namespace plat
