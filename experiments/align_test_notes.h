// Track notes and drum articulations.
//
// Any score track, drums included, as playable note events (start tick, duration in ticks, MIDI
// pitch): note durations with dots and tuplets, ties merged into single notes (across bar lines
// too), overlapping repeats of one pitch cut back. A drum hit's pitch is chosen by a mode ("raw":
// the note's own input number; "gm": the kit's declared General MIDI output number) and per-
// articulation overrides; melodic tracks use each note's own "Midi" number and ignore both.
//
// Tick 0 is the start of bar 0 as written; bar b starts at the sum of the lengths of the bars
// before it, a bar of num/den lasting num × 4 / den × ticks_per_beat ticks rounded to an integer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "experiments/align_test.h"

namespace align_test {

// One articulation used by a drum track, for the user's mapping panel.
struct DrumArticulationRow {
    std::string key;  // "{element}|{articulation}"
    std::string element;
    std::string articulation;
    std::optional<int> raw_midi;
    std::optional<int> gm_midi;

    nlohmann::json to_json() const;  // {"key", "element", "articulation", "raw_midi", "gm_midi"}
    bool operator==(const DrumArticulationRow&) const = default;
};

// One playable note: start and duration in ticks, MIDI pitch.
struct NoteEvent {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    int pitch = 0;

    bool operator==(const NoteEvent&) const = default;
};

// Articulation key -> MIDI pitch chosen by the user.
using NoteOverrides = std::map<std::string, int, std::less<>>;

// A bar of num/den in ticks: num × 4 / den × ticks_per_beat, rounded half to even.
std::int64_t bar_ticks(TimeSig ts, int ticks_per_beat);

// "{element}|{articulation}", e.g. "Snare|Hit".
std::string _drum_articulation_key(const DrumArticulation& entry);

// The articulations of the track's table that notes of the score use (every track's notes
// count), sorted by (element, articulation), stably. Indices past the table are left out.
// Throws NotFoundError for a track index outside the track list, FormatError for a damaged score.
std::vector<DrumArticulationRow> list_drum_articulations(const std::filesystem::path& gp_path,
                                                         int track_index);

// A Rhythm element's length in ticks (a quarter note is ticks_per_beat): its note value (an
// eighth when unknown), × (2 − 0.5^dots), × den / num of a primary tuplet. A tuplet without num
// or den, or with a value below 1, throws FormatError naming `source`.
double _rhythm_duration_ticks(pugi::xml_node rhythm, int ticks_per_beat,
                              std::string_view source = "score");

// The note events of the track at `track_index` (position in Tracks), sorted by start.
// On a drum track a note's pitch is its raw number (its own "Midi" property, else its
// articulation's input number), replaced by the articulation's override when there is one, else
// by its General MIDI number in mode "gm" when the kit declares one; any mode other than "gm"
// counts as "raw". A note with no pitch from any of these is skipped. Throws NotFoundError for a
// track index outside the track list, FormatError for a damaged score.
std::vector<NoteEvent> extract_track_notes(const std::filesystem::path& gp_path, int track_index,
                                           int ticks_per_beat = 480,
                                           std::string_view drum_pitch_mode = "raw",
                                           const NoteOverrides& note_overrides = {});

// The same on a score already parsed and indexed.
std::vector<NoteEvent> extract_track_notes(const ScoreIndex& index, int track_index,
                                           int ticks_per_beat = 480,
                                           std::string_view drum_pitch_mode = "raw",
                                           const NoteOverrides& note_overrides = {});

}  // namespace align_test
