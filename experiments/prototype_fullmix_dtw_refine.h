// Drum-onset local refinement: the second stage of the full-mix engines. Notated drum hits placed
// by stage-1 bar times look for the nearest real onset of their class; the offsets found across
// the song, pooled by a sliding median, become one correction curve that moves every bar start.
#pragma once

#include <set>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/curve_align.h"

namespace prototype_fullmix_dtw {

// Farthest (exclusive) a notated hit may lie from the onset it matches, in seconds.
inline constexpr double REFINE_SEARCH = 0.3;
// Half-width (exclusive) of the window over which matched offsets are pooled, in seconds.
inline constexpr double REFINE_SMOOTH_WINDOW = 1.5;
// Gap kept between consecutive bar starts when the order is repaired, in seconds.
inline constexpr double REFINE_MIN_GAP = 0.01;

// One matched hit: its stage-1 time and how far the real onset lies from it.
struct RefineSample {
    double time;
    double offset;
};

// The matched hits of every bar with notated drums, in bar order then class order (kick, snare,
// hi-hat). Onset arrays ascending, any may be empty.
std::vector<RefineSample> _match_hits(const align_test::SongData& data,
                                      const curve_align::BarTimes& x_rough,
                                      const std::vector<double>& kick,
                                      const std::vector<double>& snare,
                                      const std::vector<double>& hihat);

// The correction curve of a set of samples: the median offset of the samples strictly within
// REFINE_SMOOTH_WINDOW of a time, 0 where there are none.
class CorrectionCurve {
  public:
    explicit CorrectionCurve(std::vector<RefineSample> samples);
    double correction_at(double t) const;
    bool empty() const { return times_.empty(); }

  private:
    std::vector<double> times_;    // ascending
    std::vector<double> offsets_;  // parallel to times_
};

// Stage-1 bar times moved by the correction curve at each bar's stage-1 time; pinned bars and the
// end of the last bar stay; then the order is repaired to REFINE_MIN_GAP. Throws
// platform::ValueError when x_rough does not hold n_bars + 1 times.
curve_align::BarTimes refine_with_drums(const align_test::SongData& data,
                                        const curve_align::BarTimes& x_rough,
                                        const std::vector<double>& kick,
                                        const std::vector<double>& snare,
                                        const std::vector<double>& hihat,
                                        const std::set<int>& pinned_bars = {});

}  // namespace prototype_fullmix_dtw
