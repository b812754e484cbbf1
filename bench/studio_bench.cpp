// Song studio: the 5-minute "long" scenario (150 bars) end to end, folder written, and its
// stages apart: composing and performing (no audio) and rendering through FluidSynth.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "tools/studio_lib/studio.h"

namespace {

// Every run uses the "long" scenario with seed 1, so each benchmark gets the same song, and only
// the thread count handed to the studio changes.
studio::Options long_song(int threads) {
    studio::Options o;
    o.scenario = "long";
    o.seed = 1;
    o.threads = threads;
    return o;
}

// One iteration per thread count (Arg 1 and 2), because a write takes seconds. The folder name
// carries the process id, and the folder is removed after every write so the next write starts
// empty. The audio_s counter reports the length in seconds of the audio that was written.
void BM_write_long_song(benchmark::State& state) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quenfold_studio_bench_" + std::to_string(::getpid()));
    for (auto _ : state) {
        studio::WrittenSong song =
            studio::write_song(long_song(static_cast<int>(state.range(0))), dir);
        state.counters["audio_s"] = song.seconds;
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_write_long_song)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// Composing and performing are timed together, with no audio rendered.
void BM_compose_and_perform_long_song(benchmark::State& state) {
    for (auto _ : state) {
        studio::SongPlan plan = studio::compose_song(long_song(2));
        studio::Performance perf = studio::perform_song(plan);
        benchmark::DoNotOptimize(perf);
    }
}
BENCHMARK(BM_compose_and_perform_long_song)->Unit(benchmark::kMillisecond);

// The plan and performance are built before the timed loop, so only render_performance is
// measured.
void BM_render_long_song(benchmark::State& state) {
    studio::SongPlan plan = studio::compose_song(long_song(2));
    studio::Performance perf = studio::perform_song(plan);
    for (auto _ : state) {
        studio::RenderedSong audio = studio::render_performance(plan, perf);
        benchmark::DoNotOptimize(audio);
    }
}
BENCHMARK(BM_render_long_song)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
