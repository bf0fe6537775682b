// The built-in named filters: one descriptor per filter, with its input table.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "platform/FilterImageFilters.h"
#include "platform/FilterImageKernel.h"
#include "platform/FilterImageNode.h"

namespace plat {

namespace {

using Vec4 = cv::Vec4f;

// --- nodes

class BlurNode : public FilterNode {
public:
    // Needs sigma above 0; the CIGaussianBlur builder returns its input unchanged otherwise. Three
    // standard deviations, rounded up, are taken as the reach of the blur: sigma 10 gives a pad of
    // 30 and a kernel 61 pixels wide, sigma 1.5 gives 5 and 11.
    BlurNode(std::shared_ptr<const FilterNode> input, double sigma)
        : input_(std::move(input)), sigma_(sigma), pad_(int(std::ceil(3 * sigma))) {}
    // The blur spreads colour pad_ pixels past each edge of the input, so the extent grows by the
    // same pad that render() uses. The two must stay in step, or the soft edge would be cut off.
    Rect extent() const override { return input_->extent().insetBy(-pad_, -pad_); }
    const char* kind() const override { return "blur"; }
    Tile render(const IRect& r, const Tile*) const override {
        // Each result pixel depends on input up to pad_ away, so the input is rendered larger than
        // the request. With pad 30, a request of 100 x 50 needs 160 x 110 input pixels.
        IRect grown{r.x - pad_, r.y - pad_, r.width + 2 * pad_, r.height + 2 * pad_};
        Tile in = renderNode(input_.get(), grown);
        cv::Mat blurred;
        // The constant border can only influence the outer ring of pad_ pixels, and the return
        // statement cuts that ring away. The kept pixels are computed from rendered input alone.
        cv::GaussianBlur(in.pixels, blurred, cv::Size(2 * pad_ + 1, 2 * pad_ + 1), sigma_, sigma_,
                         cv::BORDER_CONSTANT);
        // Cuts out the requested part without copying; the returned matrix shares and keeps alive
        // the storage of the blurred one. The blur treats the four channels alike, so the input's
        // channel order still holds.
        return {blurred(cv::Rect(pad_, pad_, r.width, r.height)), r, in.order};
    }

private:
    std::shared_ptr<const FilterNode> input_;
    double sigma_;
    int pad_;
};

using BlendFunction = Vec4 (*)(const Vec4& top, const Vec4& bottom, float parameter);

// Combines two inputs pixel by pixel at the same position. The blend is a plain function pointer,
// so it can capture nothing; its one adjustable value travels as parameter_. It runs on several
// threads at once and must depend on its arguments only.
class BlendNode : public FilterNode {
public:
    // kind is kept as a pointer, not copied, so it must outlive the node; the callers here pass
    // string literals. Set convexMix only if f is exactly the mix described at convexMix_, because
    // render() may then skip f altogether.
    BlendNode(std::shared_ptr<const FilterNode> top, std::shared_ptr<const FilterNode> bottom,
              BlendFunction f, float parameter, const char* kind, bool convexMix = false)
        : top_(std::move(top)), bottom_(std::move(bottom)), f_(f), parameter_(parameter), kind_(kind),
          convexMix_(convexMix) {}
    // Where only one input has pixels the other contributes transparent ones, so the result can be
    // visible anywhere in either extent.
    Rect extent() const override { return top_->extent().unionWith(bottom_->extent()); }
    const char* kind() const override { return kind_; }
    Tile render(const IRect& r, const Tile*) const override {
        Tile ta = renderNode(top_.get(), r), tb = renderNode(bottom_.get(), r);
        // A convex mix of two 8-bit tiles of one order stays 8-bit (no float round trip).
        if (convexMix_ && ta.pixels.type() == CV_8UC4 && tb.pixels.type() == CV_8UC4 && ta.order == tb.order) {
            Tile out{{}, r, ta.order};
            // The channels are mixed by position in memory, which is why both tiles must have the
            // same order. With parameter 0.25, samples 200 and 100 give 0.75 * 200 + 0.25 * 100 =
            // 175.
            cv::addWeighted(ta.pixels, 1.0 - parameter_, tb.pixels, parameter_, 0, out.pixels);
            return out;
        }
        cv::Mat a = toFloatRGBA(ta);
        cv::Mat b = toFloatRGBA(tb);
        cv::Mat out(r.height, r.width, CV_32FC4);
        // Each task writes only its own rows of out and merely reads a and b, so the rows need no
        // locking. The loop fills every pixel, which it must, as out starts uninitialised.
        cv::parallel_for_(cv::Range(0, r.height), [&](const cv::Range& rows) {
            for (int y = rows.start; y < rows.end; ++y) {
                const Vec4* pa = a.ptr<Vec4>(y);
                const Vec4* pb = b.ptr<Vec4>(y);
                Vec4* d = out.ptr<Vec4>(y);
                for (int x = 0; x < r.width; ++x) d[x] = f_(pa[x], pb[x], parameter_);
            }
        });
        return floatTile(out, r);
    }

private:
    std::shared_ptr<const FilterNode> top_, bottom_;
    BlendFunction f_;
    float parameter_;
    const char* kind_;
    bool convexMix_;  // f is (1 - parameter) top + parameter bottom
};

enum class AreaKind { Minimum, Maximum, Histogram };

// Reduces the input over an area to a few pixels at the origin.
class AreaNode : public FilterNode {
public:
    AreaNode(std::shared_ptr<const FilterNode> input, const Rect& area, AreaKind kind, int bins, float scale)
        : input_(std::move(input)), area_(area), kind_(kind), bins_(bins), scale_(scale) {}
    // The result lies at the origin whatever the position of the measured area: bins_ pixels by
    // one for a histogram, otherwise a single pixel.
    Rect extent() const override { return {0, 0, double(kind_ == AreaKind::Histogram ? bins_ : 1), 1}; }
    const char* kind() const override { return "area"; }

    // The reduction runs anew for each call and its cost depends on the measured area, not on r.
    // Pixels of r that are not part of the reduced row stay transparent.
    Tile render(const IRect& r, const Tile*) const override {
        cv::Mat result = reduce();
        Tile out = floatTile(cv::Mat::zeros(r.height, r.width, CV_32FC4), r);
        // The reduced row sits at y = 0, x = 0 .. columns - 1.
        for (int x = 0; x < result.cols; ++x) {
            // Drops result pixels that fall outside the requested tile: columns left or right of
            // it, and the whole row if y = 0 is not among the tile's rows.
            if (x < r.x || x >= r.x + r.width || 0 < r.y || 0 >= r.y + r.height) continue;
            // Rows are stored top-down while y grows upward, so y = 0 lies r.y + r.height - 1 rows
            // below the top. A tile with r.y = -1 and height 5 covers y = 3 down to -1, which puts
            // y = 0 in row 3.
            out.pixels.at<Vec4>(r.y + r.height - 1, x - r.x) = result.at<Vec4>(0, x);
        }
        return out;
    }

private:
    // Returns one row of float RGBA, one column per result pixel. It starts as zeros, and those
    // zeros are the answer when there is nothing to measure.
    cv::Mat reduce() const {
        int columns = kind_ == AreaKind::Histogram ? bins_ : 1;
        cv::Mat result = cv::Mat::zeros(1, columns, CV_32FC4);
        // An infinite area means the input's extent; outside the extent pixels are transparent
        // and count as such.
        Rect wanted = area_.isInfinite() ? area_.intersection(input_->extent()) : area_;
        // Still infinite here means that the input has no bounds either, as with a constant
        // colour. Such an area cannot be rendered, so the result stays transparent.
        if (wanted.isInfinite()) return result;
        IRect area = toIRect(wanted);
        if (area.isEmpty()) return result;
        cv::Mat pixels = toFloatRGBA(renderNode(input_.get(), area));
        std::vector<cv::Mat> planes;
        cv::split(pixels, planes);
        if (kind_ != AreaKind::Histogram) {
            Vec4& v = result.at<Vec4>(0, 0);
            // Each channel is searched on its own, so the result may combine values of different
            // pixels. Minimum over (1, 0, 0, 1) and (0, 1, 0, 1) gives (0, 0, 0, 1), a colour that
            // neither pixel has.
            for (int c = 0; c < 4; ++c) {
                double lo, hi;
                cv::minMaxLoc(planes[c], &lo, &hi);
                v[c] = float(kind_ == AreaKind::Minimum ? lo : hi);
            }
            return result;
        }
        // Computed in double so that width times height cannot overflow an int.
        double total = double(area.width) * area.height;
        for (int c = 0; c < 4; ++c) {
            std::vector<double> counts(size_t(bins_), 0);
            for (int y = 0; y < planes[c].rows; ++y) {
                const float* p = planes[c].ptr<float>(y);
                for (int x = 0; x < planes[c].cols; ++x) {
                    // Clamping sends values below 0 to the first bin and values above 1 to the
                    // last. With 64 bins 0.5 falls in bin 32, while 1.0 gives 64, one past the
                    // end, and the min on the next line brings it back to 63.
                    int bin = int(std::clamp(p[x], 0.f, 1.f) * float(bins_));
                    ++counts[size_t(std::min(bin, bins_ - 1))];
                }
            }
            // Counts become shares of the area, so the bins of one channel add up to scale_. In an
            // area of 640 x 80 = 51200 pixels, a bin holding 512 of them yields 0.01 at scale 1.
            for (int i = 0; i < bins_; ++i) result.at<Vec4>(0, i)[c] = float(scale_ * counts[size_t(i)] / total);
        }
        return result;
    }

    std::shared_ptr<const FilterNode> input_;
    Rect area_;
    AreaKind kind_;
    int bins_;
    float scale_;
};

// --- helpers

FilterImage mapPixels(const FilterImage& image, PixelRowFunction f, const char* kind, bool unpremultiplied = true) {
    // A nil input gives a nil result, so the filters built on this helper need no check of their
    // own.
    if (!image) return {};
    return FilterImage(makePixelMapNode(image.node(), std::move(f), unpremultiplied, false, kind));
}

// Both inputs are required: if either is nil the result is nil, not the other picture. parameter
// is fixed when the recipe is built and reaches f for each pixel.
FilterImage blend(const FilterValues& v, const char* topKey, const char* bottomKey, BlendFunction f,
                  float parameter, const char* kind, bool convexMix = false) {
    FilterImage top = filterImage(v, topKey), bottom = filterImage(v, bottomKey);
    if (!top || !bottom) return {};
    return FilterImage(std::make_shared<BlendNode>(top.node(), bottom.node(), f, parameter, kind, convexMix));
}

// Reads x, y, width, height in that order and ignores further elements. A vector that is too short
// becomes the null rectangle instead of being read past its end.
Rect vectorRect(const FilterVector& v) {
    if (v.size() < 4) return Rect::null();
    return {v[0], v[1], v[2], v[3]};
}

FilterInput image(const char* key) { return {key, FilterInputType::Image, {}}; }
// lo and hi are stored in the descriptor. Builders that depend on a range clamp the value
// themselves, as the dissolve time and the histogram count do.
FilterInput number(const char* key, double value, double lo = 0, double hi = 0) {
    return {key, FilterInputType::Number, value, lo, hi};
}
FilterInput vector(const char* key, FilterVector value) { return {key, FilterInputType::Vector, std::move(value)}; }
FilterInput color(const char* key, FilterColor value) { return {key, FilterInputType::Color, value}; }
FilterInput transform(const char* key) { return {key, FilterInputType::Transform, AffineTransform{}}; }

const FilterColor kWhite{1, 1, 1, 1};

// Flattens the infinite rectangle into the element order that vectorRect() reads back, to serve as
// the default of CICrop.
FilterVector infiniteVector() {
    Rect r = Rect::infinite();
    return {r.x, r.y, r.width, r.height};
}

// Moving and cutting a picture.
void addGeometryFilters(std::vector<FilterDescriptor>& d) {
    d.push_back({"CIAffineTransform", {image(kCIInputImageKey), transform(kCIInputTransformKey)},
                 [](const FilterValues& v) {
                     return filterImage(v, kCIInputImageKey).transformed(filterTransform(v, kCIInputTransformKey));
                 }});
    d.push_back({"CIAffineClamp", {image(kCIInputImageKey), transform(kCIInputTransformKey)},
                 [](const FilterValues& v) {
                     return filterImage(v, kCIInputImageKey).affineClamp(filterTransform(v, kCIInputTransformKey));
                 }});
    d.push_back({"CICrop", {image(kCIInputImageKey), vector("inputRectangle", infiniteVector())},
                 [](const FilterValues& v) {
                     FilterVector r = filterVector(v, "inputRectangle");
                     return filterImage(v, kCIInputImageKey).cropped(vectorRect(r));
                 }});
}

// Pictures made from nothing: a colour everywhere, a soft spot.
void addGeneratorFilters(std::vector<FilterDescriptor>& d) {
    d.push_back({"CIConstantColorGenerator", {color("inputColor", kWhite)},
                 [](const FilterValues& v) { return FilterImage::constantColor(filterColor(v, "inputColor", kWhite)); }});
    d.push_back({"CIGaussianGradient",
                 {vector("inputCenter", {150, 150}), color("inputColor0", kWhite), color("inputColor1", {0, 0, 0, 0}),
                  number("inputRadius", 300, 0, 800)},
                 [](const FilterValues& v) {
                     FilterVector c = filterVector(v, "inputCenter", {150, 150});
                     // A missing coordinate becomes 0 and extra ones are dropped, so the two reads
                     // below stay in bounds.
                     c.resize(2, 0);
                     // Both colours are premultiplied before they are mixed, so a fully
                     // transparent end colour adds no tint of its own to the transition.
                     Vec4 c0 = premultipliedColor(filterColor(v, "inputColor0", kWhite));
                     Vec4 c1 = premultipliedColor(filterColor(v, "inputColor1", {0, 0, 0, 0}));
                     double radius = filterNumber(v, "inputRadius", 300);
                     // Gaussian of standard deviation radius / 3: colour 0 at the centre, within
                     // about 1 % of colour 1 at the radius.
                     double sigma = std::max(radius, 1e-6) / 3;
                     Point centre{c[0], c[1]};
                     Kernel k{"CIGaussianGradient",
                              [=](const std::vector<KernelSampler>&, Point p) {
                                  double dx = p.x - centre.x, dy = p.y - centre.y;
                                  // The weight of colour 0 falls with the squared distance. For
                                  // radius 300 sigma is 100: the weight is 1 at the centre, about
                                  // 0.61 at distance 100 and about 0.011 at 300.
                                  float w = float(std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)));
                                  return Vec4(c0 * w + c1 * (1 - w));
                              },
                              {}};
                     return applyKernel(k, {}, Rect::infinite());
                 }});
}

// One picture over, added to, multiplied with or dissolved into another.
void addCompositingFilters(std::vector<FilterDescriptor>& d) {
    d.push_back({"CISourceOverCompositing", {image(kCIInputImageKey), image(kCIInputBackgroundImageKey)},
                 [](const FilterValues& v) {
                     FilterImage top = filterImage(v, kCIInputImageKey), bottom = filterImage(v, kCIInputBackgroundImageKey);
                     if (!top || !bottom) return FilterImage();
                     return top.compositedOver(bottom);
                 }});
    d.push_back({"CIAdditionCompositing", {image(kCIInputImageKey), image(kCIInputBackgroundImageKey)},
                 [](const FilterValues& v) {
                     return blend(v, kCIInputImageKey, kCIInputBackgroundImageKey,
                                  [](const Vec4& s, const Vec4& b, float) { return Vec4(s + b); }, 0, "addition");
                 }});
    d.push_back({"CIMultiplyCompositing", {image(kCIInputImageKey), image(kCIInputBackgroundImageKey)},
                 [](const FilterValues& v) {
                     return blend(v, kCIInputImageKey, kCIInputBackgroundImageKey,
                                  [](const Vec4& s, const Vec4& b, float) {
                                      // The last two terms let each picture show through unchanged
                                      // where the other is transparent. Applied to alpha the sum
                                      // is sa + ba - sa * ba, so two alphas of 0.5 give 0.25 +
                                      // 0.25 + 0.25 = 0.75.
                                      return Vec4(s.mul(b) + s * (1 - b[3]) + b * (1 - s[3]));
                                  },
                                  0, "multiply");
                 }});
    d.push_back({"CIDissolveTransition",
                 {image(kCIInputImageKey), image(kCIInputTargetImageKey), number(kCIInputTimeKey, 0, 0, 1)},
                 [](const FilterValues& v) {
                     // Outside 0..1 one of the two weights would be negative and the mix no longer
                     // convex, which BlendNode is told to rely on by the true passed below.
                     float t = float(std::clamp(filterNumber(v, kCIInputTimeKey), 0.0, 1.0));
                     return blend(v, kCIInputImageKey, kCIInputTargetImageKey,
                                  [](const Vec4& a, const Vec4& b, float time) { return Vec4(a * (1 - time) + b * time); },
                                  t, "dissolve", true);
                 }});
}

// Each pixel's colour changed on its own.
void addColorFilters(std::vector<FilterDescriptor>& d) {
    d.push_back({"CIColorControls",
                 {image(kCIInputImageKey), number("inputSaturation", 1, 0, 2), number("inputBrightness", 0, -1, 1),
                  number("inputContrast", 1, 0.25, 4)},
                 [](const FilterValues& v) {
                     float s = float(filterNumber(v, "inputSaturation", 1));
                     float br = float(filterNumber(v, "inputBrightness", 0));
                     float co = float(filterNumber(v, "inputContrast", 1));
                     return mapPixels(filterImage(v, kCIInputImageKey), [s, br, co](Vec4* p, int n) {
                         for (int i = 0; i < n; ++i) {
                             // Rec. 709 luma as the grey that saturation 0 gives.
                             float grey = 0.2126f * p[i][0] + 0.7152f * p[i][1] + 0.0722f * p[i][2];
                             // Saturation comes first, then brightness, then contrast, which
                             // pivots on 0.5. With saturation 1, brightness 0.1 and contrast 2, a
                             // channel of 0.6 becomes (0.6 + 0.1 - 0.5) * 2 + 0.5 = 0.9. Alpha is
                             // left alone and the colours are not clamped here.
                             for (int c = 0; c < 3; ++c)
                                 p[i][c] = ((grey + s * (p[i][c] - grey)) + br - 0.5f) * co + 0.5f;
                         }
                     }, "color-controls");
                 }});
    d.push_back({"CIColorMatrix",
                 {image(kCIInputImageKey), vector("inputRVector", {1, 0, 0, 0}), vector("inputGVector", {0, 1, 0, 0}),
                  vector("inputBVector", {0, 0, 1, 0}), vector("inputAVector", {0, 0, 0, 1}),
                  vector("inputBiasVector", {0, 0, 0, 0})},
                 [](const FilterValues& v) {
                     cv::Matx44f m;
                     cv::Vec4f bias;
                     const char* keys[4] = {"inputRVector", "inputGVector", "inputBVector", "inputAVector"};
                     for (int r = 0; r < 4; ++r) {
                         // Row r holds the weights of the input's red, green, blue and alpha in
                         // output channel r, so {0, 1, 0, 0} as inputRVector copies green into
                         // red. Short vectors are filled up with zeros.
                         FilterVector row = filterVector(v, keys[r]);
                         row.resize(4, 0);
                         for (int c = 0; c < 4; ++c) m(r, c) = float(row[size_t(c)]);
                     }
                     FilterVector b = filterVector(v, "inputBiasVector");
                     b.resize(4, 0);
                     for (int c = 0; c < 4; ++c) bias[c] = float(b[size_t(c)]);
                     return mapPixels(filterImage(v, kCIInputImageKey), [m, bias](Vec4* p, int n) {
                         for (int i = 0; i < n; ++i) {
                             Vec4 out = m * p[i] + bias;
                             // Only alpha is limited to 0..1; the colour channels may leave that
                             // range.
                             out[3] = std::clamp(out[3], 0.f, 1.f);
                             p[i] = out;
                         }
                     }, "color-matrix");
                 }});
    d.push_back({"CIGammaAdjust", {image(kCIInputImageKey), number("inputPower", 1, 0.1, 3)},
                 [](const FilterValues& v) {
                     float power = float(filterNumber(v, "inputPower", 1));
                     return mapPixels(filterImage(v, kCIInputImageKey), [power](Vec4* p, int n) {
                         // Colours may be negative after an earlier filter, and pow() of a
                         // negative number with a fractional exponent is NaN. The power is
                         // therefore taken of the magnitude and the sign put back: -0.25 with
                         // power 0.5 gives -0.5.
                         for (int i = 0; i < n; ++i)
                             for (int c = 0; c < 3; ++c)
                                 p[i][c] = std::copysign(std::pow(std::fabs(p[i][c]), power), p[i][c]);
                     }, "gamma");
                 }});
    d.push_back({"CIExposureAdjust", {image(kCIInputImageKey), number("inputEV", 0, -10, 10)},
                 [](const FilterValues& v) {
                     // Each step of 1 in inputEV doubles the light: 2 gives a gain of 4 and -1 a
                     // gain of 0.5. A pure gain gives the same result on premultiplied colour, as
                     // gain * (c * a) = (gain * c) * a, hence the false passed to mapPixels().
                     float gain = float(std::exp2(filterNumber(v, "inputEV", 0)));
                     return mapPixels(filterImage(v, kCIInputImageKey), [gain](Vec4* p, int n) {
                         for (int i = 0; i < n; ++i)
                             for (int c = 0; c < 3; ++c) p[i][c] *= gain;
                     }, "exposure", false);
                 }});
    d.push_back({"CIWhitePointAdjust", {image(kCIInputImageKey), color("inputColor", kWhite)},
                 [](const FilterValues& v) {
                     FilterColor w = filterColor(v, "inputColor", kWhite);
                     return mapPixels(filterImage(v, kCIInputImageKey), [w](Vec4* p, int n) {
                         // Scales the channels separately, which also commutes with premultiplied
                         // alpha. The alpha of the white point is ignored.
                         for (int i = 0; i < n; ++i) p[i][0] *= w.r, p[i][1] *= w.g, p[i][2] *= w.b;
                     }, "white-point", false);
                 }});
}

// Pixels that depend on their neighbourhood or on a whole area.
void addBlurAndAreaFilters(std::vector<FilterDescriptor>& d) {
    d.push_back({"CIGaussianBlur", {image(kCIInputImageKey), number(kCIInputRadiusKey, 10, 0, 100)},
                 [](const FilterValues& v) {
                     FilterImage in = filterImage(v, kCIInputImageKey);
                     double radius = filterNumber(v, kCIInputRadiusKey, 10);
                     // Written as a negated comparison so that NaN is caught along with zero and
                     // negative radii. These return the input's own recipe, with no node added.
                     if (!in || !(radius > 0)) return in;
                     return FilterImage(std::make_shared<BlurNode>(in.node(), radius));
                 }});
    auto area = [](AreaKind kind) {
        // Makes the builder for one kind of reduction. kind is captured by value because the
        // builder outlives this call.
        return [kind](const FilterValues& v) {
            FilterImage in = filterImage(v, kCIInputImageKey);
            if (!in) return FilterImage();
            Rect r = vectorRect(filterVector(v, kCIInputExtentKey));
            // At least one bin is needed, since AreaNode indexes bins - 1; a fractional count is
            // cut down, 10.7 to 10. Minimum and maximum ignore both bins and scale.
            int bins = int(std::clamp(filterNumber(v, "inputCount", 64), 1.0, 2048.0));
            float scale = float(filterNumber(v, "inputScale", 1));
            return FilterImage(std::make_shared<AreaNode>(in.node(), r, kind, bins, scale));
        };
    };
    d.push_back({"CIAreaMinimum", {image(kCIInputImageKey), vector(kCIInputExtentKey, {0, 0, 640, 80})},
                 area(AreaKind::Minimum)});
    d.push_back({"CIAreaMaximum", {image(kCIInputImageKey), vector(kCIInputExtentKey, {0, 0, 640, 80})},
                 area(AreaKind::Maximum)});
    d.push_back({"CIAreaHistogram",
                 {image(kCIInputImageKey), vector(kCIInputExtentKey, {0, 0, 640, 80}), number("inputScale", 1, 0, 100),
                  number("inputCount", 64, 1, 2048)},
                 area(AreaKind::Histogram)});
}

}  // namespace

// Builds a new table on each call. The descriptors hold builders that only assemble recipes, so
// making the table or running a builder renders no pixels.
std::vector<FilterDescriptor> builtinFilterDescriptors() {
    std::vector<FilterDescriptor> d;
    addGeometryFilters(d);
    addGeneratorFilters(d);
    addCompositingFilters(d);
    addColorFilters(d);
    addBlurAndAreaFilters(d);
    return d;
}

}  // namespace plat
