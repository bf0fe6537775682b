// The one-pass conversion of 4:2:0 rows, scaled across (non-square pixels) or not: the vector
// code against the plain code, what it leaves alone, and the colours of flat pictures.
#include "platform/ScaledRows.h"

#include "platform/FFmpegUtil.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr uint8_t kGuard = 0xcd;

struct Planes {
    int width, height;
    std::vector<uint8_t> y, u, v;
    int strides[3];
    Planes(int w, int h, uint32_t seed) : width(w), height(h) {
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        strides[0] = w + 32;
        strides[1] = strides[2] = cw + 32;
        y.resize(size_t(strides[0]) * size_t(h));
        u.resize(size_t(strides[1]) * size_t(ch));
        v.resize(size_t(strides[2]) * size_t(ch));
        std::mt19937 random(seed);
        for (auto* plane : {&y, &u, &v})
            for (auto& sample : *plane) sample = uint8_t(random());
    }
    void fill(uint8_t ly, uint8_t lu, uint8_t lv) {
        std::fill(y.begin(), y.end(), ly);
        std::fill(u.begin(), u.end(), lu);
        std::fill(v.begin(), v.end(), lv);
    }
};

// Rows `first` to `first + count - 1` converted into buffers of guard bytes with room around
// them: the A,R,G,B and B,G,R,A rows and whether every byte outside them kept its guard.
struct Converted {
    std::vector<uint8_t> argb, bgra;
    bool guardsKept = true;
};

Converted convert(const plat::ff::ScaledRows& rows, const Planes& p, int first, int count, bool stream) {
    const size_t rowBytes = size_t(rows.outWidth()) * 4, stride = (rowBytes + 64) / 32 * 32, margin = 64;
    std::vector<uint8_t> argb(margin * 2 + stride * size_t(count), kGuard), bgra = argb;
    const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
    rows.convert(planes, p.strides, first, count, argb.data() + margin, stride, bgra.data() + margin, stride, stream);
    Converted out;
    for (size_t i = 0; i < argb.size(); ++i) {
        const bool inside = i >= margin && (i - margin) / stride < size_t(count) && (i - margin) % stride < rowBytes;
        if (inside) {
            out.argb.push_back(argb[i]);
            out.bgra.push_back(bgra[i]);
        } else if (argb[i] != kGuard || bgra[i] != kGuard) {
            out.guardsKept = false;
        }
    }
    return out;
}

}  // namespace

// Widths scaled up and down (4:3 HDV, an odd NTSC width, a downscale, one beyond what the
// vector code's blocks reach, rows narrower than its loads) and kept (1080p, widths that are
// not a multiple of 16, an odd one, one narrower than a load), both ranges: the vector code gives
// the plain code's bytes, the B,G,R,A rows are the same pixels, and nothing outside the rows
// asked for is written (a band's neighbours belong to other threads).
TEST(ScaledRows, VectorAndPlainCodeAgreeAndWriteOnlyTheirRows) {
    struct Case {
        int in, out;
        AVColorSpace matrix;
        bool fullRange;
    };
    const Case cases[] = {
        {1440, 1920, AVCOL_SPC_BT709, false}, {360, 427, AVCOL_SPC_BT470BG, false},
        {720, 640, AVCOL_SPC_BT709, true},    {100, 36, AVCOL_SPC_BT709, false},
        {15, 20, AVCOL_SPC_BT470BG, true},    {1920, 1920, AVCOL_SPC_BT709, false},
        {1366, 1366, AVCOL_SPC_BT709, true},  {250, 250, AVCOL_SPC_BT470BG, false},
        {45, 45, AVCOL_SPC_BT470BG, true},    {10, 10, AVCOL_SPC_BT709, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " to " << c.out << (c.fullRange ? " full" : " limited"));
        const Planes planes(c.in, 12, uint32_t(c.in * 7 + c.out));
        auto vector = plat::ff::ScaledRows::make(c.in, c.out, c.matrix, c.fullRange);
        auto plain = plat::ff::ScaledRows::make(c.in, c.out, c.matrix, c.fullRange, false);
        for (bool stream : {false, true}) {
            const Converted a = convert(*vector, planes, 2, 9, stream), b = convert(*plain, planes, 2, 9, stream);
            EXPECT_TRUE(a.guardsKept) << stream;
            EXPECT_TRUE(b.guardsKept) << stream;
            EXPECT_TRUE(a.argb == b.argb) << stream;
            bool reversed = a.argb.size() == a.bgra.size();
            for (size_t i = 0; i < a.argb.size() && reversed; ++i)
                reversed = a.bgra[i] == a.argb[(i & ~size_t(3)) + 3 - (i & 3)];
            EXPECT_TRUE(reversed) << stream;
        }
        // A band read on its own equals the same rows of the whole picture.
        const Converted whole = convert(*vector, planes, 0, 12, false), band = convert(*vector, planes, 4, 4, false);
        const size_t rowBytes = size_t(c.out) * 4;
        EXPECT_TRUE(std::equal(band.argb.begin(), band.argb.end(), whole.argb.begin() + ptrdiff_t(4 * rowBytes)));
    }
    if (!plat::ff::ScaledRows::hasVectorCode())
        GTEST_SKIP() << "this processor has no AVX2: the plain code was compared with itself";
}

// Flat pictures keep their colour, scaled across or not: black, white and a saturated red of
// limited-range BT.709, and full-range grey, to within one level.
TEST(ScaledRows, FlatColoursKeepTheirValues) {
    struct Case {
        uint8_t y, u, v;
        bool fullRange;
        int r, g, b;
    };
    const Case cases[] = {
        {16, 128, 128, false, 0, 0, 0},
        {235, 128, 128, false, 255, 255, 255},
        {63, 102, 240, false, 255, 0, 0},
        {128, 128, 128, true, 128, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << "," << int(c.u) << "," << int(c.v));
        Planes planes(1440, 4, 1);
        planes.fill(c.y, c.u, c.v);
        for (int outWidth : {1920, 1440}) {
            auto rows = plat::ff::ScaledRows::make(1440, outWidth, AVCOL_SPC_BT709, c.fullRange);
            const Converted out = convert(*rows, planes, 0, 4, true);
            for (size_t i = 0; i < out.argb.size(); i += 4) {
                ASSERT_EQ(out.argb[i], 255) << outWidth << " " << i;
                ASSERT_NEAR(out.argb[i + 1], c.r, 1) << outWidth << " " << i;
                ASSERT_NEAR(out.argb[i + 2], c.g, 1) << outWidth << " " << i;
                ASSERT_NEAR(out.argb[i + 3], c.b, 1) << outWidth << " " << i;
            }
        }
    }
}

// Against the matrix computed exactly (swscale's table for it, in double precision, rounded),
// at widths kept as they are, with samples inside each range's span (nothing clipped): every
// channel within one level, and the signed errors average out (|mean| < 0.1 level).  Fixed
// point that truncates instead of rounding stays within a level but is half a level dark
// on average, which the mean shows.
TEST(ScaledRows, RoundsLikeTheExactMatrix) {
    struct Case {
        int width;
        AVColorSpace matrix;
        bool fullRange;
    };
    const Case cases[] = {
        {1920, AVCOL_SPC_BT709, false}, {250, AVCOL_SPC_BT470BG, false},
        {1366, AVCOL_SPC_BT709, true},  {45, AVCOL_SPC_BT470BG, true},
    };
    constexpr int kRows = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << (c.fullRange ? " full" : " limited") << " " << c.matrix);
        Planes planes(c.width, kRows, uint32_t(c.width));
        const int low = c.fullRange ? 0 : 16;
        for (auto* plane : {&planes.y, &planes.u, &planes.v})
            for (auto& sample : *plane) {
                const int high = c.fullRange ? 255 : plane == &planes.y ? 235 : 240;
                sample = uint8_t(low + sample % (high - low + 1));
            }
        const int* table = sws_getCoefficients(plat::ff::swsColorspace(c.matrix));
        const double chroma = c.fullRange ? 224.0 / 255.0 / 65536.0 : 1.0 / 65536.0;
        const double crv = table[0] * chroma, cbu = table[1] * chroma, cgu = table[2] * chroma,
                     cgv = table[3] * chroma;
        const double cy = c.fullRange ? 1.0 : 255.0 / 219.0;
        for (bool vectorCode : {true, false}) {
            SCOPED_TRACE(vectorCode ? "vector code" : "plain code");
            auto rows = plat::ff::ScaledRows::make(c.width, c.width, c.matrix, c.fullRange, vectorCode);
            const Converted out = convert(*rows, planes, 0, kRows, false);
            double sum[3] = {0, 0, 0};
            long counted[3] = {0, 0, 0}, worst = 0;
            for (int y = 0; y < kRows; ++y)
                for (int x = 0; x < c.width; ++x) {
                    const double l = cy * (planes.y[size_t(y * planes.strides[0] + x)] - low);
                    const int u = planes.u[size_t(y / 2 * planes.strides[1] + x / 2)] - 128;
                    const int v = planes.v[size_t(y / 2 * planes.strides[2] + x / 2)] - 128;
                    const double exact[3] = {l + crv * v, l - cgu * u - cgv * v, l + cbu * u};
                    const uint8_t* pixel = &out.argb[(size_t(y) * size_t(c.width) + size_t(x)) * 4];
                    for (int k = 0; k < 3; ++k) {
                        // Values clipped at either end say nothing about rounding.
                        if (exact[k] < 0.5 || exact[k] > 254.5) continue;
                        const long rounded = std::lround(exact[k]);
                        worst = std::max(worst, std::abs(long(pixel[k + 1]) - rounded));
                        sum[k] += double(pixel[k + 1]) - exact[k];
                        ++counted[k];
                    }
                }
            EXPECT_LE(worst, 1);
            for (int k = 0; k < 3; ++k) {
                ASSERT_GT(counted[k], long(c.width) * kRows / 4) << "channel " << k;
                EXPECT_LT(std::abs(sum[k] / double(counted[k])), 0.1) << "channel " << k;
            }
        }
    }
}
