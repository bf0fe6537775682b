// The start of each click of a click train, for the tests and the bench that measure how a
// stretch of the sound keeps its timing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace tarvix_test {

// Seconds of the start of each click in `sound` (one channel at `rate`): the first sample that
// reaches a quarter of the click's peak, where a click is sound louder than 0.02 after at least
// 0.1 s of quiet, and its peak the loudest sample within the 60 ms after that.  A stretch that
// smears a click spreads it both ways, so this is where a listener hears it begin.
inline std::vector<double> clickOnsets(const std::vector<float>& sound, int rate) {
    std::vector<double> onsets;
    size_t quiet = size_t(rate);
    for (size_t i = 0; i < sound.size(); ++i) {
        if (std::fabs(sound[i]) <= 0.02f) {
            ++quiet;
            continue;
        }
        if (quiet > size_t(rate / 10)) {
            float peak = 0;
            for (size_t j = i; j < std::min(sound.size(), i + size_t(rate * 6 / 100)); ++j)
                peak = std::max(peak, std::fabs(sound[j]));
            size_t k = i;
            while (std::fabs(sound[k]) < 0.25f * peak) ++k;
            onsets.push_back(double(k) / rate);
        }
        quiet = 0;
    }
    return onsets;
}

}  // namespace tarvix_test
