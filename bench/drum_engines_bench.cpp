// Drum engines on 5-minute song folders: the whole song load (three onset detections and the
// tempo scan) and the DP baseline.
//
//   synthetic: 150 bars of 4/4 declared at 120 bpm, played with a slow drift from 120 to 123 bpm;
//              kick, snare and cymbals components of decaying bursts at 44.1 kHz
//   studio:    the song studio's "long" scenario (150 bars, rendered drum kit), when the
//              quenfold-studio tool is built beside this benchmark
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"
#include "tools/testkit/drum_audio.h"
#include "tools/testkit/gpif_builder.h"

namespace {

namespace fs = std::filesystem;

constexpr int RATE = 44100;
constexpr int N_BARS = 150;

// One bar of eight eighths. Every eighth has note 42, eighths 0, 3 and 4 add 36, and eighths 2 and
// 6 add 38. These are the same eighths that carry the kick and snare hits rendered in make_folder.
std::vector<testkit::Beat> groove() {
    std::vector<testkit::Beat> beats;
    for (int e = 0; e < 8; ++e) {
        std::vector<testkit::Note> notes{42};
        if (e == 0 || e == 3 || e == 4) notes.push_back(36);
        if (e == 2 || e == 6) notes.push_back(38);
        beats.push_back({"Eighth", notes});
    }
    return beats;
}

// Removing the folder first clears anything left there by an earlier process with the same pid.
fs::path make_folder() {
    fs::path dir = fs::temp_directory_path() /
                   ("quenfold_drum_bench_" + std::to_string(::getpid())) / "Bench - Song";
    fs::remove_all(dir);
    testkit::Score score = testkit::drum_score(N_BARS, 120.0, groove());
    // A section starts every 16 bars, at bars 16, 32, … 144.
    for (int b = 16; b < N_BARS; b += 16)
        score.master_bars[b].section = "Part";
    testkit::write_gp(score, dir / "Guitar Pro" / "song.gp");

    std::vector<double> kicks, snares, hats;
    double start = 0.0;
    for (int b = 0; b < N_BARS; ++b) {
        // The tempo rises linearly: bar 0 is at 120 bpm and bar 149 at about 122.98 bpm. A bar
        // lasts 240/bpm seconds, which is 2.0 s at 120 bpm.
        const double bpm = 120.0 + 3.0 * b / N_BARS;
        const double bar_s = 240.0 / bpm;
        for (int e = 0; e < 8; ++e) {
            // Eighths are bar_s/8 apart, 0.25 s at 120 bpm. Each one is moved by up to ±4 ms
            // through a sine of its running eighth index.
            const double t = start + e * bar_s / 8.0 + 0.004 * std::sin(0.9 * (8 * b + e));
            hats.push_back(t);
            if (e == 0 || e == 3 || e == 4) kicks.push_back(t);
            if (e == 2 || e == 6) snares.push_back(t);
        }
        // Bar starts add up the bar lengths, so the drift builds up over the song.
        start += bar_s;
    }
    // A 2 s tail after the last bar leaves room for the last hits to decay.
    const double duration_s = start + 2.0;
    fs::path stems = dir / "Stems" / "htdemucs";
    std::vector<std::vector<float>> parts{
        testkit::drum_hits(kicks, testkit::DrumSound::kick, RATE, duration_s, 1),
        testkit::drum_hits(snares, testkit::DrumSound::snare, RATE, duration_s, 2),
        testkit::drum_hits(hats, testkit::DrumSound::hihat, RATE, duration_s, 3)};
    testkit::write_mono_wav(stems / "drum_components" / "kick.wav", parts[0], RATE);
    testkit::write_mono_wav(stems / "drum_components" / "snare.wav", parts[1], RATE);
    testkit::write_mono_wav(stems / "drum_components" / "cymbals.wav", parts[2], RATE);
    testkit::write_mono_wav(stems / "drums.wav", testkit::mix(parts), RATE);
    return dir;
}

// The studio's long song, written by the quenfold-studio tool of the same build; none when the
// tool is not there or fails.
std::optional<fs::path> make_studio_folder() {
    // The tool is looked for in the tools directory beside the directory that holds this
    // executable. Reading /proc/self/exe works only on Linux.
    const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" /
                          "quenfold-studio";
    if (!fs::exists(tool)) return std::nullopt;
    // This is the same pid directory that holds the synthetic folder, so the single remove_all in
    // main clears both.
    const fs::path library =
        fs::temp_directory_path() / ("quenfold_drum_bench_" + std::to_string(::getpid()));
    // Paths are single-quoted so that spaces survive the shell. The tool's stdout is discarded,
    // and a nonzero exit gives no folder.
    const std::string command = "'" + tool.string() + "' song --scenario long --seed 1 '" +
                                library.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return library / "long-1";
}

void load_song(benchmark::State& state, const fs::path& dir) {
    for (auto _ : state) {
        curve_align::SongPtr song = curve_align::load_song(dir);
        benchmark::DoNotOptimize(song);
    }
}

void dp_baseline(benchmark::State& state, const fs::path& dir) {
    // The song is loaded once outside the loop, so only the DP baseline is timed.
    const curve_align::SongPtr song = curve_align::load_song(dir);
    for (auto _ : state) {
        curve_align::BarTimes times = curve_align::run_dp_baseline(*song);
        benchmark::DoNotOptimize(times);
    }
}

void register_folder(const std::string& name, const fs::path& dir) {
    benchmark::RegisterBenchmark(("load_song/" + name).c_str(), load_song, dir)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("run_dp_baseline/" + name).c_str(), dp_baseline, dir)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
}

}  // namespace

// The synthetic folder is always registered; the studio folder is registered only when the tool
// exists and succeeds.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    register_folder("synthetic", make_folder());
    if (auto studio = make_studio_folder()) register_folder("studio", *studio);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removes the pid directory, which holds both the synthetic song and the studio library.
    fs::remove_all(fs::temp_directory_path() /
                   ("quenfold_drum_bench_" + std::to_string(::getpid())));
    return 0;
}
