// Named filters over filter images, in place of the platform's filter class.  Each filter is
// a descriptor: its name, the table of its inputs (key, type, default, range) and a function
// that builds the output recipe from the input values.  The built-in table holds the
// platform's filters that the editor uses, with their documented meaning:
//
//   CIAffineTransform       inputImage, inputTransform
//   CIAffineClamp           inputImage, inputTransform: transformed, edge pixels repeated
//                           outward over the whole plane
//   CICrop                  inputImage, inputRectangle (x, y, w, h)
//   CIConstantColorGenerator inputColor: an infinite plane of one colour
//   CISourceOverCompositing inputImage over inputBackgroundImage
//   CIAdditionCompositing   inputImage + inputBackgroundImage (premultiplied sums)
//   CIMultiplyCompositing   s·b + s·(1 − b.a) + b·(1 − s.a) (premultiplied)
//   CIDissolveTransition    inputImage, inputTargetImage, inputTime t: (1 − t)·image + t·target
//   CIGaussianBlur          inputRadius: Gaussian of standard deviation = radius; the extent
//                           grows by 3 radii
//   CIColorControls         inputSaturation, inputBrightness, inputContrast
//   CIColorMatrix           inputRVector .. inputAVector, inputBiasVector on unpremultiplied
//                           colour: r' = R·(r, g, b, a) + bias.r, ...
//   CIGammaAdjust           inputPower: c' = c^power (unpremultiplied colour)
//   CIExposureAdjust        inputEV: c' = c · 2^EV
//   CIWhitePointAdjust      inputColor: c' = c · inputColor (per component)
//   CIGaussianGradient      inputCenter, inputRadius, inputColor0 (centre), inputColor1
//   CIAreaMinimum/Maximum   inputImage, inputExtent: one pixel at (0, 0) with the smallest /
//                           largest value of each component over the area
//   CIAreaHistogram         inputImage, inputExtent, inputCount n, inputScale: n x 1 pixels
//                           at (0, 0); bin i of each component = scale x (pixels whose value
//                           falls in [i/n, (i+1)/n)) / (pixels in the area)
//
// Thread safety: the registry is guarded; a Filter object is used by one thread at a time.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/FilterImage.h"

namespace plat {

// Four-component vectors (positions, rectangles x, y, w, h, colour vectors).
using FilterVector = std::vector<double>;
using FilterValue = std::variant<std::monostate, double, FilterVector, FilterColor, AffineTransform, FilterImage>;

enum class FilterInputType { Number, Vector, Color, Transform, Image };

struct FilterInput {
    std::string key;
    FilterInputType type;
    FilterValue defaultValue;  // monostate: no default (images)
    double minimum = 0, maximum = 0;  // for numbers; both 0: unbounded
};

using FilterValues = std::map<std::string, FilterValue>;

struct FilterDescriptor {
    std::string name;
    std::vector<FilterInput> inputs;
    // Builds the output from the current values (every input key present, defaults filled).
    std::function<FilterImage(const FilterValues&)> output;
};

// The platform's input keys.
inline constexpr const char* kCIInputImageKey = "inputImage";
inline constexpr const char* kCIInputBackgroundImageKey = "inputBackgroundImage";
inline constexpr const char* kCIInputTargetImageKey = "inputTargetImage";
inline constexpr const char* kCIInputTimeKey = "inputTime";
inline constexpr const char* kCIInputRadiusKey = "inputRadius";
inline constexpr const char* kCIInputTransformKey = "inputTransform";
inline constexpr const char* kCIInputExtentKey = "inputExtent";
inline constexpr const char* kCIOutputImageKey = "outputImage";

class Filter {
public:
    // A new filter with its defaults set; null for a name nobody registered.
    static std::shared_ptr<Filter> filterWithName(const std::string& name);
    // Adds a filter (our own kernels); false when the name is taken or it has no output.
    static bool registerFilter(FilterDescriptor descriptor);
    static std::vector<std::string> filterNames();
    // The output of the named filter with the given inputs (the rest at their defaults).
    // Throws as setValue does; nil for an unknown name.
    static FilterImage apply(const std::string& name,
                             std::initializer_list<std::pair<std::string, FilterValue>> values);

    const std::string& name() const { return descriptor_->name; }
    const std::vector<FilterInput>& inputs() const { return descriptor_->inputs; }
    std::vector<std::string> inputKeys() const;

    // Every input back to its default.
    void setDefaults();
    // Sets one input: a number for a Number input, a vector for a Vector input, and so on;
    // monostate clears it.
    // Throws EXException "NSUnknownKeyException" for a key the filter lacks and
    // NSInvalidArgumentException for a value of the wrong type.
    void setValue(const std::string& key, FilterValue value);
    // The value of an input; monostate when unset.  Throws "NSUnknownKeyException" for an
    // unknown key.
    const FilterValue& value(const std::string& key) const;
    // The output recipe for the current values; nil when a needed image is missing.
    FilterImage outputImage() const;

private:
    explicit Filter(std::shared_ptr<const FilterDescriptor> descriptor);
    std::shared_ptr<const FilterDescriptor> descriptor_;
    FilterValues values_;
};

// Value accessors for output functions: the value converted, or the fallback when unset or
// of another type.
double filterNumber(const FilterValues& values, const std::string& key, double fallback = 0);
FilterImage filterImage(const FilterValues& values, const std::string& key);
FilterColor filterColor(const FilterValues& values, const std::string& key, FilterColor fallback = {});
FilterVector filterVector(const FilterValues& values, const std::string& key, FilterVector fallback = {});
AffineTransform filterTransform(const FilterValues& values, const std::string& key);

}  // namespace plat
