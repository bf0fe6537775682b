// Edge-preserving smoothing of float RGBA pixel memory: the first component of each pixel is
// smoothed by the bilateral grid, guided by itself.
//
// One thread at a time per processor.
#pragma once

class QVImageAdapter;

class QVBilateralProcessor {
public:
    float spatialSigma() const { return spatialSigma_; }
    void setSpatialSigma(float sigma) { spatialSigma_ = sigma; }
    float valueSigma() const { return valueSigma_; }
    void setValueSigma(float sigma) { valueSigma_ = sigma; }

    // Smooths the first floats of `source` into the first floats of `destination` (its other
    // components are not touched; the two may be the same memory).  Both must be packed float
    // RGBA (bytesPerRow = 16 x width) over memory, else EXException
    // NSInternalInconsistencyException with an empty reason; images of different sizes throw
    // the same (and log "size mismatch"); sigmas that are not positive throw
    // NSInvalidArgumentException.
    void processSourceAdapter(const QVImageAdapter& source, const QVImageAdapter& destination) const;

private:
    float spatialSigma_ = 16.0f;  // pixels per grid cell
    float valueSigma_ = 0.1f;     // value range per grid cell
};
