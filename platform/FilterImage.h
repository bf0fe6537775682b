// Filter images: immutable, lazily evaluated picture recipes, in place of the platform's
// image-processing framework.  A FilterImage is a cheap handle on a tree of shared nodes;
// building a recipe computes nothing.  Pixels are made only when a FilterContext renders a
// rectangle, and then only the part of every input that the rectangle needs.
//
// Values are premultiplied RGBA in the range 0..1 (float while filtering).  Chains of affine
// transforms, and a transform applied to a clamped, mirrored or colour-extended image, are
// folded into one resampling of the original pixels.
//
// Thread safety: a FilterImage and its nodes never change after construction; any thread may
// build, copy and render them at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/FilterImageGeometry.h"

namespace plat {

class FilterNode;
class PixelBuffer;

// Pixel layouts of memory that images are made from and rendered into (8 bits per sample
// unless said otherwise), all premultiplied.
enum class FilterPixelFormat {
    ARGB8,  // bytes A,R,G,B ("ARGB8", pixel format 32)
    RGBA8,  // bytes R,G,B,A
    BGRA8,  // bytes B,G,R,A
    RGBAf,  // four 32-bit floats R,G,B,A
};
size_t bytesPerPixel(FilterPixelFormat format);

// A colour as its components red, green, blue, alpha (not premultiplied).
struct FilterColor {
    float r = 0, g = 0, b = 0, a = 1;
    bool operator==(const FilterColor&) const = default;
};

class FilterImage {
public:
    // The nil image: no recipe; isNull() is true, its extent is null, rendering it gives
    // transparent pixels.
    FilterImage() = default;
    explicit FilterImage(std::shared_ptr<const FilterNode> node) : node_(std::move(node)) {}

    // An image of width x height over memory with rows top-down (row 0 is the top of the
    // picture).  The bytes are read, never written, when rendering; `owner` (may be empty)
    // is held as long as any recipe uses the image.  Nil for a null pointer, a non-positive
    // size or rows shorter than width x bytesPerPixel.
    static FilterImage fromMemory(const void* data, size_t bytesPerRow, int width, int height,
                                  FilterPixelFormat format, std::shared_ptr<const void> owner);
    // An image over a frame's pixels (format 32, A,R,G,B premultiplied), keeping the buffer
    // alive; nil for a null buffer or another pixel format.  The producer must not write into
    // the buffer while the image is in use.
    static FilterImage fromPixelBuffer(const std::shared_ptr<PixelBuffer>& buffer);
    // The same over a private copy of the bytes (rows packed).
    static FilterImage fromCopy(const void* data, size_t bytesPerRow, int width, int height,
                                FilterPixelFormat format);
    // An infinite plane of one colour.
    static FilterImage constantColor(const FilterColor& color);
    // A transparent image with an empty extent.
    static FilterImage empty();

    bool isNull() const { return !node_; }
    explicit operator bool() const { return bool(node_); }
    // The rectangle outside which the image is transparent; infinite for generators and
    // extended images, null for the nil image.
    Rect extent() const;

    // The image moved by `t` (points of the result are t applied to points of this image).
    FilterImage transformed(const AffineTransform& t) const;
    // The image outside `r` made transparent; the extent becomes extent ∩ r.  Pixels are
    // kept when their centre lies inside r.
    FilterImage cropped(const Rect& r) const;
    // The image transformed by `t`, with the edge pixels of this image repeated outward to
    // the whole plane (sampling positions are clamped to this image's integral extent).
    FilterImage affineClamp(const AffineTransform& t = {}) const;
    // This image composited over `background` (source-over).
    FilterImage compositedOver(const FilterImage& background) const;

    const std::shared_ptr<const FilterNode>& node() const { return node_; }
    // Same recipe (not only equal pixels).
    bool operator==(const FilterImage& other) const { return node_ == other.node_; }

private:
    std::shared_ptr<const FilterNode> node_;
};

}  // namespace plat
