// DSP kernels on song-sized inputs: onset detection and zero-phase band-pass filtering of a
// synthetic 5-minute 44.1 kHz drum-like stem, and one bounded L-BFGS-B solve of the size of a
// song's tempo-curve fit. Run with --benchmark_repetitions to get medians.
#include <benchmark/benchmark.h>
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <random>

#include "platform/butterworth.h"
#include "platform/lbfgsb.h"
#include "platform/onset.h"
#include "platform/real_fft.h"
#include "platform/sos_filter.h"

namespace {

namespace dsp = platform::dsp;

constexpr int kRateHz = 44100;
constexpr double kDurationS = 300.0;

// Hits every 250 ms alternating a low thump and a noise burst, over a faint noise floor.
const std::vector<float>& stem() {
    static const std::vector<float> y = [] {
        const auto n = static_cast<std::size_t>(kDurationS * kRateHz);
        std::vector<float> out(n);
        std::mt19937 rng(7);
        auto uniform = [&rng] { return double(rng()) / 4294967296.0 * 2.0 - 1.0; };
        const double spacing_s = 0.25;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = double(i) / kRateHz;
            const double hit = std::floor(t / spacing_s);
            const double dt = t - hit * spacing_s;
            const bool thump = static_cast<long>(hit) % 2 == 0;
            double v = 1e-3 * uniform();
            v += thump ? 0.9 * std::exp(-dt / 0.08) * std::sin(2 * std::numbers::pi * 60.0 * dt)
                       : 0.6 * std::exp(-dt / 0.03) * uniform();
            out[i] = static_cast<float>(v);
        }
        return out;
    }();
    return y;
}

void BM_DetectOnsets5MinStem(benchmark::State& state) {
    const auto& y = stem();
    const dsp::OnsetStrength strength(kRateHz);  // hop 256
    std::size_t found = 0;
    for (auto _ : state) {
        const auto onsets = dsp::detect_onsets_s(strength, y);
        found = onsets.size();
        benchmark::DoNotOptimize(onsets.data());
    }
    state.counters["onsets"] = double(found);
}
BENCHMARK(BM_DetectOnsets5MinStem)->Unit(benchmark::kMillisecond);

void BM_DetectOnsets5MinStemIncludingSetup(benchmark::State& state) {
    const auto& y = stem();
    for (auto _ : state)
        benchmark::DoNotOptimize(dsp::detect_onsets_s(y, kRateHz).data());
}
BENCHMARK(BM_DetectOnsets5MinStemIncludingSetup)->Unit(benchmark::kMillisecond);

// The floor under onset detection: one real 2048-point FFT per 256-sample hop of the stem.
void BM_FftFloor5MinStem(benchmark::State& state) {
    const std::size_t n_frames = 1 + stem().size() / 256;
    kiss_fftr_cfg plan = kiss_fftr_alloc(2048, 0, nullptr, nullptr);
    std::vector<float> frame(stem().begin(), stem().begin() + 2048);
    std::vector<kiss_fft_cpx> spectrum(1025);
    for (auto _ : state) {
        for (std::size_t t = 0; t < n_frames; ++t) {
            kiss_fftr(plan, frame.data(), spectrum.data());
            benchmark::DoNotOptimize(spectrum.data());
        }
    }
    kiss_fftr_free(plan);
}
BENCHMARK(BM_FftFloor5MinStem)->Unit(benchmark::kMillisecond);

// Eight consecutive 2048-point frames of the stem (hop 256), interleaved as RealFftPower takes
// them.
std::vector<float> stem_batch(std::size_t first_frame) {
    constexpr std::size_t B = dsp::RealFftPower::BATCH;
    std::vector<float> batch(2048 * B);
    for (std::size_t f = 0; f < B; ++f)
        for (std::size_t i = 0; i < 2048; ++i)
            batch[i * B + f] = stem()[(first_frame + f) * 256 + i];
    return batch;
}

// One batch of eight 2048-point power spectra; "frame" is the time per frame.
void BM_RealFftPower2048Batch(benchmark::State& state) {
    const dsp::RealFftPower fft(2048);
    const auto batch = stem_batch(100);
    std::vector<float> out(fft.bins() * dsp::RealFftPower::BATCH);
    for (auto _ : state) {
        fft.power(batch.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frame"] =
        benchmark::Counter(double(state.iterations() * dsp::RealFftPower::BATCH),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealFftPower2048Batch)->Unit(benchmark::kMicrosecond);

// The FFT floor above with the batched transform: as many frames, eight at a time.
void BM_RealFftPowerFloor5MinStem(benchmark::State& state) {
    const std::size_t n_batches = (1 + stem().size() / 256) / dsp::RealFftPower::BATCH;
    const dsp::RealFftPower fft(2048);
    const auto batch = stem_batch(100);
    std::vector<float> out(fft.bins() * dsp::RealFftPower::BATCH);
    for (auto _ : state) {
        for (std::size_t t = 0; t < n_batches; ++t) {
            fft.power(batch.data(), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_RealFftPowerFloor5MinStem)->Unit(benchmark::kMillisecond);

void BM_SosFiltFiltBandpass5MinStem(benchmark::State& state) {
    const auto& y = stem();
    const auto sos = dsp::butter_bandpass_sos(4, 150.0, 350.0, kRateHz);
    for (auto _ : state)
        benchmark::DoNotOptimize(dsp::sosfiltfilt(sos, y).data());
}
BENCHMARK(BM_SosFiltFiltBandpass5MinStem)->Unit(benchmark::kMillisecond);

// The same filtering block by block, as song loading runs it: nothing of signal length is held,
// each block's forward output is recomputed beside the backward pass over the next block.
void BM_SosFiltFiltBlocksBandpass5MinStem(benchmark::State& state) {
    const auto& y = stem();
    const auto sos = dsp::butter_bandpass_sos(4, 150.0, 350.0, kRateHz);
    float sum = 0.0f;
    for (auto _ : state) {
        dsp::sosfiltfilt_blocks(
            sos, y.size(),
            [&](std::size_t start, std::span<float> out) {
                std::copy_n(y.begin() + static_cast<long>(start), out.size(), out.begin());
            },
            [&](std::size_t, std::span<const float> block) { sum += block[0]; });
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SosFiltFiltBlocksBandpass5MinStem)->Unit(benchmark::kMillisecond);

// A smooth chain of 200 bounded variables pulled towards noisy targets by Gaussian wells: the
// shape (and size) of a tempo-curve fit over a 200-bar song.
void BM_LbfgsbBounded200(benchmark::State& state) {
    constexpr std::size_t n = 200;
    std::vector<double> target(n);
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < n; ++i)
        target[i] = 2.0 + 0.1 * (double(rng()) / 4294967296.0 - 0.5);
    auto energy = [&](std::span<const double> x, std::span<double> g) {
        double f = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = x[i] - target[i];
            const double well = std::exp(-d * d / (2 * 0.04 * 0.04));
            f -= well;
            g[i] = well * d / (0.04 * 0.04);
        }
        for (std::size_t i = 1; i < n; ++i) {
            const double r = std::log(x[i]) - std::log(x[i - 1]);
            f += 300.0 * r * r / double(n);
            g[i] += 600.0 * r / (x[i] * double(n));
            g[i - 1] -= 600.0 * r / (x[i - 1] * double(n));
        }
        return f;
    };
    const std::vector<platform::Bound> bounds(n, {2.0 * 0.33, 2.0 * 3.0});
    const platform::LbfgsbOptions options{.ftol = 1e-12, .gtol = 1e-10, .maxiter = 200};
    int nit = 0;
    for (auto _ : state) {
        const auto r =
            platform::minimize_lbfgsb(energy, std::vector<double>(n, 2.05), bounds, options);
        nit = r.nit;
        benchmark::DoNotOptimize(r.fun);
    }
    state.counters["nit"] = nit;
}
BENCHMARK(BM_LbfgsbBounded200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
