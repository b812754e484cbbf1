// The anchors file ("/save-anchors", both file forms, refusals) and the per-bar training rows
// written beside it: the rows of a save against the alignment without anchors, the CSV format,
// and saves whose rows cannot be made.
#include <cmath>
#include <limits>
#include <thread>

#include "experiments/bar_training_data.h"
#include "platform/errors.h"
#include "server/anchors.h"
#include "tests/studio_songs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;
using test_songs::read_file;
using test_songs::write_file;

// Splits text into lines that each end in CRLF and drops the terminators, so "a\r\nb\r\n" gives
// {"a", "b"}. Text after the last CRLF is never returned. It leaves start short of the text's
// size, so the check below fails when a file's last row lacks its CRLF.
std::vector<std::string> csv_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the last line ends in CRLF";
    return lines;
}

// Splits at every comma and ignores CSV quoting, so it always returns at least one field: "a,,b"
// gives {"a", "", "b"} and "" gives {""}. A quoted field that holds a comma would be cut in two,
// which is why the rows test strips the quoted song name before it splits.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(',', start)) != std::string::npos; start = end + 1)
        fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    return fields;
}

// post, post_text, console, add_song, ground_truth, root_ and state_, as used below, come from
// test_songs::BackendTest.
class AnchorsTest : public test_songs::BackendTest {};

TEST_F(AnchorsTest, SaveWritesTheFileInTheDefaultLayout) {
    // A folder without score: the anchors are saved, the training rows report the failed load.
    const fs::path folder = root_ / "Pending";
    fs::create_directories(folder);
    const std::string song = folder.string();
    struct Case {
        json body;
        std::string file;
    };
    const std::vector<Case> cases = {
        {{{"anchors", {{12.0, 31.5}}}},
         R"({"mode": "hybrid", "offset_s": 0.0, "anchors": [[12, 31.5]]})"},
        {{{"mode", "smooth"}, {"offset_s", 0.02}, {"anchors", {{4.9, 10}, {-0.5, 0.25}}}},
         R"({"mode": "smooth", "offset_s": 0.02, "anchors": [[4, 10.0], [0, 0.25]]})"},
        {{{"mode", "sección"}}, R"({"mode": "secci\u00f3n", "offset_s": 0.0, "anchors": []})"},
    };
    // Each case is copied so that song_dir can be added to its body. All three saves go to one
    // folder, and each replaces the anchors.json of the one before.
    for (Case c : cases) {
        SCOPED_TRACE(c.file);
        c.body["song_dir"] = song;
        Answer a = post("/save-anchors", c.body);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, (json{{"saved", true}}));
        EXPECT_EQ(read_file(folder / "anchors.json"), c.file);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // The folder also holds no bar_training_data.csv, because none of the three saves could make
    // rows.
    EXPECT_EQ(names, std::vector<std::string>{"anchors.json"});  // no temporary left behind
    const std::vector<std::string> lines = console();
    // Each save logs one line about the failed score load, and only the first is checked word for
    // word.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[bar_training_data] failed to log " + song +
                            ": NotFoundError: no gp matching " + song + "/**/*.gp");
}

TEST_F(AnchorsTest, LoadSavedReadsBothFormsAndRefusesDamagedFiles) {
    const fs::path folder = root_ / "A";
    fs::create_directories(folder);
    // A folder without anchors.json reads as no anchors and no mode, not as an error.
    EXPECT_TRUE(app::_load_saved(folder).anchors.empty());
    EXPECT_FALSE(app::_load_saved(folder).mode.has_value());

    struct Case {
        std::string file;
        std::vector<curve_align::Anchor> anchors;
        std::optional<std::string> mode;
        double offset;
    };
    // A bare list of pairs reads with no mode and offset 0.0. In the object form a missing mode
    // stays empty and a missing offset is 0.0. Bars are cut to integers as on save, so -0.5
    // becomes 0 and 7.99 becomes 7.
    const std::vector<Case> cases = {
        {"[[3, 10.2]]", {{3, 10.2}}, std::nullopt, 0.0},
        {R"({"mode": "rigid", "anchors": [[1, 2]]})", {{1, 2.0}}, "rigid", 0.0},
        {R"({"mode": "x", "offset_s": 0.25, "anchors": [[-0.5, 1], [7.99, 3.5]]})",
         {{0, 1.0}, {7, 3.5}},
         "x",
         0.25},
        {R"({"offset_s": 0.5})", {}, std::nullopt, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(folder / "anchors.json", c.file);
        const app::SavedAnchors saved = app::_load_saved(folder);
        EXPECT_EQ(saved.anchors, c.anchors);
        EXPECT_EQ(saved.mode, c.mode);
        EXPECT_EQ(saved.offset_s, c.offset);
    }

    // A write followed by a read keeps both anchors on bar 2 in their order. The offset -0.125 is
    // a binary fraction, so it must come back exactly.
    app::detail::_write_saved(folder, "smooth", -0.125, {{2, 1.5}, {2, 1.75}});
    const app::SavedAnchors back = app::_load_saved(folder);
    EXPECT_EQ(back.anchors, (std::vector<curve_align::Anchor>{{2, 1.5}, {2, 1.75}}));
    EXPECT_EQ(back.mode, "smooth");
    EXPECT_EQ(back.offset_s, -0.125);

    // Each of these gives FormatError: unparsable text, a pair of one number, anchors that are not
    // a list, an offset given as a string, a mode given as a number, and a top-level number.
    for (const std::string damaged : {"[[1, 2.0]", "[[1]]", R"({"anchors": 3})",
                                      R"({"offset_s": "0.1"})", R"({"mode": 4})", "7"}) {
        SCOPED_TRACE(damaged);
        write_file(folder / "anchors.json", damaged);
        EXPECT_THROW(app::_load_saved(folder), platform::FormatError);
    }
    // A bar of 1e20 parses as JSON but cannot become a bar index, so this is a ValueError rather
    // than a FormatError.
    write_file(folder / "anchors.json", "[[1e20, 2.0]]");
    EXPECT_THROW(app::_load_saved(folder), platform::ValueError);
}

TEST_F(AnchorsTest, SaveRefusesAnchorsOutsideTheScoreAndKeepsTheOldFile) {
    // add_song makes an 8-bar score. The accepted bars are 0..8, where 8 is the end of the last
    // bar, as the message for bar 9 shows.
    const std::string song = add_song("steady", 8);
    const fs::path file = fs::path(song) / "anchors.json";
    write_file(file, "[[1, 2.0]]");
    // The body is built as raw text so that numbers such as 1e999 reach the server unparsed.
    // json(song).dump() quotes and escapes the folder path.
    auto body = [&](const std::string& fields) {
        return "{\"song_dir\": " + json(song).dump() + ", " + fields + "}";
    };
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    const fs::path pending = root_ / "Pending";
    fs::create_directories(pending);
    // The folder "Pending" has no score, yet bar -2 is refused there with 400, so the check for
    // bars before 0 needs no score. A folder missing under root_, or one outside it such as /tmp,
    // gives 404.
    const std::vector<Case> cases = {
        {body(R"("anchors": [[9, 1.0]])"), 400, "anchor bar 9 lies outside 0..8"},
        // JSON holds no infinite numbers: the body itself is refused.
        {body(R"("anchors": [[2, 1e999]])"), 422, ""},
        {body(R"("offset_s": 1e999)"), 422, ""},
        {body(R"("anchors": [[2, 1.0, 3]])"), 422, ""},
        {"{\"song_dir\": " + json(pending.string()).dump() + ", \"anchors\": [[-2, 1.0]]}", 400,
         "anchor bar -2 lies before bar 0"},
        {"{\"song_dir\": " + json((root_ / "Nope").string()).dump() + "}", 404,
         "no song folder found under " + (root_ / "Nope").string()},
        {R"({"song_dir": "/tmp"})", 404, "no song folder found under /tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // post_text sends the string unchanged, so malformed or overflowing numbers reach the
        // server's own parser.
        Answer a = post_text("/save-anchors", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        // An empty detail means that only the status is checked.
        if (!c.detail.empty()) {
            EXPECT_EQ(a.body["detail"], c.detail);
        }
    }
    // No refusal touched the earlier file, wrote a file in the score-less folder, or created the
    // missing folder.
    EXPECT_EQ(read_file(file), "[[1, 2.0]]");
    EXPECT_FALSE(fs::exists(pending / "anchors.json"));
    EXPECT_FALSE(fs::exists(root_ / "Nope"));
}

TEST_F(AnchorsTest, SaveWritesTrainingRowsAgainstTheAlignmentWithoutAnchors) {
    // The folder name holds a comma and quotes, so the CSV song column must be quoted.
    const std::string song = add_song("steady", 8, "Band, \"Live\"");
    const fs::path csv = fs::path(song) / "bar_training_data.csv";
    // The refit without anchors is the baseline the rows are measured against. It uses the same
    // 0.02 s offset as the saves below.
    Answer auto_fit = post("/refit", {{"song_dir", song}, {"offset_s", 0.02}});
    ASSERT_EQ(auto_fit.status, 200) << auto_fit.body;
    const json& baseline = auto_fit.body["bar_times"];
    // Moving bar 2 by 0.1 s gives its row a correction of about 0.1.
    const double t2 = baseline[2].get<double>() + 0.1;

    Answer saved =
        post("/save-anchors", {{"song_dir", song}, {"offset_s", 0.02}, {"anchors", {{2, t2}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    std::vector<std::string> lines = csv_lines(read_file(csv));
    // The file holds a header plus one row for each of the song's 8 bars.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0],
              "song,bar,dp_confidence,has_kick,has_snare,has_hihat,time_sig_num,time_sig_den,"
              "is_section_start,bar_fraction,local_tempo_jump,needs_correction,correction_s");
    // The song column is the folder's name, quoted for its comma and quotes.
    const std::string quoted_name = "\"Band, \"\"Live\"\"\"";
    // Checks that the row begins with the quoted name (rfind at 0 is a prefix test), then splits
    // the rest. After the split, f[0] is bar, f[5] and f[6] are the meter, f[8] is bar_fraction,
    // f[9] is local_tempo_jump, f[10] is needs_correction and f[11] is correction_s.
    auto fields = [&](const std::string& line) {
        EXPECT_EQ(line.rfind(quoted_name + ",", 0), 0u) << line;
        return split(line.substr(quoted_name.size() + 1));  // bar ... correction_s
    };
    for (std::size_t b = 0; b < 8; ++b) {
        SCOPED_TRACE(b);
        const std::vector<std::string> f = fields(lines[b + 1]);
        ASSERT_EQ(f.size(), 12u);
        EXPECT_EQ(f[0], std::to_string(b));
        EXPECT_EQ(f[5], "4");
        EXPECT_EQ(f[6], "4");
        // bar_fraction is the bar index over the bar count, so bar 4 gives 4 / 8 = 0.5, which is
        // checked as text below.
        EXPECT_EQ(std::stod(f[8]), static_cast<double>(b) / 8.0);
        if (b == 2) {
            EXPECT_EQ(f[10], "1");
            EXPECT_DOUBLE_EQ(std::stod(f[11]), t2 - baseline[2].get<double>());
        } else {
            EXPECT_EQ(f[10], "0");
            // An uncorrected bar is written as "0.0", not as 0.
            EXPECT_EQ(f[11], "0.0");
        }
    }
    EXPECT_EQ(fields(lines[1])[8], "0.0");  // bar_fraction of bar 0
    EXPECT_EQ(fields(lines[1])[9], "0.0");  // no tempo jump into bar 0
    EXPECT_EQ(fields(lines[5])[8], "0.5");

    // A second save replaces the rows; of two anchors on one bar the later counts.
    const double t5 = baseline[5].get<double>() - 0.2;
    saved = post("/save-anchors",
                 {{"song_dir", song}, {"offset_s", 0.02}, {"anchors", {{5, t5 - 0.1}, {5, t5}}}});
    ASSERT_EQ(saved.status, 200);
    lines = csv_lines(read_file(csv));
    // lines[3] is bar 2, which is no longer anchored, and lines[6] is bar 5.
    EXPECT_EQ(fields(lines[3])[10], "0");
    EXPECT_EQ(fields(lines[6])[10], "1");
    EXPECT_DOUBLE_EQ(std::stod(fields(lines[6])[11]), t5 - baseline[5].get<double>());

    // A mode without a baseline: the anchors are saved, the rows are left as they were.
    const std::string before = read_file(csv);
    // fit_baseline has no baseline for midi_chroma. The save still answers 200 and writes the
    // mode, while the CSV keeps the rows of the previous save.
    saved = post("/save-anchors", {{"song_dir", song}, {"mode", "midi_chroma"}});
    ASSERT_EQ(saved.status, 200);
    EXPECT_EQ(saved.body, (json{{"saved", true}}));
    EXPECT_EQ(read_file(csv), before);
    EXPECT_EQ(json::parse(read_file(fs::path(song) / "anchors.json"))["mode"], "midi_chroma");
    const std::vector<std::string> lines_out = console();
    ASSERT_FALSE(lines_out.empty());
    EXPECT_EQ(lines_out.back(), "[bar_training_data] failed to log " + song +
                                    ": ValueError: unknown mode 'midi_chroma'");
    // The refit and all three saves share a single load of the song through the cache.
    EXPECT_EQ(state_->cache.loads, 1);
}

// ---- Rows and their file ------------------------------------------------------------------------

TEST(TrainingRows, RowsDescribeTheBaselineAndLabelTheAnchoredBars) {
    curve_align::Song song;
    song.data.n_bars = 3;
    song.data.time_sig = {{4, 4}, {3, 4}, {4, 4}};
    song.data.kick_positions = {{0.0, 0.5}, {}, {0.0}};
    song.data.snare_positions = {{0.25}};  // shorter than the score: no snare after bar 0
    song.data.hihat_positions = {{}, {0.0, 0.5}, {}};
    song.section_starts = {1};
    const double inf = std::numeric_limits<double>::infinity();
    // 120 bpm, then 3/4 in 1 s (180 bpm), then 120 bpm again; no confidence for bar 2.
    const bar_training_data::Baseline baseline{{10.0, 12.0, 13.0, 15.0}, {1.5, inf}};
    // Bar 1 has two anchors, and the later one, 12.25, counts. Bar 3 is the end time of the last
    // bar, so it gets no row. Bar 0's anchor lies before its baseline time.
    const std::vector<bar_training_data::Row> rows = bar_training_data::rows_from_baseline(
        "s", song, baseline, {{1, 12.5}, {1, 12.25}, {3, 16.0}, {0, 9.5}});

    ASSERT_EQ(rows.size(), 3u);
    // Confidences are indexed by bar. Bar 1's infinite value and bar 2's missing one both become
    // NaN.
    EXPECT_EQ(rows[0].dp_confidence, 1.5);
    EXPECT_TRUE(std::isnan(rows[1].dp_confidence));
    EXPECT_TRUE(std::isnan(rows[2].dp_confidence));
    // A bar has a kick, snare or hi-hat flag when its list of positions is non-empty. A bar past
    // the end of a list counts as empty.
    EXPECT_EQ((std::vector<int>{rows[0].has_kick, rows[1].has_kick, rows[2].has_kick}),
              (std::vector<int>{1, 0, 1}));
    EXPECT_EQ((std::vector<int>{rows[0].has_snare, rows[1].has_snare, rows[2].has_snare}),
              (std::vector<int>{1, 0, 0}));
    EXPECT_EQ((std::vector<int>{rows[0].has_hihat, rows[1].has_hihat, rows[2].has_hihat}),
              (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(rows[1].time_sig_num, 3);
    EXPECT_EQ((std::vector<int>{rows[0].is_section_start, rows[1].is_section_start,
                                rows[2].is_section_start}),
              (std::vector<int>{0, 1, 0}));
    // bar_fraction for bar 2 is its index over the 3 bars, 2 / 3.
    EXPECT_DOUBLE_EQ(rows[2].bar_fraction, 2.0 / 3.0);
    EXPECT_EQ(rows[0].local_tempo_jump, 0.0);
    // Tempo is beats over bar length. Bar 0 is 4 beats in 2 s = 120 bpm, bar 1 is 3 beats in 1 s =
    // 180 bpm, and bar 2 is 4 beats in 2 s = 120 bpm. The jump is the size of the change from the
    // previous bar, 60 each time, and bar 0 has none.
    EXPECT_DOUBLE_EQ(rows[1].local_tempo_jump, 60.0);
    EXPECT_DOUBLE_EQ(rows[2].local_tempo_jump, 60.0);
    EXPECT_EQ((std::vector<int>{rows[0].needs_correction, rows[1].needs_correction,
                                rows[2].needs_correction}),
              (std::vector<int>{1, 1, 0}));
    // A correction is the anchor time minus the baseline time. Bar 0 gives 9.5 - 10.0 = -0.5 and
    // bar 1 gives 12.25 - 12.0 = 0.25. Bar 2 has no anchor, so its correction is 0.
    EXPECT_DOUBLE_EQ(rows[0].correction_s, -0.5);
    EXPECT_DOUBLE_EQ(rows[1].correction_s, 0.25);
    EXPECT_EQ(rows[2].correction_s, 0.0);
}

TEST(TrainingRows, CsvQuotesOnlyWhenNeededAndWritesShortestNumbers) {
    // Fields left unset keep Row's defaults, which the expected text shows as 0 flags, a 4/4 meter
    // and is_section_start 0.
    bar_training_data::Row row;
    row.song = "a\"b";
    row.bar = 12;
    row.dp_confidence = std::numeric_limits<double>::quiet_NaN();
    row.bar_fraction = 0.1 + 0.2;
    row.local_tempo_jump = 1e-05;
    row.correction_s = -2.0;
    bar_training_data::Row plain = row;
    plain.song = "Plain Song";
    plain.dp_confidence = 3.25;
    const std::string text = bar_training_data::rows_csv({row, plain});
    const std::vector<std::string> lines = csv_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    // A quote forces quoting and is itself doubled. NaN is written as nan. 0.1 + 0.2 keeps every
    // digit needed to round-trip, 1e-05 keeps its exponent form, and -2.0 keeps its ".0".
    EXPECT_EQ(lines[1], "\"a\"\"b\",12,nan,0,0,0,4,4,0,0.30000000000000004,1e-05,0,-2.0");
    // A name that has only a space needs no quotes.
    EXPECT_EQ(lines[2], "Plain Song,12,3.25,0,0,0,4,4,0,0.30000000000000004,1e-05,0,-2.0");
    // With no rows the output is still the header, ending in CRLF.
    EXPECT_EQ(bar_training_data::rows_csv({}),
              "song,bar,dp_confidence,has_kick,has_snare,has_hihat,time_sig_num,time_sig_den,"
              "is_section_start,bar_fraction,local_tempo_jump,needs_correction,correction_s\r\n");
}

TEST(TrainingRows, BaselineAndLoaderRefuseWhatTheyCannotDo) {
    // The folder is named after the process id, so concurrent test runs do not share it.
    const fs::path folder =
        fs::temp_directory_path() / ("quenfold_rows_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    // The folder has a score but no drums.wav, so the loader must refuse it with NotFoundError
    // naming the folder.
    write_file(folder / "Guitar Pro" / "x.gp", "GP");
    try {
        bar_training_data::load_song_no_ref_midi(folder);
        ADD_FAILURE() << "loaded a song without drums";
    } catch (const platform::NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "missing .gp or drums.wav under " + folder.string());
    }
    fs::remove_all(folder);

    const curve_align::SongPtr song =
        bar_training_data::load_song_no_ref_midi(test_songs::studio_song("steady", 8));
    // Loaded this way, the song carries no reference MIDI but does keep its bar count.
    EXPECT_FALSE(song->ref_midi.has_value());
    EXPECT_EQ(song->data.n_bars, 8);
    try {
        // midi_chroma is refused with the same ValueError message that the save route logs.
        bar_training_data::fit_baseline(song, "midi_chroma", 0.0);
        ADD_FAILURE() << "a full-mix mode got a baseline";
    } catch (const platform::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "unknown mode 'midi_chroma'");
    }
    // The baseline of "dp" is the DP baseline of the song's loader, with one confidence per bar.
    const bar_training_data::Baseline dp = bar_training_data::fit_baseline(song, "dp", 0.0);
    EXPECT_EQ(dp.bar_times, curve_align::run_dp_baseline(*song));
    EXPECT_EQ(dp.confidence.size(), 8u);
}

}  // namespace

namespace {

// Parallel saves of one song: both files always come from one save, and what an earlier process
// killed mid-save left behind is cleared at the next save.
TEST_F(AnchorsTest, ParallelSavesLeaveBothFilesFromOneSave) {
    const std::string song = add_song("steady", 8);
    const fs::path folder(song);
    // The song is loaded before the threads start, so the race is only between saves.
    ASSERT_EQ(post("/align", {{"song_dir", song}}).status, 200);  // loaded once, before the race
    // These stale files are named like writes in progress, and the check at the end expects them
    // to be gone.
    for (const char* stale : {"anchors.json.tmp-999999-3", "bar_training_data.csv.tmp-999999-4"})
        write_file(folder / stale, "half a file");

    constexpr int SAVES = 24;
    std::vector<std::thread> threads;
    for (int i = 0; i < SAVES; ++i) {
        // Each thread saves one anchor on bar i % 8, at a time that differs for every thread. The
        // answers are ignored, and only the files left at the end are checked.
        threads.emplace_back([&, i] {
            const int bar = i % 8;
            post("/save-anchors", {{"song_dir", song}, {"anchors", {{bar, 2.0 * bar + 0.01 * i}}}});
        });
    }
    for (std::thread& t : threads)
        t.join();

    const json saved = json::parse(read_file(folder / "anchors.json"));
    // Whichever save came last, anchors.json must hold its single anchor.
    ASSERT_EQ(saved["anchors"].size(), 1u);
    const int bar = saved["anchors"][0][0].get<int>();
    int corrected = 0;
    const std::vector<std::string> lines = csv_lines(read_file(folder / "bar_training_data.csv"));
    for (std::size_t row = 1; row < lines.size(); ++row) {
        // The song column is not stripped here, so f[1] is bar and f[11] is needs_correction.
        const std::vector<std::string> f = split(lines[row]);
        if (f[11] == "1") {
            ++corrected;
            EXPECT_EQ(f[1], std::to_string(bar)) << "the rows of another save";
        }
    }
    // Exactly one corrected row, on the bar named in anchors.json, shows that the CSV came from
    // the same save.
    EXPECT_EQ(corrected, 1);
    // No name containing ".tmp-" may survive, neither the stale ones nor any from the 24 saves.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

}  // namespace
