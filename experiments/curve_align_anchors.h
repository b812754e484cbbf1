// Anchor sets of the curve fits: bar starts pulled towards target times (user anchors, pattern
// anchors, the DP tether), and the checks of user anchors and tempo. Self-contained so that every
// curve_align header can use it whatever the order of inclusion.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace curve_align {

// Bar starts pulled towards target times: three parallel arrays. Bar indices run 0 … n_bars (the
// end of the last bar included); each entry adds mu × (x[bar] − time)² to the fit's energy.
struct AnchorSet {
    std::vector<int> bars;
    std::vector<double> times_s;
    std::vector<double> mu;

    std::size_t size() const { return bars.size(); }
    bool empty() const { return bars.empty(); }
};

// Appends `more` to `set`.
void append_anchor_set(AnchorSet& set, const AnchorSet& more);

// Every user anchor with one strength.
AnchorSet anchor_set_from(const std::vector<std::pair<int, double>>& anchors, double mu);

// Throws platform::ValueError for an anchor whose bar lies outside 0 … n_bars or whose seconds
// are not finite.
void check_user_anchors(const std::vector<std::pair<int, double>>& anchors, int n_bars);

// Throws platform::ValueError unless the tempo (bpm) is a finite positive number.
void check_fit_tempo(double tempo);

}  // namespace curve_align
