// Batched real FFT power spectra (platform/real_fft.h).
//
// References: kissfft's float real FFT, frame by frame, and closed forms. A float FFT rounds each
// bin at about 1e-6 of the frame's energy E = sum x^2 (the mean of |X_k|^2 over the n bins, by
// Parseval) and strong bins at about 1e-6 of their own power, so a bin's power P_k may differ
// from the reference's by 1e-5 (E + P_k).
// | check                                    | tolerance per bin | seen             |
// |------------------------------------------|-------------------|------------------|
// | random frames vs kissfft, n = 4 .. 2048  | 1e-5 (E + P_k)    | 4.0e-7 (E + P_k) |
// | closed forms (impulse, DC, tones)        | 1e-5 (E + P_k)    | 2.4e-7 (E + P_k) |
// | a lane alone vs the same lane in a mix   | bit for bit       | bit for bit      |
// | complex spectrum vs kissfft: |dX|^2      | 1e-5 (E + P_k)    |                  |
#include "platform/real_fft.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

using platform::dsp::RealFftPower;
constexpr std::size_t B = RealFftPower::BATCH;
constexpr double kTolerance = 1e-5;

// frames[f][i] -> interleaved batch.
std::vector<float> interleave(const std::vector<std::vector<float>>& frames) {
    std::vector<float> batch(frames[0].size() * B);
    for (std::size_t f = 0; f < B; ++f)
        for (std::size_t i = 0; i < frames[f].size(); ++i)
            batch[i * B + f] = frames[f][i];
    return batch;
}

std::vector<float> power_of(const RealFftPower& fft, const std::vector<float>& batch) {
    std::vector<float> out(fft.bins() * B);
    fft.power(batch.data(), out.data());
    return out;
}

double energy(const std::vector<float>& frame) {
    double e = 0.0;
    for (float v : frame)
        e += double(v) * v;
    return e;
}

double tolerance(double energy, double power) {
    return kTolerance * (energy + power);
}

std::vector<double> kissfft_power(const std::vector<float>& frame) {
    kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(frame.size()), 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> spectrum(frame.size() / 2 + 1);
    kiss_fftr(plan, frame.data(), spectrum.data());
    kiss_fftr_free(plan);
    std::vector<double> p;
    for (const kiss_fft_cpx& c : spectrum)
        p.push_back(double(c.r) * c.r + double(c.i) * c.i);
    return p;
}

std::vector<std::vector<float>> random_frames(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<std::vector<float>> frames(B, std::vector<float>(n));
    for (std::size_t f = 0; f < B; ++f) {
        // Lanes at very different levels: the error scales with each frame, not the batch.
        const float scale = std::pow(10.0f, float(f) - 4.0f);
        for (float& v : frames[f])
            v = scale * uniform(rng);
    }
    return frames;
}

class RealFftSizes : public testing::TestWithParam<std::size_t> {};

TEST_P(RealFftSizes, MatchesKissfftOnRandomFrames) {
    const std::size_t n = GetParam();
    const RealFftPower fft(n);
    ASSERT_EQ(fft.size(), n);
    ASSERT_EQ(fft.bins(), n / 2 + 1);
    const auto frames = random_frames(n, 11);
    const auto out = power_of(fft, interleave(frames));
    for (std::size_t f = 0; f < B; ++f) {
        const auto ref = kissfft_power(frames[f]);
        const double e = energy(frames[f]);
        for (std::size_t k = 0; k < fft.bins(); ++k)
            ASSERT_NEAR(out[k * B + f], ref[k], tolerance(e, ref[k]))
                << "frame " << f << " bin " << k;
    }
}

// The complex spectrum against kissfft's, and its squared magnitude against power(): the
// squared error of each bin within the power tolerance.
TEST_P(RealFftSizes, ComplexSpectrumMatchesKissfft) {
    const std::size_t n = GetParam();
    const RealFftPower fft(n);
    const auto frames = random_frames(n, 29);
    const auto batch = interleave(frames);
    std::vector<float> re(fft.bins() * B), im(fft.bins() * B);
    fft.spectrum(batch.data(), re.data(), im.data());
    const auto power = power_of(fft, batch);
    for (std::size_t f = 0; f < B; ++f) {
        kiss_fftr_cfg plan = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
        std::vector<kiss_fft_cpx> ref(fft.bins());
        kiss_fftr(plan, frames[f].data(), ref.data());
        kiss_fftr_free(plan);
        const double e = energy(frames[f]);
        for (std::size_t k = 0; k < fft.bins(); ++k) {
            const double dr = double(re[k * B + f]) - double(ref[k].r);
            const double di = double(im[k * B + f]) - double(ref[k].i);
            const double p = double(ref[k].r) * ref[k].r + double(ref[k].i) * ref[k].i;
            ASSERT_LE(dr * dr + di * di, tolerance(e, p)) << "frame " << f << " bin " << k;
            const double mag2 =
                double(re[k * B + f]) * re[k * B + f] + double(im[k * B + f]) * im[k * B + f];
            ASSERT_NEAR(mag2, power[k * B + f], tolerance(e, p)) << "frame " << f << " bin " << k;
        }
        EXPECT_EQ(im[f], 0.0f);
        EXPECT_EQ(im[(fft.bins() - 1) * B + f], 0.0f);
    }
}

// One closed form per lane: the signal and its exact power spectrum.
struct ClosedForm {
    const char* name;
    std::function<double(std::size_t i, std::size_t n)> signal;
    std::function<double(std::size_t k, std::size_t n)> power;
};

double turns(std::size_t k, std::size_t i, std::size_t n) {
    return 2.0 * std::numbers::pi * double((k * i) % n) / double(n);
}

TEST_P(RealFftSizes, ClosedForms) {
    const std::size_t n = GetParam();
    const std::vector<ClosedForm> cases = {
        {"impulse at 0", [](auto i, auto) { return i == 0 ? 1.0 : 0.0; },
         [](auto, auto) { return 1.0; }},
        {"impulse 0.5 at 3", [](auto i, auto) { return i == 3 ? 0.5 : 0.0; },
         [](auto, auto) { return 0.25; }},
        {"DC 0.25", [](auto, auto) { return 0.25; },
         [](auto k, auto m) { return k == 0 ? 0.0625 * double(m * m) : 0.0; }},
        {"cosine at bin 1", [](auto i, auto m) { return std::cos(turns(1, i, m)); },
         [](auto k, auto m) { return k == 1 ? double(m * m) / 4 : 0.0; }},
        {"cosine at bin n/4", [](auto i, auto m) { return std::cos(turns(m / 4, i, m)); },
         [](auto k, auto m) { return k == m / 4 ? double(m * m) / 4 : 0.0; }},
        {"sine at bin n/2 - 1", [](auto i, auto m) { return std::sin(turns(m / 2 - 1, i, m)); },
         [](auto k, auto m) { return k == m / 2 - 1 ? double(m * m) / 4 : 0.0; }},
        {"Nyquist", [](auto i, auto) { return i % 2 == 0 ? 1.0 : -1.0; },
         [](auto k, auto m) { return k == m / 2 ? double(m * m) : 0.0; }},
        {"2 cos at bin 3 (bin 1 for n = 4)",
         [](auto i, auto m) { return 2.0 * std::cos(turns(3, i, m)); },
         [](auto k, auto m) { return k == (m == 4 ? 1 : 3) ? double(m * m) : 0.0; }},
    };
    ASSERT_EQ(cases.size(), B);
    std::vector<std::vector<float>> frames(B, std::vector<float>(n));
    for (std::size_t f = 0; f < B; ++f)
        for (std::size_t i = 0; i < n; ++i)
            frames[f][i] = static_cast<float>(cases[f].signal(i, n));
    const RealFftPower fft(n);
    const auto out = power_of(fft, interleave(frames));
    for (std::size_t f = 0; f < B; ++f) {
        const double e = energy(frames[f]);
        for (std::size_t k = 0; k < fft.bins(); ++k) {
            const double expected = cases[f].power(k, n);
            ASSERT_NEAR(out[k * B + f], expected, tolerance(e, expected))
                << cases[f].name << ", bin " << k;
        }
    }
}

// Each lane's spectrum depends on that lane's samples only, bit for bit, whatever the other
// lanes hold; and the same input gives the same bits.
TEST_P(RealFftSizes, LanesAreIndependent) {
    const std::size_t n = GetParam();
    const RealFftPower fft(n);
    const auto frames = random_frames(n, 5);
    const auto mixed = power_of(fft, interleave(frames));
    const auto others = random_frames(n, 6);
    for (std::size_t f = 0; f < B; ++f) {
        auto alone = others;
        alone[f] = frames[f];
        const auto out = power_of(fft, interleave(alone));
        for (std::size_t k = 0; k < fft.bins(); ++k)
            ASSERT_EQ(std::memcmp(&out[k * B + f], &mixed[k * B + f], sizeof(float)), 0)
                << "frame " << f << " bin " << k;
    }
}

// Frames and spectra may sit at any float address of the caller's buffers.
TEST(RealFftPower, AcceptsBuffersAtAnyFloatAddress) {
    const RealFftPower fft(256);
    const auto batch = interleave(random_frames(256, 3));
    const auto expected = power_of(fft, batch);
    for (std::size_t offset = 1; offset < B; ++offset) {
        std::vector<float> in(offset + batch.size()), out(offset + expected.size());
        std::copy(batch.begin(), batch.end(), in.begin() + offset);
        fft.power(in.data() + offset, out.data() + offset);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + offset))
            << "offset " << offset;
    }
}

// The two twiddle layouts (scalar where AVX2 runs, broadcast elsewhere) give the same bits.
TEST_P(RealFftSizes, TwiddleLayoutsGiveTheSameBits) {
    const std::size_t n = GetParam();
    const auto batch = interleave(random_frames(n, 9));
    const auto scalar = power_of(RealFftPower(n, RealFftPower::Twiddles::scalar), batch);
    const auto broadcast = power_of(RealFftPower(n, RealFftPower::Twiddles::broadcast), batch);
    ASSERT_EQ(std::memcmp(scalar.data(), broadcast.data(), scalar.size() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, RealFftSizes, testing::Values(4, 8, 16, 256, 2048));

TEST(RealFftPower, RejectsLengthsThatAreNotPowersOfTwoFromFour) {
    for (std::size_t n : {0, 1, 2, 3, 6, 12, 1000, 2047, 2049, 3072})
        EXPECT_THROW(RealFftPower{n}, platform::ValueError) << n;
}

}  // namespace
