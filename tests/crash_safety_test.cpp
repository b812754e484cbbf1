// A backend killed (SIGKILL) at random moments while it saves anchors or rewrites a score leaves
// every file whole, the old version or the new one, and the song loads and saves afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "platform/json_text.h"
#include "server/gp_unroll.h"
#include "tests/backend_child.h"
#include "tests/studio_songs.h"
#include "tools/testkit/gpif_builder.h"
#include "tools/testkit/test_folders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::read_file;

// Number of kill rounds in each test; every round starts a fresh backend on the same folder.
constexpr int ROUNDS = 16;

// Initialised at static-initialisation time so the cleanup for the quenfold_crash temporary
// folders is registered before any test creates one. The bool exists only to make that call.
const bool cleanup_registered = (testkit::remove_temp_dirs_at_exit("quenfold_crash"), true);

// A 2 s connect timeout and a 20 s read timeout: a killed backend makes requests fail instead of
// hang, while a slow save still has time to answer.
httplib::Client client_of(const BackendChild& backend) {
    httplib::Client client("127.0.0.1", backend.port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(20, 0);
    return client;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The anchors file the backend writes for one anchor on bar 1.
std::string anchors_text(double time_s) {
    // The test compares whole file texts against these strings, so this text must match the
    // backend's output byte for byte, including how float_repr formats the time.
    return R"({"mode": "hybrid", "offset_s": 0.0, "anchors": [[1, )" +
           platform::float_repr(time_s) + "]]}";
}

std::string save_body(const fs::path& song, double time_s) {
    return json{{"song_dir", song.string()}, {"mode", "hybrid"}, {"anchors", {{1, time_s}}}}.dump();
}

// A complete training-rows file: CRLF lines, all with the header's number of fields.
void expect_whole_rows(const std::string& text, std::size_t expected_lines) {
    ASSERT_FALSE(text.empty());
    // A rows file cut short during writing would usually not end in CRLF. This check also
    // guarantees that the split below drops no trailing text.
    ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(lines.size(), expected_lines);
    // Fields are counted as commas, so every line must have as many commas as the header line.
    const auto fields = [](const std::string& line) {
        return std::count(line.begin(), line.end(), ',');
    };
    for (const std::string& line : lines)
        EXPECT_EQ(fields(line), fields(lines.front())) << line;
}

TEST(CrashSafety, KilledDuringSavesLeavesEachFileOldOrNew) {
    const fs::path base = testkit::temp_dir("quenfold_crash");
    const fs::path song = base / "data" / "Songs" / "song";
    fs::create_directories(song.parent_path());
    fs::copy(test_songs::studio_song("steady", 16), song, fs::copy_options::recursive);
    // The backend runs from its own working directory, apart from the data folder.
    fs::create_directories(base / "cwd");

    const auto load = [&](const BackendChild& backend) {
        return client_of(backend).Post("/align", json{{"song_dir", song.string()}}.dump(),
                                       "application/json");
    };
    // Whole saves first: the training rows every later save must match in shape, and how long
    // one save takes once the song is loaded (the kills fall among a few saves).
    std::size_t row_lines = 0;
    // Duration of one save with the song already loaded, in microseconds. The random delay before
    // each kill is drawn relative to it.
    int save_us = 0;
    {
        BackendChild backend(base / "data", base / "cwd");
        ASSERT_GT(backend.port, 0) << backend.process.output();
        ASSERT_TRUE(load(backend));
        const auto start = std::chrono::steady_clock::now();
        auto res =
            client_of(backend).Post("/save-anchors", save_body(song, 2.0), "application/json");
        save_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count());
        ASSERT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
        const std::string rows = read_file(song / "bar_training_data.csv");
        // Line count of the rows file after one whole save; the file must keep this count after
        // every kill.
        row_lines = static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n'));
    }

    // Every anchors text that may legitimately be on disk: the first save's text and each text the
    // saver thread sends.
    std::set<std::string> saved = {anchors_text(2.0)};
    // A fixed seed repeats the same kill delays on every run.
    std::mt19937 random(20261215);
    int answered = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        BackendChild backend(base / "data", base / "cwd");
        ASSERT_GT(backend.port, 0) << backend.process.output();
        ASSERT_TRUE(load(backend));
        std::atomic<bool> stop = false;
        std::thread saver([&, round] {
            httplib::Client client = client_of(backend);
            for (int i = 0; !stop; ++i) {
                // Gives each request of each round its own time, valid while i stays below 1000.
                // For example, round 2 and i 0 give 2.0 + 0.25 × 2001 = 502.25.
                const double time_s = 2.0 + 0.25 * (round * 1000 + i + 1);
                saved.insert(anchors_text(time_s));  // before sending: the kill may come anytime
                auto res =
                    client.Post("/save-anchors", save_body(song, time_s), "application/json");
                // A failed request means the backend is gone, so the thread stops without waiting
                // for stop.
                if (!res) break;
                ++answered;
            }
        });
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4 * save_us)(random)));
        backend.process.stop(SIGKILL);
        stop = true;
        saver.join();

        // The file must equal exactly one of the texts ever sent; a truncated file or a mix of two
        // texts matches none of them.
        EXPECT_EQ(saved.count(read_file(song / "anchors.json")), 1U)
            << read_file(song / "anchors.json");
        expect_whole_rows(read_file(song / "bar_training_data.csv"), row_lines);
    }
    EXPECT_GT(answered, 0);  // the kills did land among saves, not all before the first
    std::cout << "[crash] one save " << save_us << " us; " << answered << " saves answered in "
              << ROUNDS << " rounds\n";

    // The song loads and saves again, and that save clears what the killed ones left behind.
    BackendChild backend(base / "data", base / "cwd");
    ASSERT_GT(backend.port, 0) << backend.process.output();
    httplib::Client client = client_of(backend);
    auto aligned =
        client.Post("/align", json{{"song_dir", song.string()}}.dump(), "application/json");
    ASSERT_TRUE(aligned);
    EXPECT_EQ(aligned->status, 200) << aligned->body;
    auto res = client.Post("/save-anchors", save_body(song, 3.0), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    // The fresh save must leave no name containing .tmp in the song folder, including any left by
    // the killed saves.
    for (const std::string& name : names_in(song))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A long score with repeats, so the rewrite takes long enough to be killed inside.
testkit::Score long_repeated_score() {
    // In every group of 8 bars, bars 0 to 3 are marked as repeated twice. 400 is a multiple of 8,
    // so i + 3 stays in range.
    testkit::Score score = testkit::drum_score(400);
    for (std::size_t i = 0; i < score.master_bars.size(); i += 8) {
        score.master_bars[i].repeat_start = true;
        score.master_bars[i + 3].repeat_end_count = 2;
    }
    return score;
}

TEST(CrashSafety, KilledDuringAnUnrollLeavesTheScoreAndAnchorsConsistent) {
    const fs::path base = testkit::temp_dir("quenfold_crash");
    const fs::path song = base / "data" / "Songs" / "song";
    const fs::path gp = song / "song.gp";
    const fs::path orig = song / "song.gp.orig";
    testkit::write_gp(long_repeated_score(), gp);
    const std::string rolled = read_file(gp);
    // The anchors must survive any kill: they stay beside the rolled score or move unchanged to
    // anchors.pre-unroll.json.
    const std::string anchors = R"({"anchors": [[5, 10.0]]})";

    const fs::path reference = base / "reference.gp";
    fs::copy_file(gp, reference);
    // Unrolls a copy directly to get the exact bytes the served, unrolled score must have.
    ASSERT_TRUE(gp_unroll::unroll_file(reference));
    const std::string unrolled = read_file(reference);
    fs::create_directories(base / "cwd");

    // How long one whole request with its rewrite takes here: the kills fall anywhere inside.
    const auto request_gp = [&](const BackendChild& backend) {
        return client_of(backend).Get("/file/gp", httplib::Params{{"song_dir", song.string()}},
                                      httplib::Headers{});
    };
    // Length of one whole /file/gp request, including its rewrite, measured on a fresh song. It
    // bounds the random kill delay.
    int whole_us = 0;
    {
        BackendChild backend(base / "data", base / "cwd");
        ASSERT_GT(backend.port, 0) << backend.process.output();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(request_gp(backend));
        whole_us = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
    }

    std::mt19937 random(1215);
    int rewritten = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts again from the rolled score and the original anchors, with no backup
        // or moved anchors left from the round before.
        fs::remove(gp);
        fs::remove(orig);
        fs::remove(song / "anchors.pre-unroll.json");
        test_songs::write_file(gp, rolled);
        test_songs::write_file(song / "anchors.json", anchors);
        {
            BackendChild backend(base / "data", base / "cwd");
            ASSERT_GT(backend.port, 0) << backend.process.output();
            std::thread reader([&] { request_gp(backend); });
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, whole_us)(random)));
            backend.process.stop(SIGKILL);
            reader.join();
        }

        const std::string now = read_file(gp);
        // The rewrite must be all or nothing on disk: either the original bytes or the complete
        // unrolled ones.
        ASSERT_TRUE(now == rolled || now == unrolled) << "score is neither version";
        // Whenever the backup exists it holds the rolled original, even if the kill came before
        // the score itself was replaced.
        if (fs::exists(orig)) {
            EXPECT_EQ(read_file(orig), rolled);
        }
        // An unrolled score requires both the backup and the anchors already moved away, since the
        // old anchors refer to the rolled bar numbers.
        if (now == unrolled) {
            ++rewritten;
            EXPECT_TRUE(fs::exists(orig));
            EXPECT_FALSE(fs::exists(song / "anchors.json")) << "old anchors beside the new score";
        }
        // The anchors sit in exactly one of the two places, and their content is unchanged
        // wherever they are.
        if (!fs::exists(song / "anchors.json")) {
            EXPECT_EQ(read_file(song / "anchors.pre-unroll.json"), anchors);
        } else {
            EXPECT_EQ(read_file(song / "anchors.json"), anchors);
        }

        // Started again, the backend finishes the job: the song's score is served unrolled.
        BackendChild backend(base / "data", base / "cwd");
        ASSERT_GT(backend.port, 0) << backend.process.output();
        auto res = request_gp(backend);
        ASSERT_TRUE(res) << httplib::to_string(res.error()) << backend.process.output();
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(res->body == unrolled) << "served score is not the unrolled one";
        EXPECT_EQ(read_file(orig), rolled);
        EXPECT_EQ(read_file(song / "anchors.pre-unroll.json"), anchors);
        EXPECT_FALSE(fs::exists(song / "anchors.json"));
    }
    // Reports how many kills came after the rewrite. The count varies with timing and is printed
    // rather than checked.
    std::cout << "[crash] whole request " << whole_us << " us; " << rewritten << " of " << ROUNDS
              << " kills came after the rewrite\n";
}

}  // namespace
