// Song folders: the score, the full mix, the stems with their drum components, and the ground
// truth, laid out as the backend's library expects them.
#include <chrono>

#include "platform/json_text.h"
#include "tools/studio_lib/studio.h"

namespace studio {

WrittenSong write_song(const Options& options, const std::filesystem::path& library) {
    auto t0 = std::chrono::steady_clock::now();
    SongPlan plan = compose_song(options);
    Performance perf = perform_song(plan);
    RenderedSong audio = render_performance(plan, perf);

    WrittenSong out;
    out.folder = library / plan.title;
    const std::filesystem::path& dir = out.folder;
    std::filesystem::create_directories(dir);
    testkit::write_gp(build_score(plan), dir / "Guitar Pro" / (plan.title + ".gp"));
    write_wav(dir / "Audio Track" / (plan.title + ".wav"), audio.mix);
    std::filesystem::path stems = dir / "Stems" / plan.options.model / plan.title;
    write_wav(stems / "drums.wav", audio.drums);
    write_wav(stems / "bass.wav", audio.bass);
    write_wav(stems / "other.wav", audio.other);
    write_wav(stems / "vocals.wav", audio.vocals);
    write_wav(stems / "drum_components" / "kick.wav", audio.kick);
    write_wav(stems / "drum_components" / "snare.wav", audio.snare);
    write_wav(stems / "drum_components" / "cymbals.wav", audio.cymbals);
    write_wav(stems / "drum_components" / "toms.wav", audio.toms);
    std::filesystem::create_directories(dir / "Midi");
    platform::write_file_atomic(dir / "Midi" / (plan.title + ".mid"), reference_midi(plan, perf));
    platform::write_file_atomic(dir / "ground_truth.json",
                                platform::dump_default(ground_truth(plan, perf)) + "\n");

    out.seconds = static_cast<double>(perf.length) / SAMPLE_RATE;
    out.generate_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return out;
}

std::vector<Options> library_songs(std::uint64_t seed) {
    // Bar counts give songs of one to five minutes at the declared tempi (90 to 140 bpm).
    const std::vector<std::pair<std::string, int>> songs = {
        {"steady", 48},       {"drift", 64},   {"rubato", 48},        {"intro_short", 40},
        {"intro_long", 40},   {"pickup", 40},  {"meter_changes", 48}, {"sparse_drums", 48},
        {"tempo_change", 56}, {"repeats", 32}, {"no_drums", 40},      {"long", 150},
    };
    // The five kits of the sound font in turn (standard, room, power, jazz, brush).
    const int kits[] = {0, 8, 16, 32, 40};
    std::vector<Options> out;
    for (const auto& [name, bars] : songs) {
        Options o;
        o.scenario = name;
        o.seed = seed;
        o.bars = bars;
        o.kit = kits[out.size() % 5];
        out.push_back(o);
    }
    // The same song with a leaky drum stem and a noisy recording.
    Options leaky;
    leaky.scenario = "steady";
    leaky.seed = seed + 1;
    leaky.bars = 40;
    leaky.bleed = 0.15;
    leaky.noise_db = -45.0;
    leaky.title = "steady-bleed-noise-" + std::to_string(leaky.seed);
    out.push_back(leaky);
    return out;
}

std::vector<Options> demo_songs() {
    std::vector<Options> out(3);
    out[0].scenario = "steady";
    out[0].bars = 16;
    out[0].title = "Studio Demo - Steady Rock";
    out[1].scenario = "drift";
    out[1].bars = 20;
    out[1].seed = 2;
    out[1].title = "Studio Demo - Drifting Tempo";
    out[2].scenario = "repeats";
    out[2].bars = 14;
    out[2].seed = 3;
    out[2].title = "Studio Demo - Repeats and Coda";
    return out;
}

}  // namespace studio
