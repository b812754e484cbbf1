// Fit score (kicks and snares matched by onsets) and pattern anchors (bars whose pattern slid
// around a first fit matches well and unambiguously).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "experiments/curve_align.h"
#include "experiments/curve_align_anchors.h"
#include "experiments/curve_align_score_fit.h"
#include "platform/errors.h"
#include "tools/testkit/synthetic_drums.h"

namespace {

using align_test::SongData;
using curve_align::BarTimes;
using curve_align::DetectedOnsets;

// n bars of 4/4 at 120 bpm (2 s each), every bar with the same kicks and snares.
SongData uniform_song(int n_bars, std::vector<double> kicks, std::vector<double> snares) {
    SongData data = testkit::groove_song(n_bars, 120.0);
    for (int b = 0; b < n_bars; ++b) {
        data.kick_positions[static_cast<std::size_t>(b)] = kicks;
        data.snare_positions[static_cast<std::size_t>(b)] = snares;
        data.hihat_positions[static_cast<std::size_t>(b)] = {};
    }
    return data;
}

BarTimes shifted(BarTimes x, double by_s) {
    for (double& t : x)
        t += by_s;
    return x;
}

// Kicks at 0, 0.375 and 0.625, snares at 0.25 and 0.75: no slide of less than a bar lines the
// pattern up with itself.
SongData groove(int n_bars) {
    return uniform_song(n_bars, {0.0, 0.375, 0.625}, {0.25, 0.75});
}

TEST(ScoreFit, HitCountsWithStrictTolerance) {
    SongData data = uniform_song(1, {0.0, 0.5}, {0.25});
    BarTimes x{0.0, 2.0};
    struct Case {
        double late_s;
        int hits;
    };
    for (Case c : {Case{0.0, 3}, Case{0.03, 3}, Case{-0.03, 3}, Case{0.04, 0}, Case{0.05, 0}}) {
        DetectedOnsets detected{{"kick", {0.0 + c.late_s, 1.0 + c.late_s}},
                                {"snare", {0.5 + c.late_s}}};
        curve_align::FitScore score = curve_align::score_fit(data, detected, x);
        EXPECT_EQ(score.hits, c.hits) << "onsets late by " << c.late_s;
        EXPECT_EQ(score.total, 3);
    }
}

TEST(ScoreFit, MatchesOnlyWithinTheSameClassAndIgnoresHihat) {
    SongData data = uniform_song(2, {0.0}, {0.5});
    data.hihat_positions = {{0.25}, {0.25}};
    BarTimes x{0.0, 2.0, 4.0};
    // Snare onsets where the kicks are, no kick onsets, hi-hats everywhere: nothing matches.
    DetectedOnsets detected{{"snare", {0.0, 2.0}}, {"hihat", {0.5, 1.0, 2.5, 3.0}}};
    EXPECT_EQ(curve_align::score_fit(data, detected, x), (curve_align::FitScore{0, 4}));
    // Unsorted onset lists are sorted first.
    detected = {{"kick", {2.0, 0.0}}, {"snare", {3.0, 1.0}}};
    EXPECT_EQ(curve_align::score_fit(data, detected, x), (curve_align::FitScore{4, 4}));
    EXPECT_THROW(curve_align::score_fit(data, detected, BarTimes{0.0, 2.0}), platform::ValueError);
}

TEST(PickAnchors, ExactFitPicksEveryFourthBarOnItsStart) {
    SongData data = groove(17);
    BarTimes x = testkit::scaled_bar_times(data, 120.0, 0.1, [](int) { return 1.0; });
    DetectedOnsets detected = testkit::onsets_for(data, x);
    curve_align::AnchorSet anchors = curve_align::_pick_anchors(data, x, detected);
    EXPECT_EQ(anchors.bars, (std::vector<int>{0, 4, 8, 12, 16}));
    ASSERT_EQ(anchors.times_s.size(), 5u);
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        // The best offset is the one nearest 0 among the first that reach the top score.
        EXPECT_NEAR(anchors.times_s[i], x[static_cast<std::size_t>(anchors.bars[i])], 0.0501);
        EXPECT_EQ(anchors.mu[i], curve_align::ANCHOR_MU);
    }
}

TEST(PickAnchors, RescuesAFirstFitThatDrifted) {
    struct Case {
        bool sparse;  // only bars 0, 4 and 8 play; the others are silent
        double drift_s;
    };
    // A repeating groove can only be rescued from about 0.3 s: beyond that the neighbouring
    // bar's copy of the pattern enters the ±1.6 s search and makes the bar ambiguous. With silent
    // neighbours the whole ±1.6 s is usable.
    for (Case c : {Case{false, -0.3}, Case{false, 0.3}, Case{true, -1.23}, Case{true, 1.55}}) {
        SongData data = groove(9);
        if (c.sparse) {
            for (std::size_t b : {1, 2, 3, 5, 6, 7}) {
                data.kick_positions[b] = {};
                data.snare_positions[b] = {};
            }
        }
        BarTimes truth = testkit::scaled_bar_times(data, 120.0, 0.0, [](int) { return 1.0; });
        DetectedOnsets detected = testkit::onsets_for(data, truth);
        curve_align::AnchorSet anchors =
            curve_align::_pick_anchors(data, shifted(truth, c.drift_s), detected);
        ASSERT_EQ(anchors.bars, (std::vector<int>{0, 4, 8})) << c.drift_s;
        for (std::size_t i = 0; i < anchors.size(); ++i) {
            // The first offset in 10 ms steps that matches everything: within the 50 ms match
            // tolerance of the truth.
            EXPECT_NEAR(anchors.times_s[i], truth[static_cast<std::size_t>(anchors.bars[i])],
                        0.0501)
                << c.drift_s;
        }
    }
    // A repeating groove drifted by 1.23 s keeps only bar 0, which has no earlier neighbour.
    SongData data = groove(9);
    BarTimes truth = testkit::scaled_bar_times(data, 120.0, 0.0, [](int) { return 1.0; });
    EXPECT_EQ(
        curve_align::_pick_anchors(data, shifted(truth, -1.23), testkit::onsets_for(data, truth))
            .bars,
        (std::vector<int>{0}));
}

TEST(PickAnchors, SkipsBarsWithoutDownbeatKickOrSnareAndKeepsTheGap) {
    SongData data = groove(12);
    data.kick_positions[0] = {0.125, 0.375};  // no downbeat kick
    data.snare_positions[1] = {};             // no snare
    BarTimes x = testkit::scaled_bar_times(data, 120.0, 0.0, [](int) { return 1.0; });
    DetectedOnsets detected = testkit::onsets_for(data, x);
    curve_align::AnchorSet anchors = curve_align::_pick_anchors(data, x, detected);
    EXPECT_EQ(anchors.bars, (std::vector<int>{2, 6, 10}));
}

TEST(PickAnchors, RejectsAPatternThatFitsEquallyAtTwoOffsets) {
    SongData data = groove(1);
    BarTimes x{0.0, 2.0};
    DetectedOnsets detected = testkit::onsets_for(data, x);
    // Every onset also 0.5 s later: the pattern matches fully at offsets 0 and +0.5 s.
    for (auto& [name, onsets] : detected) {
        std::vector<double> twice = onsets;
        for (double t : onsets)
            twice.push_back(t + 0.5);
        std::sort(twice.begin(), twice.end());
        onsets = twice;
    }
    EXPECT_TRUE(curve_align::_pick_anchors(data, x, detected).empty());
    // One copy of the pattern alone is picked.
    EXPECT_EQ(curve_align::_pick_anchors(data, x, testkit::onsets_for(data, x)).bars,
              (std::vector<int>{0}));
}

TEST(PickAnchors, ARivalMustLieMoreThanFifteenStepsFromTheBestOffset) {
    // Kicks at 0 and 0.5, snare at 0.25, all matched at offsets s - 0.04 … s + 0.05 (best
    // s - 0.04). A second pair of kick onsets `extra` later keeps two of the three hits matched
    // up to s + 0.11 (0.15 s, 15 steps, from the best: not a rival) or s + 0.12 (16 steps: a
    // rival with 2 of 3, so 3 < 1.6 × 2 rejects the bar). Every s checks another best offset on
    // the grid.
    SongData data = uniform_song(1, {0.0, 0.5}, {0.25});
    BarTimes x{10.0, 12.0};
    for (int j = -50; j <= 50; ++j) {
        const double s = j * 0.01;
        for (auto [extra, picked] : {std::pair{0.063, true}, std::pair{0.073, false}}) {
            const double at = s + 0.003;
            DetectedOnsets detected{
                {"kick", {10.0 + at, 10.0 + at + extra, 11.0 + at, 11.0 + at + extra}},
                {"snare", {10.5 + at}}};
            curve_align::AnchorSet anchors = curve_align::_pick_anchors(data, x, detected);
            ASSERT_EQ(anchors.size(), picked ? 1u : 0u) << "s " << s << " extra " << extra;
            if (picked) {
                EXPECT_NEAR(anchors.times_s[0], 10.0 + s - 0.04, 1e-9) << "s " << s;
            }
        }
    }
}

TEST(PickAnchors, NeedsCoverageOfKicksAndSnaresEvenWithoutSnareOnsets) {
    struct Case {
        std::vector<double> kicks;
        std::vector<double> snares;
        bool picked;
    };
    // Snare positions count in n_exp even when no snare onset exists: 4 of 5 is enough, 3 of 5
    // is not.
    for (const Case& c : {Case{{0.0, 0.125, 0.375, 0.625}, {0.25}, true},
                          Case{{0.0, 0.375, 0.625}, {0.25, 0.75}, false}}) {
        SongData data = uniform_song(1, c.kicks, c.snares);
        BarTimes x{0.0, 2.0};
        DetectedOnsets detected = testkit::onsets_for(data, x);
        detected.erase("snare");
        EXPECT_EQ(curve_align::_pick_anchors(data, x, detected).size(), c.picked ? 1u : 0u)
            << c.kicks.size() << " kicks";
    }
}

TEST(PickAnchors, NoKickOnsetsGiveNoAnchors) {
    SongData data = groove(8);
    BarTimes x = testkit::scaled_bar_times(data, 120.0, 0.0, [](int) { return 1.0; });
    DetectedOnsets detected = testkit::onsets_for(data, x);
    detected.erase("kick");
    EXPECT_TRUE(curve_align::_pick_anchors(data, x, detected).empty());
}

TEST(UserAnchors, OutOfRangeBarsAndNonFiniteTimesAreRejected) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (curve_align::Anchor bad :
         {curve_align::Anchor{-1, 1.0}, curve_align::Anchor{9, 1.0}, curve_align::Anchor{3, nan},
          curve_align::Anchor{3, inf}, curve_align::Anchor{3, -inf}}) {
        EXPECT_THROW(curve_align::check_user_anchors({{2, 4.0}, bad}, 8), platform::ValueError)
            << bad.first << " " << bad.second;
    }
    EXPECT_NO_THROW(curve_align::check_user_anchors({{0, 0.0}, {8, 16.0}}, 8));
}

TEST(NearestDistance, CursorSearchAgreesWithPlainSearchInAnyOrder) {
    std::vector<double> onsets{0.5, 1.0, 1.0, 2.5, 7.0, 7.25, 30.0};
    std::vector<double> queries{-3.0, 0.5, 0.75, 40.0, 1.0, 2.0, 7.1, 0.0, 29.0, 7.25, 3.0};
    std::size_t cursor = 0;
    for (double t : queries) {
        double plain = std::numeric_limits<double>::infinity();
        for (double o : onsets)
            plain = std::min(plain, std::abs(o - t));
        EXPECT_EQ(curve_align::nearest_distance(onsets, t, cursor), plain) << t;
        EXPECT_EQ(curve_align::nearest_distance(onsets, t), plain) << t;
    }
    EXPECT_TRUE(std::isinf(curve_align::nearest_distance(std::vector<double>{}, 1.0)));
}

}  // namespace
