// Song studio: writes realistic test songs with exact ground truth.
//
// A song is made in three steps, each a plain function of the one before:
//
//   compose_song(options)       -> SongPlan     the written bars (meters, sections, repeat marks,
//                                               drum pattern, bass, keys, guitar and lead notes
//                                               on a 16th-note grid), the played order and the
//                                               performed tempo of every played bar
//   perform_song(plan)          -> Performance  every note and drum hit with its true time in
//                                               the recording (bar-linear timing plus jitter)
//   render_performance(...)     -> RenderedSong sampled audio through FluidSynth, one buffer per
//                                               drum component and per stem
//
// write_song() runs all three and lays the result out as a song folder (score, full mix, stems,
// drum components, ground_truth.json). Everything is a function of the options: the same
// scenario, seed and bar count give bit-identical files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/testkit/gpif_builder.h"

namespace studio {

inline constexpr int SAMPLE_RATE = 44100;
inline constexpr int STEPS_PER_WHOLE = 16;  // the composition grid: sixteenth notes
inline constexpr const char* DEFAULT_SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// ---- Options and scenarios -------------------------------------------------------------------

struct Options {
    std::string scenario = "steady";
    std::uint64_t seed = 1;
    int bars = 0;                    // written bars; 0 takes the scenario's default
    std::string title;               // song folder and file name; "" gives "<scenario>-<seed>"
    std::string model = "studio";    // folder name below "Stems"
    double bleed = 0.0;              // gain of the rest of the mix leaking into drums.wav
    std::optional<double> noise_db;  // background noise in the full mix, RMS in dBFS
    double jitter_ms = 3.0;          // standard deviation of per-hit timing jitter
    double velocity_sigma = 7.0;     // standard deviation of drum velocity variation
    std::optional<int> kit;          // GM drum kit preset (bank 128); unset: chosen by seed
    int threads = 2;                 // render threads
    std::string soundfont = DEFAULT_SOUNDFONT;
};

struct ScenarioInfo {
    std::string name;
    std::string summary;
    int default_bars = 0;
    int min_bars = 0;
};

// Every scenario, in the order the benchmark library writes them.
const std::vector<ScenarioInfo>& scenarios();
const ScenarioInfo& scenario_info(const std::string& name);  // throws std::invalid_argument

// ---- Song plan -------------------------------------------------------------------------------

// A note or chord on the 16th grid of its bar: starts at `step`, lasts `length` steps.
struct GridEvent {
    int step = 0;
    int length = 1;
    std::vector<int> keys;  // MIDI numbers (GM percussion numbers for drums)
    int velocity = 90;
    std::vector<int> key_velocities;  // per key when the keys differ (drums); else `velocity`

    int velocity_of(std::size_t k) const {
        return k < key_velocities.size() ? key_velocities[k] : velocity;
    }
};

struct PlanBar {
    int num = 4;
    int den = 4;
    double declared_bpm = 120.0;  // tempo the score declares for this bar
    std::optional<std::string> section;
    std::string style;   // drum style of the bar ("rock", "halftime", "fill", ...)
    int chord_root = 0;  // MIDI pitch class of the bar's chord root
    std::vector<GridEvent> drums, bass, keys, guitar, lead;
    // Repeat marks as written (the played order already accounts for them).
    bool repeat_start = false;
    int repeat_end_count = 0;
    std::vector<int> endings;
    std::vector<std::string> targets, jumps;

    int steps() const { return num * STEPS_PER_WHOLE / den; }
};

struct Programs {
    int kit = 0;  // bank 128 preset
    int bass = 33;
    int keys = 0;
    int guitar = 29;
    int lead = 53;
};

struct SongPlan {
    Options options;
    std::string title;
    Programs programs;
    int key_tonic = 0;             // pitch class
    std::vector<int> progression;  // scale degrees, one chord per bar, cycled
    double declared_bpm = 120.0;   // the score's OriginalTempo and bar-0 tempo
    bool has_drum_track = true;
    std::vector<PlanBar> written;    // the bars of the score, as written
    std::vector<PlanBar> intro;      // unnotated bars played before bar 0
    std::vector<int> played_order;   // written bar index of each played bar
    std::vector<double> played_bpm;  // performed tempo of each played bar
    std::vector<double> intro_bpm;   // performed tempo of each intro bar
    double pickup_fraction = 0.0;    // the recording starts this far into bar 0
    nlohmann::json params;           // scenario parameters, for the ground truth
};

SongPlan compose_song(const Options& options);

// Played order of a score's repeat marks (repeats, alternate endings, Segno/Coda jumps).
std::vector<int> playback_order(const std::vector<PlanBar>& bars);

// ---- Performance -----------------------------------------------------------------------------

enum class Component { kick, snare, cymbals, toms };
const char* component_name(Component c);
// The drum component that a GM percussion number is rendered into.
Component component_of(int midi);
// "kick", "snare", "hihat", "cymbal" or "tom".
const char* drum_class_of(int midi);

struct Hit {
    std::int64_t sample = 0;  // start in the recording
    int midi = 0;
    int velocity = 0;
    int bar = -1;         // played bar index; -1 in the unnotated intro
    double position = 0;  // fraction of the bar as notated
};

struct NoteEvent {
    std::int64_t sample = 0;
    std::int64_t length = 0;  // samples until note-off
    int key = 0;
    int velocity = 0;
};

struct Performance {
    std::vector<double> bar_starts;  // played bars, n + 1 values, seconds
    std::vector<double> intro_starts;
    std::vector<Hit> hits;
    std::vector<NoteEvent> bass, keys, guitar, lead;
    std::int64_t length = 0;  // samples of the recording
};

Performance perform_song(const SongPlan& plan);

// ---- Score and ground truth ------------------------------------------------------------------

testkit::Score build_score(const SongPlan& plan);
nlohmann::json ground_truth(const SongPlan& plan, const Performance& perf);

// The reference MIDI file (bytes of a Standard MIDI File, type 1, 480 ticks per quarter): a
// tempo track with one tempo per performed bar (tick 0 = start of the recording) and one track
// per part (Drums on channel 10, Bass, Keys, Guitar, Lead) with every note at its true time.
std::string reference_midi(const SongPlan& plan, const Performance& perf);

// ---- Audio -----------------------------------------------------------------------------------

struct RenderedSong {
    // 16-bit samples, mono, SAMPLE_RATE. drums = sum of components (+ bleed); mix = sum of the
    // four stems without bleed (+ noise).
    std::vector<std::int16_t> kick, snare, cymbals, toms, drums, bass, other, vocals, mix;
};

RenderedSong render_performance(const SongPlan& plan, const Performance& perf);

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples);

// ---- Song folders ----------------------------------------------------------------------------

struct WrittenSong {
    std::filesystem::path folder;
    double seconds = 0;           // length of the recording
    double generate_seconds = 0;  // wall time spent
};

// Writes "<library>/<title>/" with the score, mix, stems, components, the reference MIDI
// ("Midi/<title>.mid") and ground_truth.json.
WrittenSong write_song(const Options& options, const std::filesystem::path& library);

// The standard benchmark library (every scenario) and the small demo library.
std::vector<Options> library_songs(std::uint64_t seed);
std::vector<Options> demo_songs();

}  // namespace studio
