// The drum engines on the song studio's 5-minute song ("long": 150 bars at 120 bpm, 3 % drift,
// rendered drum kit): the song load (three onset detections and the tempo scan), the DP
// baseline, the hybrid fit with two user anchors (bars 40 and 100 at their true starts), the
// smooth fit, and the rigid fit without and with those anchors.
//
// The song folder is QUENFOLD_BENCH_SONG when set (for example /tmp/qf-library/long-1 of the
// benchmark library), else it is written with the quenfold-studio tool of the same build. The
// load benchmark also reports the process's peak resident memory after the first load.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_rigid.h"
#include "experiments/curve_align_song.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_library() {
    return fs::temp_directory_path() / ("quenfold_accuracy_bench_" + std::to_string(::getpid()));
}

std::optional<fs::path> long_song_folder() {
    if (const char* given = std::getenv("QUENFOLD_BENCH_SONG")) return fs::path(given);
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" /
                          "quenfold-studio";
    if (!fs::exists(tool)) return std::nullopt;
    const std::string command = "'" + tool.string() + "' song --scenario long --seed 1 '" +
                                scratch_library().string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return scratch_library() / "long-1";
}

struct Fixture {
    curve_align::SongPtr song;
    curve_align::BarTimes dp_x;
    std::vector<curve_align::Anchor> anchors;
};

// Two user anchors at the true starts of bars 40 and 100.
std::vector<curve_align::Anchor> true_anchors(const fs::path& folder) {
    std::ifstream in(folder / "ground_truth.json");
    const auto truth = nlohmann::json::parse(in);
    const auto starts = truth.at("bar_starts").get<std::vector<double>>();
    return {{40, starts.at(40)}, {100, starts.at(100)}};
}

const Fixture& fixture(const fs::path& folder) {
    static const Fixture f = [&] {
        Fixture x;
        x.song = curve_align::load_song(folder);
        x.dp_x = curve_align::run_dp_baseline(*x.song);
        x.anchors = true_anchors(folder);
        return x;
    }();
    return f;
}

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void load_song(benchmark::State& state, const fs::path& folder) {
    for (auto _ : state) {
        curve_align::SongPtr song = curve_align::load_song(folder);
        benchmark::DoNotOptimize(song);
    }
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void dp_baseline(benchmark::State& state, const fs::path& folder) {
    const Fixture& f = fixture(folder);
    for (auto _ : state) {
        curve_align::BarTimes x = curve_align::run_dp_baseline(*f.song);
        benchmark::DoNotOptimize(x);
    }
}

void hybrid_two_anchors(benchmark::State& state, const fs::path& folder) {
    const Fixture& f = fixture(folder);
    for (auto _ : state) {
        curve_align::BarTimes x = curve_align::fit_tempo_curve(
            f.song->data, f.song->detected, f.song->tempo,
            {.dp_x = f.dp_x, .dp_pull = curve_align::DP_PULL_DEFAULT, .user_anchors = f.anchors});
        benchmark::DoNotOptimize(x);
    }
}

void smooth(benchmark::State& state, const fs::path& folder) {
    const Fixture& f = fixture(folder);
    for (auto _ : state) {
        curve_align::BarTimes x =
            curve_align::fit_tempo_curve(f.song->data, f.song->detected, f.song->tempo);
        benchmark::DoNotOptimize(x);
    }
}

void rigid(benchmark::State& state, const fs::path& folder) {
    const Fixture& f = fixture(folder);
    for (auto _ : state) {
        curve_align::BarTimes x =
            curve_align::fit_rigid_curve(f.song->data, f.song->detected, f.song->tempo);
        benchmark::DoNotOptimize(x);
    }
}

void rigid_two_anchors(benchmark::State& state, const fs::path& folder) {
    const Fixture& f = fixture(folder);
    for (auto _ : state) {
        curve_align::BarTimes x =
            curve_align::fit_rigid_curve(f.song->data, f.song->detected, f.song->tempo, f.anchors);
        benchmark::DoNotOptimize(x);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const std::optional<fs::path> folder = long_song_folder();
    if (!folder) {
        std::fprintf(stderr, "no studio song: set QUENFOLD_BENCH_SONG or build quenfold-studio\n");
        return 1;
    }
    // The load runs first, so that its peak memory is that of loading one song.
    benchmark::RegisterBenchmark("load_song/studio_long", load_song, *folder)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    const std::vector<std::pair<const char*, void (*)(benchmark::State&, const fs::path&)>> fits{
        {"run_dp_baseline/studio_long", dp_baseline},
        {"fit_tempo_curve_hybrid_two_anchors/studio_long", hybrid_two_anchors},
        {"fit_tempo_curve_smooth/studio_long", smooth},
        {"fit_rigid_curve/studio_long", rigid},
        {"fit_rigid_curve_two_anchors/studio_long", rigid_two_anchors},
    };
    for (const auto& [name, fn] : fits) {
        benchmark::RegisterBenchmark(name, fn, *folder)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch_library());
    return 0;
}
