// Rows of a planar 4:2:0 picture converted to 32-bit RGB in one pass, scaled across to another
// width for pictures with non-square pixels.  Internal to platform/ (the movie reader).
//
// Each plane is scaled across on its own, bilinearly (sample centres kept: output x samples
// the input at (x + 0.5) * inWidth / outWidth - 0.5, with weights in 64ths), rows are not
// scaled, and each pair of rows takes its chroma from its own chroma row, as 4:2:0 to RGB
// conversions do; each scaled chroma sample covers two output pixels.  At the same width
// nothing is scaled: luma is read as it is and each chroma sample covers two pixels.  The YUV
// matrix and range are swscale's tables for that matrix, in fixed point (4 fractional bits).
// The processor's AVX2 code and the plain code give the same bytes, so any band of rows equals
// the same rows of the whole picture, whichever thread and code converts it.  Nothing is
// written outside the rows asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace plat::ff {

class ScaledRows {
public:
    // A converter from rows `inWidth` samples wide to rows `outWidth` pixels wide (both
    // positive).  Never null.  `vectorCode` false keeps to the plain code (tests compare the two).
    static std::shared_ptr<const ScaledRows> make(int inWidth, int outWidth, AVColorSpace matrix, bool fullRange,
                                                  bool vectorCode = true);

    // Whether this processor runs the vector code (AVX2); without it the plain code is about
    // fifteen times slower per pixel.
    static bool hasVectorCode();

    int inWidth() const { return luma_.inWidth; }
    int outWidth() const { return luma_.outWidth; }
    bool fullRange() const { return fullRange_; }

    // Rows `first` to `first + count - 1` of the picture (`first` even) whose planes are
    // `planes` (Y, U, V, rows `strides` bytes apart), into `argb` (bytes A,R,G,B; row `first`
    // at `argb`, rows `argbStride` apart) and, when not null, the same pixels into `bgra`
    // (bytes B,G,R,A).  With `stream` the rows go past the processor's caches (a picture that
    // is read later; a band read at once wants them cached).  Any thread, several at once.
    void convert(const uint8_t* const planes[3], const int strides[3], int first, int count, uint8_t* argb,
                 size_t argbStride, uint8_t* bgra, size_t bgraStride, bool stream) const;

private:
    // One plane's scaling across: output x is (in[i0] * (64 - w) + in[i1] * w), 6 fractional
    // bits.  Outputs are also grouped in blocks of 8 whose inputs lie within 16 bytes from
    // `base`, with the byte shuffle and weights of AVX2's multiply-add.
    struct Axis {
        int inWidth = 0, outWidth = 0;
        std::vector<int32_t> i0, i1;
        std::vector<int16_t> w;
        std::vector<int32_t> base;     // per block of 8 outputs
        std::vector<uint8_t> shuffle;  // 16 per block: the pairs (i0, i1) less base
        std::vector<int8_t> weights;   // 16 per block: the pairs (64 - w, w)
        int vectorOutputs = 0;         // leading outputs (a multiple of 16) the vector code scales
        bool direct = false;           // the same width: output x is in[x] * 64, nothing to scale
        void build(int in, int out);
    };
    // Per-pixel chroma terms of one pair of rows, 4 fractional bits.
    struct Terms;
    // The plain code, from output `from` on; the vector code, which leaves its last outputs
    // to the plain code.
    void chromaTerms(const uint8_t* u, const uint8_t* v, Terms& terms, int from) const;
    void lumaRow(const uint8_t* y, const Terms& terms, uint8_t* argb, uint8_t* bgra, int from) const;
    void chromaTermsAVX2(const uint8_t* u, const uint8_t* v, Terms& terms) const;
    void lumaRowAVX2(const uint8_t* y, const Terms& terms, uint8_t* argb, uint8_t* bgra, bool stream) const;

    Axis luma_, chroma_;
    bool fullRange_ = false;
    bool avx2_ = false;
    // Coefficients in 1/8192 (the multiplier of a rounding high multiply whose input has 6
    // fractional bits and output 4): luma scale, V to red, U and V to green, U to blue.
    int16_t cy_ = 0, crv_ = 0, cgu_ = 0, cgv_ = 0, cbu_ = 0;
    int16_t yOffset_ = 0;  // black's luma, 6 fractional bits
};

}  // namespace plat::ff
