// One-call alignment, the accuracy report and the scoring against studio ground truth: error
// statistics, report layout, mode dispatch, and a short studio song end to end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "experiments/curve_align.h"
#include "experiments/curve_align_fit.h"
#include "experiments/curve_align_report.h"
#include "experiments/curve_align_song.h"
#include "experiments/engine_table.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "tests/mido_reader.h"
#include "tools/accuracy_lib/accuracy.h"
#include "tools/studio_lib/studio.h"

namespace fs = std::filesystem;
using curve_align::BarTimes;

namespace {

fs::path temp_root() {
    return fs::temp_directory_path() / ("quenfold_accuracy_test_" + std::to_string(::getpid()));
}

align_test::SongData song_data(std::vector<align_test::TimeSig> sigs) {
    align_test::SongData data;
    data.n_bars = static_cast<int>(sigs.size());
    data.original_tempo = 120.0;
    data.time_sig = std::move(sigs);
    return data;
}

}  // namespace

TEST(GtErrorsMs, IgnoresSyncPointsBeyondTheBarTimesAndInterpolatesP90) {
    const BarTimes x{0.0, 1.0, 2.0, 3.0};
    // Errors 10, 0, 30 and 100 ms; bars 4 and 10 lie beyond x, bar -1 before it.
    const std::map<int, double> gt{{-1, 7.0}, {0, 0.010}, {1, 1.0}, {2, 2.030},
                                   {3, 3.1},  {4, 99.0},  {10, 5.0}};
    auto st = curve_align::gt_errors_ms(x, gt);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->n, 4);
    EXPECT_NEAR(st->median, 20.0, 1e-9);
    EXPECT_NEAR(st->mean, 35.0, 1e-9);
    EXPECT_NEAR(st->max, 100.0, 1e-9);
    // Sorted 0, 10, 30, 100: position 0.9 × 3 = 2.7 lies 70 % of the way from 30 to 100.
    EXPECT_NEAR(st->p90, 79.0, 1e-9);

    EXPECT_FALSE(curve_align::gt_errors_ms(x, {}));
    EXPECT_FALSE(curve_align::gt_errors_ms(x, {{4, 1.0}}));
}

TEST(TempoCurveStats, BarTemposFollowEachBarsBeats) {
    // 4/4 at 120, 6/8 (3 beats) at 120, 4/4 at 160, 4/4 at 120.
    const auto data = song_data({{4, 4}, {6, 8}, {4, 4}, {4, 4}});
    const BarTimes x{0.0, 2.0, 3.5, 5.0, 7.0};
    auto st = curve_align::tempo_curve_stats(x, data);
    EXPECT_NEAR(st.mean, 130.0, 1e-9);
    EXPECT_NEAR(st.std, std::sqrt(300.0), 1e-9);  // population: deviations 10, 10, 30, 10
    EXPECT_NEAR(st.max_jump, 40.0, 1e-9);
    EXPECT_EQ(st.n_jumps, 2);

    EXPECT_THROW(curve_align::tempo_curve_stats(BarTimes{0.0, 2.0}, data), platform::ValueError);
}

TEST(ReportText, RowsHeadingsAndLabelsHaveTheirFixedLayout) {
    curve_align::ErrorStats errors;
    errors.median = 8.4;
    errors.mean = 12.5;  // halves go to even: 12
    errors.max = 120.6;
    curve_align::TempoCurveStats tempo;
    tempo.std = 1.234;
    tempo.max_jump = 5.678;
    tempo.n_jumps = 3;
    EXPECT_EQ(curve_align::report_row("DP baseline", errors, tempo),
              "       DP baseline | errMs md/mean/max      8/  12/  121 | tempo std/maxJump/#>3 "
              "  1.23/  5.68/  3");
    EXPECT_EQ(curve_align::report_row("hybrid pull=80", std::nullopt, tempo),
              "    hybrid pull=80 | errMs md/mean/max       -- no GT -- | tempo std/maxJump/#>3 "
              "  1.23/  5.68/  3");
    EXPECT_EQ(curve_align::report_heading("Some Song", 12), "\n=== Some Song  (12 GT pts) ===");

    for (auto [value, text] : std::vector<std::pair<double, std::string>>{
             {300.0, "300"}, {0.5, "0.5"}, {1.0, "1"}, {1e-5, "1e-05"}, {2.25, "2.25"}}) {
        EXPECT_EQ(curve_align::shortest_number(value), text);
    }
}

TEST(Align, UnknownModesFailBeforeAnythingIsLoaded) {
    for (const char* mode : {"", "Hybrid", "midi_chroma_refined", "dp "}) {
        try {
            curve_align::align("/nonexistent/song", mode);
            FAIL() << "mode '" << mode << "' was accepted";
        } catch (const platform::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "unknown mode '" + std::string(mode) + "'");
        }
    }
}

TEST(Benchmark, SkipsFoldersWithoutScore) {
    const fs::path empty = temp_root() / "Empty Song";
    fs::create_directories(empty);
    std::ostringstream out;
    const fs::path folders[] = {empty};
    curve_align::benchmark(folders, out);
    EXPECT_EQ(out.str(), "skip Empty Song: no gp matching " + empty.string() + "/**/*.gp\n");
}

TEST(Targets, MarkdownMarksAScenarioWhoseWorstSongMissesTheSongTarget) {
    auto song = [](std::string name, std::vector<double> hybrid) {
        return accuracy::SongScore{
            name, "steady", {{"dp", {1.0}, {}}, {"hybrid", std::move(hybrid), {}}}, {}};
    };
    // Pooled: median 5 and p90 within target, but one song's median is 25 ms.
    std::vector<accuracy::SongScore> scores{song("a", {1, 2, 3, 4, 5, 5, 6, 7}),
                                            song("b", {25, 25, 25})};
    std::string md = accuracy::markdown_document(scores, "report\n");
    EXPECT_NE(md.find("| steady | 2 | 5.0 | 25.0 | 25.0 | **no** |"), std::string::npos) << md;
    scores.pop_back();
    md = accuracy::markdown_document(scores, "report\n");
    EXPECT_NE(md.find("| steady | 1 | 4.5 | 6.3 | 4.5 | yes |"), std::string::npos) << md;
    EXPECT_NE(md.find("```text\nreport\n```\n"), std::string::npos);
}

TEST(TruthPoints, BarStartsOnlyAndNoMoreThanTheScoreHas) {
    accuracy::GroundTruth truth{"t", "intro_short", {2.0, 4.0, 6.0, 8.0}, {}};
    EXPECT_EQ(accuracy::truth_points(truth, 3),
              (std::map<int, double>{{0, 2.0}, {1, 4.0}, {2, 6.0}}));
    EXPECT_EQ(accuracy::truth_points(truth, 2), (std::map<int, double>{{0, 2.0}, {1, 4.0}}));
}

// A short steady studio song (8 bars), written once for the tests below.
class StudioSong : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        studio::Options o;
        o.scenario = "steady";
        o.seed = 3;
        o.bars = 8;
        folder_ = studio::write_song(o, temp_root() / "library").folder;
    }
    static void TearDownTestSuite() { fs::remove_all(temp_root()); }

    static inline fs::path folder_;
};

TEST_F(StudioSong, DpModeIgnoresUserAnchors) {
    const curve_align::Alignment plain = curve_align::align(folder_, "dp");
    const curve_align::Alignment anchored =
        curve_align::align(folder_, "dp", {{2, 50.0}, {5, 1.0}});
    EXPECT_EQ(anchored.x, curve_align::run_dp_baseline(*plain.song));
    EXPECT_EQ(anchored.x, plain.x);
}

TEST_F(StudioSong, AligningTwiceGivesBitwiseIdenticalBarTimes) {
    const curve_align::Alignment first = curve_align::align(folder_, "hybrid");
    const curve_align::Alignment second = curve_align::align(folder_, "hybrid");
    EXPECT_EQ(first.song->detected, second.song->detected);
    EXPECT_EQ(first.x, second.x);  // exact equality, not a tolerance
}

TEST_F(StudioSong, EveryModeIsScoredAgainstTheGroundTruth) {
    EXPECT_EQ(accuracy::song_folders(folder_), std::vector<fs::path>{folder_});
    EXPECT_EQ(accuracy::song_folders(folder_.parent_path()), std::vector<fs::path>{folder_});

    auto truth = accuracy::read_ground_truth(folder_);
    ASSERT_TRUE(truth);
    EXPECT_EQ(truth->scenario, "steady");
    const curve_align::SongPtr song = curve_align::load_song(folder_);
    const BarTimes dp_x = curve_align::run_dp_baseline(*song);
    const std::vector<std::string> modes = engine_table::mode_names(engine_table::Family::drum);
    const accuracy::SongScore score = accuracy::score_song(*song, dp_x, *truth, modes);

    EXPECT_EQ(score.name, folder_.filename().string());
    ASSERT_EQ(score.modes.size(), modes.size());
    // A steady song with clean stems, rendered the same on every run. Each mode's limits sit
    // about 1.5 times above what it reaches (dp 7.7 / 15.2 ms, smooth and hybrid 18.2 / 19.8 ms,
    // rigid 0.4 / 0.8 ms), so a mode that gets markedly worse fails. The curve fits sit some
    // 15-20 ms early (onset detection bias, see docs/accuracy.md).
    const std::map<std::string, std::pair<double, double>> median_and_max_ms = {
        {"dp", {12.0, 25.0}},
        {"smooth", {27.0, 30.0}},
        {"hybrid", {27.0, 30.0}},
        {"rigid", {1.0, 2.0}},
    };
    for (const accuracy::ModeErrors& m : score.modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_EQ(m.errors_ms.size(), 8u);  // every bar start, not the end of the last bar
        auto st = curve_align::error_stats(m.errors_ms);
        ASSERT_TRUE(median_and_max_ms.contains(m.mode)) << "no limits for this mode";
        EXPECT_LT(st->median, median_and_max_ms.at(m.mode).first);
        EXPECT_LT(st->max, median_and_max_ms.at(m.mode).second);
    }
    // The DP mode's errors are those of its baseline, bar by bar.
    for (int b = 0; b < 8; ++b)
        EXPECT_NEAR(score.modes[0].errors_ms[b], std::abs(dp_x[b] - truth->bar_starts[b]) * 1000.0,
                    1e-9);

    // Every true kick has a detected kick onset within 50 ms; the class list follows the stems.
    ASSERT_EQ(score.onset_bias.size(), 3u);
    EXPECT_EQ(score.onset_bias[0].onset_class, "kick");
    EXPECT_GT(score.onset_bias[0].truth_hits, 8);
    EXPECT_EQ(score.onset_bias[0].matched, score.onset_bias[0].truth_hits);

    EXPECT_FALSE(accuracy::read_ground_truth(temp_root()));
}

TEST_F(StudioSong, ReportListsTheBaselineTheCurveAndEachPositivePull) {
    const curve_align::SongPtr song = curve_align::load_song(folder_);
    std::ostringstream out;
    const curve_align::SongPtr songs[] = {song};
    const double pulls[] = {0.0, 5.0, 2.5};
    curve_align::report_songs(songs, out, 150.0, pulls);
    std::istringstream lines(out.str());
    std::vector<std::string> labels;
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "");
    std::getline(lines, line);
    EXPECT_EQ(line, "=== " + song->name + "  (0 GT pts) ===");
    while (std::getline(lines, line)) {
        EXPECT_NE(line.find("max       -- no GT -- | tempo"), std::string::npos) << line;
        labels.push_back(line.substr(0, 18));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"       DP baseline", "     curve lam=150",
                                                "     hybrid pull=5", "   hybrid pull=2.5"}));
}

// The hybrid result goes under the reference MIDI's notes beside it, and the file written is
// never taken for the song's reference afterwards.
TEST_F(StudioSong, WriteMidiPutsTheHybridResultBesideTheReference) {
    const curve_align::SongPtr song = curve_align::load_song(folder_);
    ASSERT_TRUE(song->ref_midi);
    const fs::path written = curve_align::hybrid_midi_path(*song->ref_midi);
    EXPECT_EQ(written, song->ref_midi->parent_path() /
                           (song->ref_midi->stem().string() + "-HYBRID-SYNCED.mid"));
    std::ostringstream out;
    const fs::path folders[] = {folder_};
    const double pulls[] = {5.0};
    curve_align::benchmark(folders, out, curve_align::LAMBDA, pulls, true);
    EXPECT_NE(out.str().find("wrote " + written.string() + "\n"), std::string::npos) << out.str();
    const nlohmann::json dump = mido_reader::read(written);
    ASSERT_FALSE(dump.is_null());
    EXPECT_EQ(dump["type"], 1);
    EXPECT_FALSE(dump["timeline"].empty());
    EXPECT_EQ(platform::find_reference_midi(folder_), song->ref_midi);

    // A song without a reference MIDI file says so and writes nothing.
    const curve_align::SongPtr bare = curve_align::load_song(folder_, curve_align::RefMidi::Skip);
    ASSERT_FALSE(bare->ref_midi);
    std::ostringstream bare_out;
    const curve_align::SongPtr songs[] = {bare};
    curve_align::report_songs(songs, bare_out, curve_align::LAMBDA, pulls, true);
    EXPECT_NE(bare_out.str().find("no reference MIDI for " + bare->name +
                                  ": -HYBRID-SYNCED.mid not written"),
              std::string::npos);
}
