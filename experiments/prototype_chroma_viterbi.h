// Viterbi bar-boundary refinement: the blended warp with a free start places every bar roughly
// (bar 0 may begin after an unnotated intro); then all bar boundaries are chosen jointly, each
// from a grid of candidate times around its rough time plus nearby kick and snare onsets, so that
// every bar's whole drum pattern fits the onsets, its length stays near the local tempo and its
// ends stay near the rough times. Min-sum dynamic programming over the chain of boundaries finds
// the best choice exactly, first on a coarse grid, then on a fine grid around that answer.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "experiments/dtw_align_result.h"
#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw.h"
#include "platform/log.h"

namespace prototype_chroma_viterbi {

inline constexpr double SEARCH_BEATS = 0.75;         // coarse half-width, in reference beats
inline constexpr double COARSE_STEP = 0.02;          // s
inline constexpr double FINE_RADIUS = 0.04;          // s
inline constexpr double FINE_STEP = 0.005;           // s
inline constexpr double HIT_SIGMA = 0.03;            // s, width of the well around a real onset
inline constexpr double LAMBDA_TEMPO = 60.0;         // weight of the tempo cost
inline constexpr double LAMBDA_ROUGH = 0.3;          // weight of the pull toward stage 1
inline constexpr int TEMPO_WINDOW = 8;               // bars on each side for the reference tempo
inline constexpr double ONSET_CANDIDATE_BARS = 1.0;  // reach of onset candidates, in bars
inline constexpr bool FREE_START = true;
// A bar this short or shorter is impossible, in seconds.
inline constexpr double MIN_BAR_S = 0.05;

// Weight of one notated hit's cost, by class.
inline constexpr double KICK_WEIGHT = 1.0;
inline constexpr double SNARE_WEIGHT = 1.0;
inline constexpr double HIHAT_WEIGHT = 0.4;

// Ascending onset times of the three classes.
struct Onsets {
    std::vector<double> kick, snare, hihat;
};

// Bar index -> time of the user's anchors (of two on one bar, the later wins).
using FixedBoundaries = std::map<int, double>;

// What the edge rules decide: tempo weight per bar (0 or 1), extra candidates per boundary, and
// the last bar with any drum hit.
struct EdgeRules {
    std::vector<double> tempo_weight;
    std::vector<std::vector<double>> extra;
    int tail = 0;
};

// 1 - exp(-0.5 (d / HIT_SIGMA)^2) for the distance d from t to the nearest onset; 0 for every t
// when there are no onsets.
double _hit_cost(std::span<const double> onsets, double t);
std::vector<double> _hit_cost(std::span<const double> onsets, std::span<const double> t);

// Share of the kick and snare hits of bars [first, last) laid out by x that have an onset of
// their class strictly within 0.04 s; 0 without hits.
double _kick_snare_hit_rate(const align_test::SongData& data, const curve_align::BarTimes& x,
                            const Onsets& onsets, int first, int last);

// Stage-1 times with an opening placed too late and compressed laid out again, back from the
// first steady stretch at its local tempo, when the drums agree clearly better.
curve_align::BarTimes _fix_leading_squeeze(const align_test::SongData& data,
                                           const curve_align::BarTimes& x_rough,
                                           const std::vector<double>& beats, const Onsets& onsets,
                                           const FixedBoundaries& fixed);

// Per bar: the median seconds per beat of stage 1 over TEMPO_WINDOW bars either side, times the
// bar's beats.
std::vector<double> _reference_durations(const curve_align::BarTimes& x_rough,
                                         const std::vector<double>& beats);

EdgeRules _edge_handling(const align_test::SongData& data, const curve_align::BarTimes& x_rough,
                         const std::vector<double>& ref_dur, const Onsets& onsets);

// The Viterbi answer and the bars for which no candidate pair was longer than MIN_BAR_S (there
// the chain starts afresh and the bar's cost is left out).
struct ViterbiChoice {
    std::vector<double> times;
    std::vector<int> impossible_bars;
};

ViterbiChoice _viterbi(const std::vector<std::vector<double>>& cands,
                       const align_test::SongData& data, const Onsets& onsets,
                       const std::vector<double>& ref_dur, const curve_align::BarTimes& x_rough,
                       const std::vector<double>& beat_s, const std::vector<double>& tempo_w);

// Stage 2 on stage-1 times x_rough. Throws platform::ValueError when two anchors leave a bar
// between them MIN_BAR_S or less. Bars the search cannot place (no candidate pair long enough)
// keep their stage-1 times and are reported on log, tagged "[viterbi]".
curve_align::BarTimes refine_viterbi(const align_test::SongData& data,
                                     const curve_align::BarTimes& x_rough,
                                     const std::vector<double>& kick,
                                     const std::vector<double>& snare,
                                     const std::vector<double>& hihat,
                                     const std::vector<curve_align::Anchor>& user_anchors,
                                     const platform::LogLine& log = {});

struct ViterbiOptions {
    double alpha = prototype_chroma_activity_dtw::ALPHA_DEFAULT;
    int sr = prototype_chroma_activity_dtw::DEFAULT_SR;
    int hop_length = prototype_chroma_activity_dtw::DEFAULT_HOP_LENGTH;
};

// Stage 1 (the blended warp with the free start) then refine_viterbi. Second element: stage 1's
// own times; third: the chosen boundaries; onsets: the three arrays, sorted. Section starts are
// accepted and not used.
dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const curve_align::BarTimes& nominal_bar_times,
    const platform::dsp::FeatureMatrix& expected_chroma,
    const platform::dsp::FeatureMatrix& real_chroma,
    const platform::dsp::FeatureMatrix& expected_activity,
    const platform::dsp::FeatureMatrix& real_activity, const std::vector<double>& kick,
    const std::vector<double>& snare, const std::vector<double>& hihat,
    const std::set<int>& section_starts, const std::vector<curve_align::Anchor>& user_anchors = {},
    const ViterbiOptions& options = {}, const platform::LogLine& log = {});

dtw_align::EngineResult align_from_features(
    const prototype_chroma_refined_dtw::RefineFeatures& features,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const ViterbiOptions& options = {},
    const platform::LogLine& log = {});

// build_features of prototype_chroma_refined_dtw, then align_from_features.
dtw_align::EngineResult align_chroma_viterbi(
    const std::filesystem::path& song_dir,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const ViterbiOptions& options = {},
    const platform::LogLine& log = {});

}  // namespace prototype_chroma_viterbi
