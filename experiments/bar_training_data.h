// Per-bar training rows: every time the user saves anchors, each bar of the song becomes one
// example for a future model that points out the bars a person would still correct. A row holds
// features of the automatic guess made without anchors (for the mode and offset the user saved
// under) and a label: whether the user pinned the bar, and how far the pin moved it.
//
// The same rows are rebuilt by offline tools for older songs, so identical input always gives
// identical rows.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"

namespace bar_training_data {

inline constexpr std::array<std::string_view, 9> FEATURE_NAMES = {
    "dp_confidence", "has_kick",         "has_snare",    "has_hihat",        "time_sig_num",
    "time_sig_den",  "is_section_start", "bar_fraction", "local_tempo_jump",
};

inline constexpr std::array<std::string_view, 13> FIELDNAMES = {
    "song",
    "bar",
    "dp_confidence",
    "has_kick",
    "has_snare",
    "has_hihat",
    "time_sig_num",
    "time_sig_den",
    "is_section_start",
    "bar_fraction",
    "local_tempo_jump",
    "needs_correction",
    "correction_s",
};

// One bar's row, in FIELDNAMES order.
struct Row {
    std::string song;
    int bar = 0;
    double dp_confidence = 0.0;  // not-a-number when the DP gives none
    int has_kick = 0;
    int has_snare = 0;
    int has_hihat = 0;
    int time_sig_num = 4;
    int time_sig_den = 4;
    int is_section_start = 0;
    double bar_fraction = 0.0;
    double local_tempo_jump = 0.0;
    int needs_correction = 0;
    double correction_s = 0.0;
};

// The automatic guess without anchors: bar times of a mode and the DP's confidences.
struct Baseline {
    curve_align::BarTimes bar_times;
    std::vector<double> confidence;
};

// The baseline of a mode at an onset offset: the engine table's fit of the mode without anchors,
// so that a baseline is exactly what the alignment gives without anchors. Throws
// platform::ValueError "unknown mode '{mode}'" for a mode outside the drum family.
Baseline fit_baseline(const curve_align::SongPtr& song, const std::string& mode, double offset_s);

// One row per bar from a computed baseline. Anchors on bars outside 0 … n_bars - 1 label no row;
// of two anchors on one bar the later counts.
std::vector<Row> rows_from_baseline(const std::string& song_name, const curve_align::Song& song,
                                    const Baseline& baseline,
                                    const std::vector<curve_align::Anchor>& anchors);

// fit_baseline, then rows_from_baseline.
std::vector<Row> build_rows(const std::string& song_name, const curve_align::SongPtr& song,
                            const std::string& mode, double offset_s,
                            const std::vector<curve_align::Anchor>& anchors);

// The CSV text: header of FIELDNAMES, one line per row, CRLF line ends, a field quoted only when
// it holds a comma, a quote or a line break; fractions in shortest round-trip form, "nan".
std::string rows_csv(const std::vector<Row>& rows);

// Writes rows_csv to path through a temporary file and a rename, replacing any file there.
void save_rows_csv(const std::filesystem::path& path, const std::vector<Row>& rows);

// Loads a song folder as curve_align::load_song does, for copies of song folders without MIDI;
// the song carries no reference MIDI. Throws platform::NotFoundError "missing .gp or drums.wav
// under {song_dir}" when the score or the drums stem is missing.
curve_align::SongPtr load_song_no_ref_midi(const std::filesystem::path& song_dir);

}  // namespace bar_training_data
