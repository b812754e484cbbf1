// The engine table: names resolve to their rows, the drum rows reach the engines their names
// promise, and docs/engines.md is the table's own text.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_rigid.h"
#include "experiments/engine_table.h"
#include "platform/errors.h"
#include "tools/testkit/synthetic_drums.h"
#include "tools/testkit/synthetic_mix.h"

namespace {

using curve_align::BarTimes;
using engine_table::Family;

// Lookups return addresses inside ENGINES, compared by identity, and engine_of maps each row's
// mode back to that same row. Names must match exactly: a case change, a trailing space or an
// empty name all give nullptr.
TEST(EngineTable, NamesResolveToTheirRowsInReportOrder) {
    EXPECT_EQ(engine_table::mode_names(Family::drum),
              (std::vector<std::string>{"dp", "smooth", "hybrid", "rigid"}));
    for (const engine_table::Engine& engine : engine_table::ENGINES) {
        ASSERT_EQ(engine_table::find_engine(engine.name), &engine);
        EXPECT_EQ(&engine_table::engine_of(engine.mode), &engine);
    }
    for (const char* unknown : {"", "Hybrid", "hybrid ", "midi"})
        EXPECT_EQ(engine_table::find_engine(unknown), nullptr) << unknown;
    EXPECT_FALSE(engine_table::find_engine("dp")->takes_anchors);
}

TEST(EngineTable, DrumRowsReachTheEnginesTheirNamesPromise) {
    curve_align::Song song;
    // Twelve bars at 120 BPM whose lengths cycle through the factors 1.00, 1.01 and 1.02 (from b %
    // 3), with onsets generated from those times.
    song.data = testkit::groove_song(12, 120.0);
    const BarTimes truth = testkit::scaled_bar_times(song.data, 120.0, 0.05,
                                                     [](int b) { return 1.0 + 0.01 * (b % 3); });
    song.detected = testkit::onsets_for(song.data, truth, 0.004);
    song.tempo = 120.0;
    // These times stand in for an already computed dp result. The dp row must hand them back
    // unchanged, and the hybrid row must pass them on as dp_x.
    const BarTimes x_dp = truth;
    // One anchor 10 ms off bar 4's true time, so each engine must actually receive the anchors to
    // reproduce its direct call.
    const std::vector<curve_align::Anchor> anchors = {{4, truth[4] + 0.01}};

    auto fit = [&](const char* mode) {
        return engine_table::fit_drum_mode(*engine_table::find_engine(mode), song, x_dp, anchors);
    };
    // Each row is compared exactly with a direct call of the engine its name promises, using the
    // same song, tempo and anchors. Smooth and hybrid differ only by the dp times and the pull.
    EXPECT_EQ(fit("dp"), x_dp);
    EXPECT_EQ(fit("rigid"), curve_align::fit_rigid_curve(song.data, song.detected, 120.0, anchors));
    EXPECT_EQ(fit("smooth"), curve_align::fit_tempo_curve(song.data, song.detected, 120.0,
                                                          {.user_anchors = anchors}));
    EXPECT_EQ(fit("hybrid"), curve_align::fit_tempo_curve(song.data, song.detected, 120.0,
                                                          {.dp_x = x_dp,
                                                           .dp_pull = curve_align::DP_PULL_DEFAULT,
                                                           .user_anchors = anchors}));
}

// The markdown file must equal engines_markdown() byte for byte; the file is found two levels
// above QUENFOLD_TEST_DATA.
TEST(EngineTable, DocsAreTheTablesOwnText) {
    const std::string path = std::string(QUENFOLD_TEST_DATA) + "/../../docs/engines.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), engine_table::engines_markdown())
        << "regenerate with: build/tools/quenfold-modes > docs/engines.md";
}

}  // namespace

namespace {

// Fullmix rows have no drum fitter. Rows that take anchors split into build_features and
// align_from_features, while the others offer align_song alone. features_key is empty for the
// latter and is the row's own name for the former, except the Viterbi, which shares the refined
// row's key.
TEST(EngineTable, FullmixRowsNameTheirEnginesAndFeatureKeys) {
    EXPECT_EQ(engine_table::mode_names(Family::fullmix),
              (std::vector<std::string>{"fullmix_chroma", "fullmix_activity", "fullmix_combined",
                                        "midi_chroma", "midi_chroma_activity",
                                        "midi_chroma_refined", "midi_chroma_viterbi"}));
    for (const std::string& name : engine_table::mode_names(Family::fullmix)) {
        SCOPED_TRACE(name);
        const engine_table::Engine& e = *engine_table::find_engine(name);
        EXPECT_EQ(e.fit_drum, nullptr);
        EXPECT_EQ(e.takes_anchors, e.fullmix.build_features != nullptr);
        EXPECT_EQ(e.takes_anchors, e.fullmix.align_from_features != nullptr);
        EXPECT_EQ(!e.takes_anchors, e.fullmix.align_song != nullptr);
        EXPECT_EQ(e.features_key, !e.takes_anchors                ? ""
                                  : name == "midi_chroma_viterbi" ? "midi_chroma_refined"
                                                                  : name);
    }
    // The Viterbi reads the refined mode's features; features of another kind are a fault.
    const curve_align::BarTimes truth = testkit::scaled_bar_times(
        testkit::groove_song(8, 120.0), 120.0, 0.0, [](int) { return 1.0; });
    const engine_table::FullmixFeatures refine =
        testkit::synthetic_mix_features(8, 120.0, truth, truth.back());
    const auto& viterbi = *engine_table::find_engine("midi_chroma_viterbi");
    // Refined-mode features for eight bars give nine boundary times.
    EXPECT_EQ(viterbi.fullmix.align_from_features(refine, {}, {}).x_refined.size(), 9u);
    const engine_table::FullmixFeatures chroma = prototype_midi_chroma_dtw::ChromaFeatures{};
    EXPECT_THROW(viterbi.fullmix.align_from_features(chroma, {}, {}), std::logic_error);
}

}  // namespace
