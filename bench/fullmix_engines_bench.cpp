// Refits of the full-mix engines on ready features of a 4-minute synthetic song (120 bars at
// 120 bpm, drifting 15 % over the song): what one drag of an anchor costs once the features are
// cached.
#include <benchmark/benchmark.h>

#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw_align.h"
#include "experiments/prototype_chroma_viterbi.h"
#include "experiments/prototype_midi_chroma_dtw_align.h"
#include "tools/testkit/synthetic_mix.h"

namespace {

constexpr int N_BARS = 120;

const prototype_chroma_refined_dtw::RefineFeatures& features() {
    static const prototype_chroma_refined_dtw::RefineFeatures f = [] {
        curve_align::BarTimes truth{0.0};
        for (int b = 0; b < N_BARS; ++b)
            truth.push_back(truth.back() + 2.0 + 0.3 * b / N_BARS);
        return testkit::synthetic_mix_features(N_BARS, 120.0, truth, truth.back() + 0.5);
    }();
    return f;
}

// Two anchors at a third and two thirds of the song, where the truth puts those bars.
std::vector<curve_align::Anchor> two_anchors() {
    auto at = [](int b) { return b * 2.0 + 0.15 * b * (b - 1) / N_BARS; };
    return {{N_BARS / 3, at(N_BARS / 3)}, {2 * N_BARS / 3, at(2 * N_BARS / 3)}};
}

void BM_RefinedRefitTwoAnchors(benchmark::State& state) {
    const auto& f = features();
    const auto anchors = two_anchors();
    for (auto _ : state)
        benchmark::DoNotOptimize(prototype_chroma_refined_dtw::align_from_features(f, anchors));
}
BENCHMARK(BM_RefinedRefitTwoAnchors)->Unit(benchmark::kMillisecond);

void BM_ViterbiRefitTwoAnchors(benchmark::State& state) {
    const auto& f = features();
    const auto anchors = two_anchors();
    for (auto _ : state)
        benchmark::DoNotOptimize(prototype_chroma_viterbi::align_from_features(f, anchors));
}
BENCHMARK(BM_ViterbiRefitTwoAnchors)->Unit(benchmark::kMillisecond);

void BM_RefinedFitNoAnchors(benchmark::State& state) {
    const auto& f = features();
    for (auto _ : state)
        benchmark::DoNotOptimize(prototype_chroma_refined_dtw::align_from_features(f));
}
BENCHMARK(BM_RefinedFitNoAnchors)->Unit(benchmark::kMillisecond);

void BM_MidiChromaRefitTwoAnchors(benchmark::State& state) {
    const auto& f = features();
    const auto anchors = two_anchors();
    for (auto _ : state) {
        benchmark::DoNotOptimize(prototype_midi_chroma_dtw::align_from_features(
            f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma, anchors));
    }
}
BENCHMARK(BM_MidiChromaRefitTwoAnchors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
