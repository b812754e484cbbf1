// MIDI export: note events of score tracks (durations, ties, overlaps, drum pitches), the tempo
// track, the lead-in measure, note tracks, reference-file correction and the written files, read
// back by mido.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "experiments/align_test.h"
#include "experiments/align_test_midi.h"
#include "experiments/align_test_notes.h"
#include "platform/errors.h"
#include "platform/midi_file.h"
#include "server/reaper_bridge.h"
#include "tests/mido_reader.h"
#include "tools/studio_lib/studio.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
namespace midi = platform::midi;
using align_test::LeadIn;
using align_test::NoteEvent;
using align_test::SongData;
using testkit::Beat;
using testkit::Note;

namespace {

// Directory of .gp files that EveryTrackOfTheCorpusReads walks; that test expects at least 15 of
// them.
const fs::path CORPUS = "/work/shared/corpus/gp";

// Names the directory after the process and the current test, then wipes and recreates it, so
// every call returns an empty directory. A second call in one test deletes the files written after
// the first call.
fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / ("quenfold_midiexp_" + std::to_string(::getpid()) +
                                                "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A one-track drum score whose master bars hold these bars (4/4 unless `times` says otherwise).
testkit::Score drum_bars(std::vector<testkit::Bar> bars, std::vector<std::string> times = {}) {
    // drum_score(0) gives the kit track with no master bars, and each bar given here becomes its
    // own master bar.
    testkit::Score score = testkit::drum_score(0);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        testkit::MasterBar mb;
        // Bars past the end of times keep the MasterBar default signature.
        if (i < times.size()) mb.time = times[i];
        mb.bars.push_back(std::move(bars[i]));
        score.master_bars.push_back(std::move(mb));
    }
    return score;
}

std::vector<NoteEvent> notes_of(const testkit::Score& score, int track = 0,
                                std::string_view mode = "raw",
                                const align_test::NoteOverrides& overrides = {}) {
    // Goes through a real file: the score is written as .gp into a fresh test directory and read
    // back at 480 ticks per quarter. Each call therefore also clears files from earlier calls in
    // the same test.
    fs::path path = temp_dir() / "score.gp";
    testkit::write_gp(score, path);
    return align_test::extract_track_notes(path, track, 480, mode, overrides);
}

// Events of a track as "tick kind value" lines.
std::vector<std::string> describe(const midi::Track& track) {
    std::vector<std::string> out;
    // Event deltas are summed into absolute ticks, so deltas 0, 480, 0 print as ticks 0, 480 and
    // 480. Tempo prints as microseconds per quarter, so 120 bpm reads 500000.
    std::int64_t tick = 0;
    for (const midi::Event& e : track) {
        tick += e.delta;
        std::string at = std::to_string(tick) + " ";
        if (e.is_meta(midi::META_TRACK_NAME)) {
            out.push_back(at + "name " + std::string(e.data.begin(), e.data.end()));
        } else if (e.is_meta(midi::META_SET_TEMPO)) {
            out.push_back(at + "tempo " + std::to_string(e.tempo()));
        } else if (e.is_meta(midi::META_TIME_SIGNATURE)) {
            out.push_back(at + "sig " + std::to_string(e.numerator()) + "/" +
                          std::to_string(e.denominator()));
        } else if (e.is_note_on()) {
            out.push_back(at + "on " + std::to_string(e.note()) + " " +
                          std::to_string(e.velocity()));
        } else if (e.is_note_off()) {
            out.push_back(at + "off " + std::to_string(e.note()));
        } else if (e.is_meta(midi::META_END_OF_TRACK)) {
            out.push_back(at + "end");
        } else {
            out.push_back(at + "other");
        }
    }
    return out;
}

SongData bars_data(std::vector<align_test::TimeSig> sigs) {
    // Every bar gets 120 bpm as both its written and its original tempo.
    SongData d;
    d.n_bars = static_cast<int>(sigs.size());
    d.time_sig = std::move(sigs);
    d.modified_tempo.assign(d.time_sig.size(), 120.0);
    d.original_tempo = 120.0;
    return d;
}

std::string slurp(const fs::path& p) {
    // Reads in binary so that comparisons see the exact bytes.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The returned node lives in the caller's doc and is valid only as long as that document.
pugi::xml_node parse_rhythm(pugi::xml_document& doc, const std::string& xml) {
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return doc.document_element();
}

}  // namespace

// ---- Rhythm durations ------------------------------------------------------------------------

TEST(RhythmDuration, DotsAndTupletsAtFourHundredEightyTicks) {
    // At 480 ticks per quarter a whole is 1920 and an eighth is 240. Each dot adds half of what
    // the previous one added, so a double-dotted half is 960 + 480 + 240 = 1680. A num:den tuplet
    // scales by den/num: a triplet eighth is 240 * 2/3 = 160, a quintuplet 16th is 120 * 4/5 = 96,
    // and a dotted triplet quarter is 720 * 2/3 = 480.
    const std::vector<std::pair<std::string, double>> cases = {
        {"<NoteValue>Quarter</NoteValue>", 480},
        {"<NoteValue>Quarter</NoteValue><AugmentationDot count=\"1\"/>", 720},
        {"<NoteValue>Eighth</NoteValue>", 240},
        {"<NoteValue>Eighth</NoteValue><PrimaryTuplet num=\"3\" den=\"2\"/>", 160},
        {"<NoteValue>Half</NoteValue><AugmentationDot count=\"2\"/>", 1680},
        {"<NoteValue>16th</NoteValue><PrimaryTuplet num=\"5\" den=\"4\"/>", 96},
        {"<NoteValue>Whole</NoteValue>", 1920},
        {"<NoteValue>Breve</NoteValue>", 240},                           // unknown: an eighth
        {"<NoteValue>Quarter</NoteValue><AugmentationDot/>", 480},       // no count: no dot
        {"<NoteValue>Quarter</NoteValue><AugmentationDot count=\"1\"/>"  // dotted triplet
         "<PrimaryTuplet num=\"3\" den=\"2\"/>",
         480},
    };
    for (const auto& [body, ticks] : cases) {
        pugi::xml_document doc;
        pugi::xml_node r = parse_rhythm(doc, "<Rhythm>" + body + "</Rhythm>");
        EXPECT_DOUBLE_EQ(align_test::_rhythm_duration_ticks(r, 480), ticks) << body;
    }
    pugi::xml_document doc;
    // The tick rate is a parameter: at 96 ticks per quarter, a quarter lasts 96.
    EXPECT_DOUBLE_EQ(align_test::_rhythm_duration_ticks(
                         parse_rhythm(doc, "<Rhythm><NoteValue>Quarter</NoteValue></Rhythm>"), 96),
                     96.0);
}

TEST(RhythmDuration, BrokenTupletsAreScoreFaults) {
    // A tuplet missing either number, a zero or non-numeric num, and a negative dot count each
    // raise FormatError instead of giving a duration.
    for (const std::string body :
         {"<PrimaryTuplet num=\"3\"/>", "<PrimaryTuplet den=\"2\"/>",
          "<PrimaryTuplet num=\"0\" den=\"2\"/>", "<PrimaryTuplet num=\"x\" den=\"2\"/>",
          "<AugmentationDot count=\"-1\"/>"}) {
        pugi::xml_document doc;
        pugi::xml_node r =
            parse_rhythm(doc, "<Rhythm><NoteValue>Eighth</NoteValue>" + body + "</Rhythm>");
        EXPECT_THROW(align_test::_rhythm_duration_ticks(r, 480, "s.gp"), platform::FormatError)
            << body;
    }
}

// ---- Note events -----------------------------------------------------------------------------

TEST(TrackNotes, TiesMergeAcrossBarsAndAlongChains) {
    struct Case {
        const char* what;
        testkit::Score score;
        std::vector<NoteEvent> expected;
    };
    // Expected events read as (start, duration, pitch). A Note built from 36 carries Midi 36,
    // which raw mode uses directly.
    const Note bass = 36;
    std::vector<Case> cases;
    // A half plus a quarter puts the tied quarter at 1440; with the quarter that opens the next
    // bar it lasts 480 + 480 = 960.
    cases.push_back(
        {"quarter tied over the bar line",
         drum_bars(
             {testkit::drum_bar({{"Half", {}}, {"Quarter", {}}, {"Quarter", {bass.tie_from()}}}),
              testkit::drum_bar({{"Quarter", {bass.tie_to()}}, {"Half", {}}, {"Quarter", {}}})}),
         {{1440, 960, 36}}});
    cases.push_back({"chain of three eighths",
                     drum_bars({testkit::drum_bar({{"Eighth", {bass.tie_from()}},
                                                   {"Eighth", {bass.tie_through()}},
                                                   {"Eighth", {bass.tie_to()}},
                                                   {"Eighth", {}},
                                                   {"Half", {}}})}),
                     {{0, 720, 36}}});
    cases.push_back({"destination without an origin is a plain note",
                     drum_bars({testkit::drum_bar(
                         {{"Quarter", {38}}, {"Quarter", {bass.tie_to()}}, {"Half", {}}})}),
                     {{0, 480, 38}, {480, 480, 36}}});
    // The first origin at 0 never meets a destination, so it is emitted at its own 480 when the
    // second origin opens at 960. That second origin then merges with the quarter after it into
    // 960.
    cases.push_back({"origin followed by a new origin of the same key emits the old one",
                     drum_bars({testkit::drum_bar({{"Quarter", {bass.tie_from()}},
                                                   {"Quarter", {}},
                                                   {"Quarter", {bass.tie_from()}},
                                                   {"Quarter", {bass.tie_to()}}})}),
                     {{0, 480, 36}, {960, 960, 36}}});
    cases.push_back({"tie left open at the end is emitted as it stands",
                     drum_bars({testkit::drum_bar({{"Half", {}}, {"Half", {bass.tie_from()}}})}),
                     {{960, 960, 36}}});
    // Bar 0's tie leaves voice slot 0, but bar 1's destination sits in slot 1, so the two halves
    // stay separate notes at 960 and 1920.
    cases.push_back(
        {"the tie follows the voice slot, not another slot",
         drum_bars(
             {testkit::voices_bar({{{"Half", {}}, {"Half", {bass.tie_from()}}}, {{"Whole", {}}}}),
              testkit::voices_bar({{{"Whole", {}}}, {{"Half", {bass.tie_to()}}, {"Half", {}}}})}),
         {{960, 960, 36}, {1920, 960, 36}}});
    for (const Case& c : cases)
        EXPECT_EQ(notes_of(c.score), c.expected) << c.what;
}

TEST(TrackNotes, DotsTupletsAndTheWrittenBarGrid) {
    // 3/4 bar holding only one dotted quarter: the next bar still starts at 1440.
    testkit::Score score = drum_bars({testkit::drum_bar({{"Quarter", {36}, 1}}),
                                      testkit::drum_bar({{"Eighth", {42}, 0, 3, 2},
                                                         {"Eighth", {42}, 0, 3, 2},
                                                         {"Eighth", {42}, 0, 3, 2},
                                                         {"Half", {38}, 2}}),
                                      testkit::drum_bar({{"Eighth", {49}}})},
                                     {"3/4", "7/8", "6/8"});
    // Bar starts follow the signatures, not the beats written: 3/4 is 1440 ticks and 7/8 is 7 *
    // 240 = 1680, so the third bar starts at 1440 + 1680 = 3120. The triplet eighths are 160
    // apart, and the double-dotted half lasts 1680.
    EXPECT_EQ(notes_of(score), (std::vector<NoteEvent>{{0, 720, 36},
                                                       {1440, 160, 42},
                                                       {1600, 160, 42},
                                                       {1760, 160, 42},
                                                       {1920, 1680, 38},
                                                       {3120, 240, 49}}));
}

TEST(TrackNotes, OverlapsOfOneRawPitchAreCut) {
    // Half note at 0 in voice 0, the same pitch at 240 in voice 1: the half note ends at 240.
    testkit::Score cut = drum_bars(
        {testkit::voices_bar({{{"Half", {38}}, {"Half", {}}},
                              {{"Eighth", {}}, {"Eighth", {38}}, {"Half", {}}, {"Quarter", {}}}})});
    EXPECT_EQ(notes_of(cut), (std::vector<NoteEvent>{{0, 240, 38}, {240, 240, 38}}));
    // The same pitch at the same tick in two voices: the lower slot's note is cut to nothing.
    testkit::Score same = drum_bars({testkit::voices_bar(
        {{{"Quarter", {38}}, {"Half", {}}, {"Quarter", {}}}, {{"Half", {38}}, {"Half", {}}}})});
    // A cut that leaves no length removes the note from the output entirely.
    EXPECT_EQ(notes_of(same), (std::vector<NoteEvent>{{0, 960, 38}}));
    // Different pitches never cut each other.
    testkit::Score apart = drum_bars({testkit::voices_bar(
        {{{"Whole", {36}}}, {{"Quarter", {42}}, {"Quarter", {42}}, {"Half", {}}}})});
    EXPECT_EQ(notes_of(apart),
              (std::vector<NoteEvent>{{0, 1920, 36}, {0, 480, 42}, {480, 480, 42}}));
}

namespace {

// A kit whose GM numbers differ from its input numbers, with a GM-less and a raw-less entry.
testkit::Score mapped_kit_score() {
    testkit::Score score;
    testkit::Track kit = testkit::drum_kit_track("Drums");
    // Each articulation lists its name, then its raw input number, then its GM output number, as
    // the raw and gm cases below read them. Flattened, the indices are Snare|Hit 0, Snare|Side
    // Stick 1, Cowbell|Hit 2 and Mystery|Hit 3.
    kit.elements = {
        {"Snare", {{"Hit", "38", "40"}, {"Side Stick", "37", "37"}}},
        {"Cowbell", {{"Hit", "56", std::nullopt}}},
        {"Mystery", {{"Hit", std::nullopt, "70"}}},
    };
    score.tracks.push_back(kit);
    score.tracks.push_back(testkit::melodic_track("Bass", "electricBass"));
    score.tempos.push_back({0, 120.0, 0.0});
    testkit::MasterBar mb;
    mb.bars.push_back(testkit::drum_bar({{"Quarter", {Note::art(0)}},         // Snare|Hit
                                         {"Quarter", {Note::art(2)}},         // Cowbell|Hit
                                         {"Quarter", {Note::art(3)}},         // Mystery|Hit
                                         {"Quarter", {Note::art(0, 41)}}}));  // own Midi 41
    // The second bar belongs to the bass track: Midi 41, an articulation-only note, Midi 40 and a
    // rest.
    mb.bars.push_back(testkit::drum_bar({{"Quarter", {41}},
                                         {"Quarter", {Note::art(0)}},  // no Midi: skipped
                                         {"Quarter", {40}},
                                         {"Quarter", {}}}));
    score.master_bars.push_back(mb);
    return score;
}

std::vector<int> pitches(const std::vector<NoteEvent>& notes) {
    std::vector<int> out;
    for (const NoteEvent& n : notes)
        out.push_back(n.pitch);
    return out;
}

}  // namespace

TEST(TrackNotes, DrumPitchModesAndOverrides) {
    const testkit::Score score = mapped_kit_score();
    struct Case {
        const char* mode;
        align_test::NoteOverrides overrides;
        std::vector<int> expected;
    };
    // The four hits are Snare|Hit, Cowbell|Hit, Mystery|Hit and Snare|Hit with its own Midi 41. A
    // hit with no pitch in a mode is dropped, which is why raw gives three. In gm the hit with
    // Midi 41 still sounds at Snare|Hit's GM 40. An unrecognised mode such as "other" reads like
    // raw.
    const std::vector<Case> cases = {
        // raw: input numbers, own Midi first; the raw-less Mystery hit has no pitch.
        {"raw", {}, {38, 56, 41}},
        {"other", {}, {38, 56, 41}},
        // gm: declared outputs; Cowbell has none and keeps 56; Mystery sounds at its GM 70.
        {"gm", {}, {40, 56, 70, 40}},
        // An override wins over both modes and gives the raw-less hit a pitch.
        {"gm", {{"Snare|Hit", 25}, {"Mystery|Hit", 71}}, {25, 56, 71, 25}},
        {"raw", {{"Snare|Hit", 25}}, {25, 56, 25}},
        {"raw", {{"Snare|Side Stick", 99}}, {38, 56, 41}},  // unused keys change nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pitches(notes_of(score, 0, c.mode, c.overrides)), c.expected)
            << c.mode << " with " << c.overrides.size() << " overrides";
    }
    // The melodic track ignores mode and overrides and skips notes without "Midi".
    for (const Case& c : cases)
        EXPECT_EQ(pitches(notes_of(score, 1, c.mode, c.overrides)), (std::vector<int>{41, 40}));
}

TEST(TrackNotes, TrackIndexOutsideTheListIsNotFound) {
    const testkit::Score score = mapped_kit_score();
    // Index 2 is one past the two tracks and -1 lies before the first; both raise NotFoundError
    // instead of reading another track.
    EXPECT_THROW(notes_of(score, 2), platform::NotFoundError);
    EXPECT_THROW(notes_of(score, -1), platform::NotFoundError);
}

TEST(DrumArticulations, RowsOfUsedEntriesSortedByElementAndArticulation) {
    testkit::Score score = mapped_kit_score();
    // An index past the table (9) is left out.
    score.master_bars[0].bars[0].voices[0].beats[0].notes.push_back(Note::art(9));
    // Index 1 adds Snare|Side Stick, which no other note uses, so that row appears only because of
    // this note.
    score.master_bars[0].bars[0].voices[0].beats[1].notes.push_back(Note::art(1));
    fs::path path = temp_dir() / "kit.gp";
    testkit::write_gp(score, path);
    std::vector<align_test::DrumArticulationRow> rows =
        align_test::list_drum_articulations(path, 0);
    // Rows come back sorted alphabetically by their Element|Articulation key, not in table order.
    std::vector<std::string> keys;
    for (const auto& r : rows)
        keys.push_back(r.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Cowbell|Hit", "Mystery|Hit", "Snare|Hit",
                                              "Snare|Side Stick"}));
    // The cowbell has no GM number, so gm_midi serialises as null.
    EXPECT_EQ(rows[0].to_json(),
              nlohmann::json::parse(R"({"key": "Cowbell|Hit", "element": "Cowbell",
        "articulation": "Hit", "raw_midi": 56, "gm_midi": null})"));
    EXPECT_EQ(rows[1].raw_midi, std::nullopt);
    EXPECT_EQ(rows[1].gm_midi, 70);
    // The key joins element and articulation with a bar and ignores the two numbers.
    EXPECT_EQ(align_test::_drum_articulation_key({"Snare", "Hit", 38, 38}), "Snare|Hit");
}

TEST(TrackNotes, EveryTrackOfTheCorpusReads) {
    int files = 0, drum_notes = 0;
    // Each .gp file in the corpus is read track by track in both modes. Notes must come back
    // sorted by start with positive durations, and only raw-mode drum notes count toward the
    // required total of more than 1000.
    for (const auto& entry : fs::directory_iterator(CORPUS)) {
        if (entry.path().extension() != ".gp") continue;
        ++files;
        std::vector<align_test::TrackInfo> tracks = align_test::list_tracks(entry.path());
        for (const auto& t : tracks) {
            for (const char* mode : {"raw", "gm"}) {
                std::vector<NoteEvent> notes;
                ASSERT_NO_THROW(
                    notes = align_test::extract_track_notes(entry.path(), t.index, 480, mode))
                    << entry.path() << " track " << t.index;
                EXPECT_TRUE(std::is_sorted(
                    notes.begin(), notes.end(),
                    [](const NoteEvent& a, const NoteEvent& b) { return a.start < b.start; }));
                for (const NoteEvent& n : notes)
                    ASSERT_GT(n.duration, 0) << entry.path() << " track " << t.index;
                if (t.is_drums && std::string(mode) == "raw")
                    drum_notes += static_cast<int>(notes.size());
            }
            if (t.is_drums) {
                ASSERT_NO_THROW(align_test::list_drum_articulations(entry.path(), t.index));
            }
        }
    }
    EXPECT_GE(files, 15);
    EXPECT_GT(drum_notes, 1000);
}

// ---- Lead-in measure -------------------------------------------------------------------------

TEST(LeadInMeasure, WorkedExamples) {
    struct Case {
        double start, bpm;
        align_test::TimeSig sig;
        std::optional<LeadIn> expected;
    };
    // LeadIn reads (bpm, num, den, measures). 0.525 s becomes one quarter at 60 / 0.525 ≈ 114.3
    // bpm, and 0.03 s becomes one sixteenth at 0.25 * 60 / 0.03 = 500 bpm. Gaps of 0.01 s, zero
    // and below zero give none. 34 s at 100 bpm holds 14 bars of 4/4, written as one 56/4 measure
    // at 56 * 60 / 34 ≈ 98.8 bpm.
    const std::vector<Case> cases = {
        {0.525, 120, {4, 4}, LeadIn{60 / 0.525, 1, 4, 1}},
        {0.03, 120, {4, 4}, LeadIn{500.0, 1, 16, 1}},
        {0.01, 120, {4, 4}, std::nullopt},
        {1.4, 120, {3, 4}, LeadIn{180 / 1.4, 3, 4, 1}},
        {2.0, 120, {4, 4}, LeadIn{120.0, 4, 4, 1}},
        {34.0, 100, {4, 4}, LeadIn{14 * 4 * 60 / 34.0, 56, 4, 1}},
        {0.0, 120, {4, 4}, std::nullopt},
        {-0.2, 120, {4, 4}, std::nullopt},
        // Two minutes in 6/8 at 120: 80 bars would make one measure of 480/8; the numerator
        // field holds 255, so it becomes two measures of 240/8.
        {120.0, 120, {6, 8}, LeadIn{120.0, 240, 8, 2}},
        // 257 bars of 1/4 (a prime count): 257 measures of 1/4.
        {257.0, 60, {1, 4}, LeadIn{60.0, 1, 4, 257}},
        // 255 fits as one measure.
        {255.0, 60, {1, 4}, LeadIn{60.0, 255, 4, 1}},
    };
    for (const Case& c : cases) {
        std::optional<LeadIn> got = reaper_bridge::lead_in_measure(c.start, c.bpm, c.sig);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.start;
        if (!got) continue;
        EXPECT_NEAR(got->bpm, c.expected->bpm, 1e-9) << c.start;
        EXPECT_EQ(got->num, c.expected->num) << c.start;
        EXPECT_EQ(got->den, c.expected->den) << c.start;
        EXPECT_EQ(got->measures, c.expected->measures) << c.start;
        // The measures last exactly the gap.
        const double quarters = got->measures * got->num * 4.0 / got->den;
        EXPECT_NEAR(quarters * 60.0 / got->bpm, c.start, 1e-9) << c.start;
    }
    // A zero tempo or a zero numerator raises ValueError.
    EXPECT_THROW(reaper_bridge::lead_in_measure(1.0, 0.0, {4, 4}), platform::ValueError);
    EXPECT_THROW(reaper_bridge::lead_in_measure(1.0, 120.0, {0, 4}), platform::ValueError);
}

// ---- Tempo track -----------------------------------------------------------------------------

TEST(TempoTrack, WorkedExamples) {
    struct Case {
        const char* what;
        std::vector<double> confirmed;
        std::vector<align_test::TimeSig> sigs;
        align_test::LeadInRule lead_in;
        std::int64_t lead_ticks;
        std::vector<std::string> events;
    };
    // Confirmed times are bar starts in seconds, plus the last bar's end when it is known. A 2 s
    // bar of 4/4 is 120 bpm, written as 500000. The legacy rule turns the 1 s before bar 0 into
    // 960 ticks at 120 bpm. A 3/4 LeadIn at 90 adds 1440 ticks at 60000000 / 90 ≈ 666667.
    // Signatures appear only where they change, after the tempo at the same tick.
    const std::vector<Case> cases = {
        {"three bars at 120 from 0",
         {0, 2, 4, 6},
         {{4, 4}, {4, 4}, {4, 4}},
         align_test::LegacyLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 4/4", "1920 tempo 500000", "3840 tempo 500000"}},
        {"legacy lead-in of one second",
         {1, 3, 5, 7},
         {{4, 4}, {4, 4}, {4, 4}},
         align_test::LegacyLeadIn{},
         960,
         {"0 name t", "0 tempo 500000", "960 tempo 500000", "960 sig 4/4", "2880 tempo 500000",
          "4800 tempo 500000"}},
        {"lead-in measure of 3/4 at 90",
         {2, 4, 6, 8},
         {{4, 4}, {4, 4}, {4, 4}},
         LeadIn{90.0, 3, 4, 1},
         1440,
         {"0 name t", "0 tempo 666667", "0 sig 3/4", "1440 tempo 500000", "1440 sig 4/4",
          "3360 tempo 500000", "5280 tempo 500000"}},
        {"two lead-in measures",
         {2, 4},
         {{4, 4}},
         LeadIn{120.0, 2, 4, 2},
         1920,
         {"0 name t", "0 tempo 500000", "0 sig 2/4", "1920 tempo 500000", "1920 sig 4/4"}},
        {"no lead-in leaves the gap out",
         {1, 3, 5},
         {{4, 4}, {4, 4}},
         align_test::NoLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 4/4", "1920 tempo 500000"}},
        {"the last bar takes its own fitted length",
         {0, 2, 4, 7},
         {{4, 4}, {4, 4}, {4, 4}},
         align_test::LegacyLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 4/4", "1920 tempo 500000", "3840 tempo 750000"}},
        {"without its end the last bar keeps the tempo before it",
         {0, 2, 3},
         {{4, 4}, {4, 4}, {4, 4}},
         align_test::LegacyLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 4/4", "1920 tempo 250000", "3840 tempo 250000"}},
        {"a 2/4 bar after a 4/4 bar: tempo first, then the signature",
         {0, 2, 3},
         {{4, 4}, {2, 4}},
         align_test::LegacyLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 4/4", "1920 tempo 500000", "1920 sig 2/4"}},
        {"7/8 and 6/8 bar lengths",
         {0, 1.75, 3.25, 4.75},
         {{7, 8}, {6, 8}, {6, 8}},
         align_test::LegacyLeadIn{},
         0,
         {"0 name t", "0 tempo 500000", "0 sig 7/8", "1680 tempo 500000", "1680 sig 6/8",
          "3120 tempo 500000"}},
        {"no bars", {}, {}, align_test::LegacyLeadIn{}, 0, {"0 name t"}},
    };
    // A last bar of 3 s is 4 quarters at 80 bpm, written as 750000. With no end time, the last bar
    // repeats the 250000 of the 1 s bar before it. 7/8 and 6/8 bars are 1680 and 1440 ticks long.
    for (const Case& c : cases) {
        align_test::TempoTrack t =
            align_test::build_tempo_track(c.confirmed, bars_data(c.sigs), 480, "t", {3}, c.lead_in);
        EXPECT_EQ(t.lead_ticks, c.lead_ticks) << c.what;
        EXPECT_EQ(describe(t.track), c.events) << c.what;
    }
}

TEST(TempoTrack, TempoCurveUsesTheSameRule) {
    SongData data = bars_data({{4, 4}, {3, 4}, {4, 4}});
    // Bar 0 as a 3/4 pickup spans 1.5 s for 3 quarters, 120 bpm, and so does bar 1. Bar 2 spans 3
    // s for 4 quarters, 80 bpm. bar_starts leaves out the final end time, 6.02.
    data.time_sig[0] = {3, 4};  // a shortened pickup bar
    align_test::TempoCurve curve = align_test::_tempo_curve(data, {0.02, 1.52, 3.02, 6.02});
    EXPECT_EQ(curve.bar_starts, (std::vector<double>{0.02, 1.52, 3.02}));
    ASSERT_EQ(curve.bpms.size(), 3u);
    EXPECT_NEAR(curve.bpms[0], 120.0, 1e-9);
    EXPECT_NEAR(curve.bpms[1], 120.0, 1e-9);
    EXPECT_NEAR(curve.bpms[2], 80.0, 1e-9);
    EXPECT_EQ(curve.time_sigs, data.time_sig);
    // With no lead-in the two 3/4 bars take 1440 ticks each, so the 80 bpm bar's tempo, 750000,
    // lands at tick 2880.
    align_test::TempoTrack t = align_test::build_tempo_track({0.02, 1.52, 3.02, 6.02}, data, 480,
                                                             "t", {}, align_test::NoLeadIn{});
    const std::vector<std::string> events = describe(t.track);
    EXPECT_NE(std::find(events.begin(), events.end(), "2880 tempo 750000"), events.end());
}

TEST(TempoTrack, TempiAndBarTimesTheFileCannotHoldAreErrors) {
    const SongData one = bars_data({{4, 4}});
    const SongData two = bars_data({{4, 4}, {4, 4}});
    // A MIDI tempo holds at most 16777215 microseconds per quarter, about 3.58 bpm. Seventy
    // seconds for one 4/4 bar is 3.43 bpm and needs 17.5 million, while sixty seconds is 4 bpm, 15
    // million, which fits.
    EXPECT_THROW(align_test::build_tempo_track({0, 70}, one), platform::ValueError);  // 3.43 bpm
    EXPECT_NO_THROW(align_test::build_tempo_track({0, 60}, one));                     // 4 bpm
    // Each of these raises ValueError: a zero-length bar, bar times going backwards, a NaN time, a
    // single time with no end for one bar, a zero denominator, and a lead-in numerator of 256,
    // over the 255 a time signature holds.
    EXPECT_THROW(align_test::build_tempo_track({0, 2, 2}, two), platform::ValueError);
    EXPECT_THROW(align_test::build_tempo_track({2, 1, 3}, two), platform::ValueError);
    EXPECT_THROW(align_test::build_tempo_track({0, std::nan(""), 3}, two), platform::ValueError);
    EXPECT_THROW(align_test::build_tempo_track({0}, one), platform::ValueError);  // no end
    EXPECT_THROW(align_test::build_tempo_track({0, 2, 4}, bars_data({{4, 4}, {4, 0}})),
                 platform::ValueError);
    EXPECT_THROW(align_test::build_tempo_track({1, 3}, one, 480, "t", {}, LeadIn{60.0, 256, 4, 1}),
                 platform::ValueError);
}

// ---- Note tracks -----------------------------------------------------------------------------

TEST(NoteTrack, NoteOffsComeBeforeNoteOnsAtASharedTick) {
    // Events read as (start, duration, pitch). The zero-length 40 produces nothing, the 42
    // starting at 240 sorts before the events at 480, and at 480 the first 36's off precedes the
    // second 36's on. Each note-on here is written with velocity 120.
    midi::Track t = align_test::notes_to_midi_track(
        {{0, 480, 36}, {480, 480, 36}, {480, 0, 40}, {240, 480, 42}});
    EXPECT_EQ(describe(t), (std::vector<std::string>{"0 on 36 120", "240 on 42 120", "480 off 36",
                                                     "480 on 36 120", "720 off 42", "960 off 36"}));
    EXPECT_EQ(t[2].status, 0x80);  // a real note-off, channel 0
    EXPECT_EQ(t[2].velocity(), 0);
    // Pitch 128 lies outside the 0..127 MIDI note range and is refused.
    EXPECT_THROW(align_test::notes_to_midi_track({{0, 1, 128}}), platform::ValueError);
}

TEST(NoteTrack, ReferenceNotesAreCorrected) {
    midi::Track in = {
        midi::track_name(0, "Drums"),
        midi::note_on(0, 9, 36, 64),   // released 2000 ticks later: moved to 0 + 120
        midi::note_on(0, 9, 38, 30),   // released after exactly 480: kept
        midi::note_on(480, 9, 38, 0),  // velocity-0 note-on closes 38
        midi::note_off(0, 9, 50),      // nothing open: stays
        midi::note_on(0, 9, 38, 90),   // at the same tick as the off above: after it
        midi::note_off(1520, 9, 36),   // tick 2000
        midi::note_off(0, 9, 38),      // tick 2000, 38 opened at 480: moved to 600
        midi::end_of_track(100),
    };
    // At 480 ticks per quarter, a note held longer than a quarter is cut to a sixteenth, 120
    // ticks. So 36 held 2000 ends at 120, and the 38 opened at 480 ends at 600, while the 38 held
    // exactly 480 is kept. Every note-on becomes velocity 120, and the track end keeps its
    // absolute tick, 2000 + 100 = 2100.
    midi::Track out = align_test::_fix_note_events(in, 480);
    EXPECT_EQ(describe(out), (std::vector<std::string>{"0 name Drums", "0 on 36 120", "0 on 38 120",
                                                       "120 off 36", "480 off 38", "480 off 50",
                                                       "480 on 38 120", "600 off 38", "2100 end"}));
}

// ---- Exported files --------------------------------------------------------------------------

namespace {

// Four 4/4 bars: kick on every quarter of bar 0 and beats 1 and 3 after, a snare on 2 and 4.
testkit::Score export_score() {
    std::vector<testkit::Bar> bars;
    bars.push_back(testkit::drum_bar(
        {{"Quarter", {36}}, {"Quarter", {36}}, {"Quarter", {36, 38}}, {"Quarter", {36}}}));
    for (int b = 1; b < 4; ++b) {
        bars.push_back(testkit::drum_bar(
            {{"Quarter", {36}}, {"Quarter", {38}}, {"Quarter", {36}}, {"Quarter", {38}}}));
    }
    return drum_bars(std::move(bars));
}

}  // namespace

TEST(TrackExport, LeadInPickupTrimAndConsoleLinesReadBackByMido) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    testkit::write_gp(export_score(), gp);
    SongData data = bars_data({{3, 4}, {4, 4}, {4, 4}, {4, 4}});  // bar 0 made a 3/4 pickup
    // Trimming bar 0's first quarter drops its first kick and moves its other notes one quarter
    // earlier. Bar 0 then runs from 2.0 to 3.5 s, 3 quarters at 120 bpm.
    data.pickup_trim_quarters = 1.0;
    const std::vector<double> x = {2.0, 3.5, 5.5, 7.5, 9.5};
    std::optional<LeadIn> lead = reaper_bridge::lead_in_measure(x[0], 120.0, {3, 4});
    ASSERT_TRUE(lead);  // 2.0 s before a 1.5 s bar of 3/4: one 3/4 measure at 90

    align_test::TrackExportOptions options;
    options.trim_quarters = 1.0;
    // The lead-in measure adds 1440 ticks before bar 0 in the exported file.
    options.lead_in = align_test::lead_in_rule(lead);
    std::vector<std::string> lines;
    const fs::path out = dir / "Midi" / "song-AUTO-SYNCED.mid";
    fs::create_directories(out.parent_path());
    align_test::export_track_midi(x, data, gp, 0, "Drums", out, options,
                                  [&](std::string_view l) { lines.emplace_back(l); });
    // The dropped kick is reported on the first line, followed by a blank line and the path
    // written.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[export] Drums: 1 nota(s) en la parte recortada del compas 1, descartadas", "",
                  "wrote " + out.string()}));

    nlohmann::json dump = mido_reader::read(out);
    ASSERT_FALSE(dump.is_null());
    EXPECT_EQ(dump["type"], 1);
    ASSERT_EQ(dump["tracks"].size(), 2u);
    // Tempo-track events in order: the name, then the lead-in tempo and 3/4 signature at 0, then
    // bar 0's 120 bpm and its 3/4 again at 1440, then bar 1 at 1440 + 1440 after the shortened
    // bar.
    const auto& tempo = dump["tracks"][0];
    EXPECT_EQ(tempo[0]["name"], "Drums");
    EXPECT_EQ(tempo[1]["tempo"], 666667);  // lead-in 3/4 at 90
    EXPECT_EQ(tempo[2]["numerator"], 3);
    EXPECT_EQ(tempo[3]["tick"], 1440);  // bar 0 after the lead-in
    EXPECT_EQ(tempo[3]["tempo"], 500000);
    EXPECT_EQ(tempo[4]["numerator"], 3);  // the pickup's own signature, written again
    EXPECT_EQ(tempo[4]["tick"], 1440);
    EXPECT_EQ(tempo[5]["tick"], 1440 + 1440);  // bar 1 after the shortened bar 0
    EXPECT_EQ(tempo[6]["numerator"], 4);
    const auto& notes = dump["tracks"][1];
    EXPECT_EQ(notes.back()["type"], "end_of_track");
    // The first note left (the second kick, moved one quarter earlier) sits at the lead-in's end.
    EXPECT_EQ(notes[0]["type"], "note_on");
    EXPECT_EQ(notes[0]["tick"], 1440);
    EXPECT_EQ(notes[0]["velocity"], 120);
    EXPECT_EQ(notes[0]["channel"], 0);
    // Kicks on consecutive quarters: at each shared tick the off precedes the on.
    for (std::size_t i = 1; i < notes.size(); ++i) {
        if (notes[i]["tick"] == notes[i - 1]["tick"] && notes[i]["type"] == "note_off") {
            EXPECT_NE(notes[i - 1]["type"], "note_on") << "event " << i;
        }
    }
    // Every bar's first note plays at its fitted time: bar 1 at 3.5 s, bar 2 at 5.5 s, within
    // the tempo field's rounding to whole microseconds per quarter note.
    std::vector<double> kick_times;
    for (const auto& e : dump["timeline"])
        if (e["type"] == "note_on" && e["note"] == 36) kick_times.push_back(e["seconds"]);
    // Three kicks remain in bar 0 and each later bar has two, nine in all. Indices 3, 5 and 7 are
    // the first kicks of bars 1, 2 and 3.
    ASSERT_EQ(kick_times.size(), 3u + 2 * 3);
    EXPECT_NEAR(kick_times[0], 2.0, 1e-5);
    EXPECT_NEAR(kick_times[3], 3.5, 1e-5);
    EXPECT_NEAR(kick_times[5], 5.5, 1e-5);
    EXPECT_NEAR(kick_times[7], 7.5, 1e-5);
}

TEST(TrackExport, LongIntroInSixEightIsSplitNotCorrupt) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    testkit::write_gp(drum_bars({testkit::drum_bar({{"Quarter", {36}, 1}, {"Quarter", {38}, 1}}),
                                 testkit::drum_bar({{"Quarter", {36}, 1}, {"Quarter", {38}, 1}})},
                                {"6/8", "6/8"}),
                      gp);
    // Two 6/8 bars of 1.5 s each follow a 120 s gap. That gap needs 480 eighths, more than one
    // signature numerator holds, so the lead-in must come out as two measures of 240/8.
    const std::vector<double> x = {120.0, 121.5, 123.0};
    align_test::TrackExportOptions options;
    options.lead_in =
        align_test::lead_in_rule(reaper_bridge::lead_in_measure(120.0, 120.0, {6, 8}));
    align_test::export_track_midi(x, bars_data({{6, 8}, {6, 8}}), gp, 0, "Drums", dir / "out.mid",
                                  options);
    nlohmann::json dump = mido_reader::read(dir / "out.mid");
    ASSERT_FALSE(dump.is_null());
    EXPECT_EQ(dump["tracks"][0][2]["numerator"], 240);
    EXPECT_EQ(dump["tracks"][0][2]["denominator"], 8);
    ASSERT_GE(dump["timeline"].size(), 1u);
    // The first note plays when the 120 s lead-in ends, and the last event falls at the second
    // bar's end, 123 s.
    EXPECT_NEAR(dump["timeline"][0]["seconds"].get<double>(), 120.0, 1e-6);
    EXPECT_NEAR(dump["timeline"].back()["seconds"].get<double>(), 123.0, 1e-6);
}

TEST(TrackExport, NothingIsWrittenWhenATempoOrNoteDoesNotFit) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    testkit::write_gp(export_score(), gp);
    const fs::path out = dir / "out.mid";
    // The old content lets the test see that a failed export leaves the existing file untouched.
    std::ofstream(out) << "old";
    const SongData data = bars_data({{4, 4}, {4, 4}, {4, 4}, {4, 4}});
    // Bar 2 lasting 100 s is below 3.58 bpm.
    EXPECT_THROW(align_test::export_track_midi({0, 2, 4, 104, 106}, data, gp, 0, "D", out),
                 platform::ValueError);
    align_test::TrackExportOptions options;
    // 130 is past the 127 a MIDI note holds, so once a note points at Kick Drum|Hit the export
    // must fail before anything is written.
    options.note_overrides = {{"Kick Drum|Hit", 130}};
    // The fixture's notes carry their own Midi numbers and no articulation: point one at it.
    testkit::Score score = export_score();
    score.master_bars[1].bars[0].voices[0].beats[0].notes = {Note::art(0)};
    testkit::write_gp(score, gp);
    EXPECT_THROW(align_test::export_track_midi({0, 2, 4, 6, 8}, data, gp, 0, "D", out, options),
                 platform::ValueError);
    EXPECT_EQ(slurp(out), "old");
    // Only song.gp and out.mid remain, so a failed export leaves no temporary file behind in the
    // directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);
}

TEST(TrackExport, ReferenceFileGetsOurTempoAndCorrectedDrumTracks) {
    const fs::path dir = temp_dir();
    // A three-track reference at 96 ticks per quarter: a named tempo track, a drum track on
    // channel 9 whose note is held for 400 ticks, and a bass track on channel 1.
    midi::MidiFile ref;
    ref.ticks_per_beat = 96;
    ref.tracks.push_back({midi::track_name(0, "Reference"), midi::set_tempo(0, 600000)});
    ref.tracks.push_back(
        {midi::track_name(0, "Drum Kit"), midi::note_on(0, 9, 36, 50), midi::note_off(400, 9, 36)});
    ref.tracks.push_back(
        {midi::track_name(0, "Bass"), midi::note_on(0, 1, 40, 50), midi::note_off(96, 1, 40)});
    midi::write_midi_file(ref, dir / "ref.mid");
    std::vector<std::string> lines;
    align_test::export_midi_with_our_tempo({1.0, 3.0, 5.0}, bars_data({{4, 4}, {4, 4}}),
                                           dir / "ref.mid", dir / "out.mid", {},
                                           [&](std::string_view l) { lines.emplace_back(l); });
    // No discard line is printed here, only the blank line and the written path.
    EXPECT_EQ(lines, (std::vector<std::string>{"", "wrote " + (dir / "out.mid").string()}));
    nlohmann::json dump = mido_reader::read(dir / "out.mid");
    ASSERT_FALSE(dump.is_null());
    EXPECT_EQ(dump["ticks_per_beat"], 96);
    ASSERT_EQ(dump["tracks"].size(), 2u);  // the bass is left out: only drum tracks go
    EXPECT_EQ(dump["tracks"][0][0]["name"], "Reference");
    const auto& drums = dump["tracks"][1];
    EXPECT_EQ(drums[0]["name"], "Drum Kit");
    EXPECT_EQ(drums[1]["tick"], 192);  // legacy lead-in: 1 s at 120 bpm is 2 quarters
    EXPECT_EQ(drums[1]["velocity"], 120);
    EXPECT_EQ(drums[2]["tick"], 192 + 24);  // 400 ticks is past a quarter: cut to a sixteenth
    // A format-0 reference has no track after its first: only the tempo track is written.
    ref.format = 0;
    ref.tracks.resize(1);
    midi::write_midi_file(ref, dir / "ref0.mid");
    align_test::export_midi_with_our_tempo({1.0, 3.0, 5.0}, bars_data({{4, 4}, {4, 4}}),
                                           dir / "ref0.mid", dir / "out0.mid");
    EXPECT_EQ(midi::read_midi_file(dir / "out0.mid").tracks.size(), 1u);
}

// ---- Studio songs ----------------------------------------------------------------------------

TEST(StudioDrums, ExportedDrumTrackPlaysEveryHitAtItsBarPosition) {
    // Each scenario composes a 12-bar song with seed 5 and performs it. The test then checks that
    // the exported drum track plays every studio hit at the time its bar position gives between
    // the performed bar times.
    for (const std::string scenario : {"intro_short", "meter_changes", "drift"}) {
        studio::Options options;
        options.scenario = scenario;
        options.bars = 12;
        options.seed = 5;
        const studio::SongPlan plan = studio::compose_song(options);
        const studio::Performance perf = studio::perform_song(plan);
        std::vector<int> identity(plan.written.size());
        for (std::size_t i = 0; i < identity.size(); ++i)
            identity[i] = static_cast<int>(i);
        // The expected times index bar starts by written bar, which only lines up when the bars
        // are played in written order.
        ASSERT_EQ(plan.played_order, identity) << scenario << " plays its bars in written order";

        const fs::path dir = temp_dir();
        const fs::path gp = dir / "song.gp";
        testkit::write_gp(studio::build_score(plan), gp);
        const SongData data = align_test::extract_song_data(gp);
        const std::vector<double>& x = perf.bar_starts;
        // perf.bar_starts holds every bar's start plus the end of the last bar, one more entry
        // than there are bars.
        ASSERT_EQ(x.size(), plan.written.size() + 1);

        align_test::TempoCurve curve = align_test::_tempo_curve(data, x);
        align_test::TrackExportOptions export_options;
        export_options.lead_in = align_test::lead_in_rule(
            reaper_bridge::lead_in_measure(x[0], curve.bpms[0], curve.time_sigs[0]));
        const fs::path out = dir / "drums.mid";
        align_test::export_track_midi(x, data, gp, 0, "Drums", out, export_options);

        // The studio's own hits of the written bars, at their jitter-free times.
        std::vector<std::pair<double, int>> expected;
        for (const studio::Hit& h : perf.hits) {
            // Hits with a negative bar belong to no written bar and are left out of the
            // expectation.
            if (h.bar < 0) continue;
            const auto b = static_cast<std::size_t>(h.bar);
            // Position is a fraction of the bar: a hit at 0.5 in a bar from 10.0 to 12.0 s is
            // expected at 11.0 s.
            expected.emplace_back(x[b] + h.position * (x[b + 1] - x[b]), h.midi);
        }
        std::vector<std::pair<double, int>> played;
        nlohmann::json dump = mido_reader::read(out);
        ASSERT_FALSE(dump.is_null());
        for (const auto& e : dump["timeline"])
            if (e["type"] == "note_on") played.emplace_back(e["seconds"], e["note"]);
        // By pitch, then time: one pitch never sounds twice within a millisecond.
        auto by_pitch = [](const auto& a, const auto& b) {
            return std::tie(a.second, a.first) < std::tie(b.second, b.first);
        };
        std::sort(expected.begin(), expected.end(), by_pitch);
        std::sort(played.begin(), played.end(), by_pitch);
        // Equal counts come first so the pairwise comparison lines up hit for hit; then every
        // pitch must match and the worst time gap must stay under 1 ms.
        ASSERT_EQ(played.size(), expected.size()) << scenario;
        double worst = 0.0;
        for (std::size_t i = 0; i < played.size(); ++i) {
            EXPECT_EQ(played[i].second, expected[i].second) << scenario << " hit " << i;
            worst = std::max(worst, std::abs(played[i].first - expected[i].first));
        }
        EXPECT_LT(worst, 1e-3) << scenario;
    }
}
