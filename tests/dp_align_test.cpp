// Per-bar DP aligner on hand-built score records and onset lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/align_test_dp.h"
#include "platform/errors.h"
#include "platform/rounding.h"
#include "tools/testkit/synthetic_drums.h"

using align_test::DpOptions;
using align_test::DpResult;
using align_test::SongData;

namespace {

using Positions = std::vector<double>;

SongData make_song(int n_bars, double bpm, Positions kicks = {0.0}) {
    return testkit::kick_only_song(n_bars, bpm, std::move(kicks));
}

double round4(double x) {
    return platform::round_half_even(x, 4);
}

// ---- Steady songs ----------------------------------------------------------------------------

TEST(DpAlign, ExactTempoSingleKickLandsOnEveryDownbeat) {
    SongData song = make_song(16, 120.0);
    std::vector<double> kicks;
    for (int b = 0; b < 16; ++b)
        kicks.push_back(2.0 * b);
    DpResult r = align_test::global_dp_align(song, kicks);
    ASSERT_EQ(r.confirmed.size(), 16u);
    ASSERT_EQ(r.confidence.size(), 16u);
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(r.confirmed[b], round4(kicks[b])) << "bar " << b;
}

TEST(DpAlign, KicksWithinTheToleranceKeepTheSteadyGrid) {
    // Every kick is a few milliseconds off the 2 s grid: the grid (fallback) starts match them
    // without a tempo penalty, so they win over the kicks themselves.
    SongData song = make_song(16, 120.0);
    std::vector<double> kicks;
    for (int b = 0; b < 16; ++b)
        kicks.push_back(2.0 * b + 0.0123 * std::sin(b));
    DpResult r = align_test::global_dp_align(song, kicks);
    for (int b = 0; b < 16; ++b)
        EXPECT_EQ(r.confirmed[b], 2.0 * b) << "bar " << b;
}

TEST(DpAlign, FollowsAGradualTempoDriftWithFourKicksPerBar) {
    // Bars stretch by 1% each; with four kicks a bar the search follows the drift.
    SongData song = make_song(12, 120.0, {0.0, 0.25, 0.5, 0.75});
    std::vector<double> starts{0.0};
    std::vector<double> kicks;
    double dur = 2.0;
    for (int b = 0; b < 12; ++b) {
        for (double p : {0.0, 0.25, 0.5, 0.75})
            kicks.push_back(starts.back() + p * dur);
        starts.push_back(starts.back() + dur);
        dur *= 1.01;
    }
    DpResult r = align_test::global_dp_align(song, kicks);
    for (int b = 0; b < 12; ++b)
        EXPECT_NEAR(r.confirmed[b], starts[b], 0.05) << "bar " << b;
    EXPECT_GT(starts[11] - 22.0, 1.0);  // far from the nominal grid by the end
}

TEST(DpAlign, EqualScoresPickTheEarliestCandidate) {
    // One bar: every candidate scores 0, so the earliest wins and the confidence is 0.
    SongData song = make_song(1, 120.0);
    std::vector<double> kicks{-0.3, 0.3};
    DpResult r = align_test::global_dp_align(song, kicks);
    EXPECT_EQ(r.confirmed, std::vector<double>{-0.3});
    EXPECT_EQ(r.confidence, std::vector<double>{0.0});
}

TEST(DpAlign, OneCandidateRowHasInfiniteConfidence) {
    SongData song = make_song(2, 120.0);
    DpResult r = align_test::global_dp_align(song, std::vector<double>{});
    EXPECT_EQ(r.confirmed, (std::vector<double>{0.0, 2.0}));
    EXPECT_EQ(r.confidence[0], std::numeric_limits<double>::infinity());
}

TEST(DpAlign, ZeroBarsGiveEmptyLists) {
    SongData song = make_song(0, 120.0);
    std::vector<double> kicks{0.0};
    EXPECT_TRUE(align_test::global_dp_align(song, kicks).confirmed.empty());
    DpResult r = align_test::global_dp_align_by_section(song, kicks, {0, 3});
    EXPECT_TRUE(r.confirmed.empty());
    EXPECT_TRUE(r.confidence.empty());
}

TEST(DpAlign, OnlyKickSnareAndHihatHavePositions) {
    SongData song = make_song(1, 120.0);
    EXPECT_EQ(align_test::instrument_positions(song, "kick"), &song.kick_positions);
    EXPECT_EQ(align_test::instrument_positions(song, "snare"), &song.snare_positions);
    EXPECT_EQ(align_test::instrument_positions(song, "hihat"), &song.hihat_positions);
    EXPECT_EQ(align_test::instrument_positions(song, "toms"), nullptr);
}

// ---- Bars without kicks ----------------------------------------------------------------------

// Kick on 1 and snare on 3 in every bar, but bar 3 has only the snare; from bar 3 on the
// recording is 60 ms late. Only snare (or hi-hat) onsets can place bar 3 there; without them
// the bar keeps its fallback start.
TEST(DpAlign, KicklessBarTakesCandidatesFromCorroboratingOnsets) {
    struct Case {
        std::string name;
        bool as_extra;
        bool as_activity;
        double expected_bar3;
    };
    const std::vector<Case> cases{
        {"snare as corroborating onsets", true, false, 6.06},
        {"hi-hat as activity onsets", false, true, 6.06},
        {"no onsets but kicks", false, false, 6.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongData song = make_song(6, 120.0);
        std::vector<double> kicks;
        std::vector<double> others;
        for (int b = 0; b < 6; ++b) {
            double start = 2.0 * b + (b >= 3 ? 0.06 : 0.0);
            if (b != 3) kicks.push_back(start);
            others.push_back(start + 1.0);
        }
        song.kick_positions[3].clear();
        DpOptions options;
        if (c.as_extra) {
            song.snare_positions.assign(6, {0.5});
            options.extra_onsets["snare"] = others;
        }
        if (c.as_activity) {
            song.hihat_positions.assign(6, {0.5});
            options.activity_onsets["hihat"] = others;
        }
        DpResult r = align_test::global_dp_align(song, kicks, options);
        EXPECT_DOUBLE_EQ(r.confirmed[3], c.expected_bar3);
        EXPECT_DOUBLE_EQ(r.confirmed[4], 8.06);
    }
}

TEST(DpAlign, OnsetsOfUnknownInstrumentsAreIgnored) {
    SongData song = make_song(4, 120.0);
    song.kick_positions[2].clear();
    std::vector<double> kicks{0.0, 2.0, 6.0};
    DpOptions options;
    options.extra_onsets["toms"] = {4.3};
    DpResult with = align_test::global_dp_align(song, kicks, options);
    DpResult without = align_test::global_dp_align(song, kicks);
    EXPECT_EQ(with.confirmed, without.confirmed);
    EXPECT_EQ(with.confidence, without.confidence);
}

// ---- Duration bounds -------------------------------------------------------------------------

// Bar 0 (4/4 at 120, 2 s) has one kick on the downbeat plus `snare_hits` snare positions; bar 1
// is a 2/4 bar (a time-signature bar: wide window, no tempo penalty) whose only kick onset is at
// x. Bar 1 starts at x when the duration x given to bar 0 is inside the bounds, else at its
// fallback 2.0.
TEST(DpAlign, DurationBoundsAreExclusive) {
    struct Case {
        int snare_hits;
        double x;
        double expected;
    };
    const std::vector<Case> cases{
        // Three notated hits: normal bounds 0.5 and 1.5 times the 2 s bar.
        {2, 3.0, 2.0},
        {2, 2.999, 2.999},
        {2, 1.0, 2.0},
        {2, 1.001, 1.001},
        // Two notated hits: a sparse bar, bounds 0.85 and 1.15.
        {1, 2.3, 2.0},
        {1, 2.299, 2.299},
        {1, 1.7, 2.0},
        {1, 1.701, 1.701},
        // One hit: sparse too.
        {0, 2.5, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("snare hits " + std::to_string(c.snare_hits) + ", x " + std::to_string(c.x));
        SongData song = make_song(2, 120.0);
        song.time_sig[1] = {2, 4};
        song.snare_positions[0].assign(c.snare_hits, 0.5);
        for (int i = 0; i < c.snare_hits; ++i)
            song.snare_positions[0][i] = 0.25 * (i + 1);
        DpOptions options;
        options.extra_onsets["snare"] = {};
        std::vector<double> kicks{0.0, c.x};
        DpResult r = align_test::global_dp_align(song, kicks, options);
        EXPECT_EQ(r.confirmed[0], 0.0);
        EXPECT_DOUBLE_EQ(r.confirmed[1], c.expected);
    }
}

TEST(DpAlign, NormalWindowMissesAFarOnsetThatASignatureBarFinds) {
    // The same far onset (1.0 s from the reference 2.0, beyond 0.4 × 2 s) is found only when
    // bar 1 is a time-signature bar (window 1.5 × nominal).
    SongData steady = make_song(2, 120.0, {0.0, 0.25, 0.5});
    SongData changing = steady;
    changing.time_sig[1] = {3, 4};
    std::vector<double> kicks{0.0, 2.998};
    EXPECT_DOUBLE_EQ(align_test::global_dp_align(steady, kicks).confirmed[1], 2.0);
    EXPECT_DOUBLE_EQ(align_test::global_dp_align(changing, kicks).confirmed[1], 2.998);
}

// Bar 1 is a 2/4 bar (uncertain), bar 2 another 2/4 bar right after it. Bar 2's row holds 3.0
// (fallback, no kick there, 1 point from bar 1) and 3.1 (its kick, 2 points minus the tempo
// penalty of a bar lasting 1.1 s instead of 1.0 s); the confidence is their difference.
TEST(DpAlign, BarAfterASignatureChangeHasAReducedTempoPenalty) {
    SongData song = make_song(3, 120.0);
    song.time_sig[1] = {2, 4};
    song.time_sig[2] = {2, 4};
    std::vector<double> kicks{0.0, 2.0, 3.1};
    DpResult r = align_test::global_dp_align(song, kicks);
    EXPECT_EQ(r.confirmed, (std::vector<double>{0.0, 2.0, 3.1}));
    EXPECT_NEAR(r.confidence[2], 1.0 - 0.1 * 0.1 * 6.0 * 0.6, 1e-9);

    DpOptions heavier;
    heavier.tempo_penalty_weight = 10.0;
    r = align_test::global_dp_align(song, kicks, heavier);
    EXPECT_NEAR(r.confidence[2], 1.0 - 0.1 * 0.1 * 10.0 * 0.6, 1e-9);
}

TEST(DpAlign, InfeasibleBarFallsBackToNominalStarts) {
    // At 10^6 bpm a 4/4 bar lasts 0.24 ms; rounded to 4 places every candidate duration is
    // 0.2 or 0.3 ms, outside the sparse bounds, so no transition into bar 1 is finite.
    SongData song = make_song(3, 1e6, {});
    DpOptions options;
    options.first_bar_start = 10.0;
    DpResult r = align_test::global_dp_align(song, std::vector<double>{}, options);
    const double nominal = align_test::bar_duration_seconds(4, 4, 1e6);
    EXPECT_EQ(r.confirmed[0], round4(10.0));
    EXPECT_EQ(r.confirmed[1], round4(10.0 + nominal));
}

// ---- Sections --------------------------------------------------------------------------------

// Eight bars with one downbeat kick each; odd bars are 0.1 s late. A section starting at bar 4
// restarts the search from bar 3's start plus a nominal bar (6.1 + 2.0): its row holds the
// kick (8.0) and the fallback (8.1), both unscored, so the confidence of bar 4 is 0.
SongData section_song() {
    return make_song(8, 120.0);
}

std::vector<double> section_kicks() {
    std::vector<double> kicks;
    for (int b = 0; b < 8; ++b)
        kicks.push_back(2.0 * b + (b % 2 ? 0.1 : 0.0));
    return kicks;
}

TEST(DpAlignBySection, SectionsRestartFromTheChainedReference) {
    SongData song = section_song();
    std::vector<double> kicks = section_kicks();
    DpResult whole = align_test::global_dp_align(song, kicks);
    DpResult cut = align_test::global_dp_align_by_section(song, kicks, {4});
    // Bar 4's own hit is not scored: its fallback gives bar 4 a nominal length.
    for (int b = 0; b < 8; ++b) {
        EXPECT_DOUBLE_EQ(whole.confirmed[b], round4(kicks[b])) << "bar " << b;
        EXPECT_DOUBLE_EQ(cut.confirmed[b], b == 4 ? 8.1 : round4(kicks[b])) << "bar " << b;
    }
    EXPECT_EQ(cut.confidence[4], 0.0);
    EXPECT_GT(whole.confidence[4], 0.5);
    EXPECT_EQ(std::vector<double>(cut.confidence.begin(), cut.confidence.begin() + 4),
              std::vector<double>(whole.confidence.begin(), whole.confidence.begin() + 4));
}

TEST(DpAlignBySection, NextSectionStartsOneLastBarAfterTheSectionEnd) {
    // Bar 0 is a 3/4 bar (1.5 s at 120 bpm), bars 1-7 are 4/4: the section starting at bar 4
    // starts one 4/4 bar after bar 3, whatever meter the previous section opened with.
    SongData song = section_song();
    song.time_sig[0] = {3, 4};
    std::vector<double> kicks;
    for (int b = 0; b < 8; ++b)
        kicks.push_back((b == 0 ? 0.0 : 1.5 + 2.0 * (b - 1)) + (b % 2 ? 0.1 : 0.0));
    DpResult cut = align_test::global_dp_align_by_section(song, kicks, {4});
    ASSERT_EQ(cut.confirmed.size(), 8u);
    EXPECT_DOUBLE_EQ(cut.confirmed[3], 5.6);
    EXPECT_DOUBLE_EQ(cut.confirmed[4], 7.6);
}

TEST(DpAlignBySection, UncertainSectionStartsAreNotBoundaries) {
    std::vector<double> kicks = section_kicks();
    // Bar 4 changes time signature: the mark there is dropped.
    SongData signature = section_song();
    for (int b = 4; b < 8; ++b)
        signature.time_sig[b] = {3, 4};
    // Bars 2-3 are silent and bar 4 is the first bar after them.
    SongData silence = section_song();
    silence.kick_positions[2].clear();
    silence.kick_positions[3].clear();
    // Bar 2 has only a hi-hat (kicks still count as seen), bar 3 nothing (no longer), bar 4 a
    // hi-hat again: bars 4 and 5 follow silence for sections although the DP itself treats bar
    // 5 as steady.
    SongData hihat_gap = section_song();
    for (int b : {2, 3, 4})
        hihat_gap.kick_positions[b].clear();
    hihat_gap.hihat_positions[2] = {0.0};
    hihat_gap.hihat_positions[4] = {0.0};
    DpOptions with_hihat;
    with_hihat.activity_onsets["hihat"] = {4.0, 8.0};

    struct Case {
        std::string name;
        const SongData& song;
        DpOptions options;
        int mark;
    };
    const std::vector<Case> cases{
        {"time-signature change", signature, {}, 4},
        {"first bar after silence", silence, {}, 4},
        {"first kick after hi-hat only bars", hihat_gap, with_hihat, 5},
        {"first hi-hat after a silent bar", hihat_gap, with_hihat, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DpResult whole = align_test::global_dp_align(c.song, kicks, c.options);
        DpResult cut = align_test::global_dp_align_by_section(c.song, kicks, {c.mark}, c.options);
        EXPECT_EQ(cut.confirmed, whole.confirmed);
        EXPECT_EQ(cut.confidence, whole.confidence);
    }
    // A hi-hat-only bar right after kicks is not uncertain: a mark there is kept.
    DpResult cut = align_test::global_dp_align_by_section(hihat_gap, kicks, {2}, with_hihat);
    DpResult whole = align_test::global_dp_align(hihat_gap, kicks, with_hihat);
    EXPECT_NE(cut.confidence, whole.confidence);
}

TEST(DpAlignBySection, OutOfRangeMarksAreIgnored) {
    SongData song = section_song();
    std::vector<double> kicks = section_kicks();
    DpResult whole = align_test::global_dp_align(song, kicks);
    DpResult cut = align_test::global_dp_align_by_section(song, kicks, {-2, 0, 8, 12});
    EXPECT_EQ(cut.confirmed, whole.confirmed);
    EXPECT_EQ(cut.confidence, whole.confidence);
}

TEST(DpAlignBySection, ShortTimeSignatureListIsRejected) {
    SongData song = make_song(4, 120.0);
    song.time_sig.resize(2);
    EXPECT_THROW(align_test::global_dp_align_by_section(song, std::vector<double>{0.0}, {}),
                 platform::ValueError);
}

}  // namespace
