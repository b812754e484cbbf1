/*
 * Lays out bar times at a constant tempo scale, where bar b lasts nominal_b / scale.
 * best_scale_sorted tries every scale of RIGID_SCALE_RANGE: it lays the bars out with _rigid_fill,
 * counts matched notated kicks and snares with _rigid_hits_in_range, and keeps the first scale
 * with the highest count. fit_rigid_curve uses one such scale from 0.0 s when there are no
 * anchors. With anchors, fill_between spreads each gap between consecutive anchors by beats, and
 * the stretches before the first and after the last anchor each search their own scale from that
 * anchor. The kick and snare lists are sorted once per fit, and all scale searches share them.
 */
#include "experiments/curve_align_rigid.h"

#include <cstddef>
#include <map>
#include <string>

#include "experiments/curve_align_score_fit.h"
#include "platform/errors.h"

namespace curve_align {

namespace {

// Converts a bar number to a vector index; every x, nominal, beats and position lookup here goes
// through it.
std::size_t idx(int i) {
    return static_cast<std::size_t>(i);
}

double best_scale_sorted(const align_test::SongData& data, std::span<const double> kicks,
                         std::span<const double> snares, std::span<const double> nominal,
                         int lo_bar, int hi_bar, int anchor_bar, double anchor_time,
                         int direction) {
    // One scratch layout is reused for all scales, because each fill rewrites every entry from
    // lo_bar to hi_bar that the counter then reads.
    BarTimes x(idx(data.n_bars) + 1, 0.0);
    double best_scale = RIGID_SCALE_RANGE.front();
    // Starting below zero lets the first scale win even when nothing matches. The strict > keeps
    // the earliest, and so smallest, scale among equal counts, because the range ascends.
    int best_count = -1;
    for (double scale : RIGID_SCALE_RANGE) {
        _rigid_fill(x, nominal, lo_bar, hi_bar, anchor_bar, anchor_time, scale, direction);
        int count = _rigid_hits_in_range(data, kicks, snares, x, lo_bar, hi_bar);
        if (count > best_count) {
            best_count = count;
            best_scale = scale;
        }
    }
    return best_scale;
}

// Bars a … b − 1 share [t_a, t_b] in proportion to their beats; x[a] = t_a and x[b] = t_b.
void fill_between(BarTimes& x, std::span<const double> beats, int a, double t_a, int b,
                  double t_b) {
    // Example: a = 2 at 10 s, b = 4 at 16 s, beats[2] = 4, beats[3] = 2. Then total = 6 and x[3] =
    // 10 + 6 × 4 / 6 = 14 s. With b = a + 1 only the two ends are written.
    double total_beats = 0.0;
    for (int bar = a; bar < b; ++bar)
        total_beats += beats[idx(bar)];
    double cum_beats = 0.0;
    x[idx(a)] = t_a;
    for (int bar = a + 1; bar < b; ++bar) {
        cum_beats += beats[idx(bar - 1)];
        x[idx(bar)] = t_a + (t_b - t_a) * cum_beats / total_beats;
    }
    x[idx(b)] = t_b;
}

}  // namespace

void _rigid_fill(std::span<double> x, std::span<const double> nominal, int lo_bar, int hi_bar,
                 int anchor_bar, double anchor_time, double scale, int direction) {
    // The anchor is written first, so a direction of 0 leaves only this one entry set.
    x[idx(anchor_bar)] = anchor_time;
    if (direction > 0) {
        // Each bar's end is its start plus its own nominal length over the scale. Example: nominal
        // 2.0 s at scale 1.25 gives bars of 1.6 s.
        for (int b = anchor_bar; b < hi_bar; ++b)
            x[idx(b + 1)] = x[idx(b)] + nominal[idx(b)] / scale;
    } else if (direction < 0) {
        // Walks backward from the anchor: bar b's start is its end minus bar b's own length.
        // Example: anchor bar 5 at 10 s, nominal 2 s, scale 1, lo_bar 3 gives x[4] = 8 and x[3] =
        // 6.
        for (int b = anchor_bar - 1; b >= lo_bar; --b) {
            x[idx(b)] = x[idx(b + 1)] - nominal[idx(b)] / scale;
        }
    }
}

int _rigid_hits_in_range(const align_test::SongData& data, std::span<const double> kick_onsets,
                         std::span<const double> snare_onsets, std::span<const double> x,
                         int lo_bar, int hi_bar) {
    // The cursors carry over from bar to bar, so successive predicted times start their search
    // near the last match. nearest_distance moves a cursor either way, so order affects speed, not
    // the count.
    int count = 0;
    std::size_t kick_cursor = 0;
    std::size_t snare_cursor = 0;
    for (int b = lo_bar; b < hi_bar; ++b) {
        double start_s = x[idx(b)];
        double dur_s = x[idx(b + 1)] - start_s;
        // Bars past the end of the position lists add nothing to the count.
        if (idx(b) < data.kick_positions.size()) {
            for (double f : data.kick_positions[idx(b)]) {
                // Each notated hit is tested on its own, so two hits near one onset can both
                // count.
                if (nearest_distance(kick_onsets, start_s + f * dur_s, kick_cursor) <
                    SCORE_MATCH_TOL) {
                    ++count;
                }
            }
        }
        if (idx(b) < data.snare_positions.size()) {
            for (double f : data.snare_positions[idx(b)]) {
                if (nearest_distance(snare_onsets, start_s + f * dur_s, snare_cursor) <
                    SCORE_MATCH_TOL) {
                    ++count;
                }
            }
        }
    }
    return count;
}

// Sorts the onsets on every call. fit_rigid_curve instead sorts once and calls best_scale_sorted
// directly.
double _rigid_best_scale(const align_test::SongData& data, const DetectedOnsets& detected,
                         std::span<const double> nominal, int lo_bar, int hi_bar, int anchor_bar,
                         double anchor_time, int direction) {
    std::vector<double> kicks = sorted_onsets(detected, "kick");
    std::vector<double> snares = sorted_onsets(detected, "snare");
    return best_scale_sorted(data, kicks, snares, nominal, lo_bar, hi_bar, anchor_bar, anchor_time,
                             direction);
}

BarTimes fit_rigid_curve(const align_test::SongData& data, const DetectedOnsets& detected,
                         double tempo, const std::vector<Anchor>& user_anchors) {
    // Inputs are validated before any layout work, so a bad anchor or tempo throws before onsets
    // are copied.
    check_user_anchors(user_anchors, data.n_bars);
    check_fit_tempo(tempo);
    int n_bars = data.n_bars;
    std::vector<double> nominal = nominal_durations(data, tempo);
    std::vector<double> beats = bar_beats(data);
    // The fill reads nominal[b] for every bar below n_bars, so a mismatch is rejected here rather
    // than read past the end.
    if (nominal.size() != idx(n_bars)) {
        throw platform::ValueError("score has " + std::to_string(nominal.size()) +
                                   " time signatures for " + std::to_string(n_bars) + " bars");
    }
    std::vector<double> kicks = sorted_onsets(detected, "kick");
    std::vector<double> snares = sorted_onsets(detected, "snare");
    BarTimes x(idx(n_bars) + 1, 0.0);

    if (user_anchors.empty()) {
        // Without anchors the song starts at 0.0 s, and one scale is searched over every bar,
        // filled forward.
        double scale = best_scale_sorted(data, kicks, snares, nominal, 0, n_bars, 0, 0.0, 1);
        _rigid_fill(x, nominal, 0, n_bars, 0, 0.0, scale, 1);
        return x;
    }

    // The map sorts anchors by bar, so they may arrive in any order; duplicates collapse to the
    // later time.
    std::map<int, double> by_bar;  // later pairs replace earlier ones
    for (const auto& [bar, time_s] : user_anchors)
        by_bar[bar] = time_s;
    auto [first_bar, first_time] = *by_bar.begin();
    auto [last_bar, last_time] = *by_bar.rbegin();

    // Bars before the first anchor are filled backward from it, with a scale matched only over
    // those bars. An anchor on bar 0 just sets the start.
    if (first_bar > 0) {
        double scale = best_scale_sorted(data, kicks, snares, nominal, 0, first_bar, first_bar,
                                         first_time, -1);
        _rigid_fill(x, nominal, 0, first_bar, first_bar, first_time, scale, -1);
    } else {
        x[0] = first_time;
    }

    // Walks adjacent pairs of anchors; with a single anchor the loop body never runs.
    for (auto it = by_bar.begin(), next = std::next(it); next != by_bar.end(); ++it, ++next) {
        fill_between(x, beats, it->first, it->second, next->first, next->second);
    }

    // Bars after the last anchor get their own forward scale. An anchor on bar n_bars fixes the
    // song end directly.
    if (last_bar < n_bars) {
        double scale = best_scale_sorted(data, kicks, snares, nominal, last_bar, n_bars, last_bar,
                                         last_time, 1);
        _rigid_fill(x, nominal, last_bar, n_bars, last_bar, last_time, scale, 1);
    } else {
        x[idx(n_bars)] = last_time;
    }
    return x;
}

}  // namespace curve_align
