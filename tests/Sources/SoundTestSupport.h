// Helpers of the sound and export tests: the decoded sound of a movie with its pitch.
#pragma once

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace sound_test {

// The decoded sound of the movie at `path`, mixed to one channel at 44100 Hz.
inline std::vector<float> decodedSound(const std::string& path) {
    std::string raw = path + ".f32";
    EXPECT_EQ(tarvix_test::run("ffmpeg -y -v error -i '" + path + "' -map 0:a -ac 1 -ar 44100 -f f32le '" + raw + "'"), 0);
    std::vector<unsigned char> bytes = tarvix_test::readFile(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    std::error_code ec;
    std::filesystem::remove(raw, ec);
    return samples;
}

// Frequency from the rising zero crossings between 0.25 s and 0.25 s before the end.
inline double pitch(const std::vector<float>& s, int rate = 44100) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t k = size_t(rate / 4); k + size_t(rate / 4) < s.size(); ++k) {
        if (s[k - 1] < 0 && s[k] >= 0) {
            double t = (double(k - 1) + s[k - 1] / (s[k - 1] - s[k])) / rate;
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) / (last - first) : 0;
}

}  // namespace sound_test
