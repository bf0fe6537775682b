// Tile helpers and the per-pixel map node.
#include <opencv2/imgproc.hpp>

#include "platform/FilterImageNode.h"

namespace plat {

// Zero bytes mean transparent in every channel order, so the RGBA tag is as good as another.
Tile transparentTile(const IRect& rect) {
    return {cv::Mat::zeros(rect.height, rect.width, CV_8UC4), rect, ChannelOrder::RGBA};
}

// A rectangle that partly meets the extent is passed on whole, so the node itself must handle the
// pixels outside. The transparent results ignore the hint, so a caller must use the returned tile
// rather than assume its hint was filled.
Tile renderNode(const FilterNode* node, const IRect& rect, const Tile* hint) {
    if (!node) return transparentTile(rect);
    Rect extent = node->extent();
    if (extent.isEmpty() || extent.intersection(rect.toRect()).isEmpty()) return transparentTile(rect);
    return node->render(rect, hint);
}

cv::Vec4f premultipliedColor(const FilterColor& c) { return {c.r * c.a, c.g * c.a, c.b * c.a, c.a}; }

namespace {
// Where red, green, blue and alpha sit in a pixel of each order.
int channelPosition(ChannelOrder order, int rgbaChannel) {
    static const int rgba[4] = {0, 1, 2, 3}, argb[4] = {1, 2, 3, 0}, bgra[4] = {2, 1, 0, 3};
    const int* p = order == ChannelOrder::ARGB ? argb : order == ChannelOrder::BGRA ? bgra : rgba;
    return p[rgbaChannel];
}
// mixChannels pairs that move the channels of `from` into the order `to`.
void reorderPairs(ChannelOrder from, ChannelOrder to, int pairs[8]) {
    // Each pair is a source position and then a destination position. From ARGB to RGBA they are 1
    // to 0, 2 to 1, 3 to 2 and 0 to 3.
    for (int c = 0; c < 4; ++c) {
        pairs[2 * c] = channelPosition(from, c);
        pairs[2 * c + 1] = channelPosition(to, c);
    }
}
}  // namespace

cv::Mat toFloatRGBA(const Tile& tile) {
    // A float tile is returned as it is, sharing memory with the tile, so callers must copy it
    // before writing.
    if (tile.pixels.type() == CV_32FC4) return tile.pixels;
    cv::Mat rgba8;
    if (tile.order == ChannelOrder::RGBA) {
        rgba8 = tile.pixels;
    } else {
        // mixChannels doesn't allocate its destination, so it must exist beforehand.
        rgba8.create(tile.pixels.size(), CV_8UC4);
        int pairs[8];
        reorderPairs(tile.order, ChannelOrder::RGBA, pairs);
        cv::mixChannels(&tile.pixels, 1, &rgba8, 1, pairs, 4);
    }
    cv::Mat result;
    rgba8.convertTo(result, CV_32FC4, 1.0 / 255.0);
    return result;
}

Tile floatTile(cv::Mat rgba, const IRect& rect) { return {std::move(rgba), rect, ChannelOrder::RGBA}; }

// Equal data pointers mean that the pixels are already in `dst`, as when a node rendered into its
// hint, and the copy is skipped. Otherwise copyTo writes into the existing memory as long as `dst`
// already has the matching size and type; with a mismatch it would allocate a new matrix, and
// memory that `dst` wraps would stay unwritten.
void convertTile(const Tile& tile, cv::Mat& dst, FilterPixelFormat format) {
    ChannelOrder want = orderOf(format);
    if (format == FilterPixelFormat::RGBAf) {
        cv::Mat f = toFloatRGBA(tile);
        if (f.data != dst.data) f.copyTo(dst);
        return;
    }
    cv::Mat bytes;
    ChannelOrder have = tile.order;
    if (tile.pixels.type() == CV_32FC4) {
        // Rounded and saturated to 0..255.
        tile.pixels.convertTo(bytes, CV_8UC4, 255.0);
        // Float tiles are RGBA whatever their order field says, so the converted bytes are too. On
        // the way 0.5 becomes 128 and 1.2 is cut to 255.
        have = ChannelOrder::RGBA;
    } else {
        bytes = tile.pixels;
    }
    if (have == want) {
        if (bytes.data != dst.data) bytes.copyTo(dst);
        return;
    }
    int pairs[8];
    reorderPairs(have, want, pairs);
    cv::mixChannels(&bytes, 1, &dst, 1, pairs, 4);
}

namespace {
class PixelMapNode : public FilterNode {
public:
    PixelMapNode(std::shared_ptr<const FilterNode> input, PixelRowFunction f, bool unpremultiplied,
                 bool coversPlane, const char* kind)
        : input_(std::move(input)), function_(std::move(f)), unpremultiplied_(unpremultiplied),
          coversPlane_(coversPlane), kind_(kind) {}
    // With coversPlane the input's extent isn't consulted; outside it, renderNode supplies
    // transparent pixels for the function to colour.
    Rect extent() const override { return coversPlane_ ? Rect::infinite() : input_->extent(); }
    const char* kind() const override { return kind_; }

    Tile render(const IRect& r, const Tile*) const override {
        Tile in = renderNode(input_.get(), r);
        cv::Mat src = toFloatRGBA(in);
        // The function works in place, but a float input tile may be a view of a source or cached
        // image, so it is cloned. An 8-bit tile was already converted into a new matrix and needs
        // no second copy.
        cv::Mat out = src.data == in.pixels.data ? src.clone() : src;
        if (!out.isContinuous()) out = out.clone();
        cv::parallel_for_(cv::Range(0, r.height), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                cv::Vec4f* p = out.ptr<cv::Vec4f>(y);
                // Pixels with zero alpha skip the division and reach the function unchanged. A
                // premultiplied red of 0.25 at alpha 0.5 is shown to the function as 0.5.
                if (unpremultiplied_)
                    for (int x = 0; x < r.width; ++x)
                        if (p[x][3] > 0) {
                            float inv = 1.f / p[x][3];
                            p[x][0] *= inv, p[x][1] *= inv, p[x][2] *= inv;
                        }
                // Called once per row, possibly on several threads at once, so the function must
                // not change shared state.
                function_(p, r.width);
                if (unpremultiplied_)
                    for (int x = 0; x < r.width; ++x) {
                        // Uses the alpha the function returned, not the one divided by earlier, so
                        // a function that changes alpha still yields properly premultiplied
                        // colour.
                        float a = p[x][3];
                        p[x][0] *= a, p[x][1] *= a, p[x][2] *= a;
                    }
            }
        });
        return floatTile(out, r);
    }

private:
    std::shared_ptr<const FilterNode> input_;
    PixelRowFunction function_;
    bool unpremultiplied_;
    bool coversPlane_;
    // Only the pointer is kept, so the text must outlive the node, as a string literal does.
    const char* kind_;
};
}  // namespace

// The input may be null only with coversPlane, because otherwise extent() dereferences it;
// rendering treats a null input as transparent.
std::shared_ptr<const FilterNode> makePixelMapNode(std::shared_ptr<const FilterNode> input,
                                                   PixelRowFunction function, bool unpremultiplied,
                                                   bool coversPlane, const char* kind) {
    return std::make_shared<PixelMapNode>(std::move(input), std::move(function), unpremultiplied,
                                          coversPlane, kind);
}

}  // namespace plat
