// Standard MIDI Files: an event list in memory, and a reader and writer for formats 0 and 1.
//
// A track is a list of events with delta times (ticks since the previous event of the track).
// Channel events keep their status byte and one or two data bytes; meta events their type and
// payload; system-exclusive events their payload. The writer checks every value against the
// field that stores it (note and velocity 0-127, tempo 1-0xFFFFFF microseconds per quarter note,
// time-signature numerator 1-255 and power-of-two denominator, delta times that fit a
// variable-length quantity) and throws ValueError before any byte reaches the disk; it writes a
// full status byte on every channel event and appends an end-of-track event to any track that
// lacks one. The reader accepts running status, skips chunks of unknown type and throws
// FormatError naming the file for anything damaged (truncated data, a variable-length quantity
// longer than four bytes, a data byte with no status in force, an unsupported time division).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform::midi {

inline constexpr int DEFAULT_TICKS_PER_BEAT = 480;
inline constexpr std::uint32_t MAX_DELTA = 0x0FFFFFFF;  // four bytes of a variable-length quantity
inline constexpr std::uint32_t MAX_TEMPO = 0xFFFFFF;    // microseconds per quarter note, 3 bytes

inline constexpr std::uint8_t META = 0xFF;
inline constexpr std::uint8_t META_TRACK_NAME = 0x03;
inline constexpr std::uint8_t META_END_OF_TRACK = 0x2F;
inline constexpr std::uint8_t META_SET_TEMPO = 0x51;
inline constexpr std::uint8_t META_TIME_SIGNATURE = 0x58;

struct Event {
    std::uint32_t delta = 0;
    std::uint8_t status = 0;         // 0x80-0xEF channel event, 0xFF meta, 0xF0 or 0xF7 sysex
    std::uint8_t meta_type = 0;      // meta events only
    std::vector<std::uint8_t> data;  // channel data bytes, or the meta/sysex payload

    bool is_meta(std::uint8_t type) const { return status == META && meta_type == type; }
    bool is_channel() const { return status >= 0x80 && status < 0xF0; }
    int channel() const { return status & 0x0F; }
    // Note-on with a velocity above 0.
    bool is_note_on() const;
    // Note-off, or note-on with velocity 0.
    bool is_note_off() const;
    int note() const { return data.at(0); }
    int velocity() const { return data.at(1); }
    // Set-tempo payload as microseconds per quarter note.
    std::uint32_t tempo() const;
    // Time-signature payload: numerator and denominator (not its power of two).
    int numerator() const { return data.at(0); }
    int denominator() const { return 1 << data.at(1); }

    bool operator==(const Event&) const = default;
};

using Track = std::vector<Event>;

struct MidiFile {
    int format = 1;  // 0: one track; 1: simultaneous tracks
    int ticks_per_beat = DEFAULT_TICKS_PER_BEAT;
    std::vector<Track> tracks;
};

// ---- Event builders (values are checked when the file is encoded) ----------------------------

Event note_on(std::uint32_t delta, int channel, int note, int velocity);
// A note-off event (status 0x80).
Event note_off(std::uint32_t delta, int channel, int note, int velocity = 0);
Event set_tempo(std::uint32_t delta, std::uint32_t microseconds_per_quarter);
// 24 MIDI clocks per click and 8 notated 32nd notes per quarter note. Throws ValueError for a
// numerator outside 1-255 or a denominator that is not a power of two.
Event time_signature(std::uint32_t delta, int numerator, int denominator);
Event track_name(std::uint32_t delta, std::string_view name);
Event end_of_track(std::uint32_t delta = 0);

// 60,000,000 / bpm rounded to the nearest integer (ties to even). Throws ValueError when bpm is
// not a positive finite number or the result does not fit the 3-byte field (below about
// 3.58 bpm, or above 60,000,000 bpm).
std::uint32_t tempo_from_bpm(double bpm);
double bpm_from_tempo(std::uint32_t microseconds_per_quarter);

// Text of a track-name meta event, "" when the track has none.
std::string track_name_of(const Track& track);

// ---- Encoding and files -----------------------------------------------------------------------

// The bytes of the file. Throws ValueError for a value that does not fit its field, a format
// other than 0 and 1, a format-0 file without exactly one track, or a tick division outside
// 1-0x7FFF.
std::string encode(const MidiFile& file);

// Encodes, then writes through a temporary file in the same folder and a rename: on any error
// the target is untouched and no file is left behind.
void write_midi_file(const MidiFile& file, const std::filesystem::path& path);

// Parses the bytes of a file; `source` names it in error messages.
MidiFile decode(std::string_view bytes, std::string_view source);

// Reads a file. Throws NotFoundError when it does not exist, FormatError when it is damaged.
MidiFile read_midi_file(const std::filesystem::path& path);

}  // namespace platform::midi
