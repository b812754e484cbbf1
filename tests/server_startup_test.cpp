// Start-up of quenfold-backend: command line, environment, folders it creates, and the ways a
// start can fail. The built executable runs as a child process on an ephemeral port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "server/app.h"
#include "tools/testkit/scoped_server.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto CHILD_TIMEOUT = std::chrono::seconds(20);

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The backend as a child process; stopped (SIGTERM) and reaped when the object goes.
class Backend {
  public:
    Backend(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& work_dir)
        : out_(work_dir / "out.txt"), err_(work_dir / "err.txt") {
        std::vector<std::string> argv_text = {std::string(QUENFOLD_BINARY_DIR) +
                                              "/server/quenfold-backend"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).rfind("QUENFOLD_", 0) != 0) env_text.emplace_back(*e);
        }
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        for (std::string& a : argv_text)
            argv.push_back(a.data());
        for (std::string& e : env_text)
            envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);

        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
            FILE* out = std::freopen(out_.c_str(), "w", stdout);
            FILE* err = std::freopen(err_.c_str(), "w", stderr);
            if (!out || !err) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~Backend() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status once the process ended by itself; nullopt if it is still running.
    std::optional<int> wait_exit() {
        auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return status_;
    }

    // The port announced on standard output; 0 if the process never got there.
    int wait_listening() {
        const std::string mark = "listening on http://127.0.0.1:";
        auto deadline = std::chrono::steady_clock::now() + CHILD_TIMEOUT;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string text = read_text(out_);
            if (std::size_t at = text.find(mark); at != std::string::npos) {
                return std::atoi(text.c_str() + at + mark.size());
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = 1;
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

    std::optional<int> stop() {
        ::kill(pid_, SIGTERM);
        return wait_exit();
    }

    std::string output() const { return read_text(out_) + read_text(err_); }

  private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("quenfold_startup_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "cwd");
    }
    void TearDown() override { fs::remove_all(base_); }

    std::unique_ptr<Backend> start(const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {}) {
        return std::make_unique<Backend>(args, env, base_ / "cwd");
    }

    // Files in the child's working folder besides its captured output.
    std::vector<std::string> made_in_cwd() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(base_ / "cwd")) {
            std::string name = entry.path().filename().string();
            if (name != "out.txt" && name != "err.txt") names.push_back(name);
        }
        return names;
    }

    fs::path base_;
};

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
    auto backend = start({"--data-dir", (base_ / "data").string(), "--port", "0", "--frontend-dir",
                          (base_ / "no-page").string()});
    std::optional<int> status = backend->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(backend->output().find("frontend directory not found"), std::string::npos);
}

TEST_F(StartupTest, PortInUseStopsTheStart) {
    testkit::ScopedServer holder(std::make_unique<httplib::Server>());
    const std::string port = std::to_string(holder.port());
    auto backend = start({"--data-dir", (base_ / "data").string(), "--port", port});
    std::optional<int> status = backend->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(backend->output().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
        << backend->output();
}

TEST_F(StartupTest, CreatesDataAndLibraryFoldersAndServes) {
    fs::path data = base_ / "nested" / "deeper" / "data";
    auto backend = start({"--data-dir", data.string(), "--port", "0"});
    int port = backend->wait_listening();
    ASSERT_GT(port, 0) << backend->output();
    EXPECT_TRUE(fs::is_directory(data / "Songs"));

    httplib::Client client("127.0.0.1", port);
    auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body), (json{{"ok", true}}));
    fs::create_directories(data / "Songs" / "S" / "Guitar Pro");
    fs::create_directories(data / "Songs" / "S" / "Stems");
    std::ofstream(data / "Songs" / "S" / "Guitar Pro" / "s.gp").put('x');
    std::ofstream(data / "Songs" / "S" / "Stems" / "drums.wav").put('x');
    EXPECT_EQ(json::parse(client.Get("/songs")->body)[0]["path"], (data / "Songs" / "S").string());

    EXPECT_EQ(backend->stop(), 0);
    EXPECT_NE(backend->output().find("\"GET /health HTTP/1.1\" 200"), std::string::npos);
}

TEST_F(StartupTest, LibraryRootFromEnvironmentWins) {
    fs::path data = base_ / "data";
    fs::path library = base_ / "elsewhere" / "lib";
    auto backend = start({"--data-dir", data.string(), "--port", "0"},
                         {"QUENFOLD_DTW_ROOT=" + library.string()});
    int port = backend->wait_listening();
    ASSERT_GT(port, 0) << backend->output();
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_TRUE(fs::is_directory(library));
    EXPECT_FALSE(fs::exists(data / "Songs"));
    fs::create_directories(library / "T" / "Stems" / "a");
    std::ofstream(library / "T" / "t.gp").put('x');
    std::ofstream(library / "T" / "Stems" / "a" / "drums.wav").put('x');
    httplib::Client client("127.0.0.1", port);
    EXPECT_EQ(json::parse(client.Get("/songs")->body)[0]["name"], "T");
}

// ---- The environment rules, in process ----

class EnvironmentTest : public ::testing::Test {
  protected:
    static constexpr const char* NAMES[] = {"QUENFOLD_DATA_DIR", "QUENFOLD_SEPARATION",
                                            "QUENFOLD_DTW_ROOT"};
    void SetUp() override {
        for (const char* name : NAMES) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
        base_ = fs::temp_directory_path() / ("quenfold_env_" + std::to_string(::getpid()));
    }
    void TearDown() override {
        for (const char* name : NAMES)
            ::unsetenv(name);
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
        fs::remove_all(base_);
    }
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }
    std::vector<std::pair<std::string, std::string>> saved_;
    fs::path base_;
};

TEST_F(EnvironmentTest, EntryPointSetsDataDirAndDefaultSeparation) {
    ::setenv("QUENFOLD_DATA_DIR", "/old", 1);
    app::apply_entry_environment("/new/data");
    EXPECT_EQ(env("QUENFOLD_DATA_DIR"), "/new/data");
    EXPECT_EQ(env("QUENFOLD_SEPARATION"), "cloud");

    ::setenv("QUENFOLD_SEPARATION", "local", 1);
    app::apply_entry_environment("/new/data");
    EXPECT_EQ(env("QUENFOLD_SEPARATION"), "local");
}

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
            value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1);
        }
        fs::path root = app::resolve_library_root(code);
        EXPECT_EQ(root, c.expected) << c.library_root << " | " << c.data_dir;
        EXPECT_TRUE(fs::is_directory(root));
    }
    ::setenv("QUENFOLD_DTW_ROOT", "", 1);  // set but empty counts as unset
    ::setenv("QUENFOLD_DATA_DIR", (base_ / "d2").c_str(), 1);
    EXPECT_EQ(app::resolve_library_root(code), base_ / "d2" / "Songs");
}

}  // namespace
