// Onset-strength envelope, peak picking and backtracking.
//
// The envelope and onset frames are checked against an independent float64 numpy
// re-implementation (tests/data/golden/make_golden.py); whole-detector behaviour is checked on
// synthetic bursts whose onset times are known.
//
// Tolerances:
// | quantity                        | tolerance                  | reason |
// |---------------------------------|----------------------------|------------------------------------|
// | envelope value                  | 1e-5 x envelope max, abs   | float32 FFT/mel/log10 here,
// float64 | |                                 |                            | there; seen: at the
// golden's 7-digit| |                                 |                            | rounding | |
// picked and backtracked frames   | exact                      | decisions are far from ties | |
// bursts over silence             | +-10 ms of the burst start | backtracking lands on the frame |
// |                                 |                            | before the rise (hop 5.8 ms) |
// | bursts over a -80 dB noise floor| +-(10 ms + one hop)        | the last minimum of the noisy
// flux | |                                 |                            | may lie one frame earlier
// | | low-passed thumps               | +-15 ms, and the reference | the zero-phase low-pass
// spreads    | |                                 | frames exactly             | the attack earlier
// | | time shift by k hops            | 1e-12 s                    | framing is shift-invariant |
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/butterworth.h"
#include "platform/errors.h"
#include "platform/onset.h"
#include "platform/sos_filter.h"
#include "tests/golden.h"

namespace {

using nlohmann::json;
namespace dsp = platform::dsp;

// Decaying tone bursts, same formula as bursts() in make_golden.py.
std::vector<float> tone_bursts(int rate_hz, double duration_s, const json& bursts) {
    const auto n = static_cast<std::size_t>(std::lround(duration_s * rate_hz));
    std::vector<double> y(n, 0.0);
    for (const json& b : bursts) {
        const double t0 = b[0], f = b[1], a = b[2], tau = b[3];
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / rate_hz;
            if (t < t0) continue;
            const double dt = t - t0;
            y[i] += a * std::exp(-dt / tau) * std::sin(2 * std::numbers::pi * f * dt);
        }
    }
    return {y.begin(), y.end()};
}

struct Burst {
    double start_s;
    double amplitude;
    double decay_s;
};

// Decaying white-noise bursts (snare/hat-like) over a faint noise floor.
std::vector<float> noise_bursts(int rate_hz, double duration_s, const std::vector<Burst>& bursts,
                                double floor_amplitude) {
    std::mt19937 rng(42);
    auto uniform = [&rng] { return double(rng()) / 4294967296.0 * 2.0 - 1.0; };
    const auto n = static_cast<std::size_t>(duration_s * rate_hz);
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate_hz;
        double v = floor_amplitude * uniform();
        for (const Burst& b : bursts) {
            if (t >= b.start_s)
                v += b.amplitude * std::exp(-(t - b.start_s) / b.decay_s) * uniform();
        }
        y[i] = static_cast<float>(v);
    }
    return y;
}

// Low thumps (kick-like): a 60 Hz sine with a fast decay; same formula as thumps() in
// make_golden.py.
std::vector<float> thumps(int rate_hz, double duration_s, const std::vector<double>& starts_s) {
    const auto n = static_cast<std::size_t>(duration_s * rate_hz);
    std::vector<double> y(n, 0.0);
    for (double t0 : starts_s) {
        for (auto i = static_cast<std::size_t>(std::ceil(t0 * rate_hz)); i < n; ++i) {
            const double dt = double(i) / rate_hz - t0;
            if (dt > 0.4) break;
            y[i] += 0.9 * std::exp(-dt / 0.08) * std::sin(2 * std::numbers::pi * 60.0 * dt);
        }
    }
    return {y.begin(), y.end()};
}

void expect_onsets_near(const std::vector<double>& found_s, const std::vector<double>& want_s,
                        double tol_s, const std::string& what) {
    ASSERT_EQ(found_s.size(), want_s.size())
        << what << ": found " << testing::PrintToString(found_s);
    for (std::size_t i = 0; i < want_s.size(); ++i) {
        EXPECT_NEAR(found_s[i], want_s[i], tol_s) << what << " onset " << i;
    }
}

TEST(OnsetStrength, EnvelopeAndOnsetFramesMatchIndependentReimplementation) {
    const json golden = golden::load("onset_strength.json");
    for (const json& c : golden["cases"]) {
        const std::string name = c["name"];
        const int rate = c["sr"];
        const int hop = c["hop"];
        const std::vector<float> y = tone_bursts(rate, c["duration_s"], c["bursts"]);
        const dsp::OnsetStrength strength(rate, {.hop_length = hop});
        const std::vector<float> env = strength.compute(y);
        const std::vector<double> want = c["envelope"];
        ASSERT_EQ(env.size(), want.size()) << name;
        const double peak = *std::max_element(want.begin(), want.end());
        for (std::size_t k = 0; k < want.size(); ++k) {
            EXPECT_NEAR(env[k], want[k], 1e-5 * peak) << name << " frame " << k;
        }
        const dsp::PeakPickParams params = dsp::default_peak_pick_params(rate, hop);
        const std::vector<int> p = c["peak_params"];
        EXPECT_EQ((std::vector<int>{params.pre_max, params.post_max, params.pre_avg,
                                    params.post_avg, params.wait}),
                  p)
            << name;
        const auto peaks = dsp::onset_frames(env, params, false);
        const auto backtracked = dsp::onset_frames(env, params, true);
        EXPECT_EQ(std::vector<std::size_t>(peaks.begin(), peaks.end()),
                  c["peaks"].get<std::vector<std::size_t>>())
            << name;
        EXPECT_EQ(backtracked, c["backtracked"].get<std::vector<std::size_t>>()) << name;
    }
}

TEST(OnsetStrength, LengthAndLeadingZerosFollowFraming) {
    const dsp::OnsetStrength strength(44100.0);  // hop 256, n_fft 2048: 1 + 4 leading zeros
    const auto y = noise_bursts(44100, 1.0, {{0.0, 1.0, 0.05}}, 0.0);
    const auto env = strength.compute(y);
    ASSERT_EQ(env.size(), 1 + y.size() / 256);
    for (std::size_t k = 0; k < 5; ++k)
        EXPECT_EQ(env[k], 0.0f) << k;
    EXPECT_GT(env[5], 0.0f);  // audio from the first sample: the first difference is large
    EXPECT_EQ(strength.compute(y), env);  // no state carried from one signal to the next
    EXPECT_TRUE(strength.compute({}).empty());
    EXPECT_THROW(dsp::OnsetStrength(0.0), platform::ValueError);
}

TEST(OnsetStrength, StreamedBlocksInEitherOrderGiveTheWholeSignalsEnvelope) {
    const dsp::OnsetStrength strength(22050.0, {.hop_length = 128});
    // Odd length, so the last frames hang over the end; a burst right at the start.
    const auto y = noise_bursts(22050, 1.3, {{0.0, 1.0, 0.05}, {0.61, 0.5, 0.03}}, 1e-3);
    const std::vector<float> whole = strength.compute(y);
    using Order = dsp::OnsetStrengthStream::Order;
    // Blocks of one sample, of an odd size, shorter and longer than a frame, and the whole.
    for (std::size_t block : {std::size_t{1}, std::size_t{77}, std::size_t{3000}, y.size()}) {
        for (Order order : {Order::front_to_back, Order::back_to_front}) {
            dsp::OnsetStrengthStream stream(strength, y.size(), order);
            if (order == Order::front_to_back) {
                for (std::size_t s = 0; s < y.size(); s += block)
                    stream.push(std::span(y).subspan(s, std::min(block, y.size() - s)));
            } else {
                for (std::size_t end = y.size(); end > 0; end -= std::min(block, end)) {
                    const std::size_t len = std::min(block, end);
                    stream.push(std::span(y).subspan(end - len, len));
                }
            }
            EXPECT_EQ(stream.finish(), whole)
                << "block " << block << (order == Order::front_to_back ? " forward" : " backward");
        }
    }
    dsp::OnsetStrengthStream early(strength, y.size(), Order::front_to_back);
    early.push(std::span(y).first(100));
    EXPECT_THROW(early.finish(), platform::ValueError);
    EXPECT_THROW(early.push(y), platform::ValueError);
}

TEST(PeakPick, DefaultWindowsForRateAndHop) {
    struct Case {
        double rate_hz;
        int hop;
        int pre_max, post_max, pre_avg, post_avg, wait;
    };
    const Case cases[] = {{22050, 512, 1, 1, 4, 5, 1},
                          {44100, 512, 2, 1, 8, 9, 2},
                          {44100, 256, 5, 1, 17, 18, 5},
                          {48000, 256, 5, 1, 18, 19, 5}};
    for (const Case& c : cases) {
        const auto p = dsp::default_peak_pick_params(c.rate_hz, c.hop);
        EXPECT_EQ((std::vector<int>{p.pre_max, p.post_max, p.pre_avg, p.post_avg, p.wait}),
                  (std::vector<int>{c.pre_max, c.post_max, c.pre_avg, c.post_avg, c.wait}))
            << c.rate_hz << "/" << c.hop;
        EXPECT_FLOAT_EQ(p.delta, 0.07f);
    }
}

TEST(PeakPick, FirstFrameWaitAndThreshold) {
    const dsp::PeakPickParams p{
        .pre_max = 1, .post_max = 1, .pre_avg = 2, .post_avg = 3, .delta = 0.1f, .wait = 2};
    // Frame 0 is a peak (forward windows only); frames 1-2 are then skipped although 2 rises;
    // frame 5 rises but stays within delta of its mean; frame 8 is a clear peak.
    const std::vector<float> x{1.0f, 0.0f, 0.9f, 0.0f, 0.0f, 0.12f, 0.1f, 0.0f, 0.8f, 0.0f};
    EXPECT_EQ(dsp::peak_pick(x, p), (std::vector<std::size_t>{0, 8}));
    EXPECT_TRUE(dsp::peak_pick({}, p).empty());
}

TEST(OnsetBacktrack, MovesToLatestMinimumWithNonStrictLeftStrictRight) {
    // Minima: 0 always; 2 (0.1 <= 0.5, 0.1 < 0.6); 5 (0.2 <= 0.2, 0.2 < 0.9). Frame 4 is not one
    // (0.2 < 0.2 fails on the right).
    const std::vector<float> energy{0.3f, 0.5f, 0.1f, 0.6f, 0.2f, 0.2f, 0.9f, 0.4f};
    const std::vector<std::size_t> events{1, 3, 5, 6, 7};
    EXPECT_EQ(dsp::onset_backtrack(events, energy), (std::vector<std::size_t>{0, 2, 5, 5, 5}));
}

TEST(DetectOnsets, NoiseBurstsFoundWithinTenMillisecondsAndNoExtras) {
    const std::vector<Burst> bursts{{0.30, 0.9, 0.04}, {0.71, 0.4, 0.03}, {1.05, 0.8, 0.05},
                                    {1.52, 0.3, 0.02}, {1.90, 1.0, 0.05}, {2.40, 0.5, 0.04},
                                    {2.75, 0.7, 0.03}, {3.10, 0.2, 0.03}};
    std::vector<double> want;
    for (const Burst& b : bursts)
        want.push_back(b.start_s);
    const auto y = noise_bursts(44100, 3.5, bursts, 0.0);
    expect_onsets_near(dsp::detect_onsets_s(y, 44100.0), want, 0.010, "over silence");
    // Over a noise floor 80 dB below full scale the flux before a hit is noise, and its last
    // local minimum may lie one frame earlier still: allow one more hop (5.8 ms).
    const auto noisy = noise_bursts(44100, 3.5, bursts, 1e-4);
    expect_onsets_near(dsp::detect_onsets_s(noisy, 44100.0), want, 0.010 + 256.0 / 44100.0,
                       "over a noise floor");
}

TEST(DetectOnsets, LowpassedThumpsMatchIndependentReimplementation) {
    // The kick path: 4th-order 150 Hz low-pass, zero-phase, then the detector. The zero-phase
    // low-pass spreads each attack a little earlier, and the ring of the filtered thump can add
    // a pick about 50 ms after some hits; both happen in the reference too, frame for frame.
    const json c = golden::load("onset_strength.json")["kick_path"];
    const int rate = c["sr"];
    const std::vector<double> starts = c["starts_s"];
    const auto y = thumps(rate, c["duration_s"], starts);
    const auto filtered = dsp::sosfiltfilt(dsp::butter_lowpass_sos(4, c["cutoff_hz"], rate), y);
    const std::vector<float> filtered32(filtered.begin(), filtered.end());
    const dsp::OnsetStrength strength(rate);
    const auto frames =
        dsp::onset_frames(strength.compute(filtered32), dsp::default_peak_pick_params(rate, 256));
    EXPECT_EQ(frames, c["backtracked"].get<std::vector<std::size_t>>());
    const auto found = dsp::detect_onsets_s(strength, filtered);
    for (double t : starts) {
        const auto near = std::find_if(found.begin(), found.end(),
                                       [t](double f) { return std::abs(f - t) <= 0.015; });
        EXPECT_NE(near, found.end()) << "thump at " << t;
    }
    // Unfiltered, every thump is found within 10 ms and nothing else.
    expect_onsets_near(dsp::detect_onsets_s(y, rate), starts, 0.010, "raw thumps");
}

TEST(DetectOnsets, ShiftByWholeHopsShiftsOnsetTimesExactly) {
    const auto y = noise_bursts(44100, 2.0, {{0.40, 0.8, 0.05}, {1.10, 0.6, 0.05}}, 0.0);
    const std::size_t shift = 7 * 256;
    std::vector<float> delayed(shift, 0.0f);
    delayed.insert(delayed.end(), y.begin(), y.end());
    // The faint noise floor starts at the first sample; delaying it with silence in front keeps
    // the first hit's onset and removes the file-start onset of the original, if any.
    auto base = dsp::detect_onsets_s(y, 44100.0);
    auto moved = dsp::detect_onsets_s(delayed, 44100.0);
    ASSERT_EQ(base.size(), 2u);
    ASSERT_EQ(moved.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NEAR(moved[i] - base[i], 7.0 * 256 / 44100.0, 1e-12);
}

TEST(DetectOnsets, SilentEmptyAndTinySignalsGiveNoOnsets) {
    EXPECT_TRUE(dsp::detect_onsets_s(std::vector<float>(44100, 0.0f), 44100.0).empty());
    EXPECT_TRUE(dsp::detect_onsets_s(std::vector<float>{}, 44100.0).empty());
    EXPECT_TRUE(dsp::detect_onsets_s(std::vector<float>(100, 0.5f), 44100.0).empty());
    EXPECT_TRUE(dsp::detect_onsets_s(std::vector<float>(44100, 0.25f), 44100.0).size() <= 1);
}

}  // namespace
