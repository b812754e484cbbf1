// Constant-Q transform, chroma and tuning estimate: against golden vectors from an independent
// numpy/scipy re-implementation (tests/data/golden/make_cqt.py, libsoxr for the rate halving),
// against the closed-form response to a steady cosine, and on tones whose pitch classes are known.
//
// Tolerances (agreement seen in brackets):
// - tuning estimate: exact, one of the 0.01 steps (exact).
// - CQT magnitude: 2e-6 x the largest magnitude (2.5e-7): float FFTs and basis here, double there.
// - chroma: 2e-4 absolute, chroma in [0, 1] (2.6e-7; 6.2e-5 at 44.1 kHz with the odd hop of
//   2205 samples, where no octave is downsampled and the lowest filters need 131072-point FFTs).
// - steady cosine against (A / 2) sqrt(Q sr / f): 1% relative (filter leakage, sparsification).
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "platform/chroma.h"
#include "platform/cqt.h"
#include "platform/errors.h"
#include "tests/golden.h"

namespace {

using platform::dsp::chroma_cqt;
using platform::dsp::cqt_magnitude;
using platform::dsp::estimate_tuning;
constexpr double kPi = std::numbers::pi;

// Same formula as test_signal() in make_cqt.py.
std::vector<float> golden_signal(const nlohmann::json& tones, double sr, double seconds) {
    const auto n = std::size_t(sr * seconds);
    std::vector<double> y(n);
    std::uint64_t s = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        s = (1103515245 * s + 12345) % 2147483648;
        y[i] = 0.02 * (double(s) / 2147483648.0 - 0.5);
    }
    for (const auto& tone : tones) {
        const double pitch = tone[0], cents = tone[1], amp = tone[2], tau = tone[3],
                     phase = tone[4];
        const double f = 440.0 * std::pow(2.0, (pitch + cents / 100.0 - 69) / 12);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / sr;
            y[i] = y[i] + amp * std::exp(-t / tau) * std::sin(2 * kPi * f * t + phase);
        }
    }
    return std::vector<float>(y.begin(), y.end());
}

std::vector<float> tones(const std::vector<double>& freqs, double sr, double seconds,
                         double amp = 0.3) {
    std::vector<float> y(std::size_t(sr * seconds));
    for (std::size_t i = 0; i < y.size(); ++i) {
        double v = 0.0;
        for (double f : freqs)
            v += amp * std::cos(2 * kPi * f * double(i) / sr);
        y[i] = float(v);
    }
    return y;
}

double midi_hz(double pitch) {
    return 440.0 * std::pow(2.0, (pitch - 69.0) / 12.0);
}

TEST(Cqt, TuningCqtAndChromaMatchGoldenVectors) {
    const nlohmann::json golden = golden::load("cqt.json");
    for (const auto& c : golden["cases"]) {
        const double sr = c["sr"], seconds = c["seconds"];
        const int hop = c["hop"];
        const double tuning = c["tuning"];
        SCOPED_TRACE("sr " + std::to_string(sr) + " hop " + std::to_string(hop));
        const std::vector<float> y = golden_signal(golden["tones"], sr, seconds);
        EXPECT_EQ(estimate_tuning(y, sr), tuning);

        const std::size_t frames = c["frames"];
        const auto chroma = chroma_cqt(y, sr, hop, tuning);
        ASSERT_EQ(chroma.channels, 12u);
        ASSERT_EQ(chroma.frames, frames);
        double worst = 0.0;
        for (std::size_t i = 0; i < 12 * frames; ++i)
            worst = std::max(worst, std::abs(chroma.values[i] - double(c["chroma"][i])));
        EXPECT_LT(worst, 2e-4);

        if (c.contains("cqt")) {
            platform::dsp::CqtParams params;
            params.hop_length = hop;
            const auto cqt = cqt_magnitude(y, sr, params, tuning);
            ASSERT_EQ(cqt.frames, frames);
            double peak = 0.0;
            for (const auto& v : c["cqt"])
                peak = std::max(peak, double(v));
            double err = 0.0;
            for (std::size_t i = 0; i < cqt.values.size(); ++i)
                err = std::max(err, std::abs(double(cqt.values[i]) - double(c["cqt"][i])));
            EXPECT_LT(err, 2e-6 * peak) << "peak " << peak;
        }
    }
}

TEST(Cqt, SteadyCosineGivesTheClosedFormMagnitude) {
    const double sr = 22050.0, amp = 0.5;
    const double q = 1.0 / ((std::pow(2.0, 2.0 / 36) - 1) / (std::pow(2.0, 2.0 / 36) + 1));
    for (int k : {40, 100, 200, 240}) {
        const double f = platform::dsp::C1_HZ * std::pow(2.0, k / 36.0);
        const std::vector<float> y = tones({f}, sr, 4.0, amp);
        const auto cqt = cqt_magnitude(y, sr, {}, 0.0);
        const double want = amp / 2 * std::sqrt(q * sr / f);
        const double got = cqt.values[std::size_t(k) * cqt.frames + cqt.frames / 2];
        EXPECT_NEAR(got / want, 1.0, 0.01) << "bin " << k;
    }
}

// Mean chroma over the middle frames.
std::vector<double> middle_profile(const platform::dsp::FeatureMatrix& m) {
    std::vector<double> p(12, 0.0);
    for (std::size_t t = m.frames / 4; t < 3 * m.frames / 4; ++t)
        for (std::size_t c = 0; c < 12; ++c)
            p[c] += m.at(c, t);
    return p;
}

std::vector<std::size_t> strongest(const std::vector<double>& p, std::size_t count) {
    std::vector<std::size_t> idx(12);
    for (std::size_t i = 0; i < 12; ++i)
        idx[i] = i;
    std::sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
    idx.resize(count);
    std::sort(idx.begin(), idx.end());
    return idx;
}

TEST(Chroma, ToneChordAndDetunedToneLandInTheirPitchClasses) {
    const double sr = 22050.0;
    struct Case {
        const char* name;
        std::vector<double> pitches;  // fractional MIDI pitches
        std::vector<std::size_t> classes;
    };
    const Case cases[] = {
        {"A4", {69}, {9}},
        {"C major chord", {60, 64, 67}, {0, 4, 7}},
        {"D5 +30 cents", {74.3}, {2}},
        {"F#2 -30 cents", {41.7}, {6}},
    };
    for (const Case& c : cases) {
        std::vector<double> freqs;
        for (double p : c.pitches)
            freqs.push_back(midi_hz(p));
        const auto chroma = chroma_cqt(tones(freqs, sr, 3.0), sr, 1024);
        EXPECT_EQ(strongest(middle_profile(chroma), c.classes.size()), c.classes) << c.name;
    }
}

TEST(Chroma, DetunedToneMovesTheTuningEstimate) {
    // +30 cents is 0.9 of a third-semitone bin: the nearest bin is one up, 0.1 bin below it.
    const double sr = 22050.0;
    EXPECT_NEAR(estimate_tuning(tones({midi_hz(74.3)}, sr, 2.0), sr), -0.10, 0.0101);
    // In tune: the parabolic refinement on linear magnitudes is biased by a few hundredths of
    // a bin (the re-implementation gives 0.03 here too).
    EXPECT_NEAR(estimate_tuning(tones({midi_hz(69)}, sr, 2.0), sr), 0.0, 0.05);
}

TEST(Chroma, SilenceAndEmptySignals) {
    const std::vector<float> silence(22050, 0.0f);
    EXPECT_EQ(estimate_tuning(silence, 22050.0), 0.0);
    const auto chroma = chroma_cqt(silence, 22050.0, 512);
    EXPECT_EQ(chroma.frames, 1 + 22050u / 512);
    for (double v : chroma.values)
        EXPECT_EQ(v, 0.0);
    EXPECT_EQ(chroma_cqt({}, 22050.0, 512).frames, 0u);
    EXPECT_THROW(chroma_cqt(silence, 8000.0, 512), platform::ValueError);  // C8 above Nyquist
    EXPECT_THROW(chroma_cqt(silence, 22050.0, 0), platform::ValueError);
}

}  // namespace
