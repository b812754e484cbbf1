#include "platform/json_text.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(JsonText, FloatReprMatchesConventionalWriter) {
    // The boundary pairs: 1e15 stays positional but 1e16 does not, and 0.0001 stays positional but
    // 1e-05 does not. -0.0 keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},          {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
        {0.0001, "0.0001"},    {1e-05, "1e-05"},
        {-0.0, "-0.0"},        {123.456, "123.456"},
        {-2.5e-7, "-2.5e-07"}, {1.5e300, "1.5e+300"},
        {100.0, "100.0"},
    };
    for (auto [x, want] : cases)
        EXPECT_EQ(platform::float_repr(x), want) << x;
}

TEST(JsonText, DefaultLayoutSpacesAndEscapes) {
    json v = json::object();
    v["a"] = 1;
    v["b"] = json::array({2, 3.5});
    v["s"] = "caf\xc3\xa9 \"q\" \xf0\x9f\x98\x80\x7f/";
    EXPECT_EQ(platform::dump_default(v),
              R"({"a": 1, "b": [2, 3.5], "s": "caf\u00e9 \"q\" \ud83d\ude00\u007f/"})");
    EXPECT_EQ(platform::dump_default(json::array()), "[]");
    EXPECT_EQ(platform::dump_default(json::object()), "{}");
}

TEST(JsonText, NonFiniteNumbersAreRefusedWherever) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinity and NaN raise domain_error at the top level and nested inside arrays or objects,
    // while the largest finite magnitudes still print.
    for (const json& v : {json(inf), json::array({1.0, -inf}), json{{"tempo_bpm", {120.0, nan}}}}) {
        EXPECT_THROW(platform::dump_default(v), std::domain_error) << v.dump();
    }
    EXPECT_EQ(platform::dump_default(json{{"x", 1e308}}), R"({"x": 1e+308})");
}

TEST(JsonText, AtomicWriteReplacesWholeFile) {
    auto dir = std::filesystem::temp_directory_path() / "qf_atomic_test";
    std::filesystem::create_directories(dir);
    auto path = dir / "state.json";
    platform::write_file_atomic(path, "old");
    platform::write_file_atomic(path, "{\"new\": true}");
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(text, "{\"new\": true}");
    // Counts entries other than the target, so a temporary file left behind by either write would
    // fail the test.
    int others = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
        others += e.path() != path;
    EXPECT_EQ(others, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
