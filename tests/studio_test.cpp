// Song studio: scores read back as composed, ground truth agrees with the score and with the
// rendered audio, repeats play out in the right order, files are reproducible.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "experiments/align_test.h"
#include "tools/studio_lib/studio.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty directory under the system temp directory, named after this process's id and
// `name`. Whatever a previous call left under the same name is removed first, so every call starts
// from an empty folder.
fs::path temp_dir(const std::string& name) {
    fs::path dir =
        fs::temp_directory_path() / ("quenfold_studio_test_" + std::to_string(::getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Only the scenario, the bar count and the seed are set, and the seed defaults to 5. Every other
// field keeps the defaults of `studio::Options`.
studio::Options options(const std::string& scenario, int bars, std::uint64_t seed = 5) {
    studio::Options o;
    o.scenario = scenario;
    o.bars = bars;
    o.seed = seed;
    return o;
}

// Rounding to four decimals lets bar fractions computed two ways compare exactly in sets and
// vectors. For example, step 1 of 3 gives 0.33333… on both sides, and both round to 0.3333.
double round4(double x) {
    return std::nearbyint(x * 10000.0) / 10000.0;
}

// The notated positions of one written bar, per reader class, from the plan's drum events.
std::map<std::string, std::vector<double>> plan_positions(const studio::PlanBar& bar) {
    // A set drops repeated hits of one class at one step, such as two keys of the same class, and
    // keeps positions sorted. A position is `step / steps()`, so step 4 of a 16-step bar gives
    // 0.25.
    std::map<std::string, std::set<double>> sets;
    for (const auto& e : bar.drums)
        for (int midi : e.keys) {
            std::string cls = studio::drum_class_of(midi);
            if (cls == "kick" || cls == "snare" || (cls == "hihat"))
                sets[cls].insert(round4(static_cast<double>(e.step) / bar.steps()));
        }
    std::map<std::string, std::vector<double>> out;
    // Reading `sets[c]` creates an empty set when the bar has no hit of that class. That way each
    // of the three classes gets an entry, which callers index directly.
    for (const char* c : {"kick", "snare", "hihat"})
        out[c] = std::vector<double>(sets[c].begin(), sets[c].end());
    return out;
}

// Failures are recorded through gtest instead of aborting the test. If the file doesn't open, an
// empty vector is returned, and later size or sample checks then fail.
std::vector<std::int16_t> read_wav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return {};
    EXPECT_EQ(info.samplerate, studio::SAMPLE_RATE);
    EXPECT_EQ(info.channels, 1);
    std::vector<std::int16_t> x(static_cast<std::size_t>(info.frames));
    // `sf_read_short` returns the samples as 16-bit integers whatever the file's own sample format
    // is.
    sf_read_short(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- Score read back -------------------------------------------------------------------------

struct ScoreCase {
    std::string scenario;
    int bars;
    // This makes gtest print only the scenario name for a parameter.
    friend void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.scenario; }
};

class StudioScore : public ::testing::TestWithParam<ScoreCase> {};

// The composed plan is written as a score file and read back through the aligner's song
// extraction. Each written bar is then checked for meter, declared tempo, hit positions per class
// and section marks.
TEST_P(StudioScore, ReaderSeesTheComposedBarsMetersTempiAndHits) {
    const ScoreCase& c = GetParam();
    studio::SongPlan plan = studio::compose_song(options(c.scenario, c.bars));
    fs::path gp = temp_dir("score_" + c.scenario) / "song.gp";
    testkit::write_gp(studio::build_score(plan), gp);

    align_test::SongData data = align_test::extract_song_data(gp);
    ASSERT_EQ(data.n_bars, c.bars);
    EXPECT_DOUBLE_EQ(data.original_tempo, plan.declared_bpm);
    std::set<int> sections;
    for (int i = 0; i < c.bars; ++i) {
        const studio::PlanBar& bar = plan.written[static_cast<std::size_t>(i)];
        SCOPED_TRACE("bar " + std::to_string(i));
        EXPECT_EQ(data.time_sig[static_cast<std::size_t>(i)], std::make_pair(bar.num, bar.den));
        EXPECT_DOUBLE_EQ(data.modified_tempo[static_cast<std::size_t>(i)], bar.declared_bpm);
        auto want = plan_positions(bar);
        // A song without a drum track must read back with empty position lists for all three
        // classes, whatever drum events the plan holds.
        if (!plan.has_drum_track) want = {{"kick", {}}, {"snare", {}}, {"hihat", {}}};
        EXPECT_EQ(data.kick_positions[static_cast<std::size_t>(i)], want["kick"]);
        EXPECT_EQ(data.snare_positions[static_cast<std::size_t>(i)], want["snare"]);
        EXPECT_EQ(data.hihat_positions[static_cast<std::size_t>(i)], want["hihat"]);
        if (bar.section) sections.insert(i);
    }
    // Section starts are indices of written bars, not played bars.
    EXPECT_EQ(align_test::extract_section_starts(gp), sections);
    auto tracks = align_test::list_tracks(gp);
    EXPECT_EQ(std::count_if(tracks.begin(), tracks.end(), [](auto& t) { return t.is_drums; }),
              plan.has_drum_track ? 1 : 0);
}

// The name generator uses the scenario as the test name, so each scenario appears only once in
// this list.
INSTANTIATE_TEST_SUITE_P(Scenarios, StudioScore,
                         ::testing::Values(ScoreCase{"steady", 9}, ScoreCase{"meter_changes", 8},
                                           ScoreCase{"tempo_change", 6}, ScoreCase{"pickup", 4},
                                           ScoreCase{"sparse_drums", 8}, ScoreCase{"repeats", 12},
                                           ScoreCase{"no_drums", 4}),
                         [](const auto& param_info) { return param_info.param.scenario; });

TEST(StudioScore, DrumTracksHoldEveryStyleAndMeterTheComposerUses) {
    // Every bar's drum voice fills its bar exactly: the reader's bar fractions stop below 1.
    for (const char* sc : {"steady", "meter_changes", "sparse_drums", "rubato"}) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            studio::SongPlan plan = studio::compose_song(options(sc, 16, seed));
            for (const auto& bar : plan.written) {
                int end = 0;
                // Drum events must be in step order and must not overlap: each one starts at or
                // after the end of the one before. For example, events (0, 4), (4, 4) and (8, 8)
                // in a 16-step bar end at 16, which passes.
                for (const auto& e : bar.drums) {
                    EXPECT_GE(e.step, end) << sc;
                    end = e.step + e.length;
                }
                EXPECT_LE(end, bar.steps()) << sc;
            }
        }
    }
}

// ---- Played order ----------------------------------------------------------------------------

std::vector<studio::PlanBar> bars(int n) {
    // The bars are default-constructed, so only the fields a case sets afterwards drive
    // `playback_order`.
    return std::vector<studio::PlanBar>(static_cast<std::size_t>(n));
}

TEST(StudioPlaybackOrder, RepeatsEndingsSegnoAndCoda) {
    // The repeats scenario's layout at 12 written bars: |: 0 1 2 [1. 3 :| [2. 4 | %5 6 7(To Coda)
    // 8 9(D.S. al Coda) | Coda 10 11.
    studio::SongPlan plan = studio::compose_song(options("repeats", 12));
    EXPECT_EQ(plan.played_order,
              (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 4, 5, 6, 7, 8, 9, 5, 6, 7, 10, 11}));

    // Bar 1 starts the repeat and bar 2 ends it with a count of 3. So bars 1 and 2 play three
    // times, while bars 0 and 3 play once.
    auto three_times = bars(4);
    three_times[1].repeat_start = true;
    three_times[2].repeat_end_count = 3;
    EXPECT_EQ(studio::playback_order(three_times), (std::vector<int>{0, 1, 2, 1, 2, 1, 2, 3}));

    // A Fine target on bar 1 and a Da Capo al Fine jump on bar 4 give this order: play 0 to 4, go
    // back to 0, and stop after bar 1.
    auto da_capo_al_fine = bars(5);
    da_capo_al_fine[1].targets = {"Fine"};
    da_capo_al_fine[4].jumps = {"DaCapoAlFine"};
    EXPECT_EQ(studio::playback_order(da_capo_al_fine), (std::vector<int>{0, 1, 2, 3, 4, 0, 1}));
}

// ---- Ground truth without audio --------------------------------------------------------------

TEST(StudioGroundTruth, HitsFollowTheScoreOfEachPlayedBarAndTheTimingModel) {
    for (const char* sc :
         {"steady", "rubato", "meter_changes", "repeats", "intro_long", "pickup"}) {
        SCOPED_TRACE(sc);
        studio::SongPlan plan = studio::compose_song(options(sc, 12));
        studio::Performance perf = studio::perform_song(plan);
        const std::size_t n = plan.played_order.size();
        // `bar_starts` holds one start per played bar plus the end of the last bar, which makes n
        // + 1 entries.
        ASSERT_EQ(perf.bar_starts.size(), n + 1);
        std::map<int, std::map<std::string, std::set<double>>> heard;
        for (const auto& h : perf.hits) {
            // Hits with a negative bar are left out of the checks.
            if (h.bar < 0) continue;
            auto b = static_cast<std::size_t>(h.bar);
            double start = perf.bar_starts[b];
            double dur = perf.bar_starts[b + 1] - start;
            double t = static_cast<double>(h.sample) / studio::SAMPLE_RATE;
            // A hit's time is its bar's start plus its position times the bar's length. For a bar
            // starting at 2.0 s and lasting 2.0 s, position 0.25 gives 2.5 s.
            EXPECT_NEAR(t, start + h.position * dur, 0.02);  // > 6 sigma of 3 ms
            heard[h.bar][studio::drum_class_of(h.midi)].insert(round4(h.position));
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto& bar = plan.written[static_cast<std::size_t>(plan.played_order[i])];
            double dur = perf.bar_starts[i + 1] - perf.bar_starts[i];
            // The expected length is num × 240 / den / bpm. A 4/4 bar at 120 bpm gives 2.0 s, and
            // a 7/8 bar at 105 bpm also gives 2.0 s.
            EXPECT_NEAR(dur, bar.num * 240.0 / bar.den / plan.played_bpm[i], 1e-9);
            auto want = plan_positions(bar);
            for (const char* c : {"kick", "snare", "hihat"}) {
                // Hits are grouped by played-bar index but compared with the written bar that is
                // played there. A repeated bar must therefore sound its hits again, and a played
                // bar with no hits compares as empty.
                auto& got = heard[static_cast<int>(i)][c];
                EXPECT_EQ(std::vector<double>(got.begin(), got.end()), want[c])
                    << "played bar " << i << " " << c;
            }
        }
    }
}

TEST(StudioGroundTruth, TempoCurveIntroAndPickupFollowTheScenario) {
    auto plan_of = [](const char* sc, int bars) { return studio::compose_song(options(sc, bars)); };
    auto steady = plan_of("steady", 16);
    // Without a tempo curve, each played tempo must equal the declared one exactly.
    for (double bpm : steady.played_bpm)
        EXPECT_EQ(bpm, steady.declared_bpm);

    // Over 64 bars, the drift must stay within ±6 % of the declared tempo and still span more than
    // 6 percentage points.
    auto drift = plan_of("drift", 64);
    double lo = 1e9, hi = 0;
    for (double bpm : drift.played_bpm) {
        lo = std::min(lo, bpm / drift.declared_bpm);
        hi = std::max(hi, bpm / drift.declared_bpm);
    }
    EXPECT_GE(lo, 0.94 - 1e-9);
    EXPECT_LE(hi, 1.06 + 1e-9);
    EXPECT_GT(hi - lo, 0.06);

    auto change = plan_of("tempo_change", 8);
    // The declared tempo changes between written bars 3 and 4. Bar 5 must then be played within 5
    // % of its own declared tempo.
    EXPECT_NE(change.written[3].declared_bpm, change.written[4].declared_bpm);
    EXPECT_NEAR(change.played_bpm[5] / change.written[5].declared_bpm, 1.0, 0.05);

    auto intro = plan_of("intro_long", 8);
    auto intro_perf = studio::perform_song(intro);
    EXPECT_GE(intro.intro.size(), 4u);
    // Each intro entry counts as 240 / `intro_bpm[0]` seconds. Four entries at 120 bpm put bar 0
    // at 8.0 s.
    EXPECT_NEAR(intro_perf.bar_starts[0],
                static_cast<double>(intro.intro.size()) * 240.0 / intro.intro_bpm[0], 1e-9);
    auto short_intro = studio::perform_song(plan_of("intro_short", 8));
    EXPECT_GT(short_intro.bar_starts[0], 0.0);

    auto pickup = plan_of("pickup", 8);
    auto pickup_perf = studio::perform_song(pickup);
    double bar0 = pickup_perf.bar_starts[1] - pickup_perf.bar_starts[0];
    // The pickup bar starts before the recording, 0.4 of its own length early; a 2.0 s bar starts
    // at −0.8 s. The first hit must still fall at or after sample 0.
    EXPECT_NEAR(pickup_perf.bar_starts[0], -0.4 * bar0, 1e-9);
    EXPECT_GE(pickup_perf.hits.front().sample, 0);
}

// ---- Reference MIDI --------------------------------------------------------------------------

struct MidiEvent {
    // The tick is absolute, summed from the deltas. For meta events, `a` holds the meta type and
    // `data` the payload; otherwise `a` and `b` are the data bytes.
    std::int64_t tick;
    int status;
    int a;
    int b;
    std::string data;  // meta events
};

// A minimal reader of the Standard MIDI Files the studio writes: tracks of events.
std::vector<std::vector<MidiEvent>> read_smf(const std::string& f, int& ppq) {
    // Reads n bytes at `at` as a big-endian unsigned number.
    auto u = [&](std::size_t at, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | static_cast<unsigned char>(f[at + static_cast<std::size_t>(i)]);
        return v;
    };
    EXPECT_EQ(f.substr(0, 4), "MThd");
    // The division field sits at offset 12 of the standard header and is taken as ticks per
    // quarter note. Chunks start at 14, after the 6-byte header and its 8-byte chunk head.
    ppq = static_cast<int>(u(12, 2));
    std::vector<std::vector<MidiEvent>> tracks;
    std::size_t at = 14;
    while (at + 8 <= f.size()) {
        EXPECT_EQ(f.substr(at, 4), "MTrk");
        // Each chunk is "MTrk", a 4-byte length, then its events. `end` marks where that track's
        // events stop.
        std::size_t end = at + 8 + u(at + 4, 4);
        at += 8;
        std::vector<MidiEvent> events;
        std::int64_t tick = 0;
        while (at < end) {
            std::uint64_t delta = 0;
            unsigned char c;
            // A delta is a variable-length number with 7 bits per byte, where every byte except
            // the last has its high bit set. For example, 0x81 0x00 reads as 128.
            do {
                c = static_cast<unsigned char>(f[at++]);
                delta = (delta << 7) | (c & 0x7F);
            } while (c & 0x80);
            tick += static_cast<std::int64_t>(delta);
            // Each event is read with its own status byte.
            int status = static_cast<unsigned char>(f[at++]);
            MidiEvent e{tick, status, 0, 0, {}};
            if (status == 0xFF) {
                e.a = static_cast<unsigned char>(f[at++]);
                std::size_t len = static_cast<unsigned char>(f[at++]);
                e.data = f.substr(at, len);
                at += len;
            } else {
                e.a = static_cast<unsigned char>(f[at++]);
                // Program change (0xCn) carries one data byte; every other channel message here is
                // read with two.
                if ((status & 0xF0) != 0xC0) e.b = static_cast<unsigned char>(f[at++]);
            }
            events.push_back(e);
        }
        tracks.push_back(events);
    }
    return tracks;
}

TEST(StudioMidi, DrumNotesThroughTheTempoMapLandOnTheTrueHitTimes) {
    for (const char* sc : {"pickup", "intro_long", "meter_changes", "rubato"}) {
        SCOPED_TRACE(sc);
        studio::SongPlan plan = studio::compose_song(options(sc, 8));
        studio::Performance perf = studio::perform_song(plan);
        int ppq = 0;
        auto tracks = read_smf(studio::reference_midi(plan, perf), ppq);
        // Track 0 carries the tempo map and track 1 the drum notes.
        ASSERT_EQ(tracks.size(), 6u);
        // Tick -> seconds through the tempo track.
        std::vector<std::pair<std::int64_t, double>> tempo;  // (tick, seconds per tick)
        for (const auto& e : tracks[0])
            if (e.status == 0xFF && e.a == 0x51) {
                // A set-tempo payload is 3 bytes of microseconds per quarter note. Dividing by 1e6
                // and by ppq gives seconds per tick: 500000 µs at ppq 480 is about 0.00104 s.
                double us = static_cast<double>((static_cast<unsigned char>(e.data[0]) << 16) |
                                                (static_cast<unsigned char>(e.data[1]) << 8) |
                                                static_cast<unsigned char>(e.data[2]));
                tempo.emplace_back(e.tick, us / 1e6 / ppq);
            }
        // The tempo segments are summed up to `tick`. With tempos at ticks 0 and 960, tick 1200
        // adds 960 ticks at the first rate and 240 at the second. Ticks before the first tempo
        // event add nothing.
        auto seconds = [&](std::int64_t tick) {
            double t = 0;
            for (std::size_t i = 0; i < tempo.size(); ++i) {
                std::int64_t next = i + 1 < tempo.size() ? tempo[i + 1].first : tick;
                std::int64_t span = std::min(tick, next) - tempo[i].first;
                if (span > 0) t += static_cast<double>(span) * tempo[i].second;
            }
            return t;
        };
        std::vector<double> heard;
        for (const auto& e : tracks[1])
            if ((e.status & 0xF0) == 0x90 && (e.status & 0x0F) == 9 && e.b > 0)
                heard.push_back(seconds(e.tick));
        std::sort(heard.begin(), heard.end());
        // The sorted note times are compared index by index with `perf.hits`, so those hits must
        // be in time order. The 1.5 ms allowance covers the rounding of times to ticks.
        ASSERT_EQ(heard.size(), perf.hits.size());
        for (std::size_t i = 0; i < heard.size(); ++i)
            EXPECT_NEAR(heard[i], static_cast<double>(perf.hits[i].sample) / studio::SAMPLE_RATE,
                        0.0015);
    }
}

// ---- Audio -----------------------------------------------------------------------------------

// The first place within ±20 ms of `at` where the energy of the next millisecond of the
// signal's first difference jumps to three times that of the millisecond before and to a fair
// share of the loudest millisecond nearby: the sound's onset, found from the audio alone. The
// difference stresses the attack over the low, slowly beating tail of an earlier kick.
std::int64_t energy_rise(const std::vector<std::int16_t>& x, std::int64_t at) {
    // The 44-sample window and the 882-sample reach are the millisecond and the ±20 ms of the
    // comment above.
    const std::int64_t win = 44;
    const auto n = static_cast<std::int64_t>(x.size());
    auto energy = [&](std::int64_t from) {
        double e = 0;
        // The loop starts at index 1 at least, so `i - 1` is always valid. Windows that run past
        // the end are cut short, and windows wholly outside the signal sum to 0.
        for (std::int64_t i = std::max<std::int64_t>(1, from); i < std::min(from + win, n); ++i) {
            double d = static_cast<double>(x[static_cast<std::size_t>(i)]) -
                       x[static_cast<std::size_t>(i - 1)];
            e += d * d;
        }
        return e;
    };
    double loudest = 0;
    // The loudest window is searched from 20 ms before to 40 ms after `at`, in 11-sample steps.
    for (std::int64_t i = at - 882; i < at + 1764; i += 11)
        loudest = std::max(loudest, energy(i));
    for (std::int64_t i = std::max<std::int64_t>(0, at - 882); i < std::min(n, at + 882); ++i) {
        double after = energy(i);
        // The +1.0 keeps a silent window before from letting any tiny energy count as a rise. For
        // example, before = 100 and after = 400 passes, since 400 ≥ 301, if 400 is also at least 2
        // % of the loudest. With no match the result is −1, which fails the caller's time check.
        if (after >= 0.02 * loudest && after >= 3.0 * energy(i - win) + 1.0) return i;
    }
    return -1;
}

TEST(StudioAudio, EveryKickStartsAtItsStatedTimeAndStemsSumExactly) {
    for (int kit : {0, 8, 16, 32, 40}) {
        SCOPED_TRACE("kit " + std::to_string(kit));
        studio::Options o = options("rubato", 4, 11);
        o.kit = kit;
        fs::path lib = temp_dir("audio_" + std::to_string(kit));
        studio::WrittenSong song = studio::write_song(o, lib);
        // The stems sit under a folder named `<scenario>-<seed>`.
        fs::path stems = song.folder / "Stems" / "studio" / "rubato-11";
        auto kick = read_wav(stems / "drum_components" / "kick.wav");
        std::ifstream gt_in(song.folder / "ground_truth.json");
        nlohmann::json gt = nlohmann::json::parse(gt_in);
        int kicks = 0;
        // Every kick of the ground truth must have an onset found in the kick stem within 5 ms of
        // its stated time.
        for (const auto& h : gt["drum_hits"]) {
            if (h["class"] != "kick") continue;
            ++kicks;
            double t = h["time"].get<double>();
            auto found = energy_rise(kick, std::llround(t * studio::SAMPLE_RATE));
            EXPECT_NEAR(static_cast<double>(found) / studio::SAMPLE_RATE, t, 0.005);
        }
        EXPECT_GE(kicks, 4);
        EXPECT_EQ(gt["n_bars"], 4);
        // The ground truth gives 4 bars and 5 bar starts, one per bar plus the end of the last
        // bar.
        EXPECT_EQ(gt["bar_starts"].size(), 5u);

        auto drums = read_wav(stems / "drums.wav");
        auto mix = read_wav(song.folder / "Audio Track" / "rubato-11.wav");
        std::vector<std::vector<std::int16_t>> components, others;
        for (const char* c : {"snare", "cymbals", "toms"})
            components.push_back(read_wav(stems / "drum_components" / (std::string(c) + ".wav")));
        for (const char* s : {"bass", "other", "vocals"})
            others.push_back(read_wav(stems / (std::string(s) + ".wav")));
        ASSERT_EQ(drums.size(), mix.size());
        std::size_t drum_mismatch = 0, mix_mismatch = 0;
        double other_energy = 0;
        // Sums are taken in `int`, so the check needs an exact sample-by-sample identity with no
        // 16-bit clipping. The drum stem must be the sum of the four component stems, and the mix
        // must be drums plus bass, other and vocals. `other_energy` makes sure the non-drum stems
        // aren't all silent, so the mix check is more than drums against drums.
        for (std::size_t i = 0; i < drums.size(); ++i) {
            int d = kick[i];
            for (auto& c : components)
                d += c[i];
            int m = drums[i];
            for (auto& s : others) {
                m += s[i];
                other_energy += std::abs(s[i]);
            }
            drum_mismatch += d != drums[i];
            mix_mismatch += m != mix[i];
        }
        EXPECT_EQ(drum_mismatch, 0u);
        EXPECT_EQ(mix_mismatch, 0u);
        EXPECT_GT(other_energy, 0);
        EXPECT_TRUE(fs::exists(song.folder / "Guitar Pro" / "rubato-11.gp"));
    }
}

TEST(StudioAudio, SameSeedGivesIdenticalFilesAndBleedLeaksTheMixIntoDrums) {
    studio::Options o = options("sparse_drums", 3, 21);
    auto a = studio::write_song(o, temp_dir("same_a"));
    // The second run uses one thread, and every file of the first run must be byte-identical in
    // it. Only files present in the first folder are compared.
    o.threads = 1;
    auto b = studio::write_song(o, temp_dir("same_b"));
    for (const auto& entry : fs::recursive_directory_iterator(a.folder)) {
        if (!entry.is_regular_file()) continue;
        fs::path rel = fs::relative(entry.path(), a.folder);
        EXPECT_TRUE(file_bytes(entry.path()) == file_bytes(b.folder / rel)) << rel;
    }

    o.bleed = 0.25;
    o.noise_db = -50.0;
    auto c = studio::write_song(o, temp_dir("bleed"));
    fs::path stems = c.folder / "Stems" / "studio" / "sparse_drums-21";
    fs::path clean = a.folder / "Stems" / "studio" / "sparse_drums-21";
    auto drums = read_wav(stems / "drums.wav");
    auto clean_drums = read_wav(clean / "drums.wav");
    auto bass = read_wav(stems / "bass.wav");
    auto other = read_wav(stems / "other.wav");
    auto vocals = read_wav(stems / "vocals.wav");
    std::size_t off = 0;
    for (std::size_t i = 0; i < drums.size(); ++i) {
        // The bled drum stem must equal the clean run's drum stem plus 0.25 times the other three
        // stems, within 1 LSB of rounding. The stems are summed as `int`, so the sum does not
        // wrap.
        double leak = 0.25 * (bass[i] + other[i] + vocals[i]);
        off += std::abs(drums[i] - clean_drums[i] - leak) > 1.0;
    }
    EXPECT_EQ(off, 0u);
    auto mix = read_wav(c.folder / "Audio Track" / "sparse_drums-21.wav");
    auto clean_mix = read_wav(a.folder / "Audio Track" / "sparse_drums-21.wav");
    // The mix of the bled run must differ from the clean mix.
    EXPECT_NE(mix, clean_mix);
}

}  // namespace
