/*
 * Describes pictures as trees of nodes and computes pixels only when a node is asked to render a
 * rectangle. A FilterImage holds the top node, and its operations return a new image around a new
 * node, or this one when nothing changes. Rendering walks down the tree, each node asking its
 * inputs for the area it needs. Image coordinates run bottom-up while the rows of a tile run
 * top-down, hence the flips in the row arithmetic. Transforms, crops and clamps look at the top
 * node first and merge with it where they can, to save nodes and resampling.
 */
#include "platform/FilterImage.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "platform/FilterImageNode.h"
#include "platform/FilterImageWarp.h"
#include "platform/PixelBuffer.h"

namespace plat {

// RGBAf is four 32-bit floats; the other formats are four 8-bit channels.
size_t bytesPerPixel(FilterPixelFormat format) { return format == FilterPixelFormat::RGBAf ? 16 : 4; }

ChannelOrder orderOf(FilterPixelFormat format) {
    switch (format) {
    case FilterPixelFormat::ARGB8: return ChannelOrder::ARGB;
    case FilterPixelFormat::BGRA8: return ChannelOrder::BGRA;
    default: return ChannelOrder::RGBA;
    }
}

namespace {

// Pixels in memory: the leaf of every recipe made from frames or bitmaps.
class SourceNode : public FilterNode {
public:
    SourceNode(const uint8_t* data, size_t bytesPerRow, int width, int height,
               FilterPixelFormat format, std::shared_ptr<const void> owner)
        : data_(data), bytesPerRow_(bytesPerRow), width_(width), height_(height), format_(format),
          owner_(std::move(owner)) {}

    Rect extent() const override { return {0, 0, double(width_), double(height_)}; }
    const char* kind() const override { return "source"; }

    Tile render(const IRect& r, const Tile*) const override {
        int type = format_ == FilterPixelFormat::RGBAf ? CV_32FC4 : CV_8UC4;
        // The cast is there because cv::Mat takes no const data; the matrix is only read from, and
        // so must be the tiles that view it.
        cv::Mat all(height_, width_, type, const_cast<uint8_t*>(data_), bytesPerRow_);
        // Image rows run bottom-up, memory rows top-down.
        int x0 = std::max(r.x, 0), x1 = std::min(r.x + r.width, width_);
        // The part of r that lies inside the picture; outside it the tile is transparent.
        int y0 = std::max(r.y, 0), y1 = std::min(r.y + r.height, height_);
        Tile tile{{}, r, orderOf(format_)};
        // A rectangle wholly inside is returned as a view of the source memory, without a copy. In
        // a picture 100 high, y 10 with height 20 gives y1 = 30, so the view starts at memory row
        // 70.
        if (x0 == r.x && y0 == r.y && x1 == r.x + r.width && y1 == r.y + r.height) {
            tile.pixels = all(cv::Rect(r.x, height_ - y1, r.width, r.height));
            return tile;
        }
        tile.pixels = cv::Mat::zeros(r.height, r.width, type);
        // When r hangs over the top of a picture 100 high, with y 90 and height 20, y1 is 100:
        // source row 0 lands in tile row 10, and the ten rows above stay transparent.
        if (x1 > x0 && y1 > y0)
            all(cv::Rect(x0, height_ - y1, x1 - x0, y1 - y0))
                .copyTo(tile.pixels(cv::Rect(x0 - r.x, r.y + r.height - y1, x1 - x0, y1 - y0)));
        return tile;
    }

private:
    // Not freed here: the pixels stay valid through owner_, or through the caller's care when no
    // owner was given.
    const uint8_t* data_;
    size_t bytesPerRow_;
    int width_, height_;
    FilterPixelFormat format_;
    std::shared_ptr<const void> owner_;
};

class ConstantNode : public FilterNode {
public:
    // Premultiplied once here, as tiles hold premultiplied colours.
    explicit ConstantNode(const FilterColor& color) : value_(premultipliedColor(color)) {}
    Rect extent() const override { return Rect::infinite(); }
    const char* kind() const override { return "constant"; }
    Tile render(const IRect& r, const Tile*) const override {
        return floatTile(cv::Mat(r.height, r.width, CV_32FC4, cv::Scalar(value_)), r);
    }

private:
    cv::Vec4f value_;
};

// Draws nothing, yet it is a node: operations wrap it like any other picture, whereas an image
// without a node is passed over by them.
class EmptyNode : public FilterNode {
public:
    Rect extent() const override { return Rect::null(); }
    const char* kind() const override { return "empty"; }
    Tile render(const IRect& r, const Tile*) const override { return transparentTile(r); }
};

class CropNode : public FilterNode {
public:
    // extent_ is computed from input_, so input_ has to stay declared before it. The extent keeps
    // the fractional crop rectangle, while rendering goes by keep_, in whole pixels.
    CropNode(std::shared_ptr<const FilterNode> input, const Rect& crop)
        : input_(std::move(input)), crop_(crop), extent_(input_->extent().intersection(crop)) {
        // Pixels whose centre lies inside the crop rectangle are kept.
        if (!crop.isInfinite() && !crop.isNull()) {
            // Edges are half-open: a crop from 0.5 to 2.5 gives 0 and 2, keeping pixels 0 and 1
            // with centres 0.5 and 1.5 but not pixel 2, whose centre is on the far edge. Crops
            // that share an edge therefore share no pixel.
            double x0 = std::ceil(crop.x - 0.5), y0 = std::ceil(crop.y - 0.5);
            double x1 = std::ceil(crop.maxX() - 0.5), y1 = std::ceil(crop.maxY() - 0.5);
            keep_ = toIRect({x0, y0, x1 - x0, y1 - y0});
        }
    }
    Rect extent() const override { return extent_; }
    const char* kind() const override { return "crop"; }
    const std::shared_ptr<const FilterNode>& input() const { return input_; }
    const Rect& crop() const { return crop_; }

    Tile render(const IRect& r, const Tile* hint) const override {
        // keep_ is not set for an infinite crop, so this case must be settled before it is used.
        if (crop_.isInfinite()) return renderNode(input_.get(), r, hint);
        int x0 = std::max(r.x, keep_.x), x1 = std::min(r.x + r.width, keep_.x + keep_.width);
        int y0 = std::max(r.y, keep_.y), y1 = std::min(r.y + r.height, keep_.y + keep_.height);
        if (x1 <= x0 || y1 <= y0) return transparentTile(r);
        IRect inner{x0, y0, x1 - x0, y1 - y0};
        // The hint came with r, so it is passed on only when the input renders exactly r; a
        // smaller part goes without.
        if (inner == r) return renderNode(input_.get(), r, hint);
        Tile part = renderNode(input_.get(), inner, nullptr);
        // Takes the pixel type and channel order of the input's tile, so that cropping converts
        // nothing.
        Tile tile{cv::Mat::zeros(r.height, r.width, part.pixels.type()), r, part.order};
        part.pixels.copyTo(tile.pixels(cv::Rect(x0 - r.x, r.y + r.height - y1, inner.width, inner.height)));
        return tile;
    }

private:
    std::shared_ptr<const FilterNode> input_;
    Rect crop_;
    Rect extent_;
    IRect keep_;
};

class SourceOverNode : public FilterNode {
public:
    SourceOverNode(std::shared_ptr<const FilterNode> top, std::shared_ptr<const FilterNode> bottom)
        : top_(std::move(top)), bottom_(std::move(bottom)) {}
    Rect extent() const override { return top_->extent().unionWith(bottom_->extent()); }
    const char* kind() const override { return "source-over"; }
    Tile render(const IRect& r, const Tile*) const override {
        cv::Mat top = toFloatRGBA(renderNode(top_.get(), r));
        Tile bottom = renderNode(bottom_.get(), r);
        cv::Mat out = toFloatRGBA(bottom);
        // Input tiles are read-only (they may be a source's own memory): write into a copy.
        if (out.data == bottom.pixels.data) out = out.clone();
        // Each output row depends only on the same row of the two inputs, so rows can be shared
        // out among threads.
        cv::parallel_for_(cv::Range(0, r.height), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const cv::Vec4f* s = top.ptr<cv::Vec4f>(y);
                cv::Vec4f* d = out.ptr<cv::Vec4f>(y);
                // Source-over for premultiplied colours, alpha included: a top alpha of 0.25 over
                // an opaque bottom gives 0.25 + 1 * 0.75 = 1.
                for (int x = 0; x < r.width; ++x) d[x] = s[x] + d[x] * (1.f - s[x][3]);
            }
        });
        return floatTile(out, r);
    }

private:
    std::shared_ptr<const FilterNode> top_, bottom_;
};

}  // namespace

FilterImage FilterImage::fromMemory(const void* data, size_t bytesPerRow, int width, int height,
                                    FilterPixelFormat format, std::shared_ptr<const void> owner) {
    // Rows may be padded but not shorter than their pixels: 10 RGBAf pixels need at least 160
    // bytes. Anything refused here becomes an image without a node.
    if (!data || width <= 0 || height <= 0 || bytesPerRow < size_t(width) * bytesPerPixel(format))
        return {};
    return FilterImage(std::make_shared<SourceNode>(static_cast<const uint8_t*>(data), bytesPerRow,
                                                    width, height, format, std::move(owner)));
}

FilterImage FilterImage::fromPixelBuffer(const std::shared_ptr<PixelBuffer>& buffer) {
    if (!buffer || buffer->pixelFormat() != kPixelFormat32ARGB) return {};
    // The buffer itself is the owner, so it lives as long as a recipe uses it. Its pixels are not
    // copied.
    return fromMemory(buffer->baseAddress(), buffer->bytesPerRow(), buffer->width(), buffer->height(),
                      FilterPixelFormat::ARGB8, buffer);
}

FilterImage FilterImage::fromCopy(const void* data, size_t bytesPerRow, int width, int height,
                                  FilterPixelFormat format) {
    if (!data || width <= 0 || height <= 0 || bytesPerRow < size_t(width) * bytesPerPixel(format))
        return {};
    // The copy's rows are packed without the source's padding, so it has its own row length.
    size_t row = size_t(width) * bytesPerPixel(format);
    auto copy = std::make_shared<std::vector<uint8_t>>(row * size_t(height));
    for (int y = 0; y < height; ++y)
        std::memcpy(copy->data() + row * size_t(y), static_cast<const uint8_t*>(data) + bytesPerRow * size_t(y), row);
    // The vector is passed as the owner too, which keeps the copied pixels alive with the node.
    return fromMemory(copy->data(), row, width, height, format, copy);
}

FilterImage FilterImage::constantColor(const FilterColor& color) {
    return FilterImage(std::make_shared<ConstantNode>(color));
}

FilterImage FilterImage::empty() { return FilterImage(std::make_shared<EmptyNode>()); }

Rect FilterImage::extent() const { return node_ ? node_->extent() : Rect::null(); }

FilterImage FilterImage::transformed(const AffineTransform& t) const {
    // Goes on in order of preference: move the transform under a crop, merge it into a warp, or
    // add a new warp. For example, a 10 by 10 crop at the origin scaled by 2 becomes the input
    // scaled by 2, then cropped to 20 by 20. A rotation would tilt the crop rectangle, so it is
    // applied on top of the crop.
    if (!node_ || t.isIdentity()) return *this;
    // A scale or move keeps a crop rectangular: crop after the transform instead, so that the
    // transform can fold into the resampling under the crop.
    if (auto crop = std::dynamic_pointer_cast<const CropNode>(node_); crop && t.isAxisAligned() && t.invertible())
        return FilterImage(crop->input()).transformed(t).cropped(t.apply(crop->crop()));
    // Two warps in a row become one, so the pixels are resampled once.
    if (auto warp = std::dynamic_pointer_cast<const WarpNode>(node_))
        return FilterImage(warp->transformedBy(t));
    return FilterImage(std::make_shared<WarpNode>(node_, t, WarpBorder::Transparent));
}

FilterImage FilterImage::cropped(const Rect& r) const {
    if (!node_) return *this;
    // An infinite rectangle cuts nothing off, so no node is added.
    if (r.isInfinite()) return *this;
    // Cropping a crop keeps one node.
    if (auto crop = std::dynamic_pointer_cast<const CropNode>(node_))
        return FilterImage(std::make_shared<CropNode>(crop->input(), crop->crop().intersection(r)));
    // A crop on a crop was handled above by intersecting: 0 to 10 cropped to 5 to 20 leaves 5 to
    // 10.
    return FilterImage(std::make_shared<CropNode>(node_, r));
}

FilterImage FilterImage::affineClamp(const AffineTransform& t) const {
    if (!node_) return *this;
    // The clamp repeats the pixels at the edge of this window, so it is widened to whole pixels.
    // An infinite picture has no edge to repeat and is simply transformed.
    Rect window = node_->extent().integral();
    if (window.isInfinite()) return transformed(t);
    // A whole-pixel move of a plain image folds into the clamp (one resampling).
    if (auto warp = std::dynamic_pointer_cast<const WarpNode>(node_)) {
        // The window has to be that of the picture before its move, as the merged warp samples the
        // unmoved input. The merge is made only if that extent already lies on whole pixels;
        // t.after() then applies the move first and t second.
        Rect inner = warp->input()->extent();
        if (warp->border() == WarpBorder::Transparent && warp->transform().isIntegralTranslation() &&
            inner.integral() == inner)
            return FilterImage(std::make_shared<WarpNode>(warp->input(), t.after(warp->transform()),
                                                          WarpBorder::Clamp, inner));
    }
    return FilterImage(std::make_shared<WarpNode>(node_, t, WarpBorder::Clamp, window));
}

FilterImage FilterImage::compositedOver(const FilterImage& background) const {
    // An image without a node is neutral on either side, so the other one comes back unchanged and
    // no node is made.
    if (!node_) return background;
    if (!background.node_) return *this;
    return FilterImage(std::make_shared<SourceOverNode>(node_, background.node_));
}

}  // namespace plat
