// Full-mix engines on ready features: the drum-onset refinement, the anchor-bounded chroma and
// blended warps, glitch healing and the Viterbi boundary search, on synthetic features whose bar
// times are known.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "experiments/prototype_chroma_activity_dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw_align.h"
#include "experiments/prototype_chroma_viterbi.h"
#include "experiments/prototype_fullmix_dtw_refine.h"
#include "experiments/prototype_midi_chroma_dtw_align.h"
#include "platform/errors.h"
#include "tools/testkit/synthetic_drums.h"
#include "tools/testkit/synthetic_mix.h"

namespace {

using align_test::SongData;
using curve_align::Anchor;
using curve_align::BarTimes;
namespace activity = prototype_chroma_activity_dtw;
namespace refined = prototype_chroma_refined_dtw;
namespace viterbi = prototype_chroma_viterbi;
using prototype_fullmix_dtw::refine_with_drums;

constexpr double HOP = testkit::MIX_HOP_S;

BarTimes uniform(int n_bars, double t0, double bar_s) {
    BarTimes x;
    for (int b = 0; b <= n_bars; ++b)
        x.push_back(t0 + b * bar_s);
    return x;
}

// Bar times whose bars drift from 2.0 s to 2.3 s over the song, from t0.
BarTimes drifting(int n_bars, double t0) {
    BarTimes x{t0};
    for (int b = 0; b < n_bars; ++b)
        x.push_back(x.back() + 2.0 + 0.3 * b / n_bars);
    return x;
}

// The blended engine on the six blend elements of a refine bundle.
dtw_align::EngineResult blended(const prototype_chroma_refined_dtw::RefineFeatures& f,
                                const std::vector<Anchor>& anchors = {},
                                const activity::BlendOptions& options = {}) {
    return activity::align_from_features(f.data, f.nominal_bar_times, f.expected_chroma,
                                         f.real_chroma, f.expected_activity, f.real_activity,
                                         anchors, options);
}

double max_error(const BarTimes& got, const BarTimes& want, int from = 0, int to = -1) {
    if (to < 0) to = int(want.size());
    double worst = 0.0;
    for (int b = from; b < to; ++b)
        worst = std::max(worst, std::abs(got[std::size_t(b)] - want[std::size_t(b)]));
    return worst;
}

void expect_strictly_increasing(const BarTimes& x, double gap) {
    for (std::size_t b = 1; b < x.size(); ++b)
        EXPECT_GE(x[b] - x[b - 1], gap - 1e-12) << "bar " << b;
}

// ---- Drum-onset refinement ---------------------------------------------------------------------

// One kick per bar on the downbeat.
SongData downbeats(int n_bars) {
    return testkit::kick_only_song(n_bars, 120.0);
}

TEST(RefineWithDrums, MatchesOnlyStrictlyInsideTheSearchReach) {
    const SongData data = downbeats(2);
    const BarTimes rough{10.0, 12.0, 14.0};
    struct Case {
        double onset;
        double bar0;
    };
    for (const Case c : {Case{10.3, 10.0}, Case{10.299, 10.299}, Case{9.75, 9.75}}) {
        const BarTimes x = refine_with_drums(data, rough, {c.onset}, {}, {});
        EXPECT_NEAR(x[0], c.bar0, 1e-12) << "onset " << c.onset;
        EXPECT_EQ(x[2], 14.0);  // the end of the last bar never moves
    }
}

TEST(RefineWithDrums, MovesBarsByTheMedianOffsetWithinTheWindow) {
    // Bar 0 carries four hits; bar 1 has no drums and lies 1 s after them; bar 2 lies far away.
    SongData data = testkit::kick_only_song(4, 120.0, {});
    data.kick_positions[0] = {0.0, 0.25, 0.5, 0.75};
    const BarTimes rough{10.0, 11.0, 20.0, 30.0, 40.0};
    const std::vector<double> kick{10.01, 10.27, 10.53, 10.85};  // +10, +20, +30, +100 ms
    const BarTimes x = refine_with_drums(data, rough, kick, {}, {});
    EXPECT_NEAR(x[0], 10.025, 1e-9);
    EXPECT_NEAR(x[1], 11.025, 1e-9);
    EXPECT_EQ(x[2], 20.0);
    EXPECT_EQ(x[3], 30.0);
}

TEST(RefineWithDrums, PinnedBarsStayAndOrderIsRepairedAroundThem) {
    SongData data = testkit::kick_only_song(3, 120.0, {});
    data.kick_positions[0] = {0.0};
    const BarTimes rough{10.0, 10.2, 12.0, 14.0};
    // Bar 0 is pulled 0.25 s late, past pinned bar 1.
    const BarTimes x = refine_with_drums(data, rough, {10.25}, {}, {}, {1});
    EXPECT_EQ(x[1], 10.2);
    EXPECT_NEAR(x[0], 10.19, 1e-12);
    // Without evidence nothing moves but the 10 ms order repair.
    const BarTimes flat = refine_with_drums(data, {5.0, 5.0, 5.0, 6.0}, {}, {}, {});
    EXPECT_EQ(flat, (BarTimes{5.0, 5.01, 5.02, 6.0}));
    EXPECT_THROW(refine_with_drums(data, {1.0, 2.0}, {}, {}, {}), platform::ValueError);
}

TEST(RefineWithDrums, OneOnsetServesSeveralHits) {
    SongData data = testkit::kick_only_song(1, 120.0, {0.0, 0.05});
    const auto samples = prototype_fullmix_dtw::_match_hits(data, {0.0, 2.0}, {0.02}, {}, {});
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_NEAR(samples[0].offset, 0.02, 1e-12);
    EXPECT_NEAR(samples[1].offset, -0.08, 1e-12);
}

// ---- Anchor-bounded warps ----------------------------------------------------------------------

TEST(BlendedCost, EachDistanceOverItsOwnLargest) {
    using platform::dsp::FeatureMatrix;
    FeatureMatrix ec{2, 2, {0, 3, 0, 4}};  // frames (0,0) and (3,4)
    FeatureMatrix rc{2, 1, {0, 0}};        // frame (0,0)
    FeatureMatrix ea{1, 2, {0.0, 1.0}};
    FeatureMatrix ra{1, 1, {0.5}};
    const std::vector<double> c = activity::_blended_cost(ec, rc, ea, ra, 0.25);
    // chroma distances 0 and 5 (largest 5); activity 0.5 and 0.5 (largest 0.5)
    EXPECT_DOUBLE_EQ(c[0], 0.25 * 0.0 + 0.75 * 1.0);
    EXPECT_DOUBLE_EQ(c[1], 0.25 * 1.0 + 0.75 * 1.0);
    FeatureMatrix zero{2, 2, {0, 0, 0, 0}};
    FeatureMatrix zero_a{1, 2, {0, 0}};
    for (double v : activity::_blended_cost(zero, zero, zero_a, zero_a, 0.5))
        EXPECT_EQ(v, 0.0);  // nothing divides by zero
}

TEST(LeadIn, FindsTheFirstColumnOfTheMusic) {
    // Row r matches column r + 3 exactly; the first three columns match nothing.
    const std::size_t rows = 5, cols = 8;
    std::vector<double> c(rows * cols, 1.0);
    for (std::size_t r = 0; r < rows; ++r)
        c[r * cols + r + 3] = 0.0;
    EXPECT_EQ(activity::_lead_in_frames(c, rows, cols), 3u);
    // A real span under a third of the nominal one has no path: no lead-in.
    EXPECT_EQ(activity::_lead_in_frames(std::vector<double>(10 * 2, 0.0), 10, 2), 0u);
}

TEST(BlendedWarp, FollowsADriftingRecordingWithoutAnchors) {
    const int n = 24;
    const BarTimes truth = drifting(n, 0.0);
    const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back() + 0.02);
    const auto r =
        activity::align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                                      f.expected_activity, f.real_activity);
    EXPECT_EQ(r.x_rough, r.x_refined);
    EXPECT_EQ(r.x_refined[0], 0.0);
    EXPECT_NEAR(r.x_refined.back(), double(f.real_chroma.frames) * HOP, 1.01 * HOP);
    EXPECT_LT(max_error(r.x_refined, truth), 2 * HOP);
    for (const char* k : {"kick", "snare", "hihat"})
        EXPECT_TRUE(r.onsets.at(k).empty());
    expect_strictly_increasing(r.x_refined, 0.001);
}

TEST(BlendedWarp, KeepsAnchorsAndWarpsEachSegmentAlone) {
    const int n = 24;
    const BarTimes truth = drifting(n, 1.0);
    const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back() + 1.0);
    const std::vector<Anchor> anchors{{0, truth[0]}, {8, truth[8]}, {n, truth[n]}};
    const auto r = blended(f, anchors);
    // Anchors stand, but the end of the last segment is where that segment's warp put it.
    EXPECT_EQ(r.x_refined[0], truth[0]);
    EXPECT_EQ(r.x_refined[8], truth[8]);
    EXPECT_NEAR(r.x_refined[n], truth[n], 1.01 * HOP);
    EXPECT_LT(max_error(r.x_refined, truth), 2 * HOP);
    // The plain chroma engine: the same segmentation, the same array twice, no onsets.
    const auto c = prototype_midi_chroma_dtw::align_from_features(
        f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma, anchors);
    EXPECT_EQ(c.x_rough, c.x_refined);
    EXPECT_EQ(c.x_refined[8], truth[8]);
    EXPECT_LT(max_error(c.x_refined, truth), 3 * HOP);
    EXPECT_TRUE(c.onsets.at("kick").empty());
}

TEST(BlendedWarp, AnchorsRunningBackwardsOrPastTheEndStayInOrder) {
    const int n = 12;
    const BarTimes truth = uniform(n, 0.0, 2.0);
    const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back());
    // Bar 6 anchored before bar 4: the later bars are flattened 1 ms apart.
    const auto back = blended(f, {{4, 8.0}, {6, 5.0}});
    expect_strictly_increasing(back.x_refined, 0.001);
    EXPECT_EQ(back.x_refined[4], 8.0);
    EXPECT_NEAR(back.x_refined[6] - back.x_refined[5], 0.001, 1e-9);
    // An anchor past the last real frame: its segment is placed linearly by nominal time.
    const auto past = blended(f, {{10, 30.0}, {n, 40.0}});
    EXPECT_NEAR(past.x_refined[11], 35.0, 1e-9);
    expect_strictly_increasing(past.x_refined, 0.001);
}

TEST(BlendedWarp, RefusesAnchorsOutsideTheScoreOrBeforeTheRecording) {
    const auto f = testkit::synthetic_mix_features(4, 120.0, uniform(4, 0.0, 2.0), 8.0);
    for (const Anchor& bad : {Anchor{-1, 1.0}, Anchor{5, 1.0}, Anchor{2, -0.5},
                              Anchor{2, std::nan("")}, Anchor{2, INFINITY}}) {
        EXPECT_THROW(blended(f, {bad}), platform::ValueError) << bad.first << " " << bad.second;
        EXPECT_THROW(refined::align_from_features(f, {bad}), platform::ValueError);
        EXPECT_THROW(viterbi::align_from_features(f, {bad}), platform::ValueError);
    }
}

TEST(BlendedWarp, ActivityAloneAlignsAScoreWithoutPitchedNotes) {
    const int n = 16;
    const BarTimes truth = drifting(n, 0.0);
    auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back());
    std::fill(f.expected_chroma.values.begin(), f.expected_chroma.values.end(), 0.0);
    const auto r = blended(f);
    expect_strictly_increasing(r.x_refined, 0.001);
    // Beats look alike, so the warp may slip by a beat (0.5 s) but not by a bar.
    EXPECT_LT(max_error(r.x_refined, truth), 1.0);
}

TEST(BlendedWarp, FreeStartSkipsALongIntroOnly) {
    const int n = 16;
    struct Case {
        double intro_s;
        bool moves;
    };
    for (const Case c : {Case{9.0, true}, Case{4.0, false}}) {
        const BarTimes truth = uniform(n, c.intro_s, 2.0);
        const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back(), true);
        const auto on = blended(f, {}, {.free_start = true});
        if (c.moves) {
            EXPECT_NEAR(on.x_refined[0], c.intro_s, 2 * HOP);
            const double frames = on.x_refined[0] / HOP;
            EXPECT_NEAR(frames, std::round(frames), 1e-9);  // on a frame boundary
        } else {
            EXPECT_EQ(on.x_refined[0], 0.0);
        }
        // An anchor on bar 0 switches the free start off.
        const auto pinned = blended(f, {{0, 0.5}}, {.free_start = true});
        EXPECT_EQ(pinned.x_refined[0], 0.5);
    }
}

// ---- Glitch healing ----------------------------------------------------------------------------

TEST(GlitchDetection, LoneLongBarIsReplacedAtTheDeclaredTempo) {
    const int n = 12;
    const BarTimes nominal = uniform(n, 0.0, 2.0);
    BarTimes x = uniform(n, 1.0, 2.0);
    for (std::size_t b = 6; b < x.size(); ++b)
        x[b] += 1.0;  // bar 5 lasts 3 s
    const std::vector<double> beats(n, 4.0);
    const auto corr = refined::_detect_glitch_anchors(x, beats, {}, {}, nominal);
    ASSERT_EQ(corr.size(), 2u);
    EXPECT_DOUBLE_EQ(corr.at(5), x[4] + 2.0);
    EXPECT_DOUBLE_EQ(corr.at(6), x[4] + 4.0);
}

TEST(GlitchDetection, TheFlaggingFactorDependsOnWhatIsNear) {
    const int n = 16;
    const BarTimes nominal = uniform(n, 0.0, 2.0);
    BarTimes x = uniform(n, 0.0, 2.0);
    for (std::size_t b = 9; b < x.size(); ++b)
        x[b] -= 2.0 - 2.0 / 1.2;  // bar 8 runs 20 % fast
    const std::vector<double> beats(n, 4.0);
    struct Case {
        std::set<int> sections, pinned;
        bool flagged;
    };
    for (const Case& c :
         {Case{{6}, {}, true}, Case{{}, {10}, false}, Case{{}, {}, false}, Case{{2}, {}, false}}) {
        const auto corr = refined::_detect_glitch_anchors(x, beats, c.pinned, c.sections, nominal);
        EXPECT_EQ(corr.contains(8), c.flagged);
    }
    // With a stretch to the next anchor: bars after the run reach it on time.
    BarTimes y = uniform(n, 0.0, 2.0);
    y[6] += 1.4;  // bar 5 long and bar 6 short
    y[12] = 24.6;
    const auto corr = refined::_detect_glitch_anchors(y, beats, {12}, {}, nominal);
    ASSERT_TRUE(corr.contains(6));
    const double scale = (24.6 - y[4]) / (24.0 - 8.0);
    EXPECT_DOUBLE_EQ(corr.at(6), y[4] + scale * 4.0);
}

TEST(GlitchDetection, LongRunsAndRunsAtTheEdgesAreLeftAlone) {
    const int n = 14;
    const BarTimes nominal = uniform(n, 0.0, 2.0);
    const std::vector<double> beats(n, 4.0);
    auto with_long_bars = [&](std::vector<int> bars) {
        std::vector<double> d(n, 2.0);
        for (int b : bars)
            d[std::size_t(b)] = 3.0;
        BarTimes x{0.0};
        for (double v : d)
            x.push_back(x.back() + v);
        return x;
    };
    EXPECT_TRUE(
        refined::_detect_glitch_anchors(with_long_bars({4, 5, 6, 7}), beats, {}, {}, nominal)
            .empty());
    EXPECT_FALSE(
        refined::_detect_glitch_anchors(with_long_bars({0}), beats, {}, {}, nominal).contains(0));
    EXPECT_FALSE(refined::_detect_glitch_anchors(with_long_bars({n - 1}), beats, {}, {}, nominal)
                     .contains(n - 1));
    // An anchored bar inside a run keeps its time and becomes the reference after it.
    const BarTimes x = with_long_bars({5, 6, 7});
    const auto corr = refined::_detect_glitch_anchors(x, beats, {6}, {}, nominal);
    EXPECT_FALSE(corr.contains(6));
    EXPECT_DOUBLE_EQ(corr.at(5), x[4] + 2.0);
    EXPECT_DOUBLE_EQ(corr.at(7), x[6] + 2.0);
}

TEST(RefinedEngine, SnapsToDrumsAndHealsAGlitch) {
    const int n = 20;
    const BarTimes truth = drifting(n, 0.0);
    const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back());
    const auto r = refined::align_from_features(f);
    // The median pools the hits of neighbouring bars, so a drifting tempo leaves a few ms.
    EXPECT_LT(max_error(r.x_refined, truth, 0, n), 0.012);
    EXPECT_LT(max_error(r.x_refined, truth, 0, n), max_error(r.x_rough, truth, 0, n) / 2);
    EXPECT_EQ(r.onsets.at("kick"), f.kick_onsets);
    // With healing off the answer is one refinement of stage 1.
    const auto plain = refined::align_from_features(f, {}, {.auto_heal = false});
    const auto stage1 =
        activity::align_from_features(f.data, f.nominal_bar_times, f.expected_chroma, f.real_chroma,
                                      f.expected_activity, f.real_activity);
    EXPECT_EQ(plain.x_rough, stage1.x_refined);
    EXPECT_EQ(plain.x_refined, refine_with_drums(f.data, stage1.x_refined, f.kick_onsets,
                                                 f.snare_onsets, f.hihat_onsets));
    // Anchored bars keep their times exactly.
    const std::vector<Anchor> anchors{{5, truth[5] + 0.03}, {12, truth[12]}};
    const auto a = refined::align_from_features(f, anchors);
    EXPECT_EQ(a.x_refined[5], truth[5] + 0.03);
    EXPECT_EQ(a.x_refined[12], truth[12]);
}

// ---- Viterbi -----------------------------------------------------------------------------------

TEST(ViterbiHitCost, IsAGaussianWellAroundTheNearestOnset) {
    const std::vector<double> onsets{1.0, 2.0};
    EXPECT_EQ(viterbi::_hit_cost(onsets, 2.0), 0.0);
    EXPECT_NEAR(viterbi::_hit_cost(onsets, 1.0 + viterbi::HIT_SIGMA), 1.0 - std::exp(-0.5), 1e-12);
    EXPECT_NEAR(viterbi::_hit_cost(onsets, 1.1), 1.0 - std::exp(-0.5 * std::pow(0.1 / 0.03, 2)),
                1e-12);
    EXPECT_EQ(viterbi::_hit_cost(onsets, 9.0), 1.0);
    EXPECT_EQ(viterbi::_hit_cost({}, 1.3), 0.0);  // a class without onsets costs nothing
}

// The refinement of a groove song laid out by `truth` from stage-1 times `rough`.
BarTimes viterbi_refit(const SongData& data, const BarTimes& truth, const BarTimes& rough,
                       const std::vector<Anchor>& anchors = {}) {
    curve_align::DetectedOnsets o = testkit::onsets_for(data, truth);
    return viterbi::refine_viterbi(data, rough, o["kick"], o["snare"], o["hihat"], anchors);
}

TEST(ViterbiRefine, MovesABarHalfABeatLateBackOntoItsPattern) {
    const int n = 16;
    const SongData data = testkit::groove_song(n, 120.0);
    const BarTimes truth = uniform(n, 1.0, 2.0);
    BarTimes rough = truth;
    rough[7] += 0.25;  // half a beat late: its downbeat sits on an eighth-note hi-hat
    const BarTimes x = viterbi_refit(data, truth, rough);
    EXPECT_LT(max_error(x, truth), 0.003);
    for (std::size_t b = 1; b < x.size(); ++b)
        EXPECT_GT(x[b] - x[b - 1], viterbi::MIN_BAR_S);
}

TEST(ViterbiRefine, AnchoredBoundariesKeepTheirTimes) {
    const int n = 12;
    const SongData data = testkit::groove_song(n, 120.0);
    const BarTimes truth = uniform(n, 0.0, 2.0);
    const BarTimes x = viterbi_refit(data, truth, truth, {{4, 8.07}, {9, 18.0}});
    EXPECT_EQ(x[4], 8.07);
    EXPECT_EQ(x[9], 18.0);
    EXPECT_NEAR(x[3], 6.0, 0.08);
}

TEST(ViterbiRefine, EdgeRulesRelaxTheTempoAtTheDrumEntranceAndAfterTheTail) {
    const int n = 10;
    SongData data = testkit::groove_song(n, 120.0);
    for (auto* all : {&data.kick_positions, &data.snare_positions, &data.hihat_positions})
        (*all)[0].clear();
    data.kick_positions[7] = {0.0};
    data.snare_positions[7].clear();
    data.hihat_positions[7].clear();
    for (int b = 8; b < n; ++b) {
        for (auto* all : {&data.kick_positions, &data.snare_positions, &data.hihat_positions})
            (*all)[std::size_t(b)].clear();
    }
    const BarTimes x = uniform(n, 0.0, 2.0);
    const auto ref = viterbi::_reference_durations(x, std::vector<double>(n, 4.0));
    const viterbi::EdgeRules e = viterbi::_edge_handling(data, x, ref, {{1.0, 4.0}, {3.0}, {}});
    EXPECT_EQ(e.tail, 7);
    EXPECT_EQ(e.tempo_weight, (std::vector<double>{0, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e.extra[1], (std::vector<double>{1.0, 3.0}));  // within one bar of 2.0 s
    EXPECT_EQ(e.extra[5], (std::vector<double>{}));
    // No kick or snare anywhere: tempo everywhere, no extras, the tail is the end.
    SongData hats = testkit::groove_song(n, 120.0);
    for (auto* all : {&hats.kick_positions, &hats.snare_positions})
        for (auto& bar : *all)
            bar.clear();
    const viterbi::EdgeRules h = viterbi::_edge_handling(hats, x, ref, {{1.0}, {}, {}});
    EXPECT_EQ(h.tail, n);
    EXPECT_EQ(h.tempo_weight, std::vector<double>(n, 1.0));
    EXPECT_TRUE(h.extra[1].empty());
}

TEST(ViterbiRefine, SqueezedOpeningIsLaidOutAgainFromTheFirstSteadyBars) {
    const int n = 40;
    const SongData data = testkit::groove_song(n, 120.0);
    const BarTimes truth = uniform(n, -0.5, 2.0);  // bar 0 starts before the recording
    // Stage 1 ran bars 0 … 8 at twice the tempo, ending at the true bar 9.
    BarTimes rough = truth;
    for (int b = 8; b >= 0; --b)
        rough[std::size_t(b)] = rough[std::size_t(b) + 1] - 1.0;
    curve_align::DetectedOnsets o = testkit::onsets_for(data, truth);
    const viterbi::Onsets onsets{o["kick"], o["snare"], o["hihat"]};
    const std::vector<double> beats(n, 4.0);
    const BarTimes fixed = viterbi::_fix_leading_squeeze(data, rough, beats, onsets, {});
    EXPECT_LT(max_error(fixed, truth, 1, n + 1), 1e-9);
    EXPECT_EQ(fixed[0], 0.0);  // never before the recording
    // An anchor before bar 9 prevents it, and so does a squeeze longer than a third of the song.
    EXPECT_EQ(viterbi::_fix_leading_squeeze(data, rough, beats, onsets, {{3, rough[3]}}), rough);
    BarTimes long_squeeze = truth;
    for (int b = 14; b >= 0; --b)
        long_squeeze[std::size_t(b)] = long_squeeze[std::size_t(b) + 1] - 1.0;
    EXPECT_EQ(viterbi::_fix_leading_squeeze(data, long_squeeze, beats, onsets, {}), long_squeeze);
}

TEST(ViterbiRefine, RefusesAnchorsThatLeaveABarNoRoom) {
    const SongData data = testkit::groove_song(8, 120.0);
    const BarTimes x = uniform(8, 0.0, 2.0);
    for (const std::vector<Anchor>& anchors :
         {std::vector<Anchor>{{3, 6.0}, {4, 6.05}}, std::vector<Anchor>{{3, 6.0}, {4, 5.0}},
          std::vector<Anchor>{{2, 4.0}, {5, 4.1}}}) {
        try {
            viterbi::refine_viterbi(data, x, {}, {}, {}, anchors);
            ADD_FAILURE() << "accepted";
        } catch (const platform::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("anchors on bars"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(viterbi::refine_viterbi(data, x, {}, {}, {}, {{3, 6.0}, {4, 6.06}}));
}

TEST(ViterbiRefine, CollapsedStageOneFallsBackInsteadOfAnArbitraryPath) {
    // Every bar of stage 1 lasts 1 ms: no grid pair is longer than 50 ms.
    const int n = 30;
    const SongData data = testkit::groove_song(n, 120.0);
    BarTimes rough;
    for (int b = 0; b <= n; ++b)
        rough.push_back(10.0 + 0.001 * b);
    std::vector<std::string> lines;
    const BarTimes x = viterbi::refine_viterbi(data, rough, {}, {}, {}, {},
                                               [&](const std::string& l) { lines.push_back(l); });
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("[viterbi] bar ", 0), 0u);
    EXPECT_NEAR(max_error(x, rough), 0.0, 1e-9);
    expect_strictly_increasing(x, 0.001);
}

TEST(ViterbiEngine, FindsBarZeroAfterAnUnnotatedIntro) {
    const int n = 16;
    const BarTimes truth = uniform(n, 9.0, 2.0);
    const auto f = testkit::synthetic_mix_features(n, 120.0, truth, truth.back(), true);
    const auto r = viterbi::align_from_features(f);
    EXPECT_LT(max_error(r.x_refined, truth), 0.005);
    EXPECT_NEAR(r.x_rough[0], 9.0, 2 * HOP);
    for (std::size_t b = 1; b < r.x_refined.size(); ++b)
        EXPECT_GT(r.x_refined[b] - r.x_refined[b - 1], viterbi::MIN_BAR_S);
}

}  // namespace
