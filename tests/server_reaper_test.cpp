// The REAPER routes over HTTP against the protocol double: each transport route's answer and its
// refusals (503 unreachable, 502 bridge error, 422 wrong shape), a busy bridge that neither
// blocks /reaper/pos nor holds the workers, and the installer's three routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "platform/http_listen.h"
#include "server/app.h"
#include "server/app_reaper.h"
#include "tools/testkit/fake_reaper.h"
#include "tools/testkit/scoped_server.h"
#include "tools/testkit/test_folders.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::FakeReaper;

namespace {

// The comma expression runs the at-exit registration during static initialisation, so this file's
// temp folders are removed even when no test cleans up.
const int kCleanup = (testkit::remove_temp_dirs_at_exit("quenfold_server_reaper"), 0);

// Starts a fake only to take its port and then destroys it, leaving a port that had a listener a
// moment ago and now has none.
int closed_port() {
    FakeReaper probe;
    return probe.port();
}

struct Answer {
    int status = 0;
    json body;
};

Answer answer(const httplib::Result& res) {
    // A status of -1 means no HTTP response came back. An empty body becomes null, and a non-JSON
    // body throws from json::parse.
    if (!res) return {-1, nullptr};
    return {res->status, res->body.empty() ? json(nullptr) : json::parse(res->body)};
}

class ReaperRoutesTest : public ::testing::Test {
  protected:
    // Every installer location lies under one temp folder, and the scripts folder gets two small
    // script files before any server is built.
    void SetUp() override {
        base_ = testkit::temp_dir("quenfold_server_reaper");
        places_.scripts_dir = base_ / "reaper-scripts";
        places_.data_dir = base_ / "data";
        places_.default_resource = base_ / "config" / "REAPER";
        write(places_.scripts_dir / "__startup.eel", "// start\n");
        write(places_.scripts_dir / "quenfold_bridge.eel", "// bridge\n");
    }

    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // Parent folders are created first, and binary mode writes the text unchanged.
        std::ofstream(path, std::ios::binary) << text;
    }

    // A server with the REAPER routes on a bridge client the test keeps.
    std::unique_ptr<testkit::ScopedServer> serve(reaper_bridge::Settings settings) {
        app::AppConfig config;
        config.library_root = base_ / "Songs";
        // Handlers run on pool threads, so log lines are appended under the mutex, which the tests
        // also take before reading them.
        config.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        };
        auto state = app::make_app_state(config);
        // The bridge client is kept in bridge_ so a test can call it directly, as the Save As test
        // does, beside the HTTP routes.
        bridge_ = std::make_shared<reaper_bridge::Client>(
            settings, [log = config.log](std::string_view line) { log(std::string(line)); });
        platform::http::Routes routes(config.log);
        app::register_reaper_routes(routes, state, bridge_, places_);
        auto server = std::make_unique<httplib::Server>();
        // The backend's worker pool and listening backlog.
        server->new_task_queue = [] { return new httplib::ThreadPool(app::WORKER_THREADS); };
        platform::http::use_listen_socket_options(*server);
        routes.install(*server);
        return std::make_unique<testkit::ScopedServer>(std::move(server));
    }

    // Points a bridge at a fake's command and poll ports with a timeout in seconds.
    static reaper_bridge::Settings settings_for(const FakeReaper& fake, double timeout_s = 2.0) {
        reaper_bridge::Settings s;
        s.port = fake.port();
        s.poll_port = fake.poll_port();
        s.timeout_s = timeout_s;
        return s;
    }

    fs::path base_;
    reaper_setup::Places places_;
    std::shared_ptr<reaper_bridge::Client> bridge_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(ReaperRoutesTest, TransportRoutesDriveReaper) {
    FakeReaper fake;
    testkit::FakeProject p;
    p.tracks = {{"Bateria", {}, false}, {"Voz (grabada)", {}, false}};
    fake.set_project(p);
    auto server = serve(settings_for(fake));
    auto http = server->client();
    const json ok = {{"ok", true}};

    struct Case {
        std::string method, path, body;
        json want;
        std::string line;
    };
    // Seek sends milliseconds (61.5 s becomes SEEK 61500) and rate sends thousandths (0.75 becomes
    // RATE 750).
    const std::vector<Case> cases = {
        {"GET", "/reaper/ping", "", ok, "PING"},
        {"POST", "/reaper/play", "", ok, "PLAY"},
        {"POST", "/reaper/seek", R"({"time_s": 61.5})", ok, "SEEK 61500"},
        {"POST", "/reaper/rate", R"({"rate": 0.75})", ok, "RATE 750"},
        {"POST", "/reaper/pause", "", ok, "PAUSE"},
        {"POST", "/reaper/stop", "", ok, "STOP"},
        {"POST", "/reaper/record", R"({"reaper_track_index": 1})", ok, "RECORD_IDX 1"},
        {"POST", "/reaper/metronome", R"({"on": true})", {{"on", true}}, "METRONOME 1"},
        {"GET",
         "/reaper/tracks",
         "",
         {{"tracks",
           {{{"index", 0}, {"name", "Bateria"}}, {{"index", 1}, {"name", "Voz (grabada)"}}}}},
         "TRACKS_DEBUG"},
    };
    for (const auto& c : cases) {
        fake.clear_received();
        // An empty body is posted as "{}", so every POST carries a JSON object.
        const auto a = answer(c.method == "GET" ? http.Get(c.path)
                                                : http.Post(c.path, c.body.empty() ? "{}" : c.body,
                                                            "application/json"));
        EXPECT_EQ(a.status, 200) << c.path << " " << a.body;
        EXPECT_EQ(a.body, c.want) << c.path;
        // Each route sends exactly one bridge line, because the log is cleared before each case.
        EXPECT_EQ(fake.received(), std::vector<std::string>{c.line}) << c.path;
    }
    // RECORD_IDX 1 armed the second track.
    EXPECT_TRUE(fake.project().tracks[1].armed);

    const auto pos = answer(http.Get("/reaper/pos"));
    EXPECT_EQ(pos.status, 200);
    for (const char* key : {"playing", "position_s", "rate", "latency_s", "recording", "metronome"})
        EXPECT_TRUE(pos.body.contains(key)) << key;
    // After the cases the fake is recording, which it reports as playing, and the metronome and
    // the 0.75 rate from earlier cases remain in effect.
    EXPECT_EQ(pos.body["playing"], true);  // recording plays
    EXPECT_EQ(pos.body["metronome"], true);
    EXPECT_DOUBLE_EQ(pos.body["rate"].get<double>(), 0.75);
    EXPECT_DOUBLE_EQ(pos.body["latency_s"].get<double>(), 0.012);
}

TEST_F(ReaperRoutesTest, BridgeFailuresAnswer503And502WithTheirMessages) {
    {
        // Both ports are closed, so every route fails to connect.
        reaper_bridge::Settings nowhere;
        nowhere.port = closed_port();
        nowhere.poll_port = closed_port();
        auto server = serve(nowhere);
        auto http = server->client();
        for (const char* path : {"/reaper/play", "/reaper/stop", "/reaper/pause"}) {
            const auto a = answer(http.Post(path, "{}", "application/json"));
            EXPECT_EQ(a.status, 503) << path;
            EXPECT_EQ(a.body["detail"].get<std::string>().rfind(
                          "no se pudo conectar al bridge de Reaper en 127.0.0.1:", 0),
                      0u);
        }
        EXPECT_EQ(answer(http.Get("/reaper/ping")).status, 503);
        EXPECT_EQ(answer(http.Get("/reaper/tracks")).status, 503);
        // /reaper/pos goes through the poll port, and its message names GETPOS.
        const auto pos = answer(http.Get("/reaper/pos"));
        EXPECT_EQ(pos.status, 503);
        EXPECT_EQ(pos.body["detail"].get<std::string>().rfind(
                      "no se pudo conectar al bridge de Reaper (GETPOS) en 127.0.0.1:", 0),
                  0u);
        // The first log line records the PLAY attempt and the port it tried.
        std::lock_guard lock(log_mutex_);
        ASSERT_FALSE(log_.empty());
        EXPECT_EQ(log_.front().rfind("[reaper] PLAY -> puerto ", 0), 0u) << log_.front();
    }

    FakeReaper fake;
    auto server = serve(settings_for(fake));
    auto http = server->client();
    // The err entry turns RECORD_IDX into a bridge error (502 with its text), and the canned "OK"
    // is not the reply METRONOME expects.
    fake.faults().err["RECORD_IDX"] = "no existe la pista 9";
    fake.faults().canned["METRONOME"] = "OK\n";
    auto a =
        answer(http.Post("/reaper/record", R"({"reaper_track_index": 9})", "application/json"));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, (json{{"detail", "no existe la pista 9"}}));
    a = answer(http.Post("/reaper/metronome", R"({"on": true})", "application/json"));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, (json{{"detail", "respuesta inesperada del bridge: 'OK'"}}));

    // Requests of the wrong shape never reach REAPER.
    fake.clear_received();
    // A missing field, a string for a number, a fraction for an index, and a string for a bool
    // each fail validation with 422.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/reaper/seek", "{}"},
             {"/reaper/seek", R"({"time_s": "soon"})"},
             {"/reaper/rate", "{}"},
             {"/reaper/record", R"({"reaper_track_index": 1.5})"},
             {"/reaper/metronome", R"({"on": "yes"})"}}) {
        EXPECT_EQ(answer(http.Post(path, body, "application/json")).status, 422) << path << body;
    }
    // A number too large to send is refused before anything reaches REAPER.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/reaper/seek", R"({"time_s": 1e300})"}, {"/reaper/rate", R"({"rate": -1e17})"}}) {
        EXPECT_EQ(answer(http.Post(path, body, "application/json")).status, 400) << path << body;
    }
    EXPECT_TRUE(fake.received().empty());
}

TEST_F(ReaperRoutesTest, PendingSaveAsNeitherBlocksPositionNorHoldsWorkers) {
    testkit::FakeReaperOptions options;
    // The fake keeps Save As pending until finish_save_as, so the save_and_link call below blocks
    // the command channel.
    options.hold_save_as = true;
    options.projects_dir = base_;
    FakeReaper fake(options);
    // A 0.3 s timeout lets the waiting requests give up quickly.
    auto server = serve(settings_for(fake, 0.3));
    auto saving = std::async(std::launch::async, [&] {
        try {
            // The outcome of the held save is not checked, so any bridge error is swallowed.
            bridge_->save_and_link("Song A");
        } catch (const reaper_bridge::ReaperBridgeError&) {
        }
    });
    // The requests below must start only once the dialog is actually pending.
    while (!fake.save_as_pending())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // More requests than workers, all behind the open dialog: each gives up on its own.
    std::vector<std::future<Answer>> waiting;
    // Twice as many requests as workers all answer 503 with the busy message. That means none of
    // them held a worker for long, and /reaper/pos still answers meanwhile.
    for (int i = 0; i < 2 * static_cast<int>(app::WORKER_THREADS); ++i)
        waiting.push_back(std::async(std::launch::async, [&] {
            auto http = server->client();
            return answer(http.Post("/reaper/play", "{}", "application/json"));
        }));
    auto http = server->client();
    EXPECT_EQ(answer(http.Get("/reaper/pos")).status, 200);
    for (auto& w : waiting) {
        const Answer a = w.get();
        EXPECT_EQ(a.status, 503);
        EXPECT_EQ(a.body, (json{{"detail", reaper_bridge::BUSY_MESSAGE}}));
    }
    EXPECT_EQ(answer(http.Get("/reaper/pos")).status, 200);

    // Ending the Save As frees the bridge. Only the later PLAY reaches REAPER, because the busy
    // ones never sent theirs.
    fake.finish_save_as(base_ / "Song A.rpp");
    saving.get();
    EXPECT_EQ(answer(http.Post("/reaper/play", "{}", "application/json")).status, 200);
    EXPECT_EQ(fake.project().tag, "Song A");
    const auto lines = fake.received();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "PLAY"), 1);
}

TEST_F(ReaperRoutesTest, InstallerRoutes) {
    // Default settings, and no REAPER resource folder under default_resource, so the state is
    // no_reaper and install answers 404.
    auto server = serve(reaper_bridge::Settings{});
    auto http = server->client();
    EXPECT_EQ(
        answer(http.Get("/reaper/integration")).body,
        (json{{"state", "no_reaper"}, {"resource_path", nullptr}, {"shared_startup", false}}));
    auto a = answer(http.Post("/reaper/integration/install", "{}", "application/json"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, (json{{"detail", "no se encontró REAPER"}}));

    const fs::path portable = base_ / "portable REAPER";
    // A folder counts as REAPER's only if it holds reaper.ini.
    write(portable / "reaper.ini", "");
    a = answer(http.Post("/reaper/integration/path",
                         json{{"path", (base_ / "elsewhere").string()}}.dump(),
                         "application/json"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, (json{{"detail", "esa carpeta no es la de REAPER (no tiene reaper.ini)"}}));
    // A refused path writes no settings file, and a missing path field is a 422.
    EXPECT_FALSE(fs::exists(places_.data_dir / "settings.json"));
    EXPECT_EQ(answer(http.Post("/reaper/integration/path", "{}", "application/json")).status, 422);

    a = answer(http.Post("/reaper/integration/path", json{{"path", portable.string()}}.dump(),
                         "application/json"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, (json{{"state", "missing"},
                            {"resource_path", portable.string()},
                            {"shared_startup", false}}));
    a = answer(http.Post("/reaper/integration/install", "{}", "application/json"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body["state"], "installed");
    EXPECT_TRUE(fs::exists(portable / "Scripts" / "Tarvolen" / "tarvolen_bridge.eel"));

    // A file-system failure other than a missing file is a 500 with the error.
    fs::remove_all(portable / "Scripts" / "Tarvolen");
    // A file in place of the Scripts/Tarvolen folder makes the install fail with a file-system
    // error other than "not found", answered as 500.
    write(portable / "Scripts" / "Tarvolen", "a file where the folder goes");
    a = answer(http.Post("/reaper/integration/install", "{}", "application/json"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(
        a.body["detail"].get<std::string>().rfind("no se pudo instalar el bridge en REAPER: ", 0),
        0u)
        << a.body;
}

// Here build_server reads the QUENFOLD_* variables itself, so they are set before each build and
// unset at the end.
TEST(ReaperRoutesStartup, BackendServesTheRoutesAndBadSettingsStopTheStart) {
    const fs::path base = testkit::temp_dir("quenfold_server_reaper");
    app::AppConfig config;
    config.library_root = base / "Songs";
    config.log = [](const std::string&) {};
    const std::string port = std::to_string(closed_port());
    ::setenv("QUENFOLD_REAPER_PORT", port.c_str(), 1);
    ::setenv("QUENFOLD_DATA_DIR", (base / "data").c_str(), 1);
    {
        testkit::ScopedServer server(app::build_server(config));
        auto http = server.client();
        const auto a = answer(http.Post("/reaper/play", "{}", "application/json"));
        EXPECT_EQ(a.status, 503);
        // A closed port from the environment reaches the bridge client, and the port appears in
        // the message.
        EXPECT_NE(a.body["detail"].get<std::string>().find("127.0.0.1:" + port), std::string::npos);
        EXPECT_EQ(answer(http.Get("/reaper/integration")).status, 200);
    }
    ::setenv("QUENFOLD_REAPER_TIMEOUT", "8s", 1);
    // A timeout that is not a plain number ("8s") stops the server from being built.
    EXPECT_THROW(app::build_server(config), platform::ValueError);
    ::unsetenv("QUENFOLD_REAPER_TIMEOUT");
    ::unsetenv("QUENFOLD_REAPER_PORT");
    ::unsetenv("QUENFOLD_DATA_DIR");
}

}  // namespace
