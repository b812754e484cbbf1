// Score builder: the element layout it writes matches what Guitar Pro writes, and the reader
// reads its archives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "experiments/align_test.h"
#include "experiments/curve_align.h"
#include "platform/zip_archive.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
using testkit::Beat;
using testkit::Note;

namespace {

// Builds a path inside a directory named after this process's id under the system temp directory.
// It creates the directory but not the file, so tests in other processes never share it while
// tests in this process do.
fs::path temp_gp(const std::string& name) {
    fs::path dir =
        fs::temp_directory_path() / ("quenfold_builder_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / name;
}

// Owns the parsed document so the node handles it hands out stay valid: pugi nodes point into doc,
// so a Parsed must outlive every node taken from it.
struct Parsed {
    pugi::xml_document doc;
    pugi::xml_node root;
    explicit Parsed(const testkit::Score& score) {
        // A parse failure is recorded but the test goes on with an empty root, so every later
        // lookup yields an empty node that fails its own check.
        EXPECT_TRUE(doc.load_string(testkit::gpif_xml(score).c_str()));
        root = doc.document_element();
    }
    // Steps i siblings from the first MasterBar, so master_bar(2) is the third one; past the last
    // one it returns an empty node instead of failing.
    pugi::xml_node master_bar(int i) const {
        pugi::xml_node mb = root.child("MasterBars").child("MasterBar");
        while (i-- > 0)
            mb = mb.next_sibling("MasterBar");
        return mb;
    }
    // Looks only at direct children of the named list and matches the id attribute as text, so
    // by_id("Notes", "Note", "3") finds <Note id="3"> under <Notes>.
    pugi::xml_node by_id(const char* list, const char* item, const char* id) const {
        return root.child(list).find_child_by_attribute(item, "id", id);
    }
};

TEST(GpifBuilder, MasterBarsCarryRepeatsEndingsDirectionsAndSections) {
    testkit::Score score = testkit::drum_score(4);
    // Bar 0 only opens a repeat and bar 1 only closes one played three times, yet each Repeat
    // element must write both flags. Bar 2 sets neither, so it gets no Repeat at all.
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_end_count = 3;
    score.master_bars[1].alternate_endings = {1, 2};
    score.master_bars[2].alternate_endings = {3};
    score.master_bars[2].targets = {"Segno", "Fine"};
    score.master_bars[3].jumps = {"DaSegnoAlFine"};
    score.master_bars[3].section = "Outro";
    Parsed p(score);

    pugi::xml_node repeat = p.master_bar(0).child("Repeat");
    EXPECT_STREQ(repeat.attribute("start").value(), "true");
    EXPECT_STREQ(repeat.attribute("end").value(), "false");
    repeat = p.master_bar(1).child("Repeat");
    EXPECT_STREQ(repeat.attribute("start").value(), "false");
    EXPECT_STREQ(repeat.attribute("end").value(), "true");
    EXPECT_STREQ(repeat.attribute("count").value(), "3");
    // Ending numbers are joined by single spaces.
    EXPECT_STREQ(p.master_bar(1).child("AlternateEndings").text().get(), "1 2");
    EXPECT_FALSE(p.master_bar(2).child("Repeat"));

    pugi::xml_node directions = p.master_bar(2).child("Directions");
    // Targets keep the order they were given in, so Segno comes first and Fine last.
    EXPECT_STREQ(directions.first_child().name(), "Target");
    EXPECT_STREQ(directions.first_child().text().get(), "Segno");
    EXPECT_STREQ(directions.last_child().text().get(), "Fine");
    EXPECT_STREQ(p.master_bar(3).child("Directions").child("Jump").text().get(), "DaSegnoAlFine");
    EXPECT_STREQ(p.master_bar(3).child("Section").child("Text").text().get(), "Outro");
    // Time comes before the structure elements and Bars closes the master bar, as Guitar Pro
    // writes.
    EXPECT_STREQ(p.master_bar(3).last_child().name(), "Bars");
    EXPECT_TRUE(p.master_bar(3).child("Time").next_sibling("Section"));
}

TEST(GpifBuilder, BeatsNotesAndRhythms) {
    testkit::Bar bar;
    bar.voices.push_back({{{"Quarter", {Note(36).tie_from()}, 1},
                           {"Eighth", {Note(36).tie_through()}, 0, 3, 2},
                           {"Eighth", {Note::art(4).tie_to(), Note::art(1, 38)}, 0, 3, 2},
                           {"Half", {}}}});
    bar.voices.push_back(testkit::Voice::empty_slot());
    bar.voices.push_back({});
    testkit::Score score = testkit::drum_score(0);
    score.master_bars.push_back({});
    score.master_bars[0].bars = {bar};
    Parsed p(score);

    // Four voice slots are written although only three were given. The two real voices get ids 0
    // and 1, while the empty slot and the unfilled fourth slot are -1.
    EXPECT_STREQ(p.by_id("Bars", "Bar", "0").child("Voices").text().get(), "0 -1 1 -1");
    EXPECT_STREQ(p.by_id("Voices", "Voice", "0").child("Beats").text().get(), "0 1 2 3");
    // The voice with no beats still gets an element, but its Beats text is empty.
    EXPECT_FALSE(p.by_id("Voices", "Voice", "1").child("Beats").text());
    EXPECT_STREQ(p.by_id("Beats", "Beat", "2").child("Notes").text().get(), "2 3");
    EXPECT_FALSE(p.by_id("Beats", "Beat", "3").child("Notes"));  // a rest

    // Identical rhythms share one element; dots and tuplets are written as Guitar Pro does.
    EXPECT_STREQ(p.by_id("Beats", "Beat", "1").child("Rhythm").attribute("ref").value(),
                 p.by_id("Beats", "Beat", "2").child("Rhythm").attribute("ref").value());
    // Three rhythms serve four beats: the dotted quarter, the shared triplet eighth and the half.
    EXPECT_EQ(std::distance(p.root.child("Rhythms").begin(), p.root.child("Rhythms").end()), 3);
    pugi::xml_node dotted = p.by_id("Rhythms", "Rhythm", "0");
    EXPECT_STREQ(dotted.child("NoteValue").text().get(), "Quarter");
    EXPECT_STREQ(dotted.child("AugmentationDot").attribute("count").value(), "1");
    pugi::xml_node triplet = p.by_id("Rhythms", "Rhythm", "1");
    EXPECT_STREQ(triplet.child("PrimaryTuplet").attribute("num").value(), "3");
    EXPECT_STREQ(triplet.child("PrimaryTuplet").attribute("den").value(), "2");

    pugi::xml_node origin = p.by_id("Notes", "Note", "0");
    // tie_from marks only the origin; tie_through and tie_to mark the destination.
    EXPECT_STREQ(origin.child("Tie").attribute("origin").value(), "true");
    EXPECT_STREQ(origin.child("Tie").attribute("destination").value(), "false");
    EXPECT_STREQ(p.by_id("Notes", "Note", "1").child("Tie").attribute("destination").value(),
                 "true");
    pugi::xml_node by_articulation = p.by_id("Notes", "Note", "2");
    EXPECT_STREQ(by_articulation.child("InstrumentArticulation").text().get(), "4");
    // A note given only by articulation index carries no Midi property, a note given both writes
    // both, and a note with no tie gets no Tie element.
    EXPECT_FALSE(by_articulation.child("Properties"));
    pugi::xml_node both = p.by_id("Notes", "Note", "3");
    EXPECT_STREQ(both.child("InstrumentArticulation").text().get(), "1");
    EXPECT_STREQ(both.select_node("Properties/Property[@name='Midi']/Number").node().text().get(),
                 "38");
    EXPECT_FALSE(both.child("Tie"));
}

// Reads the kit track back through the alignment reader and checks each flattened table row's raw
// Midi number in order; value_or(-1) would show a row without one as -1.
TEST(GpifBuilder, KitTableIndicesMatchTheDocumentedOrder) {
    testkit::Score score;
    score.tracks = {testkit::drum_kit_track()};
    align_test::Gpif gpif = align_test::parse_gpif(testkit::gpif_xml(score), "kit");
    auto table =
        align_test::_flatten_drum_articulations(gpif.root().child("Tracks").child("Track"));
    std::vector<int> raw;
    for (const auto& a : table)
        raw.push_back(a.raw_midi.value_or(-1));
    EXPECT_EQ(raw, (std::vector<int>{36, 38, 37, 40, 42, 44, 46, 51, 49, 50, 47, 45}));
}

TEST(GpifBuilder, ArchiveReadsBackThroughTheScoreReader) {
    // Four drum bars at 90, plus a bass track whose bar in every master bar is a rest, a tempo
    // change at bar 2 and two sync points, all written as a .gp archive.
    testkit::Score score = testkit::drum_score(4, 90.0);
    score.tracks.push_back(testkit::melodic_track("Bass", "electricBass"));
    for (auto& mb : score.master_bars)
        mb.bars.push_back(testkit::rest_bar());
    score.tempos.push_back({2, 140.0, 0.5});
    score.original_tempo = 90.0;
    score.sync_points = {{0, 0, 90, 90, 0}, {2, 88200, 140, 90, 0}};
    fs::path gp = temp_gp("roundtrip.gp");
    testkit::write_gp(score, gp);

    std::vector<platform::ZipEntry> entries = platform::list_zip_entries(gp);
    // The archive holds four members with the score second and deflated. Its bytes must equal
    // exactly what gpif_xml returns, so writing the archive does not alter the XML.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].name, "Content/score.gpif");
    EXPECT_EQ(entries[1].compression, platform::ZIP_METHOD_DEFLATE);
    EXPECT_EQ(platform::read_zip_member(gp, "Content/score.gpif"), testkit::gpif_xml(score));

    align_test::SongData d = align_test::extract_song_data(gp);
    EXPECT_EQ(d.n_bars, 4);
    EXPECT_EQ(d.original_tempo, 90.0);
    // The change listed at bar 2 governs bars 2 and 3, while bars 0 and 1 keep the original 90.
    EXPECT_EQ(d.modified_tempo, (std::vector<double>{90, 90, 140, 140}));
    EXPECT_EQ(d.kick_positions, (std::vector<std::vector<double>>(4, {0.0, 0.5})));
    auto tracks = align_test::list_tracks(gp);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_TRUE(tracks[0].is_drums);
    EXPECT_FALSE(tracks[1].is_drums);
    // Sync points come back keyed by bar: bar 0 at 0.0 s and bar 2, with 88200 in its second
    // field, at 2.0 s.
    EXPECT_EQ(curve_align::extract_syncpoint_bar_times(gp),
              (std::map<int, double>{{0, 0.0}, {2, 2.0}}));
}

}  // namespace
