// REAPER projects linked to songs, over HTTP against the protocol double: the project status and
// the links file, open, link-current, save-and-link, open-file, save and create with their
// refusals, "/reaper/tempo-status" for another song's project, and requests refused before
// anything reaches REAPER.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "server/app_reaper_projects.h"
#include "studio_songs.h"
#include "tools/testkit/fake_reaper.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;
using test_songs::read_file;
using test_songs::write_file;

// Builds a minimal REAPER project text whose TAG line carries the given song id. The tests write
// it to disk wherever a file must belong to a song, and an empty tag stands for a project tied to
// no song.
std::string fake_project_file(const std::string& tag) {
    return "<REAPER_PROJECT quenfold-fake\n  TAG " + tag + "\n>\n";
}

// Reads the song's links file straight from disk instead of through the server. A missing file
// gives an empty list, and a damaged file throws from json::parse, so it is only used after the
// server has written the file.
std::vector<std::string> links(const fs::path& song) {
    const fs::path file = song / app::REAPER_PROJECTS_FILE;
    if (!fs::exists(file)) return {};
    return json::parse(read_file(file))["paths"].get<std::vector<std::string>>();
}

// Keeps the order of status["known"], so comparisons against it also check that the newest project
// comes first.
std::vector<std::string> known_paths(const json& status) {
    std::vector<std::string> out;
    for (const json& k : status["known"])
        out.push_back(k["path"].get<std::string>());
    return out;
}

// Every test gets a fake REAPER whose projects folder is a private home. HOME is pointed there
// too, so "~" and the suggested project path resolve inside a folder the test removes afterwards.
class ReaperProjectsTest : public test_songs::BackendTest {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's home
        // folders.
        home_ =
            fs::temp_directory_path() / ("quenfold_projects_home_" + std::to_string(::getpid()));
        fs::create_directories(home_);
        // An empty saved_home_ means HOME was unset, and TearDown then unsets it again instead of
        // setting it to an empty string.
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
        testkit::FakeReaperOptions options;
        // The fake's Save As puts new projects here, which is why the chosen path in
        // LinkCurrentSaveAndLinkAndSave lies under home_.
        options.projects_dir = home_;
        fake_ = std::make_unique<testkit::FakeReaper>(options);
        ::setenv("QUENFOLD_REAPER_PORT", std::to_string(fake_->port()).c_str(), 1);
        ::setenv("QUENFOLD_REAPER_POLL_PORT", std::to_string(fake_->poll_port()).c_str(), 1);
        ::setenv("QUENFOLD_REAPER_TIMEOUT", "2", 1);
        // The QUENFOLD_REAPER_* variables are set only around the backend's construction, so the
        // server picks up the fake's ports and later fixtures inherit nothing.
        BackendTest::SetUp();
        ::unsetenv("QUENFOLD_REAPER_PORT");
        ::unsetenv("QUENFOLD_REAPER_POLL_PORT");
        ::unsetenv("QUENFOLD_REAPER_TIMEOUT");
        // The folder name is the song id, and the tests expect it as the tag ("Song A").
        song_ = root_ / "Song A";
        fs::create_directories(song_);
    }
    void TearDown() override {
        // The backend is stopped before the fake it talks to is destroyed and before the home
        // folder its links point into is removed.
        BackendTest::TearDown();
        fake_.reset();
        fs::remove_all(home_);
        if (saved_home_.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", saved_home_.c_str(), 1);
    }

    // Puts a project in front in the fake REAPER. An empty path stands for a project never saved,
    // and an empty tag for one linked to no song.
    void front(const std::string& path, const std::string& tag) {
        testkit::FakeProject p;
        p.path = path;
        p.tag = tag;
        fake_->set_project(p);
    }

    Answer status(const std::string& song_dir) {
        auto client = server_->client();
        auto res = client.Get("/reaper/project", httplib::Params{{"song_dir", song_dir}},
                              httplib::Headers{});
        // A status of 0 with a null body means no HTTP response arrived. With exceptions off, a
        // body that is not JSON parses to a discarded value instead of throwing.
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    // Every project route is posted for song_, so only the path and the project in front vary
    // between calls.
    Answer project(const std::string& route, const std::string& path) {
        return post("/reaper/project/" + route, {{"song_dir", song_.string()}, {"path", path}});
    }

    // The error body shape every refusal below is compared against.
    static json detail(const std::string& message) { return {{"detail", message}}; }

    std::unique_ptr<testkit::FakeReaper> fake_;
    fs::path home_, song_;
    std::string saved_home_;
};

TEST_F(ReaperProjectsTest, StatusRemembersTheLinkedProjectAndItsNewCopies) {
    const fs::path a = home_ / "a.rpp", b = home_ / "Mi canción b.rpp";
    write_file(a, fake_project_file("Song A"));
    write_file(b, fake_project_file("Song A"));
    // Backdating a by one hour makes b the newer file. The known list is ordered newest first, and
    // a's mtime must come back within 5 s of now minus 3600.
    fs::last_write_time(a, fs::file_time_type::clock::now() - std::chrono::hours(1));
    front(a.string(), "Song A");

    // A trailing separator addresses the same song.
    Answer s = status(song_.string() + "/");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.body["linked"], true);
    EXPECT_EQ(s.body["current_path"], a.string());
    EXPECT_EQ(s.body["current_song_id"], "Song A");
    EXPECT_EQ(s.body["current_dirty"], false);
    // The suggestion is HOME/Documents/REAPER Media/<song id>/<song id>.rpp, built from the id and
    // not from any existing file.
    EXPECT_EQ(s.body["suggested_path"],
              (home_ / "Documents" / "REAPER Media" / "Song A" / "Song A.rpp").string());
    // Only a is known yet, because b has not been in front during a status request.
    ASSERT_EQ(s.body["known"].size(), 1u);
    EXPECT_EQ(s.body["known"][0]["name"], "a.rpp");
    EXPECT_NEAR(
        s.body["known"][0]["mtime"].get<double>(),
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
            3600.0,
        5.0);

    // Saved under a new name inside REAPER: the copy joins the list, newest first. Non-ASCII
    // characters are written as they are.
    front(b.string(), "Song A");
    // A status request made while b is in front records it. The answer sorts by mtime (b, a),
    // while the file keeps the order of insertion (a, b).
    s = status(song_.string());
    EXPECT_EQ(known_paths(s.body), (std::vector<std::string>{b.string(), a.string()}));
    // The file text is compared byte for byte: two-space indentation, no trailing newline, and the
    // accented path unescaped.
    EXPECT_EQ(read_file(song_ / "reaper_projects.json"),
              "{\n  \"paths\": [\n    \"" + a.string() + "\",\n    \"" + b.string() + "\"\n  ]\n}");

    // Another song's project in front: not linked, nothing remembered, the list still shown;
    // files that are gone are left out of the answer but kept in the file.
    fs::remove(a);
    // Another song's tag in front: the answer reports that song's id and links nothing to Song A.
    front(home_ / "other.rpp", "Song B");
    s = status(song_.string());
    EXPECT_EQ(s.body["linked"], false);
    EXPECT_EQ(s.body["current_song_id"], "Song B");
    EXPECT_EQ(known_paths(s.body), (std::vector<std::string>{b.string()}));
    // The removed file a stays in the links file even though the answer leaves it out.
    EXPECT_EQ(links(song_), (std::vector<std::string>{a.string(), b.string()}));
}

TEST_F(ReaperProjectsTest, OpenForgetsMissingAndRetaggedFiles) {
    const fs::path mine = home_ / "mine.rpp", retagged = home_ / "retagged.rpp";
    const std::string gone = (home_ / "gone.rpp").string();
    write_file(mine, fake_project_file("Song A"));
    write_file(retagged, fake_project_file("Song B"));
    // The links file is written by hand so that one entry points at nothing and another at a file
    // now tagged for Song B.
    write_file(song_ / "reaper_projects.json",
               json{{"paths", {mine.string(), gone, retagged.string()}}}.dump());

    // Opening a missing file refuses with the path in the message, drops the entry, and sends
    // nothing at all to REAPER.
    EXPECT_EQ(project("open", gone).body, detail("no existe el archivo " + gone));
    EXPECT_EQ(links(song_), (std::vector<std::string>{mine.string(), retagged.string()}));
    EXPECT_TRUE(fake_->received().empty());

    // A file on the list whose tag now names another song is refused with 409 and dropped from the
    // links.
    Answer a = project("open", retagged.string());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, detail("ese proyecto ya no está vinculado a esta canción"));
    EXPECT_EQ(links(song_), (std::vector<std::string>{mine.string()}));

    // Only a file still tagged for this song is opened, and it becomes the fake's front project.
    a = project("open", mine.string());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["linked"], true);
    EXPECT_EQ(fake_->project().path, mine.string());
}

TEST_F(ReaperProjectsTest, LinkCurrentSaveAndLinkAndSave) {
    // One row per refusal: the route, the path and tag of the project in front, and the message
    // expected.
    struct Refusal {
        std::string route, path, tag, message;
    };
    const std::string saved = (home_ / "saved.rpp").string();
    write_file(saved, fake_project_file(""));
    // link-current needs a saved, untagged project; save-and-link needs an unsaved, untagged one;
    // save needs the front project to carry this song's tag, and an untagged one is refused too.
    for (const Refusal& r : std::vector<Refusal>{
             {"link-current", "", "", "el proyecto abierto en Reaper no está guardado todavía"},
             {"link-current", saved, "Song B", "el proyecto abierto ya está vinculado a «Song B»"},
             {"save-and-link", saved, "", "el proyecto abierto en Reaper ya está guardado"},
             {"save-and-link", "", "Song B", "el proyecto abierto ya está vinculado a «Song B»"},
             {"save", saved, "Song B", "el proyecto abierto en Reaper no es de esta canción"},
             {"save", saved, "", "el proyecto abierto en Reaper no es de esta canción"}}) {
        front(r.path, r.tag);
        // Clearing the fake's log first lets the check below see only this request's commands.
        fake_->clear_received();
        const Answer a = project(r.route, "");
        EXPECT_EQ(a.status, 409) << r.route;
        EXPECT_EQ(a.body, detail(r.message)) << r.route;
        // Each refusal is decided from one PROJINFO query, and the tag is left as it was.
        EXPECT_EQ(fake_->received(), std::vector<std::string>{"PROJINFO"}) << r.route;
        EXPECT_EQ(fake_->project().tag, r.tag) << r.route;
    }

    // A saved project made before the application was in use gets this song's tag.
    front(saved, "");
    Answer a = project("link-current", "");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["linked"], true);
    EXPECT_EQ(fake_->project().tag, "Song A");
    // The saved file is now linked, and it is the first entry in the links file.
    EXPECT_EQ(links(song_), std::vector<std::string>{saved});

    // An unsaved one is tagged and saved through REAPER's own dialog.
    front("", "");
    a = project("save-and-link", "");
    ASSERT_EQ(a.status, 200) << a.body;
    // The fake's Save As names the file after the song inside its projects folder, which the
    // fixture set to home_.
    const std::string chosen = (home_ / "Song A.rpp").string();
    EXPECT_EQ(a.body["current_path"], chosen);
    EXPECT_EQ(links(song_), (std::vector<std::string>{saved, chosen}));

    fake_->clear_received();
    a = project("save", "");
    EXPECT_EQ(a.status, 200) << a.body;
    const auto lines = fake_->received();
    // A plain save of a linked project sends exactly one SAVEPROJ.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "SAVEPROJ"), 1);

    // A cancelled Save As is a bridge error (502) and leaves the project untagged.
    front("", "");
    // An err entry makes the fake answer SAVELINK with that text as an error, which the server
    // passes on as a 502.
    fake_->faults().err["SAVELINK"] = "se canceló Guardar como";
    a = project("save-and-link", "");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, detail("se canceló Guardar como"));
    EXPECT_EQ(fake_->project().tag, "");
}

TEST_F(ReaperProjectsTest, OpenFileTagsUntaggedProjectsAndLeavesOtherSongsOpen) {
    const fs::path theirs = home_ / "theirs.rpp", plain = home_ / "plain.rpp";
    write_file(theirs, fake_project_file("Song B"));
    write_file(plain, fake_project_file(""));

    // A project of another song is refused only after REAPER has opened it, so it stays open and
    // keeps its tag.
    Answer a = project("open-file", theirs.string());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, detail("ese proyecto ya está vinculado a «Song B»"));
    EXPECT_EQ(fake_->project().path, theirs.string());  // REAPER keeps it open
    EXPECT_EQ(fake_->project().tag, "Song B");

    // An untagged file is opened, tagged for Song A, and linked, and the answer already lists it.
    a = project("open-file", plain.string());
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["linked"], true);
    EXPECT_EQ(fake_->project().tag, "Song A");
    EXPECT_EQ(known_paths(a.body), std::vector<std::string>{plain.string()});

    const std::string missing = (home_ / "missing.rpp").string();
    EXPECT_EQ(project("open-file", missing).body, detail("no existe el archivo " + missing));
}

TEST_F(ReaperProjectsTest, CreateWritesTheFileLinksItAndRefuses) {
    const fs::path demo = home_ / "Music" / "demo.rpp";
    // The path is trimmed, "~" is expanded to HOME, ".rpp" is added, and the missing Music folder
    // is created, giving home_/Music/demo.rpp.
    Answer a = project("create", "  ~/Music/demo ");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(fs::is_regular_file(demo));
    EXPECT_EQ(a.body["linked"], true);
    EXPECT_EQ(a.body["current_path"], demo.string());
    EXPECT_EQ(fake_->project().tag, "Song A");
    EXPECT_EQ(links(song_), std::vector<std::string>{demo.string()});

    // The same path written differently still resolves to the existing file, so create refuses to
    // overwrite it.
    a = project("create", "~/Music/demo");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, detail("ya existe un archivo en " + demo.string()));

    // A capital extension is kept; the new file holds the minimal project until REAPER saves.
    fake_->faults().canned["SETTAG"] = "OK\n";
    a = project("create", (home_ / "Loud.RPP").string());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(read_file(home_ / "Loud.RPP"), app::MINIMAL_RPP);
    // Clearing the canned answers restores normal handling for the next requests.
    fake_->faults().canned.clear();

    // A regular file where a folder is needed makes creation fail. The check only matches the
    // message prefix, because the system's error text follows it.
    write_file(home_ / "a file", "");
    a = project("create", (home_ / "a file" / "x").string());
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body["detail"].get<std::string>().rfind(
                  "no se pudo crear " + (home_ / "a file" / "x.rpp").string() + ": ", 0),
              0u)
        << a.body;

    // REAPER left another project in front.
    front("", "");
    // OPENPROJ answered with a bare OK leaves the unsaved, untagged project in front. The server
    // notices this, answers 502, and tags nothing.
    fake_->faults().canned["OPENPROJ"] = "OK\n";
    a = project("create", (home_ / "late").string());
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, detail("Reaper no abrió el proyecto nuevo (tiene abierto uno sin guardar)"));
    EXPECT_EQ(fake_->project().tag, "");
}

TEST_F(ReaperProjectsTest, TempoStatusAnswersForAnotherSongsProjectWithoutFitting) {
    front("", "Song B");
    // The song folder holds no score: a fit would fail, so none is run.
    const Answer a = post("/reaper/tempo-status", {{"song_dir", song_.string()}});
    ASSERT_EQ(a.status, 200) << a.body;
    // Another song in front answers "not linked" with status 200 and not as an error.
    EXPECT_EQ(a.body, (json{{"matches", false}, {"linked", false}, {"detail", "otro proyecto"}}));
    EXPECT_EQ(console(),
              std::vector<std::string>{
                  "[tempo-status] Song A: Reaper tiene otro proyecto al frente ('Song B')"});
    // The PROJINFO query alone decides the answer, so no tempo fit or push reaches REAPER.
    EXPECT_EQ(fake_->received(), std::vector<std::string>{"PROJINFO"});
}

TEST_F(ReaperProjectsTest, RefusedBeforeReaperAndUnreachableReaper) {
    write_file(root_ / "file song", "not a folder");
    // The song_dir values here are outside the library, climbing out with "..", the library root
    // itself, a missing folder, and a file. Each is refused with 404 on every route.
    for (const std::string& song_dir :
         {std::string("/tmp"), (root_ / ".." / "elsewhere").string(), root_.string(),
          (root_ / "nothing here").string(), (root_ / "file song").string()}) {
        EXPECT_EQ(status(song_dir).status, 404) << song_dir;
        for (const char* route :
             {"open", "link-current", "save-and-link", "open-file", "save", "create"}) {
            const Answer a = post(std::string("/reaper/project/") + route,
                                  {{"song_dir", song_dir}, {"path", (home_ / "p.rpp").string()}});
            EXPECT_EQ(a.status, 404) << route << " " << song_dir;
        }
        EXPECT_EQ(post("/reaper/tempo-status", {{"song_dir", song_dir}}).status, 404) << song_dir;
    }
    // None of these refusals reached REAPER, and create wrote no p.rpp.
    EXPECT_TRUE(fake_->received().empty());
    EXPECT_FALSE(fs::exists(home_ / "p.rpp"));

    // Destroying the fake closes its ports, so both routes answer 503, and tempo-status logs the
    // connection error under the song's name.
    fake_.reset();
    EXPECT_EQ(status(song_.string()).status, 503);
    const Answer a = post("/reaper/tempo-status", {{"song_dir", song_.string()}});
    EXPECT_EQ(a.status, 503);
    const auto lines = console();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("[tempo-status] Song A: error leyendo de Reaper: no se pudo "
                                 "conectar al bridge de Reaper en 127.0.0.1:",
                                 0),
              0u)
        << lines.back();
}

TEST(ReaperProjectLinks, OneEntryPerProjectAndConcurrentChangesAreKept) {
    const fs::path song =
        fs::temp_directory_path() / ("quenfold_links_" + std::to_string(::getpid()));
    fs::remove_all(song);
    fs::create_directories(song);
    const fs::path cwd = fs::current_path();
    // Changing the working directory makes the relative "p.rpp" resolve inside the song folder. It
    // is restored before the folder is removed.
    fs::current_path(song);

    // The id is the last path component, whether or not the path ends in a separator.
    EXPECT_EQ(app::detail::_song_id("/x/Songs/Song A/"), "Song A");
    EXPECT_EQ(app::detail::_song_id("/x/Songs/Song A"), "Song A");
    // Paths are compared after making them absolute and resolving "..". Letter case still counts,
    // so p.rpp and P.rpp differ.
    EXPECT_TRUE(app::detail::_same_path("p.rpp", (song / "sub" / ".." / "p.rpp").string()));
    EXPECT_FALSE(app::detail::_same_path("p.rpp", (song / "P.rpp").string()));

    // The same project by a relative and an absolute path is one entry; an empty path nothing.
    app::detail::_remember_project(song, "p.rpp");
    app::detail::_remember_project(song, (song / "p.rpp").string());
    app::detail::_remember_project(song, "");
    EXPECT_EQ(app::detail::_known_projects(song), std::vector<std::string>{"p.rpp"});
    // Forgetting matches by the same comparison, so "./p.rpp" removes the "p.rpp" entry.
    app::detail::_forget_project(song, (song / "./p.rpp").string());
    EXPECT_TRUE(app::detail::_known_projects(song).empty());

    // Damaged or odd files read as what they hold of strings.
    for (const std::string text : {"{not json", "[1, 2]", "{\"paths\": 3}", ""}) {
        test_songs::write_file(song / "reaper_projects.json", text);
        EXPECT_TRUE(app::detail::_known_projects(song).empty()) << text;
    }
    // Non-string entries are skipped when read but stay in the file, as the check after the forget
    // shows.
    test_songs::write_file(song / "reaper_projects.json",
                           R"({"paths": ["a.rpp", 3, null, "b.rpp"]})");
    EXPECT_EQ(app::detail::_known_projects(song), (std::vector<std::string>{"a.rpp", "b.rpp"}));
    // Forgetting what is not there leaves the file as it was.
    app::detail::_forget_project(song, "c.rpp");
    EXPECT_EQ(read_file(song / "reaper_projects.json"),
              R"({"paths": ["a.rpp", 3, null, "b.rpp"]})");

    // Changes from many requests at once are all kept.
    fs::remove(song / "reaper_projects.json");
    std::vector<std::future<void>> writers;
    // 16 writers each add a distinct name at the same time. All 16 must remain, so no
    // read-modify-write may overwrite another's result.
    for (int i = 0; i < 16; ++i)
        writers.push_back(std::async(std::launch::async, [&song, i] {
            app::detail::_remember_project(song, "p" + std::to_string(i) + ".rpp");
        }));
    for (auto& w : writers)
        w.get();
    EXPECT_EQ(app::detail::_known_projects(song).size(), 16u);

    fs::current_path(cwd);
    fs::remove_all(song);
}

}  // namespace
