/*
 * Measures how well bar times line up with detected drum onsets, and picks anchor bars from that.
 * Onset lists are copied and sorted per class by sorted_onsets, then queried by nearest_distance,
 * whose cursor keeps runs of nearby queries cheap. score_fit counts notated kicks and snares
 * within SCORE_MATCH_TOL of an onset under given bar times. _pick_anchors slides each eligible bar
 * over a grid of offsets and records clear winning offsets as AnchorSet entries weighted
 * ANCHOR_MU. The check helpers throw platform::ValueError on malformed input, and the AnchorSet
 * helpers grow its three parallel vectors together.
 */
#include "experiments/curve_align_score_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace curve_align {

namespace {

// A bar past the end of the position list reads as having no notated hits instead of indexing out
// of range.
std::span<const double> bar_positions(const std::vector<std::vector<double>>& per_bar,
                                      std::size_t bar) {
    if (bar >= per_bar.size()) return {};
    return per_bar[bar];
}

void check_bar_times(const align_test::SongData& data, std::span<const double> x) {
    // A negative n_bars is rejected first, since n_bars + 1 would otherwise wrap when converted to
    // size_t.
    if (data.n_bars < 0 || x.size() != static_cast<std::size_t>(data.n_bars) + 1) {
        throw platform::ValueError(
            "bar times hold " + std::to_string(x.size()) +
            " entries, expected n_bars + 1 = " + std::to_string(data.n_bars + 1));
    }
}

// For each offset k, adds the number of hits of `positions` placed in [start, start + dur) and
// shifted by offsets_s[k] whose nearest onset lies within ANCHOR_MATCH_TOL (inclusive).
void add_slid_matches(std::span<const double> positions, double start_s, double dur_s,
                      std::span<const double> offsets_s, std::span<const double> onsets,
                      std::vector<int>& scores) {
    // With no onsets of this class no offset can score, so the scores stay as they are.
    if (onsets.empty()) return;
    for (double f : positions) {
        const double t = start_s + f * dur_s;
        // The cursor is reset per hit because each hit starts a new time. Within one hit the
        // offsets ascend, so the cursor only moves forward.
        std::size_t cursor = 0;
        for (std::size_t k = 0; k < offsets_s.size(); ++k) {
            // Inclusive here, whereas score_fit and the rigid counter require strictly less than
            // their tolerance.
            if (nearest_distance(onsets, t + offsets_s[k], cursor) <= ANCHOR_MATCH_TOL) {
                ++scores[k];
            }
        }
    }
}

}  // namespace

// The three vectors stay aligned only if both sets already hold vectors of equal length.
void append_anchor_set(AnchorSet& set, const AnchorSet& more) {
    set.bars.insert(set.bars.end(), more.bars.begin(), more.bars.end());
    set.times_s.insert(set.times_s.end(), more.times_s.begin(), more.times_s.end());
    set.mu.insert(set.mu.end(), more.mu.begin(), more.mu.end());
}

// Every anchor gets the same weight mu, and input order and duplicate bars are kept as they are.
AnchorSet anchor_set_from(const std::vector<std::pair<int, double>>& anchors, double mu) {
    AnchorSet set;
    for (const auto& [bar, time_s] : anchors) {
        set.bars.push_back(bar);
        set.times_s.push_back(time_s);
        set.mu.push_back(mu);
    }
    return set;
}

void check_user_anchors(const std::vector<std::pair<int, double>>& anchors, int n_bars) {
    for (const auto& [bar, time_s] : anchors) {
        // Bar n_bars is allowed: it is the last of the n_bars + 1 bar times, the end of the song.
        if (bar < 0 || bar > n_bars) {
            throw platform::ValueError("anchor bar " + std::to_string(bar) + " lies outside 0.." +
                                       std::to_string(n_bars));
        }
        // Rejects NaN and infinities, which would spread through every fitted time.
        if (!std::isfinite(time_s)) {
            throw platform::ValueError("anchor on bar " + std::to_string(bar) +
                                       " has a time that is not a finite number");
        }
    }
}

void check_fit_tempo(double tempo) {
    // NaN fails isfinite, and zero or negative tempi are rejected too, because nominal bar lengths
    // divide by the tempo.
    if (!std::isfinite(tempo) || tempo <= 0.0) {
        throw platform::ValueError("tempo must be a positive number of beats per minute, got " +
                                   std::to_string(tempo));
    }
}

// Starts from a fresh cursor, for one-off queries that have no neighbouring query to build on.
double nearest_distance(std::span<const double> sorted, double t) {
    std::size_t cursor = 0;
    return nearest_distance(sorted, t, cursor);
}

double nearest_distance(std::span<const double> sorted, double t, std::size_t& cursor) {
    // Infinity makes every distance-below-tolerance test fail when the class has no onsets.
    if (sorted.empty()) return std::numeric_limits<double>::infinity();
    std::size_t n = sorted.size();
    // Clamps a cursor left over from a longer list.
    if (cursor > n) cursor = n;
    // Move the cursor to the first value >= t: gallop from where it was when t lies far away.
    if (cursor < n && sorted[cursor] < t) {
        std::size_t step = 1;
        std::size_t lo = cursor;
        while (lo + step < n && sorted[lo + step] < t) {
            lo += step;
            step *= 2;
        }
        std::size_t hi = std::min(n, lo + step);
        cursor = static_cast<std::size_t>(
            std::lower_bound(sorted.begin() + static_cast<std::ptrdiff_t>(lo + 1),
                             sorted.begin() + static_cast<std::ptrdiff_t>(hi), t) -
            sorted.begin());
    } else if (cursor > 0 && sorted[cursor - 1] >= t) {
        // The cursor overshot a smaller t, so the first value ≥ t is searched for before it.
        cursor = static_cast<std::size_t>(
            std::lower_bound(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cursor),
                             t) -
            sorted.begin());
    }
    // The nearest onset is either the first value ≥ t or the one just before it, so only these two
    // are compared.
    double best = std::numeric_limits<double>::infinity();
    if (cursor < n) best = sorted[cursor] - t;
    if (cursor > 0) best = std::min(best, t - sorted[cursor - 1]);
    return best;
}

std::vector<double> sorted_onsets(const DetectedOnsets& detected, const char* onset_class) {
    auto it = detected.find(onset_class);
    if (it == detected.end()) return {};
    // The onsets are copied before sorting, so the caller's DetectedOnsets stays in its own order.
    std::vector<double> onsets = it->second;
    std::sort(onsets.begin(), onsets.end());
    return onsets;
}

FitScore score_fit(const align_test::SongData& data, const DetectedOnsets& detected,
                   std::span<const double> x) {
    check_bar_times(data, x);
    std::vector<double> kicks = sorted_onsets(detected, "kick");
    std::vector<double> snares = sorted_onsets(detected, "snare");
    FitScore score;
    // Shared across bars: as bar times advance, each query usually starts next to the previous
    // answer.
    std::size_t kick_cursor = 0;
    std::size_t snare_cursor = 0;
    // Every notated hit counts toward total even if its class has no onsets, so hits / total
    // reflects all notated kicks and snares.
    for (std::size_t b = 0; b < static_cast<std::size_t>(data.n_bars); ++b) {
        double dur_s = x[b + 1] - x[b];
        for (double f : bar_positions(data.kick_positions, b)) {
            ++score.total;
            if (nearest_distance(kicks, x[b] + f * dur_s, kick_cursor) < SCORE_MATCH_TOL) {
                ++score.hits;
            }
        }
        for (double f : bar_positions(data.snare_positions, b)) {
            ++score.total;
            if (nearest_distance(snares, x[b] + f * dur_s, snare_cursor) < SCORE_MATCH_TOL) {
                ++score.hits;
            }
        }
    }
    return score;
}

AnchorSet _pick_anchors(const align_test::SongData& data, std::span<const double> x,
                        const DetectedOnsets& detected) {
    check_bar_times(data, x);
    AnchorSet picked;
    std::vector<double> kicks = sorted_onsets(detected, "kick");
    std::vector<double> snares = sorted_onsets(detected, "snare");
    // Without kicks no bar can pass the kick match, so no anchors are picked at all.
    if (kicks.empty()) return picked;

    // Offsets run from −ANCHOR_SEARCH upward in steps of ANCHOR_STEP_S, ascending, which
    // add_slid_matches needs for its forward-only cursor.
    std::vector<double> offsets_s(ANCHOR_N_OFFSETS);
    for (int k = 0; k < ANCHOR_N_OFFSETS; ++k) {
        offsets_s[static_cast<std::size_t>(k)] = -ANCHOR_SEARCH + k * ANCHOR_STEP_S;
    }
    std::vector<int> scores(offsets_s.size());

    // Starting one full gap before bar 0 lets bar 0 itself be picked.
    int last = -ANCHOR_MIN_GAP;
    for (int b = 0; b < data.n_bars; ++b) {
        // Skips bars closer than ANCHOR_MIN_GAP to the last bar picked, not the last bar tried.
        if (b - last < ANCHOR_MIN_GAP) continue;
        auto bar = static_cast<std::size_t>(b);
        std::span<const double> kick_pos = bar_positions(data.kick_positions, bar);
        std::span<const double> snare_pos = bar_positions(data.snare_positions, bar);
        // A bar qualifies only if its first listed kick sits within DOWNBEAT_TOL of the downbeat
        // and it has at least one snare.
        if (kick_pos.empty() || kick_pos.front() > DOWNBEAT_TOL || snare_pos.empty()) continue;

        double start_s = x[bar];
        double dur_s = x[bar + 1] - x[bar];
        auto n_exp = static_cast<double>(kick_pos.size() + snare_pos.size());

        // Per hit, the slid times ascend with the offset, so one cursor per hit walks its onset
        // list once over all offsets.
        std::fill(scores.begin(), scores.end(), 0);
        add_slid_matches(kick_pos, start_s, dur_s, offsets_s, kicks, scores);
        add_slid_matches(snare_pos, start_s, dur_s, offsets_s, snares, scores);
        // Ties go to the earliest, most negative offset, because a later k must score strictly
        // more.
        std::size_t best_k = 0;
        for (std::size_t k = 1; k < scores.size(); ++k) {
            if (scores[k] > scores[best_k]) best_k = k;
        }
        int best = scores[best_k];
        // The peak must match at least the ANCHOR_MIN_COVER fraction of the bar's notated kicks
        // and snares.
        if (best < ANCHOR_MIN_COVER * n_exp) continue;

        // Distances between offsets are whole steps: compared as such, an offset exactly
        // ANCHOR_PEAK_SEPARATION_S away is never a rival (in seconds, the rounding of the two
        // offsets decides it either way).
        int runner = 0;
        for (std::size_t k = 0; k < offsets_s.size(); ++k) {
            const std::size_t steps = k > best_k ? k - best_k : best_k - k;
            if (steps > ANCHOR_PEAK_SEPARATION_STEPS) runner = std::max(runner, scores[k]);
        }
        // The runner-up is floored at 1, so a bar with no rival still needs ANCHOR_PEAK_RATIO
        // matches.
        if (best < ANCHOR_PEAK_RATIO * std::max(runner, 1)) continue;

        picked.bars.push_back(b);
        // The anchor time is the bar's current start shifted by the winning offset.
        picked.times_s.push_back(start_s + offsets_s[best_k]);
        picked.mu.push_back(ANCHOR_MU);
        // Only a picked bar resets the gap; rejected bars leave it running.
        last = b;
    }
    return picked;
}

}  // namespace curve_align
