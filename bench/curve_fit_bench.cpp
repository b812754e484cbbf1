// Curve fits on a synthetic 150-bar, 5-minute 4/4 song at 120 bpm whose tempo drifts by ±4 %
// over a 60-bar cycle, with kick, snare and hi-hat onsets jittered by up to 10 ms: the hybrid
// fit from a noisy DP baseline with two user anchors, the smooth fit, the rigid fit with and
// without anchors, and the pieces they repeat (one energy evaluation, pattern anchors).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_rigid.h"
#include "experiments/curve_align_score_fit.h"
#include "tools/testkit/synthetic_drums.h"

namespace {

constexpr int N_BARS = 150;
constexpr double TEMPO_BPM = 120.0;

// Members are initialised in declaration order, and each one reads only those above it: truth from
// data, detected from data and truth, dp_x from truth through noisy_baseline, anchors from truth.
// Moving truth below dp_x or anchors would make them read it before it is built.
struct BenchSong {
    align_test::SongData data = testkit::groove_song(N_BARS, TEMPO_BPM);
    // The lambda gives each bar a factor on a 60-bar sine cycle: bar 0 gives 1.0, bar 15 gives
    // 1.04, bar 45 gives 0.96.
    curve_align::BarTimes truth = testkit::scaled_bar_times(data, TEMPO_BPM, 0.08, [](int b) {
        return 1.0 + 0.04 * std::sin(2.0 * std::numbers::pi * b / 60.0);
    });
    curve_align::DetectedOnsets detected = testkit::onsets_for(data, truth, 0.01);
    curve_align::BarTimes dp_x = noisy_baseline();
    std::vector<curve_align::Anchor> anchors{{40, truth[40]}, {100, truth[100]}};

    // A DP-like baseline: the true starts moved by up to 20 ms.
    curve_align::BarTimes noisy_baseline() const {
        curve_align::BarTimes x = truth;
        // Each bar gets its own seed, 7777 + b, so every bar's offset is drawn separately.
        for (std::size_t b = 0; b < x.size(); ++b)
            x[b] += testkit::jitter_s(7777 + b, 0.02);
        return x;
    }
};

// A function-local static is built on the first call, which each benchmark makes before its timed
// loop. All benchmarks share the one song, so building it is never timed.
const BenchSong& song() {
    static const BenchSong s;
    return s;
}

void BM_fit_tempo_curve_hybrid_two_anchors(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        // Designated initialisers set only these three options. Any field left out keeps its
        // default.
        auto x = curve_align::fit_tempo_curve(
            s.data, s.detected, TEMPO_BPM,
            {.dp_x = s.dp_x, .dp_pull = curve_align::DP_PULL_DEFAULT, .user_anchors = s.anchors});
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fit_tempo_curve_hybrid_two_anchors)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The same hybrid fit as above but without user anchors, so the two timings show what the anchors
// cost.
void BM_fit_tempo_curve_hybrid(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        auto x =
            curve_align::fit_tempo_curve(s.data, s.detected, TEMPO_BPM,
                                         {.dp_x = s.dp_x, .dp_pull = curve_align::DP_PULL_DEFAULT});
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fit_tempo_curve_hybrid)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_fit_tempo_curve_smooth(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        // With no options, this is the smooth fit, which has no DP baseline and no anchors.
        auto x = curve_align::fit_tempo_curve(s.data, s.detected, TEMPO_BPM);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fit_tempo_curve_smooth)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_fit_rigid_curve(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        auto x = curve_align::fit_rigid_curve(s.data, s.detected, TEMPO_BPM);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fit_rigid_curve)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_fit_rigid_curve_two_anchors(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        auto x = curve_align::fit_rigid_curve(s.data, s.detected, TEMPO_BPM, s.anchors);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_fit_rigid_curve_two_anchors)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_energy_and_grad(benchmark::State& state) {
    const BenchSong& s = song();
    // Everything that feeds the energy is built once outside the loop, so only the single
    // evaluation is timed.
    auto expected = curve_align::build_expected(s.data);
    double wtot = curve_align::expected_weight_total(expected);
    auto beats = curve_align::bar_beats(s.data);
    auto p = curve_align::unknowns_from_bar_times(s.dp_x);
    // The argument is sigma in hundredths: Arg(40) gives 0.40 and Arg(4) gives 0.04.
    double sigma = static_cast<double>(state.range(0)) / 100.0;
    for (auto _ : state) {
        auto eg = curve_align::_energy_and_grad(p, expected, s.detected, beats, curve_align::LAMBDA,
                                                wtot, sigma);
        benchmark::DoNotOptimize(eg);
    }
}
BENCHMARK(BM_energy_and_grad)->Arg(40)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_pick_anchors(benchmark::State& state) {
    const BenchSong& s = song();
    for (auto _ : state) {
        // The true bar starts serve as the bar times for the anchor search.
        auto anchors = curve_align::_pick_anchors(s.data, s.truth, s.detected);
        benchmark::DoNotOptimize(anchors);
    }
}
BENCHMARK(BM_pick_anchors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
