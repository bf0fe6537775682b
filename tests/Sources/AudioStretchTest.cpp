#include "Sources/MCAudioStretch.h"

#include "ClickOnsets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 48000;

// `seconds` of `f(t)` at 48 kHz.
template <typename F>
std::vector<float> sound(double seconds, F f) {
    std::vector<float> s(size_t(seconds * kRate));
    for (size_t i = 0; i < s.size(); ++i) s[i] = float(f(double(i) / kRate));
    return s;
}

// A chord of five partials that never pauses: the two pieces of a join differ in phase.
double chord(double t) {
    const double f[] = {220.0, 277.2, 329.6, 440.0, 1234.0};
    double v = 0;
    for (double x : f) v += 0.12 * std::sin(2 * M_PI * x * t);
    return v;
}

// A 6 ms 1 kHz click every 0.45 s from 0.2 s on.
double clicks(double t) {
    const double m = std::fmod(t - 0.2, 0.45);
    return t >= 0.2 && m < 0.006 ? 0.6 * std::sin(2 * M_PI * 1000 * t) : 0.0;
}

// Half speed up to 4 s, then a ramp to double speed at 12 s, as the export's plan gives it.
MCAudioStretchPlan rampPlan(double seconds) {
    MCAudioStretchPlan plan;
    double out = 0;
    for (double in = 0.05; in <= seconds + 1e-9; in += 0.05) {
        const double x = std::clamp((in - 4) / 8, 0.0, 1.0);
        out += 0.05 / std::pow(2.0, -1 + 2 * x);
        plan.keyFrameMap[size_t(std::lround(in * kRate))] = size_t(std::lround(out * kRate));
    }
    plan.timeRatio = out / seconds;
    return plan;
}

// The whole of `channels`, as decoded.
std::unique_ptr<MCSoundBuffer> buffer(const std::vector<std::vector<float>>& channels) {
    auto b = std::make_unique<MCSoundBuffer>(channels.size());
    std::vector<const float*> pointers;
    for (const auto& c : channels) pointers.push_back(c.data());
    b->append(pointers.data(), channels[0].size());
    b->finish();
    return b;
}

std::vector<std::vector<float>> stretched(const std::vector<std::vector<float>>& in, const MCAudioStretchPlan& plan) {
    std::vector<std::vector<float>> out(in.size());
    const MCAudioStretchResult result = mc_audio_stretch(
        *buffer(in), kRate, plan, [] { return false; },
        [&](const float* const* channels, size_t frames) {
            for (size_t c = 0; c < in.size(); ++c) out[c].insert(out[c].end(), channels[c], channels[c] + frames);
            return true;
        });
    EXPECT_EQ(result, MCAudioStretchResult::Done);
    return out;
}

// The same, the sound appended block by block by another thread while it is stretched.
std::vector<std::vector<float>> stretchedWhileDecoded(const std::vector<std::vector<float>>& in,
                                                      const MCAudioStretchPlan& plan) {
    MCSoundBuffer sound(in.size());
    std::thread decoder([&] {
        for (size_t i = 0; i < in[0].size(); i += 4096) {
            std::vector<const float*> pointers;
            for (const auto& c : in) pointers.push_back(c.data() + i);
            sound.append(pointers.data(), std::min<size_t>(4096, in[0].size() - i));
            std::this_thread::yield();
        }
        sound.finish();
    });
    std::vector<std::vector<float>> out(in.size());
    const MCAudioStretchResult result = mc_audio_stretch(
        sound, kRate, plan, [] { return false; },
        [&](const float* const* channels, size_t frames) {
            for (size_t c = 0; c < in.size(); ++c) out[c].insert(out[c].end(), channels[c], channels[c] + frames);
            return true;
        });
    decoder.join();
    EXPECT_EQ(result, MCAudioStretchResult::Done);
    return out;
}

// Loudness of each 50 ms of `s`, in dB.
std::vector<double> loudness(const std::vector<float>& s) {
    const size_t window = kRate / 20;
    std::vector<double> db;
    for (size_t i = 0; i + window <= s.size(); i += window / 2) {
        double e = 0;
        for (size_t j = i; j < i + window; ++j) e += double(s[j]) * s[j];
        db.push_back(10 * std::log10(e / window + 1e-20));
    }
    return db;
}

}  // namespace

// A sound long enough to be stretched in pieces: every click still starts where the map puts it
// (the pieces are placed right), a chord that never pauses keeps its loudness across every join
// (no gap, no doubled stretch, no dip where two pieces fade), the channels stay together sample
// for sample, and the result is the same when the sound is stretched while it is decoded.
TEST(AudioStretch, PiecesJoinWithoutASeam) {
    const double seconds = 14;
    const std::vector<float> train = sound(seconds, clicks), held = sound(seconds, chord);
    ASSERT_GE(mc_audio_piece_cuts(*buffer({held}), kRate).size(), 3u);

    struct Case {
        const char* name;
        MCAudioStretchPlan plan;
    };
    MCAudioStretchPlan half;
    half.timeRatio = 2.0;
    const Case cases[] = {{"half speed", half}, {"half to double speed", rampPlan(seconds)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double expectedLength = mc_audio_mapped_frame(c.plan, train.size(), double(train.size()));

        const std::vector<std::vector<float>> t = stretched({train}, c.plan);
        EXPECT_NEAR(double(t[0].size()), expectedLength, 0.01 * kRate);
        const std::vector<double> found = tarvix_test::clickOnsets(t[0], kRate);
        const std::vector<double> sent = tarvix_test::clickOnsets(train, kRate);
        ASSERT_EQ(found.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const double expected = mc_audio_mapped_frame(c.plan, train.size(), sent[i] * kRate) / kRate;
            EXPECT_NEAR(found[i], expected, 0.010) << "click " << i << " at " << expected << " s";
        }

        const std::vector<std::vector<float>> s = stretched({held, held}, c.plan);
        ASSERT_EQ(s[0], s[1]) << "the channels parted";
        EXPECT_NEAR(double(s[0].size()), expectedLength, 0.01 * kRate);
        std::vector<double> db = loudness(s[0]);
        db = std::vector<double>(db.begin() + 4, db.end() - 4);  // the ends fade in and out
        std::vector<double> sorted = db;
        std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 2), sorted.end());
        const double median = sorted[sorted.size() / 2];
        for (size_t i = 0; i < db.size(); ++i)
            ASSERT_NEAR(db[i], median, 1.0) << "at " << double(i + 4) * 0.025 << " s of the output";

        EXPECT_EQ(stretchedWhileDecoded({held, held}, c.plan), s) << "a stretch while decoding gave other samples";
    }
}

// Short sounds are stretched whole; the cuts of a long one lie at its quiet places.
TEST(AudioStretch, CutsFallInQuietPlaces) {
    EXPECT_TRUE(mc_audio_piece_cuts(*buffer({sound(5.9, chord)}), kRate).empty());
    const std::vector<float> train = sound(20, clicks);
    const std::vector<size_t> cuts = mc_audio_piece_cuts(*buffer({train}), kRate);
    ASSERT_FALSE(cuts.empty());
    for (size_t cut : cuts)
        for (size_t i = cut - kRate / 200; i < cut + kRate / 200; ++i) ASSERT_EQ(train[i], 0.f) << "cut at " << cut;
}

// A stretch ends early when the receiver refuses more or a stop is asked for, and says so.
TEST(AudioStretch, EndsWhenStopped) {
    const std::vector<float> held = sound(14, chord);
    MCAudioStretchPlan half;
    half.timeRatio = 2.0;
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "the receiver refuses" : "a stop is asked for");
        int blocks = 0;
        const MCAudioStretchResult result = mc_audio_stretch(
            *buffer({held}), kRate, half, [&] { return !refuse && blocks >= 10; },
            [&](const float* const*, size_t) { return !(refuse && blocks >= 10) && ++blocks > 0; });
        EXPECT_EQ(result, MCAudioStretchResult::Stopped);
        EXPECT_EQ(blocks, 10);
    }
}
