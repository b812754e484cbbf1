// One-call alignment of a song folder by mode, and the offline accuracy report.
//
// `align` loads a song folder and fits it in one of the drum modes ("dp", "smooth", "hybrid",
// "rigid"), for use outside the backend (the backend dispatches on its cached songs itself).
// `benchmark` runs the DP baseline, the smooth fit and hybrid fits over many song folders and
// prints one table per song: bar errors against the sync points its score carries, and the
// smoothness of the fitted tempo curve.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"
#include "experiments/engine_table.h"

namespace curve_align {
// Tempo changes between consecutive bars above this (bpm) count as jumps.
inline constexpr double TEMPO_JUMP_BPM = 3.0;
// Hybrid pulls of the report's command line when none is given.
inline constexpr std::array<double, 4> REPORT_PULLS{1.0, 5.0, 20.0, 80.0};

// A loaded song and its bar times.
struct Alignment {
    SongPtr song;
    BarTimes x;
};

struct TempoCurveStats {
    double mean = 0.0;      // mean bar tempo (bpm)
    double std = 0.0;       // population standard deviation of the bar tempi
    double max_jump = 0.0;  // largest change between consecutive bars (0 with fewer than 2 bars)
    int n_jumps = 0;        // changes above TEMPO_JUMP_BPM
};

// Bar errors in milliseconds.
struct ErrorStats {
    double mean = 0.0;
    double median = 0.0;
    double max = 0.0;
    double p90 = 0.0;  // linear interpolation between order statistics
    int n = 0;
};

// The drum-family row of the engine table named `mode`. Throws platform::ValueError
// "unknown mode '<mode>'" for any other name.
const engine_table::Engine& align_engine(std::string_view mode);

// The bar times of a loaded song in one drum mode, given its DP baseline dp_x ("dp" answers dp_x,
// user anchors ignored). Throws as align_engine.
BarTimes fit_by_mode(const Song& song, const BarTimes& dp_x, std::string_view mode,
                     const std::vector<Anchor>& user_anchors = {});

// Loads the song folder, runs its DP baseline and fits it in `mode` (checked before loading).
Alignment align(const std::filesystem::path& song_dir, std::string_view mode = "hybrid",
                const std::vector<Anchor>& user_anchors = {});

// Statistics of the bar tempi beats_b × 60 / (x[b + 1] − x[b]); x holds n_bars + 1 times.
// Throws platform::ValueError when x does not.
TempoCurveStats tempo_curve_stats(std::span<const double> x, const align_test::SongData& data);

// Mean, median, max, p90 and count of errors in milliseconds; none for an empty list.
std::optional<ErrorStats> error_stats(std::span<const double> errors_ms);

// |x[b] − t| in milliseconds for every sync point (bar b, t) with 0 ≤ b < x.size(), in bar
// order.
std::vector<double> gt_error_list_ms(std::span<const double> x, const std::map<int, double>& gt);

// error_stats of gt_error_list_ms: none for an empty map, or when no sync point lies within x.
std::optional<ErrorStats> gt_errors_ms(std::span<const double> x, const std::map<int, double>& gt);

// A number in its shortest round-trip form: 300 for 300.0, 0.5, 1e-05.
std::string shortest_number(double value);

// "\n=== {name}  ({n_gt} GT pts) ===" (no trailing newline).
std::string report_heading(std::string_view name, std::size_t n_gt);

// One table row (no trailing newline): the label right-aligned in 16, the median, mean and max
// error as whole milliseconds (or "-- no GT --"), the tempo std, largest jump and jump count.
std::string report_row(std::string_view label, const std::optional<ErrorStats>& errors,
                       const TempoCurveStats& tempo);

// Loads every folder; a folder without score or drum stem is reported on `out` as
// "skip {folder name}: {message}" and left out. Other load errors pass through.
std::vector<SongPtr> load_report_songs(std::span<const std::filesystem::path> song_dirs,
                                       std::ostream& out);

// The report of loaded songs: per song its heading, the DP baseline row, the smooth fit at `lam`
// (LAMBDA when not given) and a hybrid fit for every pull above 0 in dp_pulls (none when not
// given).
void report_songs(std::span<const SongPtr> songs, std::ostream& out);
// With write_midi each hybrid result is also written under the song's reference MIDI notes
// (export_midi_with_our_tempo) as hybrid_midi_path(reference), over the file of an earlier pull;
// a song without reference MIDI gets the line "no reference MIDI for {name}: -HYBRID-SYNCED.mid
// not written".
void report_songs(std::span<const SongPtr> songs, std::ostream& out, double lam,
                  std::span<const double> dp_pulls = {}, bool write_midi = false);

// Marker of the report's own MIDI files, one of platform::GENERATED_MIDI_MARKERS.
inline constexpr std::string_view HYBRID_MIDI_SUFFIX = "-HYBRID-SYNCED.mid";

// "{folder}/{stem}-HYBRID-SYNCED.mid" beside the reference MIDI file.
std::filesystem::path hybrid_midi_path(const std::filesystem::path& reference_midi);

// load_report_songs, then report_songs.
void benchmark(std::span<const std::filesystem::path> song_dirs, std::ostream& out);
void benchmark(std::span<const std::filesystem::path> song_dirs, std::ostream& out, double lam,
               std::span<const double> dp_pulls = {}, bool write_midi = false);

}  // namespace curve_align
