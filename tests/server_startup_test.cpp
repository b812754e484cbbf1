// Start-up of quenfold-backend: command line, environment, folders it creates, and the ways a
// start can fail. The built executable runs as a child process on an ephemeral port.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "server/app.h"
#include "tools/testkit/child_process.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The backend as a child process, killed and reaped when the object goes.
class Backend {
  public:
    // Building a Backend launches the child at once, since the class has no separate start step.
    // The argument list gets the executable prepended, and env and work_dir go straight to
    // ChildProcess.
    Backend(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& work_dir)
        : process_(with_binary(args), env, work_dir) {}

    // The result can be empty, so every caller asserts that it holds a value before reading the
    // exit status.
    std::optional<int> wait_exit() { return process_.wait_exit(); }
    // The port announced on standard output; 0 if the process never got there.
    int wait_listening() { return process_.wait_number_after("listening on http://127.0.0.1:"); }
    // Sends SIGTERM. CreatesDataAndLibraryFoldersAndServes expects the result 0, so the backend
    // must treat SIGTERM as a clean shutdown.
    std::optional<int> stop() { return process_.stop(SIGTERM); }
    // Tests search this text for the usage text, start-up errors and the request log, so those
    // messages must keep their exact wording.
    std::string output() const { return process_.output(); }

  private:
    // Builds argv with the built executable first, from the compile-time QUENFOLD_BINARY_DIR. For
    // example, {"--port", "0"} becomes {"<dir>/server/quenfold-backend", "--port", "0"}.
    static std::vector<std::string> with_binary(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {std::string(QUENFOLD_BINARY_DIR) +
                                         "/server/quenfold-backend"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    testkit::ChildProcess process_;
};

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep each test, and each concurrent run of the
        // test binary, in its own folder.
        base_ = fs::temp_directory_path() /
                ("quenfold_startup_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same pid and name, so the checks for
        // existing files start from an empty folder.
        fs::remove_all(base_);
        // Only "cwd" is created. Data folders named by the tests are its siblings under base_, so
        // start-up has to create them, and made_in_cwd sees only what the child writes relative to
        // its working folder.
        fs::create_directories(base_ / "cwd");
    }
    void TearDown() override { fs::remove_all(base_); }

    std::unique_ptr<Backend> start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) {
        // env entries are "NAME=value" strings, as LibraryRootFromEnvironmentWins passes them.
        return std::make_unique<Backend>(args, env, base_ / "cwd");
    }

    // Files in the child's working folder besides its captured output.
    std::vector<std::string> made_in_cwd() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_ / "cwd")) {
            std::string name = entry.path().filename().string();
            // out.txt and err.txt are the captured output, so they are skipped and only files the
            // backend itself made are counted.
            if (name != "out.txt" && name != "err.txt") names.push_back(name);
        }
        return names;
    }

    fs::path base_;
};

// Covers no arguments, a missing --data-dir, --data-dir without a value, a non-numeric, fractional
// or above-65535 port, and an unknown option. Each must exit non-zero, mention --data-dir and
// create nothing, so arguments are checked before any folder is made.
TEST_F(StartupTest, UsageErrorsExitWithUsageAndCreateNothing) {
    const std::string data = (base_ / "data").string();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--port", "9000"},
        {"--data-dir"},
        {"--data-dir", data, "--port", "abc"},
        {"--data-dir", data, "--port", "80.5"},
        {"--data-dir", data, "--port", "70000"},
        {"--data-dir", data, "--colour", "red"},
    };
    for (const auto& args : bad) {
        auto backend = start(args);
        std::optional<int> status = backend->wait_exit();
        // joined labels each failure with the argument list that caused it.
        std::string joined;
        for (const std::string& a : args)
            joined += a + " ";
        ASSERT_TRUE(status) << joined;
        EXPECT_NE(*status, 0) << joined;
        EXPECT_NE(backend->output().find("--data-dir"), std::string::npos) << joined;
        EXPECT_FALSE(fs::exists(data)) << joined;
        EXPECT_TRUE(made_in_cwd().empty()) << joined;
    }
}

TEST_F(StartupTest, MissingFrontendFolderStopsTheStart) {
    // Port 0 keeps this test from colliding with other listeners. The failure must come from the
    // missing frontend folder, not from the port.
    auto backend = start({"--data-dir", (base_ / "data").string(), "--port", "0", "--frontend-dir",
                          (base_ / "no-page").string()});
    std::optional<int> status = backend->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(backend->output().find("frontend directory not found"), std::string::npos);
}

TEST_F(StartupTest, PortInUseStopsTheStart) {
    // The holder keeps a listener on its port for the whole test, so the backend's bind on that
    // same port fails.
    testkit::ScopedServer holder(std::make_unique<httplib::Server>());
    const std::string port = std::to_string(holder.port());
    auto backend = start({"--data-dir", (base_ / "data").string(), "--port", port});
    std::optional<int> status = backend->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // The message must name the exact port, not a generic bind error.
    EXPECT_NE(backend->output().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
        << backend->output();
}

TEST_F(StartupTest, CreatesDataAndLibraryFoldersAndServes) {
    // Three levels that do not exist yet, so start-up has to create every parent of the data
    // folder.
    fs::path data = base_ / "nested" / "deeper" / "data";
    auto backend = start({"--data-dir", data.string(), "--port", "0"});
    int port = backend->wait_listening();
    // A port of 0 means the listening line never appeared, and the output is printed to show why.
    ASSERT_GT(port, 0) << backend->output();
    EXPECT_TRUE(fs::is_directory(data / "Songs"));

    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body), (json{{"ok", true}}));
    // The song files are created after the server has started, so /songs only finds them if the
    // folder is scanned on each request rather than once at start-up.
    fs::create_directories(data / "Songs" / "S" / "Guitar Pro");
    fs::create_directories(data / "Songs" / "S" / "Stems");
    std::ofstream(data / "Songs" / "S" / "Guitar Pro" / "s.gp").put('x');
    std::ofstream(data / "Songs" / "S" / "Stems" / "drums.wav").put('x');
    // The reported path is the song folder itself, matching the data folder given on the command
    // line.
    EXPECT_EQ(json::parse(client.Get("/songs")->body)[0]["path"], (data / "Songs" / "S").string());

    EXPECT_EQ(backend->stop(), 0);
    // The request log line is checked after stop so that all output has been collected.
    EXPECT_NE(backend->output().find("\"GET /health HTTP/1.1\" 200"), std::string::npos);
}

TEST_F(StartupTest, LibraryRootFromEnvironmentWins) {
    fs::path data = base_ / "data";
    fs::path library = base_ / "elsewhere" / "lib";
    // QUENFOLD_DTW_ROOT takes precedence over the data folder. The data folder is still created,
    // but no "Songs" folder appears under it.
    auto backend = start({"--data-dir", data.string(), "--port", "0"},
                         {"QUENFOLD_DTW_ROOT=" + library.string()});
    int port = backend->wait_listening();
    ASSERT_GT(port, 0) << backend->output();
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_TRUE(fs::is_directory(library));
    EXPECT_FALSE(fs::exists(data / "Songs"));
    // This layout differs from the previous test: the score sits directly in T and the stem is one
    // level deeper under Stems. The listing still reports T.
    fs::create_directories(library / "T" / "Stems" / "a");
    std::ofstream(library / "T" / "t.gp").put('x');
    std::ofstream(library / "T" / "Stems" / "a" / "drums.wav").put('x');
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(json::parse(client.Get("/songs")->body)[0]["name"], "T");
}

// ---- The environment rules, in process ----

class EnvironmentTest : public ::testing::Test {
  protected:
    // These are the variables the fixture isolates: SetUp saves and clears them, and TearDown
    // restores them.
    static constexpr const char* NAMES[] = {"QUENFOLD_DATA_DIR", "QUENFOLD_SEPARATION",
                                            "QUENFOLD_DTW_ROOT"};
    void SetUp() override {
        for (const char* name : NAMES) {
            // The value is saved before the unset so that TearDown can put it back.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        // Holds only the pid, so the tests of this fixture reuse one folder. TearDown removes it
        // after each test, and SetUp does not create it.
        base_ = fs::temp_directory_path() / ("quenfold_env_" + std::to_string(::getpid()));
    }
    void TearDown() override {
        // Unsetting everything first means a variable that a test set, but that was absent before,
        // ends up absent again.
        for (const char* name : NAMES)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(base_);
    }
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        // "<unset>" tells an absent variable apart from one set to an empty string.
        return v ? v : "<unset>";
    }
    std::vector<std::pair<std::string, std::string>> saved_;
    fs::path base_;
};

TEST_F(EnvironmentTest, EntryPointSetsDataDirAndDefaultSeparation) {
    ::setenv("QUENFOLD_DATA_DIR", "/old", 1);
    // The data folder is always overwritten, even when already set. QUENFOLD_SEPARATION gets
    // "cloud" only when it is unset, so the second call keeps "local".
    app::apply_entry_environment("/new/data");
    EXPECT_EQ(env("QUENFOLD_DATA_DIR"), "/new/data");
    EXPECT_EQ(env("QUENFOLD_SEPARATION"), "cloud");

    ::setenv("QUENFOLD_SEPARATION", "local", 1);
    app::apply_entry_environment("/new/data");
    EXPECT_EQ(env("QUENFOLD_SEPARATION"), "local");
}

// Precedence: QUENFOLD_DTW_ROOT, then QUENFOLD_DATA_DIR/Songs, then a DTW folder beside the code
// folder. For example, code base_/build/server with both variables unset gives base_/build/DTW.
TEST_F(EnvironmentTest, LibraryRootResolution) {
    const fs::path code = base_ / "build" / "server";
    struct Case {
        std::string library_root, data_dir;
        fs::path expected;
    };
    const Case cases[] = {
        {(base_ / "lib").string(), (base_ / "data").string(), base_ / "lib"},
        {"", (base_ / "data").string(), base_ / "data" / "Songs"},
        {"", "", base_ / "build" / "DTW"},
    };
    for (const Case& c : cases) {
        for (auto [name, value] : {std::pair{"QUENFOLD_DTW_ROOT", c.library_root},
                                   std::pair{"QUENFOLD_DATA_DIR", c.data_dir}}) {
            // An empty value in the table means the variable is unset for that case.
            value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1);
        }
        fs::path root = app::resolve_library_root(code);
        EXPECT_EQ(root, c.expected) << c.library_root << " | " << c.data_dir;
        // base_ is never created by the fixture, so this check shows that resolve_library_root
        // creates the folder it returns.
        EXPECT_TRUE(fs::is_directory(root));
    }
    ::setenv("QUENFOLD_DTW_ROOT", "", 1);  // set but empty counts as unset
    ::setenv("QUENFOLD_DATA_DIR", (base_ / "d2").c_str(), 1);
    // An empty QUENFOLD_DTW_ROOT falls through to QUENFOLD_DATA_DIR, exactly as if it were unset.
    EXPECT_EQ(app::resolve_library_root(code), base_ / "d2" / "Songs");
}

}  // namespace
