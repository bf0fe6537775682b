// Removes lens distortion from a picture: the output at a position p is the input sampled
// (bilinearly) at the distorted position of p under the filter's lens model.  The output is
// defined where the input is.
//
// Pixel rule (kernel "undistort" with the arguments image, (k1, k2), (p1, p2), (cx, cy),
// (fx, fy)): EXCameraDistortion::distort of p with those values, positions in the picture
// plane of the input.
//
// Threads: the parameters are atomic (guarded); outputImage may be called from any thread.
#pragma once

#include "QuilVision/EXCameraDistortion.h"
#include "QuilVision/QVAtomicValue.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageKernel.h"

class EXUndistortFilter {
public:
    // No distortion, centre (1500, 1500), focal lengths 3000.
    EXUndistortFilter() = default;

    void setInputImage(const plat::FilterImage& image) { inputImage_.set(image); }
    plat::FilterImage inputImage() const { return inputImage_.get(); }

    double k1() const { return values_.get().k1(); }
    double k2() const { return values_.get().k2(); }
    double p1() const { return values_.get().p1(); }
    double p2() const { return values_.get().p2(); }
    double cx() const { return values_.get().cx(); }
    double cy() const { return values_.get().cy(); }
    double fx() const { return values_.get().fx(); }
    double fy() const { return values_.get().fy(); }
    void setK1(double v) { values_.update([v](EXCameraDistortion& m) { m.setK1(v); }); }
    void setK2(double v) { values_.update([v](EXCameraDistortion& m) { m.setK2(v); }); }
    void setP1(double v) { values_.update([v](EXCameraDistortion& m) { m.setP1(v); }); }
    void setP2(double v) { values_.update([v](EXCameraDistortion& m) { m.setP2(v); }); }
    void setCx(double v) { values_.update([v](EXCameraDistortion& m) { m.setCx(v); }); }
    void setCy(double v) { values_.update([v](EXCameraDistortion& m) { m.setCy(v); }); }
    void setFx(double v) { values_.update([v](EXCameraDistortion& m) { m.setFx(v); }); }
    void setFy(double v) { values_.update([v](EXCameraDistortion& m) { m.setFy(v); }); }

    // Takes k1 ... fy of the model (not its reference size).
    void setParametersFromCameraDistortion(const EXCameraDistortion& model);
    // A model of the filter's eight values over the default 3000 x 3000 reference size.
    EXCameraDistortion cameraDistortion() const;

    // The undistorted picture; nil without an input image.
    plat::FilterImage outputImage() const;

    // The input area that rendering `destRect` reads: for sampler 0 the distorted bounds of
    // the rectangle under `userInfo` (the model the output was made with), for any other
    // sampler `destRect`.  Throws EXException "bad user info for EXUndistortFilter" (empty
    // reason) for sampler 0 without a model.
    static plat::Rect regionOf(int sampler, const plat::Rect& destRect, const EXCameraDistortion* userInfo);

    // The per-pixel kernel for a model, with regionOf as its region of interest.
    static plat::Kernel kernel(const EXCameraDistortion& model);

private:
    QVAtomicValue<plat::FilterImage> inputImage_;
    QVAtomicValue<EXCameraDistortion> values_;  // reference size always 3000 x 3000, no attributes
};
