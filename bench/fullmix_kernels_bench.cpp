// Kernels under the full-mix engines on song-sized inputs: constant-Q chroma of a synthetic
// 4-minute mix (at 22.05 kHz as analysed, and from 44.1 kHz including the resampling), and a
// whole-song DTW of 12,000 x 12,000 chroma frames with the standard and restricted step sets.
// Peak RSS is the process's; run one benchmark per process (--benchmark_filter) to read it for
// that benchmark alone. Run with --benchmark_repetitions to get medians.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/audio_io.h"
#include "platform/chroma.h"
#include "platform/cqt.h"
#include "platform/distance.h"
#include "platform/dtw.h"

namespace {

namespace dsp = platform::dsp;

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A 4-minute mix: a chord change every 2 s (three decaying tones and a bass note), a noise
// burst every 0.5 s, and a faint noise floor.
std::vector<float> mix(int rate_hz) {
    const double seconds = 240.0;
    const auto n = std::size_t(seconds * rate_hz);
    std::vector<float> out(n);
    std::uint32_t s = 99;
    auto noise = [&s] {
        s = s * 1664525u + 1013904223u;
        return double(s) / 4294967296.0 - 0.5;
    };
    const int roots[] = {48, 53, 55, 50, 57, 52};
    for (std::size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate_hz;
        const auto chord = std::size_t(t / 2.0);
        const double dt = t - double(chord) * 2.0;
        const int root = roots[chord % 6];
        double v = 0.01 * noise();
        for (int interval : {0, 4, 7, 12}) {
            const double f = 440.0 * std::pow(2.0, (root + interval - 69) / 12.0);
            v += 0.15 * std::exp(-dt / 1.5) * std::sin(2 * std::numbers::pi * f * dt);
        }
        const double f_bass = 440.0 * std::pow(2.0, (root - 12 - 69) / 12.0);
        v += 0.25 * std::exp(-dt / 1.0) * std::sin(2 * std::numbers::pi * f_bass * dt);
        const double beat = t - std::floor(t / 0.5) * 0.5;
        v += 0.2 * std::exp(-beat / 0.02) * noise();
        out[i] = float(v);
    }
    return out;
}

void BM_Chroma4MinMix22k(benchmark::State& state) {
    const std::vector<float> y = mix(22050);
    std::size_t frames = 0;
    for (auto _ : state) {
        const dsp::FeatureMatrix c = dsp::chroma_cqt(y, 22050.0, 1024);
        frames = c.frames;
        benchmark::DoNotOptimize(c.values.data());
    }
    state.counters["frames"] = double(frames);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Chroma4MinMix22k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its parts: the tuning estimate, and the first halving of the rate (the others add half).
void BM_Tuning4MinMix22k(benchmark::State& state) {
    const std::vector<float> y = mix(22050);
    for (auto _ : state)
        benchmark::DoNotOptimize(dsp::estimate_tuning(y, 22050.0));
}
BENCHMARK(BM_Tuning4MinMix22k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HalveRate4MinMix22k(benchmark::State& state) {
    const std::vector<float> y = mix(22050);
    for (auto _ : state) {
        const std::vector<float> half = platform::resample(y, 2, 1);
        benchmark::DoNotOptimize(half.data());
    }
}
BENCHMARK(BM_HalveRate4MinMix22k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Chroma4MinMixFrom44k(benchmark::State& state) {
    const std::vector<float> y = mix(44100);
    for (auto _ : state) {
        const std::vector<float> low = platform::resample(y, 44100, 22050);
        const dsp::FeatureMatrix c = dsp::chroma_cqt(low, 22050.0, 1024);
        benchmark::DoNotOptimize(c.values.data());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_Chroma4MinMixFrom44k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two chroma-like sequences of 12,000 frames: y is x played with a slowly drifting tempo (each
// y frame reads x at a position 0.8 to 1.25 times as far along) plus noise.
struct Pair {
    dsp::FeatureMatrix x, y;
};

Pair song_pair(std::size_t frames) {
    Pair p{dsp::zero_features(12, frames), dsp::zero_features(12, frames)};
    std::uint32_t s = 7;
    auto noise = [&s] {
        s = s * 1664525u + 1013904223u;
        return double(s) / 4294967296.0;
    };
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t chord = t / 40;
        for (std::size_t c = 0; c < 12; ++c)
            p.x.at(c, t) = ((c * 7 + chord * 5) % 12 < 3 ? 1.0 : 0.1) + 0.1 * noise();
    }
    for (std::size_t t = 0; t < frames; ++t) {
        const double phase = double(t) / double(frames);
        const double pos =
            double(frames - 1) * (phase + 0.05 * std::sin(2 * std::numbers::pi * phase));
        const auto src = std::min(frames - 1, std::size_t(std::max(0.0, pos)));
        for (std::size_t c = 0; c < 12; ++c)
            p.y.at(c, t) = p.x.at(c, src) + 0.1 * noise();
    }
    return p;
}

void run_dtw(benchmark::State& state, const dsp::DtwStepSet& steps) {
    const Pair p = song_pair(12000);
    std::size_t length = 0;
    for (auto _ : state) {
        const auto path = dsp::dtw(p.x, p.y, dsp::Metric::euclidean, steps);
        length = path ? path->cells.size() : 0;
        benchmark::DoNotOptimize(length);
    }
    state.counters["path_cells"] = double(length);
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Dtw12000Standard(benchmark::State& state) {
    run_dtw(state, dsp::standard_steps());
}
BENCHMARK(BM_Dtw12000Standard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Dtw12000Restricted(benchmark::State& state) {
    run_dtw(state, dsp::restricted_steps());
}
BENCHMARK(BM_Dtw12000Restricted)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
