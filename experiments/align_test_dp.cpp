// Per-bar DP aligner. Rows of candidates are kept in ascending time; that order decides exact
// ties (predecessor choice, beam cut, final pick) deterministically.
#include "experiments/align_test_dp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "platform/errors.h"
#include "platform/rounding.h"

namespace align_test {

namespace {

using Positions = std::vector<std::vector<double>>;
// NEG_INF marks unreachable candidates and transitions whose duration falls outside the allowed
// ratio. POS_INF is the confidence of a row with a single candidate.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
constexpr double POS_INF = std::numeric_limits<double>::infinity();

// Bar b's positions of one instrument; none when the list is shorter than the song.
std::span<const double> bar_positions(const Positions* positions, int b) {
    // A null list (an instrument the record has no positions for), a negative bar, or a list
    // shorter than the song all give an empty span. Callers then treat the bar as having no
    // notated hits.
    if (positions == nullptr || b < 0 || static_cast<std::size_t>(b) >= positions->size()) {
        return {};
    }
    return (*positions)[b];
}

// An instrument of an onset map whose positions the record has.
struct Instrument {
    const Positions* positions;
    std::span<const double> onsets;
};

// Keeps only the names that instrument_positions knows ("kick", "snare", "hihat") and drops the
// others silently. The spans point into `lists`, which must outlive the result.
std::vector<Instrument> instruments_with_positions(const SongData& data, const OnsetLists& lists) {
    std::vector<Instrument> out;
    for (const auto& [name, onsets] : lists) {
        if (const Positions* positions = instrument_positions(data, name)) {
            out.push_back({positions, onsets});
        }
    }
    return out;
}

// A bar is active when it has notated kicks, or when any extra or activity instrument has
// positions in it.
bool has_activity(const SongData& data, const std::vector<Instrument>& extra,
                  const std::vector<Instrument>& activity, int b) {
    if (!bar_positions(&data.kick_positions, b).empty()) return true;
    auto any_in_bar = [b](const Instrument& inst) {
        return !bar_positions(inst.positions, b).empty();
    };
    return std::any_of(extra.begin(), extra.end(), any_in_bar) ||
           std::any_of(activity.begin(), activity.end(), any_in_bar);
}

// A position p is a bar fraction, and it is expected at start_s + p * length_s. For example, start
// 10.0 s, length 2.0 s and p 0.5 look for an onset within tol of 11.0 s.
int count_matched(std::span<const double> positions, std::span<const double> onsets, double start_s,
                  double length_s, double tol) {
    int matched = 0;
    for (double p : positions) {
        if (_has_onset_near(onsets, start_s + p * length_s, tol)) ++matched;
    }
    return matched;
}

// Candidate times are rounded to 4 places. Then the same start reached from different predecessors
// compares equal, and sort_unique merges it.
double round4(double x) {
    return platform::round_half_even(x, 4);
}

// Everything the DP reads about one section, computed once.
struct Problem {
    const SongData& data;
    std::span<const double> kicks;
    const DpOptions& options;
    std::vector<Instrument> extra;
    std::vector<Instrument> activity;
    std::vector<double> nominal_durs;
    std::vector<double> nominal_predicted;  // n_bars + 1 entries
    std::vector<int> max_pattern;
    std::vector<char> bootstrap;
    std::vector<char> uncertain;
};

Problem prepare(const SongData& data, std::span<const double> kicks, const DpOptions& options) {
    const int n = data.n_bars;
    // Each bar is indexed into time_sig below, so a short list throws before any indexing.
    if (data.time_sig.size() < static_cast<std::size_t>(n)) {
        throw platform::ValueError("score data has " + std::to_string(data.time_sig.size()) +
                                   " time signatures for " + std::to_string(n) + " bars");
    }
    Problem pr{data,
               kicks,
               options,
               instruments_with_positions(data, options.extra_onsets),
               instruments_with_positions(data, options.activity_onsets),
               {},
               {},
               {},
               std::vector<char>(n, 0),
               std::vector<char>(n, 0)};
    // nominal_predicted is a running sum from first_bar_start. With 4/4 at 120 bpm and a first
    // start of 0.5 s, the entries are 0.5, 2.5, 4.5, and so on.
    pr.nominal_predicted.push_back(options.first_bar_start);
    for (int b = 0; b < n; ++b) {
        auto [num, den] = data.time_sig[b];
        pr.nominal_durs.push_back(bar_duration_seconds(num, den, data.original_tempo));
        pr.nominal_predicted.push_back(pr.nominal_predicted.back() + pr.nominal_durs.back());
        // max_pattern counts the kick and extra positions of the bar. transition_score compares it
        // with SPARSE_PATTERN_MAX to pick the sparse duration limits.
        auto hits = bar_positions(&data.kick_positions, b).size();
        for (const Instrument& inst : pr.extra)
            hits += bar_positions(inst.positions, b).size();
        pr.max_pattern.push_back(static_cast<int>(hits));
    }
    // Bar 0 is never bootstrap or uncertain. For bar 0 only its kicks decide whether it counts as
    // active.
    bool active_before = n > 0 && !bar_positions(&data.kick_positions, 0).empty();
    for (int b = 1; b < n; ++b) {
        bool signature_bar = data.time_sig[b] != data.time_sig[b - 1];
        bool active = has_activity(data, pr.extra, pr.activity, b);
        pr.bootstrap[b] = !active_before && active;
        pr.uncertain[b] = signature_bar || pr.bootstrap[b];
        active_before = active;
    }
    return pr;
}

// Candidate starts of bar b from the first position of a list and its onsets near the target.
void add_candidates_from(std::span<const double> positions, std::span<const double> onsets,
                         double ref_s, double nominal_s, double window_s,
                         std::vector<double>& out) {
    // Only the first notated position anchors candidates. An onset o near ref_s + offset proposes
    // o - offset as the bar start. For example, a first kick at 0.25 of a 2.0 s bar with ref 10.0
    // targets 10.5, and an onset at 10.56 proposes 10.06.
    if (positions.empty()) return;
    const double offset_s = positions.front() * nominal_s;
    const double target_s = ref_s + offset_s;
    // partition_point needs onsets in ascending order. It finds the first onset at or after target
    // - window.
    auto it = std::partition_point(onsets.begin(), onsets.end(),
                                   [&](double o) { return o - target_s < -window_s; });
    for (; it != onsets.end() && *it - target_s <= window_s; ++it) {
        out.push_back(round4(*it - offset_s));
    }
}

void gen_candidates(const Problem& pr, int b, double ref_s, std::vector<double>& out) {
    const double nominal_s = pr.nominal_durs[b];
    // The window is wide on an uncertain bar and on the bar right after it.
    const bool wide = pr.uncertain[b] || (b > 0 && pr.uncertain[b - 1]);
    const double window_s = (wide ? UNCERTAIN_WINDOW_MULT : pr.options.window_mult) * nominal_s;
    auto kicks_in_bar = bar_positions(&pr.data.kick_positions, b);
    add_candidates_from(kicks_in_bar, pr.kicks, ref_s, nominal_s, window_s, out);
    // Extra and activity instruments propose starts only for bars without notated kicks.
    if (kicks_in_bar.empty()) {
        for (const Instrument& inst : pr.extra) {
            add_candidates_from(bar_positions(inst.positions, b), inst.onsets, ref_s, nominal_s,
                                window_s, out);
        }
        for (const Instrument& inst : pr.activity) {
            add_candidates_from(bar_positions(inst.positions, b), inst.onsets, ref_s, nominal_s,
                                window_s, out);
        }
    }
    // The predicted start itself is always a candidate, so a row is never empty even when there
    // are no onsets.
    out.push_back(round4(ref_s));
}

// Score of starting bar b at c when bar b - 1 started at c_prev (b >= 1).
double transition_score(const Problem& pr, int b, double c, double c_prev) {
    const double dur = c - c_prev;
    const double prev_nominal = pr.nominal_durs[b - 1];
    double low = NORMAL_MIN_RATIO;
    double high = NORMAL_MAX_RATIO;
    if (pr.bootstrap[b] || pr.bootstrap[b - 1]) {
        low = UNCERTAIN_MIN_RATIO;
        high = UNCERTAIN_MAX_RATIO;
    } else if (pr.max_pattern[b - 1] <= SPARSE_PATTERN_MAX) {
        low = SPARSE_MIN_RATIO;
        high = SPARSE_MAX_RATIO;
    }
    if (dur <= low * prev_nominal || dur >= high * prev_nominal) return NEG_INF;

    const bool uncertain_self = pr.uncertain[b];
    const bool after_uncertain = pr.uncertain[b - 1] && !uncertain_self;
    const double nominal_s = pr.nominal_durs[b];
    // On an uncertain bar or the one after it, positions are placed over the nominal length
    // instead of the measured gap.
    const double length_s = (uncertain_self || after_uncertain) ? nominal_s : dur;
    const double tol = pr.options.tol;

    auto kicks_in_bar = bar_positions(&pr.data.kick_positions, b);
    int pattern = count_matched(kicks_in_bar, pr.kicks, c, length_s, tol);
    for (const Instrument& inst : pr.extra) {
        pattern += count_matched(bar_positions(inst.positions, b), inst.onsets, c, length_s, tol);
    }
    if (kicks_in_bar.empty()) {
        for (const Instrument& inst : pr.activity) {
            pattern +=
                count_matched(bar_positions(inst.positions, b), inst.onsets, c, length_s, tol);
        }
    }

    // The score is the matched hits times pattern_weight, minus the squared relative deviation
    // times the penalty weight. An uncertain bar has no penalty. For example, a gap of 2.1 s
    // against a nominal 2.0 s gives a deviation of 0.05 and costs 0.0025 × weight.
    double weight = pr.options.tempo_penalty_weight;
    if (uncertain_self) {
        weight = 0.0;
    } else if (after_uncertain) {
        weight *= AFTER_UNCERTAIN_PENALTY_FACTOR;
    }
    const double deviation = (dur - nominal_s) / nominal_s;
    return pattern * pr.options.pattern_weight - deviation * deviation * weight;
}

// One row of the programme, in ascending candidate time.
struct Row {
    // The three vectors are parallel, indexed by candidate.
    std::vector<double> time;
    std::vector<double> score;
    std::vector<int> pred;  // index into the previous row, -1 for none
};

void sort_unique(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Keeps the BEAM_WIDTH best scores (ties in time order), still in time order.
void prune(Row& row) {
    if (row.time.size() <= BEAM_WIDTH) return;
    std::vector<std::size_t> order(row.time.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return row.score[a] > row.score[b]; });
    order.resize(BEAM_WIDTH);
    std::sort(order.begin(), order.end());
    Row kept;
    for (std::size_t i : order) {
        kept.time.push_back(row.time[i]);
        kept.score.push_back(row.score[i]);
        kept.pred.push_back(row.pred[i]);
    }
    row = std::move(kept);
}

// The confidence is the margin between the best and second-best scores, so a tie at the top gives
// 0.
double row_confidence(const std::vector<double>& scores) {
    if (scores.size() == 1) return POS_INF;
    double first = NEG_INF;
    double second = NEG_INF;
    for (double s : scores) {
        if (s > first) {
            second = first;
            first = s;
        } else if (s > second) {
            second = s;
        }
    }
    return first - second;
}

// Each surviving predecessor predicts c_prev plus the previous bar's nominal length, and
// candidates around all the predictions are merged. Every candidate is scored against every
// predecessor.
Row next_row(const Problem& pr, int b, const Row& prev, std::vector<double>& scratch) {
    scratch.clear();
    for (double c_prev : prev.time)
        gen_candidates(pr, b, c_prev + pr.nominal_durs[b - 1], scratch);
    sort_unique(scratch);
    Row row;
    row.time = scratch;
    row.score.assign(row.time.size(), NEG_INF);
    row.pred.assign(row.time.size(), -1);
    for (std::size_t i = 0; i < row.time.size(); ++i) {
        for (std::size_t j = 0; j < prev.time.size(); ++j) {
            // Predecessors at NEG_INF are skipped. A candidate that no predecessor reaches keeps
            // NEG_INF and pred -1.
            if (prev.score[j] == NEG_INF) continue;
            double total = prev.score[j] + transition_score(pr, b, row.time[i], prev.time[j]);
            // The strict comparison keeps the lowest predecessor index among equal totals.
            if (total > row.score[i]) {
                row.score[i] = total;
                row.pred[i] = static_cast<int>(j);
            }
        }
    }
    return row;
}

}  // namespace

const std::vector<std::vector<double>>* instrument_positions(const SongData& data,
                                                             std::string_view instrument) {
    if (instrument == "kick") return &data.kick_positions;
    if (instrument == "snare") return &data.snare_positions;
    if (instrument == "hihat") return &data.hihat_positions;
    return nullptr;
}

// onsets must be ascending. The search finds the first onset at or after t - tol and checks that
// it is no later than t + tol.
bool _has_onset_near(std::span<const double> onsets, double t, double tol) {
    auto it =
        std::partition_point(onsets.begin(), onsets.end(), [&](double o) { return o - t < -tol; });
    return it != onsets.end() && *it - t <= tol;
}

DpResult global_dp_align(const SongData& data, std::span<const double> kick_onsets,
                         const DpOptions& options) {
    const int n = data.n_bars;
    // With zero or fewer bars, both result vectors are empty.
    if (n <= 0) return {};
    const Problem pr = prepare(data, kick_onsets, options);

    std::vector<Row> rows;
    rows.reserve(n);
    std::vector<double> scratch;
    gen_candidates(pr, 0, options.first_bar_start, scratch);
    sort_unique(scratch);
    // The first row has no predecessors, and all its candidates start at score 0.
    rows.push_back(
        {scratch, std::vector<double>(scratch.size(), 0.0), std::vector<int>(scratch.size(), -1)});
    // Each row is pruned before the next row is built, so the work per bar stays bounded by
    // BEAM_WIDTH predecessors.
    prune(rows.back());
    for (int b = 1; b < n; ++b) {
        rows.push_back(next_row(pr, b, rows.back(), scratch));
        prune(rows.back());
    }

    DpResult result;
    result.confirmed.assign(n, 0.0);
    result.confidence.reserve(n);
    for (const Row& row : rows)
        result.confidence.push_back(row_confidence(row.score));

    const Row& last = rows.back();
    // max_element returns the first of equal best scores, which is the earliest time.
    std::size_t at = static_cast<std::size_t>(
        std::max_element(last.score.begin(), last.score.end()) - last.score.begin());
    for (int b = n - 1; b >= 0; --b) {
        result.confirmed[b] = rows[b].time[at];
        if (b == 0) break;
        int pred = rows[b].pred[at];
        // If the backtrack reaches a candidate with no predecessor, every earlier bar falls back
        // to its rounded nominal predicted start.
        if (pred < 0) {
            for (int bb = 0; bb < b; ++bb)
                result.confirmed[bb] = round4(pr.nominal_predicted[bb]);
            break;
        }
        at = static_cast<std::size_t>(pred);
    }
    return result;
}

namespace {

// Bars where a section may not start: time-signature changes, and the first bar with activity
// after bars without kicks (kicks set the flag, a bar with no activity at all clears it).
std::vector<char> section_uncertain_bars(const SongData& data, const DpOptions& options) {
    const int n = data.n_bars;
    auto extra = instruments_with_positions(data, options.extra_onsets);
    auto activity = instruments_with_positions(data, options.activity_onsets);
    std::vector<char> uncertain(n, 0);
    bool kicks_seen = n > 0 && !bar_positions(&data.kick_positions, 0).empty();
    for (int b = 1; b < n; ++b) {
        bool active = has_activity(data, extra, activity, b);
        uncertain[b] = data.time_sig[b] != data.time_sig[b - 1] || (!kicks_seen && active);
        if (!bar_positions(&data.kick_positions, b).empty()) {
            kicks_seen = true;
        } else if (!active) {
            kicks_seen = false;
        }
    }
    return uncertain;
}

// Both bounds are clamped to the vector size, so a shorter list gives a shorter or empty slice.
// bar_positions then reads the missing bars as empty.
template <typename T>
std::vector<T> slice(const std::vector<T>& v, int b0, int b1) {
    auto size = static_cast<int>(v.size());
    int lo = std::min(b0, size);
    int hi = std::min(b1, size);
    return std::vector<T>(v.begin() + lo, v.begin() + hi);
}

// Only the fields the aligner reads are copied. pickup_trim_quarters stays unset, and
// original_tempo is kept whole.
SongData section_record(const SongData& data, int b0, int b1) {
    SongData s;
    s.n_bars = b1 - b0;
    s.original_tempo = data.original_tempo;
    s.modified_tempo = slice(data.modified_tempo, b0, b1);
    s.time_sig = slice(data.time_sig, b0, b1);
    s.kick_positions = slice(data.kick_positions, b0, b1);
    s.snare_positions = slice(data.snare_positions, b0, b1);
    s.hihat_positions = slice(data.hihat_positions, b0, b1);
    return s;
}

}  // namespace

DpResult global_dp_align_by_section(const SongData& data, std::span<const double> kick_onsets,
                                    const std::set<int>& section_starts, const DpOptions& options) {
    const int n = data.n_bars;
    if (n <= 0) return {};
    if (data.time_sig.size() < static_cast<std::size_t>(n)) {
        throw platform::ValueError("score data has " + std::to_string(data.time_sig.size()) +
                                   " time signatures for " + std::to_string(n) + " bars");
    }
    const std::vector<char> uncertain = section_uncertain_bars(data, options);
    std::vector<int> boundaries{0};
    for (int s : section_starts) {
        // Starts at 0, at or past n, or on bars the section rules mark uncertain are ignored. The
        // set arrives sorted and unique, so the boundaries ascend.
        if (s > 0 && s < n && !uncertain[s]) boundaries.push_back(s);
    }
    boundaries.push_back(n);

    DpResult result;
    result.confirmed.reserve(n);
    result.confidence.reserve(n);
    DpOptions section_options = options;
    for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
        const int b0 = boundaries[k];
        const int b1 = boundaries[k + 1];
        // Each section is aligned on its own against the full kick onset list. Only
        // first_bar_start carries over between sections.
        DpResult part = global_dp_align(section_record(data, b0, b1), kick_onsets, section_options);
        result.confirmed.insert(result.confirmed.end(), part.confirmed.begin(),
                                part.confirmed.end());
        result.confidence.insert(result.confidence.end(), part.confidence.begin(),
                                 part.confidence.end());
        auto [num, den] = data.time_sig[b1 - 1];
        // The next section is predicted one nominal bar after this section's last confirmed start.
        // For example, a last start of 60.0 s in 4/4 at 120 bpm gives 62.0 s.
        section_options.first_bar_start =
            part.confirmed.back() + bar_duration_seconds(num, den, data.original_tempo);
    }
    return result;
}

}  // namespace align_test
