// The bridge installer on temporary resource folders: fresh REAPER, the user's own startup file
// (block appended once, backup made once), the legacy copy, outdated versions, the settings
// file, and resource paths that would otherwise break out of the EEL string.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "server/reaper_setup.h"
#include "tools/testkit/test_folders.h"

namespace fs = std::filesystem;
using namespace reaper_setup;

namespace {

// The comma operator runs the cleanup call once during static initialization and leaves 0 as the
// initializer; the value itself is never read.
const int kCleanup = (testkit::remove_temp_dirs_at_exit("quenfold_reaper_setup"), 0);

// A missing file yields an empty string, since a failed stream supplies no characters.
std::string read(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Parent folders are created first, and binary mode keeps the given line ends.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class SetupTest : public ::testing::Test {
  protected:
    // Each test gets its own temporary base. The sources use CRLF and a lone CR so the tests can
    // check that installed copies carry LF only. reaper.ini is what makes the default folder count
    // as a resource folder.
    void SetUp() override {
        base_ = testkit::temp_dir("quenfold_reaper_setup");
        places_.scripts_dir = base_ / "reaper-scripts";
        places_.data_dir = base_ / "data";
        places_.default_resource = base_ / "config" / "REAPER";
        write(places_.scripts_dir / "__startup.eel", "// start\r\nrun();\r\n");
        write(places_.scripts_dir / "quenfold_bridge.eel", "// bridge\rtick();\n");
        write(resource() / "reaper.ini", "[reaper]\n");
    }
    fs::path resource() const { return places_.default_resource; }
    fs::path startup() const { return resource() / "Scripts" / "__startup.eel"; }
    fs::path startup_copy() const {
        return resource() / "Scripts" / "Tarvolen" / "tarvolen_startup.eel";
    }
    fs::path bridge_copy() const {
        return resource() / "Scripts" / "Tarvolen" / "tarvolen_bridge.eel";
    }
    // The header line that each installed copy starts with, for the current sources.
    std::string version_line() const {
        return std::string(VERSION_PREFIX) + bridge_version(places_) + "\n";
    }

    fs::path base_;
    Places places_;
};

TEST_F(SetupTest, BridgeVersionHashesBothSourcesWithLineEndsMadeLf) {
    // Worked example: the startup source, then the bridge source, become "// start\nrun();\n//
    // bridge\ntick();\n" once CRLF and CR are turned into LF. The version is the first 12 hex
    // digits of that text's SHA-256.
    EXPECT_EQ(bridge_version(places_),
              platform::sha256_hex("// start\nrun();\n// bridge\ntick();\n").substr(0, 12));
    // Checks the hash itself against the published test vector for "abc".
    EXPECT_EQ(platform::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SetupTest, FreshReaperIsInstalledWholeAndNoTemporaryFileIsLeft) {
    EXPECT_EQ(status(places_).state, "missing");
    const Status after = install(places_);
    EXPECT_EQ(after.state, "installed");
    // No user startup exists, so ours is written directly as __startup.eel and no startup copy is
    // needed.
    EXPECT_FALSE(after.shared_startup);
    EXPECT_EQ(after.resource_path, resource());
    EXPECT_EQ(read(startup()), version_line() + "// start\nrun();\n");
    EXPECT_EQ(read(bridge_copy()), version_line() + "// bridge\ntick();\n");
    EXPECT_FALSE(fs::exists(startup_copy()));
    // No file with .tarvolen-tmp in its path may remain anywhere under the resource folder after
    // install.
    for (const auto& entry : fs::recursive_directory_iterator(resource()))
        EXPECT_EQ(entry.path().string().find(".tarvolen-tmp"), std::string::npos) << entry.path();
    // Keys come out in alphabetical order.
    EXPECT_EQ(status_json(after).dump(),
              "{\"resource_path\":\"" + resource().string() +
                  "\",\"shared_startup\":false,\"state\":\"installed\"}");
}

TEST_F(SetupTest, UsersOwnStartupGetsTheBlockOnceAndOneBackup) {
    // The user's file has CRLF ends, a trailing blank line and a byte that is not valid UTF-8.
    const std::string own = "// my own\xE9 startup\r\nfoo();\r\n\r\n";  // Latin-1 byte kept
    write(startup(), own);
    const auto original_time = fs::last_write_time(startup());
    EXPECT_EQ(status(places_).state, "missing");
    // A foreign startup file already reports shared_startup before anything is installed.
    EXPECT_TRUE(status(places_).shared_startup);

    const Status first = install(places_);
    EXPECT_EQ(first.state, "installed");
    EXPECT_TRUE(first.shared_startup);
    const std::string block = launcher_block(startup_copy());
    // Earlier lines keep their CRLF and the odd byte, but the trailing line ends are trimmed:
    // "foo();\r\n\r\n" becomes "foo();\n" before the block.
    EXPECT_EQ(read(startup()), "// my own\xE9 startup\r\nfoo();\n" + block);
    EXPECT_EQ(block.substr(0, 2 + BLOCK_BEGIN.size()), "\n" + std::string(BLOCK_BEGIN) + "\n");
    // The block registers the startup copy by its absolute path, not __startup.eel itself.
    EXPECT_NE(block.find("tarvolen_cmd = AddRemoveReaScript(1, 0, \"" + startup_copy().string() +
                         "\", 1);\n"),
              std::string::npos);
    EXPECT_EQ(read(startup_copy()), version_line() + "// start\nrun();\n");
    const fs::path backup = resource() / "Scripts" / "__startup.eel.before-tarvolen";
    EXPECT_EQ(read(backup), own);
    // The backup keeps the original file's modification time as well as its bytes.
    EXPECT_EQ(fs::last_write_time(backup), original_time);

    // The user edits their file later; a second install adds nothing and keeps the backup.
    const std::string edited = read(startup()) + "bar();\n";
    write(startup(), edited);
    write(places_.scripts_dir / "quenfold_bridge.eel", "// bridge 2\n");
    // A changed bridge source alone is enough to report outdated.
    EXPECT_EQ(status(places_).state, "outdated");
    EXPECT_EQ(install(places_).state, "installed");
    // The reinstall finds its block already present and leaves the user's edit byte for byte.
    EXPECT_EQ(read(startup()), edited);
    EXPECT_EQ(read(backup), own);
}

TEST_F(SetupTest, OutdatedStates) {
    // Each case changes the state that the previous case's reinstall left, so the order of the
    // list matters.
    install(places_);
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"legacy header", [&] { write(startup(), std::string(LEGACY_HEADER) + "\nold();\n"); }},
        {"source changed", [&] { write(places_.scripts_dir / "__startup.eel", "// new\n"); }},
        {"manual copy deleted", [&] { fs::remove(bridge_copy()); }},
        {"copy without version", [&] { write(bridge_copy(), "// bridge\ntick();\n"); }},
        {"older version",
         [&] {
             // The version header here differs from the current one.
             write(startup(), std::string(VERSION_PREFIX) + "000000000000\n// start\nrun();\n");
         }},
    };
    for (const auto& c : cases) {
        c.change();
        const Status before = status(places_);
        EXPECT_EQ(before.state, "outdated") << c.what;
        // The startup file is ours in every case, the legacy header included, so no user file is
        // shared.
        EXPECT_FALSE(before.shared_startup) << c.what;  // ours, even the legacy copy
        EXPECT_EQ(install(places_).state, "installed") << c.what;
        EXPECT_EQ(read(startup()).rfind(version_line(), 0), 0u) << c.what;  // rewritten whole
        // Rewriting our own file never creates a backup.
        EXPECT_FALSE(fs::exists(resource() / "Scripts" / "__startup.eel.before-tarvolen"));
    }
}

TEST_F(SetupTest, ResourceFolderFromSettingsOrDefault) {
    const fs::path portable = base_ / "portable";
    write(portable / "reaper.ini", "");
    // A folder without reaper.ini is refused with ValueError, and the settings file is not
    // created.
    EXPECT_THROW(set_resource_path(places_, (base_ / "nothing").string()), platform::ValueError);
    EXPECT_FALSE(fs::exists(places_.data_dir / "settings.json"));  // untouched on refusal

    write(places_.data_dir / "settings.json", "{\"other\": \"caf\\u00e9\"}");
    // The trailing separator is dropped from the returned path. Other settings keys and their
    // escapes are kept, and the file is rewritten with two-space indentation and a final newline.
    EXPECT_EQ(set_resource_path(places_, (portable / "").string()), portable);
    EXPECT_EQ(resource_path(places_), portable);
    EXPECT_EQ(read(places_.data_dir / "settings.json"),
              "{\n  \"other\": \"caf\\u00e9\",\n  \"reaper_resource_path\": \"" +
                  portable.string() + "\"\n}\n");

    // A stored folder that lost its reaper.ini is ignored, and the default is used instead.
    fs::remove(portable / "reaper.ini");  // a stored folder that stopped being one
    EXPECT_EQ(resource_path(places_), resource());
    fs::remove(resource() / "reaper.ini");
    // With neither folder valid, status is no_reaper with a null path, and install throws
    // NotFoundError.
    EXPECT_EQ(resource_path(places_), std::nullopt);
    EXPECT_EQ(status(places_).state, "no_reaper");
    EXPECT_EQ(status_json(status(places_)).dump(),
              "{\"resource_path\":null,\"shared_startup\":false,\"state\":\"no_reaper\"}");
    EXPECT_THROW(install(places_), platform::NotFoundError);

    // A settings file that is not JSON is ignored rather than raising.
    write(places_.data_dir / "settings.json", "not json");
    write(resource() / "reaper.ini", "");
    EXPECT_EQ(resource_path(places_), resource());
}

TEST_F(SetupTest, PathsWithQuotesCannotInjectScriptCode) {
    // Backslashes become forward slashes and each quote is escaped, so the whole path stays inside
    // one EEL string literal and the embedded Main_OnCommand text never becomes code.
    const std::string block =
        launcher_block("C:\\Users\\o\"k\\\"); Main_OnCommand(40004, 0); (\"x");
    EXPECT_NE(
        block.find("AddRemoveReaScript(1, 0, \"C:/Users/o\\\"k/\\\"); Main_OnCommand(40004, 0); "
                   "(\\\"x\", 1);"),
        std::string::npos)
        << block;
    // A newline cannot be carried this way and is refused with ValueError.
    EXPECT_THROW(launcher_block("/home/u/REA\nPER/x.eel"), platform::ValueError);

    // A real resource folder whose name holds a quote.
    places_.default_resource = base_ / "my \"REAPER\"";
    write(resource() / "reaper.ini", "");
    write(startup(), "// mine\n");
    EXPECT_EQ(install(places_).state, "installed");
    const std::string text = read(startup());
    EXPECT_NE(text.find("my \\\"REAPER\\\"/Scripts/Tarvolen/tarvolen_startup.eel\", 1);"),
              std::string::npos)
        << text;
}

}  // namespace
