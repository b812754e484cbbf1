// MIDI export: the tempo track built from fitted bar times, the note track of a score track, and
// the replacement of a reference MIDI file's tempo map.
//
// The tempo map has one tempo per bar (the bar's length in quarter notes over its fitted
// duration), a time signature wherever the meter changes, and an optional lead-in before bar 0
// standing for the audio before the first bar, so that every bar's first tick plays at its
// fitted time. Every bar's tempo comes from its own fitted duration, the last bar's too (from
// the end of the last bar, entry n_bars of the bar times); the tempo curve handed to a DAW uses
// the same rule, so the file and the DAW's tempo map agree bar for bar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "experiments/align_test.h"
#include "experiments/align_test_notes.h"
#include "platform/midi_file.h"

namespace align_test {

// Receives console lines (without their newline).
using LogSink = std::function<void(std::string_view)>;

inline constexpr int EXPORT_VELOCITY = 120;
// Reference path: a note longer than this many quarter notes is implausible ...
inline constexpr double EXPORT_MAX_NOTE_TICKS_PER_BEAT = 1.0;
// ... and is cut to this many quarter notes.
inline constexpr double EXPORT_NOTE_TICKS_CAP_FRACTION = 0.25;

// The audio before bar 0 as `measures` equal measures of num/den at `bpm` quarter notes per
// minute. One measure unless its numerator would not fit the MIDI file's one-byte field.
struct LeadIn {
    double bpm = 120.0;
    int num = 4;
    int den = 4;
    int measures = 1;

    bool operator==(const LeadIn&) const = default;
};

// Lead-in choices of the tempo track: the silence before bar 0 in quarter notes of bar 0's
// tempo with no time signature (legacy), none, or explicit lead-in measures.
struct LegacyLeadIn {};
struct NoLeadIn {};
using LeadInRule = std::variant<LegacyLeadIn, NoLeadIn, LeadIn>;

// Explicit measures, or no lead-in when there are none.
LeadInRule lead_in_rule(const std::optional<LeadIn>& lead_in);

// The lead-in as a tick count: measures × num × 4 / den × ticks_per_beat (each measure rounded
// half to even).
std::int64_t lead_in_ticks(const LeadIn& lead_in, int ticks_per_beat);

// Bar starts, tempos and time signatures of the fitted bars.
struct TempoCurve {
    std::vector<double> bar_starts;  // n_bars values
    std::vector<double> bpms;        // n_bars values, quarter notes per minute
    std::vector<TimeSig> time_sigs;  // n_bars values

    bool operator==(const TempoCurve&) const = default;
};

// The tempo of every bar: its length in quarter notes (num × 4 / den) × 60 over its fitted
// duration bar_times[b + 1] − bar_times[b]. Given only n_bars times, the last bar keeps the
// tempo of the bar before it. Throws ValueError for a non-positive or non-finite duration, for
// fewer bar times or time signatures than bars, or a single bar without its end.
std::vector<double> _bar_tempos(const std::vector<double>& bar_times, const SongData& data);

// The tempo curve of the first n_bars bars of bar_times (n_bars + 1 values).
TempoCurve _tempo_curve(const SongData& data, const std::vector<double>& bar_times);

struct TempoTrack {
    platform::midi::Track track;
    std::int64_t lead_ticks = 0;  // ticks by which every note track is delayed
};

// The tempo track of the fitted bars `confirmed` (n_bars + 1 bar times; see _bar_tempos): a
// track-name event, then per bar a set-tempo event and, when the meter changes (always at bar 0),
// a time signature after it; a lead-in's tempo and time signature at tick 0 before bar 0.
// `anchor_bars` has no effect on the events. Throws ValueError for a tempo or meter that the file
// cannot hold.
TempoTrack build_tempo_track(const std::vector<double>& confirmed, const SongData& data,
                             int ticks_per_beat = 480, std::string_view track_name = "auto-synced",
                             const std::vector<int>& anchor_bars = {},
                             const LeadInRule& lead_in = LegacyLeadIn{});

// Note events as note-ons (velocity) and note-offs (velocity 0) on channel 0; at a shared tick
// every note-off comes before every note-on. Events of duration 0 or less are left out. Throws
// ValueError for a pitch or velocity outside 0-127.
platform::midi::Track notes_to_midi_track(const std::vector<NoteEvent>& notes,
                                          int velocity = EXPORT_VELOCITY);

// A reference track's events corrected: note-ons at velocity 120; a note-off more than a quarter
// note after its note-on (first in, first out per note number) moved to a sixteenth after it; at
// a shared tick note-offs, then other events, then note-ons. The end of track stays last.
platform::midi::Track _fix_note_events(const platform::midi::Track& track, int ticks_per_beat);

struct TrackExportOptions {
    int ticks_per_beat = 480;
    std::vector<int> anchor_bars;
    std::string drum_pitch_mode = "raw";
    NoteOverrides note_overrides;
    double trim_quarters = 0.0;  // quarter notes cut from the start of bar 0 (pickup bar)
    LeadInRule lead_in = LegacyLeadIn{};
};

// Writes a format-1 file at out_path: the tempo track (named track_name) and the note track of
// the score track at track_index, delayed by the lead-in. With trim_quarters > 0 the notes
// starting in the cut part of bar 0 are dropped (one console line counts them) and the others
// move earlier by the cut. Ends with the console lines "" and "wrote {out_path}". Nothing is
// written when the score, the tempo map or a note cannot be written.
void export_track_midi(const std::vector<double>& confirmed, const SongData& data,
                       const std::filesystem::path& gp_path, int track_index,
                       std::string_view track_name, const std::filesystem::path& out_path,
                       const TrackExportOptions& options = {}, const LogSink& log = {});

// Writes the reference file's notes under the fitted tempo map: format 1 at the reference's
// ticks per quarter note, the new tempo track (legacy lead-in) first, then the reference's
// tracks after its first (only those named with "drum", in any case, when some but not all
// are), each corrected by _fix_note_events and delayed by the lead-in. Ends with the console
// lines "" and "wrote {out_path}".
void export_midi_with_our_tempo(const std::vector<double>& confirmed, const SongData& data,
                                const std::filesystem::path& reference_midi_path,
                                const std::filesystem::path& out_path,
                                const std::vector<int>& anchor_bars = {}, const LogSink& log = {});

}  // namespace align_test
