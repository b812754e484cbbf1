// The full-mix modes through "/align" and "/refit": every mode answers on a studio song, features
// are built once per song and features key and shared by the modes that share it, the offset moves
// the answer as a whole, the three refusals, and songs without a drum stem.
#include <cmath>
#include <cstdio>

#include "server/alignment.h"
#include "tests/studio_songs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;

// Drives the alignment backend through "/align" and "/refit" on an eight-bar "steady" song added
// by the BackendTest fixture, and compares the returned bar_times with the song's ground_truth
// bar_starts. Every call goes through post(), which gives back a status and a JSON body. The
// feature-cache test reads state_->cache.feature_builds after each step, so the order of its calls
// decides the expected counts. The last two tests delete files from the song folder to provoke the
// 400 and 404 answers and the drum-less path.
class FullmixTest : public test_songs::BackendTest {
  protected:
    // Gives the largest absolute difference over the indices of want, so got needs at least as
    // many entries and an empty want gives 0.0; for example got [1.0, 2.1] against want [1.0, 2.0]
    // gives about 0.1.
    static double max_error(const json& got, const json& want) {
        double worst = 0.0;
        for (std::size_t i = 0; i < want.size(); ++i)
            worst = std::max(worst, std::abs(got[i].get<double>() - want[i].get<double>()));
        return worst;
    }
};

TEST_F(FullmixTest, EveryFullmixModeAlignsAStudioSong) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song)["bar_starts"];
    // The modes snapped to drum onsets land on the bars; the bare warps of an 8-bar song whose
    // beats sound alike may slip, but by less than a bar.
    struct Case {
        const char* mode;
        double tolerance_s;
    };
    // One bar's length, taken from the first two true starts, is the loose tolerance for the
    // unsnapped modes; refined and viterbi must land within 30 ms instead.
    const double bar_s = truth[1].get<double>() - truth[0].get<double>();
    for (const Case c : {Case{"fullmix_chroma", bar_s}, Case{"fullmix_activity", bar_s},
                         Case{"fullmix_combined", bar_s}, Case{"midi_chroma", bar_s},
                         Case{"midi_chroma_activity", bar_s}, Case{"midi_chroma_refined", 0.03},
                         Case{"midi_chroma_viterbi", 0.03}}) {
        const char* mode = c.mode;
        SCOPED_TRACE(mode);
        const Answer a = post("/align", {{"song_dir", song}, {"mode", mode}});
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body["n_bars"], 8);
        EXPECT_EQ(a.body["mode"], mode);
        // Eight bars give nine times: each bar's start plus the end of the last bar.
        ASSERT_EQ(a.body["bar_times"].size(), 9u);
        // The end of the last bar follows the recording's end in the warps; bar starts are
        // what the page shows.
        json starts = a.body["bar_times"];
        // Index 8 is dropped from both arrays, so only the eight bar starts are compared.
        starts.erase(8);
        json want = truth;
        want.erase(8);
        EXPECT_LT(max_error(starts, want), c.tolerance_s);
        // The printed error is only informational; the assertion above decides pass or fail.
        std::printf("[fullmix] %s: largest bar-start error %.1f ms\n", mode,
                    1000.0 * max_error(starts, want));
    }
}

TEST_F(FullmixTest, FeaturesAreBuiltOncePerFeaturesKey) {
    const std::string song = add_song("steady", 8);
    // One anchor, written as [bar, seconds], pins bar 2 at 4.0 s.
    const json anchors = json::array({json::array({2, 4.0})});
    auto refit = [&](const char* mode) {
        return post("/refit", {{"song_dir", song}, {"mode", mode}, {"anchors", anchors}});
    };
    ASSERT_EQ(refit("midi_chroma_refined").status, 200);
    ASSERT_EQ(refit("midi_chroma_viterbi").status, 200);
    ASSERT_EQ(refit("midi_chroma_refined").status, 200);
    // Refined and viterbi share one features key, so three refits across the two modes cause a
    // single build.
    EXPECT_EQ(state_->cache.feature_builds, 1);
    ASSERT_EQ(refit("midi_chroma_activity").status, 200);
    ASSERT_EQ(refit("midi_chroma").status, 200);
    // Going from 1 to 3 means the activity and plain-chroma refits did not reuse the first build
    // and added two more between them.
    EXPECT_EQ(state_->cache.feature_builds, 3);
    // Whole-song answers are kept per mode.
    ASSERT_EQ(post("/align", {{"song_dir", song}, {"mode", "fullmix_chroma"}}).status, 200);
    ASSERT_EQ(post("/align", {{"song_dir", song}, {"mode", "fullmix_chroma"}}).status, 200);
    // 3 + 1: the first fullmix_chroma align builds once and the identical repeat builds nothing.
    EXPECT_EQ(state_->cache.feature_builds, 4);
}

TEST_F(FullmixTest, TheOffsetMovesTheWholeAnswerAnchoredBarsIncluded) {
    const std::string song = add_song("steady", 8);
    // Pins bar 3 at 6.5 s so the shift can be checked on an anchored bar.
    const json anchors = json::array({json::array({3, 6.5})});
    for (const char* mode : {"midi_chroma_refined", "midi_chroma_viterbi"}) {
        SCOPED_TRACE(mode);
        const Answer plain =
            post("/refit", {{"song_dir", song}, {"mode", mode}, {"anchors", anchors}});
        const Answer moved =
            post("/refit",
                 {{"song_dir", song}, {"mode", mode}, {"anchors", anchors}, {"offset_s", 0.25}});
        ASSERT_EQ(plain.status, 200) << plain.body;
        ASSERT_EQ(moved.status, 200) << moved.body;
        // Without an offset the anchored bar comes back exactly at its anchor time.
        EXPECT_EQ(plain.body["bar_times"][3], 6.5);
        // All nine entries move by exactly 0.25 s, bar 3 included (6.5 becomes 6.75);
        // EXPECT_DOUBLE_EQ allows only a few units of rounding.
        for (std::size_t b = 0; b < 9; ++b) {
            EXPECT_DOUBLE_EQ(moved.body["bar_times"][b].get<double>(),
                             plain.body["bar_times"][b].get<double>() + 0.25);
        }
    }
}

TEST_F(FullmixTest, RefusalsNameTheModeAndTheMissingFile) {
    const std::string song = add_song("steady", 8);
    // fullmix_chroma takes no anchors, so any anchor list gets 400 and a detail naming the modes
    // that do take them.
    const Answer anchored = post("/refit", {{"song_dir", song},
                                            {"mode", "fullmix_chroma"},
                                            {"anchors", json::array({json::array({1, 2.0})})}});
    EXPECT_EQ(anchored.status, 400);
    EXPECT_EQ(anchored.body["detail"],
              "fullmix_chroma mode has no anchor mechanism yet; use hybrid, smooth, or rigid");
    // Bar 9 lies past an eight-bar song and -1.0 s lies before its start; each is refused with
    // 400.
    for (const json& bad :
         {json::array({json::array({9, 2.0})}), json::array({json::array({2, -1.0})})}) {
        const Answer a =
            post("/refit", {{"song_dir", song}, {"mode", "midi_chroma_refined"}, {"anchors", bad}});
        EXPECT_EQ(a.status, 400) << a.body;
    }
    // Two anchors on neighbouring bars only 0.03 s apart are refused as well.
    const Answer close =
        post("/refit", {{"song_dir", song},
                        {"mode", "midi_chroma_viterbi"},
                        {"anchors", json::array({json::array({2, 4.0}), json::array({3, 4.03})})}});
    EXPECT_EQ(close.status, 400) << close.body;

    // Removing every file whose parent folder is "Audio Track" leaves the second song without its
    // full mix.
    const std::string other = add_song("steady", 8, "other");
    for (const auto& entry : fs::recursive_directory_iterator(other)) {
        if (entry.path().parent_path().filename() == "Audio Track") fs::remove(entry.path());
    }
    const Answer missing = post("/align", {{"song_dir", other}, {"mode", "midi_chroma_refined"}});
    EXPECT_EQ(missing.status, 404) << missing.body;
    // rfind with position 0 acts as a starts-with check, so the text after " -- " is not pinned
    // down.
    EXPECT_EQ(missing.body["detail"].get<std::string>().rfind(
                  "midi_chroma_refined mode needs the song's full, unseparated mix (Audio "
                  "Track/*.wav) -- ",
                  0),
              0u)
        << missing.body;
}

TEST_F(FullmixTest, ASongWithoutDrumStemsAlignsInTheFullmixModes) {
    const std::string song = add_song("steady", 8);
    const json truth = ground_truth(song)["bar_starts"];
    // With Stems and every drum_components folder gone there is no drum stem: hybrid answers 404,
    // while the full-mix modes must still align.
    fs::remove_all(fs::path(song) / "Stems");
    for (const auto& entry : fs::recursive_directory_iterator(song)) {
        if (entry.path().filename() == "drum_components") fs::remove_all(entry.path());
    }
    EXPECT_EQ(post("/align", {{"song_dir", song}, {"mode", "hybrid"}}).status, 404);
    for (const char* mode : {"midi_chroma_refined", "midi_chroma_viterbi", "midi_chroma"}) {
        SCOPED_TRACE(mode);
        const Answer a = post("/align", {{"song_dir", song}, {"mode", mode}});
        ASSERT_EQ(a.status, 200) << a.body;
        // Only bar 4 is checked, and it must come within 0.25 s of the truth.
        const double error =
            std::abs(a.body["bar_times"][4].get<double>() - truth[4].get<double>());
        EXPECT_LT(error, 0.25);
        std::printf("[fullmix] %s without drum stems: bar 4 off by %.1f ms\n", mode, 1000 * error);
    }
}

}  // namespace
