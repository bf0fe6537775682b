/*
 * Checks the memory layout of both adapters, then runs the bilateral grid filter with the source
 * as both input and guide.
 */
#include "QuilVision/QVBilateralProcessor.h"

#include "QuilVision/QVBilateralGrid.h"
#include "QuilVision/QVImageAdapter.h"
#include "platform/EXException.h"

namespace {
LBF_Image4 imageOf(const QVImageAdapter& adapter) {
    const bool empty = adapter.width() == 0 || adapter.height() == 0;
    // Both sides are widened to 64 bits before multiplying, so a huge width cannot wrap into a
    // false match. Null memory passes only without pixels.
    if (uint64_t(adapter.bytesPerRow()) != 16 * uint64_t(adapter.width()) || (!empty && !adapter.imageData()))
        EXException::raise(NSInternalInconsistencyException);
    return {adapter.width(), adapter.height(), adapter.bytesPerRow(), static_cast<float*>(adapter.imageData())};
}
}  // namespace

void QVBilateralProcessor::processSourceAdapter(const QVImageAdapter& source,
                                                const QVImageAdapter& destination) const {
    const LBF_Image4 in = imageOf(source), out = imageOf(destination);
    Image_filter::fast_LBF(in, in, spatialSigma_, valueSigma_, false, &out, out);
}
