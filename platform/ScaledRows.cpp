#include "platform/ScaledRows.h"

#include "platform/FFmpegUtil.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::ff {

namespace {

// The rounding high multiply of SSSE3's pmulhrsw, on plain integers.
inline int mulhrs(int a, int b) { return (a * b + 0x4000) >> 15; }

inline uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

struct ScaledRows::Terms {
    // One entry per output pixel (each chroma sample's terms twice), with room for the vector
    // code's last group of 32.
    std::vector<int16_t> red, green, blue;
};

void ScaledRows::Axis::build(int in, int out) {
    inWidth = in;
    outWidth = out;
    i0.resize(size_t(out));
    i1.resize(size_t(out));
    w.resize(size_t(out));
    const double step = double(in) / double(out);
    for (int x = 0; x < out; ++x) {
        const double p = std::clamp((x + 0.5) * step - 0.5, 0.0, double(in - 1));
        int a = int(std::floor(p));
        int weight = int(std::lround((p - a) * 64.0));
        if (weight == 64) {
            ++a;
            weight = 0;
        }
        a = std::min(a, in - 1);
        i0[size_t(x)] = a;
        i1[size_t(x)] = std::min(a + 1, in - 1);
        w[size_t(x)] = int16_t(weight);
    }
    // At the same width the vector code reads 16 inputs at a time as they are, within the row.
    direct = in == out;
    if (direct) {
        base.clear();
        shuffle.clear();
        weights.clear();
        vectorOutputs = in / 16 * 16;
        return;
    }
    // Blocks of 8 outputs for the vector code, as long as each reads 16 bytes within the row
    // (the last 16 for blocks at its right end) and its inputs lie within them; the rest goes
    // through the plain code.
    const int blocks = in >= 16 ? out / 8 : 0;
    base.assign(size_t(blocks), 0);
    shuffle.assign(size_t(blocks) * 16, 0);
    weights.assign(size_t(blocks) * 16, 0);
    int usable = 0;
    for (int b = 0; b < blocks; ++b) {
        const int from = std::min(i0[size_t(b) * 8], in - 16);
        if (i1[size_t(b) * 8 + 7] - from > 15) break;
        base[size_t(b)] = from;
        for (int k = 0; k < 8; ++k) {
            const size_t x = size_t(b) * 8 + size_t(k);
            shuffle[size_t(b) * 16 + size_t(2 * k)] = uint8_t(i0[x] - from);
            shuffle[size_t(b) * 16 + size_t(2 * k + 1)] = uint8_t(i1[x] - from);
            weights[size_t(b) * 16 + size_t(2 * k)] = int8_t(64 - w[x]);
            weights[size_t(b) * 16 + size_t(2 * k + 1)] = int8_t(w[x]);
        }
        usable = b + 1;
    }
    vectorOutputs = usable / 2 * 16;
}

bool ScaledRows::hasVectorCode() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

std::shared_ptr<const ScaledRows> ScaledRows::make(int inWidth, int outWidth, AVColorSpace matrix, bool fullRange,
                                                   bool vectorCode) {
    auto rows = std::shared_ptr<ScaledRows>(new ScaledRows);
    rows->luma_.build(inWidth, outWidth);
    rows->chroma_.build((inWidth + 1) / 2, (outWidth + 1) / 2);
    rows->fullRange_ = fullRange;
    rows->avx2_ = vectorCode && hasVectorCode();
    // swscale's table for the matrix (16.16: V to red, U to blue, U and V to green), and its
    // treatment of the range: limited-range luma is stretched from 16-235, full-range chroma
    // is narrowed to the limited range's span.
    const int* table = sws_getCoefficients(swsColorspace(matrix));
    double crv = table[0], cbu = table[1], cgu = table[2], cgv = table[3];
    double cy = 65536.0;
    if (!fullRange) {
        cy = cy * 255.0 / 219.0;
    } else {
        crv = crv * 224.0 / 255.0;
        cbu = cbu * 224.0 / 255.0;
        cgu = cgu * 224.0 / 255.0;
        cgv = cgv * 224.0 / 255.0;
    }
    auto fixed = [](double c) { return int16_t(std::lround(c / 8.0)); };  // 16.16 to 1/8192
    rows->cy_ = fixed(cy);
    rows->crv_ = fixed(crv);
    rows->cbu_ = fixed(cbu);
    rows->cgu_ = int16_t(-fixed(cgu));
    rows->cgv_ = int16_t(-fixed(cgv));
    rows->yOffset_ = fullRange ? 0 : 16 * 64;
    return rows;
}

void ScaledRows::chromaTerms(const uint8_t* u, const uint8_t* v, Terms& terms, int from) const {
    for (int c = from; c < chroma_.outWidth; ++c) {
        const size_t k = size_t(c);
        const int w = chroma_.w[k];
        const int cu = u[chroma_.i0[k]] * (64 - w) + u[chroma_.i1[k]] * w - 128 * 64;
        const int cv = v[chroma_.i0[k]] * (64 - w) + v[chroma_.i1[k]] * w - 128 * 64;
        const int16_t r = int16_t(mulhrs(cv, crv_));
        const int16_t g = int16_t(mulhrs(cu, cgu_) + mulhrs(cv, cgv_));
        const int16_t b = int16_t(mulhrs(cu, cbu_));
        terms.red[2 * k] = terms.red[2 * k + 1] = r;
        terms.green[2 * k] = terms.green[2 * k + 1] = g;
        terms.blue[2 * k] = terms.blue[2 * k + 1] = b;
    }
}

void ScaledRows::lumaRow(const uint8_t* y, const Terms& terms, uint8_t* argb, uint8_t* bgra, int from) const {
    for (int x = from; x < luma_.outWidth; ++x) {
        const size_t k = size_t(x);
        const int w = luma_.w[k];
        const int l = mulhrs(y[luma_.i0[k]] * (64 - w) + y[luma_.i1[k]] * w - yOffset_, cy_);
        const uint8_t r = clampByte((l + terms.red[k] + 8) >> 4);
        const uint8_t g = clampByte((l + terms.green[k] + 8) >> 4);
        const uint8_t b = clampByte((l + terms.blue[k] + 8) >> 4);
        uint8_t* p = argb + 4 * k;
        p[0] = 255;
        p[1] = r;
        p[2] = g;
        p[3] = b;
        if (bgra) {
            p = bgra + 4 * k;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
}

#if defined(__x86_64__)
namespace {

// Scales 16 outputs (two blocks of 8) of one plane's row, 6 fractional bits.
__attribute__((target("avx2"))) inline __m256i scale16(const uint8_t* row, const int32_t* base,
                                                        const uint8_t* shuffle, const int8_t* weights) {
    const __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[0]))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + base[1])), 1);
    const __m256i pairs = _mm256_shuffle_epi8(in, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffle)));
    return _mm256_maddubs_epi16(pairs, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
}

// 16 inputs of a row at the same width, 6 fractional bits like scale16's outputs.
__attribute__((target("avx2"))) inline __m256i direct16(const uint8_t* row) {
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row))), 6);
}

// Each of 16 values twice, in order, into `out` (32 values).
__attribute__((target("avx2"))) inline void storeTwice(int16_t* out, __m256i v) {
    const __m256i low = _mm256_unpacklo_epi16(v, v), high = _mm256_unpackhi_epi16(v, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm256_permute2x128_si256(low, high, 0x31));
}

// One channel of 16 pixels: luma and chroma terms (4 fractional bits) rounded to 0-255.
__attribute__((target("avx2"))) inline __m256i channel(__m256i luma, const int16_t* term) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(term));
    const __m256i v = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(luma, t), _mm256_set1_epi16(8)), 4);
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// 16 pixels of 16-bit words (first, second) interleaved into 64 bytes; with `stream`, past the
// processor's caches when `out` allows it (32-byte aligned).
__attribute__((target("avx2"))) inline void storePixels(uint8_t* out, __m256i first, __m256i second, bool stream) {
    const __m256i low = _mm256_unpacklo_epi16(first, second), high = _mm256_unpackhi_epi16(first, second);
    if (stream && (reinterpret_cast<uintptr_t>(out) & 31) == 0) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(low, high, 0x31));
        return;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(low, high, 0x31));
}

}  // namespace

__attribute__((target("avx2"))) void ScaledRows::chromaTermsAVX2(const uint8_t* u, const uint8_t* v,
                                                                 Terms& terms) const {
    const __m256i half = _mm256_set1_epi16(128 * 64);
    const __m256i crv = _mm256_set1_epi16(crv_), cgu = _mm256_set1_epi16(cgu_), cgv = _mm256_set1_epi16(cgv_),
                  cbu = _mm256_set1_epi16(cbu_);
    const int n = chroma_.vectorOutputs;
    // Plain pointers: the stores through them would otherwise make the compiler read the
    // vectors' own pointers again at each step.
    const int32_t* base = chroma_.base.data();
    const uint8_t* shuffle = chroma_.shuffle.data();
    const int8_t* weights = chroma_.weights.data();
    int16_t *red = terms.red.data(), *green = terms.green.data(), *blue = terms.blue.data();
    auto store = [&](int c, __m256i cu, __m256i cv) __attribute__((target("avx2"), always_inline)) {
        cu = _mm256_sub_epi16(cu, half);
        cv = _mm256_sub_epi16(cv, half);
        const size_t x = size_t(2 * c);
        storeTwice(red + x, _mm256_mulhrs_epi16(cv, crv));
        storeTwice(green + x, _mm256_add_epi16(_mm256_mulhrs_epi16(cu, cgu), _mm256_mulhrs_epi16(cv, cgv)));
        storeTwice(blue + x, _mm256_mulhrs_epi16(cu, cbu));
    };
    if (chroma_.direct) {
        for (int c = 0; c < n; c += 16) store(c, direct16(u + c), direct16(v + c));
    } else {
        for (int c = 0; c < n; c += 16, base += 2, shuffle += 32, weights += 32)
            store(c, scale16(u, base, shuffle, weights), scale16(v, base, shuffle, weights));
    }
    chromaTerms(u, v, terms, n);
}

__attribute__((target("avx2"))) void ScaledRows::lumaRowAVX2(const uint8_t* y, const Terms& terms, uint8_t* argb,
                                                             uint8_t* bgra, bool stream) const {
    const __m256i offset = _mm256_set1_epi16(yOffset_), cy = _mm256_set1_epi16(cy_);
    const __m256i alpha = _mm256_set1_epi16(0xff), alphaHigh = _mm256_set1_epi16(int16_t(0xff00));
    const int n = luma_.vectorOutputs;
    const int32_t* base = luma_.base.data();
    const uint8_t* shuffle = luma_.shuffle.data();
    const int8_t* weights = luma_.weights.data();
    const int16_t *red = terms.red.data(), *green = terms.green.data(), *blue = terms.blue.data();
    auto store = [&](int x, __m256i luma) __attribute__((target("avx2"), always_inline)) {
        const __m256i l = _mm256_mulhrs_epi16(_mm256_sub_epi16(luma, offset), cy);
        const __m256i r = channel(l, red + x), g = channel(l, green + x), bl = channel(l, blue + x);
        // Little-endian words: A,R is (R << 8 | A), G,B is (B << 8 | G).
        storePixels(argb + 4 * size_t(x), _mm256_or_si256(_mm256_slli_epi16(r, 8), alpha),
                    _mm256_or_si256(_mm256_slli_epi16(bl, 8), g), stream);
        if (bgra)
            storePixels(bgra + 4 * size_t(x), _mm256_or_si256(_mm256_slli_epi16(g, 8), bl),
                        _mm256_or_si256(alphaHigh, r), stream);
    };
    if (luma_.direct) {
        for (int x = 0; x < n; x += 16) store(x, direct16(y + x));
    } else {
        for (int x = 0; x < n; x += 16, base += 2, shuffle += 32, weights += 32)
            store(x, scale16(y, base, shuffle, weights));
    }
    lumaRow(y, terms, argb, bgra, n);
}
#endif

void ScaledRows::convert(const uint8_t* const planes[3], const int strides[3], int first, int count, uint8_t* argb,
                         size_t argbStride, uint8_t* bgra, size_t bgraStride, bool stream) const {
    // The terms of one pair of rows, per thread: a few KB reused by every band it converts.
    thread_local Terms terms;
    const size_t size = size_t(chroma_.outWidth) * 2 + 32;
    if (terms.red.size() < size) {
        terms.red.resize(size);
        terms.green.resize(size);
        terms.blue.resize(size);
    }
    for (int r = 0; r < count; ++r) {
        const int row = first + r;
        if (r == 0 || row % 2 == 0) {
            const uint8_t* u = planes[1] + ptrdiff_t(row / 2) * strides[1];
            const uint8_t* v = planes[2] + ptrdiff_t(row / 2) * strides[2];
#if defined(__x86_64__)
            if (avx2_) {
                chromaTermsAVX2(u, v, terms);
            } else
#endif
                chromaTerms(u, v, terms, 0);
        }
        const uint8_t* y = planes[0] + ptrdiff_t(row) * strides[0];
        uint8_t* out = argb + size_t(r) * argbStride;
        uint8_t* native = bgra ? bgra + size_t(r) * bgraStride : nullptr;
#if defined(__x86_64__)
        if (avx2_) {
            lumaRowAVX2(y, terms, out, native, stream);
        } else
#endif
            lumaRow(y, terms, out, native, 0);
    }
#if defined(__x86_64__)
    // Streamed stores are seen by other threads only after a fence.
    if (stream && avx2_) _mm_sfence();
#endif
}

}  // namespace plat::ff
