// Accuracy of the drum modes against the song studio's ground truth.
//
// A studio song folder carries "ground_truth.json" with the true start of every played bar. Each
// drum mode of the engine table is fitted on the loaded song and every bar start the ground
// truth covers is compared with it: the bar error is |fitted − true| in milliseconds. Errors are
// summarised per song and mode, per scenario and mode (all bars of the scenario's songs pooled),
// and against the targets of the drum scenarios, as text and as a markdown document.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_report.h"
#include "experiments/curve_align_song.h"

namespace accuracy {

// Scenarios the accuracy targets apply to, and the targets of the "hybrid" mode (ms).
inline constexpr std::array<std::string_view, 6> TARGET_SCENARIOS{
    "steady", "drift", "rubato", "meter_changes", "sparse_drums", "intro_short"};
inline constexpr std::string_view TARGET_MODE = "hybrid";
inline constexpr double TARGET_MEDIAN_MS = 10.0;
inline constexpr double TARGET_P90_MS = 30.0;
inline constexpr double TARGET_SONG_MEDIAN_MS = 20.0;

// One drum hit of the recording.
struct TruthHit {
    double time_s = 0.0;
    std::string component;  // "kick", "snare", "cymbals", "toms"
};

struct GroundTruth {
    std::string title;
    std::string scenario;
    std::vector<double> bar_starts;  // played bars + 1: the last entry ends the last bar
    std::vector<TruthHit> hits;      // by time
};

// How the detected onsets of one class sit against the true hits of its drum component: for
// each true hit, the nearest detected onset within ONSET_MATCH_MS.
inline constexpr double ONSET_MATCH_MS = 50.0;
struct OnsetBias {
    std::string onset_class;  // "kick", "snare", "hihat" (from the cymbals component)
    int truth_hits = 0;
    int matched = 0;
    double median_ms = 0.0;  // median of detected − true over the matched hits
};

// The bar errors of one mode on one song, in bar order.
struct ModeErrors {
    std::string mode;
    std::vector<double> errors_ms;  // |fitted − true|
    std::vector<double> signed_ms;  // fitted − true: negative when the fit is early
};

struct SongScore {
    std::string name;
    std::string scenario;
    std::vector<ModeErrors> modes;  // in the order the modes were given
    std::vector<OnsetBias> onset_bias;
};

// "ground_truth.json" of a song folder, or none when the folder has none. Throws
// platform::FormatError when the file is not a ground truth.
std::optional<GroundTruth> read_ground_truth(const std::filesystem::path& song_dir);

// The true start of every bar b the ground truth gives, for b below n_bars of the score: the
// sync points the fits are scored against (bar starts only, not the end of the last bar).
std::map<int, double> truth_points(const GroundTruth& truth, int n_bars);

// The bias of each detected onset class of the song against the true hits.
std::vector<OnsetBias> onset_bias(const curve_align::Song& song, const GroundTruth& truth);

// Each drum mode of the engine table on a loaded song with its DP baseline, scored
// against the truth.
SongScore score_song(const curve_align::Song& song, const curve_align::BarTimes& dp_x,
                     const GroundTruth& truth, const std::vector<std::string>& modes);

// The song folders of a run: the folder itself when it is a song folder (it holds "Stems" or
// "ground_truth.json"), else every folder in it whose name does not start with ".", by name.
std::vector<std::filesystem::path> song_folders(const std::filesystem::path& dir);

// The tables below list the modes of the first score; every score must hold them.

// Plain-text tables of the scores (per song and mode, per scenario and mode).
std::string text_tables(const std::vector<SongScore>& scores);

// Signed errors (fitted − true, ms) of every mode, one line per bar.
std::string bar_error_lines(const SongScore& score);

// The markdown document: how to regenerate it, the targets, the tables, and the report text of
// curve_align::report_songs as it was printed.
std::string markdown_document(const std::vector<SongScore>& scores, std::string_view report_text);

}  // namespace accuracy
