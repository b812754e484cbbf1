// The full-mix features of the studio's 5-minute "long" song (150 bars, 44.1 kHz mix): the three
// build_features (the refine bundle includes three drum-onset detections), their parts (the
// score's sine rendering, its chroma, the mix's chroma and activity), and the chroma of the first
// four minutes of the mix read from its WAV file. The song is written once at start (see
// QUENFOLD_BENCH_SONG_DIR below). Peak RSS is the process's, so run one benchmark per process
// (--benchmark_filter) to read it per benchmark.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "experiments/dtw_align.h"
#include "experiments/prototype_chroma_activity_dtw.h"
#include "experiments/prototype_chroma_refined_dtw.h"
#include "experiments/prototype_combined_dtw_features.h"
#include "experiments/prototype_midi_chroma_dtw.h"
#include "platform/audio_io.h"
#include "platform/sine_render.h"
#include "tools/studio_lib/studio.h"

namespace fs = std::filesystem;
namespace midi_chroma = prototype_midi_chroma_dtw;

namespace {

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct LongSong {
    LongSong() {
        // QUENFOLD_BENCH_SONG_DIR keeps the song between runs (written there once), so that a
        // run's peak RSS is that of the benchmark, not of writing the song.
        const char* keep = std::getenv("QUENFOLD_BENCH_SONG_DIR");
        owned = keep == nullptr;
        base = keep ? fs::path(keep)
                    : fs::temp_directory_path() /
                          ("quenfold_bench_features_" + std::to_string(::getpid()));
        if (owned || !fs::exists(base / "long" / "ground_truth.json")) {
            fs::remove_all(base / "long");
            studio::Options options;
            options.scenario = "long";
            options.title = "long";
            studio::write_song(options, base);
        }
        dir = base / "long";
        mix = dir / "Audio Track" / "long.wav";
        const platform::MonoAudio audio = platform::read_audio_mono(mix);
        const std::size_t four_minutes = std::size_t(240 * audio.sample_rate_hz);
        mix_4min = base / ("mix-4min-" + std::to_string(::getpid()) + ".wav");
        platform::write_wav(mix_4min,
                            std::span<const float>(audio.samples)
                                .first(std::min(four_minutes, audio.samples.size())),
                            audio.sample_rate_hz, platform::WavEncoding::pcm16);
        gp = midi_chroma::find_score(dir);
        data = align_test::extract_song_data(gp);
        bars = dtw_align::nominal_bar_times(data);
        midi = midi_chroma::export_nondrum_midi(gp, data, bars);
    }
    ~LongSong() {
        if (owned) fs::remove_all(base);
        fs::remove(mix_4min);
    }
    bool owned = true;
    fs::path base, dir, mix, mix_4min, gp;
    align_test::SongData data;
    std::vector<double> bars;
    midi_chroma::ScoreMidi midi;
};

LongSong& long_song() {
    static LongSong instance;
    return instance;
}

void BM_BuildFeaturesRefine5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto f = prototype_chroma_refined_dtw::build_features(song.dir);
        benchmark::DoNotOptimize(f.real_chroma.values.data());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BuildFeaturesRefine5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildFeaturesBlend5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto f = prototype_chroma_activity_dtw::build_features(song.dir);
        benchmark::DoNotOptimize(f.real_chroma.values.data());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BuildFeaturesBlend5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BuildFeaturesChroma5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto f = midi_chroma::build_features(song.dir);
        benchmark::DoNotOptimize(f.real_chroma.values.data());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_BuildFeaturesChroma5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderScore5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const std::vector<double> y =
            platform::dsp::render_sine_notes(song.midi.notes, midi_chroma::SR);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["notes"] = double(song.midi.notes.size());
}
BENCHMARK(BM_RenderScore5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MidiToChroma5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto c = midi_chroma::midi_to_chroma(song.midi, song.bars.back());
        benchmark::DoNotOptimize(c.values.data());
    }
}
BENCHMARK(BM_MidiToChroma5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RealActivity5Min(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto a =
            prototype_combined_dtw::build_real_activity(song.mix, 1024.0 / midi_chroma::SR);
        benchmark::DoNotOptimize(a.values.data());
    }
}
BENCHMARK(BM_RealActivity5Min)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding the 44.1 kHz WAV, resampling to 22.05 kHz and the chroma.
void BM_WavToChroma4MinMix(benchmark::State& state) {
    const LongSong& song = long_song();
    for (auto _ : state) {
        const auto c = midi_chroma::wav_to_chroma(song.mix_4min);
        benchmark::DoNotOptimize(c.values.data());
    }
    state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_WavToChroma4MinMix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
