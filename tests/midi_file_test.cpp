// Standard MIDI File reader and writer: byte layout, round trips, damaged input, values that do
// not fit their fields, and files read back by an independent reader (mido).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/errors.h"
#include "platform/midi_file.h"
#include "tests/mido_reader.h"

namespace fs = std::filesystem;
namespace midi = platform::midi;

namespace {

// Builds a per-test scratch directory from the process id, suite name and test name, and empties
// it with remove_all before recreating it, so each call starts with no entries; a second call in
// the same test wipes what the first one held.
fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() / ("quenfold_midi_" + std::to_string(::getpid()) +
                                                "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Each int is narrowed to a char, so callers pass values 0..255 to get exactly those raw bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Format and track count take two big-endian bytes with the high byte fixed at 0, so only values
// up to 255 fit; the division is split into high and low bytes, e.g. 480 gives 0x01, 0xE0.
std::string header(int format, int n_tracks, int division) {
    return "MThd" + bytes({0, 0, 0, 6, 0, format, 0, n_tracks, division >> 8, division & 0xFF});
}

// Prefixes the body with "MTrk" and its size as a four-byte big-endian length, e.g. 20 bytes gives
// 00 00 00 14; no end-of-track is added, so damaged-input cases can leave it out.
std::string chunk(const std::string& body) {
    auto n = static_cast<int>(body.size());
    return "MTrk" + bytes({n >> 24, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF}) + body;
}

// Track 0 holds only meta events; the second tempo lands at tick 1680, which is seven eighth notes
// of 240 ticks, one 7/8 bar. In track 1 the last delta of 200000 needs three VLQ bytes: 200000 =
// 12*16384 + 26*128 + 64.
midi::MidiFile two_track_file() {
    midi::MidiFile f;
    f.tracks.push_back({midi::track_name(0, "tempo"), midi::set_tempo(0, 500000),
                        midi::time_signature(0, 7, 8), midi::set_tempo(1680, 428571)});
    f.tracks.push_back({midi::note_on(0, 0, 36, 120), midi::note_off(480, 0, 36),
                        midi::note_on(0, 0, 36, 120), midi::note_off(200000, 0, 36)});
    return f;
}

// Reads the whole file in binary mode, so the test can compare its exact contents.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// With no division set, the header carries 480 ticks per beat. Tempo 500000 is 0x07A120 in three
// bytes, channel 9 makes the statuses 0x99 and 0x89, and encode appends the end-of-track itself.
TEST(MidiFileWrite, BytesOfATinyFormat0File) {
    midi::MidiFile f;
    f.format = 0;
    f.tracks.push_back(
        {midi::set_tempo(0, 500000), midi::note_on(0, 9, 38, 100), midi::note_off(128, 9, 38)});
    std::string expected =
        header(0, 1, 480) + chunk(bytes({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo
                                         0x00, 0x99, 38,   100,                     // note-on
                                         0x81, 0x00, 0x89, 38,   0,                 // 128 = 81 00
                                         0x00, 0xFF, 0x2F, 0x00}));                 // end of track
    EXPECT_EQ(midi::encode(f), expected);
}

// With no format set, the file comes back as format 1.
TEST(MidiFileWrite, RoundTripKeepsEveryEventAndAddsOneEndOfTrack) {
    midi::MidiFile f = two_track_file();
    midi::MidiFile back = midi::decode(midi::encode(f), "mem");
    ASSERT_EQ(back.tracks.size(), 2u);
    EXPECT_EQ(back.format, 1);
    EXPECT_EQ(back.ticks_per_beat, 480);
    for (std::size_t t = 0; t < 2; ++t) {
        midi::Track expected = f.tracks[t];
        expected.push_back(midi::end_of_track());
        EXPECT_EQ(back.tracks[t], expected) << "track " << t;
    }
    EXPECT_EQ(back.tracks[0][2].numerator(), 7);
    EXPECT_EQ(back.tracks[0][2].denominator(), 8);
    EXPECT_EQ(back.tracks[0][3].tempo(), 428571u);
    // A track that already ends gets no second end.
    f.tracks[1].push_back(midi::end_of_track(5));
    back = midi::decode(midi::encode(f), "mem");
    EXPECT_EQ(back.tracks[1].back(), midi::end_of_track(5));
    EXPECT_EQ(back.tracks[1].size(), 5u);
}

TEST(MidiFileWrite, ValuesThatDoNotFitAreRefusedAndNoFileIsWritten) {
    struct Case {
        const char* what;
        std::function<midi::MidiFile()> make;
    };
    // Wraps one event in a one-track file, so each case below breaks exactly one field.
    auto with = [](midi::Event e) {
        return [e] {
            midi::MidiFile f;
            f.tracks.push_back({e});
            return f;
        };
    };
    midi::Event loud = midi::note_on(0, 0, 60, 100);
    loud.data[0] = 128;  // built by hand past the builder's check
    // Three zero bytes set a tempo of 0 without passing through set_tempo's range check.
    midi::Event big_tempo = midi::set_tempo(0, 1);
    big_tempo.data = {0, 0, 0};
    midi::Event wide_sig = midi::time_signature(0, 4, 4);
    wide_sig.data[0] = 0;
    const std::vector<Case> cases = {
        {"note 128", with(loud)},
        {"tempo 0", with(big_tempo)},
        {"numerator 0", with(wide_sig)},
        {"delta past 4 VLQ bytes", with(midi::note_on(midi::MAX_DELTA + 1, 0, 60, 1))},
        {"format 0 with two tracks",
         [] {
             midi::MidiFile f = two_track_file();
             f.format = 0;
             return f;
         }},
        {"format 2",
         [] {
             midi::MidiFile f = two_track_file();
             f.format = 2;
             return f;
         }},
        {"division 0",
         [] {
             midi::MidiFile f = two_track_file();
             f.ticks_per_beat = 0;
             return f;
         }},
        {"event after end of track",
         [] {
             midi::MidiFile f;
             f.tracks.push_back({midi::end_of_track(), midi::note_on(0, 0, 1, 1)});
             return f;
         }},
    };
    const fs::path dir = temp_dir();
    for (const Case& c : cases) {
        const fs::path out = dir / "out.mid";
        // A known old file is put in place first, so a refused write can be shown to leave it
        // untouched.
        std::ofstream(out) << "previous";
        EXPECT_THROW(midi::write_midi_file(c.make(), out), platform::ValueError) << c.what;
        EXPECT_EQ(slurp(out), "previous") << c.what;
        // Exactly one entry, the old file, must remain; any extra entry would be a leftover
        // partial output.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1)
            << c.what << ": a temporary file was left behind";
    }
}

// Note and velocity must be 0..127 and channel 0..15. The tempo must fit three bytes, so 0xFFFFFF
// passes and 0x1000000 does not. The numerator must be 1..255, and a denominator of 6 is refused
// where 4 and 8 are accepted.
TEST(MidiFileWrite, BuildersCheckTheirFields) {
    EXPECT_THROW(midi::note_on(0, 0, 128, 1), platform::ValueError);
    EXPECT_THROW(midi::note_on(0, 0, -1, 1), platform::ValueError);
    EXPECT_THROW(midi::note_off(0, 0, 60, 128), platform::ValueError);
    EXPECT_THROW(midi::note_on(0, 16, 60, 1), platform::ValueError);
    EXPECT_THROW(midi::set_tempo(0, 0x1000000), platform::ValueError);
    EXPECT_NO_THROW(midi::set_tempo(0, 0xFFFFFF));
    EXPECT_THROW(midi::time_signature(0, 256, 4), platform::ValueError);
    EXPECT_NO_THROW(midi::time_signature(0, 255, 4));
    EXPECT_THROW(midi::time_signature(0, 3, 6), platform::ValueError);
    EXPECT_THROW(midi::time_signature(0, 0, 4), platform::ValueError);
}

// The result is 60,000,000 / bpm microseconds per quarter note, rounded half to even. 3.57 bpm
// gives about 16.8 million, past 0xFFFFFF (16,777,215). 1e9 bpm gives 0.06, which rounds to 0 and
// is refused.
TEST(MidiFileWrite, TempoFromBpmRoundsHalfToEvenAndChecksTheThreeByteField) {
    EXPECT_EQ(midi::tempo_from_bpm(120.0), 500000u);
    EXPECT_EQ(midi::tempo_from_bpm(60.0 / 0.525), 525000u);
    EXPECT_EQ(midi::tempo_from_bpm(60'000'000.0 / 2.5), 2u);  // 2.5 -> 2
    EXPECT_EQ(midi::tempo_from_bpm(60'000'000.0 / 3.5), 4u);  // 3.5 -> 4
    EXPECT_EQ(midi::tempo_from_bpm(60'000'000.0 / 0xFFFFFF), 0xFFFFFFu);
    EXPECT_THROW(midi::tempo_from_bpm(3.57), platform::ValueError);  // 16.8 million µs
    EXPECT_THROW(midi::tempo_from_bpm(0.0), platform::ValueError);
    EXPECT_THROW(midi::tempo_from_bpm(-120.0), platform::ValueError);
    EXPECT_THROW(midi::tempo_from_bpm(std::nan("")), platform::ValueError);
    EXPECT_THROW(midi::tempo_from_bpm(1e9), platform::ValueError);  // 0.06 µs
}

// Trace: 0x90 36 100 is a note-on. "00 38 90" reuses status 0x90. 0x83 0x60 is the VLQ 3*128 + 96
// = 480. The two velocity-0 note-ons follow, then end-of-track, giving 5 events.
TEST(MidiFileRead, RunningStatusAndNoteOnVelocityZero) {
    // Note-on 36, then running-status note-on 38 and two velocity-0 note-ons.
    std::string track =
        bytes({0x00, 0x90, 36, 100, 0x00, 38, 90, 0x83, 0x60, 36, 0, 0x00, 38, 0,  //
               0x00, 0xFF, 0x2F, 0x00});
    midi::MidiFile f = midi::decode(header(0, 1, 96) + chunk(track), "running");
    ASSERT_EQ(f.tracks.size(), 1u);
    const midi::Track& t = f.tracks[0];
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(f.ticks_per_beat, 96);
    EXPECT_TRUE(t[1].is_note_on());
    EXPECT_EQ(t[1].note(), 38);
    EXPECT_EQ(t[2].delta, 480u);
    EXPECT_TRUE(t[2].is_note_off());
    // A note-on with velocity 0 counts as a note-off and no longer as a note-on.
    EXPECT_FALSE(t[2].is_note_on());
    EXPECT_TRUE(t[3].is_note_off());
}

TEST(MidiFileRead, UnknownChunksAreSkippedAndSysexRead) {
    std::string track = bytes({0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0xC9, 5,  //
                               0x00, 0xFF, 0x2F, 0x00});
    // The "XYZW" chunk declares 2 bytes and carries 2, so the reader can skip it by its length and
    // still find the track.
    std::string file = header(1, 1, 480) + "XYZW" + bytes({0, 0, 0, 2, 1, 2}) + chunk(track);
    midi::MidiFile f = midi::decode(file, "sysex");
    ASSERT_EQ(f.tracks.size(), 1u);
    EXPECT_EQ(f.tracks[0][0].status, 0xF0);
    // The sysex length byte says 3, and the stored data holds all three bytes including the
    // closing 0xF7.
    EXPECT_EQ(f.tracks[0][0].data.size(), 3u);
    EXPECT_EQ(f.tracks[0][1].data, std::vector<std::uint8_t>{5});  // program change: 1 byte
}

// Every case must raise FormatError, not any other error, and the message must name the source
// passed to decode.
TEST(MidiFileRead, DamagedFilesAreFormatErrorsNamingTheSource) {
    const std::string eot = bytes({0x00, 0xFF, 0x2F, 0x00});
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not midi", "RIFF0000WAVEfmt "},
        {"short header", "MThd" + bytes({0, 0, 0, 6, 0, 1})},
        {"VLQ of five bytes",
         header(0, 1, 480) + chunk(bytes({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1}) + eot)},
        {"data byte before any status", header(0, 1, 480) + chunk(bytes({0x00, 36, 100}) + eot)},
        {"running status after a meta event",
         header(0, 1, 480) +
             chunk(bytes({0x00, 0x90, 1, 1, 0x00, 0xFF, 0x01, 0x00, 0x00, 2, 2}) + eot)},
        {"truncated note", header(0, 1, 480) + chunk(bytes({0x00, 0x90, 36}))},
        {"no end of track", header(0, 1, 480) + chunk(bytes({0x00, 0x90, 36, 1}))},
        {"chunk longer than the file", header(0, 1, 480) + "MTrk" + bytes({0, 0, 1, 0, 0})},
        {"missing track", header(1, 2, 480) + chunk(eot)},
        {"SMPTE division", header(0, 1, 0xE728) + chunk(eot)},
        {"meta longer than the track",
         header(0, 1, 480) + chunk(bytes({0x00, 0xFF, 0x03, 0x10, 'a'}))},
        {"system real-time byte", header(0, 1, 480) + chunk(bytes({0x00, 0xF8}) + eot)},
    };
    for (const auto& [what, data] : cases) {
        try {
            midi::decode(data, "damaged.mid");
            ADD_FAILURE() << what << ": no error";
        } catch (const platform::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find("damaged.mid"), std::string::npos) << what;
        }
    }
}

// The scratch directory was just emptied, so the file surely does not exist, and this must be
// NotFoundError rather than a format error.
TEST(MidiFileRead, MissingFileIsNotFound) {
    EXPECT_THROW(midi::read_midi_file(temp_dir() / "none.mid"), platform::NotFoundError);
}

TEST(MidiFileMido, WrittenFileReadsBackInMidoWithTempoMeterAndNoteOrder) {
    const fs::path path = temp_dir() / "two.mid";
    midi::write_midi_file(two_track_file(), path);
    EXPECT_EQ(midi::read_midi_file(path).tracks.size(), 2u);
    // mido reports ticks as running totals, so the values checked below are absolute positions.
    nlohmann::json dump = mido_reader::read(path);
    ASSERT_FALSE(dump.is_null());
    EXPECT_EQ(dump["type"], 1);
    EXPECT_EQ(dump["ticks_per_beat"], 480);
    const auto& tempo = dump["tracks"][0];
    EXPECT_EQ(tempo[0]["type"], "track_name");
    EXPECT_EQ(tempo[0]["name"], "tempo");
    EXPECT_EQ(tempo[1]["tempo"], 500000);
    EXPECT_EQ(tempo[2]["type"], "time_signature");
    EXPECT_EQ(tempo[2]["numerator"], 7);
    EXPECT_EQ(tempo[2]["denominator"], 8);
    EXPECT_EQ(tempo[3]["tick"], 1680);
    EXPECT_EQ(tempo[3]["tempo"], 428571);
    const auto& notes = dump["tracks"][1];
    // Four note events plus the end-of-track that write_midi_file appended.
    ASSERT_EQ(notes.size(), 5u);
    EXPECT_EQ(notes[1]["type"], "note_off");  // the off of the first note comes first at 480
    EXPECT_EQ(notes[1]["tick"], 480);
    EXPECT_EQ(notes[2]["type"], "note_on");
    EXPECT_EQ(notes[2]["tick"], 480);
    // This tick only comes out right if mido decodes the three-byte VLQ delta correctly.
    EXPECT_EQ(notes[3]["tick"], 480 + 200000);  // a three-byte delta
    // Through the tempo map: 480 ticks at 500000 µs per quarter note is 0.5 s.
    EXPECT_NEAR(dump["timeline"][1]["seconds"].get<double>(), 0.5, 1e-9);
}
