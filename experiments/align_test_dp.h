// Per-bar DP aligner: decides every bar start at once by dynamic programming over discrete
// candidate start times (Viterbi with a beam), matching each bar's notated drum hits against
// detected onsets. Songs are cut into sections at the score's section marks; each section is
// solved on its own, chained to the previous one.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "experiments/align_test.h"

namespace align_test {

// Instrument name ("snare", "hihat", ...) -> ascending onset times in seconds.
using OnsetLists = std::map<std::string, std::vector<double>>;

// Per-bar positions of a named instrument: "kick", "snare" and "hihat" map to the record's
// *_positions; any other name has none (nullptr).
const std::vector<std::vector<double>>* instrument_positions(const SongData& data,
                                                             std::string_view instrument);

inline constexpr double DP_FIRST_BAR_START_S = 0.0;
inline constexpr double DP_WINDOW_MULT = 0.4;
inline constexpr double DP_TOL_S = 0.05;
inline constexpr double DP_PATTERN_WEIGHT = 1.0;
inline constexpr double DP_TEMPO_PENALTY_WEIGHT = 6.0;
inline constexpr double UNCERTAIN_WINDOW_MULT = 1.5;
inline constexpr double UNCERTAIN_MIN_RATIO = 0.15;
inline constexpr double UNCERTAIN_MAX_RATIO = 2.0;
inline constexpr int SPARSE_PATTERN_MAX = 2;
inline constexpr double SPARSE_MIN_RATIO = 0.85;
inline constexpr double SPARSE_MAX_RATIO = 1.15;
inline constexpr double NORMAL_MIN_RATIO = 0.5;
inline constexpr double NORMAL_MAX_RATIO = 1.5;
inline constexpr double AFTER_UNCERTAIN_PENALTY_FACTOR = 0.6;
inline constexpr std::size_t BEAM_WIDTH = 40;

struct DpOptions {
    double first_bar_start = DP_FIRST_BAR_START_S;  // reference start of bar 0, seconds
    double window_mult = DP_WINDOW_MULT;            // search window / nominal bar duration
    double tol = DP_TOL_S;                          // seconds; a hit matches within (inclusive)
    double pattern_weight = DP_PATTERN_WEIGHT;
    double tempo_penalty_weight = DP_TEMPO_PENALTY_WEIGHT;
    // Instruments that must corroborate the kick pattern in every bar (the snare).
    OnsetLists extra_onsets;
    // Instruments that only tell content from silence and anchor bars without kicks (hi-hat).
    OnsetLists activity_onsets;
};

struct DpResult {
    std::vector<double> confirmed;   // one bar start per bar, seconds
    std::vector<double> confidence;  // best minus second-best score of each bar's row
};

// One section solved as a whole. A record of zero bars gives two empty lists.
DpResult global_dp_align(const SongData& data, std::span<const double> kick_onsets,
                         const DpOptions& options = {});

// The whole song, cut at the section starts (those on a time-signature change or on the first
// bar after silence are dropped; indices outside 1 .. n_bars - 1 are ignored); each section is
// solved by global_dp_align from where the previous one ends at the nominal tempo.
DpResult global_dp_align_by_section(const SongData& data, std::span<const double> kick_onsets,
                                    const std::set<int>& section_starts,
                                    const DpOptions& options = {});

// Whether some onset lies within tol of t (inclusive); onsets ascending.
bool _has_onset_near(std::span<const double> onsets, double t, double tol);

}  // namespace align_test
