/*
 * Fits the bar start times of a score to detected drum onsets by minimising an energy over t0 and
 * the bar durations with L-BFGS-B. make_problem checks the inputs and flattens the expected hits
 * class by class. evaluate rebuilds bar starts from the unknowns and collects (hit, onset) pairs
 * within reach. It then sums the Gaussian-well data term, the anchor pulls and a log-tempo
 * smoothness term, and turns gradients on bar starts into gradients on the unknowns. graduated_run
 * repeats the optimiser over SIGMA_SCHEDULE with one shared Workspace. fit_tempo_curve picks a
 * start layout, bounds and anchors, runs once, then adds pattern anchors taken from that result
 * and may run a second pass.
 */
#include "experiments/curve_align_fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "experiments/curve_align_score_fit.h"
#include "platform/errors.h"
#include "platform/fast_math.h"
#include "platform/lbfgsb.h"
#include "platform/simd_clones.h"
#include "platform/text_format.h"

namespace curve_align {

namespace {

// Casts an int index for subscripts; a negative int would wrap to a huge size_t, so bars are
// range-checked before they get here.
std::size_t idx(int i) {
    return static_cast<std::size_t>(i);
}

// One class of the data term, flattened for the energy loop.
struct ClassTerm {
    // Dividing by the weighted count of all expected hits keeps the data term's scale from growing
    // with the number of hits.
    double weight = 0.0;  // CLASS_WEIGHT / wtot
    // Parallel to positions and normally in bar order; any order still yields correct pairs and
    // forces, only with longer moves of lo in collect_pairs.
    std::vector<int> bars;
    std::vector<double> positions;
    std::vector<double> onsets;  // ascending
};

// Everything the energy needs besides the unknowns and σ, prepared once per fit.
struct EnergyProblem {
    int n_bars = 0;
    std::vector<ClassTerm> classes;  // classes with hits and onsets, CLASS_WEIGHT order
    // One entry per bar; dividing a duration by it gives seconds per beat, so the smoothness term
    // compares tempo rather than bar length across time signatures.
    std::vector<double> beats;
    // Zero skips the smoothness term and its gradient in evaluate.
    double lam = 0.0;
    AnchorSet anchors;
    std::vector<char> seam;  // per bar: r_b is zeroed
};

// Scratch arrays reused by every evaluation.
struct Workspace {
    std::vector<double> x;        // bar starts
    std::vector<double> a;        // gradient with respect to bar starts
    std::vector<double> log_spb;  // log seconds per beat of each bar
    std::vector<double> r;        // log tempo changes
    // Every (hit, onset) pair within reach, class by class and hit by hit: pred − onset, the
    // well's value there, and for each hit the end of its pairs (dist and kernel are sized for
    // the most pairs seen yet; pairs_end.back() of them are in use).
    std::vector<double> dist;
    std::vector<double> kernel;
    // pairs_end[k] is one past the last pair of the k-th hit, counting hits across all classes in
    // order; a class's first hit is the sum of earlier classes' hit counts.
    std::vector<std::size_t> pairs_end;
};

// A class is dropped when it has no hits or no detected onsets under its name, yet its weight
// stays in wtot. Hit bars must lie in 0 … n_bars − 1 because a hit reads x[bar + 1], while anchors
// may name n_bars, the end of the last bar.
EnergyProblem make_problem(int n_bars, const ExpectedHits& expected, const DetectedOnsets& detected,
                           std::span<const double> beats, double lam, double wtot,
                           const AnchorSet& anchors, std::span<const int> seams) {
    EnergyProblem problem;
    problem.n_bars = n_bars;
    for (std::size_t c = 0; c < CLASS_WEIGHT.size(); ++c) {
        const ExpectedClass& hits = expected[c];
        if (hits.bars.size() != hits.positions.size()) {
            throw platform::ValueError("expected hits: bar and position arrays differ in length");
        }
        for (int bar : hits.bars) {
            if (bar < 0 || bar >= n_bars) {
                throw platform::ValueError("expected hit on bar " + std::to_string(bar) +
                                           " outside 0.." + std::to_string(n_bars - 1));
            }
        }
        // Onsets are looked up by the class name, so a map key must match CLASS_WEIGHT's spelling
        // exactly.
        auto it = detected.find(std::string(CLASS_WEIGHT[c].name));
        if (hits.bars.empty() || it == detected.end() || it->second.empty()) continue;
        ClassTerm term;
        term.weight = CLASS_WEIGHT[c].weight / wtot;
        term.bars = hits.bars;
        term.positions = hits.positions;
        term.onsets = it->second;
        // The sort is what lets collect_pairs treat the kept onsets of a hit as one contiguous
        // run.
        std::sort(term.onsets.begin(), term.onsets.end());
        problem.classes.push_back(std::move(term));
    }
    if (beats.size() != idx(n_bars)) {
        throw platform::ValueError("beats per bar hold " + std::to_string(beats.size()) +
                                   " entries for " + std::to_string(n_bars) + " bars");
    }
    problem.beats.assign(beats.begin(), beats.end());
    problem.lam = lam;
    for (int bar : anchors.bars) {
        if (bar < 0 || bar > n_bars) {
            throw platform::ValueError("anchor bar " + std::to_string(bar) + " lies outside 0.." +
                                       std::to_string(n_bars));
        }
    }
    problem.anchors = anchors;
    // Seams outside 1 … n_bars − 1 are ignored: bar 0 has no earlier bar to change tempo from, so
    // r_0 is zero anyway.
    problem.seam.assign(idx(n_bars), 0);
    for (int s : seams) {
        if (s >= 1 && s < n_bars) problem.seam[idx(s)] = 1;
    }
    return problem;
}

// Appends pred − onset for the pairs of one class within reach to ws.dist, and each hit's end to
// ws.pairs_end. fl(pred − o) only falls as o grows, so the pairs the exact |pred − o| ≤ reach test
// keeps are a run of the sorted onsets: from the first with pred − o ≤ reach up to the first with
// pred − o < −reach. Hits come bar by bar, so the start of the run moves a little from one hit to
// the next instead of being searched for.
void collect_pairs(const ClassTerm& term, double reach, Workspace& ws) {
    const double* onsets = term.onsets.data();
    const std::size_t n_onsets = term.onsets.size();
    const int* bars = term.bars.data();
    const double* positions = term.positions.data();
    const std::size_t n_hits = term.bars.size();
    const double* x = ws.x.data();
    // Pairs of earlier classes stay in place; this class appends after them.
    std::size_t n_pairs = ws.pairs_end.empty() ? 0 : ws.pairs_end.back();
    // Restarts at 0 for each class because every class has its own onset list.
    std::size_t lo = 0;  // first onset with pred − o ≤ reach
    for (std::size_t h = 0; h < n_hits; ++h) {
        const std::size_t b = idx(bars[h]);
        const double f = positions[h];
        // Linear position inside the bar: x[b] = 10, x[b + 1] = 12, f = 0.25 gives pred = 10.5.
        const double pred = (1.0 - f) * x[b] + f * x[b + 1];
        // Either step forward past onsets too early for this hit, or step back over earlier onsets
        // that a smaller pred now reaches; both end at the first onset with pred − o ≤ reach.
        if (lo < n_onsets && pred - onsets[lo] > reach) {
            do
                ++lo;
            while (lo < n_onsets && pred - onsets[lo] > reach);
        } else {
            while (lo > 0 && pred - onsets[lo - 1] <= reach)
                --lo;
        }
        // Room for every onset from lo on.
        if (n_pairs + (n_onsets - lo) > ws.dist.size()) {
            // Doubling keeps reallocations rare over the thousands of evaluations a fit makes; the
            // max covers a single hit needing more than twice the current size.
            ws.dist.resize(std::max(2 * ws.dist.size(), n_pairs + (n_onsets - lo)));
        }
        double* dist = ws.dist.data();
        for (std::size_t j = lo; j < n_onsets; ++j) {
            const double d = pred - onsets[j];
            // Onsets are ascending, so once one lies more than reach after pred every later one
            // does too.
            if (d < -reach) break;
            dist[n_pairs++] = d;
        }
        // A hit with no pairs still pushes an end equal to the previous one, keeping hits and
        // pairs_end entries one to one.
        ws.pairs_end.push_back(n_pairs);
    }
}

// The wells' values exp(−d² / 2σ²) at every collected pair, in one loop that vectorises (the
// argument lies in [−8, 0]). An AVX2 copy runs where the processor has it: twice the lanes of
// the baseline's SSE2 and the same bits, as neither has fused multiply-adds to contract into.
QUENFOLD_AVX2_CLONES void well_kernels(double sigma, Workspace& ws) {
    const double inv_two_sigma_sq = 1.0 / (2.0 * sigma * sigma);
    const std::size_t n = ws.pairs_end.empty() ? 0 : ws.pairs_end.back();
    // Grows kernel to dist's full size rather than to n, so it reallocates only after dist has
    // grown.
    if (ws.kernel.size() < n) ws.kernel.resize(ws.dist.size());
    const double* dist = ws.dist.data();
    double* kernel = ws.kernel.data();
    // Every collected |d| ≤ 4σ, so the exponent lies in [−8, 0]: d = 4σ gives 16σ² / 2σ² = 8.
    for (std::size_t i = 0; i < n; ++i)
        kernel[i] = platform::fast_exp(-(dist[i] * dist[i]) * inv_two_sigma_sq);
}

// Data term of one class from its pairs (starting at hit `first_hit` of ws.pairs_end); adds its
// gradient into ws.a.
double class_energy(const ClassTerm& term, double sigma, std::size_t first_hit, Workspace& ws) {
    const double inv_sigma_sq = 1.0 / (sigma * sigma);
    const int* bars = term.bars.data();
    const double* positions = term.positions.data();
    const std::size_t n_hits = term.bars.size();
    const double* dist = ws.dist.data();
    const double* kernel = ws.kernel.data();
    const std::size_t* pairs_end = ws.pairs_end.data() + first_hit;
    double* a = ws.a.data();
    double kernel_total = 0.0;
    // Index of this class's first pair: the end of the last hit of the earlier classes.
    std::size_t j = first_hit == 0 ? 0 : ws.pairs_end[first_hit - 1];
    // Forces on the current bar's two starts are summed locally and added to ws.a when the bar
    // changes.
    std::size_t bar = n_hits > 0 ? idx(bars[0]) : 0;
    double force_start = 0.0;
    double force_end = 0.0;
    for (std::size_t h = 0; h < n_hits; ++h) {
        const std::size_t b = idx(bars[h]);
        if (b != bar) {
            a[bar] += force_start;
            a[bar + 1] += force_end;
            force_start = 0.0;
            force_end = 0.0;
            bar = b;
        }
        const double f = positions[h];
        double kernel_sum = 0.0;
        double slope_sum = 0.0;  // Σ kernel × (pred − o)
        for (const std::size_t end = pairs_end[h]; j < end; ++j) {
            kernel_sum += kernel[j];
            slope_sum += kernel[j] * dist[j];
        }
        kernel_total += kernel_sum;
        // Derivative of −w·exp(−d²/2σ²) with respect to pred, summed over this hit's onsets:
        // w·d·exp(…)/σ².
        const double g = term.weight * slope_sum * inv_sigma_sq;
        // pred = (1 − f)·x[b] + f·x[b + 1], so the force splits between the bar's two starts by
        // those factors.
        force_start += (1.0 - f) * g;
        force_end += f * g;
    }
    // With no hits nothing was accumulated, and bar 0 would be a meaningless target.
    if (n_hits > 0) {
        a[bar] += force_start;
        a[bar + 1] += force_end;
    }
    // Negative so that closer matches lower the energy; each kernel is at most 1.
    return -term.weight * kernel_total;
}

// Energy at p; writes the gradient into grad (same size as p).
double evaluate(const EnergyProblem& problem, double sigma, std::span<const double> p,
                std::span<double> grad, Workspace& ws) {
    const int n_bars = problem.n_bars;
    const std::size_t n_starts = idx(n_bars) + 1;
    ws.x.resize(n_starts);
    ws.a.assign(n_starts, 0.0);
    // Bar starts are cumulative sums: x[0] = t0, x[b + 1] = x[b] + d_b.
    ws.x[0] = p[0];
    for (std::size_t b = 0; b < idx(n_bars); ++b)
        ws.x[b + 1] = ws.x[b] + p[b + 1];

    // Pairs are recollected at each evaluation because they depend on the current bar starts.
    ws.pairs_end.clear();
    const double reach = WELL_REACH_SIGMAS * sigma;
    for (const ClassTerm& term : problem.classes)
        collect_pairs(term, reach, ws);
    well_kernels(sigma, ws);
    double data_term = 0.0;
    std::size_t first_hit = 0;
    for (const ClassTerm& term : problem.classes) {
        data_term += class_energy(term, sigma, first_hit, ws);
        first_hit += term.bars.size();
    }

    double anchor_term = 0.0;
    const AnchorSet& anchors = problem.anchors;
    // Anchor bars may be n_bars, which is valid here because x holds n_bars + 1 starts.
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        std::size_t a = idx(anchors.bars[i]);
        double diff = ws.x[a] - anchors.times_s[i];
        anchor_term += anchors.mu[i] * diff * diff;
        ws.a[a] += 2.0 * anchors.mu[i] * diff;
    }

    // dE/dt0 = Σ A; dE/dd_i = A[i + 1] + … + A[n_bars].
    double suffix = 0.0;
    // Each duration d_j moves every start from x[j] on, so its gradient is the suffix sum of ws.a.
    // For n_bars = 2 and a = [1, 2, 3], grad = [6, 5, 3].
    for (std::size_t j = n_starts - 1; j >= 1; --j) {
        suffix += ws.a[j];
        grad[j] = suffix;
    }
    grad[0] = suffix + ws.a[0];

    double smooth_term = 0.0;
    // With no bars there is no change to penalise, and n would be zero in the division.
    if (n_bars > 0 && problem.lam != 0.0) {
        // Log seconds per beat of every bar, in one loop that vectorises.
        ws.log_spb.resize(idx(n_bars));
        for (std::size_t b = 0; b < idx(n_bars); ++b)
            ws.log_spb[b] = platform::fast_log(p[b + 1] / problem.beats[b]);
        // r has n_bars + 1 entries so that r_b − r_(b+1) below reads zeros at both ends.
        ws.r.assign(n_starts, 0.0);  // r_0 = r_(n_bars) = 0
        double sum_sq = 0.0;
        for (std::size_t b = 1; b < idx(n_bars); ++b) {
            // At a seam the tempo may jump freely: the change is zeroed and drops out of the
            // gradient too.
            ws.r[b] = problem.seam[b] ? 0.0 : ws.log_spb[b] - ws.log_spb[b - 1];
            sum_sq += ws.r[b] * ws.r[b];
        }
        const double n = static_cast<double>(n_bars);
        // Dividing by n_bars keeps λ's effect comparable between short and long songs.
        smooth_term = problem.lam * sum_sq / n;
        for (std::size_t b = 0; b < idx(n_bars); ++b) {
            // log_spb[b] enters r_b with +1 and r_(b+1) with −1, and d log(d_b)/d d_b = 1/d_b,
            // which gives 2λ(r_b − r_(b+1)) / (d_b·n).
            grad[b + 1] += 2.0 * problem.lam * (ws.r[b] - ws.r[b + 1]) / (p[b + 1] * n);
        }
    }
    return data_term + smooth_term + anchor_term;
}

struct RunResult {
    std::vector<double> p;
    double energy = 0.0;
    bool success = false;
};

// One optimiser run per σ of SIGMA_SCHEDULE, each from the previous result.
RunResult graduated_run(const EnergyProblem& problem, std::vector<double> p0,
                        std::span<const platform::Bound> bounds, const platform::LogLine& log) {
    // One Workspace serves every σ, so buffers grown in early runs are reused.
    Workspace ws;
    platform::LbfgsbOptions options;
    options.ftol = FIT_FTOL;
    options.gtol = FIT_GTOL;
    options.maxiter = FIT_MAX_ITER;
    options.m = FIT_HISTORY;
    RunResult result;
    result.p = std::move(p0);
    // Wide wells first let distant onsets pull the layout roughly into place; each narrower run
    // starts from the previous minimum.
    for (double sigma : SIGMA_SCHEDULE) {
        auto started = std::chrono::steady_clock::now();
        auto objective = [&](std::span<const double> p, std::span<double> grad) {
            return evaluate(problem, sigma, p, grad, ws);
        };
        platform::LbfgsbResult run =
            platform::minimize_lbfgsb(objective, std::move(result.p), bounds, options);
        // energy and success describe only the last σ's run.
        result.p = std::move(run.x);
        result.energy = run.fun;
        result.success = run.success;
        if (log) {
            double elapsed_ms = std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - started)
                                    .count();
            log(platform::format("[curve_fit] sigma=%.2f nit=%d nfev=%d success=%d elapsed_ms=%.1f",
                                 sigma, run.nit, run.nfev, run.success ? 1 : 0, elapsed_ms));
        }
    }
    return result;
}

// Rigid layout: t0 = 0 and the given durations, so p has one more entry than durations.
std::vector<double> rigid_unknowns(std::span<const double> durations) {
    std::vector<double> p(durations.size() + 1, 0.0);
    std::copy(durations.begin(), durations.end(), p.begin() + 1);
    return p;
}

// Duration scale whose rigid layout from 0 has the lowest data energy at SCALE_SEARCH_SIGMA.
double best_start_scale(const align_test::SongData& data, const EnergyProblem& problem,
                        double tempo) {
    Workspace ws;
    // Needed by evaluate's interface; its content is not used here.
    std::vector<double> grad(idx(data.n_bars) + 1);
    // The strict < below keeps the earliest scale on ties.
    double best_scale = TEMPO_SCALE_RANGE.front();
    double best_energy = std::numeric_limits<double>::infinity();
    for (double scale : TEMPO_SCALE_RANGE) {
        // Each candidate divides the tempo by the scale: at 120 bpm, scale 0.9 asks for durations
        // at about 133.3 bpm.
        std::vector<double> p = rigid_unknowns(nominal_durations(data, tempo / scale));
        double energy = evaluate(problem, SCALE_SEARCH_SIGMA, p, grad, ws);
        if (energy < best_energy) {
            best_energy = energy;
            best_scale = scale;
        }
    }
    return best_scale;
}

std::vector<platform::Bound> fit_bounds(std::span<const double> nominal,
                                        const std::vector<Anchor>& user_anchors, double t0_max) {
    const int n_bars = static_cast<int>(nominal.size());
    std::vector<platform::Bound> bounds(nominal.size() + 1);
    // t0 stays within 0 … t0_max; each duration stays within a band around its nominal value.
    bounds[0] = {0.0, t0_max};
    for (std::size_t b = 0; b < nominal.size(); ++b) {
        bounds[b + 1] = {nominal[b] * DUR_MIN_RATIO, nominal[b] * DUR_MAX_RATIO};
    }
    for (const auto& anchor : user_anchors) {
        // The two bars meeting at an anchored start: the one ending there and the one starting
        // there. An anchor on bar 0 widens only bar 0, one on n_bars only the last bar.
        for (int b : {anchor.first - 1, anchor.first}) {
            if (b < 0 || b >= n_bars) continue;
            bounds[idx(b) + 1] = {nominal[idx(b)] * USER_ANCHOR_MIN_RATIO,
                                  nominal[idx(b)] * USER_ANCHOR_MAX_RATIO};
        }
    }
    return bounds;
}

void check_dp_x(std::span<const double> dp_x, int n_bars) {
    if (dp_x.size() != idx(n_bars) + 1) {
        throw platform::ValueError("DP baseline holds " + std::to_string(dp_x.size()) +
                                   " bar times, expected " + std::to_string(n_bars + 1));
    }
    for (double t : dp_x) {
        if (!std::isfinite(t)) throw platform::ValueError("DP baseline holds a non-finite time");
    }
}

}  // namespace

ExpectedHits build_expected(const align_test::SongData& data, bool use_hihat_when_no_kick) {
    ExpectedHits expected;
    auto add_bar = [](ExpectedClass& hits, int bar, const std::vector<double>& positions) {
        for (double f : positions) {
            hits.bars.push_back(bar);
            hits.positions.push_back(f);
        }
    };
    for (int b = 0; b < data.n_bars; ++b) {
        std::size_t bar = idx(b);
        // Bars beyond the end of a position list simply have no hits of that class.
        bool has_kick = bar < data.kick_positions.size() && !data.kick_positions[bar].empty();
        if (has_kick) add_bar(expected[0], b, data.kick_positions[bar]);
        if (bar < data.snare_positions.size()) add_bar(expected[1], b, data.snare_positions[bar]);
        // Hi-hat stands in for kick only in bars that have no kick at all.
        if (use_hihat_when_no_kick && !has_kick && bar < data.hihat_positions.size()) {
            add_bar(expected[2], b, data.hihat_positions[bar]);
        }
    }
    return expected;
}

ExpectedHits _mask_expected_at_anchors(const ExpectedHits& expected,
                                       const std::set<int>& anchored_bars, double tol) {
    // Without anchors the hits are returned unchanged as a copy.
    if (anchored_bars.empty()) return expected;
    ExpectedHits kept;
    for (std::size_t c = 0; c < expected.size(); ++c) {
        for (std::size_t h = 0; h < expected[c].size(); ++h) {
            int b = expected[c].bars[h];
            double f = expected[c].positions[h];
            // A hit at the very start of an anchored bar is fixed by the anchor rather than by an
            // onset.
            if (f <= tol && anchored_bars.contains(b)) continue;
            // A hit at the very end of bar b sits on bar b + 1's start, so it is dropped when b +
            // 1 is anchored.
            if (f >= 1.0 - tol && anchored_bars.contains(b + 1)) continue;
            kept[c].bars.push_back(b);
            kept[c].positions.push_back(f);
        }
    }
    return kept;
}

double expected_weight_total(const ExpectedHits& expected) {
    double wtot = 0.0;
    for (std::size_t c = 0; c < CLASS_WEIGHT.size(); ++c) {
        wtot += CLASS_WEIGHT[c].weight * static_cast<double>(expected[c].size());
    }
    // Returning 1.0 avoids a division by zero in make_problem's term weights when there are no
    // hits.
    return wtot == 0.0 ? 1.0 : wtot;
}

BarTimes bar_times_from_unknowns(std::span<const double> p) {
    BarTimes x(p.size());
    if (p.empty()) return x;
    x[0] = p[0];
    for (std::size_t b = 1; b < p.size(); ++b)
        x[b] = x[b - 1] + p[b];
    return x;
}

std::vector<double> unknowns_from_bar_times(std::span<const double> x) {
    std::vector<double> p(x.size());
    if (x.empty()) return p;
    p[0] = x[0];
    for (std::size_t b = 1; b < x.size(); ++b)
        p[b] = x[b] - x[b - 1];
    return p;
}

EnergyAndGrad _energy_and_grad(std::span<const double> p, const ExpectedHits& expected,
                               const DetectedOnsets& detected, std::span<const double> beats,
                               double lam, double wtot, double sigma, const AnchorSet& anchors,
                               std::span<const int> seams) {
    // p = (t0, d_0 … d_(n_bars − 1)), so its size minus one is the bar count.
    if (p.empty()) throw platform::ValueError("the unknowns need at least t0");
    int n_bars = static_cast<int>(p.size()) - 1;
    EnergyProblem problem =
        make_problem(n_bars, expected, detected, beats, lam, wtot, anchors, seams);
    Workspace ws;
    EnergyAndGrad result;
    result.grad.assign(p.size(), 0.0);
    result.energy = evaluate(problem, sigma, p, result.grad, ws);
    return result;
}

double _data_only(std::span<const double> p, const ExpectedHits& expected,
                  const DetectedOnsets& detected, double wtot, double sigma) {
    // Beats of 1 only pass make_problem's length check; with λ = 0 they never enter the energy.
    std::vector<double> ones(p.empty() ? 0 : p.size() - 1, 1.0);
    return _energy_and_grad(p, expected, detected, ones, 0.0, wtot, sigma).energy;
}

AnchorSet _dp_tether(std::span<const double> dp_x, std::span<const double> beats, double dp_pull) {
    const std::size_t n_bars = beats.size();
    // Only a length mismatch reaches check_dp_x, which then throws.
    if (dp_x.size() != n_bars + 1) check_dp_x(dp_x, static_cast<int>(n_bars));
    const double inf = std::numeric_limits<double>::infinity();
    // DP tempo of each bar, used only to find where the DP's tempo jumps.
    const std::vector<double> bpm = bar_tempi_bpm(beats, dp_x);
    std::vector<double> jump(n_bars, 0.0);
    for (std::size_t b = 1; b < n_bars; ++b) {
        jump[b] = std::abs(bpm[b] - bpm[b - 1]);
        if (std::isnan(jump[b])) jump[b] = inf;  // a zero-length DP bar: no tether there
    }
    // Each jump is widened to the larger of its own and the next one: jumps [0, 0, 10, 0] become
    // [0, 10, 10, 0], so both starts around a tempo change lose their tether.
    std::vector<double> widened = jump;
    for (std::size_t b = 0; b + 1 < n_bars; ++b)
        widened[b] = std::max(jump[b], jump[b + 1]);

    AnchorSet tether;
    // The total strength dp_pull is spread evenly over the n_bars + 1 starts before weighting.
    const double per_start = dp_pull / static_cast<double>(n_bars + 1);
    for (std::size_t b = 0; b <= n_bars; ++b) {
        double w = 1.0;
        if (n_bars > 0) {
            // The last start n_bars reuses the last bar's widened jump. A 5 bpm jump gives w =
            // e^−1 ≈ 0.37, a 10 bpm jump e^−4 ≈ 0.018.
            double jb = widened[std::min(b, n_bars - 1)] / DP_JUMP_SCALE;
            w = std::exp(-(jb * jb));
        }
        tether.bars.push_back(static_cast<int>(b));
        tether.times_s.push_back(dp_x[b]);
        tether.mu.push_back(per_start * w);
    }
    return tether;
}

BarTimes fit_tempo_curve(const align_test::SongData& data, const DetectedOnsets& detected,
                         double tempo, const TempoFitOptions& options) {
    const std::span<const double> dp_x = options.dp_x;
    const std::vector<Anchor>& user_anchors = options.user_anchors;
    const int n_bars = data.n_bars;
    check_user_anchors(user_anchors, n_bars);
    check_fit_tempo(tempo);
    // Hybrid needs both a DP baseline and a positive pull; otherwise dp_x is ignored.
    const bool hybrid = !dp_x.empty() && options.dp_pull > 0.0;
    if (hybrid) check_dp_x(dp_x, n_bars);

    std::vector<double> beats = bar_beats(data);
    if (beats.size() != idx(n_bars)) {
        throw platform::ValueError("score has " + std::to_string(beats.size()) +
                                   " time signatures for " + std::to_string(n_bars) + " bars");
    }
    std::set<int> anchored_bars;
    for (const auto& anchor : user_anchors)
        anchored_bars.insert(anchor.first);
    // Masking runs before wtot so that dropped hits do not dilute the class weights.
    ExpectedHits expected = _mask_expected_at_anchors(build_expected(data), anchored_bars);
    const double wtot = expected_weight_total(expected);

    double t0_max = T0_MAX;
    // Only the first anchor on bar 0 raises t0's bound, and never below T0_MAX.
    for (const auto& [bar, time_s] : user_anchors) {
        if (bar == 0) {
            t0_max = std::max(T0_MAX, time_s + T0_ANCHOR_HEADROOM_S);
            break;
        }
    }

    double scale = 1.0;
    std::vector<double> nominal;
    std::vector<double> p0;
    if (hybrid) {
        nominal = nominal_durations(data, tempo);
        p0 = unknowns_from_bar_times(dp_x);
        // The DP's t0 is clamped to t0's bounds; the loop below clamps every unknown again anyway.
        p0[0] = std::clamp(dp_x[0], 0.0, t0_max);
    } else {
        EnergyProblem scale_problem = make_problem(
            n_bars, expected, detected, std::vector<double>(idx(n_bars), 1.0), 0.0, wtot, {}, {});
        scale = best_start_scale(data, scale_problem, tempo);
        nominal = nominal_durations(data, tempo / scale);
        p0 = rigid_unknowns(nominal);
    }
    std::vector<platform::Bound> bounds = fit_bounds(nominal, user_anchors, t0_max);
    // A DP duration or t0 outside the bounds would otherwise give L-BFGS-B an infeasible start.
    for (std::size_t i = 0; i < p0.size(); ++i) {
        p0[i] = std::clamp(p0[i], bounds[i].lower, bounds[i].upper);
    }

    AnchorSet anchors;
    if (hybrid) anchors = _dp_tether(dp_x, beats, options.dp_pull);
    append_anchor_set(anchors, anchor_set_from(user_anchors, ANCHOR_MU));
    // Every user-anchored bar becomes a seam, so the tempo may jump where an anchor pins the
    // start.
    std::vector<int> seams(anchored_bars.begin(), anchored_bars.end());

    EnergyProblem problem =
        make_problem(n_bars, expected, detected, beats, options.lam, wtot, anchors, seams);
    RunResult run = graduated_run(problem, std::move(p0), bounds, options.log);
    int passes = 1;

    // Pattern anchors are chosen from the first pass's bar times.
    AnchorSet pattern = _pick_anchors(data, bar_times_from_unknowns(run.p), detected);
    AnchorSet kept_pattern;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A user anchor already fixes that start; a second pull there would compete with it.
        if (anchored_bars.contains(pattern.bars[i])) continue;
        kept_pattern.bars.push_back(pattern.bars[i]);
        kept_pattern.times_s.push_back(pattern.times_s[i]);
        kept_pattern.mu.push_back(pattern.mu[i]);
    }
    const int n_pattern = static_cast<int>(kept_pattern.size());
    // The second pass runs with at least MIN_PATTERN_ANCHORS pattern anchors, or whenever user
    // anchors exist, even with no pattern anchors left.
    if (n_pattern >= MIN_PATTERN_ANCHORS || !user_anchors.empty()) {
        append_anchor_set(problem.anchors, kept_pattern);
        // The second pass restarts the whole σ schedule from the first pass's result.
        run = graduated_run(problem, std::move(run.p), bounds, options.log);
        passes = 2;
    }

    if (options.log) {
        options.log(platform::format(
            "[curve_fit] hybrid=%d scale=%.2f pattern_anchors=%d energy=%.6f success=%d",
            hybrid ? 1 : 0, scale, n_pattern, run.energy, run.success ? 1 : 0));
    }
    if (options.report != nullptr) {
        *options.report = {hybrid, scale, passes, n_pattern, run.energy, run.success};
    }
    return bar_times_from_unknowns(run.p);
}

}  // namespace curve_align
