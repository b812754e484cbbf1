// The built-in page's side of the backend: waveform peaks (the kernel on signals with a known
// answer, the route on a studio song), the per-bar DP confidence and sections, and which page
// "/" serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "experiments/align_test.h"
#include "experiments/curve_align_song.h"
#include "platform/audio_io.h"
#include "platform/file_search.h"
#include "platform/waveform_peaks.h"
#include "server/page.h"
#include "tests/studio_songs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;

// Percent-encodes song paths for query strings, keeping letters, digits, - _ . and /. For example,
// a space becomes "%20". Unlike the library test's encoder, '~' is escaped here too.
std::string url_encode(const std::string& text) {
    std::string out;
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

TEST(WaveformPeaks, BlocksAndMergesOfARamp) {
    // 0, 1, ..., 9 in blocks of 3: [0..2] [3..5] [6..8] [9], descending inside each block too.
    std::vector<float> ramp;
    for (int i = 0; i < 10; ++i)
        ramp.push_back(static_cast<float>(i % 2 == 0 ? i : -i));
    const platform::WaveformPeaks fine = platform::compute_peaks(ramp, 100, 3);
    EXPECT_EQ(fine.n_samples, 10u);
    EXPECT_EQ(fine.min, (std::vector<float>{-1, -5, -7, -9}));
    EXPECT_EQ(fine.max, (std::vector<float>{2, 4, 8, -9}));

    struct Case {
        std::size_t points;
        std::vector<float> min, max;
    };
    // Merged pair i covers fine blocks i*4/points up to (i+1)*4/points, using integer division.
    // For 3 points the bounds are 0, 1, 2, 4, so the last pair is min(-7, -9) = -9 and max(8, -9)
    // = 8. Asking for 0 points gives empty arrays, and n_samples always stays 10.
    const std::vector<Case> cases = {
        {1, {-9}, {8}},
        {2, {-5, -9}, {4, 8}},         // blocks [0, 2) and [2, 4)
        {3, {-1, -5, -9}, {2, 4, 8}},  // [0, 1) [1, 2) [2, 4)
        {4, {-1, -5, -7, -9}, {2, 4, 8, -9}},
        {50, {-1, -5, -7, -9}, {2, 4, 8, -9}},  // never finer than the fine blocks
        {0, {}, {}},
    };
    for (const Case& c : cases) {
        const platform::WaveformPeaks merged = platform::merge_peaks(fine, c.points);
        EXPECT_EQ(merged.min, c.min) << c.points;
        EXPECT_EQ(merged.max, c.max) << c.points;
        EXPECT_EQ(merged.n_samples, 10u);
    }
    // An empty signal gives no blocks at all, not one empty block.
    EXPECT_TRUE(platform::compute_peaks({}, 100, 3).min.empty());
}

// 8000 Hz times 5 ms gives the expected block size of 40. 16000 samples make 400 blocks, so
// merging to 2 splits exactly at sample 8000, between the sine and the silence. read_peaks must
// give the same blocks as compute_peaks over the whole decoded signal.
TEST(WaveformPeaks, FileReadInBlocksGivesTheWholeSignalsPeaks) {
    // One second of a 0.5 sine, then one second of silence, at 8 kHz: 5 ms blocks of 40 samples.
    const fs::path file =
        fs::temp_directory_path() / ("peaks_" + std::to_string(::getpid()) + ".wav");
    std::vector<float> signal(16000, 0.0f);
    for (std::size_t i = 0; i < 8000; ++i)
        signal[i] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 8000.0));
    platform::write_wav(file, signal, 8000, platform::WavEncoding::pcm16);
    const platform::WaveformPeaks peaks = platform::read_peaks(file);
    const platform::MonoAudio audio = platform::read_audio_mono(file);
    fs::remove(file);

    EXPECT_EQ(peaks.block, 40u);
    EXPECT_EQ(peaks.n_samples, 16000u);
    const platform::WaveformPeaks whole = platform::compute_peaks(audio.samples, 8000, 40);
    EXPECT_EQ(peaks.min, whole.min);
    EXPECT_EQ(peaks.max, whole.max);
    const platform::WaveformPeaks halves = platform::merge_peaks(peaks, 2);
    EXPECT_NEAR(halves.max[0], 0.5, 1e-3);  // 200 Hz at 8 kHz samples the crest exactly
    EXPECT_NEAR(halves.min[0], -0.5, 1e-3);
    // The silent half is written as zeros and stays exactly 0 after pcm16 encoding, so no
    // tolerance is needed.
    EXPECT_EQ(halves.max[1], 0.0f);
    EXPECT_EQ(halves.min[1], 0.0f);
}

class PageRoutesTest : public test_songs::BackendTest {};

TEST_F(PageRoutesTest, PeaksOfTheRecordingAreReadOnceAndMergedToTheAskedResolution) {
    const std::string song = add_song("steady", 8);
    const fs::path mix = *platform::search_first(song, platform::PLAYBACK_AUDIO_PATTERN);
    const platform::MonoAudio audio = platform::read_audio_mono(mix);
    const auto [lo, hi] = std::minmax_element(audio.samples.begin(), audio.samples.end());

    // With points=1 the single pair must be the whole recording's minimum and maximum, and
    // duration_s must be the sample count divided by the rate.
    Answer whole = get("/peaks?song_dir=" + url_encode(song) + "&points=1");
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_DOUBLE_EQ(whole.body["duration_s"].get<double>(),
                     static_cast<double>(audio.samples.size()) / audio.sample_rate_hz);
    EXPECT_EQ(whole.body["sample_rate_hz"], audio.sample_rate_hz);
    EXPECT_NEAR(whole.body["min"][0].get<double>(), *lo, 0.5e-4);
    EXPECT_NEAR(whole.body["max"][0].get<double>(), *hi, 0.5e-4);

    // The peaks stored for the song after the first request must compare equal after a request
    // with a different points value. So each resolution is merged from the stored fine blocks, not
    // read from the file again.
    const auto cached = app::_get_song(*state_, song)->peaks;
    Answer fine = get("/peaks?song_dir=" + url_encode(song) + "&points=1500");
    ASSERT_EQ(fine.status, 200);
    EXPECT_EQ(app::_get_song(*state_, song)->peaks, cached);  // not read again
    EXPECT_EQ(fine.body["points"], 1500);
    ASSERT_EQ(fine.body["min"].size(), 1500u);
    ASSERT_EQ(fine.body["max"].size(), 1500u);
    // Pair i covers samples of its share of the recording: check a few against the samples.
    const std::size_t n_blocks = cached->min.size();
    for (std::size_t i : {0u, 700u, 1499u}) {
        // Pair i spans fine blocks i*n_blocks/1500 up to (i+1)*n_blocks/1500, converted to samples
        // by multiplying by block. The end is clamped to the sample count because the last block
        // can be shorter than block.
        const std::size_t first = i * n_blocks / 1500 * cached->block;
        const std::size_t last =
            std::min(audio.samples.size(), (i + 1) * n_blocks / 1500 * cached->block);
        const auto [a, b] = std::minmax_element(audio.samples.begin() + static_cast<long>(first),
                                                audio.samples.begin() + static_cast<long>(last));
        EXPECT_NEAR(fine.body["min"][i].get<double>(), *a, 0.5e-4) << i;
        EXPECT_NEAR(fine.body["max"][i].get<double>(), *b, 0.5e-4) << i;
    }
    // Zero, one above 100000 and a negative value all give 400, with a message that echoes the
    // points text as received.
    for (const std::string points : {"0", "100001", "-3"}) {
        Answer refused = get("/peaks?song_dir=" + url_encode(song) + "&points=" + points);
        EXPECT_EQ(refused.status, 400) << points;
        EXPECT_EQ(refused.body["detail"], "points must be from 1 to 100000, got " + points);
    }
    const fs::path damaged = fs::path(song) / "Audio Track" / "damaged.wav";
    fs::remove(mix);
    test_songs::write_file(damaged, "RIFF but no audio");
    // Forgetting the song drops its stored state, so the next request reads the folder again.
    // Without this, the earlier peaks would still answer.
    app::_forget_song(*state_, song);
    Answer unreadable = get("/peaks?song_dir=" + url_encode(song));
    EXPECT_EQ(unreadable.status, 422);
    EXPECT_EQ(unreadable.body["detail"],
              "the audio track under " + song + " is not readable as audio");
    fs::remove_all(fs::path(song) / "Audio Track");
    app::_forget_song(*state_, song);
    Answer missing = get("/peaks?song_dir=" + url_encode(song));
    // Once the Audio Track folder is gone, the answer changes from 422 (unreadable) to 404
    // (missing).
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["detail"], "no audio track found under " + song);
}

TEST_F(PageRoutesTest, BarInfoGivesTheDpConfidenceForTheOffsetAndTheSections) {
    const std::string song = add_song("steady", 8);
    const curve_align::SongPtr loaded = curve_align::load_song(song);
    // Bars whose expected confidence is not finite must come back as JSON null, since JSON has no
    // NaN or infinity. Finite values must match exactly.
    auto expect_confidence = [&](const json& answer, const curve_align::SongPtr& s) {
        const std::vector<double> want =
            curve_align::run_dp_baseline_with_confidence(*s).confidence;
        ASSERT_EQ(answer["confidence"].size(), want.size());
        ASSERT_EQ(want.size(), 8u);
        for (std::size_t b = 0; b < want.size(); ++b) {
            if (std::isfinite(want[b]))
                EXPECT_DOUBLE_EQ(answer["confidence"][b].get<double>(), want[b]) << b;
            else
                EXPECT_TRUE(answer["confidence"][b].is_null()) << b;
        }
    };
    Answer at_zero = get("/bar-info?song_dir=" + url_encode(song));
    ASSERT_EQ(at_zero.status, 200) << at_zero.body;
    EXPECT_EQ(at_zero.body["n_bars"], 8);
    expect_confidence(at_zero.body, loaded);
    json sections = json::array();
    for (const align_test::SectionMark& s : align_test::extract_sections(loaded->gp))
        sections.push_back({{"bar", s.bar}, {"name", s.name}});
    EXPECT_EQ(at_zero.body["sections"], sections);

    Answer shifted = get("/bar-info?song_dir=" + url_encode(song) + "&offset_s=0.05");
    ASSERT_EQ(shifted.status, 200);
    EXPECT_EQ(shifted.body["offset_s"], 0.05);
    // The shifted answer must equal the DP confidence on onsets moved by 0.05 s. loads staying at
    // 1 shows the shifted request reused the already loaded song.
    expect_confidence(shifted.body, curve_align::shift_onsets(loaded, 0.05));
    EXPECT_EQ(state_->cache.loads, 1);
    // 1e999 is beyond the double range, so this offset is answered with 422.
    EXPECT_EQ(get("/bar-info?song_dir=" + url_encode(song) + "&offset_s=1e999").status, 422);
}

class PageServingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("quenfold_page_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        test_songs::write_file(base_ / "own" / "index.html", "own page");
        test_songs::write_file(base_ / "own" / "app.js", "own();");
        test_songs::write_file(base_ / "given" / "index.html", "given page");
        fs::create_directories(base_ / "Songs");
    }
    void TearDown() override { fs::remove_all(base_); }

    testkit::ScopedServer server(const fs::path& frontend, const fs::path& own) {
        app::AppConfig config;
        config.library_root = base_ / "Songs";
        config.frontend_dir = frontend;
        config.own_page_dir = own;
        config.log = [](const std::string&) {};
        return testkit::ScopedServer(app::build_server(config));
    }
    fs::path base_;
};

// The own page is served only when no frontend is given; a given frontend replaces it completely,
// so own's app.js answers 404. Unlike a missing frontend_dir, a missing own page folder does not
// stop build_server; "/" is simply 404. /songs answers 200 in every case.
TEST_F(PageServingTest, OwnPageOnlyWithoutAGivenFrontend) {
    struct Case {
        std::string frontend, own;
        int status;
        std::string home, script_status;
    };
    const std::vector<Case> cases = {
        {"", "own", 200, "own page", "200"},
        {"given", "own", 200, "given page", "404"},  // a given frontend is served alone
        {"", "missing", 404, "", "404"},             // no page at all: "/" is not found
        {"", "", 404, "", "404"},
    };
    for (const Case& c : cases) {
        // Labels each failure with its frontend|own pair, since all cases share one loop.
        SCOPED_TRACE(c.frontend + "|" + c.own);
        testkit::ScopedServer s = server(c.frontend.empty() ? fs::path() : base_ / c.frontend,
                                         c.own.empty() ? fs::path() : base_ / c.own);
        auto client = s.client();
        auto home = client.Get("/");
        ASSERT_TRUE(home);
        EXPECT_EQ(home->status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(home->body, c.home);
        }
        EXPECT_EQ(std::to_string(client.Get("/app.js")->status), c.script_status);
        EXPECT_EQ(client.Get("/songs")->status, 200);
    }
}

}  // namespace
