// Pattern searches below a song folder: which names match, which folders are entered, and the
// order matches come in.
#include "platform/file_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/errors.h"

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

class SearchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own folder, named by process id and test name, so parallel runs do
        // not share files. Removing the folder first clears anything an interrupted run left
        // behind.
        root_ = fs::temp_directory_path() /
                ("quenfold_search_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates an empty file (and its folders) below the test folder.
    void touch(const fs::path& relative) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative).put('x');
    }

    // Results are made relative to base, so expectations read as paths inside the searched folder.
    std::vector<std::string> found(const fs::path& base, std::string_view pattern,
                                   EntryKind kind = EntryKind::Files) {
        std::vector<std::string> names;
        for (const fs::path& p : platform::search_all(base, pattern, kind)) {
            names.push_back(p.lexically_relative(base).string());
        }
        return names;
    }

    fs::path root_;
};

// Matching covers the whole name and is case-sensitive. * may match nothing, ? matches one
// character, and brackets are literal characters rather than a set, so "[x].gp" fits only itself.
TEST(NameMatches, Wildcards) {
    struct Case {
        std::string_view pattern, name;
        bool match;
    };
    const Case cases[] = {
        {"*.gp", "song.gp", true},
        {"*.gp", "song.gp.orig", false},
        {"*.gp", ".gp", true},
        {"Midi*", "Midi", true},
        {"Midi*", "Midi Guitar Pro", true},
        {"Midi*", "midi", false},
        {"drums.wav", "drums.wav", true},
        {"drums.wav", "xdrums.wav", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"?.wav", "k.wav", true},
        {"[x].gp", "[x].gp", true},
        {"[x].gp", "x.gp", false},
        {"*", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::name_matches(c.pattern, c.name), c.match)
            << c.pattern << " vs " << c.name;
    }
}

// Each folder lists its own matches before descending, sorted by bytes: uppercase before
// lowercase, so B.gp precedes b.gp, and A/ and Guitar Pro/ precede a/. A/z.gp comes before
// A/deep/a.gp because z.gp is A's own entry. search_first returns the head of this order.
TEST_F(SearchTest, OwnEntriesComeBeforeSubfoldersInByteOrder) {
    touch("b.gp");
    touch("B.gp");
    touch("A/z.gp");
    touch("A/deep/a.gp");
    touch("a/y.gp");
    touch("Guitar Pro/x.gp");
    EXPECT_EQ(found(root_, "**/*.gp"),
              (std::vector<std::string>{"B.gp", "b.gp", "A/z.gp", "A/deep/a.gp", "Guitar Pro/x.gp",
                                        "a/y.gp"}));
    EXPECT_EQ(platform::search_first(root_, "**/*.gp")->filename(), "B.gp");
}

TEST_F(SearchTest, DoubleStarSpansZeroOrMoreLevels) {
    touch("Stems/drums.wav");
    touch("x/Stems/m/x/drums.wav");
    touch("Stems2/drums.wav");
    touch("Audio Track/mix.flac");
    // ** covers zero levels (Stems/drums.wav) or several (m/x), but Stems2 is not Stems.
    EXPECT_EQ(found(root_, "**/Stems/**/drums.wav"),
              (std::vector<std::string>{"Stems/drums.wav", "x/Stems/m/x/drums.wav"}));
    // A single * matches within one folder only, and the .wav pattern rejects the .flac file.
    EXPECT_EQ(found(root_, "**/Audio Track/*"), (std::vector<std::string>{"Audio Track/mix.flac"}));
    EXPECT_TRUE(found(root_, "**/Audio Track/*.wav").empty());
}

// A leading dot hides a name from every pattern, even a literal .hidden, and such folders are
// never walked, so matches below them vanish too.
TEST_F(SearchTest, HiddenNamesAreNeverMatchedOrEntered) {
    touch(".hidden/song.gp");
    touch(".song.gp");
    touch("Stems/.cache/drums.wav");
    touch(".download/Stems/drums.wav");
    EXPECT_TRUE(found(root_, "**/*.gp").empty());
    EXPECT_TRUE(found(root_, "**/Stems/**/drums.wav").empty());
    EXPECT_TRUE(found(root_, ".hidden/*.gp").empty());
}

// Glob characters in the base are not expanded: only the folder named exactly "Song [live] *?" is
// searched.
TEST_F(SearchTest, BaseFolderIsTakenLiterally) {
    fs::path song = root_ / "Song [live] *?";
    touch("Song [live] */Guitar Pro/x.gp");
    touch("Song [live] *?/Guitar Pro/y.gp");
    touch("Song l */Guitar Pro/z.gp");
    EXPECT_EQ(found(song, "**/*.gp"), (std::vector<std::string>{"Guitar Pro/y.gp"}));
}

TEST_F(SearchTest, FoldersOnlyVariantSkipsFiles) {
    touch("Midi-a");  // a file whose name fits the pattern
    touch("Midi-b/ref.mid");
    touch("Audio/Midi-c/x.mid");
    // Folders mode returns only directories, so the file Midi-a is skipped. Midi-b precedes
    // Audio/Midi-c because root entries come before subfolders, and find_midi_folder takes that
    // first one.
    EXPECT_EQ(found(root_, "**/Midi*", EntryKind::Folders),
              (std::vector<std::string>{"Midi-b", "Audio/Midi-c"}));
    EXPECT_EQ(platform::find_midi_folder(root_)->filename(), "Midi-b");
    // In the default Files mode only Midi-a fits; the .mid files do not match Midi*.
    EXPECT_EQ(found(root_, "**/Midi*"), (std::vector<std::string>{"Midi-a"}));
}

TEST_F(SearchTest, ReferenceMidiPassesOverGeneratedFiles) {
    fs::path song = root_ / "Band - Song -TRANSCRIBED";  // a marker in the song's own name
    touch("Band - Song -TRANSCRIBED/Midi/Song-AUTO-SYNCED.mid");
    touch("Band - Song -TRANSCRIBED/Midi/Song-OMNIZART.mid");
    touch("Band - Song -TRANSCRIBED/Midi/-CURVE-SYNCED/a.mid");
    touch("Band - Song -TRANSCRIBED/Midi Guitar Pro/Song.mid");
    // Files marked AUTO-SYNCED or OMNIZART and the -CURVE-SYNCED folder are passed over. The same
    // marker in the song's own folder name excludes nothing.
    EXPECT_EQ(platform::find_reference_midi(song)->filename(), "Song.mid");

    fs::remove(song / "Midi Guitar Pro/Song.mid");
    // With only generated files left there is no reference MIDI.
    EXPECT_FALSE(platform::find_reference_midi(song));
}

TEST_F(SearchTest, FolderLinksAreFollowedWithoutLooping) {
    touch("outside/Stems/drums.wav");
    touch("song/Guitar Pro/x.gp");
    // song/Stems links out of the song folder and is reported under the link's own path. The
    // second link points back at song, so following it without a check would never end, yet x.gp
    // appears once.
    fs::create_directory_symlink(root_ / "outside/Stems", root_ / "song/Stems");
    fs::create_directory_symlink(root_ / "song", root_ / "song/Guitar Pro/loop");
    EXPECT_EQ(found(root_ / "song", "**/Stems/**/drums.wav"),
              (std::vector<std::string>{"Stems/drums.wav"}));
    EXPECT_EQ(found(root_ / "song", "**/*.gp"), (std::vector<std::string>{"Guitar Pro/x.gp"}));
}

TEST_F(SearchTest, MissingBaseFindsNothingAndBadPatternsAreRefused) {
    EXPECT_TRUE(found(root_ / "nope", "**/*.gp").empty());
    // A missing base gives an empty result. An empty pattern, an empty segment, a .. segment and a
    // trailing ** each throw ValueError.
    for (std::string_view bad : {"", "a//b", "../*.gp", "x/**"}) {
        EXPECT_THROW(platform::search_all(root_, bad), platform::ValueError) << bad;
    }
}

}  // namespace
