/*
 * Applies one colour kernel over the input and wraps plain colour functions as kernels.
 */
#include "QuilVision/QVColorKernelFilter.h"

using namespace plat;

FilterImage QVColorKernelFilter::outputImage() const {
    // Read once, so the nil test and the kernel see the same image while another thread sets a new
    // one.
    FilterImage input = inputImage();
    if (!input) return {};
    return applyKernel(kernel_, {input}, input.extent());
}

Kernel QVColorKernelFilter::colorKernel(const char* name, cv::Vec3f (*color)(cv::Vec3f rgb)) {
    return {name, [color](const std::vector<KernelSampler>& in, Point p) {
                const cv::Vec4f v = in[0].pixel(p);
                const cv::Vec3f c = color({v[0], v[1], v[2]});
                return cv::Vec4f(c[0], c[1], c[2], v[3]);
            },
            {}};
}
