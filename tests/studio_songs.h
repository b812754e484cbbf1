// Studio songs and a per-test backend for the HTTP tests of the alignment routes.
//
// A studio song is a pure function of its options, so each one is written once into the build
// tree and shared by every test program (ctest runs each test in its own process); a test copies
// it into its own library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/app.h"
#include "tools/studio_lib/studio.h"
#include "tools/testkit/scoped_server.h"

namespace test_songs {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder of a studio song, written on first use.
inline fs::path studio_song(const std::string& scenario, int bars, std::uint64_t seed = 3) {
    const std::string title = scenario + "-" + std::to_string(bars) + "-" + std::to_string(seed);
    const fs::path store = fs::path(QUENFOLD_BINARY_DIR) / "test_songs";
    const fs::path folder = store / title;
    if (fs::exists(folder)) return folder;
    const fs::path scratch = store / (".scratch-" + title + "-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    studio::Options options;
    options.scenario = scenario;
    options.bars = bars;
    options.seed = seed;
    options.title = title;
    options.threads = 1;
    studio::write_song(options, scratch);
    std::error_code ec;  // another test program may have stored the same files first
    fs::rename(scratch / title, folder, ec);
    fs::remove_all(scratch);
    return folder;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Answer {
    int status = 0;
    json body;
};

// A backend on its own library, with its console captured and its state at hand.
class BackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("quenfold_" +
                 std::string(
                     ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                 "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                 std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = base_ / "Songs";
        fs::create_directories(root_);
        app::AppConfig config;
        config.library_root = root_;
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> guard(log_lock_);
            log_.push_back(line);
        };
        state_ = app::make_app_state(config);
        server_ = std::make_unique<testkit::ScopedServer>(app::build_server(config, state_));
    }
    void TearDown() override {
        server_.reset();
        fs::remove_all(base_);
    }

    // A copy of a studio song in this test's library; answers its song_dir.
    std::string add_song(const std::string& scenario, int bars, const std::string& name = "song") {
        const fs::path folder = root_ / name;
        fs::copy(studio_song(scenario, bars), folder, fs::copy_options::recursive);
        return folder.string();
    }

    static json ground_truth(const std::string& song_dir) {
        return json::parse(read_file(fs::path(song_dir) / "ground_truth.json"));
    }

    Answer post(const std::string& path, const json& body) const {
        return post_text(path, body.dump());
    }

    // Posts a body as written (for numbers JSON values cannot hold, like 1e999).
    Answer post_text(const std::string& path, const std::string& body) const {
        auto client = server_->client();
        client.set_read_timeout(600, 0);
        auto res = client.Post(path, body, "application/json");
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    Answer get(const std::string& path) const {
        auto client = server_->client();
        client.set_read_timeout(600, 0);
        auto res = client.Get(path);
        if (!res) return {0, nullptr};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    std::vector<std::string> console() {
        std::lock_guard<std::mutex> guard(log_lock_);
        std::vector<std::string> lines;
        for (const std::string& line : log_)
            if (line.rfind("INFO:", 0) != 0) lines.push_back(line);
        return lines;
    }

    fs::path base_, root_;
    std::shared_ptr<app::AppState> state_;
    std::unique_ptr<testkit::ScopedServer> server_;
    std::mutex log_lock_;
    std::vector<std::string> log_;
};

}  // namespace test_songs
