#include "Sources/MCAudioStretch.h"

#include "ClickOnsets.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

void PrintTo(MCAudioStretchResult result, std::ostream* os) {
    const char* names[] = {"Done", "Stopped", "Failed"};
    *os << names[int(result)];
}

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

// A steady 1 kHz tone: every 5 ms window of it holds five whole periods, so any change of its
// loudness over a few milliseconds (a join's dip or bump) shows.
double tone(double t) { return 0.5 * std::sin(2 * M_PI * 1000 * t); }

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

// The stop request of a stretch that a test waits for: true once no samples came for as long as
// the suite waits for any state, so that a stretch that stalls (a piece that never ends) fails
// the test instead of hanging it.
class Stall {
public:
    bool operator()() const { return now() - last_.load() > limit(); }
    void progressed() { last_ = now(); }
    // The failure message for a stretch that did not end as `Done`.
    std::string why() const {
        return (*this)() ? "no samples came for " + std::to_string(tarvix_test::kStateWait.count()) + " s: the stretch stalled"
                         : "";
    }

private:
    static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    static int64_t limit() {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(tarvix_test::kStateWait).count();
    }
    std::atomic<int64_t> last_{now()};  // read on the stretching tasks' threads too
};

// The stretch of `in` along `plan`; no channels when it did not end as done.
std::vector<std::vector<float>> stretched(const std::vector<std::vector<float>>& in, const MCAudioStretchPlan& plan) {
    std::vector<std::vector<float>> out(in.size());
    Stall stall;
    const MCAudioStretchResult result = mc_audio_stretch(
        *buffer(in), kRate, plan, std::ref(stall),
        [&](const float* const* channels, size_t frames) {
            for (size_t c = 0; c < in.size(); ++c) out[c].insert(out[c].end(), channels[c], channels[c] + frames);
            stall.progressed();
            return true;
        });
    EXPECT_EQ(result, MCAudioStretchResult::Done) << stall.why();
    return result == MCAudioStretchResult::Done ? out : std::vector<std::vector<float>>();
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
    Stall stall;
    const MCAudioStretchResult result = mc_audio_stretch(
        sound, kRate, plan, std::ref(stall),
        [&](const float* const* channels, size_t frames) {
            for (size_t c = 0; c < in.size(); ++c) out[c].insert(out[c].end(), channels[c], channels[c] + frames);
            stall.progressed();
            return true;
        });
    tarvix_test::blockingWait("the decoding thread to end", [&] { decoder.join(); });
    EXPECT_EQ(result, MCAudioStretchResult::Done) << stall.why();
    return result == MCAudioStretchResult::Done ? out : std::vector<std::vector<float>>();
}

// Loudness of each `window` frames of `s` (overlapping by half), in dB.
std::vector<double> loudness(const std::vector<float>& s, size_t window) {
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
// (the pieces are placed right), a chord and a tone that never pause keep their loudness across
// every join (no gap, no doubled stretch, no dip or bump where two pieces fade: the tone shows
// one of a few milliseconds), the channels stay together sample for sample, and the result is
// the same when the sound is stretched while it is decoded.
TEST(AudioStretch, PiecesJoinWithoutASeam) {
    const double seconds = 14;
    const std::vector<float> train = sound(seconds, clicks), held = sound(seconds, chord), steady = sound(seconds, tone);
    ASSERT_GE(mc_audio_piece_cuts(*buffer({held}), kRate).size(), 3u);

    struct Case {
        const char* name;
        MCAudioStretchPlan plan;
    };
    MCAudioStretchPlan half;
    half.timeRatio = 2.0;
    const Case cases[] = {{"half speed", half}, {"half to double speed", rampPlan(seconds)}};
    // Loudness over windows of this many frames stays within this many dB of its median.
    struct Sustained {
        const char* name;
        const std::vector<float>& in;
        size_t window;
        double tolerance;
        bool alsoWhileDecoded;
    };
    const Sustained sustained[] = {{"chord", held, kRate / 20, 1.0, true}, {"tone", steady, kRate / 200, 1.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double expectedLength = mc_audio_mapped_frame(c.plan, train.size(), double(train.size()));

        const std::vector<std::vector<float>> t = stretched({train}, c.plan);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NEAR(double(t[0].size()), expectedLength, 0.01 * kRate);
        const std::vector<double> found = tarvix_test::clickOnsets(t[0], kRate);
        const std::vector<double> sent = tarvix_test::clickOnsets(train, kRate);
        ASSERT_EQ(found.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            const double expected = mc_audio_mapped_frame(c.plan, train.size(), sent[i] * kRate) / kRate;
            EXPECT_NEAR(found[i], expected, 0.010) << "click " << i << " at " << expected << " s";
        }

        for (const Sustained& u : sustained) {
            SCOPED_TRACE(u.name);
            const std::vector<std::vector<float>> s = stretched({u.in, u.in}, c.plan);
            ASSERT_EQ(s.size(), 2u);
            ASSERT_EQ(s[0], s[1]) << "the channels parted";
            EXPECT_NEAR(double(s[0].size()), expectedLength, 0.01 * kRate);
            const std::vector<double> db = loudness(s[0], u.window);
            const size_t ends = size_t(0.1 * kRate) / (u.window / 2);  // the ends fade in and out
            ASSERT_GT(db.size(), 2 * ends);
            std::vector<double> sorted(db.begin() + ptrdiff_t(ends), db.end() - ptrdiff_t(ends));
            std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 2), sorted.end());
            const double median = sorted[sorted.size() / 2];
            for (size_t i = ends; i + ends < db.size(); ++i)
                ASSERT_NEAR(db[i], median, u.tolerance) << "at " << double(i * (u.window / 2)) / kRate << " s of the output";

            if (u.alsoWhileDecoded) {
                EXPECT_EQ(stretchedWhileDecoded({u.in, u.in}, c.plan), s) << "a stretch while decoding gave other samples";
            }
        }
    }
}

// Short sounds are stretched whole; the cuts of a long one lie in the middle of its quiet
// places, so that a join's fade has silence on both sides: between far-apart clicks, and in the
// gaps of a tone that pauses for only a little longer than the search's 10 ms window.
TEST(AudioStretch, CutsFallInQuietPlaces) {
    EXPECT_TRUE(mc_audio_piece_cuts(*buffer({sound(5.9, chord)}), kRate).empty());
    const auto pausing = [](double t) { return std::fmod(t, 0.3) >= 0.1 && std::fmod(t, 0.3) < 0.112 ? 0.0 : tone(t); };
    const struct {
        const char* name;
        std::vector<float> in;
    } cases[] = {{"clicks", sound(20, clicks)}, {"a tone with 12 ms pauses", sound(20, pausing)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<size_t> cuts = mc_audio_piece_cuts(*buffer({c.in}), kRate);
        ASSERT_FALSE(cuts.empty());
        for (size_t cut : cuts)
            for (size_t i = cut - kRate / 200; i < cut + kRate / 200; ++i) ASSERT_EQ(c.in[i], 0.f) << "cut at " << cut;
    }
}

// A stretch ends early when the receiver refuses more or a stop is asked for, and says so.
TEST(AudioStretch, EndsWhenStopped) {
    const std::vector<float> held = sound(14, chord);
    MCAudioStretchPlan half;
    half.timeRatio = 2.0;
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "the receiver refuses" : "a stop is asked for");
        std::atomic<int> blocks{0};  // the stop request is read on the stretching tasks' threads
        const MCAudioStretchResult result = mc_audio_stretch(
            *buffer({held}), kRate, half, [&] { return !refuse && blocks >= 10; },
            [&](const float* const*, size_t) { return !(refuse && blocks >= 10) && ++blocks > 0; });
        EXPECT_EQ(result, MCAudioStretchResult::Stopped);
        EXPECT_EQ(blocks.load(), 10);
    }
}
