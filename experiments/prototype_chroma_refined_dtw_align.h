// The page's normal alignment: the blended chroma and activity warp bounded by the user's
// anchors, sharpened against drum onsets with the anchored bars pinned, then healed where the
// tempo a bar implies departs sharply from its neighbours' (a glitch): a short run of such bars
// is laid out again at the score's declared tempo from the bar before it and refined anew.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "experiments/dtw_align_result.h"
#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw.h"

namespace prototype_chroma_refined_dtw {

inline constexpr int GLITCH_WINDOW = 4;          // bars on each side forming the neighbourhood
inline constexpr double GLITCH_BPM_RATIO = 1.4;  // flag beyond this factor of the neighbours
inline constexpr int GLITCH_MAX_RUN = 3;         // longest run of flagged bars healed
inline constexpr int SECTION_GLITCH_RADIUS = 3;  // bars from a section start ...
inline constexpr double SECTION_GLITCH_BPM_RATIO = 1.15;  // ... flagged beyond this factor
inline constexpr int ANCHOR_GLITCH_RADIUS = 2;            // bars from an anchored bar ...
inline constexpr double ANCHOR_GLITCH_BPM_RATIO = 1.3;    // ... flagged beyond this factor
inline constexpr int GLITCH_HEAL_MAX_ITERS = 5;           // detection and repair passes per fit

struct RefineOptions {
    double alpha = prototype_chroma_activity_dtw::ALPHA_DEFAULT;
    int sr = prototype_chroma_activity_dtw::DEFAULT_SR;
    int hop_length = prototype_chroma_activity_dtw::DEFAULT_HOP_LENGTH;
    bool auto_heal = true;
};

// New stage-1 times (bar -> seconds) for every healable glitch run of x: runs of at most
// GLITCH_MAX_RUN flagged bars with a real bar before and after, re-laid from the bar before at the
// declared tempo (nominal_bar_times), stretched to reach the next pinned bar after the run when
// there is one; pinned bars are never corrected and become the reference for the bars after them.
std::map<int, double> _detect_glitch_anchors(const curve_align::BarTimes& x,
                                             const std::vector<double>& beats,
                                             const std::set<int>& exclude_bars,
                                             const std::set<int>& section_starts,
                                             const curve_align::BarTimes& nominal_bar_times);

// Second element: the stage-1 times as healing repaired them; third: the final times; onsets:
// the three arrays given. Anchors outside 0 … n_bars or at negative times are refused with
// platform::ValueError.
dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const curve_align::BarTimes& nominal_bar_times,
    const platform::dsp::FeatureMatrix& expected_chroma,
    const platform::dsp::FeatureMatrix& real_chroma,
    const platform::dsp::FeatureMatrix& expected_activity,
    const platform::dsp::FeatureMatrix& real_activity, const std::vector<double>& kick,
    const std::vector<double>& snare, const std::vector<double>& hihat,
    const std::set<int>& section_starts, const std::vector<curve_align::Anchor>& user_anchors = {},
    const RefineOptions& options = {});

dtw_align::EngineResult align_from_features(
    const RefineFeatures& features, const std::vector<curve_align::Anchor>& user_anchors = {},
    const RefineOptions& options = {});

// build_features of the song folder, then align_from_features.
dtw_align::EngineResult align_chroma_refined(
    const std::filesystem::path& song_dir,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const RefineOptions& options = {});

}  // namespace prototype_chroma_refined_dtw
