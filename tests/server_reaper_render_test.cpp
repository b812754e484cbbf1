// The REAPER routes that fit a song first, over HTTP against the protocol double: the tempo map
// pushed by "/reaper/export-tempo" is the one "/reaper/tempo-status" then finds in REAPER;
// "/reaper/render" pushes the same tempo map as the MIDI file it renders (last bar included) into
// the chosen track; "/reaper/init-stem" loads a stem into its track; refusals reach no REAPER.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "mido_reader.h"
#include "platform/file_search.h"
#include "server/alignment.h"
#include "studio_songs.h"
#include "tools/testkit/fake_reaper.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;

class ReaperSongTest : public test_songs::BackendTest {
  protected:
    void SetUp() override {
        fake_ = std::make_unique<testkit::FakeReaper>();
        ::setenv("QUENFOLD_REAPER_PORT", std::to_string(fake_->port()).c_str(), 1);
        ::setenv("QUENFOLD_REAPER_POLL_PORT", std::to_string(fake_->poll_port()).c_str(), 1);
        ::setenv("QUENFOLD_REAPER_TIMEOUT", "2", 1);
        BackendTest::SetUp();
        ::unsetenv("QUENFOLD_REAPER_PORT");
        ::unsetenv("QUENFOLD_REAPER_POLL_PORT");
        ::unsetenv("QUENFOLD_REAPER_TIMEOUT");
    }
    void TearDown() override {
        BackendTest::TearDown();
        fake_.reset();
    }

    void front_tagged(const std::string& tag, std::vector<testkit::FakeTrack> tracks = {}) {
        testkit::FakeProject p;
        p.tag = tag;
        p.tracks = std::move(tracks);
        fake_->set_project(p);
    }

    // The TEMPO_MARK lines received, as (ms, thousandths of a bpm, num, den).
    std::vector<std::array<long long, 4>> pushed_marks() const {
        std::vector<std::array<long long, 4>> marks;
        for (const std::string& line : fake_->received()) {
            std::array<long long, 4> m{};
            if (std::sscanf(line.c_str(), "TEMPO_MARK %lld %lld %lld %lld", &m[0], &m[1], &m[2],
                            &m[3]) == 4)
                marks.push_back(m);
        }
        return marks;
    }

    std::unique_ptr<testkit::FakeReaper> fake_;
};

// Right after the tempo export REAPER holds the song's map, also for a count-in before bar 0, a
// pickup bar and meter changes; a marker moved by the user in REAPER shows as a difference.
TEST_F(ReaperSongTest, ExportTempoThenTempoStatusMatches) {
    for (const std::string scenario : {"intro_short", "pickup", "meter_changes"}) {
        SCOPED_TRACE(scenario);
        const std::string song = add_song(scenario, 8, scenario);
        front_tagged(scenario);
        const json request = {{"song_dir", song}};
        Answer a = post("/reaper/export-tempo", request);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, (json{{"ok", true}}));
        const auto lines = fake_->received();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "TEMPO_CLEAR");
        const std::size_t marks = pushed_marks().size();
        EXPECT_GE(marks, 8u);
        EXPECT_EQ(lines.size(), marks + 1);  // no file, no track
        EXPECT_TRUE(fake_->project().tracks.empty());

        a = post("/reaper/tempo-status", request);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, (json{{"matches", true}, {"linked", true}, {"detail", nullptr}}));
        const std::string n = std::to_string(marks);
        EXPECT_EQ(console().back(), "[tempo-status] " + scenario + ": " +
                                        std::to_string(fake_->project().markers.size()) +
                                        " marcadores en Reaper, " + n + " esperados -- coinciden");

        testkit::FakeProject moved = fake_->project();
        moved.markers[moved.markers.size() - 3].time_s += 0.1;
        fake_->set_project(moved);
        a = post("/reaper/tempo-status", request);
        EXPECT_EQ(a.body["matches"], false);
        EXPECT_EQ(a.body["linked"], true);
        EXPECT_EQ(a.body["detail"].get<std::string>().rfind("marcador ", 0), 0u) << a.body;
        EXPECT_NE(console().back().find(" esperados -- NO coinciden: marcador "), std::string::npos)
            << console().back();
        fake_->clear_received();
    }
}

// The rendered file and the pushed map carry the same tempo for every bar, the last one
// included (an anchor at the end of the song makes the last bar longer than the one before it).
TEST_F(ReaperSongTest, RenderPushesTheFilesTempoMapAndRendersIntoTheTrack) {
    const std::string song = add_song("intro_short", 8);
    const json truth = ground_truth(song)["bar_starts"];
    const json anchors = {{1, truth[1]}, {8, truth[8].get<double>() + 0.3}};
    front_tagged("song");
    Answer a = post("/reaper/render", {{"song_dir", song}, {"anchors", anchors}});
    ASSERT_EQ(a.status, 200) << a.body;
    const fs::path midi = a.body["path"].get<std::string>();
    EXPECT_EQ(a.body["rendered"], true);
    EXPECT_TRUE(fs::is_regular_file(midi));

    const auto lines = fake_->received();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "TEMPO_CLEAR");
    EXPECT_EQ(lines[lines.size() - 2], "RENDER_TRACK_SELECT Bateria");
    EXPECT_EQ(lines.back().rfind("RENDER ", 0), 0u);
    EXPECT_EQ(lines.back().substr(lines.back().find(' ', 7) + 1), fs::absolute(midi).string());
    const auto track = fake_->project().tracks.at(0);
    EXPECT_EQ(track.name, "Bateria");
    ASSERT_EQ(track.items.size(), 1u);
    EXPECT_EQ(track.items[0].source, fs::absolute(midi).string());

    const json dump = mido_reader::read(midi);
    ASSERT_FALSE(dump.is_null());
    std::vector<double> file_bpms;
    for (const json& event : dump["tracks"][0])
        if (event["type"] == "set_tempo") file_bpms.push_back(6e7 / event["tempo"].get<double>());
    const auto marks = pushed_marks();
    ASSERT_EQ(file_bpms.size(), marks.size());  // lead-in and one per bar in both
    for (std::size_t i = 0; i < marks.size(); ++i)
        EXPECT_NEAR(file_bpms[i], static_cast<double>(marks[i][1]) / 1000.0, 0.002) << "mark " << i;
    const double last = static_cast<double>(marks.back()[1]),
                 before = static_cast<double>(marks[marks.size() - 2][1]);
    EXPECT_GT(std::abs(last - before) / 1000.0, 1.0);  // the anchor did make the last bar differ
    // The item lasts until the end of the last bar, where the anchor pulled it.
    EXPECT_NEAR(static_cast<double>(std::stoll(lines.back().substr(7))),
                truth[8].get<double>() * 1000.0 + 300.0, 20.0);

    // A track chosen by index ignores the name; a name is used with its spaces trimmed.
    front_tagged("song", {{"a", {}, false}, {"b", {}, false}, {"c", {}, false}, {"d", {}, false}});
    fake_->clear_received();
    a = post("/reaper/render",
             {{"song_dir", song}, {"reaper_track_index", 3}, {"reaper_track_name", "x"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(fake_->received()[fake_->received().size() - 2], "RENDER_TRACK_SELECT_IDX 3");
    fake_->clear_received();
    a = post("/reaper/render", {{"song_dir", song}, {"reaper_track_name", "  Drums MIDI  "}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(fake_->received()[fake_->received().size() - 2], "RENDER_TRACK_SELECT Drums MIDI");

    // A bridge failure after the export answers 502 and leaves the file written.
    fs::remove(midi);
    fake_->faults().err["RENDER"] = "no se pudo renderizar";
    a = post("/reaper/render", {{"song_dir", song}});
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, (json{{"detail", "no se pudo renderizar"}}));
    EXPECT_TRUE(fs::is_regular_file(midi));
}

TEST_F(ReaperSongTest, InitStemLoadsEachStemIntoItsTrackOnce) {
    const std::string song = add_song("steady", 4);
    const auto stem_file = [&](const std::string& stem) {
        return fs::absolute(*platform::search_first(song, platform::stem_pattern(stem))).string();
    };
    Answer a = post("/reaper/init-stem", {{"song_dir", song}, {"stem", "bass"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, (json{{"ok", true}}));
    EXPECT_EQ(fake_->received(), (std::vector<std::string>{"INIT_STEM_TRACK_SELECT Bajo (grabado)",
                                                           "INIT_STEM " + stem_file("bass")}));
    // Loading it again replaces the content instead of adding a copy.
    EXPECT_EQ(post("/reaper/init-stem", {{"song_dir", song}, {"stem", "bass"}}).status, 200);
    auto tracks = fake_->project().tracks;
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].items.size(), 1u);
    EXPECT_EQ(tracks[0].items[0].source, stem_file("bass"));

    fake_->clear_received();
    EXPECT_EQ(post("/reaper/init-stem",
                   {{"song_dir", song}, {"stem", "drums"}, {"reaper_track_name", "Mi batería"}})
                  .status,
              200);
    EXPECT_EQ(post("/reaper/init-stem",
                   {{"song_dir", song}, {"stem", "vocals"}, {"reaper_track_index", 0}})
                  .status,
              200);
    EXPECT_EQ(fake_->received(), (std::vector<std::string>{
                                     "INIT_STEM_TRACK_SELECT Mi batería",
                                     "INIT_STEM " + stem_file("drums"),
                                     "INIT_STEM_TRACK_SELECT_IDX 0",
                                     "INIT_STEM " + stem_file("vocals"),
                                 }));
}

TEST_F(ReaperSongTest, RefusalsReachNoReaper) {
    const std::string song = add_song("steady", 4);
    fs::remove(*platform::search_first(song, platform::stem_pattern("other")));
    fake_->clear_received();
    struct Case {
        std::string route;
        json body;
        int status;
        std::string detail;  // empty: not checked
    };
    const std::string outside = (root_ / ".." / "song").string();
    const std::vector<Case> cases = {
        {"/reaper/init-stem",
         {{"song_dir", song}, {"stem", "piano"}},
         400,
         "stem must be one of drums/bass/other/vocals, got 'piano'"},
        {"/reaper/init-stem",
         {{"song_dir", song}, {"stem", "other"}},
         404,
         "no other stem found under " + song},
        {"/reaper/init-stem", {{"song_dir", outside}, {"stem", "bass"}}, 404, ""},
        {"/reaper/init-stem", {{"song_dir", "/tmp"}, {"stem", "bass"}}, 404, ""},
        {"/reaper/render", {{"song_dir", song}, {"mode", "dp"}, {"anchors", {{1, 2.0}}}}, 400, ""},
        {"/reaper/render", {{"song_dir", outside}}, 404, ""},
        {"/reaper/export-tempo", {{"song_dir", outside}}, 404, ""},
        {"/reaper/export-tempo", {{"song_dir", song}, {"mode", "nope"}}, 400, ""},
        {"/reaper/tempo-status", {{"song_dir", outside}}, 404, ""},
        {"/reaper/render", {{"stem", "bass"}}, 422, ""},
    };
    for (const Case& c : cases) {
        const Answer a = post(c.route, c.body);
        EXPECT_EQ(a.status, c.status) << c.route << " " << c.body << " " << a.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(a.body, (json{{"detail", c.detail}})) << c.route;
        }
    }
    EXPECT_TRUE(fake_->received().empty());

    // REAPER closed: the fit and the file are done, then 503.
    fake_.reset();
    const Answer a = post("/reaper/export-tempo", {{"song_dir", song}});
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(post("/reaper/init-stem", {{"song_dir", song}, {"stem", "bass"}}).status, 503);
}

}  // namespace
