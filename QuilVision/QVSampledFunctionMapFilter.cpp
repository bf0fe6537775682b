/*
 * Each pixel has its alpha divided out, its three colours looked up along the function's row of
 * samples, and its alpha multiplied back in.
 */
#include "QuilVision/QVSampledFunctionMapFilter.h"

#include <algorithm>

using namespace plat;

FilterImage QVSampledFunctionMapFilter::outputImage() const {
    FilterImage input = inputImage();
    std::shared_ptr<QVSampledFunction> map = mappingFunction();
    if (!input || !map) return {};
    return applyKernel(kernel(map), {input, map->sampleValueImage()}, input.extent());
}

Rect QVSampledFunctionMapFilter::regionOf(int sampler, const Rect& destRect, const QVSampledFunction& map) {
    // Any pixel of the picture may need any sample, so the whole row is requested however small
    // destRect is.
    return sampler == 1 ? Rect{0, 0, double(map.sampleCount()), 1} : destRect;
}

Kernel QVSampledFunctionMapFilter::kernel(std::shared_ptr<const QVSampledFunction> map) {
    const float n = float(map->sampleCount());
    return {"sampledFunctionMap",
            [n](const std::vector<KernelSampler>& in, Point p) {
                cv::Vec4f v = in[0].sample(p);
                const float alpha = v[3];
                // Returning here keeps the division below away from a zero alpha.
                if (alpha <= 0) return cv::Vec4f(0, 0, 0, 0);
                for (int c = 0; c < 3; ++c) {
                    // Sample k sits at the centre of pixel k: x = value (n - 1) + 0.5.
                    const float value = std::clamp(v[c] / alpha, 0.f, 1.f);
                    // With n = 5, value 0.5 reads x = 2.5, the centre of sample 2, and value 1
                    // reads 4.5, the centre of the last.
                    v[c] = in[1].sample({value * (n - 1) + 0.5, 0.5})[c] * alpha;
                }
                return v;
            },
            [map](int index, const Rect& dest) { return regionOf(index, dest, *map); }};
}
