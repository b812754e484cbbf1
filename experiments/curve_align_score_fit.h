// Fit score and pattern anchors.
//
// `score_fit` counts how many notated kicks and snares land on a detected onset of their class: a
// self-check of notation against audio that needs no ground truth. `_pick_anchors` slides the
// kick-and-snare pattern of selected bars over ±1.6 s around a first fit and returns the bars that
// match well and unambiguously as near-hard anchors for a second pass of the smooth fit.
//
// Also here: the nearest-onset search over sorted onset lists.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_anchors.h"

namespace curve_align {

// A hit matches when the nearest onset of its class is strictly closer than this (seconds).
inline constexpr double SCORE_MATCH_TOL = 0.04;
// Strength of every pattern anchor and of every user anchor.
inline constexpr double ANCHOR_MU = 3000.0;
// Picked bars are at least this many bars apart.
inline constexpr int ANCHOR_MIN_GAP = 4;
// The pattern is slid over ±ANCHOR_SEARCH seconds in steps of ANCHOR_STEP_S.
inline constexpr double ANCHOR_SEARCH = 1.6;
inline constexpr double ANCHOR_STEP_S = 0.01;
inline constexpr int ANCHOR_N_OFFSETS = 321;
// A slid hit matches when the nearest onset is within this distance (inclusive), seconds.
inline constexpr double ANCHOR_MATCH_TOL = 0.05;
// The best offset must match at least this share of the bar's kick and snare hits.
inline constexpr double ANCHOR_MIN_COVER = 0.8;
// The best offset must beat every offset farther than ANCHOR_PEAK_SEPARATION_S from it by this
// factor.
inline constexpr double ANCHOR_PEAK_RATIO = 1.6;
inline constexpr double ANCHOR_PEAK_SEPARATION_S = 0.15;
// ANCHOR_PEAK_SEPARATION_S in offset steps (15).
inline constexpr std::size_t ANCHOR_PEAK_SEPARATION_STEPS = 15;
static_assert(ANCHOR_PEAK_SEPARATION_STEPS * ANCHOR_STEP_S == ANCHOR_PEAK_SEPARATION_S);
// A kick at a position at or below this counts as on the downbeat.
inline constexpr double DOWNBEAT_TOL = 1e-6;

struct FitScore {
    int hits = 0;   // notated kicks and snares matched by an onset of their class
    int total = 0;  // notated kicks and snares

    bool operator==(const FitScore&) const = default;
};

// Distance from t to the nearest value of an ascending list; +infinity when the list is empty.
double nearest_distance(std::span<const double> sorted, double t);

// As nearest_distance, with a cursor that the caller keeps between calls: each call moves it to
// the first value ≥ t, so ascending queries cost amortised constant time. Any order of queries
// gives the same answers as the plain search. Start the cursor at 0.
double nearest_distance(std::span<const double> sorted, double t, std::size_t& cursor);

// The "kick" or "snare" list of `detected`, sorted (empty when the class is absent).
std::vector<double> sorted_onsets(const DetectedOnsets& detected, const char* onset_class);

// Counts notated kicks and snares of every bar whose predicted time x[b] + f × (x[b+1] − x[b])
// lies strictly within SCORE_MATCH_TOL of an onset of the same class. Hi-hats are not scored.
// Needs x with n_bars + 1 entries (platform::ValueError otherwise).
FitScore score_fit(const align_test::SongData& data, const DetectedOnsets& detected,
                   std::span<const double> x);

// Pattern anchors from the bar times x of a first fit: bars with a downbeat kick and a snare, at
// least ANCHOR_MIN_GAP bars apart, whose pattern slid by the best offset matches at least
// ANCHOR_MIN_COVER of their hits and beats every offset far from it by ANCHOR_PEAK_RATIO. Targets
// are x[b] + best offset, strength ANCHOR_MU. Among equal scores the most negative offset is the
// best, so with precise onsets, whose score stays at its top over ±ANCHOR_MATCH_TOL, a target
// lies up to ANCHOR_MATCH_TOL before the bar's true start.
AnchorSet _pick_anchors(const align_test::SongData& data, std::span<const double> x,
                        const DetectedOnsets& detected);

}  // namespace curve_align
