// Replays every seed input and every input that once made a fuzz target fail (fuzz/regressions,
// minimised by libFuzzer) through the target's body, in the ordinary build: each must now pass
// without a crash, a sanitizer report under --sanitize, or an exception other than the typed
// input errors the parsers promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/fuzz_lib/fuzz_targets.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(std::string_view target) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(QUENFOLD_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzReplay : public ::testing::TestWithParam<fuzz_targets::NamedTarget> {};

TEST_P(FuzzReplay, EverySeedAndPastCrashPasses) {
    const std::vector<fs::path> files = inputs_of(GetParam().name);
    EXPECT_FALSE(files.empty()) << "no seed corpus for " << GetParam().name;
    for (const fs::path& file : files) {
        const std::string bytes = bytes_of(file);
        EXPECT_NO_THROW(
            GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz_targets::ALL),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
