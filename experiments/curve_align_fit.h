// Smooth tempo-curve fit: one global, monotonic time map from score to recording.
//
// The unknowns are t0 (the start of bar 0) and the duration of every bar, so monotonicity is a
// matter of bounds. Each notated kick, snare and hi-hat is pulled towards nearby detected onsets of
// its class through Gaussian wells, and a smoothness term penalises relative tempo change from bar
// to bar (on the log of seconds per beat, so one λ serves any tempo). The wells are narrowed in
// steps (SIGMA_SCHEDULE), one L-BFGS-B run each. User anchors and pattern anchors are near-hard
// quadratic pulls on bar starts. In hybrid mode the fit starts from the DP baseline and is
// tethered to it, except where the DP's own tempo jumps.
#pragma once

#include <array>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_anchors.h"
#include "platform/log.h"

namespace curve_align {

// Onset classes of the data term and their weights, in the order the term visits them.
struct ClassWeight {
    std::string_view name;
    double weight;
};
inline constexpr std::array<ClassWeight, 3> CLASS_WEIGHT{{
    {"kick", 1.0},
    {"snare", 0.6},
    {"hihat", 0.3},
}};

// Well widths in seconds, one optimiser run each, in this order.
inline constexpr std::array<double, 5> SIGMA_SCHEDULE{0.4, 0.2, 0.1, 0.06, 0.04};
// Onsets farther than this many σ from a prediction contribute nothing.
inline constexpr double WELL_REACH_SIGMAS = 4.0;
// Smoothness weight passed by every caller.
inline constexpr double LAMBDA = 300.0;
// Strength of the tether to the DP baseline in hybrid mode.
inline constexpr double DP_PULL_DEFAULT = 1.0;
// Scale (bpm) of the DP tempo jump that switches the tether off: weight exp(−(jump / scale)²).
inline constexpr double DP_JUMP_SCALE = 5.0;
// Bounds on a bar's duration as multiples of its nominal duration.
inline constexpr double DUR_MIN_RATIO = 0.33;
inline constexpr double DUR_MAX_RATIO = 3.0;
// Wider bounds for the two bars that meet at a user anchor.
inline constexpr double USER_ANCHOR_MIN_RATIO = 0.05;
inline constexpr double USER_ANCHOR_MAX_RATIO = 6.0;
// Duration scales tried for the start of the smooth mode: 0.88 + k × 0.01, k = 0 … 24.
inline constexpr double TEMPO_SCALE_MIN = 0.88;
inline constexpr double TEMPO_SCALE_STEP = 0.01;
inline constexpr int TEMPO_SCALE_COUNT = 25;
inline constexpr std::array<double, TEMPO_SCALE_COUNT> TEMPO_SCALE_RANGE = [] {
    std::array<double, TEMPO_SCALE_COUNT> scales{};
    for (int k = 0; k < TEMPO_SCALE_COUNT; ++k) {
        scales[static_cast<std::size_t>(k)] = TEMPO_SCALE_MIN + k * TEMPO_SCALE_STEP;
    }
    return scales;
}();
// Well width of the scale search (seconds).
inline constexpr double SCALE_SEARCH_SIGMA = 0.3;
// Upper bound of t0 (seconds); a user anchor on bar 0 at t raises it to max(T0_MAX, t + 1.0).
inline constexpr double T0_MAX = 0.15;
inline constexpr double T0_ANCHOR_HEADROOM_S = 1.0;
// Optimiser stopping rules of each run.
inline constexpr int FIT_MAX_ITER = 200;
inline constexpr double FIT_FTOL = 1e-12;
inline constexpr double FIT_GTOL = 1e-10;
// Correction pairs the optimiser keeps. Runs usually end on the iteration limit, so the cost of an
// iteration decides the fit's time: 5 pairs fit a 150-bar song about a fifth faster than 10 and
// as accurately; 3 are faster still but drift where pattern anchors pull hard.
inline constexpr int FIT_HISTORY = 5;
// The second pass runs when at least this many pattern anchors remain (or any user anchor).
inline constexpr int MIN_PATTERN_ANCHORS = 3;
// Hits at positions within this of a bar edge belong to that bar start.
inline constexpr double ANCHOR_MASK_TOL = 1e-6;

// Expected hits of one class: parallel arrays of bar indices and bar fractions, bar by bar.
struct ExpectedClass {
    std::vector<int> bars;
    std::vector<double> positions;

    std::size_t size() const { return bars.size(); }
    bool operator==(const ExpectedClass&) const = default;
};

// Expected hits per class, in CLASS_WEIGHT order (kick, snare, hihat).
using ExpectedHits = std::array<ExpectedClass, 3>;

struct EnergyAndGrad {
    double energy = 0.0;
    std::vector<double> grad;  // with respect to the unknowns (t0, d_0 … d_(n_bars − 1))
};

// What a fit did, for diagnostics and tests.
struct TempoFitReport {
    bool hybrid = false;
    double scale = 1.0;         // duration scale of the start layout (1 in hybrid mode)
    int passes = 0;             // 1, or 2 when the pattern-anchor pass ran
    int n_pattern_anchors = 0;  // pattern anchors kept after dropping user-anchored bars
    double final_energy = 0.0;  // energy of the last run
    bool success = false;       // whether the optimiser reported convergence in the last run
};

// Kick and snare take every notated hit; hi-hat only the hits of bars without any kick (none at
// all when use_hihat_when_no_kick is false).
ExpectedHits build_expected(const align_test::SongData& data, bool use_hihat_when_no_kick = true);

// Removes hits owned by an anchored bar start: position ≤ tol in an anchored bar, or ≥ 1 − tol in
// the bar before an anchored bar start.
ExpectedHits _mask_expected_at_anchors(const ExpectedHits& expected,
                                       const std::set<int>& anchored_bars,
                                       double tol = ANCHOR_MASK_TOL);

// Σ CLASS_WEIGHT × hits over classes (detected or not); 1.0 when that is 0.
double expected_weight_total(const ExpectedHits& expected);

// Bar starts (n_bars + 1) from the unknowns, and back.
BarTimes bar_times_from_unknowns(std::span<const double> p);
std::vector<double> unknowns_from_bar_times(std::span<const double> x);

// Energy of the unknowns p and its exact gradient: data term (Gaussian wells of width σ, onsets
// beyond 4σ skipped), smoothness λ × Σ r_b² / n_bars over log seconds-per-beat changes (zero at
// seam bars), and μ × (x[a] − t)² per anchor. Onset lists are read as given (sorted or not).
// Throws platform::ValueError when a hit's bar, an anchor's bar or beats does not fit p.
EnergyAndGrad _energy_and_grad(std::span<const double> p, const ExpectedHits& expected,
                               const DetectedOnsets& detected, std::span<const double> beats,
                               double lam, double wtot, double sigma, const AnchorSet& anchors = {},
                               std::span<const int> seams = {});

// The data term alone (λ = 0, no anchors, no seams).
double _data_only(std::span<const double> p, const ExpectedHits& expected,
                  const DetectedOnsets& detected, double wtot, double sigma);

// The hybrid tether: an anchor on every bar start 0 … n_bars with target dp_x and strength
// dp_pull × w_b / (n_bars + 1), w_b = exp(−(jump_b / DP_JUMP_SCALE)²) from the DP's bar-to-bar
// tempo jumps (each widened to the larger of its own and the next bar's).
AnchorSet _dp_tether(std::span<const double> dp_x, std::span<const double> beats, double dp_pull);

// How a tempo-curve fit runs. The defaults give the smooth mode; hybrid mode is dp_x (n_bars + 1
// times) with dp_pull > 0: the fit starts from the DP baseline and is tethered to it.
struct TempoFitOptions {
    double lam = LAMBDA;
    std::span<const double> dp_x = {};
    double dp_pull = 0.0;
    std::vector<Anchor> user_anchors = {};
    TempoFitReport* report = nullptr;  // filled when set
    platform::LogLine log = {};        // one "[curve_fit]" line per optimiser run when set
};

// The smooth fit. In hybrid mode it starts from and is tethered to the DP baseline; otherwise it
// starts from the best rigid scale of TEMPO_SCALE_RANGE. Returns n_bars + 1 bar times. Throws
// platform::ValueError for an anchor bar outside 0 … n_bars, an anchor time that is not finite,
// or a dp_x of the wrong length.
BarTimes fit_tempo_curve(const align_test::SongData& data, const DetectedOnsets& detected,
                         double tempo, const TempoFitOptions& options = {});

}  // namespace curve_align
