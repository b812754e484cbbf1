/*
 * Refines rough bar boundaries by choosing all of them jointly with a min-sum dynamic program over
 * candidate times. refine_viterbi sorts its own copies of the onsets and turns anchors into
 * boundaries that have a single candidate. It may lay a compressed opening out again, then derives
 * per-bar reference durations and edge rules. It then runs _viterbi twice: first on a coarse grid
 * plus nearby kick and snare onsets, then on a fine grid around the coarse answer. bar_costs
 * prices each candidate bar by a log-duration tempo term plus a Gaussian-well miss cost per
 * notated hit, and _viterbi adds a quadratic pull toward the rough times.
 */
#include "experiments/prototype_chroma_viterbi.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/numeric.h"

namespace prototype_chroma_viterbi {

using curve_align::Anchor;
using curve_align::BarTimes;
using platform::dsp::FeatureMatrix;

namespace {

// Serves both as the cost of a bar too short to allow and as the distance when no onset exists;
// well() maps that distance to exactly 1.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Beyond this many HIT_SIGMA the well's exp term is below half an ulp of 1, so the cost is
// exactly 1 and the exponential need not be taken.
constexpr double kFlatSigmas = 8.66;
// A kick or snare hit counts as matched only when an onset lies strictly closer than this many
// seconds.
constexpr double kHitRateTolerance = 0.04;
// A bar is steady when its seconds per beat lie strictly between these multiples of the whole-song
// median.
constexpr double kSteadyLow = 0.85, kSteadyHigh = 1.18;
constexpr int kSteadyBars = 4;
constexpr int kLocalBars = 8;
// The opening counts as squeezed only when its median seconds per beat is at most this share of
// the local tempo.
constexpr double kSqueezeFactor = 0.75;
// The relaid opening is kept only when its kick and snare hit rate rises by more than this.
constexpr double kSqueezeGain = 0.15;
// Hits before this fraction of the last drummed bar count as sitting on its downbeat.
constexpr double kLoneDownbeat = 0.1;

// Zero at an exact hit, rising toward 1; for example d = 0.03 (one HIT_SIGMA) gives 1 - exp(-0.5),
// about 0.393, and an infinite d returns 1 through the early branch.
double well(double d) {
    const double z = d / HIT_SIGMA;
    if (z > kFlatSigmas) return 1.0;
    return 1.0 - std::exp(-0.5 * z * z);
}

// Needs ascending onsets: it compares the first onset at or after t with the one before it. For
// onsets {1.0, 2.0} and t = 1.4 this gives min(0.6, 0.4) = 0.4; for no onsets the result is
// infinite.
double nearest_distance(std::span<const double> onsets, double t) {
    const auto at = std::lower_bound(onsets.begin(), onsets.end(), t);
    double d = kInf;
    if (at != onsets.end()) d = *at - t;
    if (at != onsets.begin()) d = std::min(d, t - *(at - 1));
    return d;
}

// Maps boundary index i (0 … n) to a bar, so the final boundary n borrows bar n-1's values; n must
// be at least 1.
std::size_t last_bar(std::size_t i, std::size_t n) {
    return std::min(i, n - 1);
}

// Non-owning view of one drum class: per-bar notated positions as fractions of the bar, the sorted
// onsets, and the cost weight of each hit.
struct ClassHits {
    const std::vector<std::vector<double>>* positions;
    const std::vector<double>* onsets;
    double weight;
};

// The pointers refer into data and onsets, which must outlive the returned array.
std::array<ClassHits, 3> classes(const align_test::SongData& data, const Onsets& onsets) {
    return {{{&data.kick_positions, &onsets.kick, KICK_WEIGHT},
             {&data.snare_positions, &onsets.snare, SNARE_WEIGHT},
             {&data.hihat_positions, &onsets.hihat, HIHAT_WEIGHT}}};
}

const std::vector<double>& positions_of(const std::vector<std::vector<double>>& all,
                                        std::size_t bar) {
    // A bar past the end of the position lists has no hits rather than an out-of-range index; the
    // static empty vector keeps the returned reference valid.
    static const std::vector<double> none;
    return bar < all.size() ? all[bar] : none;
}

std::vector<double> seconds_per_beat(const BarTimes& x, const std::vector<double>& beats,
                                     std::size_t first, std::size_t last) {
    std::vector<double> out;
    // x needs last + 1 entries; a bar from 10.0 s to 12.0 s with 4 beats gives 0.5.
    for (std::size_t b = first; b < last; ++b)
        out.push_back((x[b + 1] - x[b]) / beats[b]);
    return out;
}

// Grid center - r, center - r + step, ... below center + r + step / 2.
void append_grid(double center, double radius, double step, std::vector<double>& out) {
    // The half-step margin keeps the point at center + radius even when rounding puts it a hair
    // high; center 5, radius 0.04 and step 0.02 give 4.96, 4.98, 5.00, 5.02 and 5.04.
    const double end = center + radius + step / 2.0;
    for (long k = 0;; ++k) {
        const double v = center - radius + double(k) * step;
        if (!(v < end)) break;
        out.push_back(v);
    }
}

// Costs of every (a, c) pair of one bar, row a, column c; infinite where c - a <= MIN_BAR_S.
void bar_costs(const std::vector<double>& from, const std::vector<double>& to,
               const std::array<ClassHits, 3>& hit_classes, std::size_t bar, double ref_dur,
               double tempo_w, std::vector<double>& out) {
    // Row-major matrix of from.size() rows by to.size() columns, reusing the caller's buffer
    // across bars.
    out.assign(from.size() * to.size(), 0.0);
    for (std::size_t ia = 0; ia < from.size(); ++ia) {
        const double a = from[ia];
        double* row = out.data() + ia * to.size();
        // First column long enough (candidate lists ascend).
        std::size_t first = 0;
        // Because the candidates ascend, every column after the first long-enough one is long
        // enough as well, so one forward scan finds the split.
        while (first < to.size() && !(to[first] - a > MIN_BAR_S))
            ++first;
        for (std::size_t ic = 0; ic < first; ++ic)
            row[ic] = kInf;
        for (std::size_t ic = first; ic < to.size(); ++ic) {
            // The squared log ratio punishes doubling and halving alike; a 2.2 s bar against a 2.0
            // s reference gives 60 × 0.0953² ≈ 0.545 at tempo weight 1, and weight 0 drops the
            // term.
            const double lr = std::log((to[ic] - a) / ref_dur);
            row[ic] = tempo_w * LAMBDA_TEMPO * lr * lr;
        }
        for (const ClassHits& k : hit_classes) {
            const std::vector<double>& onsets = *k.onsets;
            // A class with no onsets adds nothing, matching _hit_cost, rather than the full cost
            // of 1 that well() gives at infinite distance.
            if (onsets.empty()) continue;
            for (const double p : positions_of(*k.positions, bar)) {
                // Hit times rise with c, so the nearest onset only moves forward.
                std::size_t at = 0;
                for (std::size_t ic = first; ic < to.size(); ++ic) {
                    // The notated position is placed linearly inside the candidate bar [a, c].
                    const double t = a + p * (to[ic] - a);
                    while (at < onsets.size() && onsets[at] < t)
                        ++at;
                    double d = kInf;
                    if (at < onsets.size()) d = onsets[at] - t;
                    if (at > 0) d = std::min(d, t - onsets[at - 1]);
                    // Each hit adds at most its class weight, so a bar's hit cost is bounded by
                    // the sum of its hits' weights.
                    row[ic] += k.weight * well(d);
                }
            }
        }
    }
}

// Any two anchors that leave MIN_BAR_S or less to each bar between them make every choice
// impossible.
void check_fixed(const FixedBoundaries& fixed) {
    // The map iterates in ascending bar order, so checking adjacent anchors covers every pair.
    for (auto it = fixed.begin(); it != fixed.end() && std::next(it) != fixed.end(); ++it) {
        const auto& [bar_i, t_i] = *it;
        const auto& [bar_j, t_j] = *std::next(it);
        // Each of the bar_j - bar_i bars between the anchors must exceed MIN_BAR_S; anchors on bar
        // 3 at 10.0 s and bar 5 at 10.08 s give 0.08 ≤ 0.1, so this throws, naming "bars 3 … 4".
        if (t_j - t_i > MIN_BAR_S * double(bar_j - bar_i)) continue;
        const std::string bars = bar_j - bar_i == 1 ? "bar " + std::to_string(bar_i)
                                                    : "bars " + std::to_string(bar_i) + " … " +
                                                          std::to_string(bar_j - 1);
        throw platform::ValueError("anchors on bars " + std::to_string(bar_i) + " (" +
                                   platform::float_repr(t_i) + " s) and " + std::to_string(bar_j) +
                                   " (" + platform::float_repr(t_j) + " s) leave " + bars +
                                   " no more than " + platform::float_repr(MIN_BAR_S * 1000.0) +
                                   " ms each; move them apart");
    }
}

}  // namespace

double _hit_cost(std::span<const double> onsets, double t) {
    if (onsets.empty()) return 0.0;
    return well(nearest_distance(onsets, t));
}

// Applies the scalar form to each time in turn, in order.
std::vector<double> _hit_cost(std::span<const double> onsets, std::span<const double> t) {
    std::vector<double> out;
    out.reserve(t.size());
    for (const double v : t)
        out.push_back(_hit_cost(onsets, v));
    return out;
}

double _kick_snare_hit_rate(const align_test::SongData& data, const BarTimes& x,
                            const Onsets& onsets, int first, int last) {
    long matched = 0, all = 0;
    const std::pair<const std::vector<std::vector<double>>*, const std::vector<double>*> pairs[] = {
        {&data.kick_positions, &onsets.kick}, {&data.snare_positions, &onsets.snare}};
    for (const auto& [positions, times] : pairs) {
        // The bar range is clamped to [0, n_bars), and hihats are ignored; x needs an entry for
        // each bar's end.
        for (int b = std::max(first, 0); b < std::min(last, data.n_bars); ++b) {
            const auto bar = std::size_t(b);
            for (const double p : positions_of(*positions, bar)) {
                ++all;
                const double t = x[bar] + p * (x[bar + 1] - x[bar]);
                // A class with no onsets counts every one of its hits as a miss.
                if (!times->empty() && nearest_distance(*times, t) < kHitRateTolerance) ++matched;
            }
        }
    }
    // For example, 8 kick and snare hits with 6 matched give 0.75.
    return all == 0 ? 0.0 : double(matched) / double(all);
}

BarTimes _fix_leading_squeeze(const align_test::SongData& data, const BarTimes& x_rough,
                              const std::vector<double>& beats, const Onsets& onsets,
                              const FixedBoundaries& fixed) {
    const int n = data.n_bars;
    const std::vector<double> spb = seconds_per_beat(x_rough, beats, 0, std::size_t(n));
    const double med = platform::dsp::median(spb);
    auto steady = [&](int b) {
        const double v = spb[std::size_t(b)];
        return v > kSteadyLow * med && v < kSteadyHigh * med;
    };
    int k = 0;
    // k becomes the first bar that starts kSteadyBars steady bars in a row; it stays 0 when no
    // such run exists.
    for (int b = 0; b + kSteadyBars <= n; ++b) {
        bool run = true;
        for (int r = 0; r < kSteadyBars && run; ++r)
            run = steady(b + r);
        if (run) {
            k = b;
            break;
        }
    }
    // k == 0 means either a steady start or no run at all, and a run beyond the first third of the
    // song is not treated as an opening; both leave stage 1 unchanged.
    if (k == 0 || k > n / 3) return x_rough;
    // The relayout rewrites boundaries 0 … k-1, so an anchor on any of them (the map's smallest
    // key) keeps stage 1 as it is.
    if (!fixed.empty() && fixed.begin()->first < k) return x_rough;
    // The local tempo is the median over up to kLocalBars bars from k, fewer near the song's end.
    const std::vector<double> local_spb(spb.begin() + k, spb.begin() + std::min(n, k + kLocalBars));
    const double local = platform::dsp::median(local_spb);
    const std::vector<double> opening(spb.begin(), spb.begin() + k);
    // For example, a local 0.5 s per beat allows the change only for an opening median of at most
    // 0.375.
    if (platform::dsp::median(opening) > kSqueezeFactor * local) return x_rough;
    BarTimes trial = x_rough;
    // Walks back from boundary k, which stays put; with k = 2, x[2] = 10, 4 beats per bar and
    // local 0.5, boundary 1 becomes 8 and boundary 0 becomes 6.
    for (int i = k - 1; i >= 0; --i)
        trial[std::size_t(i)] = trial[std::size_t(i) + 1] - beats[std::size_t(i)] * local;
    // Clamped at 0 so the song cannot start before the audio, which may leave bar 0 shorter than
    // the others.
    trial[0] = std::max(trial[0], 0.0);
    // The gain is measured only over the opening bars [0, k); a rise from 0.40 to 0.60 is 0.20 >
    // 0.15, so the trial wins.
    const double gain = _kick_snare_hit_rate(data, trial, onsets, 0, k) -
                        _kick_snare_hit_rate(data, x_rough, onsets, 0, k);
    return gain > kSqueezeGain ? trial : x_rough;
}

std::vector<double> _reference_durations(const BarTimes& x_rough,
                                         const std::vector<double>& beats) {
    // The bar count comes from beats, so x_rough needs beats.size() + 1 entries.
    const std::size_t n = beats.size();
    const std::vector<double> spb = seconds_per_beat(x_rough, beats, 0, n);
    std::vector<double> ref(n);
    for (std::size_t b = 0; b < n; ++b) {
        // The window is clamped at both ends; with TEMPO_WINDOW 8 and 40 bars, bar 2 uses bars 0 …
        // 10 and bar 39 uses bars 31 … 39.
        const std::size_t lo = b >= std::size_t(TEMPO_WINDOW) ? b - std::size_t(TEMPO_WINDOW) : 0;
        const std::size_t hi = std::min(n - 1, b + std::size_t(TEMPO_WINDOW));
        ref[b] =
            platform::dsp::median(std::span<const double>(spb.data() + lo, hi - lo + 1)) * beats[b];
    }
    return ref;
}

EdgeRules _edge_handling(const align_test::SongData& data, const BarTimes& x_rough,
                         const std::vector<double>& ref_dur, const Onsets& onsets) {
    const int n = data.n_bars;
    EdgeRules rules;
    rules.tempo_weight.assign(std::size_t(n), 1.0);
    // One list of extra candidates per boundary, n + 1 in all.
    rules.extra.assign(std::size_t(n) + 1, {});
    // tail stays n when no bar has a kick or snare; then no tempo weight is zeroed and no extra
    // candidates are added.
    rules.tail = n;
    auto has = [](const std::vector<std::vector<double>>& all, int b) {
        return !positions_of(all, std::size_t(b)).empty();
    };
    int first = -1, tail = -1;
    // first becomes the first bar with a kick or snare, and tail the last bar with a hit of any
    // class.
    for (int b = 0; b < n; ++b) {
        const bool kick_or_snare = has(data.kick_positions, b) || has(data.snare_positions, b);
        if (kick_or_snare && first < 0) first = b;
        if (kick_or_snare || has(data.hihat_positions, b)) tail = b;
    }
    if (first < 0) return rules;
    rules.tail = tail;
    // Bar 0 loses its tempo cost only when exactly one leading bar has no kick or snare.
    if (first == 1) rules.tempo_weight[0] = 0.0;
    // Bars after the last drummed bar get no tempo cost.
    for (int b = tail + 1; b < n; ++b)
        rules.tempo_weight[std::size_t(b)] = 0.0;
    // The last drummed bar also loses its tempo cost when all its hits lie before kLoneDownbeat of
    // the bar.
    bool lone_downbeat = true;
    for (const auto* all : {&data.kick_positions, &data.snare_positions, &data.hihat_positions}) {
        for (const double p : positions_of(*all, std::size_t(tail)))
            lone_downbeat = lone_downbeat && p < kLoneDownbeat;
    }
    if (lone_downbeat) rules.tempo_weight[std::size_t(tail)] = 0.0;

    // Only kick and snare onsets become candidates, sorted so lower_bound can be used.
    std::vector<double> merged = onsets.kick;
    merged.insert(merged.end(), onsets.snare.begin(), onsets.snare.end());
    std::sort(merged.begin(), merged.end());
    for (std::size_t i = 0; i <= std::size_t(n); ++i) {
        // reach is one reference duration of the bar that starts at boundary i; a rough time of
        // 20.0 with a 2.0 s reference takes onsets in (18.0, 22.0).
        const double reach = ONSET_CANDIDATE_BARS * ref_dur[last_bar(i, std::size_t(n))];
        const double center = x_rough[i];
        auto it = std::lower_bound(merged.begin(), merged.end(), center - reach);
        for (; it != merged.end() && *it < center + reach; ++it) {
            // The abs test drops an onset lying exactly at center - reach, which lower_bound would
            // let in.
            if (std::abs(*it - center) < reach) rules.extra[i].push_back(*it);
        }
    }
    return rules;
}

ViterbiChoice _viterbi(const std::vector<std::vector<double>>& cands,
                       const align_test::SongData& data, const Onsets& onsets,
                       const std::vector<double>& ref_dur, const BarTimes& x_rough,
                       const std::vector<double>& beat_s, const std::vector<double>& tempo_w) {
    const std::size_t n = std::size_t(data.n_bars);
    const auto hit_classes = classes(data, onsets);
    // The pull is measured in reference beats; a candidate 0.1 s off with 0.5 s beats gives z =
    // 0.2 and cost 0.3 × 0.04 = 0.012.
    auto pull = [&](std::size_t i, double c) {
        const double z = (c - x_rough[i]) / beat_s[last_bar(i, n)];
        return LAMBDA_ROUGH * z * z;
    };
    // back[i][c] holds the best candidate of boundary i-1 for candidate c of boundary i; back[0]
    // stays empty.
    std::vector<std::vector<std::size_t>> back(n + 1);
    // running[k] is the cheapest total cost of any chain ending at candidate k of the current
    // boundary.
    std::vector<double> running(cands[0].size());
    for (std::size_t k = 0; k < cands[0].size(); ++k)
        running[k] = pull(0, cands[0][k]);
    ViterbiChoice choice;
    std::vector<double> cost, next;
    for (std::size_t b = 0; b < n; ++b) {
        const std::vector<double>& from = cands[b];
        const std::vector<double>& to = cands[b + 1];
        bar_costs(from, to, hit_classes, b, ref_dur[b], tempo_w[b], cost);
        next.assign(to.size(), kInf);
        back[b + 1].assign(to.size(), 0);
        for (std::size_t ic = 0; ic < to.size(); ++ic) {
            double best = kInf;
            std::size_t arg = 0;
            // The strict < keeps the lowest index on ties.
            for (std::size_t ia = 0; ia < from.size(); ++ia) {
                const double v = running[ia] + cost[ia * to.size() + ic];
                if (v < best) {
                    best = v;
                    arg = ia;
                }
            }
            next[ic] = best + pull(b + 1, to[ic]);
            back[b + 1][ic] = arg;
        }
        if (std::none_of(next.begin(), next.end(), [](double v) { return v < kInf; })) {
            // No pair is long enough: start the chain afresh from the cheapest candidate so far.
            choice.impossible_bars.push_back(int(b));
            // Every candidate of the next boundary then points back to this one, and the
            // impossible bar adds only the pull.
            const std::size_t arg =
                std::size_t(std::min_element(running.begin(), running.end()) - running.begin());
            for (std::size_t ic = 0; ic < to.size(); ++ic) {
                next[ic] = (running[arg] < kInf ? running[arg] : 0.0) + pull(b + 1, to[ic]);
                back[b + 1][ic] = arg;
            }
        }
        // The swap reuses both buffers; next is assigned afresh for the following bar.
        running.swap(next);
    }
    // Backtracking starts from the cheapest final candidate and follows the pointers down to
    // boundary 0.
    std::size_t k = std::size_t(std::min_element(running.begin(), running.end()) - running.begin());
    choice.times.assign(n + 1, 0.0);
    // Counting i-- > 0 visits n … 0 without unsigned wraparound.
    for (std::size_t i = n + 1; i-- > 0;) {
        choice.times[i] = cands[i][k];
        if (i > 0) k = back[i][k];
    }
    return choice;
}

BarTimes refine_viterbi(const align_test::SongData& data, const BarTimes& x_rough,
                        const std::vector<double>& kick, const std::vector<double>& snare,
                        const std::vector<double>& hihat, const std::vector<Anchor>& user_anchors,
                        const platform::LogLine& log) {
    const int n = data.n_bars;
    // Requires at least one bar and exactly n + 1 rough times; otherwise it throws
    // platform::ValueError.
    if (n < 1 || x_rough.size() != std::size_t(n) + 1) {
        throw platform::ValueError("Viterbi refinement needs " + std::to_string(n + 1) +
                                   " bar times, got " + std::to_string(x_rough.size()));
    }
    prototype_chroma_activity_dtw::check_fullmix_anchors(user_anchors, n);
    // Copies, so sorting leaves the caller's vectors untouched.
    Onsets onsets{kick, snare, hihat};
    std::sort(onsets.kick.begin(), onsets.kick.end());
    std::sort(onsets.snare.begin(), onsets.snare.end());
    std::sort(onsets.hihat.begin(), onsets.hihat.end());
    FixedBoundaries fixed;
    for (const auto& [bar, time_s] : user_anchors)
        fixed[bar] = time_s;
    check_fixed(fixed);
    const std::vector<double> beats = curve_align::bar_beats(data);

    // All later steps, including the fallback for impossible bars, use x, which may differ from
    // x_rough in the opening.
    const BarTimes x = _fix_leading_squeeze(data, x_rough, beats, onsets, fixed);
    const std::vector<double> ref_dur = _reference_durations(x, beats);
    // Reference seconds per beat per bar, used both to scale the pull and to size the coarse
    // radius.
    std::vector<double> beat_s(ref_dur.size());
    for (std::size_t b = 0; b < beat_s.size(); ++b)
        beat_s[b] = ref_dur[b] / beats[b];
    const EdgeRules edges = _edge_handling(data, x, ref_dur, onsets);
    const std::size_t nn = std::size_t(n);

    auto coarse_radius = [&](std::size_t i) {
        const std::size_t b = last_bar(i, nn);
        // Boundaries after the last drummed bar search a whole reference bar; the others search
        // SEARCH_BEATS reference beats, 0.375 s at 0.5 s beats.
        return int(i) > edges.tail ? ref_dur[b] : SEARCH_BEATS * beat_s[b];
    };
    auto candidates = [&](const std::vector<double>& center, auto radius_of, double step,
                          bool with_extra) {
        std::vector<std::vector<double>> cands(nn + 1);
        for (std::size_t i = 0; i <= nn; ++i) {
            // An anchored boundary has its anchor time as its only candidate, so every chain
            // passes through it.
            if (auto it = fixed.find(int(i)); it != fixed.end()) {
                cands[i] = {it->second};
                continue;
            }
            append_grid(center[i], radius_of(i), step, cands[i]);
            // The onset extras are merged, sorted and deduplicated, because bar_costs needs
            // ascending candidate lists.
            if (with_extra) {
                cands[i].insert(cands[i].end(), edges.extra[i].begin(), edges.extra[i].end());
                std::sort(cands[i].begin(), cands[i].end());
                cands[i].erase(std::unique(cands[i].begin(), cands[i].end()), cands[i].end());
            }
        }
        return cands;
    };

    const ViterbiChoice coarse = _viterbi(candidates(x, coarse_radius, COARSE_STEP, true), data,
                                          onsets, ref_dur, x, beat_s, edges.tempo_weight);
    // The fine pass searches ±FINE_RADIUS around the coarse answer without onset extras, while the
    // tempo references and the pull still come from x.
    ViterbiChoice fine =
        _viterbi(candidates(
                     coarse.times, [](std::size_t) { return FINE_RADIUS; }, FINE_STEP, false),
                 data, onsets, ref_dur, x, beat_s, edges.tempo_weight);

    // Bars no candidate pair could place keep their stage-1 times, kept in order around them.
    std::vector<int> impossible = coarse.impossible_bars;
    // The union of both passes' impossible bars, each logged once.
    impossible.insert(impossible.end(), fine.impossible_bars.begin(), fine.impossible_bars.end());
    std::sort(impossible.begin(), impossible.end());
    impossible.erase(std::unique(impossible.begin(), impossible.end()), impossible.end());
    BarTimes out = fine.times;
    if (!impossible.empty()) {
        for (const int b : impossible) {
            platform::log_line(log, "[viterbi] bar " + std::to_string(b) +
                                        ": no candidate times leave it longer than " +
                                        platform::float_repr(MIN_BAR_S) +
                                        " s; it keeps its stage-1 times");
            for (const int i : {b, b + 1}) {
                // Both ends of an impossible bar go back to x unless they are anchored.
                if (!fixed.contains(i)) out[std::size_t(i)] = x[std::size_t(i)];
            }
        }
        // Order repair runs left to right: a free boundary that is not after its predecessor moves
        // to 1 ms after it. An anchored one pushes earlier free boundaries back 1 ms each, so with
        // out[3] = 10.2 and bar 4 anchored at 10.0, out[3] becomes 9.999.
        for (std::size_t i = 1; i <= nn; ++i) {
            if (out[i] > out[i - 1]) continue;
            if (!fixed.contains(int(i))) {
                out[i] = out[i - 1] + 0.001;
                continue;
            }
            // The backward push stops as soon as order holds or at the next anchor.
            for (std::size_t k = i; k-- > 0 && !(out[k] < out[k + 1]) && !fixed.contains(int(k));)
                out[k] = out[k + 1] - 0.001;
        }
    }
    return out;
}

dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const BarTimes& nominal_bar_times,
    const FeatureMatrix& expected_chroma, const FeatureMatrix& real_chroma,
    const FeatureMatrix& expected_activity, const FeatureMatrix& real_activity,
    const std::vector<double>& kick, const std::vector<double>& snare,
    const std::vector<double>& hihat, const std::set<int>& /*section_starts*/,
    const std::vector<Anchor>& user_anchors, const ViterbiOptions& options,
    const platform::LogLine& log) {
    // Stage 1 runs with the free start, and its refined times become the rough input of stage 2.
    const BarTimes x_rough = prototype_chroma_activity_dtw::align_from_features(
                                 data, nominal_bar_times, expected_chroma, real_chroma,
                                 expected_activity, real_activity, user_anchors,
                                 {.alpha = options.alpha,
                                  .sr = options.sr,
                                  .hop_length = options.hop_length,
                                  .free_start = FREE_START})
                                 .x_refined;
    const BarTimes x = refine_viterbi(data, x_rough, kick, snare, hihat, user_anchors, log);
    // Sorted copies for the result, since refine_viterbi sorts only its own internal copies.
    std::vector<double> k = kick, s = snare, h = hihat;
    std::sort(k.begin(), k.end());
    std::sort(s.begin(), s.end());
    std::sort(h.begin(), h.end());
    return {data, x_rough, x, dtw_align::drum_onsets(std::move(k), std::move(s), std::move(h))};
}

// Unpacks the feature bundle field by field into the full overload.
dtw_align::EngineResult align_from_features(const prototype_chroma_refined_dtw::RefineFeatures& f,
                                            const std::vector<Anchor>& user_anchors,
                                            const ViterbiOptions& options,
                                            const platform::LogLine& log) {
    return align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                               f.expected_activity, f.real_activity, f.kick_onsets, f.snare_onsets,
                               f.hihat_onsets, f.section_starts, user_anchors, options, log);
}

// Features are built at options' sample rate and hop length, so stage 1 sees the same framing.
dtw_align::EngineResult align_chroma_viterbi(const std::filesystem::path& song_dir,
                                             const std::vector<Anchor>& user_anchors,
                                             const ViterbiOptions& options,
                                             const platform::LogLine& log) {
    return align_from_features(
        prototype_chroma_refined_dtw::build_features(song_dir, options.sr, options.hop_length),
        user_anchors, options, log);
}

}  // namespace prototype_chroma_viterbi
