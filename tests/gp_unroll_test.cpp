// Repeat unrolling: playback order on built scores, the document and automation rewrite, the file
// rewrite of real Guitar Pro files, failures, the song-folder step and the score tool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "experiments/align_test.h"
#include "platform/xml_text.h"
#include "platform/zip_archive.h"
#include "server/gp_unroll.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
using Order = std::vector<int>;

namespace {

const fs::path GP_DIR = fs::path(QUENFOLD_TEST_DATA) / "gp";

// Gives each test its own empty directory, named from the process id and the test's suite and case
// names. Parameterised names contain '/', which is replaced so the name stays one path component:
// suite "Files/RealScore" and case "RewritesOnceInPlayedOrder/repeats" give
// "quenfold_unroll_<pid>_Files_RealScore_RewritesOnceInPlayedOrder_repeats".
fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    fs::path dir =
        fs::temp_directory_path() / ("quenfold_unroll_" + std::to_string(::getpid()) + "_" + name);
    // Clearing first matters because several tests assert that no ".orig", ".orig.N" or ".tmp"
    // file exists, and leftovers from an earlier run with the same name would make those checks
    // fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads the whole file in binary mode so that files can be compared byte for byte before and after
// a rewrite.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A score of n bars; bar i has a kick on beat i + 1 (i < 4), so that copies can be told apart.
testkit::Score bars_score(int n) {
    // Each master bar gets one drum bar of four quarter beats, with one kick that marks the bar's
    // position.
    testkit::Score score = testkit::drum_score(0);
    for (int i = 0; i < n; ++i) {
        std::vector<testkit::Beat> beats(4, testkit::Beat{"Quarter", {}});
        // The kick beat is i % 4, so it wraps after four bars: bar 5 puts its kick on beat 2, like
        // bar 1. Cases that need to tell bars apart rely on the bar indices in the order, not only
        // on the hits.
        beats[static_cast<std::size_t>(i % 4)].notes = {36};
        testkit::MasterBar mb;
        mb.bars.push_back(testkit::drum_bar(beats));
        score.master_bars.push_back(std::move(mb));
    }
    return score;
}

// EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value. A
// failed parse is recorded, and the test goes on with an empty document.
pugi::xml_document parse(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    return doc;
}

// Computes the played order of a built score entirely in memory: it serialises the score to GPIF,
// parses it back and walks its MasterBars, with no file or archive involved.
Order order_of(const testkit::Score& score) {
    pugi::xml_document doc = parse(testkit::gpif_xml(score));
    return gp_unroll::playback_order(
        gp_unroll::read_master_bars(doc.document_element().child("MasterBars")));
}

// Parses the score member of a .gp archive. The archive is not changed.
pugi::xml_document score_document(const fs::path& gp) {
    return parse(platform::read_zip_member(gp, "Content/score.gpif"));
}

// Gives the played order of the score stored in a .gp file. After a successful unroll this order
// must be iota of the bar count.
Order file_order(const fs::path& gp) {
    pugi::xml_document doc = score_document(gp);
    return gp_unroll::playback_order(
        gp_unroll::read_master_bars(doc.document_element().child("MasterBars")));
}

// Gives the order of a score that plays straight through, with each bar once, for example iota(3)
// == {0, 1, 2}.
Order iota(int n) {
    Order out;
    for (int i = 0; i < n; ++i)
        out.push_back(i);
    return out;
}

// ---- Playback order ----------------------------------------------------------------------------

struct OrderCase {
    // Becomes the test's suffix in listings, so it must be a valid identifier.
    std::string name;
    int n_bars;
    // Applied to the freshly built bars before serialising, to set repeats, endings, jumps and
    // targets.
    std::function<void(std::vector<testkit::MasterBar>&)> mark;
    // Source bar indices in the order they are heard.
    Order expected;
    // Test listings show the case's name rather than its bytes.
    friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class PlaybackOrder : public ::testing::TestWithParam<OrderCase> {};

// Builds n_bars distinct bars, applies the case's markings and compares the computed walk with the
// expected order.
TEST_P(PlaybackOrder, IsWhatAMusicianPlays) {
    testkit::Score score = bars_score(GetParam().n_bars);
    GetParam().mark(score.master_bars);
    EXPECT_EQ(order_of(score), GetParam().expected);
}

const std::vector<OrderCase> ORDER_CASES = {
    {"RepeatTwice",
     3,
     [](auto& m) {
         // Count 2 is the total number of passes: bars 0 and 1 are heard twice in all, then bar 2
         // once.
         m[0].repeat_start = true;
         m[1].repeat_end_count = 2;
     },
     {0, 1, 0, 1, 2}},
    // |: 0 1 :|x2 2 :|x2 3 - going back from the second closing starts the first one's count
    // afresh, so bars 0 1 are heard twice again.
    {"LaterClosingResetsEarlierOnes",
     4,
     [](auto& m) {
         m[0].repeat_start = true;
         m[1].repeat_end_count = 2;
         m[2].repeat_end_count = 2;
     },
     {0, 1, 0, 1, 2, 0, 1, 0, 1, 2, 3}},
    {"FirstAndSecondEnding",
     4,
     [](auto& m) {
         m[0].repeat_start = true;
         // On pass 1 bar 1 (ending 1) is played and closes the repeat. On pass 2 it is skipped,
         // and bar 2 (ending 2) follows bar 0 directly.
         m[1].alternate_endings = {1};
         m[1].repeat_end_count = 2;
         m[2].alternate_endings = {2};
     },
     {0, 1, 0, 2, 3}},
    {"DaCapoAlFine",
     3,
     [](auto& m) {
         // The walk plays 0 1 2, then at bar 2 returns to bar 0 and stops after the Fine on bar 1.
         m[1].targets = {"Fine"};
         m[2].jumps = {"DaCapoAlFine"};
     },
     {0, 1, 2, 0, 1}},
    {"DalSegnoAlCoda",
     6,
     [](auto& m) {
         // On the first pass the DaCoda on bar 2 is ignored. After the jump from bar 3 back to the
         // segno on bar 1, that DaCoda is taken and leads to the coda on bar 4.
         m[1].targets = {"Segno"};
         m[2].jumps = {"DaCoda"};
         m[3].jumps = {"DaSegnoAlCoda"};
         m[4].targets = {"Coda"};
     },
     {0, 1, 2, 3, 1, 2, 4, 5}},
    {"DaCapoAlCoda",
     5,
     [](auto& m) {
         // Like the segno case, but the return goes to bar 0. On the second pass the DaCoda on bar
         // 1 sends the walk to the coda on bar 3, skipping bar 2.
         m[1].jumps = {"DaCoda"};
         m[2].jumps = {"DaCapoAlCoda"};
         m[3].targets = {"Coda"};
     },
     {0, 1, 2, 0, 1, 3, 4}},
    {"DalSegnoWithoutSegnoIsIgnored", 3, [](auto& m) { m[1].jumps = {"DaSegno"}; }, {0, 1, 2}},
    {"MissingSegnoFallsThroughToNextJumpOfTable",
     4,
     [](auto& m) {
         // There is no plain "Segno" target, so the DaSegno on bar 2 is passed over and
         // DaSegnoSegno is taken back to bar 0. When bar 2 is reached the second time, no jump is
         // taken again.
         m[0].targets = {"SegnoSegno"};
         m[2].jumps = {"DaSegno", "DaSegnoSegno"};
     },
     {0, 1, 2, 0, 1, 2, 3}},
    {"RepeatCountOneDoesNotRepeat",
     3,
     [](auto& m) {
         // Count 1 means a single pass, so the closing bar plays through.
         m[0].repeat_start = true;
         m[1].repeat_end_count = 1;
     },
     {0, 1, 2}},
    {"CloseBeforeAnyOpenRepeatsFromFirstBar",
     3,
     [](auto& m) { m[1].repeat_end_count = 2; },
     {0, 1, 0, 1, 2}},
    {"JumpWinsOverRepeatOnSameBar",
     3,
     [](auto& m) {
         // Count 3 alone would give three passes of bars 0 and 1. The DaCapo on the same bar
         // decides instead, so they are heard only twice.
         m[0].repeat_start = true;
         m[1].repeat_end_count = 3;
         m[1].jumps = {"DaCapo"};
     },
     {0, 1, 0, 1, 2}},
    {"NestedRepeats",
     4,
     [](auto& m) {
         // The inner repeat (bars 1 to 2) plays twice, bar 3 then sends the walk back to bar 0,
         // and on that second outer pass the inner repeat is heard twice again.
         m[0].repeat_start = true;
         m[1].repeat_start = true;
         m[2].repeat_end_count = 2;
         m[3].repeat_end_count = 2;
     },
     {0, 1, 2, 1, 2, 3, 0, 1, 2, 1, 2, 3}},
    {"TwoRepeatsInARow",
     5,
     [](auto& m) {
         // The second repeat opens after the first has closed, so each keeps its own count: bars 2
         // and 3 are heard three times.
         m[0].repeat_start = true;
         m[1].repeat_end_count = 2;
         m[2].repeat_start = true;
         m[3].repeat_end_count = 3;
     },
     {0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 4}},
    {"EndingCarriedOverBarWithoutEndings",
     4,
     [](auto& m) {
         // Bar 2 closes but has no endings of its own, so it carries ending 1 from bar 1. On pass
         // 2 both are skipped and bar 3 (ending 2) follows bar 0.
         m[0].repeat_start = true;
         m[1].alternate_endings = {1};
         m[2].repeat_end_count = 2;
         m[3].alternate_endings = {2};
     },
     {0, 1, 2, 0, 3}},
    // Two closing bars carrying the endings "1 3" and "2 4", each closing with count 4.
    {"ClosingBarsSharingPassesByEndings",
     6,
     [](auto& m) {
         // Passes 1 and 3 end at bar 3 and go back. Passes 2 and 4 skip bar 3 and reach bar 5,
         // which goes back after pass 2 and lets the walk end after pass 4. That gives four passes
         // in total, split between the two closing bars.
         m[0].repeat_start = true;
         m[3].repeat_end_count = 4;
         m[3].alternate_endings = {1, 3};
         m[5].repeat_end_count = 4;
         m[5].alternate_endings = {2, 4};
     },
     {0, 1, 2, 3, 0, 1, 2, 4, 5, 0, 1, 2, 3, 0, 1, 2, 4, 5}},
    // Same closing bars, but a bar between them carries endings too: the "1 3" bar then repeats
    // on its own passes only, and the "2 4" bar closes the rest.
    {"ClosingBarsByEndingsWithEndingBarBetween",
     6,
     [](auto& m) {
         // Traced: pass 1 plays 0 1 2 and goes back from bar 2. Passes 2 and 3 skip bar 2, play 0
         // 1 3 4 and go back from bar 4. After three passes the walk continues to bar 5.
         m[0].repeat_start = true;
         m[2].repeat_end_count = 3;
         m[2].alternate_endings = {1};
         m[3].alternate_endings = {2, 3};
         m[4].repeat_end_count = 3;
         m[4].alternate_endings = {2, 3};
     },
     {0, 1, 2, 0, 1, 3, 4, 0, 1, 3, 4, 5}},
};

// The generated name is the case's name, so each case shows up on its own, for example
// Cases/PlaybackOrder.IsWhatAMusicianPlays/NestedRepeats.
INSTANTIATE_TEST_SUITE_P(Cases, PlaybackOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto& p) { return p.param.name; });

// Two openings followed by two closings nest. The first closing (bar 2) belongs to the innermost
// open group, and the second (bar 3) to the outer one.
TEST(BuildGroups, EveryBarBelongsToOneGroupAndNestedCloseReturnsToOuter) {
    testkit::Score score = bars_score(5);
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_start = true;
    score.master_bars[2].repeat_end_count = 2;
    score.master_bars[3].repeat_end_count = 2;
    pugi::xml_document doc = parse(testkit::gpif_xml(score));
    auto bars = gp_unroll::read_master_bars(doc.document_element().child("MasterBars"));
    const auto groups = gp_unroll::_build_groups(bars);
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups[0].opening, 0);
    EXPECT_EQ(groups[0].closings, Order({3}));
    EXPECT_EQ(groups[1].opening, 1);
    EXPECT_EQ(groups[1].closings, Order({2}));
    // Each bar records the group it lies in. Bar 3 returns to group 0 once the inner group closes
    // at bar 2, and bar 4, after every closing, still reports group 0.
    std::vector<int> membership;
    for (const auto& bar : bars)
        membership.push_back(bar.group);
    EXPECT_EQ(membership, Order({0, 1, 1, 0, 0}));
}

TEST(ReadMasterBars, RepeatEndingAndDirectionFields) {
    // Exercises the parsing rules with odd input: case-insensitive booleans, counts that are not
    // numbers, ending lists with values out of range, and direction elements that are blank or
    // unknown.
    pugi::xml_document doc = parse(R"(<GPIF><MasterBars>
        <MasterBar><Repeat start="TRUE" end="false" count="3"/></MasterBar>
        <MasterBar><Repeat start="false" end="True" count="x"/>
          <AlternateEndings> 2 0 -1 65 a 64 </AlternateEndings></MasterBar>
        <MasterBar><Repeat end="true" count=""/>
          <Directions><Jump> DaCapo </Jump><Target></Target><Other>Coda</Other></Directions>
        </MasterBar></MasterBars></GPIF>)");
    const auto bars = gp_unroll::read_master_bars(doc.document_element().child("MasterBars"));
    ASSERT_EQ(bars.size(), 3U);
    EXPECT_TRUE(bars[0].opens_repeat);
    // Bar 0 has count 3, but its end flag is false, so the count read is 0.
    EXPECT_EQ(bars[0].repeat_count, 0);
    // The end flag is set and the count "x" is not a number, which gives 1.
    EXPECT_EQ(bars[1].repeat_count, 1);
    // Ending n sets bit n - 1, so 2 sets bit 1 and 64 sets bit 63. The entries 0, -1, 65 and "a"
    // set nothing.
    EXPECT_EQ(bars[1].endings, (std::uint64_t{1} << 1) | (std::uint64_t{1} << 63));
    // The end flag is set here too, but the empty count reads as 0, unlike the "x" on bar 1.
    EXPECT_EQ(bars[2].repeat_count, 0);
    // Only the Jump is kept, with its surrounding spaces trimmed. The empty Target and the unknown
    // Other element produce no direction.
    EXPECT_EQ(bars[2].directions, (std::set<gp_unroll::Direction>{{"Jump", "DaCapo"}}));
}

// ---- Document rewrite --------------------------------------------------------------------------

std::vector<std::string> ids_in(pugi::xml_node node, const char* child) {
    // Splits a child's whitespace-separated id list, so "<Bars>0 1</Bars>" gives {"0", "1"}.
    std::vector<std::string> out;
    for (auto token : platform::split_ws(node.child_value(child)))
        out.emplace_back(token);
    return out;
}

TEST(UnrollGpif, RepeatedBarsGetFreshIdsAllTheWayDown) {
    testkit::Score score = bars_score(3);
    // The second track makes each master bar reference two bars, so fresh ids have to be given per
    // track as well as per master bar.
    score.tracks.push_back(testkit::melodic_track("Bass"));
    for (auto& mb : score.master_bars)
        mb.bars.push_back(testkit::drum_bar({{"Whole", {40}}}));
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_end_count = 2;
    pugi::xml_document doc = parse(testkit::gpif_xml(score));
    const pugi::xml_node root = doc.document_element();
    const auto before_bars = root.child("Bars");
    const std::size_t n_bars_before =
        static_cast<std::size_t>(std::distance(before_bars.begin(), before_bars.end()));

    // The order is 0 1 0 1 2. The first time a source bar appears it keeps its ids, and later
    // appearances get copies.
    ASSERT_EQ(gp_unroll::unroll_gpif(doc), Order({0, 1, 0, 1, 2}));

    std::vector<pugi::xml_node> mbs(root.child("MasterBars").begin(),
                                    root.child("MasterBars").end());
    ASSERT_EQ(mbs.size(), 5U);
    for (auto mb : mbs) {
        // The unrolled score must play straight, so repeat, ending and direction markings are all
        // stripped.
        EXPECT_FALSE(mb.child("Repeat"));
        EXPECT_FALSE(mb.child("AlternateEndings"));
        EXPECT_FALSE(mb.child("Directions"));
    }
    EXPECT_EQ(ids_in(mbs[0], "Bars"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(ids_in(mbs[1], "Bars"), (std::vector<std::string>{"2", "3"}));
    // Next bar id is the largest plus one; copies are made track by track, depth first.
    EXPECT_EQ(ids_in(mbs[2], "Bars"), (std::vector<std::string>{"6", "7"}));
    EXPECT_EQ(ids_in(mbs[3], "Bars"), (std::vector<std::string>{"8", "9"}));
    // Source bar 2 is played once, so it keeps its original bar ids 4 and 5, even though it now
    // comes after the copies 6 to 9.
    EXPECT_EQ(ids_in(mbs[4], "Bars"), (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(root.child("Bars").begin(), root.child("Bars").end())),
              n_bars_before + 4);

    // Every id referenced anywhere is unique and resolves: no two output bars share an element.
    std::set<std::string> voices, beats, notes;
    // Looks up an element by its id attribute in one of the root tables (Bars, Voices, Beats or
    // Notes).
    auto find = [&](const char* table, const std::string& id) {
        return root.child(table).find_child_by_attribute("id", id.c_str());
    };
    for (auto mb : mbs) {
        for (const auto& bar_id : ids_in(mb, "Bars")) {
            const pugi::xml_node bar = find("Bars", bar_id);
            ASSERT_TRUE(bar) << bar_id;
            for (const auto& voice_id : ids_in(bar, "Voices")) {
                // A voice id of "-1" marks an empty voice slot, which has no element to look up.
                if (voice_id == "-1") continue;
                EXPECT_TRUE(voices.insert(voice_id).second) << "voice " << voice_id;
                for (const auto& beat_id : ids_in(find("Voices", voice_id), "Beats")) {
                    EXPECT_TRUE(beats.insert(beat_id).second) << "beat " << beat_id;
                    for (const auto& note_id : ids_in(find("Beats", beat_id), "Notes")) {
                        EXPECT_TRUE(notes.insert(note_id).second) << "note " << note_id;
                        EXPECT_TRUE(find("Notes", note_id)) << note_id;
                    }
                }
            }
        }
    }
    EXPECT_EQ(notes.size(), 10U);  // one kick and one bass note per output bar
}

// Count 1 and a DaSegno with no segno both leave the played order equal to 0 1 2, so nothing needs
// rewriting.
TEST(UnrollGpif, StraightScoreIsLeftUntouched) {
    testkit::Score score = bars_score(3);
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_end_count = 1;
    score.master_bars[2].jumps = {"DaSegno"};  // no segno anywhere
    pugi::xml_document doc = parse(testkit::gpif_xml(score));
    std::ostringstream before, after;
    doc.save(before);
    // A false result means no rewrite was done. The saved bytes must be unchanged, which includes
    // keeping the markings that were not needed.
    EXPECT_FALSE(gp_unroll::unroll_gpif(doc));
    doc.save(after);
    EXPECT_EQ(before.str(), after.str());
}

// One Automation element flattened into text fields. Only Bar is converted, with std::stoi, so a
// Bar that is not a number throws while the rows are read.
struct AutomationRow {
    std::string type;
    int bar;
    std::string position;
    std::string value;
    // The defaulted equality, together with operator<< below, lets EXPECT_EQ compare whole rows
    // and print the ones that differ.
    bool operator==(const AutomationRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AutomationRow& r) {
    return out << r.type << "@" << r.bar << ":" << r.position << "=" << r.value;
}

// Reads the rows in document order, so the expected lists also check the order the rewrite leaves
// them in.
std::vector<AutomationRow> rows(pugi::xml_node automations) {
    std::vector<AutomationRow> out;
    for (auto a : automations.children("Automation"))
        out.push_back({a.child_value("Type"), std::stoi(a.child_value("Bar")),
                       a.child_value("Position"), a.child_value("Value")});
    return out;
}

// With the order 0 1 2 3 1 2 3, output bar 4 plays source bar 1, which is reached from source bar
// 3 (tempo 150), while the tempo in force at bar 1 is 100 from bar 0. That is why 100 is restated
// at output bar 4.
TEST(RemapAutomations, TempoInForceIsRestatedWhereTheWalkArrivesFromAnotherTempo) {
    pugi::xml_document doc = parse(R"(<Automations>
      <Automation><Type>Tempo</Type><Bar>2</Bar><Position>0</Position><Value>140 2</Value></Automation>
      <Automation><Type>SyncPoint</Type><Bar>1</Bar><Position>0</Position><Value><BarIndex>1</BarIndex></Value></Automation>
      <Automation><Type>Sound</Type><Bar>3</Bar><Position>0.5</Position><Value>kit</Value></Automation>
      <Automation><Type>Tempo</Type><Bar>0</Bar><Position>0</Position><Value>100 2</Value></Automation>
      <Automation><Type>Tempo</Type><Bar>3</Bar><Position>0.25</Position><Value>150 2</Value></Automation>
    </Automations>)");
    // Each output bar k takes the automations of source bar order[k]. The SyncPoint is absent from
    // the result, and rows come out ordered by bar and, within bar 3, by position (0.25 before
    // 0.5).
    gp_unroll::_remap_automations(doc.document_element(), {0, 1, 2, 3, 1, 2, 3});
    const std::vector<AutomationRow> expected = {
        {"Tempo", 0, "0", "100 2"},    {"Tempo", 2, "0", "140 2"}, {"Tempo", 3, "0.25", "150 2"},
        {"Sound", 3, "0.5", "kit"},    {"Tempo", 4, "0", "100 2"}, {"Tempo", 5, "0", "140 2"},
        {"Tempo", 6, "0.25", "150 2"}, {"Sound", 6, "0.5", "kit"},
    };
    EXPECT_EQ(rows(doc.document_element()), expected);
}

TEST(RemapAutomations, BarZeroTempoCarriedOverWholeRepeat) {
    // The worked example: tempi on bars 0 and 2, played 0 1 2 3 1 2 3.
    pugi::xml_document doc = parse(R"(<Automations>
      <Automation><Type>Tempo</Type><Bar>0</Bar><Position>0</Position><Value>100 2</Value></Automation>
      <Automation><Type>Tempo</Type><Bar>2</Bar><Position>0</Position><Value>140 2</Value></Automation>
    </Automations>)");
    // Output bar 4 plays source bar 1 right after source bar 3, where 140 is in force, so the 100
    // from bar 0 is restated there. Output bar 5 repeats bar 2's own 140.
    gp_unroll::_remap_automations(doc.document_element(), {0, 1, 2, 3, 1, 2, 3});
    const std::vector<AutomationRow> expected = {
        {"Tempo", 0, "0", "100 2"},
        {"Tempo", 2, "0", "140 2"},
        {"Tempo", 4, "0", "100 2"},
        {"Tempo", 5, "0", "140 2"},
    };
    EXPECT_EQ(rows(doc.document_element()), expected);
}

// ---- File rewrite ------------------------------------------------------------------------------

bool python_reads(const fs::path& gp) {
    // Checks the archive independently with Python. testzip() returns None only when every member
    // reads back with a matching CRC, and the score must parse as XML. The exit status is 0 only
    // if both hold.
    const std::string cmd =
        "python3 -c \"import zipfile,sys,xml.etree.ElementTree as E; "
        "z=zipfile.ZipFile(sys.argv[1]); "
        "assert z.testzip() is None; E.fromstring(z.read('Content/score.gpif'))\" '" +
        gp.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

struct RealFile {
    std::string file;
    Order order;
    friend void PrintTo(const RealFile& c, std::ostream* os) { *os << c.file; }
};

class RealScore : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealScore, RewritesOnceInPlayedOrder) {
    // Works on a copy, so the fixture stays in GP_DIR as the reference for the entry comparison
    // further down.
    const fs::path gp = temp_dir() / GetParam().file;
    fs::copy_file(GP_DIR / GetParam().file, gp);
    // Moves the copy's mtime back a day, so the backup can be shown to keep the score's original
    // time rather than the time of the rewrite.
    const fs::file_time_type first_time = fs::last_write_time(gp) - std::chrono::hours(24);
    fs::last_write_time(gp, first_time);
    const std::string original = read_bytes(gp);
    const Order& expected = GetParam().order;
    // Checks the fixture itself before the rewrite: if this order is wrong, the checks that follow
    // would test the wrong thing.
    ASSERT_EQ(file_order(gp), expected);

    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    EXPECT_TRUE(python_reads(gp));
    // The rewrite goes through a ".tmp" file, which must be gone once it succeeds.
    EXPECT_FALSE(fs::exists(fs::path(gp.string() + ".tmp")));
    const fs::path orig(gp.string() + ".orig");
    EXPECT_EQ(read_bytes(orig), original);
    EXPECT_EQ(fs::last_write_time(orig), first_time);

    // Same entries under the same records; only the score member changes.
    const auto old_entries = platform::read_zip_entries(GP_DIR / GetParam().file);
    const auto new_entries = platform::read_zip_entries(gp);
    ASSERT_EQ(new_entries.size(), old_entries.size());
    for (std::size_t i = 0; i < old_entries.size(); ++i) {
        EXPECT_EQ(new_entries[i].name, old_entries[i].name);
        EXPECT_EQ(new_entries[i].dos_date, old_entries[i].dos_date);
        EXPECT_EQ(new_entries[i].dos_time, old_entries[i].dos_time);
        EXPECT_EQ(new_entries[i].compression, old_entries[i].compression);
        if (old_entries[i].name != "Content/score.gpif") {
            EXPECT_EQ(new_entries[i].data, old_entries[i].data) << old_entries[i].name;
        }
    }
    // The rewritten score member, looked up by name. Every member other than this one must keep
    // its data unchanged.
    const std::string& score_text =
        std::find_if(new_entries.begin(), new_entries.end(), [](const auto& e) {
            return e.name == "Content/score.gpif";
        })->data;
    // rfind(..., 0) == 0 tests that the text starts with this exact XML declaration and newline.
    EXPECT_EQ(score_text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0U);

    // The reader sees the unrolled bars, with each copy's meter and hits those of its source.
    const auto before = align_test::extract_song_data(orig);
    const auto after = align_test::extract_song_data(gp);
    ASSERT_EQ(after.n_bars, static_cast<int>(expected.size()));
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const auto s = static_cast<std::size_t>(expected[k]);
        EXPECT_EQ(after.time_sig[k], before.time_sig[s]) << k;
        EXPECT_EQ(after.modified_tempo[k], before.modified_tempo[s]) << k;
    }
    // After the rewrite the score plays straight through.
    EXPECT_EQ(file_order(gp), iota(after.n_bars));

    // Fresh bar ids: no bar id is referenced by two master bars.
    pugi::xml_document doc = score_document(gp);
    std::set<std::string> bar_ids;
    for (auto mb : doc.document_element().child("MasterBars").children("MasterBar"))
        for (const auto& id : ids_in(mb, "Bars"))
            EXPECT_TRUE(bar_ids.insert(id).second) << id;

    const std::string rewritten = read_bytes(gp);
    // A second call finds nothing to unroll. It must return false and leave both the score and its
    // backup unchanged.
    EXPECT_FALSE(gp_unroll::unroll_file(gp));
    EXPECT_EQ(read_bytes(gp), rewritten);
    EXPECT_EQ(read_bytes(orig), original);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RealScore,
    ::testing::Values(
        RealFile{"repeat-close.gp", {0, 1, 0, 1, 2}},
        RealFile{"repeats.gp",
                 {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7}},
        RealFile{"directions-simple.gp", {0, 0, 1, 2, 3, 3, 4, 5, 6, 7, 2, 3, 4, 9, 10}},
        RealFile{"alternate-endings.gp", {0, 1, 2, 3, 0, 1, 2, 4, 5, 0, 1, 2, 3, 0, 1, 2, 4, 5}},
        // Bar 3 closes without endings of its own and so carries the "2" ending of bar 2.
        RealFile{"repeat-close-alternate-endings.gp", {0, 1, 0, 2, 3, 0, 1, 0, 4}}),
    [](const auto& p) {
        // Drops the three-character ".gp" suffix and turns '-' into '_', because test names must
        // be identifiers: "repeat-close.gp" becomes "repeat_close".
        std::string name = p.param.file.substr(0, p.param.file.size() - 3);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// Declared here because the backup-rotation test uses it before its definition further down.
testkit::Score repeated();

TEST(UnrollFile, KeepsEntryRecordsAndOrigOfTheFirstVersion) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    testkit::Score score = bars_score(3);
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_end_count = 2;
    // A hand-built archive with chosen DOS dates and times, a stored VERSION, a deflated score and
    // an empty directory entry. All of these record fields must come through the rewrite in the
    // same order.
    std::vector<platform::ZipEntry> entries(3);
    entries[0] = {"VERSION", 0x6000, 0x5A21, platform::ZIP_METHOD_STORE, "7.0"};
    entries[1] = {"Content/score.gpif", 0x7123, 0x5A42, platform::ZIP_METHOD_DEFLATE,
                  testkit::gpif_xml(score)};
    entries[2] = {"Content/", 0, 0x5A43, platform::ZIP_METHOD_STORE, ""};
    platform::write_zip(gp, entries);
    const std::string first = read_bytes(gp);

    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    const auto listed = platform::list_zip_entries(gp);
    ASSERT_EQ(listed.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listed[i].name, entries[i].name);
        EXPECT_EQ(listed[i].dos_date, entries[i].dos_date);
        EXPECT_EQ(listed[i].dos_time, entries[i].dos_time);
        EXPECT_EQ(listed[i].compression, entries[i].compression);
    }
    EXPECT_EQ(platform::read_zip_member(gp, "VERSION"), "7.0");
    EXPECT_TRUE(python_reads(gp));

    EXPECT_EQ(read_bytes(dir / "song.gp.orig"), first);
}

// Repeated rewrites of the same path, covering how ".orig" is reused, kept or rotated.
TEST(UnrollFile, OrigIsTheBackupOfTheScoreItRewrote) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    const fs::path orig = dir / "song.gp.orig";
    testkit::write_gp(repeated(), gp);
    const std::string first = read_bytes(gp);
    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    ASSERT_EQ(read_bytes(orig), first);

    // A new score with repeats dropped over the rewritten one: ".orig" is its backup, the first
    // score's backup is kept under the next name.
    testkit::Score second_score = repeated();
    // Count 3 on bar 1 gives the order 0 1 0 1 0 1 2, so the unrolled score has 7 bars.
    second_score.master_bars[1].repeat_end_count = 3;
    testkit::write_gp(second_score, gp);
    const std::string second = read_bytes(gp);
    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    EXPECT_EQ(align_test::extract_song_data(gp).n_bars, 7);
    EXPECT_EQ(read_bytes(orig), second);
    // The existing ".orig" differs from the new score, so it moves to the first free numbered
    // name, ".orig.1".
    EXPECT_EQ(read_bytes(dir / "song.gp.orig.1"), first);

    // A truncated ".orig" is set aside too; one equal to the score (a rewrite cut short after
    // the backup) is simply kept.
    testkit::write_gp(repeated(), gp);
    // A 10-byte ".orig" matches neither score. It is moved to ".orig.2", and the current score
    // becomes ".orig".
    std::ofstream(orig, std::ios::trunc) << first.substr(0, 10);
    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    EXPECT_EQ(read_bytes(orig), first);
    EXPECT_EQ(read_bytes(dir / "song.gp.orig.2"), first.substr(0, 10));

    // This time ".orig" already equals the score being rewritten, so it stays where it is and no
    // ".orig.3" is made.
    testkit::write_gp(repeated(), gp);
    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    EXPECT_EQ(read_bytes(orig), first);
    EXPECT_FALSE(fs::exists(dir / "song.gp.orig.3"));
    EXPECT_FALSE(fs::exists(dir / "song.gp.orig.tmp"));
}

TEST(UnrollFile, ReaderSeesTheTempoOfEachPlayedBar) {
    const fs::path gp = temp_dir() / "song.gp";
    testkit::Score score = bars_score(4);
    score.master_bars[1].repeat_start = true;
    score.master_bars[3].repeat_end_count = 2;
    // Tempo 100 from bar 0 and 140 from bar 2. With bars 1 to 3 repeated the order is 0 1 2 3 1 2
    // 3, which gives 100 100 140 140 100 140 140.
    score.tempos = {{0, 100.0}, {2, 140.0}};
    score.sync_points = {{1, 44100}};
    testkit::write_gp(score, gp);
    ASSERT_TRUE(gp_unroll::unroll_file(gp));
    EXPECT_EQ(align_test::extract_song_data(gp).modified_tempo,
              (std::vector<double>{100, 100, 140, 140, 100, 140, 140}));
    const std::string xml = platform::read_zip_member(gp, "Content/score.gpif");
    // Sync points are dropped from the rewritten score rather than remapped.
    EXPECT_EQ(xml.find("SyncPoint"), std::string::npos);
}

TEST(UnrollFile, ConcurrentCallsRewriteOnce) {
    const fs::path gp = temp_dir() / "song.gp";
    testkit::Score score = bars_score(3);
    score.master_bars[1].repeat_end_count = 2;
    testkit::write_gp(score, gp);
    // Starts at -1, so a thread whose result was never stored counts as neither a rewrite nor a
    // refusal.
    std::vector<int> answers(4, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = gp_unroll::unroll_file(gp) ? 1 : 0; });
    for (auto& t : threads)
        t.join();
    // Exactly one thread may rewrite. Five bars (0 1 0 1 2) shows that the file was unrolled once
    // and not damaged by the others.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 1), 1);
    EXPECT_EQ(align_test::extract_song_data(gp).n_bars, 5);
}

struct FailureCase {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string log_part;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class UnrollFailure : public ::testing::TestWithParam<FailureCase> {};

// Every failure case must report exactly one log line that names the path, leave the file byte for
// byte as it was, and leave neither a ".tmp" nor a ".orig" behind.
TEST_P(UnrollFailure, LogsAndLeavesTheFileAsIs) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    GetParam().write(gp);
    const std::string before = read_bytes(gp);
    std::string log;
    const bool rewritten =
        gp_unroll::unroll_file(gp, [&](const std::string& line) { log += line + "\n"; });
    EXPECT_FALSE(rewritten);
    EXPECT_EQ(log.rfind("[gp_unroll] left " + gp.string() + " as is: ", 0), 0U) << log;
    EXPECT_NE(log.find(GetParam().log_part), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(read_bytes(gp), before);
    EXPECT_FALSE(fs::exists(dir / "song.gp.tmp"));
    EXPECT_FALSE(fs::exists(dir / "song.gp.orig"));
}

// Three bars with bars 0 and 1 repeated once, which plays 0 1 0 1 2.
testkit::Score repeated() {
    testkit::Score score = bars_score(3);
    score.master_bars[0].repeat_start = true;
    score.master_bars[1].repeat_end_count = 2;
    return score;
}

// Edits the serialised score of repeated() at the first match only, then stores it as a .gp.
// ASSERT may be used here because the function returns void.
void replace_in_xml(const fs::path& gp, const std::string& from, const std::string& to) {
    std::string xml = testkit::gpif_xml(repeated());
    const auto at = xml.find(from);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, from.size(), to);
    testkit::write_gp_xml(xml, gp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrollFailure,
    ::testing::Values(
        FailureCase{"LoopingJumps",
                    [](const fs::path& gp) {
                        // The coda target sits on bar 0. Taking DaCoda from bar 1 after the
                        // DaCapoAlCoda therefore lands back at the start, and the walk is expected
                        // to report that it does not terminate.
                        testkit::Score score = bars_score(3);
                        score.master_bars[0].targets = {"Coda"};
                        score.master_bars[1].jumps = {"DaCoda"};
                        score.master_bars[2].jumps = {"DaCapoAlCoda"};
                        testkit::write_gp(score, gp);
                    },
                    "UnrollError: repeat structure doesn't terminate"},
        FailureCase{"NotAnArchive", [](const fs::path& gp) { std::ofstream(gp) << "not a zip"; },
                    "FormatError: "},
        FailureCase{"MalformedXml",
                    [](const fs::path& gp) { testkit::write_gp_xml("<GPIF><MasterBars>", gp); },
                    "FormatError: "},
        FailureCase{"NoMasterBars",
                    [](const fs::path& gp) { testkit::write_gp_xml("<GPIF/>", gp); },
                    "no MasterBars element"},
        FailureCase{"NoNotesTable",
                    [](const fs::path& gp) {
                        // A score that is otherwise valid but has no Notes table, so the failure
                        // comes from the rewrite and not from parsing.
                        pugi::xml_document doc = parse(testkit::gpif_xml(repeated()));
                        doc.document_element().remove_child("Notes");
                        std::ostringstream xml;
                        doc.save(xml);
                        testkit::write_gp_xml(xml.str(), gp);
                    },
                    "no Notes element"},
        FailureCase{"PositionNotANumber",
                    [](const fs::path& gp) {
                        // A tempo Position that cannot be read as a number.
                        replace_in_xml(gp, "<Position>0</Position>", "<Position>x</Position>");
                    },
                    "not a number"},
        FailureCase{"AutomationWithoutBar",
                    [](const fs::path& gp) { replace_in_xml(gp, "<Bar>0</Bar>", ""); },
                    "automation without Bar"}),
    [](const auto& p) { return p.param.name; });

// ---- Song folder step --------------------------------------------------------------------------

TEST(UnrollSongFolder, RewritesScoresAndSetsAnchorsAside) {
    const fs::path song = temp_dir();
    // Only this score gets rewritten. The repeated score under ".backup" and the straight plain.gp
    // must both be left without a ".orig".
    testkit::write_gp(repeated(), song / "score" / "song.gp");
    testkit::write_gp(repeated(), song / ".backup" / "old.gp");
    testkit::write_gp(bars_score(2), song / "plain.gp");
    std::ofstream(song / "anchors.json") << "[[1, 2.0]]";
    std::ofstream(song / "anchors.pre-unroll.json") << "old";

    std::vector<fs::path> rewritten;
    // Collects the path of each score the step rewrites.
    auto note = [&](const fs::path& p) { rewritten.push_back(p); };
    EXPECT_TRUE(gp_unroll::unroll_song_folder(song, note));
    EXPECT_EQ(rewritten, std::vector<fs::path>{song / "score" / "song.gp"});
    EXPECT_FALSE(fs::exists(song / "anchors.json"));
    // The old anchors are moved to anchors.pre-unroll.json, replacing the "old" file that was
    // already there.
    EXPECT_EQ(read_bytes(song / "anchors.pre-unroll.json"), "[[1, 2.0]]");
    EXPECT_FALSE(fs::exists(song / ".backup" / "old.gp.orig"));
    EXPECT_FALSE(fs::exists(song / "plain.gp.orig"));

    // Already unrolled: nothing happens, new anchors stay.
    std::ofstream(song / "anchors.json") << "[[3, 4.0]]";
    rewritten.clear();
    // No score has repeats left, so the call returns false and the anchors written afterwards stay
    // where they are.
    EXPECT_FALSE(gp_unroll::unroll_song_folder(song, note));
    EXPECT_TRUE(rewritten.empty());
    EXPECT_EQ(read_bytes(song / "anchors.json"), "[[3, 4.0]]");
}

// A process that dies the moment the new score is in place (here: inside on_rewritten) must not
// leave the old numbering's anchors beside it, or they would pin the wrong bars for good: the score
// has no repeats left, so no later unroll would set them aside.
TEST(UnrollSongFolder, DeathRightAfterTheScoreIsReplacedLeavesNoOldAnchorsBesideIt) {
    const fs::path song = temp_dir();
    testkit::write_gp(repeated(), song / "song.gp");
    std::ofstream(song / "anchors.json") << "[[1, 2.0]]";

    // Runs the step in a child process so that it can die partway through without ending the test
    // process.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The callback ends the child with status 0 at the moment a score is reported as
        // rewritten. _exit skips destructors and exit handlers, so no cleanup runs. If the
        // callback is never called, the child exits with 1.
        gp_unroll::unroll_song_folder(song, [](const fs::path&) { ::_exit(0); });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 proves the child died inside the callback, after the score was put in place.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(gp_unroll::unroll_song_folder(song, nullptr));  // the score is already rewritten
    // The anchors must already have been set aside before the child died.
    EXPECT_FALSE(fs::exists(song / "anchors.json"));
    EXPECT_EQ(read_bytes(song / "anchors.pre-unroll.json"), "[[1, 2.0]]");
}

// A failure while setting the anchors aside leaves the score as it was, anchors and all.
TEST(UnrollSongFolder, AnchorsThatCannotBeSetAsideKeepTheScoreAsItWas) {
    const fs::path song = temp_dir();
    testkit::write_gp(repeated(), song / "song.gp");
    const std::string before = read_bytes(song / "song.gp");
    std::ofstream(song / "anchors.json") << "[[1, 2.0]]";
    // A non-empty directory at the destination makes the move of anchors.json fail.
    fs::create_directories(song / "anchors.pre-unroll.json" / "in-the-way");  // rename fails

    std::vector<std::string> lines;
    EXPECT_FALSE(gp_unroll::unroll_song_folder(
        song, nullptr, [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(read_bytes(song / "song.gp"), before);
    EXPECT_EQ(read_bytes(song / "anchors.json"), "[[1, 2.0]]");
    EXPECT_FALSE(fs::exists(song / "song.gp.tmp"));
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("left " + (song / "song.gp").string() + " as is"), std::string::npos);
}

// ---- Score tool --------------------------------------------------------------------------------

std::string run_tool(const std::string& args) {
    const std::string cmd =
        std::string(QUENFOLD_BINARY_DIR) + "/tools/quenfold-score " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // fread returns 0 at end of stream, which ends the loop.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

TEST(ScoreTool, InfoOrderAndUnroll) {
    const fs::path gp = temp_dir() / "song.gp";
    testkit::write_gp(repeated(), gp);
    const std::string before = read_bytes(gp);

    const auto info = nlohmann::json::parse(run_tool("info " + gp.string()));
    EXPECT_EQ(info["n_bars"], 3);
    // One kick per bar in the three source bars.
    EXPECT_EQ(info["hits"]["kick"], 3);
    EXPECT_EQ(info["tracks"].size(), 1U);
    EXPECT_EQ(info["time_sig"][0], nlohmann::json::array({4, 4}));

    // Asking for the order reports the walk without changing the file.
    EXPECT_EQ(nlohmann::json::parse(run_tool("order " + gp.string())),
              nlohmann::json::array({0, 1, 0, 1, 2}));
    EXPECT_EQ(read_bytes(gp), before);

    EXPECT_EQ(nlohmann::json::parse(run_tool("unroll " + gp.string()))["rewritten"], true);
    // The second unroll finds nothing to do, and the order then reads 0 to 4.
    EXPECT_EQ(nlohmann::json::parse(run_tool("unroll " + gp.string()))["rewritten"], false);
    EXPECT_EQ(nlohmann::json::parse(run_tool("order " + gp.string())), nlohmann::json(iota(5)));
}

TEST(ScoreTool, UnrollOfADamagedScoreFailsWithTheMessageOnStderr) {
    const fs::path dir = temp_dir();
    const fs::path gp = dir / "song.gp";
    testkit::write_gp_xml("<GPIF><MasterBars>", gp);
    const fs::path err = dir / "stderr.txt";
    // Only stderr goes to a file here, so the test can check separately that stdout stays empty
    // and that the message lands on stderr.
    const std::string cmd = std::string(QUENFOLD_BINARY_DIR) + "/tools/quenfold-score unroll " +
                            gp.string() + " 2>" + err.string();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // pclose returns a wait status, so it has to be decoded with WIFEXITED and WEXITSTATUS.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_EQ(out, "");
    const std::string message = read_bytes(err);
    EXPECT_NE(message.find(gp.string()), std::string::npos) << message;
    // The message must name both the file and the kind of damage.
    EXPECT_NE(message.find("malformed score XML"), std::string::npos) << message;
}

}  // namespace
