// MIDI export of one track of a 150-bar song (the studio's "long" scenario): tempo track from
// the performed bar times, lead-in, note extraction from the score and the file written. The
// drum track and the bass track (ties and longer notes) are measured apart; the score archive
// is read and parsed inside every export, as the export route does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "experiments/align_test.h"
#include "experiments/align_test_midi.h"
#include "server/reaper_bridge.h"
#include "tools/studio_lib/studio.h"
#include "tools/testkit/gpif_builder.h"

namespace {

namespace fs = std::filesystem;

struct Song {
    fs::path dir;
    fs::path gp;
    align_test::SongData data;
    std::vector<double> bar_times;
    align_test::TrackExportOptions options;
};

const Song& long_song() {
    static const Song song = [] {
        studio::Options o;
        o.scenario = "long";
        o.bars = 150;
        o.seed = 1;
        const studio::SongPlan plan = studio::compose_song(o);
        const studio::Performance perf = studio::perform_song(plan);
        Song s;
        s.dir = fs::temp_directory_path() / ("quenfold_midi_bench_" + std::to_string(::getpid()));
        fs::create_directories(s.dir);
        s.gp = s.dir / "long.gp";
        testkit::write_gp(studio::build_score(plan), s.gp);
        s.data = align_test::extract_song_data(s.gp);
        s.bar_times = perf.bar_starts;
        const align_test::TempoCurve curve = align_test::_tempo_curve(s.data, s.bar_times);
        s.options.lead_in = align_test::lead_in_rule(
            reaper_bridge::lead_in_measure(s.bar_times[0], curve.bpms[0], curve.time_sigs[0]));
        return s;
    }();
    return song;
}

void export_track(benchmark::State& state, int track_index) {
    const Song& s = long_song();
    const fs::path out = s.dir / ("track-" + std::to_string(track_index) + "-AUTO-SYNCED.mid");
    for (auto _ : state) {
        // The tempo curve is computed by the export route beside the file; count it too.
        align_test::TempoCurve curve = align_test::_tempo_curve(s.data, s.bar_times);
        benchmark::DoNotOptimize(curve);
        align_test::export_track_midi(s.bar_times, s.data, s.gp, track_index, "Track", out,
                                      s.options);
    }
    state.counters["bars"] = s.data.n_bars;
}

void BM_ExportDrumTrack150Bars(benchmark::State& state) {
    export_track(state, 0);
}
void BM_ExportBassTrack150Bars(benchmark::State& state) {
    export_track(state, 1);
}

BENCHMARK(BM_ExportDrumTrack150Bars)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ExportBassTrack150Bars)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
