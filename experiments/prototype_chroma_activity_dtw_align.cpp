/*
 * Aligns score bars to a recording by cutting the bar range at anchor points and warping expected
 * feature frames against real ones within each segment. The anchor points are bar 0 at 0 s, the
 * last bar at the end of the recording, and the user's anchors. Each segment's cost blends chroma
 * Euclidean distance and activity absolute difference. Each term is divided by its largest value
 * inside that segment's window, then weighted alpha and 1 − alpha. Bars are then placed by mapping
 * their nominal times through the DTW path, after which the times are forced to strictly increase.
 * align_from_features validates shapes and the hop, supplies a cost maker, and reports the same
 * bar times as both rough and refined.
 */
#include "experiments/prototype_chroma_activity_dtw_align.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "platform/dtw.h"
#include "platform/errors.h"
#include "platform/json_text.h"

namespace prototype_chroma_activity_dtw {

using curve_align::Anchor;
using curve_align::BarTimes;
using platform::dsp::FeatureMatrix;

namespace {

// Frame index of a time, truncated toward zero; signed, so that a window past either end of a
// matrix comes out empty instead of wrapping.
long frame_of(double t, double hop_s) {
    // Truncation toward zero: with a hop of 0.05 s, a time of 1.23 s gives 24.6, which becomes
    // frame 24.
    return static_cast<long>(std::trunc(t / hop_s));
}

// The largest Euclidean distance between frames [e0, e1) of x and [r0, r1) of y, or 1 when it
// is 0. The square root is monotonic and correctly rounded, so this is the root of the largest
// squared distance.
double largest_distance(const FeatureMatrix& x, const FeatureMatrix& y, std::size_t e0,
                        std::size_t e1, std::size_t r0, std::size_t r1) {
    // Maxima are kept on squared distances, and the square root is taken once at the end.
    const platform::dsp::PairwiseDistance sq(x, y, platform::dsp::Metric::sqeuclidean);
    constexpr std::size_t kRows = 8;
    const std::size_t width = r1 - r0;
    // Rows are fetched eight at a time into a buffer of 8 × window-width values.
    std::vector<double> block(kRows * width);
    // Four running maxima, so the scan vectorises; distances are never NaN here.
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = e0; i < e1; i += kRows) {
        const std::size_t rows = std::min(kRows, e1 - i);
        sq.rows(i, rows, r0, r1, block.data());
        const std::size_t count = rows * width;
        std::size_t k = 0;
        // Four independent maxima over groups of four values. The loop at 571 then handles the
        // leftover values.
        for (; k + 4 <= count; k += 4) {
            for (std::size_t l = 0; l < 4; ++l)
                lanes[l] = block[k + l] > lanes[l] ? block[k + l] : lanes[l];
        }
        for (; k < count; ++k)
            lanes[0] = block[k] > lanes[0] ? block[k] : lanes[0];
    }
    double largest =
        std::sqrt(std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3])));
    // A window with no distance at all returns 1, so the blend divides by 1 and that term becomes
    // 0 instead of NaN.
    return largest > 0.0 ? largest : 1.0;
}

// max |a - b| over the two windows of one-row matrices is max(max a - min b, max b - min a), a
// difference of one pair; 1 when it is 0.
double largest_difference(const FeatureMatrix& a, const FeatureMatrix& b, std::size_t e0,
                          std::size_t e1, std::size_t r0, std::size_t r1) {
    // Both windows must be non-empty, or the iterators dereference an end. align_segments only
    // calls with at least 2 frames per side, and _blended_cost returns early on empty input.
    // Example: a = {0.2, 0.5}, b = {0.1, 0.9} gives max(|0.5 − 0.1|, |0.9 − 0.2|) = 0.7.
    const auto [a_lo, a_hi] =
        std::minmax_element(a.values.begin() + long(e0), a.values.begin() + long(e1));
    const auto [b_lo, b_hi] =
        std::minmax_element(b.values.begin() + long(r0), b.values.begin() + long(r1));
    const double largest = std::max(std::abs(*a_hi - *b_lo), std::abs(*b_hi - *a_lo));
    return largest > 0.0 ? largest : 1.0;
}

// The blend of one segment: each distance over its own largest value in the window.
class BlendedSegmentCost final : public SegmentCost {
  public:
    // Row and column indices passed to row() are local to the segment. The activity pointers are
    // pre-offset by e0 and r0, while chroma_ works on whole matrices and gets e0_ and r0_ added.
    // Both maxima are computed once per segment, here.
    BlendedSegmentCost(const FeatureMatrix& expected_chroma, const FeatureMatrix& real_chroma,
                       const FeatureMatrix& expected_activity, const FeatureMatrix& real_activity,
                       double alpha, std::size_t e0, std::size_t e1, std::size_t r0, std::size_t r1)
        : chroma_(expected_chroma, real_chroma, platform::dsp::Metric::euclidean),
          expected_activity_(expected_activity.values.data() + e0),
          real_activity_(real_activity.values.data() + r0),
          alpha_(alpha),
          e0_(e0),
          r0_(r0),
          chroma_max_(largest_distance(expected_chroma, real_chroma, e0, e1, r0, r1)),
          activity_max_(largest_difference(expected_activity, real_activity, e0, e1, r0, r1)) {}

    // Writes j_hi − j_lo costs. Inside the window, each normalised term is at most 1. Example:
    // alpha 0.5, chroma distance 2 with maximum 4, activity difference 0.3 with maximum 0.6 gives
    // 0.5·0.5 + 0.5·0.5 = 0.5.
    void row(std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) const override {
        chroma_.row(e0_ + i, r0_ + j_lo, r0_ + j_hi, out);
        const double a = expected_activity_[i];
        const double beta = 1.0 - alpha_;
        for (std::size_t j = j_lo; j < j_hi; ++j) {
            double& c = out[j - j_lo];
            c = alpha_ * (c / chroma_max_) +
                beta * (std::abs(a - real_activity_[j]) / activity_max_);
        }
    }

  private:
    platform::dsp::PairwiseDistance chroma_;
    const double* expected_activity_;
    const double* real_activity_;
    double alpha_;
    std::size_t e0_, r0_;
    double chroma_max_, activity_max_;
};

// A segment cost with its first `skip` columns dropped.
platform::dsp::DtwRowCost columns_from(const SegmentCost& cost, std::size_t skip) {
    // Captures cost by reference, so the returned callable must not outlive it. DTW column j reads
    // segment column j + skip.
    return [&cost, skip](std::size_t i, std::size_t j_lo, std::size_t j_hi, double* out) {
        cost.row(i, j_lo + skip, j_hi + skip, out);
    };
}

// Runs a DTW with the lead-in step set and returns the real-frame column where the path starts.
// Without a path, the result is column 0.
std::size_t lead_in_column(const platform::dsp::DtwRowCost& cost, std::size_t rows,
                           std::size_t cols) {
    const auto path = platform::dsp::dtw(rows, cols, cost, platform::dsp::lead_in_steps());
    return path ? path->cells.front().second : 0;
}

void check_blend_features(const FeatureMatrix& ec, const FeatureMatrix& rc, const FeatureMatrix& ea,
                          const FeatureMatrix& ra) {
    // The activity rows must be single-channel with the same frame counts as their chroma
    // partners, and both chromas must share a channel count. The message lists all four shapes.
    if (ec.frames != ea.frames || rc.frames != ra.frames || ea.channels != 1 || ra.channels != 1 ||
        ec.channels != rc.channels) {
        throw platform::ValueError(
            "blend features do not fit together: expected chroma " + std::to_string(ec.channels) +
            " x " + std::to_string(ec.frames) + ", expected activity " +
            std::to_string(ea.channels) + " x " + std::to_string(ea.frames) + ", real chroma " +
            std::to_string(rc.channels) + " x " + std::to_string(rc.frames) + ", real activity " +
            std::to_string(ra.channels) + " x " + std::to_string(ra.frames));
    }
}

// Bars bi … bj of one segment through its warping path: a path cell (p, q) stands for nominal
// time nominal[bi] + p hop_s and recording time ti + q hop_s.
void place_through_path(const BarTimes& nominal, int bi, int bj, double ti, double hop_s,
                        const std::vector<std::pair<std::size_t, std::size_t>>& cells,
                        BarTimes& x) {
    // A bar whose nominal time lies before the first cell gets that cell's real time. A bar past
    // the last cell gets the last cell's real time. A bar in between is linearly interpolated.
    // Example: cells at nominal 10.00 and 10.05 s with real times 12.00 and 12.10 s; a bar at
    // 10.02 s gives f = 0.4, so t = 12.04 s.
    const double base = nominal[std::size_t(bi)];
    auto nominal_of = [&](std::size_t k) { return base + double(cells[k].first) * hop_s; };
    auto real_of = [&](std::size_t k) { return ti + double(cells[k].second) * hop_s; };
    const std::size_t last = cells.size() - 1;
    for (int b = bi; b <= bj; ++b) {
        const double bt = nominal[std::size_t(b)];
        double t;
        if (!(bt > nominal_of(0))) {
            t = real_of(0);
        } else if (!(bt < nominal_of(last))) {
            t = real_of(last);
        } else {
            // The last cell at or before bt (cells' nominal times never decrease).
            std::size_t lo = 0, hi = last;  // nominal_of(lo) <= bt < nominal_of(hi)
            // Binary search that keeps nominal_of(lo) <= bt < nominal_of(hi) until the two indices
            // are adjacent.
            while (hi - lo > 1) {
                const std::size_t mid = lo + (hi - lo) / 2;
                (nominal_of(mid) <= bt ? lo : hi) = mid;
            }
            const double n0 = nominal_of(lo), n1 = nominal_of(lo + 1);
            const double f = (bt - n0) / (n1 - n0);
            t = real_of(lo) + f * (real_of(lo + 1) - real_of(lo));
        }
        x[std::size_t(b)] = t;
    }
}

}  // namespace

void check_fullmix_anchors(const std::vector<Anchor>& anchors, int n_bars) {
    // Bars 0 … n_bars inclusive are accepted, with times that are finite and not negative.
    // Duplicate bars pass this check.
    for (const auto& [bar, time_s] : anchors) {
        if (bar < 0 || bar > n_bars) {
            throw platform::ValueError("anchor bar " + std::to_string(bar) +
                                       " is outside the score (bars 0 … " + std::to_string(n_bars) +
                                       ")");
        }
        if (!std::isfinite(time_s) || time_s < 0.0) {
            throw platform::ValueError("anchor on bar " + std::to_string(bar) + " has time " +
                                       platform::float_repr(time_s) +
                                       " s; anchor times must be finite and not negative");
        }
    }
}

BarTimes align_segments(const align_test::SongData& data, const BarTimes& nominal,
                        std::size_t expected_frames, std::size_t real_frames,
                        const SegmentCostMaker& make_cost, const std::vector<Anchor>& user_anchors,
                        double hop_s, bool free_start) {
    const int n = data.n_bars;
    // Requires at least one bar, n_bars + 1 nominal boundaries, and a positive finite hop.
    if (n < 1 || nominal.size() != std::size_t(n) + 1) {
        throw platform::ValueError("alignment needs " + std::to_string(n + 1) +
                                   " nominal bar times, got " + std::to_string(nominal.size()));
    }
    if (!(hop_s > 0.0) || !std::isfinite(hop_s)) {
        throw platform::ValueError("frame hop must be a positive number of seconds");
    }
    check_fullmix_anchors(user_anchors, n);

    // The map keeps bars sorted, so consecutive entries bound the segments. A user anchor on bar 0
    // or bar n replaces the default, and of two anchors on one bar the later one wins.
    std::map<int, double> points{{0, 0.0}, {n, double(real_frames) * hop_s}};
    std::set<int> anchored;
    for (const auto& [bar, time_s] : user_anchors) {
        points[bar] = time_s;
        anchored.insert(bar);
    }
    BarTimes x(std::size_t(n) + 1, 0.0);
    // Anchored times are written first. The segment loop then rewrites each segment's bars bi …
    // bj, endpoints included.
    for (const auto& [bar, time_s] : points)
        x[std::size_t(bar)] = time_s;

    const long n_frames = long(expected_frames), m_frames = long(real_frames);
    for (auto it = points.begin(); std::next(it) != points.end(); ++it) {
        const int bi = it->first, bj = std::next(it)->first;
        double ti = it->second;
        const double tj = std::next(it)->second;
        const double nom_i = nominal[std::size_t(bi)], nom_j = nominal[std::size_t(bj)];
        const long e0 = frame_of(nom_i, hop_s);
        // The window runs from the frame of bar bi's time through the frame of bar bj's time, is
        // at least 2 frames long, and is capped at the frame count. Example: nominal 2.0 to 4.0 s
        // at a hop of 0.05 s gives e0 = 40 and e1 = 81.
        const long e1 = std::min(n_frames, std::max(e0 + 2, frame_of(nom_j, hop_s) + 1));
        long r0 = frame_of(ti, hop_s);
        const long r1 = std::min(m_frames, std::max(r0 + 2, frame_of(tj, hop_s) + 1));
        // When capping leaves fewer than 2 frames on either side, for example for an anchor beyond
        // the end of the features, bars are spread linearly by nominal time between ti and tj. A
        // zero nominal span puts every bar of the segment at ti.
        if (e1 - e0 < 2 || r1 - r0 < 2) {
            const double span = nom_j - nom_i;
            for (int b = bi; b <= bj; ++b) {
                const double f = span > 0.0 ? (nominal[std::size_t(b)] - nom_i) / span : 0.0;
                x[std::size_t(b)] = ti + f * (tj - ti);
            }
            continue;
        }
        const auto rows = std::size_t(e1 - e0);
        std::size_t cols = std::size_t(r1 - r0);
        const std::unique_ptr<SegmentCost> cost =
            make_cost(std::size_t(e0), std::size_t(e1), std::size_t(r0), std::size_t(r1));
        std::size_t skip = 0;
        // Only the first segment, and only when the user has not anchored bar 0. The found lead-in
        // is kept only if it lasts at least FREE_START_MIN_BARS lengths of the first bar and
        // leaves at least 2 columns. Example: at a 0.05 s hop, f0 = 80 means 4.0 s is compared
        // with FREE_START_MIN_BARS × the first bar's length.
        if (free_start && bi == 0 && !anchored.contains(0)) {
            const std::size_t f0 = lead_in_column(columns_from(*cost, 0), rows, cols);
            const double bar0 = n > 1 ? nominal[1] - nominal[0] : 0.0;
            if (double(f0) * hop_s >= FREE_START_MIN_BARS * bar0 && cols - f0 >= 2) {
                skip = f0;
                cols -= f0;
                r0 += long(f0);
                // ti moves to the skipped frame's time, so bar 0 is placed after the lead-in
                // rather than at 0 s.
                ti = double(r0) * hop_s;
            }
        }
        const auto path = platform::dsp::dtw(rows, cols, columns_from(*cost, skip),
                                             platform::dsp::standard_steps());
        if (!path) throw std::logic_error("the standard step set always has a path");
        place_through_path(nominal, bi, bj, ti, hop_s, path->cells, x);
    }

    // First makes the times non-decreasing, then strictly increasing in 1 ms steps. Example: 5.0,
    // 4.9, 4.9 becomes 5.0, 5.0, 5.0 and then 5.0, 5.001, 5.002.
    for (std::size_t b = 1; b < x.size(); ++b)
        x[b] = std::max(x[b], x[b - 1]);
    for (std::size_t b = 1; b < x.size(); ++b) {
        if (!(x[b] > x[b - 1])) x[b] = x[b - 1] + 0.001;
    }
    return x;
}

// The full cost as a row-major n × m matrix, indexed i·m + j. The window covers both whole
// matrices, so normalisation uses global maxima. The result is empty when either frame count is 0.
std::vector<double> _blended_cost(const FeatureMatrix& expected_chroma,
                                  const FeatureMatrix& real_chroma,
                                  const FeatureMatrix& expected_activity,
                                  const FeatureMatrix& real_activity, double alpha) {
    check_blend_features(expected_chroma, real_chroma, expected_activity, real_activity);
    const std::size_t n = expected_chroma.frames, m = real_chroma.frames;
    std::vector<double> out(n * m);
    if (n == 0 || m == 0) return out;
    const BlendedSegmentCost cost(expected_chroma, real_chroma, expected_activity, real_activity,
                                  alpha, 0, n, 0, m);
    for (std::size_t i = 0; i < n; ++i)
        cost.row(i, 0, m, out.data() + i * m);
    return out;
}

// The same as lead_in_column, but on a precomputed dense cost matrix.
std::size_t _lead_in_frames(std::span<const double> cost, std::size_t rows, std::size_t cols) {
    const auto path = platform::dsp::dtw(cost, rows, cols, platform::dsp::lead_in_steps());
    return path ? path->cells.front().second : 0;
}

dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const BarTimes& nominal_bar_times,
    const FeatureMatrix& expected_chroma, const FeatureMatrix& real_chroma,
    const FeatureMatrix& expected_activity, const FeatureMatrix& real_activity,
    const std::vector<Anchor>& user_anchors, const BlendOptions& options) {
    check_blend_features(expected_chroma, real_chroma, expected_activity, real_activity);
    if (options.sr <= 0 || options.hop_length <= 0) {
        throw platform::ValueError("sample rate and hop length must be positive");
    }
    // Example: hop_length 512 at sr 22050 gives a hop of about 0.0232 s per frame.
    const double hop_s = double(options.hop_length) / double(options.sr);
    const double alpha = options.alpha;
    const SegmentCostMaker make_cost = [&](std::size_t e0, std::size_t e1, std::size_t r0,
                                           std::size_t r1) -> std::unique_ptr<SegmentCost> {
        return std::make_unique<BlendedSegmentCost>(expected_chroma, real_chroma, expected_activity,
                                                    real_activity, alpha, e0, e1, r0, r1);
    };
    BarTimes x = align_segments(data, nominal_bar_times, expected_chroma.frames, real_chroma.frames,
                                make_cost, user_anchors, hop_s, options.free_start);
    // No drum onsets are used, so all three onset lists are empty, and the rough and refined bar
    // times are the same.
    return {data, x, x, dtw_align::drum_onsets({}, {}, {})};
}

dtw_align::EngineResult align_from_features(const BlendFeatures& f,
                                            const std::vector<Anchor>& user_anchors,
                                            const BlendOptions& options) {
    return align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                               f.expected_activity, f.real_activity, user_anchors, options);
}

dtw_align::EngineResult align_chroma_activity(const std::filesystem::path& song_dir,
                                              const std::vector<Anchor>& user_anchors,
                                              const BlendOptions& options) {
    // Features are built with the options' sr and hop_length, so the hop used in alignment matches
    // the frames.
    return align_from_features(build_features(song_dir, options.sr, options.hop_length),
                               user_anchors, options);
}

}  // namespace prototype_chroma_activity_dtw
