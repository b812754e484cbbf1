// Rigid curve fit: constant-tempo layouts searched over RIGID_SCALE_RANGE, stretches between
// anchors shared by beats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_rigid.h"
#include "experiments/curve_align_score_fit.h"
#include "platform/errors.h"
#include "tools/testkit/synthetic_drums.h"

namespace {

using align_test::SongData;
using curve_align::BarTimes;
using curve_align::DetectedOnsets;

constexpr double TEMPO = 120.0;
// Every scale whose layout matches all hits keeps each downbeat kick, so each bar start, within
// the match tolerance; the smallest such scale is chosen.
constexpr double MATCH_BAND_S = curve_align::SCORE_MATCH_TOL;

// A layout filled forward from t0 with one scale over the whole song.
BarTimes rigid_layout(const SongData& data, double t0, double scale) {
    // Nominal bar durations at TEMPO; the fill divides each one by the scale, so a scale above 1
    // shortens every bar.
    std::vector<double> nominal = curve_align::nominal_durations(data, TEMPO);
    // One entry per bar start plus the end of the last bar, hence n_bars + 1.
    BarTimes x(static_cast<std::size_t>(data.n_bars) + 1, 0.0);
    // Anchored on bar 0 at t0 and filled forward (direction 1) across every bar of the song.
    curve_align::_rigid_fill(x, nominal, 0, data.n_bars, 0, t0, scale, 1);
    return x;
}

// Compares entry by entry so that a failure names the bar that drifted.
void expect_times_near(const BarTimes& got, const BarTimes& want, double tol_s) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t b = 0; b < got.size(); ++b)
        EXPECT_NEAR(got[b], want[b], tol_s) << "bar " << b;
}

TEST(RigidScaleRange, HoldsTheFineGridAscending) {
    // From 0.88 to 1.12 in steps of 0.0005 gives (1.12 - 0.88) / 0.0005 + 1 = 481 scales.
    ASSERT_EQ(curve_align::RIGID_SCALE_RANGE.size(), 481u);
    EXPECT_DOUBLE_EQ(curve_align::RIGID_SCALE_RANGE.front(), 0.88);
    EXPECT_NEAR(curve_align::RIGID_SCALE_RANGE.back(), 1.12, 1e-12);
    // Entry k sits at 0.88 + k * 0.0005, so entry 240 is the midpoint 1.0.
    EXPECT_DOUBLE_EQ(curve_align::RIGID_SCALE_RANGE[240], 0.88 + 240 * 0.0005);
}

TEST(RigidFill, FillsForwardAndBackwardFromTheAnchor) {
    std::vector<double> nominal{2.0, 1.0, 2.0, 1.5};
    BarTimes x(5, -1.0);
    // Forward from anchor bar 1 at 10.0 with scale 2, each next start adds nominal / 2: 10 + 1/2 =
    // 10.5, + 2/2 = 11.5, + 1.5/2 = 12.25. Bar 0 lies outside the range and keeps -1.
    curve_align::_rigid_fill(x, nominal, 1, 4, 1, 10.0, 2.0, 1);
    EXPECT_EQ(x, (BarTimes{-1.0, 10.0, 10.5, 11.5, 12.25}));
    x.assign(5, -1.0);
    // Backward from anchor bar 3 at 10.0 with scale 0.5, each earlier start subtracts nominal /
    // 0.5: 10 - 4 = 6, 6 - 2 = 4, 4 - 4 = 0. Bar 4 keeps -1.
    curve_align::_rigid_fill(x, nominal, 0, 3, 3, 10.0, 0.5, -1);
    EXPECT_EQ(x, (BarTimes{0.0, 4.0, 6.0, 10.0, -1.0}));
}

TEST(FitRigidCurve, NoOnsetsLayOutNominalOverTheSmallestScale) {
    SongData data = testkit::groove_song(6, TEMPO);
    // A 3/4 bar makes the nominal durations unequal, so the expected layout has to follow them bar
    // by bar.
    data.time_sig[2] = {3, 4};
    BarTimes x = curve_align::fit_rigid_curve(data, {}, TEMPO);
    std::vector<double> nominal = curve_align::nominal_durations(data, TEMPO);
    BarTimes want{0.0};
    // With nothing to match, every scale ties at zero hits and the smallest, 0.88, wins, which
    // gives the longest bars.
    for (double d : nominal)
        want.push_back(want.back() + d / 0.88);
    expect_times_near(x, want, 1e-12);
    // Only hi-hat onsets: the rigid fit does not read them.
    DetectedOnsets hats{{"hihat", testkit::onsets_for(data, rigid_layout(data, 0, 1.0))["hihat"]}};
    expect_times_near(curve_align::fit_rigid_curve(data, hats, TEMPO), want, 1e-12);

    // A zero-bar song still has one bar start: 0.0, or the anchor's time when bar 0 is anchored.
    SongData empty = testkit::groove_song(0, TEMPO);
    EXPECT_EQ(curve_align::fit_rigid_curve(empty, {}, TEMPO), BarTimes{0.0});
    EXPECT_EQ(curve_align::fit_rigid_curve(empty, {}, TEMPO, {{0, 2.5}}), BarTimes{2.5});
}

TEST(FitRigidCurve, RecoversTheScaleOfASteadyPerformance) {
    SongData data = testkit::groove_song(150, TEMPO);
    // Indices taken low, middle and high across the range.
    for (int k : {37, 200, 431}) {
        double scale = curve_align::RIGID_SCALE_RANGE[static_cast<std::size_t>(k)];
        BarTimes truth = rigid_layout(data, 0.0, scale);
        DetectedOnsets detected = testkit::onsets_for(data, truth, 0.01);
        // The fit must land within 0.03 s of every true bar start.
        expect_times_near(curve_align::fit_rigid_curve(data, detected, TEMPO), truth, 0.03);
    }
}

TEST(FitRigidCurve, EqualCountsKeepTheSmallestScale) {
    // A short song matches every hit over a band of scales; the lowest of the band wins.
    SongData data = testkit::groove_song(4, TEMPO);
    // The hits are laid out at scale 1.0, yet several scales match all of them.
    DetectedOnsets detected = testkit::onsets_for(data, rigid_layout(data, 0.0, 1.0));
    std::vector<double> nominal = curve_align::nominal_durations(data, TEMPO);
    double best = curve_align::_rigid_best_scale(data, detected, nominal, 0, 4, 0, 0.0, 1);
    EXPECT_LT(best, 1.0);
    auto matched = [&](double scale) {
        std::vector<double> kicks = detected["kick"];
        std::vector<double> snares = detected["snare"];
        return curve_align::_rigid_hits_in_range(data, kicks, snares,
                                                 rigid_layout(data, 0.0, scale), 0, 4);
    };
    // The best scale matches all 20 kick and snare hits of the four bars, and one step lower loses
    // at least one, so best is the bottom of the tying band and lies below 1.0.
    EXPECT_EQ(matched(best), 20);
    EXPECT_LT(matched(best - curve_align::RIGID_SCALE_STEP), 20);
}

TEST(FitRigidCurve, AnchorsShareTheirIntervalByBeats) {
    SongData data = testkit::groove_song(16, TEMPO);
    data.time_sig[11] = {2, 4};
    // Bars 10 (4 beats) and 11 (2 beats) share the 4 s between the anchors by beats, at 4/6 s per
    // beat. Bar 10 therefore lasts 2.6667 s and x[11] = 22.6667.
    BarTimes x = curve_align::fit_rigid_curve(data, {}, TEMPO, {{10, 20.0}, {12, 24.0}});
    EXPECT_EQ(x[10], 20.0);
    EXPECT_NEAR(x[11], 22.6667, 5e-5);
    EXPECT_EQ(x[12], 24.0);
    // No onsets: the outer stretches fall back to the smallest scale from their anchors.
    EXPECT_NEAR(x[9], 20.0 - 2.0 / 0.88, 1e-12);
    // Bar 12 is 4/4 at 120 bpm, nominally 2.0 s, stretched by 1/0.88 forward from its anchor.
    EXPECT_NEAR(x[13], 24.0 + 2.0 / 0.88, 1e-12);
}

TEST(FitRigidCurve, OuterStretchesGetTheirOwnScales) {
    // Bars 0-19 at scale 0.95, bars 20-39 at 1.06: one anchor at bar 20 splits them.
    SongData data = testkit::groove_song(40, TEMPO);
    std::vector<double> nominal = curve_align::nominal_durations(data, TEMPO);
    BarTimes truth(41, 0.0);
    // Index 140 is 0.88 + 0.07 = 0.95 and index 360 is 0.88 + 0.18 = 1.06.
    double early = curve_align::RIGID_SCALE_RANGE[140];
    double late = curve_align::RIGID_SCALE_RANGE[360];
    // The truth is built backward from bar 20 at 40.0 s for the early half and forward for the
    // late half, so both halves meet at the anchor.
    curve_align::_rigid_fill(truth, nominal, 0, 20, 20, 40.0, early, -1);
    curve_align::_rigid_fill(truth, nominal, 20, 40, 20, 40.0, late, 1);
    DetectedOnsets detected = testkit::onsets_for(data, truth);
    // Only the match band is promised, since the smallest scale that matches every hit can differ
    // from the true one.
    expect_times_near(curve_align::fit_rigid_curve(data, detected, TEMPO, {{20, 40.0}}), truth,
                      MATCH_BAND_S);
}

TEST(FitRigidCurve, AnchorsOnTheFirstAndLastBarStartSearchOnlyInward) {
    SongData data = testkit::groove_song(30, TEMPO);
    // Index 300 is scale 1.03, and the song starts at 1.5 s rather than 0.
    double scale = curve_align::RIGID_SCALE_RANGE[300];
    BarTimes truth = rigid_layout(data, 1.5, scale);
    DetectedOnsets detected = testkit::onsets_for(data, truth);

    // With the anchor on bar 0 nothing lies before it, so only the stretch after the anchor is
    // searched.
    BarTimes from_start = curve_align::fit_rigid_curve(data, detected, TEMPO, {{0, 1.5}});
    EXPECT_EQ(from_start[0], 1.5);
    expect_times_near(from_start, truth, MATCH_BAND_S);

    // With the anchor on the last bar start (bar 30 of 30 bars), only the stretch before it is
    // left.
    BarTimes from_end = curve_align::fit_rigid_curve(data, detected, TEMPO, {{30, truth[30]}});
    EXPECT_EQ(from_end[30], truth[30]);
    expect_times_near(from_end, truth, MATCH_BAND_S);
}

TEST(FitRigidCurve, ALaterAnchorOnTheSameBarWins) {
    SongData data = testkit::groove_song(8, TEMPO);
    // The bar-2 anchor at 4.0 is replaced by 5.0. Bars 2 to 5, all 4/4, then share the 8 s up to
    // bar 6 equally, which puts x[4] at 9.0.
    BarTimes x = curve_align::fit_rigid_curve(data, {}, TEMPO, {{2, 4.0}, {6, 13.0}, {2, 5.0}});
    EXPECT_EQ(x[2], 5.0);
    EXPECT_EQ(x[6], 13.0);
    EXPECT_NEAR(x[4], 9.0, 1e-12);
}

TEST(FitRigidCurve, RejectsAnchorsOutsideTheSongOrNotFinite) {
    SongData data = testkit::groove_song(8, TEMPO);
    // Bar -1 lies before the song, bar 9 lies past the last bar start of an eight-bar song (0 to
    // 8), and a NaN time is not finite.
    for (curve_align::Anchor bad :
         {curve_align::Anchor{-1, 0.0}, curve_align::Anchor{9, 20.0},
          curve_align::Anchor{4, std::numeric_limits<double>::quiet_NaN()}}) {
        EXPECT_THROW(curve_align::fit_rigid_curve(data, {}, TEMPO, {bad}), platform::ValueError);
    }
}

}  // namespace
