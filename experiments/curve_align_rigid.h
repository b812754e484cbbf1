// Rigid curve fit: bars laid out by arithmetic at an unwavering tempo.
//
// Without user anchors the whole song gets one constant tempo, the scale of RIGID_SCALE_RANGE
// whose layout from 0.0 s matches the most notated kicks and snares. With anchors, each stretch
// between two consecutive anchors shares its interval in proportion to the bars' beats, and the
// stretches before the first and after the last anchor each get their own searched scale. A
// layout without per-bar freedom cannot settle a repeating groove one repetition early or late.
//
// A scale s multiplies the tempo: bar b lasts nominal_b / s.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "experiments/curve_align.h"

namespace curve_align {

// Scales searched by the rigid fit: 0.88 + k × RIGID_SCALE_STEP for k = 0 … 480, ascending.
inline constexpr double RIGID_SCALE_MIN = 0.88;
inline constexpr double RIGID_SCALE_STEP = 0.0005;
inline constexpr int RIGID_SCALE_COUNT = 481;
inline constexpr std::array<double, RIGID_SCALE_COUNT> RIGID_SCALE_RANGE = [] {
    std::array<double, RIGID_SCALE_COUNT> scales{};
    for (int k = 0; k < RIGID_SCALE_COUNT; ++k) {
        scales[static_cast<std::size_t>(k)] = RIGID_SCALE_MIN + k * RIGID_SCALE_STEP;
    }
    return scales;
}();

// Writes x[anchor_bar] = anchor_time, then fills forward (direction > 0, anchor_bar = lo_bar:
// x[b + 1] = x[b] + nominal[b] / scale up to hi_bar) or backward (direction < 0, anchor_bar =
// hi_bar: x[b] = x[b + 1] − nominal[b] / scale down to lo_bar).
void _rigid_fill(std::span<double> x, std::span<const double> nominal, int lo_bar, int hi_bar,
                 int anchor_bar, double anchor_time, double scale, int direction);

// Notated kicks, then snares, of bars [lo_bar, hi_bar) whose predicted time lies strictly within
// SCORE_MATCH_TOL of an onset of their class (onset lists ascending).
int _rigid_hits_in_range(const align_test::SongData& data, std::span<const double> kick_onsets,
                         std::span<const double> snare_onsets, std::span<const double> x,
                         int lo_bar, int hi_bar);

// The scale of RIGID_SCALE_RANGE whose fill of [lo_bar, hi_bar] from the anchor matches the most
// hits; the smallest among equal counts (0.88 when nothing ever matches).
double _rigid_best_scale(const align_test::SongData& data, const DetectedOnsets& detected,
                         std::span<const double> nominal, int lo_bar, int hi_bar, int anchor_bar,
                         double anchor_time, int direction);

// The rigid layout (n_bars + 1 bar times). Only "kick" and "snare" onsets are read. A bar given
// twice among the anchors keeps its later pair. Throws platform::ValueError for an anchor bar
// outside 0 … n_bars or an anchor time that is not finite.
BarTimes fit_rigid_curve(const align_test::SongData& data, const DetectedOnsets& detected,
                         double tempo, const std::vector<Anchor>& user_anchors = {});

}  // namespace curve_align
