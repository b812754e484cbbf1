// Song loading from a song folder (built score plus synthetic drum stems), file search, onset
// offset and the DP baseline.
#include <gtest/gtest.h>

#include "tools/testkit/test_folders.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/align_test.h"
#include "experiments/align_test_dp.h"
#include "experiments/align_test_onsets.h"
#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"
#include "platform/errors.h"
#include "tools/testkit/drum_audio.h"
#include "tools/testkit/gpif_builder.h"

namespace fs = std::filesystem;
using curve_align::Song;
using curve_align::SongPtr;
using testkit::DrumSound;

namespace {

// The comma operator makes the cleanup call run once during static initialization, before any test
// runs; the constant exists only so the call can sit at namespace scope. It names the same prefix
// that temp_dir uses.
[[maybe_unused]] const bool temp_cleanup =
    (testkit::remove_temp_dirs_at_exit("quenfold_song"), true);

// This sample rate is used both to synthesize every stem and to write it, so sample counts and
// times agree throughout the file.
constexpr int RATE = 22050;
// The score is written at DECLARED_BPM, but the audio is timed at PLAYED_BPM. The 5% gap (126 /
// 120 = 1.05) is what load_song has to find, and LoadsAFolderWithBracketsInItsName expects the
// loaded tempo within 0.5 of 126.
constexpr double DECLARED_BPM = 120.0;
constexpr double PLAYED_BPM = 126.0;
// This is the bar index that gets the "Chorus" section, and only if the song has more bars than
// this. long_song (24 bars) gets it, and short_song (6 bars) has no section at all.
constexpr int SECTION_BAR = 8;

fs::path temp_dir() {
    return testkit::temp_dir("quenfold_song");
}

// Eighth-note groove: kick on 1 and 3, snare on 2 and 4, closed hi-hat on every eighth.
std::vector<testkit::Beat> groove() {
    // Each of the eight beats is an "Eighth", so one bar of 4/4 holds exactly this list.
    // Performance places its hits on the same eighth indices, so score and audio agree bar for
    // bar.
    std::vector<testkit::Beat> beats;
    for (int e = 0; e < 8; ++e) {
        std::vector<testkit::Note> notes{42};
        if (e == 0 || e == 4) notes.push_back(36);
        if (e == 2 || e == 6) notes.push_back(38);
        beats.push_back({"Eighth", notes});
    }
    return beats;
}

// A song of n bars declared at 120 bpm and played at 126, with its true hit times.
struct Performance {
    // The true hit times, in seconds, from the first bar start at 0.0. They serve as ground truth
    // for f_measure and for the bar-start checks.
    int n_bars = 0;
    std::vector<double> bar_starts;
    std::vector<double> kicks, snares, hats;
    double duration_s = 0.0;

    explicit Performance(int bars) : n_bars(bars) {
        // Bars follow the played tempo, not the declared one, so the audio runs faster than the
        // score says.
        const double bar_s = align_test::bar_duration_seconds(4, 4, PLAYED_BPM);
        for (int b = 0; b < n_bars; ++b) {
            double start = b * bar_s;
            bar_starts.push_back(start);
            for (int e = 0; e < 8; ++e) {
                // Hit e of bar b falls at b * bar_s + e * bar_s / 8. The kick goes on eighths 0
                // and 4 and the snare on 2 and 6, as in groove().
                double t = start + e * bar_s / 8.0;
                hats.push_back(t);
                if (e == 0 || e == 4) kicks.push_back(t);
                if (e == 2 || e == 6) snares.push_back(t);
            }
        }
        // One extra second after the last bar gives the final hits room to ring out before the
        // signal ends.
        duration_s = n_bars * bar_s + 1.0;
    }

    std::vector<float> kick() const {
        return testkit::drum_hits(kicks, DrumSound::kick, RATE, duration_s, 1);
    }
    std::vector<float> snare() const {
        return testkit::drum_hits(snares, DrumSound::snare, RATE, duration_s, 2);
    }
    std::vector<float> cymbals() const {
        return testkit::drum_hits(hats, DrumSound::hihat, RATE, duration_s, 3);
    }
    // drums.wav is the mix of the three component stems. Detection on the full stem therefore sees
    // the same hits as the components do.
    std::vector<float> drums() const {
        std::vector<std::vector<float>> parts{kick(), snare(), cymbals()};
        return testkit::mix(parts);
    }
};

// The function-local static builds the 24-bar performance once per process, and every test that
// uses it shares it.
const Performance& long_song() {
    static const Performance p(24);
    return p;
}
const Performance& short_song() {
    static const Performance p(6);
    return p;
}

// Each flag decides whether make_song_folder writes that file. The defaults write the score, the
// mixed drum stem and all three components.
struct Layout {
    bool score = true;
    bool drums = true;
    bool kick = true;
    bool snare = true;
    bool cymbals = true;
};

// A song folder as an import lays it out; returns the folder holding "drums.wav".
fs::path make_song_folder(const fs::path& song_dir, const Performance& perf, Layout layout = {}) {
    if (layout.score) {
        testkit::Score score = testkit::drum_score(perf.n_bars, DECLARED_BPM, groove());
        // The guard keeps the index inside master_bars. With 6 bars, SECTION_BAR 8 is skipped and
        // no section is written.
        if (SECTION_BAR < perf.n_bars) score.master_bars[SECTION_BAR].section = "Chorus";
        testkit::write_gp(score, song_dir / "Guitar Pro" / "song.gp");
    }
    // The returned path is this stems folder, not song_dir. Callers use it to reach drums.wav and
    // drum_components.
    fs::path stems = song_dir / "Stems" / "htdemucs";
    fs::create_directories(stems);
    if (layout.drums) testkit::write_mono_wav(stems / "drums.wav", perf.drums(), RATE);
    fs::path components = stems / "drum_components";
    if (layout.kick) testkit::write_mono_wav(components / "kick.wav", perf.kick(), RATE);
    if (layout.snare) testkit::write_mono_wav(components / "snare.wav", perf.snare(), RATE);
    if (layout.cymbals) testkit::write_mono_wav(components / "cymbals.wav", perf.cymbals(), RATE);
    return stems;
}

// The file holds only a four-byte tag and is not a usable MIDI file. The tests that use it check
// only which path the search picks.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "MThd";
}

// The expected lists in these tests are alphabetical, so comparisons against keys() rely on
// DetectedOnsets iterating in key order.
std::vector<std::string> keys(const curve_align::DetectedOnsets& d) {
    std::vector<std::string> out;
    for (const auto& [k, v] : d)
        out.push_back(k);
    return out;
}

// Greedy one-to-one matching: each truth time takes the first unused detection within 50 ms. For
// example, truth {1.0, 2.0} against detected {1.03, 3.0} matches one hit, so p = 1/2, r = 1/2 and
// F = 0.5.
double f_measure(const std::vector<double>& truth, const std::vector<double>& detected) {
    std::vector<bool> used(detected.size(), false);
    int matched = 0;
    for (double t : truth) {
        for (std::size_t i = 0; i < detected.size(); ++i) {
            if (!used[i] && std::abs(detected[i] - t) <= 0.05) {
                used[i] = true;
                ++matched;
                break;
            }
        }
    }
    // Returning early when nothing matched avoids dividing by p + r = 0. It also covers an empty
    // detected list, which would otherwise divide by zero.
    if (matched == 0) return 0.0;
    double p = double(matched) / double(detected.size());
    double r = double(matched) / double(truth.size());
    return 2 * p * r / (p + r);
}

// ---- Loading ---------------------------------------------------------------------------------

TEST(LoadSong, LoadsAFolderWithBracketsInItsName) {
    // Square brackets are glob metacharacters. Loading must treat the folder name literally for
    // the score and stem searches to find anything.
    fs::path song_dir = temp_dir() / "Band - Song [Live] (2019)";
    fs::path stems = make_song_folder(song_dir, long_song());
    // The AUTO-SYNCED file sorts before reference.mid, so the assertion on ref_midi shows that
    // generated MIDI is skipped.
    touch(song_dir / "Midi" / "a-AUTO-SYNCED.mid");
    touch(song_dir / "Midi" / "reference.mid");

    SongPtr song = curve_align::load_song(song_dir);
    EXPECT_EQ(song->name, "Band - Song [Live] (2019)");
    EXPECT_EQ(song->gp, song_dir / "Guitar Pro" / "song.gp");
    EXPECT_EQ(song->drums, stems / "drums.wav");
    EXPECT_EQ(song->ref_midi, song_dir / "Midi" / "reference.mid");
    // The section set comes from the "Chorus" bar written by make_song_folder.
    EXPECT_EQ(song->section_starts, std::set<int>{SECTION_BAR});

    // The score with its declared tempo replaced by the calibrated one.
    EXPECT_NEAR(song->tempo, PLAYED_BPM, 0.5);
    // The calibrated tempo replaces original_tempo, and the check on data shows that nothing else
    // extracted from the score changes.
    EXPECT_EQ(song->data.original_tempo, song->tempo);
    align_test::SongData declared = align_test::extract_song_data(song->gp);
    EXPECT_EQ(declared.original_tempo, DECLARED_BPM);
    declared.original_tempo = song->tempo;
    EXPECT_EQ(song->data, declared);

    // Kicks from the kick component, snare and hi-hat de-duplicated from theirs.
    fs::path components = stems / "drum_components";
    // Snare and hi-hat lists are passed through dedup_onsets. Kick onsets are taken from the kick
    // component as detected.
    EXPECT_EQ(keys(song->detected), (std::vector<std::string>{"hihat", "kick", "snare"}));
    EXPECT_EQ(song->kick_onsets, align_test::detect_kick_onsets(components / "kick.wav").onsets_s);
    EXPECT_EQ(song->detected.at("kick"), song->kick_onsets);
    EXPECT_EQ(song->detected.at("snare"),
              align_test::dedup_onsets(
                  align_test::detect_snare_onsets(components / "snare.wav").onsets_s));
    EXPECT_EQ(song->detected.at("hihat"),
              align_test::dedup_onsets(
                  align_test::detect_hihat_onsets(components / "cymbals.wav").onsets_s));
    EXPECT_GE(f_measure(long_song().kicks, song->kick_onsets), 0.95);
    EXPECT_GE(f_measure(long_song().snares, song->detected.at("snare")), 0.95);

    // Loading again gives bitwise the same bundle.
    SongPtr again = curve_align::load_song(song_dir);
    EXPECT_EQ(again->detected, song->detected);
    EXPECT_EQ(again->tempo, song->tempo);
}

TEST(LoadSong, MissingComponentsAreNotErrors) {
    struct Case {
        std::string name;
        Layout layout;
        std::vector<std::string> classes;
        std::string kick_source;
    };
    // kick_source is where the kick onsets come from. Without kick.wav they are detected on the
    // mixed drums.wav, and "kick" is present in detected in every case.
    const std::vector<Case> cases{
        {"no drum components",
         {.kick = false, .snare = false, .cymbals = false},
         {"kick"},
         "drums.wav"},
        {"snare only", {.kick = false, .cymbals = false}, {"kick", "snare"}, "drums.wav"},
        {"kick only", {.snare = false, .cymbals = false}, {"kick"}, "drum_components/kick.wav"},
        {"cymbals only", {.kick = false, .snare = false}, {"hihat", "kick"}, "drums.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path song_dir = temp_dir() / c.name;
        fs::path stems = make_song_folder(song_dir, short_song(), c.layout);
        SongPtr song = curve_align::load_song(song_dir);
        EXPECT_EQ(keys(song->detected), c.classes);
        EXPECT_EQ(song->kick_onsets,
                  align_test::detect_kick_onsets(stems / c.kick_source).onsets_s);
        // Even the fallback to the mixed stem must yield kicks, because the short song has real
        // kick hits in drums.wav.
        EXPECT_FALSE(song->kick_onsets.empty());
        // No MIDI file is created in these folders, so no reference can be found.
        EXPECT_FALSE(song->ref_midi.has_value());
    }
}

TEST(LoadSong, GeneratedMidiIsNeverTheReference) {
    struct Case {
        std::string name;
        std::vector<std::string> files;  // below the song folder
        std::optional<std::string> expected;
    };
    // Exclusion applies to every path component, not just the file name. In "marker in a folder
    // name", a.mid is dropped because its folder carries the marker, and z.mid is chosen. A Midi
    // folder may also have a longer name and nested subfolders.
    const std::vector<Case> cases{
        {"only generated files",
         {"Midi/song-AUTO-SYNCED.mid", "Midi/song-DTW-SYNCED.mid", "Midi/x-CURVE-SYNCED.mid",
          "Midi/x-OMNIZART.mid", "Midi/x-TRANSCRIBED.mid", "Midi/x-HYBRID-SYNCED.mid"},
         std::nullopt},
        {"generated beside the reference",
         {"Midi/a-AUTO-SYNCED.mid", "Midi/a-HYBRID-SYNCED.mid", "Midi/reference.mid"},
         "Midi/reference.mid"},
        {"marker in a folder name",
         {"Midi Guitar Pro/-TRANSCRIBED/a.mid", "Midi Guitar Pro/take/z.mid"},
         "Midi Guitar Pro/take/z.mid"},
        {"nested below a Midi folder", {"Midi/take 1/ref.mid"}, "Midi/take 1/ref.mid"},
        {"not in a Midi folder", {"Other/ref.mid"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path song_dir = temp_dir() / c.name;
        // The snare and cymbal components are left out, so only the kick stem is written beside
        // the drum mix; only ref_midi is under test here.
        make_song_folder(song_dir, short_song(), {.snare = false, .cymbals = false});
        for (const auto& f : c.files)
            touch(song_dir / f);
        SongPtr song = curve_align::load_song(song_dir);
        if (c.expected) {
            EXPECT_EQ(song->ref_midi, song_dir / *c.expected);
        } else {
            EXPECT_FALSE(song->ref_midi.has_value());
        }
    }
}

TEST(LoadSong, MissingScoreOrDrumStemIsNotFound) {
    fs::path root = temp_dir();
    // "{dir}" in each message stands for the song folder and is replaced below. Removing the score
    // or the mixed drum stem must both give NotFoundError.
    const std::vector<std::pair<Layout, std::string>> cases{
        {{.score = false}, "no gp matching {dir}/**/*.gp"},
        {{.drums = false}, "no drums.wav matching {dir}/**/Stems/**/drums.wav"},
    };
    int i = 0;
    for (const auto& [layout, message] : cases) {
        // The index gives each case its own folder, and the brackets again test literal matching
        // of the folder name.
        fs::path song_dir = root / ("song [" + std::to_string(i++) + "]");
        make_song_folder(song_dir, short_song(), layout);
        std::string expected = message;
        // 5 is the length of "{dir}".
        expected.replace(expected.find("{dir}"), 5, song_dir.string());
        try {
            curve_align::load_song(song_dir);
            // Only NotFoundError is caught, so any other exception type escapes and fails the
            // test, just as a missing throw does here.
            ADD_FAILURE() << "no error for " << message;
        } catch (const platform::NotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    // A song folder that does not exist at all is also a NotFoundError.
    EXPECT_THROW(curve_align::load_song(root / "no such song"), platform::NotFoundError);
}

TEST(LoadSong, UnreadableStemFailsNamingTheFile) {
    for (const char* component : {"kick.wav", "snare.wav", "cymbals.wav"}) {
        SCOPED_TRACE(component);
        fs::path song_dir = temp_dir() / component;
        fs::path stems = make_song_folder(song_dir, short_song());
        // Replacing one component with a truncated RIFF header must raise a FormatError whose
        // message contains that component's file name.
        std::ofstream(stems / "drum_components" / component, std::ios::trunc) << "RIFF garbage";
        try {
            curve_align::load_song(song_dir);
            ADD_FAILURE() << "no error";
        } catch (const platform::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(component), std::string::npos) << e.what();
        }
    }
}

TEST(LoadSong, SilentStemsGiveEmptyOnsetLists) {
    fs::path song_dir = temp_dir() / "silent";
    fs::path stems = make_song_folder(song_dir, short_song());
    // Four seconds of zeros for the snare and a kick file with no samples at all. Both must load,
    // giving empty lists rather than errors.
    std::vector<float> silence(RATE * 4, 0.0f);
    testkit::write_mono_wav(stems / "drum_components" / "snare.wav", silence, RATE);
    testkit::write_mono_wav(stems / "drum_components" / "kick.wav", std::vector<float>{}, RATE);
    SongPtr song = curve_align::load_song(song_dir);
    EXPECT_EQ(keys(song->detected), (std::vector<std::string>{"hihat", "kick", "snare"}));
    EXPECT_TRUE(song->detected.at("snare").empty());
    EXPECT_TRUE(song->kick_onsets.empty());
    // With no kick onsets there is nothing to calibrate against, so the declared tempo is kept.
    EXPECT_EQ(song->tempo, DECLARED_BPM);  // nothing to calibrate against
}

// ---- File search -----------------------------------------------------------------------------

TEST(FindOne, FirstMatchOutsideTheExcludedPaths) {
    // The base name holds the glob characters [ ] and *, which find_one must take literally.
    fs::path base = temp_dir() / "a [b] *";
    touch(base / "Midi" / "x-OMNIZART.mid");
    touch(base / "Midi" / "y.mid");
    const std::vector<std::string_view> markers(curve_align::GENERATED_MIDI_MARKERS.begin(),
                                                curve_align::GENERATED_MIDI_MARKERS.end());
    // Without exclusions the OMNIZART file comes first. With the generated-MIDI markers it is
    // skipped, and y.mid is returned.
    EXPECT_EQ(curve_align::find_one(base, "**/Midi*/**/*.mid", "midi"),
              base / "Midi" / "x-OMNIZART.mid");
    EXPECT_EQ(curve_align::find_one(base, "**/Midi*/**/*.mid", "midi", markers),
              base / "Midi" / "y.mid");
    // The marker ".mid" excludes every candidate. With the final argument false, find_one answers
    // nullopt. By default it throws NotFoundError with "no <label> matching <base>/<pattern>".
    const std::vector<std::string_view> everything{".mid"};
    EXPECT_EQ(curve_align::find_one(base, "**/*.mid", "midi", everything, false), std::nullopt);
    try {
        curve_align::find_one(base, "**/*.mid", "midi", everything);
        ADD_FAILURE() << "no error";
    } catch (const platform::NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "no midi matching " + base.string() + "/**/*.mid");
    }
}

// ---- Onset offset ----------------------------------------------------------------------------

Song hand_built_song(int n_bars) {
    // At 120 bpm in 4/4 each bar lasts 2 s, and a kick sits at position 0 of every bar. Kick
    // onsets 2b therefore mark bar b's start exactly, which the DP tests rely on.
    Song s;
    s.name = "hand built";
    s.data.n_bars = n_bars;
    s.data.original_tempo = 120.0;
    s.data.modified_tempo.assign(n_bars, 120.0);
    s.data.time_sig.assign(n_bars, {4, 4});
    s.data.kick_positions.assign(n_bars, {0.0});
    s.data.snare_positions.assign(n_bars, {0.5});
    s.data.hihat_positions.assign(n_bars, {});
    for (int b = 0; b < n_bars; ++b)
        s.kick_onsets.push_back(2.0 * b);
    s.detected["kick"] = s.kick_onsets;
    s.detected["snare"] = {1.0, 3.0};
    s.detected["hihat"] = {0.5};
    s.section_starts = {2};
    s.tempo = 120.0;
    return s;
}

TEST(ShiftOnsets, MovesEveryOnsetAndNothingElse) {
    auto song = std::make_shared<const Song>(hand_built_song(4));
    // A zero offset of either sign returns the same pointer, with no new bundle. The comparison is
    // on pointers.
    EXPECT_EQ(curve_align::shift_onsets(song, 0.0), song);
    EXPECT_EQ(curve_align::shift_onsets(song, -0.0), song);

    for (double offset : {0.03, -0.02}) {
        SongPtr shifted = curve_align::shift_onsets(song, offset);
        ASSERT_NE(shifted, song);
        for (std::size_t i = 0; i < song->kick_onsets.size(); ++i) {
            // The check is exact: each onset must equal original + offset, with no rounding or
            // re-detection.
            EXPECT_EQ(shifted->kick_onsets[i], song->kick_onsets[i] + offset);
        }
        ASSERT_EQ(keys(shifted->detected), keys(song->detected));
        for (const auto& [name, onsets] : song->detected) {
            for (std::size_t i = 0; i < onsets.size(); ++i) {
                EXPECT_EQ(shifted->detected.at(name)[i], onsets[i] + offset) << name;
            }
        }
        EXPECT_EQ(shifted->data, song->data);
        EXPECT_EQ(shifted->tempo, song->tempo);
        EXPECT_EQ(shifted->section_starts, song->section_starts);
        EXPECT_EQ(shifted->name, song->name);
    }
    // The given bundle is untouched.
    EXPECT_EQ(song->kick_onsets, hand_built_song(4).kick_onsets);
    EXPECT_EQ(song->detected, hand_built_song(4).detected);
}

// ---- DP baseline -----------------------------------------------------------------------------

TEST(DpBaseline, EndsOneBarOfThePreviousLengthAfterTheLastStart) {
    Song song = hand_built_song(52);
    // Only kick onsets remain as evidence.
    song.detected.erase("snare");
    song.detected.erase("hihat");
    curve_align::BarTimes times = curve_align::run_dp_baseline(song);
    // The result has one entry per bar plus the end of the last bar. Bars 50 and 51 start at 100
    // and 102, so the end is 102 + (102 − 100) = 104.
    ASSERT_EQ(times.size(), 53u);
    EXPECT_EQ(times[50], 100.0);
    EXPECT_EQ(times[51], 102.0);
    EXPECT_EQ(times[52], 104.0);
}

TEST(DpBaseline, PassesSnareAsEvidenceAndHihatAsActivity) {
    // Bar 3 has no kick and no snare, only a hi-hat on its downbeat, played 60 ms late: the
    // hi-hat onset is what places it.
    Song song = hand_built_song(6);
    // The section start is cleared, so no section boundary affects the placement of bar 3.
    song.section_starts.clear();
    song.data.kick_positions[3].clear();
    song.data.snare_positions[3].clear();
    song.data.hihat_positions[3] = {0.0};
    // The kick at 6.0 is missing, so only the hi-hat at 6.06 can place bar 3. Bar 4 must stay on
    // its kick at 8.0 rather than shift by the 60 ms.
    song.kick_onsets = {0.0, 2.0, 4.0, 8.0, 10.0};
    song.detected["kick"] = song.kick_onsets;
    song.detected["hihat"] = {6.06};
    curve_align::BarTimes times = curve_align::run_dp_baseline(song);
    ASSERT_EQ(times.size(), 7u);
    EXPECT_DOUBLE_EQ(times[3], 6.06);
    EXPECT_DOUBLE_EQ(times[4], 8.0);
}

TEST(DpBaseline, NeedsTwoBars) {
    // Fewer than two bars is a ValueError. Two bars give three times: two starts and the end.
    for (int n : {0, 1}) {
        EXPECT_THROW(curve_align::run_dp_baseline(hand_built_song(n)), platform::ValueError);
    }
    EXPECT_EQ(curve_align::run_dp_baseline(hand_built_song(2)).size(), 3u);
}

TEST(DpBaseline, FollowsTheBarsOfALoadedSong) {
    fs::path song_dir = temp_dir() / "song";
    make_song_folder(song_dir, long_song());
    SongPtr song = curve_align::load_song(song_dir);
    curve_align::BarTimes times = curve_align::run_dp_baseline(*song);
    // The result has one time per bar plus the closing time, so 24 bars give 25 entries.
    ASSERT_EQ(times.size(), long_song().bar_starts.size() + 1);
    for (std::size_t b = 0; b < long_song().bar_starts.size(); ++b) {
        // Each detected start must lie within 30 ms of the synthetic bar start played at 126 bpm.
        EXPECT_NEAR(times[b], long_song().bar_starts[b], 0.03) << "bar " << b;
    }
    // Onsets shifted 0.2 s later move every bar after the first (whose fallback start 0.0 stays
    // a candidate) by as much, within the matching tolerance.
    curve_align::BarTimes late =
        curve_align::run_dp_baseline(*curve_align::shift_onsets(song, 0.2));
    // Bar 0 is skipped, as the comment above explains. Every later bar must move by 0.2 s, give or
    // take 50 ms.
    for (std::size_t b = 1; b < times.size(); ++b) {
        EXPECT_NEAR(late[b] - times[b], 0.2, 0.05) << "bar " << b;
    }
}

// ---- Rendered songs --------------------------------------------------------------------------

// Songs rendered by the song studio (a sampled drum kit, per-hit jitter, tempo drift), checked
// against its ground truth: the kick onsets and every DP bar start.
TEST(LoadSongStudio, RenderedSongsMatchTheirGroundTruth) {
    // QUENFOLD_BINARY_DIR comes from the build. The test is skipped, not failed, when the studio
    // tool has not been built.
    const fs::path tool = fs::path(QUENFOLD_BINARY_DIR) / "tools" / "quenfold-studio";
    if (!fs::exists(tool)) GTEST_SKIP() << "quenfold-studio is not built";
    const fs::path library = temp_dir();
    for (const char* scenario : {"steady", "drift"}) {
        SCOPED_TRACE(scenario);
        // The paths are single-quoted for the shell, and the tool's output is discarded. A nonzero
        // exit status fails the scenario.
        const std::string command = "'" + tool.string() + "' song --scenario " + scenario +
                                    " --seed 1 --bars 12 '" + library.string() + "' > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The test expects the tool to name the song folder "<scenario>-<seed>", here with seed 1.
        const fs::path song_dir = library / (std::string(scenario) + "-1");
        const nlohmann::json truth =
            nlohmann::json::parse(std::ifstream(song_dir / "ground_truth.json"));
        std::vector<double> kicks;
        // Only hits of class "kick" are kept and sorted ascending, as onset lists are, to score
        // kick detection with f_measure.
        for (const auto& hit : truth["drum_hits"]) {
            if (hit["class"] == "kick") kicks.push_back(hit["time"].get<double>());
        }
        std::sort(kicks.begin(), kicks.end());
        const auto bar_starts = truth["bar_starts"].get<std::vector<double>>();

        SongPtr song = curve_align::load_song(song_dir);
        EXPECT_GE(f_measure(kicks, song->kick_onsets), 0.9);
        curve_align::BarTimes times = curve_align::run_dp_baseline(*song);
        // The assertion needs bar_starts to hold as many entries as run_dp_baseline returns, one
        // per bar plus the closing time.
        ASSERT_EQ(times.size(), bar_starts.size());
        for (std::size_t b = 0; b < times.size(); ++b) {
            // The 60 ms tolerance is twice the 30 ms used for the synthetic song, allowing for the
            // rendered songs' per-hit jitter and tempo drift.
            EXPECT_NEAR(times[b], bar_starts[b], 0.06) << "bar " << b;
        }
    }
}

}  // namespace
