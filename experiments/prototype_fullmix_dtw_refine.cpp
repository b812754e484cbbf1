/*
 * Places each notated drum hit inside its bar using the stage-1 times and matches it to the
 * nearest detected onset of its class. Hits that lie strictly within REFINE_SEARCH of that onset
 * become (time, offset) samples. CorrectionCurve sorts the samples by time and answers with the
 * median offset of those within REFINE_SMOOTH_WINDOW of a query time. refine_with_drums shifts
 * each unpinned bar start by the curve at its rough time. It then makes one forward pass that
 * restores rising order with REFINE_MIN_GAP.
 */
#include "experiments/prototype_fullmix_dtw_refine.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "platform/errors.h"
#include "platform/numeric.h"

namespace prototype_fullmix_dtw {

using curve_align::BarTimes;

namespace {

// The onset nearest to t (of two equally near, the earlier); onsets ascending and not empty.
double nearest_onset(const std::vector<double>& onsets, double t) {
    const auto at = std::lower_bound(onsets.begin(), onsets.end(), t);
    if (at == onsets.begin()) return *at;
    if (at == onsets.end()) return onsets.back();
    const double after = *at;
    const double before = *(at - 1);
    // The strict < sends ties to the earlier onset. Example: onsets {1.0, 1.4} and t = 1.2 are
    // both 0.2 away, so the result is 1.0.
    return (after - t < t - before) ? after : before;
}

}  // namespace

std::vector<RefineSample> _match_hits(const align_test::SongData& data, const BarTimes& x_rough,
                                      const std::vector<double>& kick,
                                      const std::vector<double>& snare,
                                      const std::vector<double>& hihat) {
    // Index k selects the class in both arrays: 0 is kick, 1 is snare, 2 is hi-hat.
    const std::vector<std::vector<double>>* positions[3] = {
        &data.kick_positions, &data.snare_positions, &data.hihat_positions};
    const std::vector<double>* onsets[3] = {&kick, &snare, &hihat};
    std::vector<RefineSample> samples;
    for (int b = 0; b < data.n_bars; ++b) {
        const auto bar = static_cast<std::size_t>(b);
        const double start = x_rough[bar];
        // Reads x_rough[bar + 1], so x_rough needs n_bars + 1 times; refine_with_drums checks this
        // before calling.
        const double duration = x_rough[bar + 1] - start;
        for (int k = 0; k < 3; ++k) {
            // A class with no detected onsets, or bars past the end of its notated positions, adds
            // no samples.
            if (onsets[k]->empty() || bar >= positions[k]->size()) continue;
            for (const double p : (*positions[k])[bar]) {
                // p is a fraction of the bar. Example: start 10 s, duration 2 s and p 0.25 put the
                // hit at 10.5 s.
                const double hit = start + p * duration;
                const double onset = nearest_onset(*onsets[k], hit);
                // A hit exactly 0.3 s from its onset is dropped.
                if (std::abs(onset - hit) < REFINE_SEARCH) samples.push_back({hit, onset - hit});
            }
        }
    }
    return samples;
}

CorrectionCurve::CorrectionCurve(std::vector<RefineSample> samples) {
    // Sorting makes times_ ascending, which the partition_point searches in correction_at rely on.
    std::stable_sort(samples.begin(), samples.end(),
                     [](const RefineSample& a, const RefineSample& b) { return a.time < b.time; });
    times_.reserve(samples.size());
    offsets_.reserve(samples.size());
    for (const RefineSample& s : samples) {
        times_.push_back(s.time);
        offsets_.push_back(s.offset);
    }
}

double CorrectionCurve::correction_at(double t) const {
    // Members: |s - t| < REFINE_SMOOTH_WINDOW, tested in that very form at both ends.
    const auto first = std::partition_point(times_.begin(), times_.end(), [&](double s) {
        return !(std::abs(s - t) < REFINE_SMOOTH_WINDOW) && s < t;
    });
    // Stops at the first time that is neither inside the window nor below t. In the example that
    // is 5, so the members are the times 1 and 2.
    const auto last = std::partition_point(first, times_.end(), [&](double s) {
        return std::abs(s - t) < REFINE_SMOOTH_WINDOW || s < t;
    });
    if (first == last) return 0.0;
    const auto lo = static_cast<std::size_t>(first - times_.begin());
    const auto hi = static_cast<std::size_t>(last - times_.begin());
    // The result is the median of the members' offsets.
    return platform::dsp::median(std::span<const double>(offsets_.data() + lo, hi - lo));
}

BarTimes refine_with_drums(const align_test::SongData& data, const BarTimes& x_rough,
                           const std::vector<double>& kick, const std::vector<double>& snare,
                           const std::vector<double>& hihat, const std::set<int>& pinned_bars) {
    const int n = data.n_bars;
    if (n < 1 || x_rough.size() != static_cast<std::size_t>(n) + 1) {
        throw platform::ValueError("drum refinement needs " + std::to_string(n + 1) +
                                   " bar times, got " + std::to_string(x_rough.size()));
    }
    BarTimes x = x_rough;
    const CorrectionCurve curve(_match_hits(data, x_rough, kick, snare, hihat));
    // With no samples, x keeps the rough times but still goes through the order repair.
    if (!curve.empty()) {
        // b stops before n, so x[n], the end of the last bar, is never moved.
        for (int b = 0; b < n; ++b) {
            if (pinned_bars.contains(b)) continue;
            const auto bar = static_cast<std::size_t>(b);
            // The curve is read at the rough time, so one bar's shift does not affect another's.
            x[bar] = x_rough[bar] + curve.correction_at(x_rough[bar]);
        }
    }
    // When bar b is not after bar b - 1, a pinned b keeps its time and pushes the previous bar
    // back; otherwise b is pushed forward. Example: x[1] = 5.00 and x[2] = 4.98 with bar 2
    // unpinned give x[2] = 5.01.
    for (int b = 1; b <= n; ++b) {
        const auto bar = static_cast<std::size_t>(b);
        if (x[bar] > x[bar - 1]) continue;
        if (pinned_bars.contains(b)) {
            x[bar - 1] = x[bar] - REFINE_MIN_GAP;
        } else {
            x[bar] = x[bar - 1] + REFINE_MIN_GAP;
        }
    }
    return x;
}

}  // namespace prototype_fullmix_dtw
