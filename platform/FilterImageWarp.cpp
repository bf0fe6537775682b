#include "platform/FilterImageWarp.h"

#include <cstring>
#include <opencv2/imgproc.hpp>

namespace plat {

namespace {

// Extra input pixels read around the mapped destination for bilinear sampling.
constexpr double kMargin = 2;

cv::Scalar borderValue(const FilterColor& color, const Tile& tile) {
    cv::Vec4f p = premultipliedColor(color);
    if (tile.pixels.depth() == CV_32F) return cv::Scalar(p[0], p[1], p[2], p[3]);
    cv::Vec4f bytes = p * 255.f;
    switch (tile.order) {
    case ChannelOrder::ARGB: return cv::Scalar(bytes[3], bytes[0], bytes[1], bytes[2]);
    case ChannelOrder::BGRA: return cv::Scalar(bytes[2], bytes[1], bytes[0], bytes[3]);
    default: return cv::Scalar(bytes[0], bytes[1], bytes[2], bytes[3]);
    }
}

// Integer rectangle covering `box`, with every edge clamped into `window` and at least one
// pixel wide and high: the input pixels that clamped sampling of `box` reads.
IRect clampInto(const Rect& box, const IRect& window) {
    auto clampInt = [](double v, int lo, int hi) { return int(std::clamp(v, double(lo), double(hi))); };
    int x0 = clampInt(std::floor(box.x), window.x, window.x + window.width - 1);
    int x1 = clampInt(std::ceil(box.maxX()), x0 + 1, window.x + window.width);
    int y0 = clampInt(std::floor(box.y), window.y, window.y + window.height - 1);
    int y1 = clampInt(std::ceil(box.maxY()), y0 + 1, window.y + window.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

IRect intersect(const IRect& a, const IRect& b) {
    int x0 = std::max(a.x, b.x), x1 = std::min(a.x + a.width, b.x + b.width);
    int y0 = std::max(a.y, b.y), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Places `part` (a tile inside `whole`) into a zeroed matrix covering `whole`.
Tile embed(const Tile& part, const IRect& whole) {
    Tile tile{cv::Mat::zeros(whole.height, whole.width, part.pixels.type()), whole, part.order};
    cv::Rect at(part.rect.x - whole.x, whole.y + whole.height - (part.rect.y + part.rect.height),
                part.rect.width, part.rect.height);
    part.pixels.copyTo(tile.pixels(at));
    return tile;
}

}  // namespace

WarpNode::WarpNode(std::shared_ptr<const FilterNode> input, const AffineTransform& transform,
                   WarpBorder border, const Rect& window, const FilterColor& color, const Rect& valid)
    : input_(std::move(input)), transform_(transform), border_(border), window_(window.integral()),
      color_(color), valid_(valid) {
    if (!transform_.invertible()) {
        extent_ = Rect::null();
        return;
    }
    switch (border_) {
    case WarpBorder::Transparent: extent_ = transform_.apply(input_->extent()); break;
    case WarpBorder::Clamp:
    case WarpBorder::Color: extent_ = Rect::infinite(); break;
    case WarpBorder::Reflect: extent_ = transform_.apply(valid_); break;
    }
}

std::shared_ptr<const WarpNode> WarpNode::transformedBy(const AffineTransform& t) const {
    return std::make_shared<WarpNode>(input_, t.after(transform_), border_, window_, color_, valid_);
}

Tile WarpNode::render(const IRect& r, const Tile* hint) const {
    if (!transform_.invertible()) return transparentTile(r);
    AffineTransform inv = transform_.inverted();
    Rect box = inv.apply(r.toRect()).insetBy(-kMargin, -kMargin);
    bool wholeShift = transform_.isIntegralTranslation();

    // The input pixels to read, and how to treat positions outside them.
    IRect source;
    int borderMode = cv::BORDER_CONSTANT;
    FilterColor fill{0, 0, 0, 0};
    Tile input;
    switch (border_) {
    case WarpBorder::Transparent: {
        source = toIRect(box.intersection(input_->extent()));
        if (source.isEmpty()) return transparentTile(r);
        if (wholeShift) {
            // A whole-pixel move renders the input directly, labelled with the moved rect.
            IRect moved{r.x - int(transform_.tx), r.y - int(transform_.ty), r.width, r.height};
            Tile t = renderNode(input_.get(), moved, hint);
            t.rect = r;
            return t;
        }
        input = renderNode(input_.get(), source);
        break;
    }
    case WarpBorder::Clamp: {
        IRect window = toIRect(window_);
        if (window.isEmpty()) return transparentTile(r);
        source = clampInto(box, window);
        borderMode = cv::BORDER_REPLICATE;
        input = renderNode(input_.get(), source);
        break;
    }
    case WarpBorder::Color: {
        fill = color_;
        source = toIRect(box.intersection(window_));
        if (source.isEmpty()) {
            cv::Vec4f c = premultipliedColor(color_);
            return floatTile(cv::Mat(r.height, r.width, CV_32FC4, cv::Scalar(c)), r);
        }
        input = renderNode(input_.get(), source);
        break;
    }
    case WarpBorder::Reflect: {
        // Reflection needs the whole window in one matrix; only the part that the
        // destination maps to is rendered, the rest stays transparent.
        source = toIRect(window_);
        if (source.isEmpty()) return transparentTile(r);
        Rect needed = mirrorRegionOfInterest(box, window_.width, window_.height, input_->extent());
        IRect part = intersect(toIRect(needed.isNull() ? window_ : needed), source);
        if (part.isEmpty()) return transparentTile(r);
        input = renderNode(input_.get(), part);
        if (!(part == source)) input = embed(input, source);
        borderMode = cv::BORDER_REFLECT;
        break;
    }
    }

    // Destination pixel (c, row) has its centre at X = r.x + c + 0.5, Y = r.y + r.height - row
    // - 0.5; its input position (u, v) = inv(X, Y) is the input tile's column u - S.x - 0.5 and
    // row S.y + S.height - v - 0.5.
    double X0 = r.x + 0.5, Y0 = r.y + r.height - 0.5;
    double u0 = inv.a * X0 + inv.c * Y0 + inv.tx, v0 = inv.b * X0 + inv.d * Y0 + inv.ty;
    cv::Matx23d m(inv.a, -inv.c, u0 - source.x - 0.5,
                  -inv.b, inv.d, source.y + source.height - 0.5 - v0);

    Tile out{{}, r, input.order};
    // Resampling cannot run in place: the hint is used only when it does not overlap the input
    // (rendering an image into its own source memory).
    auto overlaps = [](const cv::Mat& a, const cv::Mat& b) {
        const uint8_t *a0 = a.datastart, *a1 = a.dataend, *b0 = b.datastart, *b1 = b.dataend;
        return a0 < b1 && b0 < a1;
    };
    if (hint && hint->pixels.type() == input.pixels.type() && hint->order == input.order &&
        hint->pixels.rows == r.height && hint->pixels.cols == r.width && !overlaps(hint->pixels, input.pixels))
        out.pixels = hint->pixels;
    else
        out.pixels.create(r.height, r.width, input.pixels.type());
    int interpolation = wholeShift ? cv::INTER_NEAREST : cv::INTER_LINEAR;
    cv::warpAffine(input.pixels, out.pixels, m, out.pixels.size(), interpolation | cv::WARP_INVERSE_MAP,
                   borderMode, borderValue(fill, input));

    // A reflected image is defined over `valid` only: what maps beyond it is transparent.
    if (border_ == WarpBorder::Reflect && !valid_.containsRect(inv.apply(r.toRect()))) {
        cv::Mat& px = out.pixels;
        size_t pixelBytes = px.elemSize();
        for (int row = 0; row < r.height; ++row) {
            uint8_t* line = px.ptr<uint8_t>(row);
            for (int c = 0; c < r.width; ++c) {
                Point p = inv.apply(Point{X0 + c, Y0 - row});
                if (!valid_.containsPoint(p)) std::memset(line + pixelBytes * size_t(c), 0, pixelBytes);
            }
        }
    }
    return out;
}

Rect mirrorRegionOfInterest(const Rect& dest, double W, double H, const Rect& inputExtent) {
    double x0 = dest.x, y0 = dest.y;
    double x1 = double(float(dest.x) + float(dest.width)), y1 = double(float(dest.y) + float(dest.height));
    auto reflect = [](double v, double size) {
        double r = std::fabs(v);
        return r > size ? 2 * size - r : r;
    };
    double left = std::min(reflect(x0, W), reflect(x1, W));
    if (x0 <= 0 && x1 >= 0) left = std::min(left, 0.0);
    double bottom = std::min(reflect(y0, H), reflect(y1, H));
    if (y0 <= 0 && y1 >= 0) bottom = std::min(bottom, 0.0);
    double right = std::max(reflect(x0, W), reflect(x1, W));
    if (x0 <= W && x1 >= W) right = std::max(right, W);
    double top = std::max(reflect(y0, H), reflect(y1, H));
    if (y0 <= H && y1 >= H) top = std::max(top, H);
    Rect roi{float(left), float(bottom), float(right - left), float(top - bottom)};
    return roi.intersection(inputExtent);
}

FilterImage extendWithColor(const FilterImage& image, const Rect& window, const FilterColor& color) {
    if (!image) return FilterImage::constantColor(color);
    return FilterImage(std::make_shared<WarpNode>(image.node(), AffineTransform{}, WarpBorder::Color,
                                                  window, color));
}

FilterImage extendByMirroring(const FilterImage& image, const Rect& window, const Rect& extent) {
    if (!image) return {};
    return FilterImage(std::make_shared<WarpNode>(image.node(), AffineTransform{}, WarpBorder::Reflect,
                                                  window, FilterColor{}, extent));
}

}  // namespace plat
