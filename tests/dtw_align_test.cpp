// Nominal timeline, warping paths and the drum-envelope aligner with its command line.
#include "experiments/dtw_align.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "golden.h"
#include "platform/errors.h"
#include "platform/midi_file.h"
#include "studio_songs.h"
#include "tools/testkit/drum_audio.h"
#include "tools/testkit/gpif_builder.h"
#include "tools/testkit/test_folders.h"

namespace {

namespace fs = std::filesystem;
using align_test::SongData;
using align_test::TimeSig;
using platform::dsp::FeatureMatrix;

// The comma expression runs the exit-time cleanup registration during static initialisation and
// stores true.
const bool cleanup = (testkit::remove_temp_dirs_at_exit("dtw_align_test"), true);

// Every bar gets empty kick, snare and hi-hat lists. original_tempo is the first bar's tempo, so
// tempi must not be empty.
SongData song_of(const std::vector<TimeSig>& sigs, const std::vector<double>& tempi) {
    SongData data;
    data.n_bars = static_cast<int>(sigs.size());
    data.time_sig = sigs;
    data.modified_tempo = tempi;
    data.original_tempo = tempi.front();
    data.kick_positions.assign(sigs.size(), {});
    data.snare_positions.assign(sigs.size(), {});
    data.hihat_positions.assign(sigs.size(), {});
    return data;
}

std::vector<double> json_doubles(const nlohmann::json& j) {
    return j.get<std::vector<double>>();
}

// The score record of the golden file's inputs.
SongData golden_song(const nlohmann::json& g) {
    // The golden file holds per-bar lists of drum positions for each instrument, and these replace
    // the empty ones from song_of.
    SongData data = song_of(g["time_sig"].get<std::vector<TimeSig>>(), json_doubles(g["tempo"]));
    data.kick_positions = g["kick"].get<std::vector<std::vector<double>>>();
    data.snare_positions = g["snare"].get<std::vector<std::vector<double>>>();
    data.hihat_positions = g["hihat"].get<std::vector<std::vector<double>>>();
    return data;
}

TEST(NominalTimeline, DeclaredTempoChangeMovesEveryLaterBarAndNote) {
    std::vector<double> tempi(24, 70.0);
    std::fill(tempi.begin() + 20, tempi.end(), 110.0);
    const SongData data = song_of(std::vector<TimeSig>(24, {4, 4}), tempi);
    const std::vector<double> bars = dtw_align::nominal_bar_times(data);
    const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data);
    ASSERT_EQ(bars.size(), 25u);
    for (std::size_t b = 0; b < 24; ++b) {
        // A 4/4 bar lasts 240/bpm seconds: about 3.429 s at 70 bpm and about 2.182 s at 110 bpm.
        const double expected = b < 20 ? 240.0 / 70.0 : 240.0 / 110.0;
        EXPECT_NEAR(bars[b + 1] - bars[b], expected, 1e-12) << "bar " << b;
    }
    EXPECT_NEAR(bars[20], 20 * 240.0 / 70.0, 1e-12);
    // A note one and a half beats into bar 22 follows the new tempo from bar 20 on.
    const double t = dtw_align::tick_to_time(data, bars, ticks, 22 * 1920 + 720);
    EXPECT_NEAR(t, 20 * 240.0 / 70.0 + 2 * 240.0 / 110.0 + 1.5 * 60.0 / 110.0, 1e-12);
}

TEST(NominalTimeline, BarLengthsTicksAndTickLookup) {
    struct Case {
        TimeSig sig;
        double bpm;
        double seconds;
        std::int64_t ticks;
    };
    // Bar ticks count quarter notes at 480 each. 6/8 is three quarters: 1440 ticks, 1.5 s at 120
    // bpm. 5/16 is 1.25 quarters: 600 ticks, 1.25 s at 60 bpm.
    for (const Case& c : {Case{{6, 8}, 120.0, 1.5, 1440}, Case{{4, 4}, 120.0, 2.0, 1920},
                          Case{{7, 8}, 90.0, 7 * 60.0 / 90.0 / 2, 1680},
                          Case{{3, 4}, 100.0, 1.8, 1440}, Case{{5, 16}, 60.0, 1.25, 600}}) {
        // With two bars, the tick list holds both bar starts and the end of the last bar.
        const SongData data = song_of({c.sig, c.sig}, {c.bpm, c.bpm});
        const std::vector<double> bars = dtw_align::nominal_bar_times(data);
        const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data);
        EXPECT_NEAR(bars[1], c.seconds, 1e-12) << c.sig.first << "/" << c.sig.second;
        EXPECT_EQ(ticks, (std::vector<std::int64_t>{0, c.ticks, 2 * c.ticks}));
    }

    const SongData data = song_of({{4, 4}, {6, 8}, {4, 4}}, {120.0, 90.0, 150.0});
    const std::vector<double> bars = dtw_align::nominal_bar_times(data);
    const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data);
    const auto at = [&](std::int64_t tick) {
        return dtw_align::tick_to_time(data, bars, ticks, tick);
    };
    // A tick on a bar line is exactly that bar's start, not the end of the bar before.
    for (std::size_t b = 0; b < 3; ++b)
        EXPECT_EQ(at(ticks[b]), bars[b]) << "bar " << b;
    // Tick 1920 + 240 is an eighth into the 6/8 bar, which is half a quarter at 90 bpm.
    EXPECT_NEAR(at(1920 + 240), bars[1] + 0.5 * 60.0 / 90.0, 1e-12);
    // Past the last bar the last bar's tempo goes on.
    EXPECT_NEAR(at(ticks[3]), bars[3], 1e-12);
    // 4800 ticks past the end are ten quarters at the last bar's 150 bpm.
    EXPECT_NEAR(at(ticks[3] + 4800), bars[3] + 10 * 60.0 / 150.0, 1e-12);
}

TEST(NominalTimeline, MatchesTheGoldenReimplementation) {
    const nlohmann::json g = golden::load("features.json");
    const SongData data = golden_song(g);
    const std::vector<double> bars = dtw_align::nominal_bar_times(data);
    const std::vector<std::int64_t> ticks = dtw_align::bar_start_ticks(data);
    const std::vector<double> want_bars = json_doubles(g["bar_times"]);
    ASSERT_EQ(bars.size(), want_bars.size());
    for (std::size_t b = 0; b < bars.size(); ++b)
        EXPECT_NEAR(bars[b], want_bars[b], 1e-12);
    EXPECT_EQ(ticks, g["bar_ticks"].get<std::vector<std::int64_t>>());
    for (std::size_t k = 0; k < g["notes"].size(); ++k) {
        const auto start = g["notes"][k][0].get<std::int64_t>();
        const auto duration = g["notes"][k][1].get<std::int64_t>();
        EXPECT_NEAR(dtw_align::tick_to_time(data, bars, ticks, start),
                    g["note_times"][k][0].get<double>(), 1e-12);
        EXPECT_NEAR(dtw_align::tick_to_time(data, bars, ticks, start + duration),
                    g["note_times"][k][1].get<double>(), 1e-12);
    }
}

TEST(ExpectedEnvelope, MatchesTheGoldenReimplementation) {
    const nlohmann::json g = golden::load("features.json");
    const SongData data = golden_song(g);
    const FeatureMatrix env =
        dtw_align::build_expected_envelope(data, dtw_align::nominal_bar_times(data));
    const auto want = g["envelope"].get<std::vector<std::vector<double>>>();
    // Row 0 holds kicks and row 1 snares, as the checks in the next test also assume.
    ASSERT_EQ(env.channels, 3u);
    ASSERT_EQ(env.frames, want[0].size());
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t t = 0; t < env.frames; ++t) {
            ASSERT_NEAR(env.at(c, t), want[c][t], 1e-12) << "row " << c << " frame " << t;
        }
    }
}

TEST(ExpectedEnvelope, ScoreWithoutSnaresGivesAnAllZeroRow) {
    SongData data = song_of(std::vector<TimeSig>(4, {4, 4}), std::vector<double>(4, 120.0));
    data.kick_positions.assign(4, {0.0, 0.5});
    data.hihat_positions.assign(4, {0.25});
    const FeatureMatrix env =
        dtw_align::build_expected_envelope(data, dtw_align::nominal_bar_times(data));
    // Four 4/4 bars at 120 bpm last 8 s. With 10 ms frames that is 800 frame steps, plus one for
    // the end frame.
    EXPECT_EQ(env.frames, 801u);  // ceil(8 s / 10 ms) + 1
    double kick_sum = 0.0;
    for (std::size_t t = 0; t < env.frames; ++t) {
        EXPECT_EQ(env.at(1, t), 0.0);
        kick_sum += env.at(0, t);
    }
    // The smoothing keeps the mass of the hits (rows are not normalised).
    EXPECT_NEAR(kick_sum, 8.0, 1e-9);
    // A hit's peak is the centre of a 2-frame Gaussian: 1 / sum over |k| <= 8 of exp(-k^2 / 8).
    double norm = 0.0;
    for (int k = -8; k <= 8; ++k)
        norm += std::exp(-k * k / 8.0);
    EXPECT_NEAR(env.at(0, 100), 1.0 / norm, 1e-12);
}

// f is a plain function pointer, so only lambdas without captures can be passed.
FeatureMatrix matrix(std::size_t channels, std::size_t frames,
                     double (*f)(std::size_t, std::size_t)) {
    FeatureMatrix m = platform::dsp::zero_features(channels, frames);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t t = 0; t < frames; ++t)
            m.at(c, t) = f(c, t);
    return m;
}

TEST(AlignViaDtw, PathsAndFailures) {
    const auto wave = [](std::size_t c, std::size_t t) { return std::sin(0.3 * double(t + c)); };
    const FeatureMatrix x = matrix(3, 40, wave);
    // Identical matrices must align along the diagonal, one pair per frame.
    const dtw_align::WarpingPath same = dtw_align::align_via_dtw(x, x);
    ASSERT_EQ(same.size(), 40u);
    for (std::size_t k = 0; k < same.size(); ++k)
        EXPECT_EQ(same[k], std::make_pair(k, k));

    // The restricted steps reach the end only while M - 1 <= 2 (N - 1).
    EXPECT_EQ(dtw_align::align_via_dtw(x, matrix(3, 79, wave)).back(),
              std::make_pair(std::size_t{39}, std::size_t{78}));
    try {
        dtw_align::align_via_dtw(x, matrix(3, 80, wave));
        ADD_FAILURE() << "a recording over twice the score's length must not align";
    } catch (const platform::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("no warping path"), std::string::npos) << e.what();
    }
    // A channel-count mismatch and an unknown metric name are both rejected with ValueError.
    EXPECT_THROW(dtw_align::align_via_dtw(x, matrix(2, 40, wave)), platform::ValueError);
    EXPECT_THROW(dtw_align::align_via_dtw(x, x, "manhattan-ish"), platform::ValueError);
}

TEST(AlignViaDtw, CosineOnSilentFramesStaysDefined) {
    // Silence at both ends of both matrices: without the offset every silent frame's cosine
    // distance is undefined and the accumulated cost with it.
    const auto bursts = [](std::size_t c, std::size_t t) {
        return (t >= 10 && t < 30 && (t + c) % 4 == 0) ? 1.0 : 0.0;
    };
    const FeatureMatrix x = matrix(3, 40, bursts);
    const FeatureMatrix y = matrix(3, 50, bursts);
    const dtw_align::WarpingPath wp = dtw_align::align_via_dtw(x, y, "cosine");
    ASSERT_FALSE(wp.empty());
    EXPECT_EQ(wp.front(), std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(wp.back(), std::make_pair(std::size_t{39}, std::size_t{49}));
    // Query times spread across the aligned span must all map to finite real times.
    for (double t : dtw_align::bar_real_times(std::vector<double>{0.0, 0.2, 0.39}, wp))
        EXPECT_TRUE(std::isfinite(t));
}

TEST(BarRealTimes, PiecewiseLinearThroughThePathAndClampedAtBothEnds) {
    // Traced with a 0.5 s hop: 0.25 s is frame 0.5, halfway from (0,0) to (1,2), giving frame 1,
    // or 0.5 s. 1.25 s is frame 2.5, giving 4.5, or 2.25 s. −1 clamps to the first path point and
    // 10 clamps to the last, frame 5, or 2.5 s.
    const dtw_align::WarpingPath wp = {{0, 0}, {1, 2}, {2, 4}, {3, 5}};
    const std::vector<double> got =
        dtw_align::bar_real_times(std::vector<double>{-1.0, 0.0, 0.25, 1.25, 1.5, 10.0}, wp, 0.5);
    const std::vector<double> want = {0.0, 0.0, 0.5, 2.25, 2.5, 2.5};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k)
        EXPECT_NEAR(got[k], want[k], 1e-12) << k;
}

// A 4/4 rock groove: kicks on 1 and 3, snares on 2 and 4, closed hi-hat eighths.
testkit::Score groove_score(int n_bars, double bpm) {
    using testkit::Beat;
    // The notes use General MIDI drum numbers: 36 bass drum, 38 snare, 42 closed hi-hat.
    const std::vector<Beat> beats = {
        {"Eighth", {36, 42}}, {"Eighth", {42}}, {"Eighth", {38, 42}}, {"Eighth", {42}},
        {"Eighth", {36, 42}}, {"Eighth", {42}}, {"Eighth", {38, 42}}, {"Eighth", {42}}};
    return testkit::drum_score(n_bars, bpm, beats);
}

// The groove played at `bpm` from time 0 as a drum stem of duration_s seconds.
std::vector<float> groove_stem(int n_bars, double bpm, double duration_s, int rate) {
    std::vector<double> kicks, snares, hats;
    // A 4/4 bar lasts 240/bpm seconds and is split into eight equal eighths.
    const double bar = 240.0 / bpm;
    for (int b = 0; b < n_bars; ++b) {
        for (int e = 0; e < 8; ++e) {
            const double t = b * bar + e * bar / 8;
            hats.push_back(t);
            if (e == 0 || e == 4) kicks.push_back(t);
            if (e == 2 || e == 6) snares.push_back(t);
        }
    }
    const std::vector<std::vector<float>> parts = {
        testkit::drum_hits(kicks, testkit::DrumSound::kick, rate, duration_s),
        testkit::drum_hits(snares, testkit::DrumSound::snare, rate, duration_s),
        testkit::drum_hits(hats, testkit::DrumSound::hihat, rate, duration_s)};
    return testkit::mix(parts);
}

TEST(AlignSong, FollowsAStemPlayedFasterThanTheScore) {
    const fs::path dir = testkit::temp_dir("dtw_align_test");
    const int n_bars = 16;
    testkit::write_gp(groove_score(n_bars, 120.0), dir / "song.gp");
    const double played_bpm = 132.0;
    const double bar = 240.0 / played_bpm;
    // The extra second after the last bar keeps the final hits from being cut off.
    testkit::write_mono_wav(dir / "drums.wav",
                            groove_stem(n_bars, played_bpm, n_bars * bar + 1.0, 44100), 44100);
    const dtw_align::AlignedSong aligned =
        dtw_align::align_song(dir / "song.gp", dir / "drums.wav");
    // There is one time per bar line, including the end of the last bar.
    ASSERT_EQ(aligned.bar_times.size(), std::size_t(n_bars) + 1);
    // The calibration searches ±15 % around the declared 120 bpm on a 0.25 bpm grid.
    EXPECT_NEAR(aligned.data.original_tempo, played_bpm, 1.0);
    for (int b = 0; b < n_bars; ++b) {
        // Each bar must start within 30 ms of its played start, and bar times must strictly
        // increase.
        EXPECT_NEAR(aligned.bar_times[std::size_t(b)], b * bar, 0.03) << "bar " << b;
        EXPECT_GT(aligned.bar_times[std::size_t(b) + 1], aligned.bar_times[std::size_t(b)]);
    }
}

TEST(AlignSong, StemOverTwiceTheScoresLengthFails) {
    const fs::path dir = testkit::temp_dir("dtw_align_test");
    // The 17 s stem is over twice the 8 s score, beyond what the warping steps can reach.
    testkit::write_gp(groove_score(4, 120.0), dir / "song.gp");  // 8 s nominal
    testkit::write_mono_wav(dir / "drums.wav", groove_stem(4, 120.0, 17.0, 22050), 22050);
    EXPECT_THROW(dtw_align::align_song(dir / "song.gp", dir / "drums.wav"), platform::ValueError);
}

// A studio song copied into the test's own folder (the command line writes into it).
fs::path studio_copy(const std::string& scenario, int bars) {
    // The copy goes into the test's temp folder, so output written by the command line leaves the
    // shared studio song untouched.
    const fs::path source = test_songs::studio_song(scenario, bars);
    const fs::path dir = testkit::temp_dir("dtw_align_test") / source.filename();
    fs::copy(source, dir, fs::copy_options::recursive);
    return dir;
}

std::vector<std::string> run(const std::vector<std::string>& args, int& status) {
    std::vector<std::string> lines;
    // Each printed line is collected in order. status receives run_command_line's return value.
    status =
        dtw_align::run_command_line(args, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(DtwAlignCommandLine, WritesTheReferenceMidiRetimedBesideIt) {
    const fs::path song = studio_copy("steady", 12);
    const std::string title = song.filename().string();
    const fs::path out = song / "Midi" / (title + "-DTW-SYNCED.mid");
    for (int pass = 0; pass < 2; ++pass) {  // the second run must not take the first's output
        int status = -1;
        // Cosine first, then the default metric, whose file is checked below.
        const std::string metric = pass == 0 ? "cosine" : "euclidean";
        const std::vector<std::string> lines =
            pass == 0 ? run({"--metric", "cosine", song.string()}, status)
                      : run({song.string()}, status);
        ASSERT_EQ(status, 0);
        // The output starts with the tab, drums and metric lines, and its last line names the
        // written file.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "tab:    " + (song / "Guitar Pro" / (title + ".gp")).string());
        EXPECT_EQ(lines[1],
                  "drums:  " + (song / "Stems" / "studio" / title / "drums.wav").string());
        EXPECT_EQ(lines[2], "metric: " + metric);
        EXPECT_EQ(lines.back(), "wrote " + out.string());
        ASSERT_TRUE(fs::exists(out));
    }
    int midi_files = 0;
    for (const auto& entry : fs::directory_iterator(song / "Midi"))
        midi_files += entry.is_regular_file();
    // Two files remain in Midi: the copied reference and the single output, which the second pass
    // rewrote rather than using it as a reference.
    EXPECT_EQ(midi_files, 2);

    // The written tempo map plays bar b at the time the aligner gives it.
    const dtw_align::AlignedSong aligned = dtw_align::align_song(
        song / "Guitar Pro" / (title + ".gp"), song / "Stems" / "studio" / title / "drums.wav");
    const platform::midi::MidiFile midi = platform::midi::read_midi_file(out);
    // MIDI playback assumes 500000 µs per quarter until the first set-tempo event.
    double seconds = 0.0, tempo_us = 500000.0;
    std::vector<double> tempo_times;  // of every set-tempo event, in seconds
    for (const platform::midi::Event& e : midi.tracks.at(0)) {
        // The delta is converted with the tempo in force before this event, so the tempo is
        // updated only after its time is recorded.
        seconds += double(e.delta) * tempo_us / 1e6 / midi.ticks_per_beat;
        if (e.is_meta(platform::midi::META_SET_TEMPO)) {
            tempo_times.push_back(seconds);
            tempo_us = e.tempo();
        }
    }
    const std::size_t n_bars = aligned.bar_times.size() - 1;
    ASSERT_GE(tempo_times.size(), n_bars);
    // The last n_bars set-tempo events are taken as the bar starts.
    const std::size_t first = tempo_times.size() - n_bars;  // after a lead-in's tempo, if any
    for (std::size_t b = 0; b < n_bars; ++b)
        EXPECT_NEAR(tempo_times[first + b], aligned.bar_times[b], 0.002) << "bar " << b;
}

TEST(DtwAlignCommandLine, UsageAndMissingFiles) {
    int status = -1;
    // Usage errors print text and return status 1 instead of throwing. Folder errors below throw
    // NotFoundError.
    EXPECT_NE(run({}, status).size(), 0u);
    EXPECT_EQ(status, 1);
    run({"a", "b"}, status);
    EXPECT_EQ(status, 1);
    run({"a", "--metric"}, status);
    EXPECT_EQ(status, 1);

    const fs::path dir = testkit::temp_dir("dtw_align_test");
    try {
        run({dir.string()}, status);
        ADD_FAILURE() << "an empty folder must fail";
    } catch (const platform::NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "no Guitar Pro (.gp) file found matching: " + dir.string() + "/**/*.gp");
    }
    // Only a generated MIDI file: there is no reference to re-time.
    testkit::write_gp(groove_score(4, 120.0), dir / "Guitar Pro" / "song.gp");
    testkit::write_mono_wav(dir / "Stems" / "m" / "drums.wav", groove_stem(4, 120.0, 8.5, 22050),
                            22050);
    fs::create_directories(dir / "Midi");
    test_songs::write_file(dir / "Midi" / "song-AUTO-SYNCED.mid", "not read");
    try {
        run({dir.string()}, status);
        ADD_FAILURE() << "a folder without a reference MIDI must fail";
    } catch (const platform::NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "no .mid reference file found matching: " + dir.string() + "/**/Midi*/**/*.mid");
    }
}

}  // namespace
