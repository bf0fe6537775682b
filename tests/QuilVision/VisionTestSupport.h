// Pictures for the filter tests, and a check of refusals.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "platform/EXException.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"

// An opaque W x H float picture whose colour tells the position: at the pixel centre (x, y)
// (y up) red is x / W and green y / H.  Sampling it anywhere inside gives the position back.
struct PositionPicture {
    int W, H;
    std::vector<float> floats;
    PositionPicture(int w, int h) : W(w), H(h), floats(size_t(w) * h * 4) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                float* p = &floats[(size_t(H - 1 - y) * W + x) * 4];
                p[0] = (x + 0.5f) / W, p[1] = (y + 0.5f) / H, p[2] = 0, p[3] = 1;
            }
    }
    plat::FilterImage image() const {
        return plat::FilterImage::fromMemory(floats.data(), size_t(W) * 16, W, H, plat::FilterPixelFormat::RGBAf,
                                             nullptr);
    }
    // The input position a rendered colour names.
    plat::Point decode(const cv::Vec4f& v) const { return {double(v[0]) * W, double(v[1]) * H}; }
};

// The float colour of the pixel whose square holds (x, y).
inline cv::Vec4f floatPixel(const plat::FilterImage& image, double x, double y) {
    cv::Vec4f v;
    plat::FilterContext().render(image, {std::floor(x), std::floor(y), 1, 1}, &v, 16, plat::FilterPixelFormat::RGBAf);
    return v;
}

// Expects an EXException with the given name and an empty reason.
template <typename F>
void expectRefused(F&& call, const std::string& name, const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const EXException& e) {
        EXPECT_EQ(e.name(), name) << what;
        EXPECT_EQ(e.reason(), "") << what;
    }
}
