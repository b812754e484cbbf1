// Per-test temporary folders for GoogleTest programs: one folder per test, named after the
// program's prefix, its process id and the test, removed when the program's tests are done.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace testkit {

// Registers the clean-up of every folder made by temp_dir(prefix) in this process.
inline void remove_temp_dirs_at_exit(const std::string& prefix) {
    struct Cleanup : ::testing::Environment {
        std::string stem;
        explicit Cleanup(std::string s) : stem(std::move(s)) {}
        void TearDown() override {
            namespace fs = std::filesystem;
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec))
                if (entry.path().filename().string().rfind(stem, 0) == 0)
                    fs::remove_all(entry.path(), ec);
        }
    };
    ::testing::AddGlobalTestEnvironment(
        new Cleanup(prefix + "_" + std::to_string(::getpid()) + "_"));
}

// A fresh, empty folder for the running test.
inline std::filesystem::path temp_dir(const std::string& prefix) {
    namespace fs = std::filesystem;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() /
                   (prefix + "_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace testkit
