// The alignment routes on short studio songs: results against the recording's truth, the saved
// anchors and offset rule of "/align", anchored refits per mode, refusals, the song cache (DP
// baselines per offset, reload, one load for parallel misses), the bar-0 pickup test, and the
// unroll step before the first load.
#include <cmath>
#include <functional>
#include <thread>

#include "experiments/align_test.h"
#include "experiments/curve_align_score_fit.h"
#include "platform/file_search.h"
#include "platform/zip_archive.h"
#include "server/alignment.h"
#include "server/gp_unroll.h"
#include "tests/studio_songs.h"
#include "tools/testkit/gpif_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;
using test_songs::read_file;
using test_songs::write_file;

class AlignTest : public test_songs::BackendTest {
  protected:
    // Checks the lengths first, so indexing `expected` by position stays in range, then compares
    // each pair as a double and names the failing entry.
    static void expect_near_all(const json& actual, const json& expected, double tol) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            EXPECT_NEAR(actual[i].get<double>(), expected[i].get<double>(), tol) << "entry " << i;
    }
};

// Aligns one 8-bar 4/4 song in each of the four modes with no anchors.json in its folder, so every
// answer must show empty anchors, a zero offset and no pickup.
TEST_F(AlignTest, AlignFollowsTheRecordingAndAnswersTheFullResult) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song);

    for (const std::string mode : {"hybrid", "dp", "smooth", "rigid"}) {
        SCOPED_TRACE(mode);
        Answer a = post("/align", {{"song_dir", song}, {"mode", mode}});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body["n_bars"], 8);
        EXPECT_EQ(a.body["time_sig"], json(std::vector<json>(8, {4, 4})));
        EXPECT_EQ(a.body["anchors"], json::array());
        EXPECT_EQ(a.body["mode"], mode);
        EXPECT_EQ(a.body["offset_s"], 0.0);
        EXPECT_TRUE(a.body["pickup_start_s"].is_null());
        // Ground truth comes from the synthetic recording, and 30 ms is the tolerance allowed for
        // every bar start.
        expect_near_all(a.body["bar_times"], truth["bar_starts"], 0.03);
        const json& x = a.body["bar_times"];
        ASSERT_EQ(a.body["tempo_bpm"].size(), 8u);
        for (std::size_t b = 0; b < 8; ++b) {
            // `bar_times` carries one more entry than there are bars, so `x[8]` closes bar 7.
            // Tempo is four beats over the bar's length: a bar lasting 2.0 s gives 4 * 60 / 2.0 =
            // 120 bpm.
            const double seconds = x[b + 1].get<double>() - x[b].get<double>();
            EXPECT_DOUBLE_EQ(a.body["tempo_bpm"][b].get<double>(), 4.0 * 60.0 / seconds);
        }
    }
    // All four modes must be served from the single cached load of the song.
    EXPECT_EQ(state_->cache.loads, 1);
}

TEST_F(AlignTest, TracksListTheScoreTracks) {
    const std::string song = add_song("steady", 8);
    Answer a = get("/tracks?song_dir=" + song);
    ASSERT_EQ(a.status, 200) << a.body;
    // Five tracks are expected, but only the first two are checked in full.
    ASSERT_EQ(a.body.size(), 5u);
    EXPECT_EQ(a.body[0], (json{{"index", 0}, {"name", "Drums"}, {"is_drums", true}}));
    EXPECT_EQ(a.body[1], (json{{"index", 1}, {"name", "Bass"}, {"is_drums", false}}));

    // A folder outside the served root and a missing folder under it both answer 404, each with
    // its own message; the second names the glob that found nothing.
    Answer outside = get("/tracks?song_dir=/etc");
    EXPECT_EQ(outside.status, 404);
    EXPECT_EQ(outside.body["detail"], "no song folder found under /etc");
    const std::string missing = (root_ / "Nope").string();
    Answer absent = get("/tracks?song_dir=" + missing);
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(absent.body["detail"], "no gp matching " + missing + "/**/*.gp");
}

TEST_F(AlignTest, AlignTakesTheSavedOffsetOnlyWithSavedAnchors) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song);
    const double t2 = truth["bar_starts"][2].get<double>() + 0.06;
    const double t3 = truth["bar_starts"][3].get<double>() - 0.04;

    // `request_offset` is what the request sends, `offset` is the offset the answer must report,
    // and `anchors` is what the answer must echo.
    struct Case {
        std::string file;  // "" writes no file
        double request_offset;
        double offset;
        json anchors;
    };
    // Traced rule: saved non-empty anchors bring their saved offset (request 0.0, saved 0.02 →
    // 0.02). Saved empty anchors keep the request's offset (saved 0.5, request 0.1 → 0.1). A bare
    // array of pairs carries no offset and yields 0.0. Bar 3.9 comes back as bar 3.
    const std::vector<Case> cases = {
        {"", 0.07, 0.07, json::array()},
        {json{{"mode", "smooth"}, {"offset_s", 0.02}, {"anchors", {{2, t2}}}}.dump(),
         0.0,
         0.02,
         {{2, t2}}},
        {json{{"mode", "hybrid"}, {"offset_s", 0.5}, {"anchors", json::array()}}.dump(), 0.1, 0.1,
         json::array()},
        {json::array({json::array({3, t3})}).dump(), 0.1, 0.0, {{3, t3}}},
        {json{{"anchors", {{3.9, t3}}}}.dump(), 0.1, 0.0, {{3, t3}}},
    };
    const fs::path file = fs::path(song) / "anchors.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Removing the file before each case keeps one case's saved anchors from leaking into the
        // next.
        fs::remove(file);
        if (!c.file.empty()) write_file(file, c.file);
        Answer a = post("/align", {{"song_dir", song}, {"offset_s", c.request_offset}});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body["offset_s"], c.offset);
        EXPECT_EQ(a.body["anchors"], c.anchors);
        EXPECT_EQ(a.body["mode"], "hybrid");  // the request's mode, never the saved one
        // Every saved anchor must pin its bar to within 5 ms of the saved time.
        for (const json& anchor : c.anchors) {
            EXPECT_NEAR(a.body["bar_times"][anchor[0].get<int>()].get<double>(),
                        anchor[1].get<double>(), 0.005);
        }
    }

    // Saved anchors combined with a request for "dp" are refused, because DP takes no anchors.
    write_file(file, json{{"mode", "hybrid"}, {"offset_s", 0.0}, {"anchors", {{2, t2}}}}.dump());
    Answer dp = post("/align", {{"song_dir", song}, {"mode", "dp"}});
    EXPECT_EQ(dp.status, 400);
    EXPECT_EQ(dp.body["detail"], app::DP_ANCHORS_MESSAGE);

    // The valid range 0..8 includes 8, the end of the last bar, so 99 is out of range.
    write_file(file, "[[99, 1.0]]");
    Answer beyond = post("/align", {{"song_dir", song}});
    EXPECT_EQ(beyond.status, 400);
    EXPECT_EQ(beyond.body["detail"], "anchor bar 99 lies outside 0..8");

    // A truncated anchors.json is refused as unprocessable (422), not silently ignored.
    write_file(file, "{\"anchors\": [[1, 2.0]");
    EXPECT_EQ(post("/align", {{"song_dir", song}}).status, 422);
}

// The fractional bar 2.7 is echoed as bar 2, and the anchored bars must land within 5 ms of their
// times in every mode that takes anchors.
TEST_F(AlignTest, RefitLandsAnchoredBarsOnTheirTimesInEveryCurveMode) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song);
    const double t2 = truth["bar_starts"][2].get<double>() + 0.08;
    const double t6 = truth["bar_starts"][6].get<double>() - 0.05;

    for (const std::string mode : {"hybrid", "smooth", "rigid"}) {
        SCOPED_TRACE(mode);
        Answer a = post("/refit", {{"song_dir", song},
                                   {"mode", mode},
                                   {"anchors", {{2.7, t2}, {6, t6}}},
                                   {"offset_s", 0.03}});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_NEAR(a.body["bar_times"][2].get<double>(), t2, 0.005);
        EXPECT_NEAR(a.body["bar_times"][6].get<double>(), t6, 0.005);
        EXPECT_EQ(a.body["anchors"], (json{{2, t2}, {6, t6}}));
        EXPECT_EQ(a.body["offset_s"], 0.03);
        EXPECT_EQ(a.body["mode"], mode);
    }
    // A refit answers only and must leave no anchors.json behind.
    EXPECT_FALSE(fs::exists(fs::path(song) / "anchors.json"));  // a refit never saves
}

TEST_F(AlignTest, RefitRefusesBadRequestsWithTheirMessages) {
    const std::string song = add_song("steady", 8);
    const std::string missing = (root_ / "Nope").string();
    struct Case {
        std::string body;
        int status;
        std::string detail;  // "" checks the status only
    };
    // Bodies are built as raw text so the cases can hold JSON that the builder cannot produce,
    // such as 1e999 or ill-shaped anchors.
    auto body = [&](const std::string& fields) {
        return "{\"song_dir\": " + json(song).dump() + ", " + fields + "}";
    };
    // Bar -1.5 is reported as -1, so bars truncate toward zero. Bar 1e20 gets its own "outside the
    // score" message. Ten anchors exceed the nine bar starts (0..8) of an 8-bar score.
    const std::vector<Case> cases = {
        {body(R"("mode": "dp", "anchors": [[2, 4.0]])"), 400, std::string(app::DP_ANCHORS_MESSAGE)},
        {body(R"("mode": "bogus")"), 400, "unknown mode 'bogus'"},
        {body(R"("mode": "midi_chroma_x", "anchors": [[2, 4.0]])"), 400,
         "unknown mode 'midi_chroma_x'"},
        {body(R"("anchors": [[9, 1.0]])"), 400, "anchor bar 9 lies outside 0..8"},
        {body(R"("anchors": [[-1.5, 1.0]])"), 400, "anchor bar -1 lies outside 0..8"},
        {body(R"("mode": "rigid", "anchors": [[1e20, 1.0]])"), 400,
         "anchor bar 1e+20 lies outside the score"},
        {body(R"("anchors": [[2, 1e308]])"), 400,
         "anchor time 1e+308 s of bar 2 lies far outside any recording"},
        {body(R"("anchors": [[2, -86400.5]])"), 400,
         "anchor time -86400.5 s of bar 2 lies far outside any recording"},
        {body(R"("anchors": [[0, 0.1], [1, 2.1], [2, 4.1], [3, 6.1], [4, 8.1], [5, 10.1],
                             [6, 12.1], [7, 14.1], [8, 16.1], [8, 16.2]])"),
         400, "10 anchors for a score of 8 bars: at most one per bar start (9)"},
        // JSON holds no infinite numbers: the body itself is refused.
        {body(R"("anchors": [[2, 1e999]])"), 422, ""},
        {body(R"("offset_s": -1e999)"), 422, ""},
        {body(R"("anchors": [[2]])"), 422, ""},
        {body(R"("anchors": [["2", 1.0]])"), 422, ""},
        {body(R"("anchors": [[true, 1.0]])"), 422, ""},
        {body(R"("anchors": {"2": 1.0})"), 422, ""},
        {R"({"song_dir": "/etc", "mode": "dp"})", 404, "no song folder found under /etc"},
        {"{\"song_dir\": " + json(missing).dump() + "}", 404,
         "no gp matching " + missing + "/**/*.gp"},
    };
    // Cases with an empty detail check only the status code.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Answer a = post_text("/refit", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(a.body["detail"], c.detail);
        }
    }
    // For a shape error the detail locates the fault; the second anchor's index appears as the
    // string "1".
    Answer shape = post_text("/refit", body(R"("anchors": [[1, 2.0], [2]])"));
    EXPECT_EQ(shape.body["detail"][0]["loc"], (json{"body", "anchors", "1"}));
}

// Baselines are counted per offset, and loads per song.
TEST_F(AlignTest, DpBaselineIsComputedOncePerOffset) {
    const std::string song = add_song("steady", 8);
    auto dp_refit = [&](double offset) {
        Answer a = post("/refit", {{"song_dir", song}, {"mode", "dp"}, {"offset_s", offset}});
        EXPECT_EQ(a.status, 200) << a.body;
        return a.body["bar_times"];
    };
    const json at_zero = dp_refit(0.0);
    // The first refit loads the song, and that load makes the one baseline at offset 0.
    EXPECT_EQ(state_->cache.dp_baselines, 1);  // the one made with the load
    // A new offset adds one baseline; repeating 0.05 must return the same bars without adding a
    // third.
    const json shifted = dp_refit(0.05);
    EXPECT_EQ(state_->cache.dp_baselines, 2);
    EXPECT_EQ(dp_refit(0.05), shifted);
    // A hybrid refit at an offset already seen leaves the baseline count at 2 and causes no
    // reload.
    Answer hybrid = post("/refit", {{"song_dir", song}, {"offset_s", 0.05}});
    EXPECT_EQ(hybrid.status, 200);
    EXPECT_EQ(state_->cache.dp_baselines, 2);
    EXPECT_EQ(state_->cache.loads, 1);

    // Onsets 50 ms later move the DP's bars later (bar 0 stays at its reference start).
    double largest = 0.0;
    // Bar 0 is skipped because it stays at its reference start. Each later bar may move from 0 up
    // to the 50 ms shift plus 6 ms of slack, and at least one must move by more than 20 ms.
    for (std::size_t b = 1; b < 8; ++b) {
        const double moved = shifted[b].get<double>() - at_zero[b].get<double>();
        EXPECT_GE(moved, 0.0) << b;
        EXPECT_LE(moved, 0.056) << b;
        largest = std::max(largest, moved);
    }
    EXPECT_GT(largest, 0.02);
}

TEST_F(AlignTest, ReloadReadsTheScoreAgainAndEverySpellingOfAFolderIsOneKey) {
    const std::string song = add_song("steady", 8);
    const fs::path folder(song);
    write_file(folder / "anchors.json", R"({"mode": "hybrid", "offset_s": 0.0, "anchors": []})");
    ASSERT_EQ(post("/align", {{"song_dir", song}}).body["n_bars"], 8);

    // The score is overwritten with 6 bars, but the cached 8-bar entry keeps answering until a
    // reload.
    const fs::path score = *platform::search_first(folder, platform::SCORE_PATTERN);
    testkit::write_gp(testkit::drum_score(6, 120.0), score);
    EXPECT_EQ(post("/align", {{"song_dir", song}}).body["n_bars"], 8);  // still cached
    // Other spellings of the folder name the same entry: no second load, no second copy.
    for (const std::string& spelling : {song + "/", song + "/.", song + "/../song"})
        EXPECT_EQ(post("/align", {{"song_dir", spelling}}).body["n_bars"], 8) << spelling;
    EXPECT_EQ(state_->cache.loads, 1);
    EXPECT_EQ(state_->cache.entries.size(), 1u);

    // The reload is spelled with a trailing slash, yet it must still clear the entry. The next
    // align then loads 6 bars, and the saved anchors.json survives.
    Answer reload = post("/reload", {{"song_dir", song + "/"}});
    EXPECT_EQ(reload.status, 200);
    EXPECT_EQ(reload.body, (json{{"ok", true}}));
    EXPECT_EQ(post("/align", {{"song_dir", song}}).body["n_bars"], 6);
    EXPECT_EQ(state_->cache.loads, 2);
    EXPECT_TRUE(fs::exists(folder / "anchors.json"));
    // Reloading a folder that was never loaded still answers 200.
    EXPECT_EQ(post("/reload", {{"song_dir", (root_ / "never-loaded").string()}}).status, 200);
}

TEST_F(AlignTest, ParallelRefitsOfAnUncachedSongShareOneLoad) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song);
    const json request = {{"song_dir", song},
                          {"mode", "hybrid"},
                          {"anchors", {{3, truth["bar_starts"][3].get<double>() + 0.02}}}};
    constexpr int N = 16;
    std::vector<Answer> answers(N);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and all threads are joined before any answer is read.
    for (int i = 0; i < N; ++i)
        threads.emplace_back(
            [&, i] { answers[static_cast<std::size_t>(i)] = post("/refit", request); });
    for (std::thread& t : threads)
        t.join();
    // All 16 answers must be identical, and the parallel misses must share one load.
    for (const Answer& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, answers[0].body);
    }
    EXPECT_EQ(state_->cache.loads, 1);
    // The server must still answer after the concurrent burst.
    EXPECT_EQ(get("/songs").status, 200);
}

// The anchors were saved against the written bar numbering, which the unrolled score no longer
// matches.
TEST_F(AlignTest, FirstAlignOnAScoreWithRepeatsAnswersForTheUnrolledScore) {
    const std::string song = add_song("repeats", 12);
    const json truth = ground_truth(song);
    const fs::path folder(song);
    // Written before the first load, so the unroll step meets an existing anchors file.
    write_file(folder / "anchors.json", "[[1, 2.0]]");

    Answer a = post("/align", {{"song_dir", song}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["n_bars"], truth["n_bars"]);
    // The played bar count must exceed the written count, or the test would not exercise any
    // unrolling.
    EXPECT_GT(truth["n_bars"].get<int>(), truth["written_bars"].get<int>());
    EXPECT_EQ(a.body["anchors"], json::array());
    // The old file is moved aside with its content unchanged, and the answer carries no anchors.
    EXPECT_FALSE(fs::exists(folder / "anchors.json"));
    EXPECT_EQ(read_file(folder / "anchors.pre-unroll.json"), "[[1, 2.0]]");
    expect_near_all(a.body["bar_times"], truth["bar_starts"], 0.05);
}

// Across several seeds and lengths, the unroll order computed from the written score's MasterBars
// must equal the order the performance played.
TEST(StudioRepeats, PlayedOrderIsTheUnrollOrderOfTheWrittenScore) {
    for (std::uint64_t seed : {1, 2, 3, 4}) {
        for (int bars : {12, 20}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", bars " + std::to_string(bars));
            studio::Options options;
            options.scenario = "repeats";
            options.seed = seed;
            options.bars = bars;
            const studio::SongPlan plan = studio::compose_song(options);
            const json truth = studio::ground_truth(plan, studio::perform_song(plan));
            // The process id in the name keeps concurrent test processes from sharing one
            // temporary file.
            const fs::path gp = fs::temp_directory_path() /
                                ("quenfold_repeats_" + std::to_string(::getpid()) + ".gp");
            testkit::write_gp(studio::build_score(plan), gp);
            const align_test::Gpif gpif = align_test::load_gpif(gp);
            fs::remove(gp);
            const std::vector<int> order = gp_unroll::playback_order(
                gp_unroll::read_master_bars(gpif.root().child("MasterBars")));
            EXPECT_EQ(json(order), truth["played_order"]);
        }
    }
}

// ---- Bar 0 as a pickup -------------------------------------------------------------------------

align_test::SongData four_four(int n_bars) {
    // Only the bar count and an all-4/4 signature list are filled in; every other field keeps its
    // default.
    align_test::SongData data;
    data.n_bars = n_bars;
    data.time_sig.assign(static_cast<std::size_t>(n_bars), {4, 4});
    return data;
}

TEST(BarZeroPickup, ResultGivesWhereAFullBarZeroWouldStart) {
    const align_test::SongData data = four_four(3);
    // Bar 1 lasts 2.0 s, but bar 0 only 1.5 s, so a full bar 0 would start at 1.52 - 2.0 = -0.48
    // s.
    json pickup = app::detail::_result(data, {0.02, 1.52, 3.52, 5.52}, {}, "hybrid", 0.0);
    EXPECT_NEAR(pickup["pickup_start_s"].get<double>(), -0.48, 1e-12);
    // Bar 0 starts at 2.0 s, four 0.5 s beats after zero, so it is treated as an intro and gets no
    // pickup.
    json intro = app::detail::_result(data, {2.0, 3.52, 5.52, 7.52}, {}, "hybrid", 0.0);
    EXPECT_TRUE(intro["pickup_start_s"].is_null());
    // A one-bar score gets no pickup either.
    EXPECT_TRUE(app::detail::_result(four_four(1), {0.02, 1.52}, {}, "dp", 0.0)["pickup_start_s"]
                    .is_null());
}

TEST(BarZeroPickup, DeficitRoundsHalvesToEvenAndKeepsOneBeat) {
    // Beats of 0.5 s (bar 1 lasts 2 s); bar 0 starts at 0 and x1 leaves `deficit` beats before 0.
    struct Case {
        // `deficit` is the number of beats missing from bar 0.
        double deficit;
        int trim;  // 0: no pickup
    };
    for (const Case c :
         {Case{0.4, 0}, Case{0.5, 0}, Case{0.96, 1}, Case{1.5, 2}, Case{2.5, 2}, Case{3.6, 3}}) {
        SCOPED_TRACE(c.deficit);
        // For example, deficit 1.5 gives x1 = 1.25, so bar 0 holds 2.5 of its 4 beats.
        const double x1 = 2.0 - c.deficit * 0.5;
        // Expected trims: 0.5 rounds half to even, giving 0 and so no pickup; 2.5 rounds to 2; 3.6
        // would round to 4 but is held at 3 so one beat is kept.
        const auto pickup = app::_bar0_pickup(four_four(3), {0.0, x1, x1 + 2.0, x1 + 4.0});
        if (c.trim == 0) {
            EXPECT_FALSE(pickup.has_value());
            continue;
        }
        ASSERT_TRUE(pickup.has_value());
        EXPECT_EQ(pickup->trim, c.trim);
        EXPECT_NEAR(pickup->deficit, c.deficit, 1e-9);
        // `u` is the beat length: bar 1's 2.0 s divided by four beats.
        EXPECT_DOUBLE_EQ(pickup->u, 0.5);
    }
    // Bar 0 started a beat or more after time 0: an intro, not a pickup.
    EXPECT_FALSE(app::_bar0_pickup(four_four(3), {0.5, 1.0, 3.0, 5.0}).has_value());
}

}  // namespace

// A damaged score is the user's file, not a fault of the server: every route that reads it
// answers 422 with the reader's message, naming the song folder as the request spelled it.
TEST_F(AlignTest, DamagedScoresAnswer422AtEveryRouteThatReadsThem) {
    // Each case damages the same score file in its own way before all three routes are tried.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
    };
    // Starts from a valid 8-bar drum score's XML, applies one edit and packs the result as the
    // score.
    auto with_xml = [](std::function<void(std::string&)> change) {
        return [change](const fs::path& gp) {
            std::string xml = testkit::gpif_xml(testkit::drum_score(8));
            change(xml);
            testkit::write_gp_xml(xml, gp);
        };
    };
    // The assert makes an edit that matches nothing fail the test instead of writing an undamaged
    // score.
    auto replace = [](std::string& xml, const std::string& from, const std::string& to) {
        const std::size_t at = xml.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        xml.replace(at, from.size(), to);
    };
    const std::vector<Case> cases = {
        {"not a zip", [](const fs::path& gp) { write_file(gp, "PK\x03\x04 but nothing more"); }},
        {"no score member",
         [](const fs::path& gp) {
             platform::write_zip(gp, {{"Content/other.xml", 0, 33, 8, "x"}});
         }},
        {"empty document", [](const fs::path& gp) { testkit::write_gp_xml("", gp); }},
        {"malformed XML", [](const fs::path& gp) { testkit::write_gp_xml("<GPIF><Score>", gp); }},
        {"signature 4/0",
         with_xml([&](std::string& x) { replace(x, "<Time>4/4</Time>", "<Time>4/0</Time>"); })},
        {"numerator overflow", with_xml([&](std::string& x) {
             replace(x, "<Time>4/4</Time>", "<Time>99999999999/4</Time>");
         })},
        {"no bars", with_xml([&](std::string& x) {
             // Replaces everything from the opening tag up to the closing tag with just the
             // opening tag, leaving MasterBars empty.
             const std::size_t open = x.find("<MasterBars>"), close = x.find("</MasterBars>");
             ASSERT_NE(open, std::string::npos);
             x.replace(open, close - open, "<MasterBars>");
         })},
    };
    const std::string song = add_song("steady", 8);
    const fs::path score = *platform::search_first(song, platform::SCORE_PATTERN);
    // The folder spelled another way than the server's own absolute path.
    const std::string sent = (root_ / "." / "song").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(score);
        for (const std::string route : {"/align", "/refit", "/tracks"}) {
            SCOPED_TRACE(route);
            // A reload before each route forces the damaged file to be read again rather than
            // served from cache.
            post("/reload", {{"song_dir", sent}});
            const Answer a = route == "/tracks" ? get("/tracks?song_dir=" + sent)
                                                : post(route, {{"song_dir", sent}});
            EXPECT_EQ(a.status, 422) << a.body;
            const std::string detail = a.body["detail"].get<std::string>();
            EXPECT_FALSE(detail.empty());
            // The message must be the reader's own, not a generic internal error.
            EXPECT_EQ(detail.find("internal error"), std::string::npos) << detail;
            // The detail must not leak the server's absolute folder path; it names the folder as
            // the request spelled it.
            EXPECT_EQ(detail.find(song + "/"), std::string::npos) << detail;
        }
    }
}

// The page reads the modes it offers from the engine table instead of naming them itself.
TEST_F(AlignTest, ModesListTheEngineTable) {
    const Answer a = get("/modes");
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<std::string> names;
    for (const json& row : a.body)
        names.push_back(row["mode"]);
    // The engine table's order is the order the page receives.
    EXPECT_EQ(names, (std::vector<std::string>{"dp", "smooth", "hybrid", "rigid", "fullmix_chroma",
                                               "fullmix_activity", "fullmix_combined",
                                               "midi_chroma", "midi_chroma_activity",
                                               "midi_chroma_refined", "midi_chroma_viterbi"}));
    // "dp" comes first and takes no anchors, and hybrid's second parameter is "dp_pull" with value
    // 1.0.
    EXPECT_EQ(a.body[0]["takes_anchors"], false);
    EXPECT_EQ(a.body[2]["parameters"][1]["name"], "dp_pull");
    EXPECT_EQ(a.body[2]["parameters"][1]["value"], 1.0);
}
