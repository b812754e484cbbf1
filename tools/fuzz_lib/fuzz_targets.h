// The bodies of the fuzz targets: one function per parser that takes hostile bytes. Each runs
// the parser on the bytes and lets through only the typed errors it promises for bad input;
// anything else (a crash, a sanitizer report, another exception, a broken invariant) is a fault.
// The libFuzzer executables (fuzz/) and the replay test (tests/fuzz_replay_test.cpp) share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz_targets {

using Target = void (*)(const std::uint8_t* data, std::size_t size);

// A zip archive: list it, read every entry and the score member.
void zip_reader(const std::uint8_t* data, std::size_t size);
// A whole score file (zip holding the score XML): the song data the aligner reads.
void score_file(const std::uint8_t* data, std::size_t size);
// The score XML alone, stored in a fresh archive and read as a score file.
void score_xml(const std::uint8_t* data, std::size_t size);
// The score XML through the repeat unroller.
void unroll(const std::uint8_t* data, std::size_t size);
// A JSON request body checked against a route's declared fields, and the values written back.
void json_body(const std::uint8_t* data, std::size_t size);
// A "Range" header against a file size taken from the first bytes.
void range_header(const std::uint8_t* data, std::size_t size);
// An audio file read whole and block by block.
void audio_reader(const std::uint8_t* data, std::size_t size);
// A Standard MIDI File decoded, and what decodes written back and decoded again.
void midi_reader(const std::uint8_t* data, std::size_t size);
// A reply of the REAPER bridge as the client reads it (decoded, trimmed), parsed as each reply it
// can be: tempo markers (TEMPO_DEBUG), tracks (TRACKS_DEBUG), transport position (GETPOS) and
// project (PROJINFO); and the raw bytes through the tests that tell a reply is whole.
void bridge_replies(const std::uint8_t* data, std::size_t size);

// A child's console output fed to the import job's output parser in pieces of varying size.
void job_output(const std::uint8_t* data, std::size_t size);
// A separation service reply read as a created job, a poll state and a Content-Range value.
void cloud_reply(const std::uint8_t* data, std::size_t size);

struct NamedTarget {
    std::string_view name;  // also the folder of its corpus and regression inputs under fuzz/
    Target run;
};

inline constexpr NamedTarget ALL[] = {
    {"zip_reader", zip_reader},         {"score_file", score_file},
    {"score_xml", score_xml},           {"unroll", unroll},
    {"json_body", json_body},           {"range_header", range_header},
    {"audio_reader", audio_reader},     {"midi_reader", midi_reader},
    {"job_output", job_output},         {"cloud_reply", cloud_reply},
    {"bridge_replies", bridge_replies},
};

}  // namespace fuzz_targets
