// Drum onset detectors on synthetic stems, de-duplication, tempo calibration, and the
// quenfold-onsets tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sndfile.h>
#include <nlohmann/json.hpp>

#include "experiments/align_test.h"
#include "experiments/align_test_onsets.h"
#include "platform/audio_io.h"
#include "platform/errors.h"
#include "tools/testkit/drum_audio.h"
#include "tools/testkit/synthetic_drums.h"
#include "tools/testkit/test_folders.h"

namespace fs = std::filesystem;
using align_test::SongData;
using testkit::DrumSound;

namespace {

// The comma expression calls testkit::remove_temp_dirs_at_exit once, during static initialisation
// and so before any test runs, and yields true so that the call can initialise a constant.
[[maybe_unused]] const bool temp_cleanup =
    (testkit::remove_temp_dirs_at_exit("quenfold_onsets"), true);

fs::path temp_dir() {
    return testkit::temp_dir("quenfold_onsets");
}

// Hits at irregular times: a steady 0.47 s pulse with a few tens of milliseconds of swing.
std::vector<double> irregular_hits(int n, double first_s = 0.5) {
    // The swing term stays within ±0.03 s, so neighbouring hits are between 0.41 and 0.53 s apart.
    // That is far more than twice the 0.05 s matching tolerance, so no detection can lie within
    // tolerance of two truths. Example: k = 1 gives 0.5 + 0.47 + 0.03·sin(1.7) ≈ 0.9998 s.
    std::vector<double> times;
    for (int k = 0; k < n; ++k)
        times.push_back(first_s + 0.47 * k + 0.03 * std::sin(1.7 * k));
    return times;
}

// All three fields stay 0 when nothing matched, so a result with no matches never divides by zero.
struct Match {
    double precision = 0.0;
    double recall = 0.0;
    double f_measure = 0.0;
};

// Detections against true times, each truth matched at most once within tol_s.
Match match(const std::vector<double>& truth, const std::vector<double>& detected,
            double tol_s = 0.05) {
    // Matching is greedy. Each true time takes the first unused detection within tol_s in
    // detection order, not the nearest one. The used flags stop one detection from being counted
    // for two truths.
    std::vector<bool> used(detected.size(), false);
    int matched = 0;
    for (double t : truth) {
        for (std::size_t i = 0; i < detected.size(); ++i) {
            if (!used[i] && std::abs(detected[i] - t) <= tol_s) {
                used[i] = true;
                ++matched;
                break;
            }
        }
    }
    // An empty detection list also returns here, which avoids dividing by detected.size() == 0 and
    // computing 0/0 in the F-measure.
    if (matched == 0) return {};
    Match m;
    // Example: 10 truths, 12 detections, 9 matched give precision 0.75 and recall 0.9. The
    // F-measure is then 2·0.675/1.65 ≈ 0.818.
    m.precision = double(matched) / double(detected.size());
    m.recall = double(matched) / double(truth.size());
    m.f_measure = 2.0 * m.precision * m.recall / (m.precision + m.recall);
    return m;
}

// Uses match's default tolerance of 0.05 s.
double f_measure(const std::vector<double>& truth, const std::vector<double>& detected) {
    return match(truth, detected).f_measure;
}

// ---- Detectors -------------------------------------------------------------------------------

TEST(DrumOnsets, KickDetectorFindsTheHitsOfAKickStemAtTheFileRate) {
    // Forty hits starting at 0.5 s end near 18.8 s, which fits inside the 20 s stem written below.
    const std::vector<double> truth = irregular_hits(40);
    const fs::path dir = temp_dir();
    // The second rate checks that the detector reports the file's own rate and places its frames
    // on that rate's grid.
    for (int rate : {44100, 22050}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        fs::path wav = dir / ("kick_" + std::to_string(rate) + ".wav");
        testkit::write_mono_wav(wav, testkit::drum_hits(truth, DrumSound::kick, rate, 20.0), rate);
        align_test::OnsetDetection d = align_test::detect_kick_onsets(wav);
        EXPECT_EQ(d.sample_rate_hz, rate);
        EXPECT_TRUE(std::is_sorted(d.onsets_s.begin(), d.onsets_s.end()));
        EXPECT_GE(f_measure(truth, d.onsets_s), 0.95);
        // Times sit on the 256-sample frame grid of the file's own rate.
        for (double t : d.onsets_s) {
            // At 44100 Hz a 256-sample frame lasts about 5.805 ms, so an onset at frame 100 is at
            // about 0.5805 s. Converting it back must give a whole frame count to within 1e-6.
            double frames = t * rate / 256.0;
            EXPECT_NEAR(frames, std::round(frames), 1e-6);
        }
    }
}

// On the whole drum stem the low-pass still lets some snare through (a 200 Hz tone is only
// about 10 dB down), so the loader prefers the kick component; every kick is found all the same.
TEST(DrumOnsets, KickDetectorFindsEveryKickOfAFullDrumStem) {
    // Kicks on every other pulse, snare between them, hi-hat on every pulse and between.
    std::vector<double> pulses = irregular_hits(48);
    // Even-indexed pulses become kicks and odd ones snares, 24 of each. Hi-hats fall on all 48
    // pulses and 0.23 s after each, which makes 96 hats.
    std::vector<double> kicks, snares, hats;
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        (k % 2 ? snares : kicks).push_back(pulses[k]);
        hats.push_back(pulses[k]);
        hats.push_back(pulses[k] + 0.23);
    }
    const int rate = 44100;
    // The 24 s length covers the last pulse near 22.6 s plus its offbeat hat.
    std::vector<std::vector<float>> parts{testkit::drum_hits(kicks, DrumSound::kick, rate, 24.0),
                                          testkit::drum_hits(snares, DrumSound::snare, rate, 24.0),
                                          testkit::drum_hits(hats, DrumSound::hihat, rate, 24.0)};
    fs::path wav = temp_dir() / "drums.wav";
    testkit::write_mono_wav(wav, testkit::mix(parts), rate);
    const std::vector<double> found = align_test::detect_kick_onsets(wav).onsets_s;
    // Recall is measured against the kicks alone, so extra snare detections cannot lower it.
    EXPECT_GE(match(kicks, found).recall, 0.95);
    // What else it finds is the snare that leaks through, never a hi-hat or nothing at all.
    std::vector<double> kicks_and_snares = kicks;
    kicks_and_snares.insert(kicks_and_snares.end(), snares.begin(), snares.end());
    // With a 20 ms tolerance, an offbeat hat 0.23 s after a pulse lies more than 0.2 s from any
    // kick or snare. Any detection of such a hat would therefore go unmatched and pull precision
    // below the bound.
    EXPECT_GE(match(kicks_and_snares, found, 0.02).precision, 0.95);
}

// Both detectors' outputs pass through dedup_onsets with its default gap before scoring, so this
// test judges the de-duplicated lists, not the raw detections.
TEST(DrumOnsets, SnareAndHihatDetectorsFindTheirComponentHits) {
    const int rate = 44100;
    const std::vector<double> truth = irregular_hits(30);
    fs::path dir = temp_dir();
    testkit::write_mono_wav(dir / "snare.wav",
                            testkit::drum_hits(truth, DrumSound::snare, rate, 15.0), rate);
    testkit::write_mono_wav(dir / "cymbals.wav",
                            testkit::drum_hits(truth, DrumSound::hihat, rate, 15.0), rate);
    auto snare =
        align_test::dedup_onsets(align_test::detect_snare_onsets(dir / "snare.wav").onsets_s);
    auto hihat =
        align_test::dedup_onsets(align_test::detect_hihat_onsets(dir / "cymbals.wav").onsets_s);
    EXPECT_GE(f_measure(truth, snare), 0.95);
    EXPECT_GE(f_measure(truth, hihat), 0.95);
}

// The path overloads and the sample overloads are run on the same audio, and their results must be
// identical, not merely close.
TEST(DrumOnsets, PathAndSamplesGiveTheSameOnsets) {
    const int rate = 22050;
    std::vector<float> y = testkit::drum_hits(irregular_hits(10), DrumSound::snare, rate, 6.0);
    fs::path wav = temp_dir() / "snare.wav";
    platform::write_wav(wav, y, rate);  // float samples: read back exactly
    align_test::Band band{150.0, 350.0};
    EXPECT_EQ(align_test::detect_band_onsets(wav, band).onsets_s,
              align_test::detect_band_onsets(y, rate, band).onsets_s);
    // The hi-hat detector on a file must give exactly what the broadband detector gives on the
    // same samples.
    EXPECT_EQ(align_test::detect_hihat_onsets(wav).onsets_s,
              align_test::detect_broadband_onsets(y, rate).onsets_s);

    // A compressed file cannot be read at any position: it is decoded whole first.
    const fs::path ogg = temp_dir() / "snare.ogg";
    // libsndfile is used directly here to write an Ogg Vorbis copy of the same samples.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE* out = sf_open(ogg.c_str(), SFM_WRITE, &info);
    // When sf_open fails, sf_strerror(nullptr) reports the error of that failed open.
    ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
    sf_writef_float(out, y.data(), static_cast<sf_count_t>(y.size()));
    sf_close(out);
    // This precondition keeps the test meaningful: the Ogg reader must report no random access, so
    // detection on this file has to take the decode-whole route.
    ASSERT_FALSE(platform::MonoAudioReader(ogg).random_access());
    // Vorbis is lossy, so the decoded samples differ from y. The file results are therefore
    // compared with detection on these decoded samples, not on y.
    const platform::MonoAudio decoded = platform::read_audio_mono(ogg);
    const auto from_file = align_test::detect_band_onsets(ogg, band).onsets_s;
    EXPECT_EQ(from_file, align_test::detect_band_onsets(decoded.samples, rate, band).onsets_s);
    // All ten snare hits must still be found after lossy encoding.
    EXPECT_EQ(from_file.size(), 10u);
    EXPECT_EQ(align_test::detect_hihat_onsets(ogg).onsets_s,
              align_test::detect_broadband_onsets(decoded.samples, rate).onsets_s);
}

// The cases are zero samples, 3 s of zeros, and three samples, which is fewer than one 256-sample
// frame. Each must give no onsets and must still report the file's sample rate.
TEST(DrumOnsets, EmptySilentAndTinyFilesHaveNoOnsets) {
    fs::path dir = temp_dir();
    const int rate = 44100;
    testkit::write_mono_wav(dir / "empty.wav", std::vector<float>{}, rate);
    testkit::write_mono_wav(dir / "silent.wav", std::vector<float>(rate * 3, 0.0f), rate);
    testkit::write_mono_wav(dir / "tiny.wav", std::vector<float>{0.5f, -0.5f, 0.25f}, rate);
    for (const char* name : {"empty.wav", "silent.wav", "tiny.wav"}) {
        SCOPED_TRACE(name);
        auto kick = align_test::detect_kick_onsets(dir / name);
        EXPECT_TRUE(kick.onsets_s.empty());
        EXPECT_EQ(kick.sample_rate_hz, rate);
        EXPECT_TRUE(align_test::detect_snare_onsets(dir / name).onsets_s.empty());
        EXPECT_TRUE(align_test::detect_hihat_onsets(dir / name).onsets_s.empty());
    }
}

// Text saved as .wav and a file that does not exist must both throw platform::FormatError with the
// file name in its message. If nothing is thrown, FAIL() is reached. Any other exception type
// escapes and fails the test.
TEST(DrumOnsets, UnreadableFilesFailNamingTheFile) {
    fs::path dir = temp_dir();
    // The temporary stream is flushed and closed at the end of this statement, before the detector
    // opens the file.
    std::ofstream(dir / "notes.wav") << "not audio at all";
    for (fs::path p : {dir / "notes.wav", dir / "missing.wav"}) {
        SCOPED_TRACE(p.string());
        try {
            align_test::detect_kick_onsets(p);
            FAIL() << "no error";
        } catch (const platform::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(p.filename().string()), std::string::npos)
                << e.what();
        }
    }
}

// ---- De-duplication --------------------------------------------------------------------------

TEST(DedupOnsets, KeepsTimesAtLeastTheGapAfterTheLastKeptOne) {
    struct Case {
        std::vector<double> in;
        double min_gap;
        std::vector<double> out;
    };
    // In the third case, 0.0 is kept, 0.1 is dropped (0.1 after the last kept time), 0.2 is kept
    // (0.2 after), 0.3 is dropped and 0.4 is kept. The second case shows that a gap exactly equal
    // to min_gap keeps the time.
    const std::vector<Case> cases{
        {{0.0, 0.10, 0.16}, 0.15, {0.0, 0.16}},
        {{0.0, 0.15, 0.30, 0.45}, 0.15, {0.0, 0.15, 0.30, 0.45}},
        {{0.0, 0.1, 0.2, 0.3, 0.4}, 0.15, {0.0, 0.2, 0.4}},  // compared with the last kept
        {{0.4, 0.0, 0.1}, 0.15, {0.0, 0.4}},                 // sorted first
        {{0.0, 0.1, 0.2}, 0.05, {0.0, 0.1, 0.2}},
        {{}, 0.15, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(align_test::dedup_onsets(c.in, c.min_gap), c.out)
            << ::testing::PrintToString(c.in);
    }
}

// ---- Tempo calibration -----------------------------------------------------------------------

SongData kick_score(int n_bars, double bpm, std::vector<double> kicks = {0.0, 0.5}) {
    // Kick positions are fractions of a bar. By default, kicks fall on the downbeat and halfway
    // through each bar.
    return testkit::kick_only_song(n_bars, bpm, std::move(kicks));
}

// The notated kicks played at bpm from time 0.
std::vector<double> played_kicks(const SongData& d, double bpm) {
    // Each bar's duration comes from its own time signature at the given bpm. Bar starts
    // accumulate, so an odd signature shifts every later kick. A position p in a bar lasting dur
    // seconds lands at start + p·dur.
    std::vector<double> times;
    double start = 0.0;
    for (int b = 0; b < d.n_bars; ++b) {
        double dur =
            align_test::bar_duration_seconds(d.time_sig[b].first, d.time_sig[b].second, bpm);
        for (double p : d.kick_positions[b])
            times.push_back(start + p * dur);
        start += dur;
    }
    return times;
}

TEST(CalibrateTempo, FindsThePlayedTempoOnTheStepGrid) {
    SongData score = kick_score(48, 120.0);
    // Two bars with other signatures make bar lengths uneven, so the calibration must follow
    // per-bar durations to hit the played tempo.
    score.time_sig[3] = {7, 8};
    score.time_sig[10] = {3, 4};
    // Exact equality holds because 126 and 114.5 are themselves points of the scan grid, and the
    // result is a grid value.
    EXPECT_EQ(align_test::calibrate_original_tempo(score, played_kicks(score, 126.0)), 126.0);
    EXPECT_EQ(align_test::calibrate_original_tempo(score, played_kicks(score, 114.5)), 114.5);
}

TEST(CalibrateTempo, EqualScoresKeepTheLowestTempoOfTheScan) {
    // A single kick on the downbeat of bar 0 matches at every tempo: the scan's first wins.
    SongData score = kick_score(4, 120.0, {});
    score.kick_positions[0] = {0.0};
    // 102 is 120·(1 − 0.15), the low end of the default range. With a range of 0.1 the low end
    // becomes 120·0.9 = 108, and that scan's first tempo wins instead.
    EXPECT_EQ(align_test::calibrate_original_tempo(score, std::vector<double>{0.0}), 102.0);
    EXPECT_EQ(align_test::calibrate_original_tempo(score, std::vector<double>{0.0}, 0.1, 0.5),
              108.0);
}

TEST(CalibrateTempo, LateFirstKickOrNoEvidenceKeepsTheDeclaredTempo) {
    struct Case {
        std::string name;
        int first_kick_bar;  // -1: no kick in the score
        bool with_onsets;
        double expected;
    };
    const std::vector<Case> cases{
        {"first kick in bar 8 is scanned", 8, true, 126.0},
        {"first kick in bar 9 is not", 9, true, 120.0},
        {"no kick in the score", -1, true, 120.0},
        {"no detected kick onsets", 0, false, 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SongData score = kick_score(48, 120.0);
        // A first_kick_bar of -1 clears every bar, leaving a score with no kicks at all.
        int clear_until = c.first_kick_bar < 0 ? score.n_bars : c.first_kick_bar;
        for (int b = 0; b < clear_until; ++b)
            score.kick_positions[b].clear();
        std::vector<double> onsets =
            c.with_onsets ? played_kicks(score, 126.0) : std::vector<double>{};
        // Kicks from bar 8 on still recover the played 126 bpm. Kicks starting at bar 9 leave the
        // declared 120, although the onsets are the same kind of evidence.
        EXPECT_EQ(align_test::calibrate_original_tempo(score, onsets), c.expected);
    }
}

TEST(CalibrateTempo, ChecksTheFirstBarsOnly) {
    // Kicks on the downbeats of bars 0 and 5, played at 126 bpm. Bar 5's kick picks the tempo
    // (the lowest grid tempo placing it within 50 ms is 125.5) only when bar 5 is checked; a
    // 6-bar score checks all its bars under the default of 40.
    SongData score = kick_score(6, 120.0, {});
    score.kick_positions[0] = {0.0};
    score.kick_positions[5] = {0.0};
    std::vector<double> onsets = played_kicks(score, 126.0);
    // At 126 bpm bar 5 starts at 5·240/126 ≈ 9.524 s. The grid tempo 125.5 puts it at ≈ 9.562 s,
    // 38 ms off, while 125.25 gives ≈ 9.581 s, 57 ms off. So 125.5 is the lowest tempo that
    // passes.
    EXPECT_EQ(align_test::calibrate_original_tempo(score, onsets), 125.5);
    EXPECT_EQ(align_test::calibrate_original_tempo(score, onsets, 0.15, 0.25, 6), 125.5);
    // With five bars checked, only bar 0's downbeat is left; it fits every tempo, so the scan's
    // first value, 102, wins.
    EXPECT_EQ(align_test::calibrate_original_tempo(score, onsets, 0.15, 0.25, 5), 102.0);
}

// ---- Command-line tool -----------------------------------------------------------------------

std::string run(const std::string& command) {
    // Collects the command's whole standard output. The exit status from pclose is discarded, and
    // an empty string comes back if the pipe cannot be opened.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    // fread returns 0 at end of stream or on error, and either ends the loop.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

TEST(OnsetsTool, PrintsTheLoaderOnsetsOfEachClassAsJson) {
    const int rate = 22050;
    const std::vector<double> truth = irregular_hits(12);
    fs::path wav = temp_dir() / "stem.wav";
    std::vector<std::vector<float>> parts{
        testkit::drum_hits(truth, DrumSound::kick, rate, 7.0),
        testkit::drum_hits(truth, DrumSound::snare, rate, 7.0, 2),
        testkit::drum_hits(truth, DrumSound::hihat, rate, 7.0, 3)};
    testkit::write_mono_wav(wav, testkit::mix(parts), rate);
    // QUENFOLD_BINARY_DIR must be defined at compile time as the build folder that holds
    // tools/quenfold-onsets.
    const std::string tool = std::string(QUENFOLD_BINARY_DIR) + "/tools/quenfold-onsets";
    auto printed = [&](const std::string& args) {
        // The path is wrapped in single quotes so the shell keeps spaces in it. The output must
        // parse as a JSON array of numbers, or json::parse or get throws and the test fails.
        return nlohmann::json::parse(run(tool + " '" + wav.string() + "'" + args))
            .get<std::vector<double>>();
    };
    // With no --class argument the tool prints kick onsets. Kick output is compared raw, but snare
    // and hi-hat output is compared after dedup_onsets.
    EXPECT_EQ(printed(""), align_test::detect_kick_onsets(wav).onsets_s);
    EXPECT_EQ(printed(" --class kick"), align_test::detect_kick_onsets(wav).onsets_s);
    EXPECT_EQ(printed(" --class snare"),
              align_test::dedup_onsets(align_test::detect_snare_onsets(wav).onsets_s));
    EXPECT_EQ(printed(" --class hihat"),
              align_test::dedup_onsets(align_test::detect_hihat_onsets(wav).onsets_s));
    // This guards against both sides being empty, which would make every equality above pass
    // trivially.
    EXPECT_FALSE(printed("").empty());
}

}  // namespace
