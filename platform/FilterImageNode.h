// The nodes of filter-image recipes, and the tiles they render.  Filter implementations and
// kernels build on these; users of filter images need only FilterImage.h and FilterContext.h.
//
// Tile rules: a tile covers exactly the integer rectangle it was asked for; its matrix rows
// run from the top of that rectangle downwards (row 0 holds y = rect.y + rect.height - 1);
// its pixels are premultiplied, CV_8UC4 (values 0..255, channel order `order`) or CV_32FC4
// (values 0..1, always RGBA).  A tile handed to a node by its input is read-only: it may be
// a view of a source image's memory or of a cached result.
#pragma once

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "platform/FilterImage.h"

namespace plat {

enum class ChannelOrder { RGBA, ARGB, BGRA };

struct Tile {
    cv::Mat pixels;
    IRect rect;
    ChannelOrder order = ChannelOrder::RGBA;
};

class FilterNode {
public:
    virtual ~FilterNode() = default;
    // Outside this rectangle the node is transparent.
    virtual Rect extent() const = 0;
    // Renders the non-empty rectangle `rect`.  `hint`, when not null, is a matrix of the
    // rectangle's size that the caller would like the result in (its type and order); a
    // node may write its result there (and return a tile on it) or ignore it.
    virtual Tile render(const IRect& rect, const Tile* hint) const = 0;
    // A short name for diagnostics ("source", "warp", ...).
    virtual const char* kind() const = 0;
};

// --- tile helpers (thread-safe, no state)

// A transparent tile (8-bit zeros).
Tile transparentTile(const IRect& rect);
// Renders `node` over `rect`: transparent without a node, outside the node's extent, or for
// a rect that does not meet the extent; else node.render.
Tile renderNode(const FilterNode* node, const IRect& rect, const Tile* hint = nullptr);
// The tile as float RGBA (a new matrix unless it already is one).
cv::Mat toFloatRGBA(const Tile& tile);
// A float RGBA matrix as a tile.
Tile floatTile(cv::Mat rgba, const IRect& rect);
// Converts a tile into `dst` (already allocated with the tile's size) in `format`.
void convertTile(const Tile& tile, cv::Mat& dst, FilterPixelFormat format);
// The premultiplied value of a colour as float RGBA.
cv::Vec4f premultipliedColor(const FilterColor& color);

// The 8-bit order that a format's bytes have (ARGB8 -> ARGB); RGBA for RGBAf.
ChannelOrder orderOf(FilterPixelFormat format);

// A per-pixel operation on float RGBA, given `count` pixels in place.
using PixelRowFunction = std::function<void(cv::Vec4f* pixels, int count)>;

// A node that maps each pixel of its input through `function`; the extent is the input's,
// or infinite when `coversPlane` (the function gives colour to transparent pixels).
// When `unpremultiplied`, the function sees and returns colours not premultiplied.
std::shared_ptr<const FilterNode> makePixelMapNode(std::shared_ptr<const FilterNode> input,
                                                   PixelRowFunction function,
                                                   bool unpremultiplied, bool coversPlane,
                                                   const char* kind);

}  // namespace plat
