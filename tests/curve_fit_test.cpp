// Smooth tempo-curve fit: the energy and its exact gradient, expected hits and their masking,
// the DP tether, and whole fits on synthetic songs whose bar times are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_anchors.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_rigid.h"
#include "platform/errors.h"
#include "tools/testkit/synthetic_drums.h"

namespace {

using align_test::SongData;
using curve_align::AnchorSet;
using curve_align::BarTimes;
using curve_align::DetectedOnsets;
using curve_align::ExpectedHits;

constexpr double TEMPO = 120.0;

// Kicks at 0, 0.375 and 0.625, snares at 0.25 and 0.75, no hi-hat: a groove that no slide of less
// than a bar lines up with itself.
SongData groove(int n_bars) {
    SongData data = testkit::groove_song(n_bars, TEMPO);
    for (int b = 0; b < n_bars; ++b) {
        data.kick_positions[static_cast<std::size_t>(b)] = {0.0, 0.375, 0.625};
        data.hihat_positions[static_cast<std::size_t>(b)] = {};
    }
    return data;
}

BarTimes steady(const SongData& data, double t0, double duration_scale) {
    return testkit::scaled_bar_times(data, TEMPO, t0, [=](int) { return duration_scale; });
}

double max_abs_error(const BarTimes& got, const BarTimes& want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (std::size_t b = 0; b < std::min(got.size(), want.size()); ++b) {
        worst = std::max(worst, std::abs(got[b] - want[b]));
    }
    return worst;
}

// Six bars in mixed metres, kicks, snares and (in the kickless bar 3) hi-hats, onsets jittered
// around a slightly uneven layout.
struct SmallProblem {
    SongData data;
    DetectedOnsets detected;
    ExpectedHits expected;
    std::vector<double> beats;
    std::vector<double> p;  // unknowns near the layout
    double wtot = 1.0;

    SmallProblem() {
        data = testkit::groove_song(6, TEMPO);
        data.time_sig = {{4, 4}, {3, 4}, {6, 8}, {4, 4}, {2, 4}, {4, 4}};
        data.kick_positions[3] = {};
        data.snare_positions[4] = {0.5};
        BarTimes layout = testkit::scaled_bar_times(data, TEMPO, 0.05,
                                                    [](int b) { return 1.0 + 0.03 * std::sin(b); });
        detected = testkit::onsets_for(data, layout, 0.06);
        expected = curve_align::build_expected(data);
        beats = curve_align::bar_beats(data);
        wtot = curve_align::expected_weight_total(expected);
        p = curve_align::unknowns_from_bar_times(layout);
        for (std::size_t i = 0; i < p.size(); ++i)
            p[i] += testkit::jitter_s(99 + i, 0.05);
    }
};

TEST(EnergyAndGrad, GradientMatchesCentralDifferences) {
    SmallProblem s;
    AnchorSet anchors{{0, 3, 6, 3}, {0.1, 5.3, 11.0, 5.2}, {40.0, 3000.0, 0.5, 7.0}};
    std::vector<int> seams{2, 5, 0, 6};  // 0 and n_bars are outside 1 … n_bars − 1: ignored
    for (double sigma : {0.4, 0.1, 0.04}) {
        auto at = [&](const std::vector<double>& p) {
            return curve_align::_energy_and_grad(p, s.expected, s.detected, s.beats, 300.0, s.wtot,
                                                 sigma, anchors, seams);
        };
        curve_align::EnergyAndGrad eg = at(s.p);
        ASSERT_EQ(eg.grad.size(), s.p.size());
        for (std::size_t i = 0; i < s.p.size(); ++i) {
            const double h = 1e-6;
            std::vector<double> up = s.p, down = s.p;
            up[i] += h;
            down[i] -= h;
            double numeric = (at(up).energy - at(down).energy) / (2.0 * h);
            EXPECT_NEAR(eg.grad[i], numeric, 1e-5 * std::max(1.0, std::abs(numeric)))
                << "sigma " << sigma << " unknown " << i;
        }
    }
}

TEST(EnergyAndGrad, SmoothnessAndAnchorTermsByHand) {
    // No hits: only the smoothness term on log seconds-per-beat and the anchor term remain.
    SongData data = testkit::groove_song(3, TEMPO);
    data.time_sig = {{4, 4}, {3, 4}, {4, 4}};
    ExpectedHits none;
    std::vector<double> beats = curve_align::bar_beats(data);
    std::vector<double> p{0.1, 2.0, 1.2, 2.2};  // x = 0.1, 2.1, 3.3, 5.5
    double r1 = std::log(0.4 / 0.5);
    double r2 = std::log(0.55 / 0.4);
    AnchorSet anchor{{3}, {5.0}, {10.0}};
    struct Case {
        std::vector<int> seams;
        double energy;
    };
    for (const Case& c : {Case{{}, 300.0 * (r1 * r1 + r2 * r2) / 3.0 + 2.5},
                          Case{{2}, 300.0 * r1 * r1 / 3.0 + 2.5}, Case{{1, 2}, 2.5}}) {
        double energy =
            curve_align::_energy_and_grad(p, none, {}, beats, 300.0, 1.0, 0.1, anchor, c.seams)
                .energy;
        EXPECT_NEAR(energy, c.energy, 1e-12) << c.seams.size() << " seams";
    }
}

TEST(EnergyAndGrad, WindowedDataTermEqualsTheFullPairwiseSum) {
    SmallProblem s;
    // Onsets exactly 4σ from a prediction count; a hair beyond does not.
    const double sigma = 0.25;
    BarTimes x = curve_align::bar_times_from_unknowns(s.p);
    double pred = x[1] + 0.25 * (x[2] - x[1]);  // bar 1's snare
    s.detected["snare"].push_back(pred + 4.0 * sigma);
    s.detected["snare"].push_back(pred - 4.0 * sigma - 1e-7);
    std::sort(s.detected["snare"].begin(), s.detected["snare"].end());

    double full = 0.0;
    for (std::size_t c = 0; c < curve_align::CLASS_WEIGHT.size(); ++c) {
        const auto& hits = s.expected[c];
        const std::vector<double>& onsets =
            s.detected[std::string(curve_align::CLASS_WEIGHT[c].name)];
        double w = curve_align::CLASS_WEIGHT[c].weight / s.wtot;
        for (std::size_t h = 0; h < hits.size(); ++h) {
            std::size_t b = static_cast<std::size_t>(hits.bars[h]);
            double f = hits.positions[h];
            double pr = (1.0 - f) * x[b] + f * x[b + 1];
            for (double o : onsets) {
                double d = pr - o;
                if (std::abs(d) <= 4.0 * sigma)
                    full -= w * std::exp(-(d * d) / (2 * sigma * sigma));
            }
        }
    }
    EXPECT_NEAR(curve_align::_data_only(s.p, s.expected, s.detected, s.wtot, sigma), full, 1e-13);

    // Hits in falling time order (the window has to move back from one hit to the next) and
    // onsets given unsorted change nothing but the order of the sums.
    ExpectedHits reversed = s.expected;
    for (curve_align::ExpectedClass& hits : reversed) {
        std::reverse(hits.bars.begin(), hits.bars.end());
        std::reverse(hits.positions.begin(), hits.positions.end());
    }
    DetectedOnsets shuffled = s.detected;
    for (auto& [name, onsets] : shuffled)
        std::rotate(onsets.begin(), onsets.begin() + onsets.size() / 2, onsets.end());
    EXPECT_NEAR(curve_align::_data_only(s.p, reversed, shuffled, s.wtot, sigma), full, 1e-13);
}

TEST(BuildExpected, HihatOnlyInBarsWithoutKick) {
    SongData data = testkit::groove_song(3, TEMPO);
    data.kick_positions[1] = {};
    ExpectedHits expected = curve_align::build_expected(data);
    EXPECT_EQ(expected[0].bars, (std::vector<int>{0, 0, 0, 2, 2, 2}));
    EXPECT_EQ(expected[0].positions, (std::vector<double>{0.0, 0.375, 0.5, 0.0, 0.375, 0.5}));
    EXPECT_EQ(expected[1].bars, (std::vector<int>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(expected[2].bars, std::vector<int>(8, 1));
    EXPECT_TRUE(curve_align::build_expected(data, false)[2].bars.empty());
    // Hits count towards wtot whether or not their class was detected.
    EXPECT_DOUBLE_EQ(curve_align::expected_weight_total(expected), 6 * 1.0 + 6 * 0.6 + 8 * 0.3);
    EXPECT_EQ(curve_align::expected_weight_total(ExpectedHits{}), 1.0);
}

TEST(MaskExpectedAtAnchors, DropsHitsOnTheAnchoredBarStartOnly) {
    ExpectedHits expected;
    expected[0] = {{39, 39, 40, 40, 41}, {0.0, 0.9999995, 0.0000005, 0.5, 0.0}};
    expected[2] = {{39, 40}, {0.999, 0.001}};
    ExpectedHits masked = curve_align::_mask_expected_at_anchors(expected, {40});
    EXPECT_EQ(masked[0].bars, (std::vector<int>{39, 40, 41}));
    EXPECT_EQ(masked[0].positions, (std::vector<double>{0.0, 0.5, 0.0}));
    EXPECT_EQ(masked[2], expected[2]);
    EXPECT_EQ(curve_align::_mask_expected_at_anchors(expected, {}), expected);
}

TEST(DpTether, TempoJumpSwitchesTheTetherOffAroundIt) {
    // Bars 0-2 at 120 bpm, bars 3-5 at 140 bpm: a 20 bpm jump into bar 3.
    SongData data = testkit::groove_song(6, TEMPO);
    BarTimes dp{0.0};
    for (int b = 0; b < 6; ++b)
        dp.push_back(dp.back() + (b < 3 ? 2.0 : 4 * 60.0 / 140.0));
    AnchorSet tether = curve_align::_dp_tether(dp, curve_align::bar_beats(data), 0.7);
    EXPECT_EQ(tether.bars, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tether.times_s, dp);
    const double off = std::exp(-16.0);
    std::vector<double> weights{1, 1, off, off, 1, 1, 1};
    for (std::size_t b = 0; b < weights.size(); ++b) {
        EXPECT_NEAR(tether.mu[b], 0.7 * weights[b] / 7.0, 1e-15) << "bar " << b;
    }
}

TEST(FitTempoCurve, SmoothFitRecoversAUniformlySlowGrid) {
    // Kicks on 1 and 3, snares on 2 and 4: the pattern repeats every half bar, so no bar is a
    // pattern anchor and the first pass alone decides.
    SongData data = testkit::groove_song(40, TEMPO);
    BarTimes truth = steady(data, 0.0, 1.05);
    DetectedOnsets detected = testkit::onsets_for(data, truth);
    detected.erase("hihat");
    curve_align::TempoFitReport report;
    BarTimes x = curve_align::fit_tempo_curve(data, detected, TEMPO, {.report = &report});
    EXPECT_NEAR(report.scale, 1.05, 1e-9);
    EXPECT_FALSE(report.hybrid);
    EXPECT_EQ(report.passes, 1);
    EXPECT_LT(max_abs_error(x, truth), 0.003);
}

TEST(FitTempoCurve, WithoutOnsetsSmoothFitKeepsTheSlowestRigidLayout) {
    SongData data = groove(12);
    data.time_sig[5] = {7, 8};
    curve_align::TempoFitReport report;
    BarTimes x = curve_align::fit_tempo_curve(data, {}, TEMPO, {.report = &report});
    EXPECT_EQ(report.scale, 0.88);
    EXPECT_EQ(report.passes, 1);
    BarTimes want{0.0};
    for (double d : curve_align::nominal_durations(data, TEMPO))
        want.push_back(want.back() + d * 0.88);
    EXPECT_LT(max_abs_error(x, want), 1e-9);

    SongData empty = testkit::groove_song(0, TEMPO);
    EXPECT_EQ(curve_align::fit_tempo_curve(empty, {}, TEMPO), BarTimes{0.0});
    EXPECT_EQ(
        curve_align::fit_tempo_curve(empty, {}, TEMPO, {.dp_x = BarTimes{0.1}, .dp_pull = 1.0}),
        BarTimes{0.1});
}

TEST(FitTempoCurve, AnchorOnBarZeroRaisesTheStartBound) {
    SongData data = testkit::groove_song(16, TEMPO);
    BarTimes truth = steady(data, 2.0, 1.0);
    DetectedOnsets detected = testkit::onsets_for(data, truth);
    BarTimes free = curve_align::fit_tempo_curve(data, detected, TEMPO);
    EXPECT_LE(free[0], curve_align::T0_MAX);
    BarTimes anchored =
        curve_align::fit_tempo_curve(data, detected, TEMPO, {.user_anchors = {{0, 2.0}}});
    EXPECT_NEAR(anchored[0], 2.0, 0.002);
    EXPECT_LT(max_abs_error(anchored, truth), 0.005);
}

TEST(FitTempoCurve, UserAnchorsAllowASharpTempoChange) {
    // No onsets: only smoothness and anchors act. Bars 0-39 at 2.0 s, bars 40-59 at 1.5 s.
    // The seam at bar 40 lets both stretches keep their own constant tempo.
    SongData data = groove(60);
    BarTimes x = curve_align::fit_tempo_curve(
        data, {}, TEMPO, {.user_anchors = {{0, 0.0}, {40, 80.0}, {60, 110.0}}});
    for (int b : {0, 20, 38, 39})
        EXPECT_NEAR(x[b + 1] - x[b], 2.0, 1e-3) << "bar " << b;
    for (int b : {40, 41, 59})
        EXPECT_NEAR(x[b + 1] - x[b], 1.5, 1e-3) << "bar " << b;

    // Anchors one bar apart ask bar 39 for 0.2 × nominal, below the usual 0.33 bound.
    x = curve_align::fit_tempo_curve(data, {}, TEMPO,
                                     {.user_anchors = {{0, 0.0}, {39, 78.0}, {40, 78.4}}});
    EXPECT_NEAR(x[40] - x[39], 0.4, 2e-3);
    EXPECT_NEAR(x[39], 78.0, 2e-3);
}

// A 60-bar song whose tempo drifts by ±4 % over 30 bars, onsets jittered by up to 10 ms, and a
// DP baseline off by up to 30 ms.
struct DriftingSong {
    SongData data;
    BarTimes truth;
    DetectedOnsets detected;
    BarTimes dp;

    explicit DriftingSong(SongData song) : data(std::move(song)) {
        truth = testkit::scaled_bar_times(data, TEMPO, 0.08, [](int b) {
            return 1.0 + 0.04 * std::sin(2.0 * std::numbers::pi * b / 30.0);
        });
        detected = testkit::onsets_for(data, truth, 0.01);
        dp = truth;
        for (std::size_t b = 0; b < dp.size(); ++b)
            dp[b] += testkit::jitter_s(500 + b, 0.03);
    }

    BarTimes fit(curve_align::TempoFitReport* report = nullptr) const {
        return curve_align::fit_tempo_curve(
            data, detected, TEMPO,
            {.dp_x = dp, .dp_pull = curve_align::DP_PULL_DEFAULT, .report = report});
    }
};

TEST(FitTempoCurve, HybridFollowsADriftingTempoFromANoisyBaseline) {
    DriftingSong song(testkit::groove_song(60, TEMPO));
    curve_align::TempoFitReport report;
    BarTimes x = song.fit(&report);
    EXPECT_TRUE(report.hybrid);
    EXPECT_EQ(report.passes, 1);
    EXPECT_LT(max_abs_error(x, song.truth), 0.012);
    // The same inputs give the same bits.
    EXPECT_EQ(song.fit(), x);
}

TEST(FitTempoCurve, PatternAnchorsPinTheirBarsAtTheFirstMatchingOffset) {
    // An unambiguous groove: every fourth bar becomes a pattern anchor, targeted at the most
    // negative offset whose slide matches the whole bar, so within the 50 ms match tolerance
    // before the truth. The near-hard pull holds those bars there; the rest follow the onsets.
    DriftingSong song(groove(60));
    curve_align::TempoFitReport report;
    BarTimes x = song.fit(&report);
    EXPECT_EQ(report.passes, 2);
    EXPECT_GE(report.n_pattern_anchors, 12);
    for (std::size_t b = 0; b < x.size(); ++b) {
        double error = x[b] - song.truth[b];
        if (b % 4 == 0 && b < 60) {
            EXPECT_LT(error, -0.02) << "bar " << b;
            EXPECT_GT(error, -0.051) << "bar " << b;
        } else {
            EXPECT_LT(std::abs(error), 0.03) << "bar " << b;
        }
    }
}

TEST(FitTempoCurve, ThreePatternAnchorsAreEnoughForTheSecondPass) {
    // Twelve bars of the groove: bars 0, 4 and 8 become pattern anchors, exactly the least that
    // runs the second pass, which then pins them before the truth as above.
    DriftingSong song(groove(12));
    curve_align::TempoFitReport report;
    BarTimes x = song.fit(&report);
    ASSERT_EQ(report.n_pattern_anchors, 3);
    EXPECT_EQ(report.passes, 2);
    for (std::size_t b : {0u, 4u, 8u}) {
        EXPECT_LT(x[b] - song.truth[b], -0.02) << "bar " << b;
    }
}

TEST(FitTempoCurve, SecondPassNeedsThreePatternAnchorsOrAUserAnchor) {
    // Without snares no bar can become a pattern anchor.
    SongData data = groove(24);
    for (auto& snares : data.snare_positions)
        snares = {};
    BarTimes truth = steady(data, 0.05, 1.0);
    DetectedOnsets detected = testkit::onsets_for(data, truth);
    struct Case {
        std::vector<curve_align::Anchor> anchors;
        int passes;
    };
    for (const Case& c : {Case{{}, 1}, Case{{{12, truth[12]}}, 2}}) {
        curve_align::TempoFitReport report;
        curve_align::fit_tempo_curve(
            data, detected, TEMPO,
            {.dp_x = truth, .dp_pull = 1.0, .user_anchors = c.anchors, .report = &report});
        EXPECT_EQ(report.n_pattern_anchors, 0);
        EXPECT_EQ(report.passes, c.passes) << c.anchors.size() << " user anchors";
    }
}

TEST(FitTempoCurve, RejectsBadAnchorsTemposAndBaselines) {
    SongData data = groove(8);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (curve_align::Anchor bad : {curve_align::Anchor{-1, 0.0}, curve_align::Anchor{9, 16.0},
                                    curve_align::Anchor{3, nan}}) {
        EXPECT_THROW(curve_align::fit_tempo_curve(data, {}, TEMPO, {.user_anchors = {bad}}),
                     platform::ValueError);
    }
    for (double tempo : {0.0, -120.0, nan}) {
        EXPECT_THROW(curve_align::fit_tempo_curve(data, {}, tempo), platform::ValueError);
        EXPECT_THROW(curve_align::fit_rigid_curve(data, {}, tempo), platform::ValueError);
    }
    BarTimes short_dp(8, 0.0);
    EXPECT_THROW(curve_align::fit_tempo_curve(data, {}, TEMPO, {.dp_x = short_dp, .dp_pull = 1.0}),
                 platform::ValueError);
}

}  // namespace
