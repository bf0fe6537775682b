// Renders filter images into memory on the CPU, in place of the platform's image-processing
// context.  Work inside one render is spread over all cores; the context keeps no state, so
// one context may render on several threads at once.
#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"

namespace plat {

class FilterContext {
public:
    // Renders the pixels of `image` covering `rect` (made integral) into `destination`, rows
    // top-down (the first row is the top of the rectangle), in `format`.  Returns false, and
    // writes nothing, for a null destination, an empty or infinite rectangle, or rows shorter
    // than the rectangle's width.  A nil image renders transparent pixels.
    bool render(const FilterImage& image, const Rect& rect, void* destination, size_t bytesPerRow,
                FilterPixelFormat format) const;

    // The same into a new matrix (CV_8UC4 in the format's byte order, or CV_32FC4); empty for
    // an empty or infinite rectangle.
    cv::Mat renderToMat(const FilterImage& image, const Rect& rect, FilterPixelFormat format) const;

    // The rectangle rendered as a new 8-bit bitmap of its size: ARGB8 gives alpha-first
    // premultiplied bytes, RGBA8 the default layout.  Null for an empty or infinite rectangle
    // or a format other than those two.
    BitmapRef createBitmap(const FilterImage& image, const Rect& rect,
                           FilterPixelFormat format = FilterPixelFormat::ARGB8) const;

    // One pixel at `p` (the pixel whose square holds p) as premultiplied float RGBA.
    cv::Vec4f sample(const FilterImage& image, Point p) const;
};

}  // namespace plat
