// Score and full-mix features of the full-mix engines, and the per-song bundles built from a
// song folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "experiments/align_test_onsets.h"
#include "experiments/dtw_align.h"
#include "experiments/prototype_chroma_activity_dtw.h"
#include "experiments/prototype_chroma_refined_dtw.h"
#include "experiments/prototype_combined_dtw_features.h"
#include "experiments/prototype_fullmix_dtw_features.h"
#include "experiments/prototype_midi_chroma_dtw.h"
#include "golden.h"
#include "platform/errors.h"
#include "studio_songs.h"
#include "tools/testkit/drum_audio.h"
#include "tools/testkit/gpif_builder.h"
#include "tools/testkit/test_folders.h"

namespace {

namespace fs = std::filesystem;
namespace midi_chroma = prototype_midi_chroma_dtw;
using align_test::NoteEvent;
using align_test::SongData;
using platform::dsp::FeatureMatrix;

// Registers removal of this test's temp folders at process exit; the comma expression lets a
// namespace-scope constant make that call once, during static initialization.
const bool cleanup = (testkit::remove_temp_dirs_at_exit("fullmix_features_test"), true);

// Builds a song of n_bars bars all in sig, with the drum lists holding one empty entry per bar;
// tempi are moved in as the modified tempo and its first entry becomes the original tempo, so
// tempi must not be empty.
SongData song_of(int n_bars, align_test::TimeSig sig, std::vector<double> tempi) {
    SongData data;
    data.n_bars = n_bars;
    data.time_sig.assign(std::size_t(n_bars), sig);
    data.modified_tempo = std::move(tempi);
    data.original_tempo = data.modified_tempo.front();
    data.kick_positions.assign(std::size_t(n_bars), {});
    data.snare_positions.assign(std::size_t(n_bars), {});
    data.hihat_positions.assign(std::size_t(n_bars), {});
    return data;
}

// A score rebuilt from golden JSON: song data, its nominal bar start times, and the notes kept
// twice, once as pitched notes only and once as all notes.
struct GoldenScore {
    SongData data;
    std::vector<double> bars;
    std::vector<NoteEvent> pitched, all;
};

// The song is sized from the time_sig array with 4/4 as a placeholder, which is then overwritten
// by the real signatures; each note row is start, length, pitch and a flag, and only rows whose
// flag is 0 go to pitched, so the others feed activity but not chroma.
GoldenScore golden_score(const nlohmann::json& g) {
    GoldenScore s;
    const auto sigs = g["time_sig"].get<std::vector<align_test::TimeSig>>();
    s.data = song_of(int(sigs.size()), {4, 4}, g["tempo"].get<std::vector<double>>());
    s.data.time_sig = sigs;
    s.bars = dtw_align::nominal_bar_times(s.data);
    for (const auto& n : g["notes"]) {
        const NoteEvent note{n[0].get<std::int64_t>(), n[1].get<std::int64_t>(), n[2].get<int>()};
        s.all.push_back(note);
        if (n[3].get<int>() == 0) s.pitched.push_back(note);
    }
    return s;
}

// Shape is checked with ASSERT first so the element loop never indexes past a short row;
// want.at(0) throws on an empty want instead of reading past the end, and the first element
// outside the absolute tolerance stops the comparison.
void expect_matrix_near(const FeatureMatrix& got, const std::vector<std::vector<double>>& want,
                        double tol, const std::string& what) {
    ASSERT_EQ(got.channels, want.size()) << what;
    ASSERT_EQ(got.frames, want.at(0).size()) << what;
    for (std::size_t c = 0; c < got.channels; ++c)
        for (std::size_t t = 0; t < got.frames; ++t)
            ASSERT_NEAR(got.at(c, t), want[c][t], tol) << what << " row " << c << " frame " << t;
}

// The golden chroma and activity objects are keyed by hop size written as a string, which stod
// turns back into the number passed to the feature functions.
TEST(ScoreFeatures, ChromaAndActivityMatchTheGoldenReimplementation) {
    const nlohmann::json g = golden::load("features.json");
    const GoldenScore s = golden_score(g);
    for (const auto& [key, want] : g["chroma"].items()) {
        const FeatureMatrix got = prototype_fullmix_dtw::expected_chroma_of_notes(
            s.pitched, s.data, s.bars, 480, std::stod(key));
        expect_matrix_near(got, want.get<std::vector<std::vector<double>>>(), 1e-12,
                           "chroma at hop " + key);
    }
    for (const auto& [key, want] : g["activity"].items()) {
        const FeatureMatrix got = prototype_combined_dtw::expected_activity_of_notes(
            s.all, s.data, s.bars, 480, std::stod(key));
        expect_matrix_near(got, {want.get<std::vector<double>>()}, 1e-12, "activity at hop " + key);
    }
}

TEST(ScoreFeatures, ShortLateAndSimultaneousNotes) {
    // The bar count and tempo are chosen so the timeline fits an exact number of frames, plus one
    // for the closing frame.
    const SongData data = song_of(2, {4, 4}, {120.0, 120.0});  // 4 s: 81 frames at 50 ms
    const std::vector<double> bars = dtw_align::nominal_bar_times(data);
    // A 10-tick note (6 ms) still fills one frame; a note after the timeline's end is skipped.
    const FeatureMatrix chroma = prototype_fullmix_dtw::expected_chroma_of_notes(
        std::vector<NoteEvent>{{1920, 10, 62}, {4100, 480, 64}}, data, bars);
    ASSERT_EQ(chroma.frames, 81u);
    // Pitch 62 is class 2, and frame 40 is 2 s, the start of bar 1, where the tick-1920 note sits;
    // even a very short note puts its full peak there.
    EXPECT_EQ(chroma.at(2, 40), 1.0);
    // The peak spreads evenly to both neighbours, so frames 39 and 41 match each other.
    EXPECT_NEAR(chroma.at(2, 39), chroma.at(2, 41), 1e-15);
    EXPECT_NEAR(chroma.at(2, 39), std::exp(-0.5), 1e-12);  // sigma of one frame, peak 1
    // Pitch 64 is class 4 and its note is the one past the end, so that row must stay zero in
    // every frame.
    for (std::size_t t = 0; t < chroma.frames; ++t)
        EXPECT_EQ(chroma.at(4, t), 0.0);

    // Two tracks attacking together count twice the single attack two bars' halves later.
    const FeatureMatrix activity = prototype_combined_dtw::expected_activity_of_notes(
        std::vector<NoteEvent>{{960, 240, 40}, {960, 480, 36}, {2880, 240, 52}, {5000, 1, 50}},
        data, bars);
    // 4 s at 20 ms is 200 intervals plus the closing frame.
    ASSERT_EQ(activity.frames, 201u);  // 20 ms frames
    // Tick 960 is 1 s, frame 50, where two notes start together; tick 2880 is 3 s, frame 150, with
    // one start. The values 1.0 and 0.5 show the curve is scaled so the double attack is the top.
    // The tick-5000 note lies past the end and adds nothing.
    EXPECT_EQ(activity.at(0, 50), 1.0);
    EXPECT_NEAR(activity.at(0, 150), 0.5, 1e-12);
}

// One melodic track and one drum track over n bars of 4/4; a declared tempo change at bar 1.
testkit::Score two_track_score(std::vector<testkit::Beat> melody, std::vector<testkit::Beat> drums,
                               int n_bars, double bpm, double bpm_from_bar_1) {
    // Each of the n_bars master bars repeats the same melody and drum beats, both built with
    // drum_bar. The tempo list sets bpm at bar 0 and bpm_from_bar_1 from bar 1 on.
    testkit::Score score;
    score.tracks = {testkit::melodic_track("Keys", "acousticPiano"),
                    testkit::drum_kit_track("Drums")};
    for (int b = 0; b < n_bars; ++b) {
        testkit::MasterBar mb;
        mb.bars = {testkit::drum_bar(melody), testkit::drum_bar(drums)};
        score.master_bars.push_back(std::move(mb));
    }
    score.tempos = {{0, bpm, 0.0}, {1, bpm_from_bar_1, 0.0}};
    return score;
}

TEST(ExportNondrumMidi, PitchedNotesOnTheNominalTimelineAtLeast50msLong) {
    const fs::path dir = testkit::temp_dir("fullmix_features_test");
    // At 240 bpm a 64th note lasts 15.6 ms.
    testkit::write_gp(
        two_track_score({{"Half", {69}}, {"64th", {72}}}, {{"Quarter", {36}}}, 2, 100.0, 240.0),
        dir / "s.gp");
    const SongData data = align_test::extract_song_data(dir / "s.gp");
    const std::vector<double> bars = dtw_align::nominal_bar_times(data);
    // At 100 bpm a 4/4 bar is 4 × 0.6 = 2.4 s, so bar 1 starts there.
    ASSERT_NEAR(bars[1], 2.4, 1e-12);
    const midi_chroma::ScoreMidi midi = midi_chroma::export_nondrum_midi(dir / "s.gp", data, bars);
    EXPECT_EQ(midi.program, 0);
    EXPECT_FALSE(midi.is_drum);
    // Each of the two bars gives one half note and one 64th on the keys track, four notes in all.
    ASSERT_EQ(midi.notes.size(), 4u);  // the kicks are not rendered
    // Bar 1 runs at 240 bpm, where a quarter is 0.25 s and a half 0.5 s; in bar 0 at 100 bpm a
    // half is 1.2 s.
    const double half_at_240 = 0.5;
    struct Want {
        int pitch;
        double start, end;
    };
    // Both 64ths end 50 ms after their start: 15.6 ms at 240 bpm and 37.5 ms at 100 bpm are each
    // raised to that minimum.
    const std::vector<Want> want = {{69, 0.0, 1.2},
                                    {72, 1.2, 1.2 + 0.05},
                                    {69, 2.4, 2.4 + half_at_240},
                                    {72, 2.4 + half_at_240, 2.4 + half_at_240 + 0.05}};
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(midi.notes[k].pitch, want[k].pitch) << k;
        EXPECT_NEAR(midi.notes[k].start_s, want[k].start, 1e-12) << k;
        EXPECT_NEAR(midi.notes[k].end_s, want[k].end, 1e-12) << k;
        EXPECT_EQ(midi.notes[k].velocity, 100) << k;
    }
}

// The index of the largest value of frame t.
std::size_t top_class(const FeatureMatrix& m, std::size_t t) {
    // Only a strictly larger value replaces the best, so ties go to the lower channel; with no
    // channels it returns 0 without reading.
    std::size_t best = 0;
    for (std::size_t c = 1; c < m.channels; ++c)
        if (m.at(c, t) > m.at(best, t)) best = c;
    return best;
}

TEST(MidiToChroma, RenderedNotesLandInTheirPitchClassesAndSilenceGivesZeros) {
    midi_chroma::ScoreMidi midi;
    // Pitch 69 is class 9 from 0 to 2 s; then 60, 64 and 67, classes 0, 4 and 7, sound together
    // from 2 to 4 s.
    midi.notes = {
        {69, 0.0, 2.0, 100}, {60, 2.0, 4.0, 100}, {64, 2.0, 4.0, 100}, {67, 2.0, 4.0, 100}};
    const FeatureMatrix chroma = midi_chroma::midi_to_chroma(midi, 4.0);
    // 5 s rendered (one second of tail): 1 + 110250 / 1024 frames.
    ASSERT_EQ(chroma.frames, 108u);
    // Frames 10–35 cover about 0.46–1.6 s, well inside the A note and away from its edges; frames
    // 55–80 cover about 2.55–3.7 s inside the chord.
    for (std::size_t t = 10; t < 35; ++t)
        EXPECT_EQ(top_class(chroma, t), 9u) << "frame " << t;
    for (std::size_t t = 55; t < 80; ++t) {
        std::vector<double> col(12);
        for (std::size_t c = 0; c < 12; ++c)
            col[c] = chroma.at(c, t);
        std::vector<std::size_t> order(12);
        for (std::size_t c = 0; c < 12; ++c)
            order[c] = c;
        // Classes are sorted by energy from highest to lowest; the three strongest are then sorted
        // by index so they can be compared with {0, 4, 7} regardless of their order.
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return col[a] > col[b]; });
        std::vector<std::size_t> top(order.begin(), order.begin() + 3);
        std::sort(top.begin(), top.end());
        EXPECT_EQ(top, (std::vector<std::size_t>{0, 4, 7})) << "frame " << t;
    }

    // No pitched notes: 1 s of silence padded to the score's 10 s, all zero, ceil(n / hop) frames.
    const FeatureMatrix silent = midi_chroma::midi_to_chroma(midi_chroma::ScoreMidi{}, 10.0);
    EXPECT_EQ(silent.channels, 12u);
    EXPECT_EQ(silent.frames, 216u);  // ceil(220500 / 1024)
    EXPECT_TRUE(
        std::all_of(silent.values.begin(), silent.values.end(), [](double v) { return v == 0.0; }));
}

// Sine tones of the score's pitched notes at 100 bpm, with clicks on every beat.
std::vector<float> tone_mix(double seconds, int rate) {
    // Each 2.4 s bar at 100 bpm holds A 440 Hz for its first 1.2 s and C 523.25 Hz after that. A
    // 10 ms burst at 3 kHz marks every 0.6 s beat. The peak sum, 0.3 + 0.5, stays below full
    // scale.
    std::vector<float> y(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double t = double(i) / rate;
        const double f = std::fmod(t, 2.4) < 1.2 ? 440.0 : 523.25;
        const double beat = std::fmod(t, 0.6);
        y[i] = float(0.3 * std::sin(2 * std::numbers::pi * f * t) +
                     (beat < 0.01 ? 0.5 * std::sin(2 * std::numbers::pi * 3000 * t) : 0.0));
    }
    return y;
}

// A song folder with a score and a full mix at `rate`, no drum stem.
fs::path mix_only_song(int rate) {
    // Six bars at 100 bpm last 14.4 s, while the mix runs 15.5 s, so the audio outlasts the score;
    // both tempo entries are equal, so there is no change.
    const fs::path dir = testkit::temp_dir("fullmix_features_test") / "Song";
    testkit::write_gp(
        two_track_score({{"Half", {69}}, {"Half", {72}}}, {{"Quarter", {36}}}, 6, 100.0, 100.0),
        dir / "Guitar Pro" / "Song.gp");
    testkit::write_mono_wav(dir / "Audio Track" / "Song.wav", tone_mix(15.5, rate), rate);
    return dir;
}

TEST(BuildFeatures, FullMixAt48kHzWithoutDrumStem) {
    const fs::path song = mix_only_song(48000);
    const midi_chroma::ChromaFeatures chroma = midi_chroma::build_features(song);
    const prototype_chroma_activity_dtw::BlendFeatures blend =
        prototype_chroma_activity_dtw::build_features(song);

    // Chroma after resampling to 22.05 kHz with 1024-sample hops: 1 + ceil(n * 22050 / 48000) /
    // 1024.
    const std::size_t n = 15 * 48000 + 24000;
    EXPECT_EQ(chroma.real_chroma.frames, 1 + (n * 22050 / 48000) / 1024);
    // Activity at 48 kHz with round(1024 / 22050 * 48000) = 2229-sample hops.
    const FeatureMatrix activity = prototype_combined_dtw::build_real_activity(
        song / "Audio Track" / "Song.wav", 1024.0 / 22050);
    // 744000 / 2229 floors to 333, giving 334 activity frames, so here m is 334.
    EXPECT_EQ(activity.frames, 1 + n / 2229);
    // The blend cuts both real streams to the shorter of the two lengths.
    const std::size_t m = std::min(chroma.real_chroma.frames, activity.frames);
    EXPECT_EQ(blend.real_chroma.frames, m);
    EXPECT_EQ(blend.real_activity.frames, m);
    EXPECT_EQ(blend.expected_chroma.frames, blend.expected_activity.frames);
    EXPECT_LE(blend.expected_chroma.frames, chroma.expected_chroma.frames);
    // The blend's real chroma must equal the chroma-only builder's bit for bit over the shared
    // frames.
    for (std::size_t c = 0; c < 12; ++c)
        for (std::size_t t = 0; t < m; ++t)
            ASSERT_EQ(blend.real_chroma.at(c, t), chroma.real_chroma.at(c, t));

    // Both chroma sides hear A in the first half of every bar and C in the second.
    const double frame_s = 1024.0 / 22050;
    // 0.6, 3.0 and 5.4 s fall mid-A in bars 0, 1 and 2; 26 frames later (about 1.21 s) lands in
    // the C half of the same bar.
    for (double t : {0.6, 3.0, 5.4}) {
        const auto k = std::size_t(t / frame_s);
        EXPECT_EQ(top_class(blend.expected_chroma, k), 9u) << t;
        EXPECT_EQ(top_class(blend.real_chroma, k), 9u) << t;
        EXPECT_EQ(top_class(blend.expected_chroma, k + 26), 0u) << t + 1.2;
        EXPECT_EQ(top_class(blend.real_chroma, k + 26), 0u) << t + 1.2;
    }
    EXPECT_EQ(blend.data, chroma.data);
    EXPECT_EQ(blend.nominal_bar_times, chroma.nominal_bar_times);

    // The catch checks that the message names the drum-stem glob; if nothing is thrown,
    // ADD_FAILURE marks the test, and any other exception type escapes and fails it.
    try {
        prototype_chroma_refined_dtw::build_features(song);
        ADD_FAILURE() << "refined features need the kick component or the drum stem";
    } catch (const platform::NotFoundError& e) {
        EXPECT_NE(std::string(e.what()).find(song.string() + "/**/Stems/**/drums.wav"),
                  std::string::npos)
            << e.what();
    }
}

TEST(BuildFeatures, MissingScoreOrMixNamesThePattern) {
    const fs::path song = mix_only_song(22050);
    fs::remove_all(song / "Audio Track");
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type.
    for (auto build :
         {+[](const fs::path& s) { midi_chroma::build_features(s); },
          +[](const fs::path& s) { prototype_chroma_activity_dtw::build_features(s); },
          +[](const fs::path& s) { prototype_chroma_refined_dtw::build_features(s); }}) {
        try {
            build(song);
            ADD_FAILURE() << "no full mix";
        } catch (const platform::NotFoundError& e) {
            EXPECT_NE(std::string(e.what()).find(song.string() + "/**/Audio Track/*.wav"),
                      std::string::npos)
                << e.what();
        }
    }
    // With the score gone too, only the exception type is checked.
    fs::remove_all(song / "Guitar Pro");
    EXPECT_THROW(midi_chroma::build_features(song), platform::NotFoundError);
}

// Cosine similarity of the mean chroma over two frame ranges.
double similarity(const FeatureMatrix& a, double a0, double a1, const FeatureMatrix& b, double b0,
                  double b1, double frame_s) {
    // The values are sums rather than means, which leaves the cosine unchanged. k1 is at least k0
    // + 1 and at most m.frames, so a range starting past the end adds nothing. The 1e-300 makes an
    // all-zero side give 0 instead of 0/0.
    std::vector<double> u(12), v(12);
    const auto mean_into = [&](const FeatureMatrix& m, double t0, double t1,
                               std::vector<double>& out) {
        const auto k0 = std::size_t(t0 / frame_s);
        const auto k1 = std::min(m.frames, std::max(k0 + 1, std::size_t(t1 / frame_s)));
        for (std::size_t c = 0; c < 12; ++c)
            for (std::size_t k = k0; k < k1; ++k)
                out[c] += m.at(c, k);
    };
    mean_into(a, a0, a1, u);
    mean_into(b, b0, b1, v);
    double uv = 0, uu = 0, vv = 0;
    for (std::size_t c = 0; c < 12; ++c) {
        uv += u[c] * v[c];
        uu += u[c] * u[c];
        vv += v[c] * v[c];
    }
    return uv / std::sqrt(uu * vv + 1e-300);
}

TEST(BuildFeatures, StudioSongWithADeclaredTempoChange) {
    const fs::path song = test_songs::studio_song("tempo_change", 16);
    const nlohmann::json truth =
        nlohmann::json::parse(test_songs::read_file(song / "ground_truth.json"));
    const prototype_chroma_refined_dtw::RefineFeatures f =
        prototype_chroma_refined_dtw::build_features(song);

    // The nominal timeline follows the declared tempo of every bar, so the change moves every
    // later bar.
    const auto curve = truth["tempo_curve"];
    // There is one more bar time than there are bars: the last entry is the end of the last bar.
    ASSERT_EQ(f.nominal_bar_times.size(), curve.size() + 1);
    const int change = truth["params"]["tempo_change"]["bar"].get<int>();
    const double before = curve[0]["declared_bpm"].get<double>();
    const double after = curve[std::size_t(change)]["declared_bpm"].get<double>();
    // The tempo change must exceed 10% so that bar lengths before and after it clearly differ.
    ASSERT_GT(std::abs(after - before), 0.1 * before);
    for (std::size_t b = 0; b < curve.size(); ++b) {
        const double declared = curve[b]["declared_bpm"].get<double>();
        EXPECT_DOUBLE_EQ(declared, b < std::size_t(change) ? before : after) << "bar " << b;
        // 240 / bpm is four beats in seconds, for example 2 s at 120 bpm.
        EXPECT_NEAR(f.nominal_bar_times[b + 1] - f.nominal_bar_times[b], 240.0 / declared, 1e-9)
            << "bar " << b;
    }

    // Onsets as the drum detectors give them, sorted, not de-duplicated; section starts.
    const fs::path components = song / "Stems" / "studio" / song.filename() / "drum_components";
    std::vector<double> kicks = align_test::detect_kick_onsets(components / "kick.wav").onsets_s;
    std::sort(kicks.begin(), kicks.end());
    // Kick and hi-hat onsets must equal the detectors' own output after sorting, duplicates
    // included.
    EXPECT_EQ(f.kick_onsets, kicks);
    std::vector<double> hats = align_test::detect_hihat_onsets(components / "cymbals.wav").onsets_s;
    std::sort(hats.begin(), hats.end());
    EXPECT_EQ(f.hihat_onsets, hats);
    EXPECT_FALSE(f.snare_onsets.empty());
    EXPECT_TRUE(std::is_sorted(f.snare_onsets.begin(), f.snare_onsets.end()));
    EXPECT_EQ(f.section_starts, align_test::extract_section_starts(midi_chroma::find_score(song)));

    // Score and recording chroma agree bar by bar when each is read on its own timeline (the
    // nominal one, the recording's true one), and less so against the next bar's chord.
    const double frame_s = 1024.0 / 22050;
    const auto starts = truth["bar_starts"].get<std::vector<double>>();
    int agree = 0, bars = 0;
    // The condition b + 2 < size keeps starts[b + 2] in range; score bar b is read on the nominal
    // timeline against recording bars b and b + 1 on the true one.
    for (std::size_t b = 0; b + 2 < starts.size(); ++b, ++bars) {
        const double same =
            similarity(f.expected_chroma, f.nominal_bar_times[b], f.nominal_bar_times[b + 1],
                       f.real_chroma, starts[b], starts[b + 1], frame_s);
        const double next =
            similarity(f.expected_chroma, f.nominal_bar_times[b], f.nominal_bar_times[b + 1],
                       f.real_chroma, starts[b + 1], starts[b + 2], frame_s);
        agree += same > next;
    }
    // At least three quarters of the bars must match their own bar better than the next one;
    // integer division floors, so 14 bars need 10.
    EXPECT_GE(agree, bars * 3 / 4) << agree << " of " << bars;
}

}  // namespace
