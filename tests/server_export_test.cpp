// MIDI export over HTTP and the drum map: the name rule of exported files, the pickup bar, the
// "/export" route's answers and refusals, the drum map file and its routes, and, on studio
// songs, the written file read back by mido (every bar's first tick at its fitted time) and
// rendered through FluidSynth against the recording's kick component.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "experiments/align_test_onsets.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "server/drum_map.h"
#include "server/export.h"
#include "server/song_import.h"
#include "tests/mido_reader.h"
#include "tests/studio_songs.h"
#include "tools/testkit/gpif_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_songs::Answer;
using test_songs::read_file;
using test_songs::write_file;

// ---- File names ---------------------------------------------------------------------------------

TEST(SanitizeComponent, CleansNamesAsOnePathComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"  The  Band: Live ", "The Band Live"},
        {"Song...", "Song"},
        {"Intro / Outro", "Intro Outro"},
        {": Live", " Live"},             // the blank after a deleted character stays
        {"Lead\tGuitar", "LeadGuitar"},  // control characters are deleted
        {"Lead\xC2\xA0\xC2\xA0"
         "Guitar",
         "Lead Guitar"},  // two no-break spaces
        {"\xE3\x80\x80"
         "Bajo"
         "\xE2\x80\x83",
         "Bajo"},  // ideographic and em space at the ends
        {"a<b>c\"d|e?f*g\\h", "abcdefgh"},
        {"Take 2 . . .", "Take 2"},
        {"Canci\xC3\xB3"
         "n",
         "Canci\xC3\xB3"
         "n"},
        {"bad\xFF"
         " byte",
         "bad\xFF"
         " byte"},  // not UTF-8: kept as it is
    };
    for (const auto& [name, cleaned] : cases)
        EXPECT_EQ(song_import::sanitize_component(name), cleaned) << name;
    // Any name that cleans down to nothing is refused with this ValueError, including the empty
    // name and one made only of dots and blanks.
    for (const std::string name : {"?", "...", "", " \t ", "<>", ". ."}) {
        try {
            song_import::sanitize_component(name);
            ADD_FAILURE() << "'" << name << "' was accepted";
        } catch (const platform::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "nombre vacío luego de sanitizar");
        }
    }
}

// ---- Pickup bar -------------------------------------------------------------------------------

align_test::SongData bars_of(int n_bars, align_test::TimeSig sig = {4, 4}) {
    // Score data for n_bars bars in a single meter at 120 bpm, which is all the pickup functions
    // read here.
    align_test::SongData data;
    data.n_bars = n_bars;
    data.original_tempo = 120.0;
    data.time_sig.assign(static_cast<std::size_t>(n_bars), sig);
    return data;
}

TEST(PickupBar, ShortFirstBarKeepsBarOnesBeatLength) {
    // Beats of 0.5 s; bar 1 starts where `deficit` beats of a full bar 0 fall before time 0.
    struct Case {
        align_test::TimeSig sig;
        double x0, x1;
        int new_num;
        double trim_quarters, start;
        std::string line;
    };
    // Each case puts bar 1 at x1, so a full bar 0 would start one bar earlier. In the first case
    // that is 1.52 - 2.0 = -0.48 s, or 0.96 beats before the audio. The beats cut follow that
    // deficit rounded: 0.96 gives 1, and both 1.5 and 2.5 give 2. A deficit of 3.6 gives only 3,
    // so one beat always stays. The new bar 0 starts at x1 minus its shortened length, and a start
    // below zero, such as 0.75 - 1.0, becomes 0.0.
    const Case cases[] = {
        {{4, 4},
         0.02,
         1.52,
         3,
         1.0,
         0.02,
         "[export] compas 1 como anacrusa: 4/4 -> 3/4 (empezaria 0.96 tiempos antes del audio), "
         "arranca en 0.020s"},
        {{4, 4},
         0.0,
         1.25,
         2,
         2.0,
         0.25,
         "[export] compas 1 como anacrusa: 4/4 -> 2/4 (empezaria 1.50 tiempos antes del audio), "
         "arranca en 0.250s"},
        {{4, 4},
         0.0,
         0.75,
         2,
         2.0,
         0.0,
         "[export] compas 1 como anacrusa: 4/4 -> 2/4 (empezaria 2.50 tiempos antes del audio), "
         "arranca en 0.000s"},
        {{4, 4},
         0.0,
         0.2,
         1,
         3.0,
         0.0,
         "[export] compas 1 como anacrusa: 4/4 -> 1/4 (empezaria 3.60 tiempos antes del audio), "
         "arranca en 0.000s"},
        // 6/8 with eighths of 0.25 s (bar 1 lasts 1.5 s): two eighths cut, one quarter note.
        {{6, 8},
         0.0,
         1.0,
         4,
         1.0,
         0.0,
         "[export] compas 1 como anacrusa: 6/8 -> 4/8 (empezaria 2.00 tiempos antes del audio), "
         "arranca en 0.000s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const align_test::SongData data = bars_of(3, c.sig);
        // At 0.5 s per beat a 4/4 bar lasts 2.0 s, and in 6/8 eighths of 0.25 s make 1.5 s. Bars 2
        // and 3 follow bar 1 at that length.
        const double bar = c.sig == align_test::TimeSig{4, 4} ? 2.0 : 1.5;
        std::vector<double> x{c.x0, c.x1, c.x1 + bar, c.x1 + 2 * bar};
        // _bar0_pickup decides from the bar times whether bar 0 becomes a pickup. _pickup_bar
        // applies that decision: it moves x[0] in place, returns a score whose bar 0 meter is
        // shortened and trim counted in quarter notes, and reports one line through the callback.
        const auto pickup = app::_bar0_pickup(data, x);
        ASSERT_TRUE(pickup.has_value());
        std::vector<std::string> lines;
        const app::ExportScore score = app::_pickup_bar(
            data, x, *pickup, [&](const std::string& line) { lines.push_back(line); });
        EXPECT_EQ(score.data.time_sig[0], (align_test::TimeSig{c.new_num, c.sig.second}));
        EXPECT_EQ(score.data.time_sig[1], c.sig);
        EXPECT_DOUBLE_EQ(score.pickup_trim_quarters, c.trim_quarters);
        EXPECT_NEAR(x[0], c.start, 1e-12);
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(data.time_sig[0], c.sig);  // the score data handed in is left alone
    }
}

// ---- Studio songs over HTTP -------------------------------------------------------------------

fs::path score_of(const std::string& song_dir) {
    // Returns the first score file found under the song folder.
    return *platform::search_first(song_dir, platform::SCORE_PATTERN);
}

// These are the same options that test_songs::studio_song uses, so composing again rebuilds the
// song's own score. The title follows scenario-bars-seed, the stem that the refusals test expects
// in no_drums-4-3-AUTO-SYNCED.mid.
studio::Options studio_options(const std::string& scenario, int bars) {
    studio::Options o;
    o.scenario = scenario;
    o.bars = bars;
    o.seed = 3;  // as test_songs::studio_song
    o.title = scenario + "-" + std::to_string(bars) + "-3";
    o.threads = 1;
    return o;
}

// The MIDI dump's tempo map: seconds at a tick, from its set_tempo events.
struct TempoMap {
    int ticks_per_beat = 480;
    std::vector<std::pair<std::int64_t, double>> tempos;  // tick, seconds per tick

    // Seconds per tick are the tempo's microseconds per beat over 1e6 and over ticks per beat. For
    // example, 500000 at 480 ticks per beat gives 0.5 / 480 s.
    explicit TempoMap(const json& dump) : ticks_per_beat(dump["ticks_per_beat"].get<int>()) {
        for (const json& event : dump["tracks"][0])
            if (event["type"] == "set_tempo")
                tempos.emplace_back(event["tick"].get<std::int64_t>(),
                                    event["tempo"].get<double>() / 1e6 / ticks_per_beat);
    }
    // Adds up each tempo's span until tick. With tempos (0, 0.5/480) and (960, 0.25/480), tick
    // 1440 gives 960 × 0.5/480 + 480 × 0.25/480 = 1.25 s. Ticks before the first set_tempo add
    // nothing, and the events must be in tick order.
    double seconds(std::int64_t tick) const {
        double s = 0.0;
        for (std::size_t i = 0; i < tempos.size() && tempos[i].first < tick; ++i) {
            const std::int64_t end =
                i + 1 < tempos.size() ? std::min(tick, tempos[i + 1].first) : tick;
            s += static_cast<double>(end - tempos[i].first) * tempos[i].second;
        }
        return s;
    }
};

// Measure starts of the file's own meter: from tick 0, measures of its time signatures.
std::vector<std::int64_t> measure_starts(const json& dump, std::int64_t until) {
    // Walks from tick 0 in measures of num × 4 × tpb / den ticks, which at 480 is 1920 for 4/4 and
    // 1440 for 3/4. A time signature takes effect only if it lands on a walked start, and 4/4
    // holds until the first one. Starts up to and including until are returned.
    const int tpb = dump["ticks_per_beat"].get<int>();
    std::map<std::int64_t, std::pair<int, int>> sigs;
    for (const json& event : dump["tracks"][0])
        if (event["type"] == "time_signature")
            sigs[event["tick"].get<std::int64_t>()] = {event["numerator"].get<int>(),
                                                       event["denominator"].get<int>()};
    std::vector<std::int64_t> starts;
    std::pair<int, int> sig{4, 4};
    for (std::int64_t tick = 0; tick <= until;) {
        if (auto it = sigs.find(tick); it != sigs.end()) sig = it->second;
        starts.push_back(tick);
        tick += sig.first * 4 * tpb / sig.second;
    }
    return starts;
}

// rename_tracks rewrites a song's score with new track names. export_direct calls _export_midi
// without HTTP, so tests can see the bar times, meters and track names that the "/export" answer,
// which holds only the path, leaves out.
class ExportTest : public test_songs::BackendTest {
  protected:
    // Replaces a studio song's score by the same score with some tracks renamed.
    void rename_tracks(const std::string& song_dir, const std::string& scenario, int bars,
                       const std::map<std::size_t, std::string>& names) {
        // Built from the same options, the score matches the song's own, and only the named tracks
        // change. at() throws for an index the score does not have.
        testkit::Score score =
            studio::build_score(studio::compose_song(studio_options(scenario, bars)));
        for (const auto& [index, name] : names)
            score.tracks.at(index).name = name;
        testkit::write_gp(score, score_of(song_dir));
    }
    app::ExportedMidi export_direct(const std::string& song_dir, std::optional<int> track = {},
                                    const std::vector<curve_align::Anchor>& anchors = {}) {
        app::ExportRequest request;
        request.song_dir = song_dir;
        request.anchors = anchors;
        request.track_index = track;
        return app::_export_midi(*state_, request);
    }
};

// Played through its own tempo map, the exported drum track puts every bar's first tick at the
// fitted bar time: plain songs, a count-in before bar 0 (lead-in), a pickup bar, meter changes.
TEST_F(ExportTest, EveryBarStartsAtItsFittedTimeThroughTheFilesTempoMap) {
    for (const std::string scenario : {"steady", "intro_short", "pickup", "meter_changes"}) {
        SCOPED_TRACE(scenario);
        const std::string song = add_song(scenario, 8, scenario);
        // Two anchors at the true starts of bars 1 and 5 keep the fit on the recording.
        const json truth = ground_truth(song)["bar_starts"];
        const std::vector<curve_align::Anchor> anchors{{1, truth[1].get<double>()},
                                                       {5, truth[5].get<double>()}};
        Answer refit =
            post("/refit", {{"song_dir", song}, {"anchors", app::anchors_json(anchors)}});
        ASSERT_EQ(refit.status, 200) << refit.body;
        const json& fitted = refit.body["bar_times"];
        const int n_bars = refit.body["n_bars"].get<int>();

        // The export gets the same anchors as the refit, so both must rest on one fit.
        const app::ExportedMidi exported = export_direct(song, std::nullopt, anchors);
        ASSERT_EQ(exported.bar_times.size(), static_cast<std::size_t>(n_bars));
        // One fit, the one "/refit" answers; bar 0 moves only to fill a gap too short for a
        // lead-in measure, or as a pickup bar.
        EXPECT_LT(std::abs(exported.bar_times[0] - fitted[0].get<double>()), 1.0);
        // If bar 0 moved while its fitted time lay between 0 and 1/60 s, the export must have
        // pulled it to 0.
        if (exported.bar_times[0] != fitted[0].get<double>() && fitted[0].get<double>() > 0.0 &&
            fitted[0].get<double>() < 1.0 / 60.0) {
            EXPECT_EQ(exported.bar_times[0], 0.0);
        }
        // Every bar after bar 0 must match the refit exactly.
        for (int b = 1; b < n_bars; ++b)
            EXPECT_EQ(exported.bar_times[b], fitted[b].get<double>()) << "bar " << b;
        // fitted holds n_bars + 1 times, and its last entry, the end of the last bar, is the
        // export's duration.
        EXPECT_EQ(exported.duration_s, fitted[n_bars].get<double>());
        const bool pickup = !refit.body["pickup_start_s"].is_null();
        EXPECT_EQ(pickup, scenario == "pickup") << refit.body["bar_times"];
        if (pickup) {
            EXPECT_LT(exported.time_sigs[0].first, 4);
            const std::vector<std::string> lines = console();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.rfind("[export] compas 1 como anacrusa: 4/4 -> ", 0) == 0;
            }));
        }

        const json dump = mido_reader::read(exported.path);
        ASSERT_FALSE(dump.is_null());
        // This is a type 1 file. Track 0 holds the meter and tempo events read here, and the drum
        // notes are counted in tracks[1] elsewhere in this file.
        EXPECT_EQ(dump["type"], 1);
        const TempoMap tempo(dump);
        // There is at least one tempo per bar, and any tempos before the last n_bars belong to a
        // lead-in.
        ASSERT_GE(tempo.tempos.size(), static_cast<std::size_t>(n_bars));
        // One tempo per bar: the last n_bars tempo ticks are the bar starts.
        std::vector<std::int64_t> bar_ticks;
        for (std::size_t i = tempo.tempos.size() - static_cast<std::size_t>(n_bars);
             i < tempo.tempos.size(); ++i)
            bar_ticks.push_back(tempo.tempos[i].first);
        const auto [num, den] = exported.time_sigs.back();
        // The end tick is one measure of the last meter after the last bar start, so duration_s is
        // checked as well.
        bar_ticks.push_back(bar_ticks.back() + num * 4 * tempo.ticks_per_beat / den);
        const std::vector<std::int64_t> measures = measure_starts(dump, bar_ticks.back());
        std::vector<double> expected = exported.bar_times;
        expected.push_back(exported.duration_s);
        for (std::size_t b = 0; b < bar_ticks.size(); ++b) {
            // A bar start that is off the file's own measure grid would put the score's bars
            // between the file's measures.
            EXPECT_TRUE(std::binary_search(measures.begin(), measures.end(), bar_ticks[b]))
                << "bar " << b << " is not a measure of the file's meter";
            // Each bar start must fall within 1 ms of its fitted time.
            EXPECT_NEAR(tempo.seconds(bar_ticks[b]), expected[b], 1e-3) << "bar " << b;
        }
        // A lead-in stands for the audio before bar 0.
        if (exported.bar_times[0] >= 1.0 / 60.0) {
            EXPECT_GT(bar_ticks[0], 0);
        }
    }
}

// Rendered through FluidSynth with the song's own kit, the exported kicks sound where the
// recording's kick component has its kicks.
TEST_F(ExportTest, RenderedKicksLineUpWithTheRecordingsKicks) {
    const std::string song = add_song("steady", 16);
    // The default export is the drum track without anchors.
    const app::ExportedMidi exported = export_direct(song);
    const json dump = mido_reader::read(exported.path);
    ASSERT_FALSE(dump.is_null());

    studio::Performance perf;
    // Each sounding note_on becomes a hit at its time in samples. A note_on with velocity 0 ends a
    // note, so it is skipped.
    for (const json& note : dump["timeline"]) {
        if (note["type"] != "note_on" || note["velocity"].get<int>() == 0) continue;
        const double seconds = note["seconds"].get<double>();
        perf.hits.push_back({std::llround(seconds * studio::SAMPLE_RATE), note["note"].get<int>(),
                             note["velocity"].get<int>(), -1, 0.0});
    }
    ASSERT_FALSE(perf.hits.empty());
    // Two seconds after the last hit give its sound room to decay.
    perf.length = perf.hits.back().sample + 2 * studio::SAMPLE_RATE;
    // Rendered with the composition of this very song, the hits sound through the kit that made
    // the recording.
    const studio::RenderedSong rendered =
        studio::render_performance(studio::compose_song(studio_options("steady", 16)), perf);
    std::vector<float> kick;
    // 16-bit samples are scaled to floats in -1..1 before onset detection.
    for (std::int16_t sample : rendered.kick)
        kick.push_back(static_cast<float>(sample) / 32768.0f);
    const std::vector<double> ours =
        align_test::detect_band_onsets(kick, studio::SAMPLE_RATE,
                                       {std::nullopt, align_test::KICK_CUTOFF_HZ})
            .onsets_s;
    const fs::path component = *platform::search_first(song, platform::component_pattern("kick"));
    const std::vector<double> theirs = align_test::detect_kick_onsets(component).onsets_s;
    ASSERT_GT(ours.size(), 16u);

    std::vector<double> offsets_ms;
    for (double t : ours) {
        // For each rendered kick this finds the nearest recorded one. min_element returns end only
        // when theirs is empty, and the check below covers that.
        const auto it = std::min_element(theirs.begin(), theirs.end(), [t](double a, double b) {
            return std::abs(a - t) < std::abs(b - t);
        });
        // Only pairs within 100 ms count. The offset is positive when the rendered kick is later.
        if (it != theirs.end() && std::abs(*it - t) < 0.1) offsets_ms.push_back((t - *it) * 1e3);
    }
    // At least 90% of the rendered kicks must find a recorded kick.
    EXPECT_GE(offsets_ms.size(), ours.size() * 9 / 10);
    std::sort(offsets_ms.begin(), offsets_ms.end());
    const double median = offsets_ms[offsets_ms.size() / 2];
    std::printf(
        "rendered kicks vs the recording's kick component: %zu of %zu matched, median "
        "offset %.1f ms\n",
        offsets_ms.size(), ours.size(), median);
    // The median offset goes into the test report as well as the console line.
    RecordProperty("median_kick_offset_ms", std::to_string(median));
    // The rendered and recorded kicks must agree within a 25 ms median.
    EXPECT_LT(std::abs(median), 25.0);
}

TEST_F(ExportTest, FileNamesFolderAndReaperTrackNames) {
    const std::string song = add_song("steady", 4);
    rename_tracks(song, "steady", 4, {{1, "Lead Guitar"}, {2, "???"}});
    // With the MIDI folder removed, the export must create it.
    fs::remove_all(fs::path(song) / "Midi");  // no MIDI folder yet

    Answer drums = post("/export", {{"song_dir", song}});
    ASSERT_EQ(drums.status, 200) << drums.body;
    const fs::path drum_file =
        fs::path(song) / "Midi" / (score_of(song).stem().string() + "-AUTO-SYNCED.mid");
    EXPECT_EQ(drums.body, (json{{"path", drum_file.string()}}));
    const std::string first = read_file(drum_file);
    // A null track_index acts like an absent one, and the repeated export writes the same bytes to
    // the same path.
    Answer again = post("/export", {{"song_dir", song}, {"track_index", nullptr}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, drums.body);  // overwritten in place
    EXPECT_EQ(read_file(drum_file), first);

    const app::ExportedMidi drum_record = export_direct(song);
    EXPECT_TRUE(drum_record.is_drums);
    EXPECT_EQ(drum_record.reaper_track_name, "Bateria");

    const app::ExportedMidi lead = export_direct(song, 1);
    // The file name keeps the track's space, while the Reaper track name replaces it with an
    // underscore.
    EXPECT_EQ(lead.path, fs::path(song) / "Midi" / "Lead Guitar-AUTO-SYNCED.mid");
    EXPECT_FALSE(lead.is_drums);
    EXPECT_EQ(lead.reaper_track_name, "Lead_Guitar");
    EXPECT_TRUE(fs::is_regular_file(lead.path));

    app::ExportRequest named;
    named.song_dir = song;
    named.track_index = 1;
    // A given Reaper name is trimmed of its blanks and newline.
    named.reaper_track_name = "  Mi pista \n";
    EXPECT_EQ(app::_export_midi(*state_, named).reaper_track_name, "Mi pista");
    named.reaper_track_name = "   ";  // nothing left: the default name stays
    EXPECT_EQ(app::_export_midi(*state_, named).reaper_track_name, "Lead_Guitar");

    Answer nameless = post("/export", {{"song_dir", song}, {"track_index", 2}});
    EXPECT_EQ(nameless.status, 500);
    EXPECT_NE(nameless.body["detail"].get<std::string>().find("nombre vacío luego de sanitizar"),
              std::string::npos);

    // An existing MIDI folder of another name is the song's MIDI folder.
    fs::remove_all(fs::path(song) / "Midi");
    fs::create_directories(fs::path(song) / "Midi Guitar Pro");
    // With "Midi" gone and "Midi Guitar Pro" present, the export must write into the existing
    // folder rather than create "Midi".
    Answer other = post("/export", {{"song_dir", song}});
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(fs::path(other.body["path"].get<std::string>()).parent_path(),
              fs::path(song) / "Midi Guitar Pro");
}

TEST_F(ExportTest, RefusalsNameTheirCause) {
    const std::string song = add_song("steady", 4);
    const std::string drumless = add_song("no_drums", 4, "drumless");
    struct Case {
        std::string name;
        json body;
        int status;
        std::string detail;  // "" when only the status is checked
    };
    // The ".." path starts with root_ but leads out of it, and it is still refused with 404. Track
    // indices past the score or below zero are 404. Mode and anchor problems are 400, and wrong
    // JSON types are 422.
    const std::vector<Case> cases{
        {"track past the score",
         {{"song_dir", song}, {"track_index", 9}},
         404,
         "no existe la pista índice 9 en el .gp"},
        {"negative track",
         {{"song_dir", song}, {"track_index", -1}},
         404,
         "no existe la pista índice -1 en el .gp"},
        {"no drum track",
         {{"song_dir", drumless}},
         404,
         "no se encontró la pista de batería en el .gp"},
        {"outside the library", {{"song_dir", "/etc"}}, 404, "no song folder found under /etc"},
        {"escaping the library",
         {{"song_dir", (root_ / ".." / "Songs2").string()}},
         404,
         "no song folder found under " + (root_ / ".." / "Songs2").string()},
        {"unknown mode", {{"song_dir", song}, {"mode", "nope"}}, 400, "unknown mode 'nope'"},
        {"anchors to dp",
         {{"song_dir", song}, {"mode", "dp"}, {"anchors", {{2, 4.0}}}},
         400,
         std::string(app::DP_ANCHORS_MESSAGE)},
        {"anchor past the score", {{"song_dir", song}, {"anchors", {{40, 4.0}}}}, 400, ""},
        {"anchors not pairs", {{"song_dir", song}, {"anchors", {{2}}}}, 422, ""},
        {"track index not a number", {{"song_dir", song}, {"track_index", "x"}}, 422, ""},
        {"no song_dir", {{"mode", "hybrid"}}, 422, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = post("/export", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(a.body["detail"], c.detail);
        }
    }
    // The refused drumless export must leave no file behind.
    EXPECT_FALSE(fs::exists(fs::path(drumless) / "Midi" / "no_drums-4-3-AUTO-SYNCED.mid"));
}

// ---- Drum map ---------------------------------------------------------------------------------

TEST_F(ExportTest, DrumMapRoundTripAndItsUseByTheExport) {
    const std::string song = add_song("steady", 4);
    // The studio writes drum notes by number; here kicks and snares name their articulation.
    testkit::Score score = studio::build_score(studio::compose_song(studio_options("steady", 4)));
    // In each master bar's first bar, which is track index 0 as listed below, notes 36 and 38
    // become articulations 0 and 1, so the kick and snare have keys in the map.
    for (testkit::MasterBar& master : score.master_bars)
        for (testkit::Voice& voice : master.bars.at(0).voices)
            for (testkit::Beat& beat : voice.beats)
                for (testkit::Note& note : beat.notes) {
                    if (note.midi == 36) note = testkit::Note::art(0);
                    if (note.midi == 38) note = testkit::Note::art(1);
                }
    testkit::write_gp(score, score_of(song));

    // An unmapped song answers mode raw, listing each articulation with a null override.
    Answer fresh = get("/drum-articulations?song_dir=" + song);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(fresh.body["mode"], "raw");
    const json& rows = fresh.body["articulations"];
    ASSERT_FALSE(rows.empty());
    const auto listed = align_test::list_drum_articulations(score_of(song), 0);
    ASSERT_EQ(rows.size(), listed.size());
    std::string kick_key;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        json expected = listed[i].to_json();
        expected["override"] = nullptr;
        EXPECT_EQ(rows[i], expected);
        // The kick's key is the row whose raw_midi is 36.
        if (rows[i]["raw_midi"] == 36) kick_key = rows[i]["key"].get<std::string>();
    }
    ASSERT_FALSE(kick_key.empty());

    // Counts the sounding note_on events of one note in tracks[1], the exported drum notes.
    const auto kick_count = [](const json& dump, int note) {
        return std::count_if(
            dump["tracks"][1].begin(), dump["tracks"][1].end(), [note](const json& e) {
                return e["type"] == "note_on" && e["velocity"] != 0 && e["note"] == note;
            });
    };
    const long kicks = kick_count(mido_reader::read(export_direct(song).path), 36);
    ASSERT_GT(kicks, 0);

    // The override "35", sent as a string, and 60.0, sent as a float, are both accepted. The
    // unknown key "Zz|Hit" is kept.
    Answer saved = post(
        "/save-drum-map",
        {{"song_dir", song}, {"mode", "gm"}, {"overrides", {{kick_key, "35"}, {"Zz|Hit", 60.0}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, (json{{"saved", true}}));
    // The file stores both overrides as integers, in the order given.
    EXPECT_EQ(read_file(fs::path(song) / "drum_note_map.json"),
              "{\"mode\": \"gm\", \"overrides\": {\"" + kick_key + "\": 35, \"Zz|Hit\": 60}}");
    EXPECT_EQ(app::_load_drum_map(song), (app::DrumMap{"gm", {{kick_key, 35}, {"Zz|Hit", 60}}}));
    Answer mapped = get("/drum-articulations?song_dir=" + song);
    ASSERT_EQ(mapped.status, 200);
    EXPECT_EQ(mapped.body["mode"], "gm");
    // Only the kick row shows an override, because "Zz|Hit" matches no articulation of the score.
    for (const json& row : mapped.body["articulations"])
        EXPECT_EQ(row["override"], row["key"] == kick_key ? json(35) : json(nullptr));

    // The drum export plays every kick at the overridden note.
    const json dump = mido_reader::read(export_direct(song).path);
    EXPECT_EQ(kick_count(dump, 35), kicks);
    EXPECT_EQ(kick_count(dump, 36), 0);
}

TEST_F(ExportTest, SaveDrumMapRefusesBadMapsAndKeepsTheFile) {
    const std::string song = add_song("steady", 4);
    const fs::path file = fs::path(song) / "drum_note_map.json";
    write_file(file, "{\"mode\": \"raw\", \"overrides\": {}}");
    struct Case {
        std::string name;
        json body;
        int status;
        std::string detail;
    };
    // Mode names are case-sensitive. The range 0..127 is checked after reading "-1" from its
    // string. A fractional note, a non-numeric note, and overrides that are missing or a list all
    // fail with 422.
    const std::vector<Case> cases{
        {"mode in capitals",
         {{"song_dir", song}, {"mode", "GM"}, {"overrides", json::object()}},
         400,
         "modo de mapeo desconocido: GM"},
        {"note above 127",
         {{"song_dir", song}, {"mode", "raw"}, {"overrides", {{"Kick|Hit", 128}}}},
         400,
         "nota fuera de rango para Kick|Hit: 128 (debe estar entre 0 y 127)"},
        {"negative note",
         {{"song_dir", song}, {"mode", "raw"}, {"overrides", {{"Snare|Hit", "-1"}}}},
         400,
         "nota fuera de rango para Snare|Hit: -1 (debe estar entre 0 y 127)"},
        {"note not an integer",
         {{"song_dir", song}, {"mode", "raw"}, {"overrides", {{"Kick|Hit", 35.5}}}},
         422,
         ""},
        {"note not a number",
         {{"song_dir", song}, {"mode", "raw"}, {"overrides", {{"Kick|Hit", "kick"}}}},
         422,
         ""},
        {"overrides missing", {{"song_dir", song}, {"mode", "raw"}}, 422, ""},
        {"overrides a list", {{"song_dir", song}, {"mode", "raw"}, {"overrides", {1, 2}}}, 422, ""},
        {"outside the library",
         {{"song_dir", "/tmp"}, {"mode", "raw"}, {"overrides", json::object()}},
         404,
         "no song folder found under /tmp"},
        {"missing song folder",
         {{"song_dir", (root_ / "Nope").string()}, {"mode", "raw"}, {"overrides", json::object()}},
         404,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = post("/save-drum-map", c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(a.body["detail"], c.detail);
        }
        // The earlier file must be unchanged after every refusal.
        EXPECT_EQ(read_file(file), "{\"mode\": \"raw\", \"overrides\": {}}");
    }
    // The missing song folder must not have been created.
    EXPECT_FALSE(fs::exists(root_ / "Nope"));

    // A score without a drum track cannot list articulations.
    Answer drumless = get("/drum-articulations?song_dir=" + add_song("no_drums", 4, "drumless"));
    EXPECT_EQ(drumless.status, 404);
    EXPECT_EQ(drumless.body["detail"], "no se encontró la pista de batería en el .gp");
    EXPECT_EQ(get("/drum-articulations?song_dir=/etc").status, 404);
}

TEST(LoadDrumMap, ReadsLenientlyAndRefusesDamagedFiles) {
    // The folder is named after the process id, so concurrent test runs do not share it.
    const fs::path dir =
        fs::temp_directory_path() / ("quenfold_drum_map_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "drum_note_map.json";
    // With no file, the loader returns the default map.
    EXPECT_EQ(app::_load_drum_map(dir), app::DrumMap{});  // never mapped

    struct Case {
        std::string text;
        app::DrumMap expected;
    };
    // The loader is lenient. A missing, unknown or non-string mode reads as raw. Notes given as
    // strings or floats are read, and 35.9 becomes 35, although the save route refuses 35.5 with
    // 422. Null overrides read as none.
    const std::vector<Case> read{
        {R"({"mode": "other", "overrides": {"Snare|Hit": 40}})", {"raw", {{"Snare|Hit", 40}}}},
        {R"({"overrides": {"Snare|Hit": "38", "Kick|Hit": 35.9}})",
         {"raw", {{"Snare|Hit", 38}, {"Kick|Hit", 35}}}},
        {R"({"mode": "gm"})", {"gm", {}}},
        {R"({"mode": 3, "overrides": null})", {"raw", {}}},
    };
    for (const Case& c : read) {
        write_file(file, c.text);
        EXPECT_EQ(app::_load_drum_map(dir), c.expected) << c.text;
    }
    // Each of these gives FormatError: truncated JSON, a top-level list, overrides given as a
    // list, a note of 300, a non-numeric string, and a boolean.
    for (const std::string text :
         {"{\"mode\": ", "[1, 2]", R"({"overrides": [36]})", R"({"overrides": {"K|H": 300}})",
          R"({"overrides": {"K|H": "kick"}})", R"({"overrides": {"K|H": true}})"}) {
        write_file(file, text);
        EXPECT_THROW(app::_load_drum_map(dir), platform::FormatError) << text;
    }
    fs::remove_all(dir);
}

}  // namespace
