// Score reader on a large real score (serenade.gp, 1.8 MB of XML): the whole SongData, and the
// track list (archive read + parse only).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "experiments/align_test.h"

namespace {

const std::filesystem::path SERENADE = std::filesystem::path(QUENFOLD_TEST_DATA) / "gp/serenade.gp";

void BM_extract_song_data(benchmark::State& state) {
    for (auto _ : state) {
        align_test::SongData data = align_test::extract_song_data(SERENADE);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_extract_song_data)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_list_tracks(benchmark::State& state) {
    for (auto _ : state) {
        auto tracks = align_test::list_tracks(SERENADE);
        benchmark::DoNotOptimize(tracks);
    }
}
BENCHMARK(BM_list_tracks)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
