// MCSelectionFilter: the colour-selection mask of a probe.  It marks the parts of a picture
// whose colour is close, by weighted hue, saturation and lightness, to the colour around a
// point (the picture blurred with radius 5, sampled over the 3 x 3 pixels at the point).
//
// The output has the input's extent: white whose opacity is the selection strength, which
// falls linearly from full at the sampled colour to none at the threshold distance
// (transparent where nothing is selected).  highlightSelection() shows masks on the picture.
//
// Distance: with the hue difference in degrees around the colour circle (0..180) and
// saturation and lightness on 0..255, d = sqrt(wH·dH² + wS·dS² + wL·dL²); a pixel is selected
// when d < inputDistance (with the defaults, hues about 110 degrees apart are never selected).
//
// Threads: a filter is used by one thread at a time; its output recipe may be rendered anywhere.
#pragma once

#include "Sources/MCTrackedPosition.h"
#include "platform/FilterImage.h"

#include <array>
#include <string>
#include <vector>

class MCSelectionFilter {
public:
    // Distance 100, weights (0.8, 0.3, 0.3), point (0, 0), no image.
    MCSelectionFilter() = default;

    const plat::FilterImage& inputImage() const { return inputImage_; }
    void setInputImage(const plat::FilterImage& image) { inputImage_ = image; }
    MCPoint inputPoint() const { return inputPoint_; }
    void setInputPoint(MCPoint p) { inputPoint_ = p; }
    const std::array<double, 3>& inputHslWeights() const { return inputHslWeights_; }
    void setInputHslWeights(const std::array<double, 3>& weights) { inputHslWeights_ = weights; }
    double inputDistance() const { return inputDistance_; }
    void setInputDistance(double distance) { inputDistance_ = distance; }
    // The "no value" of a text field: "inputPoint" becomes (0, 0), "inputDistance" 0; any other
    // key throws EXException(NSInvalidArgumentException).
    void setNilValueForKey(const std::string& key);

    // The mask over the input image's extent; the nil image without an input image.
    plat::FilterImage outputImage() const;

    // The picture as the mask view shows it: each pixel as it is where a mask selects it
    // fully, dimmed to kDimmedLevel of its brightness where none selects it, in between by the
    // strongest selection.  At the picture's full resolution.
    static constexpr float kDimmedLevel = 0.25f;
    static plat::FilterImage highlightSelection(const plat::FilterImage& picture, const std::vector<plat::FilterImage>& masks);

    // The per-pixel selection strength in 0..1 of a colour (unpremultiplied r, g, b in 0..1)
    // against the sampled colour; exposed for tests.
    static float selectionStrength(const float* rgb, const float* sampleRgb,
                                   const std::array<double, 3>& weights, double distance);

private:
    // --- used by one thread at a time
    plat::FilterImage inputImage_;
    MCPoint inputPoint_;
    std::array<double, 3> inputHslWeights_{0.8, 0.3, 0.3};
    double inputDistance_ = 100.0;
};
