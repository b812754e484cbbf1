// The song library routes: which folders are songs, the five file routes with their messages,
// the page served behind the API, and song_dir values that try to leave the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "server/app.h"
#include "server/library.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Percent-encodes every byte except ASCII letters, digits and - _ . ~ /, so song paths with spaces
// or brackets reach the server as one query value. For example, a space (0x20) becomes "%20" and
// '[' (0x5B) becomes "%5B".
std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low nibble (c & 15), so each byte always gives
            // exactly two hex digits.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Each test gets its own folder, base_. root_ is the library inside it, and everything else under
// base_ sits outside the library. Tests use those outside folders as targets for song_dir values
// and symlinks that point out of the library.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and different tests out of each
        // other's folders. remove_all then clears anything left by an earlier run that stopped
        // before TearDown.
        base_ = fs::temp_directory_path() /
                ("quenfold_library_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "Songs";
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // Parent folders are created first, so callers can name deep paths directly. Binary mode keeps
    // the bytes exactly as given, so file-route bodies can be compared with the written content.
    // The default empty content is for files that only need to exist.
    void write(const fs::path& file, const std::string& content = "") {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    // A song folder with a score and a drums stem two folders below "Stems".
    fs::path make_song(const fs::path& folder) {
        write(folder / "Guitar Pro" / "song.gp", "GP");
        write(folder / "Stems" / "m" / "x" / "drums.wav", "DRUMS");
        return folder;
    }

    // The log is a no-op so test output stays quiet. An empty frontend path serves no page;
    // PageIsServedBehindTheApi passes a real folder, and MissingPageFolderStopsTheSetUp passes a
    // missing one.
    std::unique_ptr<httplib::Server> app_server(const fs::path& frontend = {}) {
        app::AppConfig config;
        config.library_root = root_;
        config.frontend_dir = frontend;
        config.log = [](const std::string&) {};
        return app::build_server(config);
    }

    // Keeps only each entry's "name", in the order the server returned, so one array comparison
    // checks both membership and sorting. The status check uses EXPECT, so a bad status is
    // reported but the names are still compared.
    static json listed_names(httplib::Client& client) {
        auto r = client.Get("/songs");
        EXPECT_EQ(r->status, 200);
        json names = json::array();
        for (const json& song : json::parse(r->body))
            names.push_back(song["name"]);
        return names;
    }

    fs::path base_, root_;
};

TEST_F(LibraryTest, SongsListsAlignableFoldersSortedByPath) {
    make_song(root_ / "Zed - One");
    fs::remove_all(root_ / "Zed - One" / "Midi");
    make_song(root_ / "Alpha [live]");
    make_song(root_ / "beta");
    // A folder whose name starts with a dot is complete but must not appear in the listing.
    make_song(root_ / ".Hidden");
    make_song(base_ / "Elsewhere" / "Ext");
    // The symlink's target lies outside root_, yet the listing still includes it as "linked".
    fs::create_directory_symlink(base_ / "Elsewhere" / "Ext", root_ / "linked");
    // A loose score file directly under the root is not a folder, so it is never listed.
    write(root_ / "loose.gp", "GP");
    // Pending has a score and an audio track but no stems, so it is absent from the first listing.
    write(root_ / "Pending" / "Guitar Pro" / "x.gp");
    write(root_ / "Pending" / "Audio Track" / "mix.wav");

    testkit::ScopedServer server(app_server());
    auto client = server.client();
    auto r = client.Get("/songs");
    ASSERT_EQ(r->status, 200);
    json songs = json::parse(r->body);
    ASSERT_EQ(songs.size(), 4u);
    EXPECT_EQ(songs[0],
              (json{{"name", "Alpha [live]"}, {"path", (root_ / "Alpha [live]").string()}}));
    // The expected order puts "Zed - One" before "beta", so uppercase names sort ahead of
    // lowercase ones.
    EXPECT_EQ(listed_names(client), (json{"Alpha [live]", "Zed - One", "beta", "linked"}));

    write(root_ / "Pending" / "Stems" / "drums.wav");  // the import's separation finished
    // The same running server now lists Pending, so /songs looks at the folders again on each
    // request instead of keeping its first answer.
    EXPECT_EQ(listed_names(client),
              (json{"Alpha [live]", "Pending", "Zed - One", "beta", "linked"}));

    // Even with the whole library folder deleted, /songs still answers 200 with an empty array.
    fs::remove_all(root_);
    EXPECT_EQ(listed_names(client), json::array());
}

TEST_F(LibraryTest, SongPathsAreNormalisedWhateverTheRootSpelling) {
    make_song(root_ / "A");
    app::AppConfig config;
    // "x" never exists and the path ends in an empty component. The expected path root_/"A" shows
    // the root is normalised as text, not by looking at the disk.
    config.library_root = root_ / "x" / ".." / "";
    config.log = [](const std::string&) {};
    testkit::ScopedServer server(app::build_server(config));
    auto client = server.client();
    auto r = client.Get("/songs");
    EXPECT_EQ(json::parse(r->body)[0]["path"], (root_ / "A").string());
}

// Each row names a route, a song_dir and an optional which. On 200 the row expects the exact body
// and Content-Type; otherwise it expects the JSON "detail" message.
TEST_F(LibraryTest, FileRoutesAnswerTheFileOrTheirMessage) {
    fs::path song = root_ / "Band - Song [demo]";
    // b.gp is written before a.gp, yet the route answers "FIRST". So the choice follows file
    // names, not the order the files were created.
    write(song / "Guitar Pro" / "b.gp", "SECOND");
    write(song / "Guitar Pro" / "a.gp", "FIRST");
    write(song / "Audio Track" / "mix.mp3", "MIX");
    // Stems sit one folder below "Stems", and the components sit one level deeper, under
    // drum_components.
    write(song / "Stems" / "htdemucs" / "drums.wav", "DRUMS");
    write(song / "Stems" / "htdemucs" / "bass.wav", "BASS");
    write(song / "Stems" / "htdemucs" / "drum_components" / "cymbals.wav", "CYM");
    // Empty exists but holds nothing, while Gone never exists. Both give the same 404 messages,
    // which quote song_dir.
    fs::path empty = root_ / "Empty";
    fs::create_directories(empty);
    const std::string s = song.string(), e = empty.string(), gone = (root_ / "Gone").string();

    struct Case {
        std::string route, song_dir, which;
        int status;
        std::string body_or_detail;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {"/file/gp", s, "", 200, "FIRST", "application/octet-stream"},
        {"/file/audio", s, "", 200, "MIX", "audio/mpeg"},
        {"/file/drums", s, "", 200, "DRUMS", "audio/wav"},
        {"/file/stem", s, "bass", 200, "BASS", "audio/wav"},
        {"/file/stem", s, "vocals", 404, "no vocals stem found under " + s, ""},
        {"/file/stem", s, "guitar", 400,
         "which must be one of drums/bass/other/vocals, got 'guitar'", ""},
        {"/file/component", s, "cymbals", 200, "CYM", "audio/wav"},
        {"/file/component", s, "kick", 404, "no kick stem found under " + s, ""},
        {"/file/component", s, "hihat", 400,
         "which must be one of kick/snare/cymbals/toms, got 'hihat'", ""},
        {"/file/gp", e, "", 404, "no Guitar Pro file found under " + e, ""},
        {"/file/audio", e, "", 404, "no audio track found under " + e, ""},
        {"/file/drums", e, "", 404, "no drums stem found under " + e, ""},
        {"/file/drums", gone, "", 404, "no drums stem found under " + gone, ""},
        {"/file/stem", gone, "bass", 404, "no bass stem found under " + gone, ""},
    };
    testkit::ScopedServer server(app_server());
    auto client = server.client();
    for (const Case& c : cases) {
        std::string target = c.route + "?song_dir=" + url_encode(c.song_dir);
        // Only song_dir is encoded; which is appended as written, since every value in the table
        // is a plain word.
        if (!c.which.empty()) target += "&which=" + c.which;
        auto r = client.Get(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, c.status) << target;
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.body_or_detail) << target;
            EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type) << target;
        } else {
            EXPECT_EQ(json::parse(r->body), (json{{"detail", c.body_or_detail}})) << target;
        }
    }
    EXPECT_EQ(client.Get("/file/gp?song_dir=" + url_encode(s))->get_header_value("Cache-Control"),
              "no-store");
    // Leaving out which gives 422, which is distinct from the 400 for a which value outside the
    // allowed set.
    EXPECT_EQ(client.Get("/file/stem?song_dir=" + url_encode(s))->status, 422);
}

TEST_F(LibraryTest, AudioSeeksAndExposesRangeHeadersToPages) {
    // The 'X' marks byte 5000 of a 100000-byte file. The inclusive range 5000-5009 must return 10
    // bytes: the 'X' and then 9 'm'.
    std::string mix(100000, 'm');
    mix[5000] = 'X';
    fs::path song = make_song(root_ / "S");
    write(song / "Audio Track" / "mix.wav", mix);
    testkit::ScopedServer server(app_server());
    auto r =
        server.client().Get("/file/audio?song_dir=" + url_encode(song.string()),
                            {{"Range", "bytes=5000-5009"}, {"Origin", "http://localhost:5173"}});
    ASSERT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "X" + std::string(9, 'm'));
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 5000-5009/100000");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_NE(r->get_header_value("Access-Control-Expose-Headers").find("Content-Range"),
              std::string::npos);
}

// Every refused song_dir gets the same 404 message as a missing folder, quoting song_dir exactly
// as sent. The root itself, spelled as root, root + "/" or root + "/.", is refused because it is
// not a folder below the root. Relative paths such as "In" are refused even though root_/In
// exists.
TEST_F(LibraryTest, SongDirOutsideTheLibraryIsAnsweredAsMissing) {
    make_song(root_ / "In");
    fs::path outside = make_song(base_ / "Outside");
    // The only audio file lives outside the library. It is served only through the Linked symlink,
    // which shows the check works on the path as written and still follows links placed inside the
    // library.
    write(base_ / "Outside" / "Audio Track" / "secret.wav", "SECRET");
    fs::create_directory_symlink(outside, root_ / "Linked");
    const std::string root = root_.string();
    const std::vector<std::string> refused = {
        "/",
        outside.string(),
        root + "/../Outside",
        root + "/In/../../Outside",
        root,
        root + "/",
        root + "/.",
        "../Outside",
        "In",
        "",
    };
    testkit::ScopedServer server(app_server());
    auto client = server.client();
    for (const std::string& song_dir : refused) {
        auto r = client.Get("/file/audio?song_dir=" + url_encode(song_dir));
        ASSERT_TRUE(r) << song_dir;
        EXPECT_EQ(r->status, 404) << song_dir;
        EXPECT_EQ(json::parse(r->body),
                  (json{{"detail", "no audio track found under " + song_dir}}))
            << song_dir;
    }
    // A song folder the user linked into the library keeps working.
    auto linked = client.Get("/file/audio?song_dir=" + url_encode(root + "/Linked"));
    EXPECT_EQ(linked->status, 200);
    EXPECT_EQ(linked->body, "SECRET");
    // "./In/" normalises to root_/In, so redundant segments and a trailing slash are accepted.
    EXPECT_EQ(client.Get("/file/gp?song_dir=" + url_encode(root + "/./In/"))->status, 200);
}

// The library check is called directly, with paths that need not exist. A folder comes back,
// normalised, only when it lies strictly below the root. "/lib/Songs/A/.." normalises to the root
// itself, and "/lib/Songs2/A" shares text with the root but not a whole path component.
TEST(SongFolderInLibrary, NormalisesAndContains) {
    const fs::path root = "/lib/Songs";
    struct Case {
        std::string song_dir;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"/lib/Songs/A", fs::path("/lib/Songs/A")},
        {"/lib/Songs/A/", fs::path("/lib/Songs/A")},
        {"/lib/Songs/./A/../B", fs::path("/lib/Songs/B")},
        {"/lib/Songs/A/B", fs::path("/lib/Songs/A/B")},
        {"/lib/Songs", std::nullopt},
        {"/lib/Songs/A/..", std::nullopt},
        {"/lib/Songs2/A", std::nullopt},
        {"/lib", std::nullopt},
        {"//", std::nullopt},
        // Lexically inside, but the system would stop reading the path at the NUL.
        {"/lib/Other" + std::string(1, '\0') + "/../Songs/A", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::song_folder_in_library(root, c.song_dir), c.folder) << c.song_dir;
    }
}

// The page folder sits beside the library. It holds a file named "songs" to show that the API
// route still answers /songs. private.txt lies outside the page folder.
TEST_F(LibraryTest, PageIsServedBehindTheApi) {
    fs::path page = base_ / "page";
    write(page / "index.html", "<html>home</html>");
    write(page / "assets" / "index.html", "<html>assets</html>");
    write(page / "assets" / "app.js", "run()");
    write(page / "songs", "a file named like a route");
    write(base_ / "private.txt", "PRIVATE");
    make_song(root_ / "A");
    testkit::ScopedServer server(app_server(page));
    auto client = server.client();

    auto home = client.Get("/");
    ASSERT_EQ(home->status, 200);
    EXPECT_EQ(home->body, "<html>home</html>");
    EXPECT_EQ(home->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(client.Get("/assets/")->body, "<html>assets</html>");
    // "/assets" without a trailing slash also gets that folder's index.html.
    EXPECT_EQ(client.Get("/assets")->body, "<html>assets</html>");
    EXPECT_EQ(client.Get("/assets/app.js")->get_header_value("Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(listed_names(client), (json{"A"}));
    EXPECT_EQ(client.Get("/nothing.css")->status, 404);
    EXPECT_EQ(client.Get("/../private.txt")->status, 404);
    // Encoded "%2e%2e" segments are refused just like the literal ".." above, so decoding the URL
    // does not let a request climb out of the page folder.
    EXPECT_EQ(client.Get("/assets/%2e%2e/%2e%2e/private.txt")->status, 404);
}

TEST_F(LibraryTest, MissingPageFolderStopsTheSetUp) {
    // A frontend_dir that does not exist makes build_server throw, instead of starting without a
    // page.
    EXPECT_THROW(app_server(base_ / "no-page"), std::runtime_error);
}

}  // namespace
