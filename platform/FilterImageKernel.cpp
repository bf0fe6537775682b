/*
 * Runs a per-pixel C++ function as a node of a filter-image recipe. applyKernel wraps the
 * function, its inputs and an extent in a node; rendering a rectangle first renders the needed
 * part of each input into float RGBA, then calls the function at each pixel centre. Samplers
 * translate plane coordinates, with y up, into matrix rows that run downwards.
 */
#include "platform/FilterImageKernel.h"

#include <cmath>

namespace plat {

// For a rect with y = 10 and height 4, y = 13 is row 0 and y = 10 is row 3. An empty rect fails
// the bounds test for every pixel, so the empty matrix behind it is never read.
cv::Vec4f KernelSampler::at(int x, int y) const {
    if (x < rect_.x || y < rect_.y || x >= rect_.x + rect_.width || y >= rect_.y + rect_.height)
        return {0, 0, 0, 0};
    return pixels_.at<cv::Vec4f>(rect_.y + rect_.height - 1 - y, x - rect_.x);
}

cv::Vec4f KernelSampler::pixel(Point p) const {
    if (!extent_.containsPoint(p)) return {0, 0, 0, 0};
    return at(int(std::floor(p.x)), int(std::floor(p.y)));
}

cv::Vec4f KernelSampler::sample(Point p) const {
    // Pixel centres sit at half-integers.
    double fx = p.x - 0.5, fy = p.y - 0.5;
    // At p.x = 2.25, fx is 1.75, so pixel 1 gets weight 0.25 and pixel 2 gets 0.75. Neighbours
    // outside keep their weight as transparent, which fades the image's edges.
    int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    float ax = float(fx - x0), ay = float(fy - y0);
    // The extent may cut through a pixel; such a pixel counts when its centre lies inside.
    auto inside = [&](int x, int y) {
        return extent_.containsPoint({x + 0.5, y + 0.5}) ? at(x, y) : cv::Vec4f(0, 0, 0, 0);
    };
    return (inside(x0, y0) * (1 - ax) + inside(x0 + 1, y0) * ax) * (1 - ay) +
           (inside(x0, y0 + 1) * (1 - ax) + inside(x0 + 1, y0 + 1) * ax) * ay;
}

namespace {

class KernelNode : public FilterNode {
public:
    KernelNode(Kernel kernel, std::vector<FilterImage> inputs, const Rect& extent)
        : kernel_(std::move(kernel)), inputs_(std::move(inputs)), extent_(extent) {}
    Rect extent() const override { return extent_; }
    const char* kind() const override { return "kernel"; }

    Tile render(const IRect& r, const Tile*) const override {
        std::vector<KernelSampler> samplers;
        for (size_t i = 0; i < inputs_.size(); ++i) {
            const FilterImage& input = inputs_[i];
            Rect roi = kernel_.regionOfInterest ? kernel_.regionOfInterest(int(i), r.toRect()) : r.toRect();
            // One pixel more on every side for bilinear sampling at the region's edges.
            IRect part = toIRect(roi.insetBy(-1, -1).intersection(input.extent()));
            if (part.isEmpty()) {
                // An empty sampler still takes its place, so that sampler i belongs to input i.
                samplers.emplace_back(cv::Mat(), IRect{}, input.extent());
                continue;
            }
            samplers.emplace_back(toFloatRGBA(renderNode(input.node().get(), part)), part, input.extent());
        }
        cv::Mat out(r.height, r.width, CV_32FC4);
        // The inputs are rendered before this loop; within it the samplers are only read and each
        // row is written by one thread.
        cv::parallel_for_(cv::Range(0, r.height), [&](const cv::Range& rows) {
            for (int row = rows.start; row < rows.end; ++row) {
                cv::Vec4f* d = out.ptr<cv::Vec4f>(row);
                // Centre of the row's pixels: with r.y = 10 and height 4, row 0 gives 13.5 and row
                // 3 gives 10.5.
                double y = r.y + r.height - row - 0.5;
                for (int c = 0; c < r.width; ++c) d[c] = kernel_.function(samplers, {r.x + c + 0.5, y});
            }
        });
        return floatTile(out, r);
    }

private:
    Kernel kernel_;
    std::vector<FilterImage> inputs_;
    Rect extent_;
};

}  // namespace

FilterImage applyKernel(const Kernel& kernel, const std::vector<FilterImage>& inputs, const Rect& extent) {
    if (!kernel.function) return {};
    return FilterImage(std::make_shared<KernelNode>(kernel, inputs, extent));
}

}  // namespace plat
