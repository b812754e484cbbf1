// Score reader: real Guitar Pro files, built fixtures for the edge cases, and damaged input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "experiments/align_test.h"
#include "experiments/curve_align.h"
#include "platform/errors.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
using align_test::SongData;
using testkit::Beat;
using testkit::Note;

namespace {

const fs::path GP_DIR = fs::path(QUENFOLD_TEST_DATA) / "gp";
using Positions = std::vector<std::vector<double>>;

// Named by process id, suite and test, so that runs and tests never share a directory; the
// directory is wiped on every call.
fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir =
        fs::temp_directory_path() / ("quenfold_reader_" + std::to_string(::getpid()) + "_" +
                                     std::string(info->test_suite_name()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Every call goes through temp_dir, which wipes the directory. A path returned here therefore
// stays valid only until the next write_fixture or read in the same test.
fs::path write_fixture(const testkit::Score& score, const std::string& name = "score.gp") {
    fs::path path = temp_dir() / name;
    testkit::write_gp(score, path);
    return path;
}

SongData read(const testkit::Score& score) {
    // Writes the score to a fresh .gp file and reads it back through the same archive and XML path
    // that real files take.
    return align_test::extract_song_data(write_fixture(score));
}

// drum_score(0, bpm) gives the track and tempo setup with no bars. Each given bar then becomes its
// own master bar holding one track bar.
testkit::Score with_bars(std::vector<testkit::Bar> bars, double bpm = 120.0) {
    testkit::Score score = testkit::drum_score(0, bpm);
    for (auto& bar : bars) {
        testkit::MasterBar mb;
        mb.bars.push_back(std::move(bar));
        score.master_bars.push_back(std::move(mb));
    }
    return score;
}

// ---- Real files ------------------------------------------------------------------------------

TEST(ScoreReaderCorpus, FullSongTakesTheFirstAutomationWithoutOriginalTempo) {
    fs::path gp = GP_DIR / "full-song.gp";
    SongData d = align_test::extract_song_data(gp);
    EXPECT_EQ(d.n_bars, 96);
    EXPECT_EQ(d.original_tempo, 95.0);
    // One tempo per bar. The listed bars sample the automation changes, and each value holds until
    // the next change.
    ASSERT_EQ(d.modified_tempo.size(), 96u);
    const std::pair<int, double> changes[] = {{0, 95},  {84, 95}, {85, 90}, {87, 90}, {88, 85},
                                              {89, 90}, {92, 80}, {93, 60}, {94, 80}, {95, 80}};
    for (auto [bar, bpm] : changes)
        EXPECT_EQ(d.modified_tempo[bar], bpm) << "bar " << bar;
    // 7/32, 15/32 and 23/32 are exact ties at 4 places and go to the even neighbour's side.
    EXPECT_EQ(d.hihat_positions[21], (std::vector<double>{0.0, 0.0625, 0.2188, 0.4688, 0.7188}));
    // Only the bars that carry a section mark are listed.
    EXPECT_EQ(align_test::extract_section_starts(gp), (std::set<int>{0, 45, 69}));

    std::vector<align_test::TrackInfo> tracks = align_test::list_tracks(gp);
    ASSERT_EQ(tracks.size(), 11u);
    // Of the eleven tracks, only index 10 counts as drums.
    for (const auto& t : tracks)
        EXPECT_EQ(t.is_drums, t.index == 10) << t.name;
    EXPECT_EQ(tracks[10].name, "Jukka");
    EXPECT_EQ(tracks[10].to_json(),
              (nlohmann::json{{"index", 10}, {"name", "Jukka"}, {"is_drums", true}}));
}

TEST(ScoreReaderCorpus, MultiTrackReadsTheKitAmongSixTracks) {
    SongData d = align_test::extract_song_data(GP_DIR / "multi-track.gp");
    EXPECT_EQ(d.n_bars, 11);
    EXPECT_EQ(d.original_tempo, 160.0);
    EXPECT_EQ(d.kick_positions[1], (std::vector<double>{0.0, 0.25, 0.625}));
    EXPECT_EQ(d.snare_positions[0], (std::vector<double>{0.5}));
    EXPECT_EQ(align_test::extract_section_starts(GP_DIR / "multi-track.gp"), (std::set<int>{1}));
}

TEST(ScoreReaderCorpus, PercussionHasThreeKitTracks) {
    std::vector<align_test::TrackInfo> tracks = align_test::list_tracks(GP_DIR / "percussion.gp");
    ASSERT_EQ(tracks.size(), 3u);
    for (const auto& t : tracks)
        EXPECT_TRUE(t.is_drums) << t.name;
    EXPECT_EQ(tracks[2].name, "Three Lines");
    EXPECT_NO_THROW(align_test::extract_song_data(GP_DIR / "percussion.gp"));
}

TEST(ScoreReaderCorpus, TimeSignaturesDriveBarArithmetic) {
    SongData d = align_test::extract_song_data(GP_DIR / "time-signatures.gp");
    EXPECT_EQ(d.time_sig, (std::vector<align_test::TimeSig>{
                              {4, 4}, {3, 4}, {2, 4}, {1, 4}, {20, 32}, {20, 32}}));
    // bar_beats counts quarter beats as num * 4 / den, so 20/32 gives 2.5.
    EXPECT_EQ(curve_align::bar_beats(d), (std::vector<double>{4, 3, 2, 1, 2.5, 2.5}));
    // These starts imply 0.5 s per quarter: bar 0 lasts 4 beats = 2.0 s, and each 20/32 bar lasts
    // 1.25 s, ending at 7.5.
    EXPECT_EQ(align_test::ground_truth_bar_starts(d),
              (std::vector<double>{0.0, 2.0, 3.5, 4.5, 5.0, 6.25, 7.5}));
    // At 60 bpm a quarter lasts one second, so the durations equal the beat counts.
    EXPECT_EQ(curve_align::nominal_durations(d, 60.0), (std::vector<double>{4, 3, 2, 1, 2.5, 2.5}));
}

TEST(ScoreReaderCorpus, SyncPointsLaterOccurrenceWins) {
    fs::path gp = GP_DIR / "syncpoints-testfile.gp";
    // Nine sync points; bars 8 and 9 are synchronised twice (a repeat), the second one counts.
    std::map<int, double> times = curve_align::extract_syncpoint_bar_times(gp);
    // Frame counts are divided by the 44100 sample rate; 441114 / 44100 is about 10.0026 s.
    std::map<int, double> expected{{0, 0.0},
                                   {2, 4.0},
                                   {3, 5.0},
                                   {4, 6.0},
                                   {5, 441114 / 44100.0},
                                   {8, 1323312 / 44100.0},
                                   {9, 1455594 / 44100.0}};
    EXPECT_EQ(times, expected);
    // Halving the rate to 22050 doubles every time, so bar 2 moves from 4.0 to 8.0 s.
    EXPECT_EQ(curve_align::extract_syncpoint_bar_times(gp, 22050).at(2), 8.0);
    SongData d = align_test::extract_song_data(gp);
    EXPECT_EQ(d.original_tempo, 120.0);  // the first OriginalTempo, inside a sync point
    EXPECT_EQ(d.modified_tempo[3], 120.0);
    EXPECT_EQ(d.modified_tempo[4], 60.0);
    EXPECT_EQ(d.modified_tempo[8], 80.0);
    // A file without sync points gives an empty map, not an error.
    EXPECT_TRUE(curve_align::extract_syncpoint_bar_times(GP_DIR / "full-song.gp").empty());
}

TEST(ScoreReaderCorpus, KitArticulationTable) {
    align_test::Gpif gpif = align_test::load_gpif(GP_DIR / "drum-tabs.gp");
    pugi::xml_node track = gpif.root().child("Tracks").child("Track");
    std::vector<align_test::DrumArticulation> table =
        align_test::_flatten_drum_articulations(track);
    // Flattened to one row per articulation across all elements of the kit.
    ASSERT_GT(table.size(), 40u);
    bool found_side_stick = false;
    for (const auto& a : table) {
        if (a.element == "Snare" && a.articulation == "Snare (side stick)") {
            found_side_stick = true;
            EXPECT_EQ(a.raw_midi, 37);
            EXPECT_EQ(a.gm_midi, 37);
        }
    }
    EXPECT_TRUE(found_side_stick);
}

// ---- Drum track choice -----------------------------------------------------------------------

TEST(DrumTrackTest, NamesAndInstrumentTypes) {
    struct Case {
        std::optional<std::string> name;
        std::string type;
        std::string substr;
        bool expected;
    };
    // The name test ignores case ("my DRUMS") but needs the whole substring ("drum loop" lacks the
    // s). The type must equal "drumKit" exactly, and that type qualifies any name, even none.
    const Case cases[] = {
        {"Drums 2", "electricGuitar", "Drums", true},
        {"my DRUMS", "electricGuitar", "Drums", true},
        {"drum loop", "electricGuitar", "Drums", false},
        {"", "drumKit", "Drums", true},
        {std::nullopt, "drumKit", "Drums", true},
        {"Jukka", "drumKit", "Drums", true},
        {"", "electricGuitar", "", false},  // empty names never match
        {"Perc", "electricGuitar", "perc", true},
        {"DrumKit", "drumkit", "Drums", false},  // the type is compared exactly
    };
    // Each case builds a one-track score and tests the parsed track node directly, without writing
    // a file.
    for (const Case& c : cases) {
        testkit::Score score;
        testkit::Track t = testkit::melodic_track("x", c.type);
        t.name = c.name;
        score.tracks.push_back(t);
        align_test::Gpif gpif = align_test::parse_gpif(testkit::gpif_xml(score), "fixture");
        pugi::xml_node track = gpif.root().child("Tracks").child("Track");
        EXPECT_EQ(align_test::_is_drum_track(track, c.substr), c.expected)
            << c.name.value_or("<none>") << " / " << c.type << " / " << c.substr;
    }
}

TEST(DrumTrackTest, UnnamedTracksAreNumberedFromOne) {
    testkit::Score score = testkit::drum_score(1);
    // A blank, a whitespace-only and an absent name must all fall back to the 1-based "Track N".
    score.tracks[0].name = "";
    score.tracks.push_back(testkit::melodic_track("  "));
    score.tracks.push_back(testkit::melodic_track("Bass", "electricBass"));
    score.tracks[2].name = std::nullopt;
    // Adds a rest bar for tracks 2 and 3, so the one master bar lists a bar for every track.
    for (int i = 1; i < 3; ++i)
        score.master_bars[0].bars.push_back(testkit::rest_bar());
    std::vector<align_test::TrackInfo> tracks = align_test::list_tracks(write_fixture(score));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].name, "Track 1");
    EXPECT_TRUE(tracks[0].is_drums);
    EXPECT_EQ(tracks[1].name, "Track 2");
    EXPECT_EQ(tracks[2].name, "Track 3");
    // An electricBass type with no name is not drums.
    EXPECT_FALSE(tracks[2].is_drums);
}

// A kit track and a tambourine track (both "drumKit"), in either order. Each marks itself with a
// hi-hat: the kit on the last eighth (0.875), the tambourine on the one before (0.75).
testkit::Score kit_and_tambourine(bool kit_first, int kit_hits, int tambourine_hits) {
    // Builds eight eighth beats. The first `hits` of them alternate kick (36) and snare (38), so 6
    // hits put kicks at 0, 0.25 and 0.5.
    auto bar_with = [](int hits, int marker_beat) {
        std::vector<Beat> beats;
        for (int i = 0; i < 8; ++i) {
            std::vector<Note> notes;
            if (i < hits) notes.push_back(i % 2 == 0 ? 36 : 38);
            // The 42 hi-hat marker shows which track was read.
            if (i == marker_beat) notes.push_back(42);
            beats.push_back({"Eighth", notes});
        }
        return testkit::drum_bar(beats);
    };
    testkit::Score score = testkit::drum_score(0);
    score.tracks = {testkit::drum_kit_track("Kit"), testkit::drum_kit_track("Tambourine")};
    testkit::Bar kit = bar_with(kit_hits, 7), tambourine = bar_with(tambourine_hits, 6);
    testkit::MasterBar mb;
    mb.bars = {kit, tambourine};
    // Both the track list and each master bar's bar list are swapped, so every bar stays under its
    // own track.
    if (!kit_first) {
        std::swap(score.tracks[0], score.tracks[1]);
        std::swap(mb.bars[0], mb.bars[1]);
    }
    // Two identical master bars double the counts: 3 hits per bar become 6.
    score.master_bars = {mb, mb};
    return score;
}

TEST(DrumTrackTest, MostKickAndSnareHitsWinsThenTheEarlierTrack) {
    for (bool kit_first : {true, false}) {
        SCOPED_TRACE(kit_first ? "kit first" : "tambourine first");
        // Kit 6 hits against tambourine 0, so the kit is chosen in either order, as its 0.875
        // marker in bar 1 shows.
        SongData d = read(kit_and_tambourine(kit_first, 6, 0));
        EXPECT_EQ(d.kick_positions[1], (std::vector<double>{0.0, 0.25, 0.5}));
        EXPECT_EQ(d.hihat_positions[1], (std::vector<double>{0.875}));

        // Two hits each is a tie, so the track listed first wins.
        SongData tie = read(kit_and_tambourine(kit_first, 2, 2));
        EXPECT_EQ(tie.hihat_positions[0], (std::vector<double>{kit_first ? 0.875 : 0.75}));
    }
    align_test::Gpif g =
        align_test::parse_gpif(testkit::gpif_xml(kit_and_tambourine(true, 3, 1)), "f");
    align_test::ScoreIndex index = align_test::index_score(g);
    // Counts span both bars: 3 x 2 = 6 for the kit and 1 x 2 = 2 for the tambourine.
    EXPECT_EQ(align_test::_count_kick_snare_hits(index, 0, {}), 6);
    EXPECT_EQ(align_test::_count_kick_snare_hits(index, 1, {}), 2);
}

TEST(DrumTrackTest, NoDrumTrackStillFillsBarsAndTempi) {
    testkit::Score score = testkit::drum_score(3, 100.0);
    score.tracks[0] = testkit::melodic_track("Guitar");
    score.master_bars[1].time = "6/8";
    SongData d = read(score);
    EXPECT_EQ(d.n_bars, 3);
    // Each bar still gets an empty position list, and time signatures and tempi are read as usual.
    EXPECT_EQ(d.kick_positions, Positions(3));
    EXPECT_EQ(d.snare_positions, Positions(3));
    EXPECT_EQ(d.hihat_positions, Positions(3));
    EXPECT_EQ(d.time_sig[1], (align_test::TimeSig{6, 8}));
    EXPECT_EQ(d.modified_tempo, (std::vector<double>{100, 100, 100}));
}

// ---- Tempi -----------------------------------------------------------------------------------

TEST(TempoTest, AutomationsAndDeclaredTempo) {
    struct Case {
        std::string what;
        std::optional<double> original;
        std::vector<testkit::TempoChange> tempos;
        double expected_original;
        std::vector<double> expected_modified;
    };
    // An automation sets its own bar and every later bar until the next automation, and the first
    // one also covers the bars before it. A declared OriginalTempo sets only original_tempo.
    const Case cases[] = {
        {"automations at 0 and 8",
         std::nullopt,
         {{0, 90}, {8, 120}},
         90,
         {90, 90, 90, 90, 90, 90, 90, 90, 120, 120}},
        {"declared 100, one change at 5",
         100.0,
         {{5, 110}},
         100,
         {100, 100, 100, 100, 100, 110, 110, 110, 110, 110}},
        {"declared wins over bar 0's automation for original only",
         100.0,
         {{0, 90}},
         100,
         {90, 90, 90, 90, 90, 90, 90, 90, 90, 90}},
        {"first automation at bar 3 fills bars before it",
         std::nullopt,
         {{3, 70}, {6, 75}},
         70,
         {70, 70, 70, 70, 70, 70, 75, 75, 75, 75}},
        {"a later automation for the same bar replaces the earlier",
         std::nullopt,
         {{0, 90}, {4, 100}, {4, 105.5}},
         90,
         {90, 90, 90, 90, 105.5, 105.5, 105.5, 105.5, 105.5, 105.5}},
    };
    for (const Case& c : cases) {
        testkit::Score score = testkit::drum_score(10);
        // Each case overrides both the declared tempo and the automation list of a fresh ten-bar
        // score.
        score.original_tempo = c.original;
        score.tempos = c.tempos;
        SongData d = read(score);
        EXPECT_EQ(d.original_tempo, c.expected_original) << c.what;
        EXPECT_EQ(d.modified_tempo, c.expected_modified) << c.what;
    }
}

TEST(TempoTest, DeclaredTempoAloneWithoutMasterAutomations) {
    testkit::Score score = testkit::drum_score(2);
    // Without master automations the declared tempo fills every bar, and the file yields no sync
    // points.
    score.has_master_automations = false;
    score.original_tempo = 132.0;
    SongData d = read(score);
    EXPECT_EQ(d.original_tempo, 132.0);
    EXPECT_EQ(d.modified_tempo, (std::vector<double>{132, 132}));
    EXPECT_TRUE(curve_align::extract_syncpoint_bar_times(write_fixture(score)).empty());
}

TEST(TempoTest, NoTempoAtAllNamesThePath) {
    testkit::Score score = testkit::drum_score(2);
    score.tempos.clear();
    fs::path gp = write_fixture(score);
    try {
        align_test::extract_song_data(gp);
        FAIL() << "no error";
    } catch (const platform::ValueError& e) {
        // The message is matched exactly and ends with the file path.
        EXPECT_EQ(std::string(e.what()), "no tempo information found at all in " + gp.string());
    }
}

TEST(TempoTest, TempiOutsideTheSaneRangeAreRefusedNamingTheFile) {
    struct Case {
        std::string what;
        std::optional<double> declared;
        double automation;
        std::string message;
    };
    // Each message names the field and its value as printed, for example 1e+308, alongside the
    // shared range text.
    const std::vector<Case> cases{
        {"huge automation", std::nullopt, 1e308, "tempo automation Value: tempo 1e+308"},
        {"zero automation", std::nullopt, 0.0, "tempo automation Value: tempo 0"},
        {"negative automation", std::nullopt, -120.0, "tempo automation Value: tempo -120"},
        {"huge declared", 1e308, 120.0, "OriginalTempo: tempo 1e+308"},
        {"past the top", std::nullopt, 1000.5, "tempo automation Value: tempo 1000.5"},
    };
    for (const Case& c : cases) {
        testkit::Score score = testkit::drum_score(2);
        score.original_tempo = c.declared;
        score.tempos = {{0, c.automation}};
        fs::path gp = write_fixture(score);
        try {
            align_test::extract_song_data(gp);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const platform::FormatError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(gp.string()), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find("outside 1-1000 bpm"), std::string::npos) << c.what << ": " << msg;
        }
    }
    // The range is inclusive: 1 and 1000 bpm are both accepted.
    testkit::Score edges = testkit::drum_score(2);
    edges.tempos = {{0, 1.0}, {1, 1000.0}};
    EXPECT_EQ(read(edges).modified_tempo, (std::vector<double>{1.0, 1000.0}));
}

TEST(TempoTest, BarStartsFollowTheScoreTempi) {
    SongData d;
    d.n_bars = 3;
    // 6/8 counts as 3 quarters, which is 1.5 s at 120 bpm. 2/4 at 60 bpm is 2 quarters of 1 s
    // each. The starts are therefore 0, 2.0, 3.5 and 5.5.
    d.time_sig = {{4, 4}, {6, 8}, {2, 4}};
    d.modified_tempo = {120, 120, 60};
    EXPECT_EQ(align_test::ground_truth_bar_starts(d), (std::vector<double>{0.0, 2.0, 3.5, 5.5}));
    EXPECT_EQ(align_test::bar_duration_seconds(4, 4, 120), 2.0);
    EXPECT_EQ(align_test::bar_duration_seconds(6, 8, 120), 1.5);
    EXPECT_EQ(align_test::bar_duration_seconds(2, 4, 120), 1.0);
}

// ---- Hit positions ---------------------------------------------------------------------------

TEST(HitPositionTest, BeatsAdvanceByPlainNoteValues) {
    struct Case {
        std::string what;
        std::string time;
        std::vector<Beat> beats;
        std::vector<double> kicks;
    };
    // Positions are fractions of the bar rounded to 4 places. Each beat advances by its plain note
    // value over the bar length, so a quarter in 3/4 advances 1/3 and a Breve advances as an
    // eighth, 0.125.
    const Case cases[] = {
        {"three quarters in 3/4",
         "3/4",
         {{"Quarter", {36}}, {"Quarter", {36}}, {"Quarter", {35}}},
         {0.0, 0.3333, 0.6667}},
        {"unknown note value counts as an eighth",
         "4/4",
         {{"Breve", {}}, {"Quarter", {36}}},
         {0.125}},
        {"dots are not applied", "4/4", {{"Quarter", {}, 1}, {"Eighth", {36}}}, {0.25}},
        {"tuplets are not applied",
         "4/4",
         {{"Eighth", {}, 0, 3, 2}, {"Eighth", {}, 0, 3, 2}, {"Eighth", {36}, 0, 3, 2}},
         {0.25}},
        {"6/8 eighths",
         "6/8",
         {{"Eighth", {}}, {"Eighth", {}}, {"Eighth", {}}, {"Eighth", {36}}},
         {0.5}},
        {"16ths and 32nds",
         "4/4",
         {{"16th", {}}, {"32nd", {36}}, {"64th", {36}}, {"Half", {36}}},
         {0.0625, 0.0938, 0.1094}},
    };
    for (const Case& c : cases) {
        testkit::Score score = with_bars({testkit::drum_bar(c.beats)});
        score.master_bars[0].time = c.time;
        // The comparison is exact, so the expected values are already rounded. For example, 0.0625
        // + 1/32 = 0.09375 is a tie whose kept digit 7 is odd and rounds up to 0.0938, and adding
        // 1/64 gives 0.109375, which rounds to 0.1094.
        EXPECT_EQ(read(score).kick_positions[0], c.kicks) << c.what;
    }
}

TEST(HitPositionTest, ClassesVoicesAndDuplicates) {
    // Voice 1: kick + closed hat, snare + pedal hat, kick + open hat, side stick + ride.
    // Voice 2 (slot 3, slot 2 empty): kick at 0 again (listed once), crash, rim shot at 0.75.
    testkit::Bar bar;
    bar.voices.push_back({{{"Quarter", {36, 42}},
                           {"Quarter", {38, 44}},
                           {"Quarter", {35, 46}},
                           {"Quarter", {37, 51}}}});
    // The empty slot keeps slot 2 vacant, so the next voice lands in slot 3.
    bar.voices.push_back(testkit::Voice::empty_slot());
    bar.voices.push_back({{{"Half", {36, 49}}, {"Quarter", {}}, {"Quarter", {40}}}});
    SongData d = read(with_bars({bar}));
    // Kicks come from 36 and 35. The third voice's kick at 0 is not listed twice.
    EXPECT_EQ(d.kick_positions[0], (std::vector<double>{0.0, 0.5}));
    // The snare comes from 38 at 0.25. Side stick 37 and rim shot 40 both fall at 0.75 (half plus
    // quarter) and give one entry.
    EXPECT_EQ(d.snare_positions[0], (std::vector<double>{0.25, 0.75}));
    // Hats 42, 44 and 46 count; ride 51 and crash 49 do not.
    EXPECT_EQ(d.hihat_positions[0], (std::vector<double>{0.0, 0.25, 0.5}));
}

TEST(HitPositionTest, ArticulationIndexGivesTheNumber) {
    // drum_kit_track: index 0 kick, 1 snare hit, 4 closed hat, 7 ride.
    std::vector<Beat> beats = {{"Quarter", {Note::art(0)}},
                               {"Quarter", {Note::art(1)}},
                               {"Quarter", {Note::art(4, 36)}},  // the note's own Midi number wins
                               {"Quarter", {Note::art(99), Note::art(7)}}};
    // art(0) gives a kick at 0 and art(1) a snare at 0.25. art(4, 36) uses a hat index but carries
    // its own number 36, so it adds a kick at 0.5. art(99) has no entry and art(7) is the ride, so
    // no hi-hat appears at all.
    SongData d = read(with_bars({testkit::drum_bar(beats)}));
    EXPECT_EQ(d.kick_positions[0], (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(d.snare_positions[0], (std::vector<double>{0.25}));
    EXPECT_EQ(d.hihat_positions[0], std::vector<double>{});
}

TEST(HitPositionTest, TimeSignatureIsNotInherited) {
    testkit::Score score =
        with_bars({testkit::rest_bar(), testkit::rest_bar(), testkit::rest_bar()});
    score.master_bars[0].time = "3/4";
    // A bar with an empty Time reads as 4/4, not as the previous bar's 3/4.
    score.master_bars[1].time = "";
    score.master_bars[2].time = "7/8";
    EXPECT_EQ(read(score).time_sig, (std::vector<align_test::TimeSig>{{3, 4}, {4, 4}, {7, 8}}));
}

// ---- Sections, articulation tables, JSON -----------------------------------------------------

TEST(SectionTest, BarsWithASection) {
    testkit::Score score = testkit::drum_score(5);
    score.master_bars[2].section = "Chorus";
    // An empty section name still marks a section start.
    score.master_bars[4].section = "";
    const fs::path gp = write_fixture(score);
    EXPECT_EQ(align_test::extract_section_starts(gp), (std::set<int>{2, 4}));
    EXPECT_EQ(align_test::extract_sections(gp),
              (std::vector<align_test::SectionMark>{{2, "Chorus"}, {4, ""}}));
}

TEST(ArticulationTableTest, NamesAndNumbers) {
    testkit::Track track = testkit::drum_kit_track();
    // Element names are stripped and a blank articulation name becomes "". "91 38" yields its
    // first number, and an unnamed element reads as "?". The element without articulations adds no
    // row, so 3 + 1 + 0 = 4.
    track.elements = {
        {"  Snare ", {{"Hit", "38", "38"}, {" ", "", std::nullopt}, {"Multi", "91 38", "38"}}},
        {std::nullopt, {{"Only", std::nullopt, "42"}}},
        {"No table", {}, false},
    };
    testkit::Score score;
    score.tracks = {track};
    align_test::Gpif gpif = align_test::parse_gpif(testkit::gpif_xml(score), "fixture");
    auto table =
        align_test::_flatten_drum_articulations(gpif.root().child("Tracks").child("Track"));
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].element, "Snare");
    EXPECT_EQ(table[0].raw_midi, 38);
    EXPECT_EQ(table[1].articulation, "");
    EXPECT_EQ(table[1].raw_midi, std::nullopt);
    EXPECT_EQ(table[1].gm_midi, std::nullopt);
    EXPECT_EQ(table[2].raw_midi, 91);  // several input numbers: the first
    EXPECT_EQ(table[3].element, "?");
    EXPECT_EQ(table[3].raw_midi, std::nullopt);
    EXPECT_EQ(table[3].gm_midi, 42);

    // Without an instrument set, the track yields no articulations.
    score.tracks[0].has_instrument_set = false;
    gpif = align_test::parse_gpif(testkit::gpif_xml(score), "fixture");
    EXPECT_TRUE(align_test::_flatten_drum_articulations(gpif.root().child("Tracks").child("Track"))
                    .empty());
}

TEST(SongDataTest, JsonRoundTrip) {
    SongData d = read(testkit::drum_score(2, 97.5));
    nlohmann::json j = d.to_json();
    EXPECT_EQ(j["time_sig"], nlohmann::json::parse("[[4, 4], [4, 4]]"));
    EXPECT_EQ(j["kick_positions"], nlohmann::json::parse("[[0.0, 0.5], [0.0, 0.5]]"));
    // The key is left out while pickup_trim_quarters is unset.
    EXPECT_FALSE(j.contains("pickup_trim_quarters"));
    d.pickup_trim_quarters = 1.5;
    // Once set, the value must survive to_json and from_json along with every other field.
    EXPECT_EQ(SongData::from_json(d.to_json()), d);
}

// ---- Damaged input ---------------------------------------------------------------------------

TEST(DamagedScoreTest, FailsWithTheFileAndTheFault) {
    struct Case {
        std::string what;
        std::function<void(pugi::xml_node)> damage;
        std::string fault;
    };
    // Returns the first item element inside a top-level list element.
    auto first = [](pugi::xml_node root, const char* list, const char* item) {
        return root.child(list).child(item);
    };
    const Case cases[] = {
        {"dangling bar",
         [](pugi::xml_node r) {
             // Points the first master bar at a bar id that does not exist.
             r.child("MasterBars").child("MasterBar").child("Bars").text() = "77 1";
         },
         "dangling bar id '77'"},
        {"dangling voice",
         [&](pugi::xml_node r) { first(r, "Bars", "Bar").child("Voices").text() = "9 -1 -1 -1"; },
         "dangling voice id '9'"},
        {"dangling beat",
         [&](pugi::xml_node r) { first(r, "Voices", "Voice").child("Beats").text() = "0 55"; },
         "dangling beat id '55'"},
        {"dangling note",
         [&](pugi::xml_node r) { first(r, "Beats", "Beat").child("Notes").text() = "42"; },
         "dangling note id '42'"},
        {"dangling rhythm",
         [&](pugi::xml_node r) {
             // The rhythm is referenced by an attribute, unlike the id lists, which are set as
             // text.
             first(r, "Beats", "Beat").child("Rhythm").attribute("ref") = "8";
         },
         "dangling rhythm id '8'"},
        {"short Bars list",
         [](pugi::xml_node r) { r.child("MasterBars").last_child().child("Bars").text() = "3"; },
         "master bar 1 lists 1 bars for 2 tracks"},
        {"beat without Rhythm",
         [&](pugi::xml_node r) { first(r, "Beats", "Beat").remove_child("Rhythm"); },
         "beat '0' has no Rhythm"},
        {"non-integer Midi number",
         [&](pugi::xml_node r) {
             first(r, "Notes", "Note")
                 .child("Properties")
                 .child("Property")
                 .child("Number")
                 .text() = "3x";
         },
         "note Midi number: not an integer: '3x'"},
        {"non-integer tempo bar",
         [](pugi::xml_node r) {
             r.child("MasterTrack").child("Automations").child("Automation").child("Bar").text() =
                 "zero";
         },
         "tempo automation Bar: not an integer"},
        {"non-numeric tempo",
         [](pugi::xml_node r) {
             r.child("MasterTrack").child("Automations").child("Automation").child("Value").text() =
                 "fast 2";
         },
         "tempo automation Value: not a number"},
        {"bad time signature",
         [](pugi::xml_node r) {
             r.child("MasterBars").child("MasterBar").child("Time").text() = "4-4";
         },
         "time signature '4-4' is not num/den"},
        {"no MasterBars", [](pugi::xml_node r) { r.remove_child("MasterBars"); },
         "score has no MasterBars list"},
    };
    // With two tracks, each master bar must list two bar ids; the "short Bars list" case leaves
    // only one.
    testkit::Score score = testkit::drum_score(2);
    score.tracks.push_back(testkit::melodic_track("Guitar"));
    for (auto& mb : score.master_bars)
        mb.bars.push_back(testkit::rest_bar());
    fs::path dir = temp_dir();
    for (const Case& c : cases) {
        pugi::xml_document doc;
        // Each case damages a fresh copy of the same valid XML.
        ASSERT_TRUE(doc.load_string(testkit::gpif_xml(score).c_str()));
        c.damage(doc.document_element());
        std::ostringstream xml;
        doc.save(xml);
        fs::path gp = dir / "damaged.gp";
        // Writes the damaged XML into a .gp archive, reusing one path for every case.
        testkit::write_gp_xml(xml.str(), gp);
        try {
            align_test::extract_song_data(gp);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const platform::FormatError& e) {
            std::string msg = e.what();
            // rfind at 0 checks that the message begins with the path followed by ": ".
            EXPECT_EQ(msg.rfind(gp.string() + ": ", 0), 0u) << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.fault), std::string::npos) << c.what << ": " << msg;
        }
    }
}

TEST(DamagedScoreTest, ContainerFaults) {
    fs::path dir = temp_dir();
    fs::path not_zip = dir / "text.gp";
    std::ofstream(not_zip) << "<GPIF/>";
    fs::path malformed = dir / "malformed.gp";
    // The unclosed Tracks element makes the XML malformed inside a valid archive.
    testkit::write_gp_xml("<GPIF><Tracks></GPIF>", malformed);
    const std::pair<fs::path, std::string> cases[] = {
        {not_zip, "not a zip archive"},
        {malformed, "Content/score.gpif is not well-formed XML"},
    };
    for (const auto& [gp, fault] : cases) {
        // The unary + turns each captureless lambda into a plain function pointer, so the braced
        // list has a single element type.
        for (auto op : {+[](const fs::path& p) { align_test::list_tracks(p); },
                        +[](const fs::path& p) { align_test::extract_song_data(p); },
                        +[](const fs::path& p) { align_test::extract_section_starts(p); },
                        +[](const fs::path& p) { curve_align::extract_syncpoint_bar_times(p); }}) {
            try {
                op(gp);
                ADD_FAILURE() << gp << ": no error";
            } catch (const platform::FormatError& e) {
                std::string msg = e.what();
                EXPECT_NE(msg.find(gp.string()), std::string::npos) << msg;
                EXPECT_NE(msg.find(fault), std::string::npos) << msg;
            }
        }
    }
    // A missing file raises NotFoundError rather than a format fault.
    EXPECT_THROW(align_test::list_tracks(dir / "absent.gp"), platform::NotFoundError);
}

}  // namespace
