// Filter-image rendering speed on a generated 1080p frame.  Prints one figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Ostrel/EXImageHelpers.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageContext.h"
#include "platform/FilterImageFilters.h"
#include "platform/FilterImageWarp.h"
#include "platform/GLOffscreenBuffer.h"
#include "platform/PixelBuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median milliseconds of `runs` calls of f (after one warm-up call).
template <class F>
double medianMs(int runs, F&& f) {
    f();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        f();
        // The clock is read again before push_back runs, so growth of the vector stays out of the
        // measured time; a steady clock also keeps system time changes from distorting it.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With an even count this takes the upper of the two middle values: 30 runs give index 15, the
    // 16th smallest. At least one run is required, since an empty vector has no element 0.
    return times[times.size() / 2];
}

}  // namespace

int main() {
    const int W = 1920, H = 1080;
    std::vector<uint8_t> frame(size_t(W) * H * 4);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            uint8_t* p = &frame[(size_t(y) * W + x) * 4];
            // Alpha comes first, to match the ARGB8 format given below. The casts keep the low
            // eight bits, so the pattern repeats every 256 pixels: x = 300, y = 5 gives 255, 44,
            // 5, 41.
            p[0] = 255, p[1] = uint8_t(x), p[2] = uint8_t(y), p[3] = uint8_t(x ^ y);
        }
    std::vector<uint8_t> out(frame.size());
    plat::FilterContext context;
    plat::FilterImage source = plat::FilterImage::fromMemory(frame.data(), size_t(W) * 4, W, H,
                                                             plat::FilterPixelFormat::ARGB8, nullptr);
    plat::Rect extent = source.extent();

    // A stabilising transform: small rotation about the centre, slight zoom, shift.
    plat::AffineTransform t = plat::AffineTransform::translation(W / 2.0 + 3.25, H / 2.0 - 1.5)
                                  .after(plat::AffineTransform::rotation(0.02))
                                  .after(plat::AffineTransform::scale(1.03, 1.03))
                                  .after(plat::AffineTransform::translation(-W / 2.0, -H / 2.0));
    // Every filter timing goes through here with the same extent, output buffer and row stride of
    // 7680 bytes, so the figures differ by the image alone.
    auto render = [&](const plat::FilterImage& image) {
        context.render(image, extent, out.data(), size_t(W) * 4, plat::FilterPixelFormat::ARGB8);
    };

    // Clamping comes before the transform so that areas the rotation uncovers repeat edge pixels;
    // the crop then cuts the endless result back to the frame. The image is put together outside
    // the timed call.
    plat::FilterImage clamped = source.affineClamp().transformed(t).cropped(extent);
    std::printf("# timed: wall clock of each render of the whole frame, median of the runs\n");
    std::printf("affine_clamp_1080p: %.2f ms\n", medianMs(30, [&] { render(clamped); }));

    // The rectangle starts at -1920, -1080 and measures 5760 x 3240, which leaves a whole mirrored
    // frame on each side for the transform to draw from.
    plat::FilterImage mirrored =
        plat::extendByMirroring(source, extent, {-double(W), -double(H), 3.0 * W, 3.0 * H})
            .transformed(t).cropped(extent);
    std::printf("affine_mirror_1080p: %.2f ms\n", medianMs(30, [&] { render(mirrored); }));

    plat::FilterImage black = plat::extendWithColor(source, extent, {0, 0, 0, 1}).transformed(t).cropped(extent);
    std::printf("affine_color_1080p: %.2f ms\n", medianMs(30, [&] { render(black); }));

    // Without the clamp the blur would mix transparent pixels into the borders of the frame.
    plat::FilterImage blurred = plat::Filter::apply("CIGaussianBlur", {{"inputImage", source.affineClamp()},
                                                                       {"inputRadius", 5.0}})
                                    .cropped(extent);
    std::printf("gaussian_blur_r5_1080p: %.2f ms\n", medianMs(10, [&] { render(blurred); }));

    // At time 0.25 the result is three quarters source and one quarter transformed copy.
    plat::FilterImage dissolve = plat::Filter::apply(
        "CIDissolveTransition",
        {{"inputImage", source}, {"inputTargetImage", source.transformed(t)}, {"inputTime", 0.25}});
    std::printf("dissolve_1080p: %.2f ms\n", medianMs(10, [&] { render(dissolve); }));

    // The grey images the trackers follow, from a movie frame.
    auto buffer = plat::PixelBuffer::create(W, H);
    // Copied row by row because the buffer supplies its own row addresses, which need not be 7680
    // bytes apart.
    for (int y = 0; y < H; ++y) std::copy_n(&frame[size_t(y) * W * 4], size_t(W) * 4, buffer->row(y));
    std::printf("luminance_1080p: %.2f ms\n", medianMs(30, [&] { ex_luminanceFromPixelBuffer(*buffer); }));

    // Read-back of a rendered 1080p frame (what every exported frame costs besides drawing).
    auto gl = plat::GLContext::create();
    auto target = gl ? plat::GLOffscreenBuffer::create(gl, W, H) : nullptr;
    // Where no context or target can be made, the two read-back figures are left out and the
    // program still exits with 0.
    if (target) {
        std::printf("gl_readback_bitmap_1080p: %.2f ms\n",
                    medianMs(10, [&] { ex_bitmapWithOpenGLContext(gl.get(), true, 1); }));
        std::printf("gl_readback_image_1080p: %.2f ms\n", medianMs(10, [&] { ex_imageFromGLContext(gl.get()); }));
    }
    return 0;
}
