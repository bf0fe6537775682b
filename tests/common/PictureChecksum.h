// A fingerprint of a picture's pixels (FNV-1a over each row's visible bytes, never the padding),
// for tests that compare pictures from different ways of reading one movie.
#pragma once

#include "platform/PixelBuffer.h"

#include <cstddef>
#include <cstdint>

namespace tarvix_test {

inline uint64_t pictureChecksum(const plat::PixelBuffer& b) {
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < b.height(); ++y) {
        const uint8_t* row = b.row(y);
        for (size_t i = 0; i < size_t(b.width()) * 4; ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

}  // namespace tarvix_test
