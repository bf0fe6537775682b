// Resampling nodes: an input image seen through an affine transform, with what lies outside
// the input's window made transparent, repeated from the edges, mirrored once, or filled with
// a colour.  FilterImage::transformed folds a transform applied to such a node into the node,
// so a chain of transforms over an extended image costs one resampling (bilinear).
#pragma once

#include "platform/FilterImageNode.h"

namespace plat {

enum class WarpBorder {
    Transparent,  // outside the input: transparent
    Clamp,        // sampling positions clamped into the window (edge pixels repeated)
    Reflect,      // positions reflected once about the window's edges; beyond `valid`:
                  // transparent
    Color,        // outside the window: the colour
};

class WarpNode : public FilterNode {
public:
    // result(p) = input sampled at transform⁻¹(p), with `border` applied about `window` (in
    // the input's coordinates; made integral).  `valid` (input coordinates) limits a
    // reflected node; ignored for the other borders.
    WarpNode(std::shared_ptr<const FilterNode> input, const AffineTransform& transform,
             WarpBorder border, const Rect& window = Rect::null(), const FilterColor& color = {},
             const Rect& valid = Rect::infinite());

    Rect extent() const override { return extent_; }
    Tile render(const IRect& rect, const Tile* hint) const override;
    const char* kind() const override { return "warp"; }

    // This node seen through one more transform (folded: one resampling).
    std::shared_ptr<const WarpNode> transformedBy(const AffineTransform& t) const;

    const std::shared_ptr<const FilterNode>& input() const { return input_; }
    const AffineTransform& transform() const { return transform_; }
    WarpBorder border() const { return border_; }
    const Rect& window() const { return window_; }

private:
    std::shared_ptr<const FilterNode> input_;
    AffineTransform transform_;
    WarpBorder border_;
    Rect window_;
    FilterColor color_;
    Rect valid_;
    Rect extent_;
};

// The input area that a mirrored image (reflected once about the window (0, 0, W, H)) needs
// to compute the destination rectangle `dest`, clipped to `inputExtent`.  Null when nothing
// of the input is needed.
Rect mirrorRegionOfInterest(const Rect& dest, double W, double H, const Rect& inputExtent);

// `image` on the infinite plane, `color` outside `window` (strictly outside: positions on the
// window's edges sample the image).
FilterImage extendWithColor(const FilterImage& image, const Rect& window, const FilterColor& color);
// `image` reflected once across each edge of `window`; the result's extent is `extent`.
FilterImage extendByMirroring(const FilterImage& image, const Rect& window, const Rect& extent);

}  // namespace plat
