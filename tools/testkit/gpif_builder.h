// Builds small Guitar Pro 7/8 score documents ("Content/score.gpif") and ".gp" archives from a
// compact description, for tests, fixtures and the song generator.
//
// The element layout follows what Guitar Pro itself writes: flat tables of MasterBars, Bars,
// Voices, Beats, Notes and Rhythms linked by string ids, tempo and sync-point automations under
// MasterTrack/Automations, repeats, alternate endings, directions and sections on master bars.
//
// A drum bar reads as a list of beats:
//
//     testkit::Score score = testkit::drum_score(8, 120.0);          // kick on 1 and 3
//     score.master_bars[2].time = "3/4";
//     score.master_bars[2].bars[0] = testkit::drum_bar({{"Quarter", {36}},
//                                                        {"Quarter", {38, 42}},
//                                                        {"Quarter", {}}});
//     testkit::write_gp(score, dir / "song.gp");
//
// Ids are handed out in order of appearance (bar, voice, beat and note ids from 0); identical
// rhythms share one Rhythm element.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// One note of a beat. Built implicitly from an integer: that integer is the note's "Midi"
// property. A drum note of a kit may instead (or also) name an articulation-table index.
struct Note {
    std::optional<int> midi;          // Properties/Property[@name='Midi']/Number
    std::optional<int> articulation;  // InstrumentArticulation
    bool tie_origin = false;          // Tie origin="true"
    bool tie_destination = false;     // Tie destination="true"

    Note() = default;
    Note(int midi_number) : midi(midi_number) {}  // NOLINT(google-explicit-constructor)

    // A note that names only an articulation index (its pitch comes from the table).
    static Note art(int index);
    // A note with both an articulation index and its own Midi number.
    static Note art(int index, int midi_number);

    // Copies marked as the start, the end or the middle of a tie.
    Note tie_from() const;     // origin
    Note tie_to() const;       // destination
    Note tie_through() const;  // origin and destination
};

// One beat: a rhythm and its notes. No notes means a rest (the beat has no Notes element).
//   {"Eighth", {36, 42}}            eighth note with kick and closed hi-hat
//   {"Quarter", {38}, 1}            dotted quarter
//   {"Eighth", {42}, 0, 3, 2}       triplet eighth (3 in the time of 2)
struct Beat {
    std::string note_value =
        "Quarter";  // Whole, Half, Quarter, Eighth, 16th, 32nd, 64th, or any text
    std::vector<Note> notes;
    int dots = 0;        // AugmentationDot count; 0 writes no element
    int tuplet_num = 0;  // PrimaryTuplet num/den; 0 writes no element
    int tuplet_den = 0;
};

// One voice slot of a bar. An absent slot is written as "-1" in the bar's Voices row; a present
// voice with no beats is written with an empty Beats element.
struct Voice {
    std::vector<Beat> beats;
    bool absent = false;

    static Voice empty_slot();
};

// One track's bar: its voice slots in order. The Voices row is padded with "-1" to four slots,
// as Guitar Pro writes it.
struct Bar {
    std::vector<Voice> voices;
};

// One entry of a kit's articulation table. Numbers are text so that tests can write empty or
// several numbers ("" writes an empty element; std::nullopt omits it).
struct Articulation {
    std::string name;
    std::optional<std::string> input_midi;   // InputMidiNumbers
    std::optional<std::string> output_midi;  // OutputMidiNumber
};

// One element (instrument) of an InstrumentSet, with its articulations.
struct Element {
    std::optional<std::string> name;  // std::nullopt omits the Name element
    std::vector<Articulation> articulations;
    bool has_articulations = true;  // false omits the Articulations element
};

struct Track {
    std::optional<std::string> name = "Track";  // std::nullopt omits the Name element
    std::string instrument_type = "drumKit";    // InstrumentSet/Type text
    std::vector<Element> elements;              // InstrumentSet/Elements
    bool has_instrument_set = true;
    bool has_elements = true;  // false omits InstrumentSet/Elements
};

struct MasterBar {
    std::string time = "4/4";  // Time text; "" omits the element (read as 4/4)
    bool repeat_start = false;
    int repeat_end_count = 0;            // > 0 closes a repeat played that many times
    std::vector<int> alternate_endings;  // AlternateEndings numbers, counted from 1
    std::vector<std::string>
        targets;                     // Directions/Target: Segno, SegnoSegno, Coda, DoubleCoda, Fine
    std::vector<std::string> jumps;  // Directions/Jump: DaCapo, DaSegnoAlCoda, DaCoda, ...
    std::optional<std::string> section;  // Section with this Text (Letter left empty)
    std::vector<Bar> bars;               // one per track, in track order
};

struct TempoChange {
    int bar = 0;
    double bpm = 120.0;
    double position = 0.0;  // where in the bar, as Guitar Pro writes it (0 = downbeat)
};

struct SyncPoint {
    int bar = 0;
    std::int64_t frame_offset = 0;  // sample index at 44100 Hz where the bar starts
    double modified_tempo = 120.0;
    double original_tempo = 120.0;
    int occurrence = 0;  // BarOccurrence
};

struct Score {
    std::vector<Track> tracks;
    std::vector<MasterBar> master_bars;
    std::vector<TempoChange> tempos;       // MasterTrack/Automations, Type "Tempo"
    std::vector<SyncPoint> sync_points;    // MasterTrack/Automations, Type "SyncPoint"
    std::optional<double> original_tempo;  // an OriginalTempo element under MasterTrack
    bool has_master_automations = true;    // false omits MasterTrack/Automations entirely
};

// ---- Building blocks -------------------------------------------------------------------------

// A track with the usual General MIDI drum-kit articulation table (see drum_kit_articulations).
Track drum_kit_track(std::string name = "Drums");

// A pitched (non-drum) track, e.g. melodic_track("Bass", "electricBass").
Track melodic_track(std::string name, std::string instrument_type = "electricGuitar");

// The articulation table of drum_kit_track, flattened in table order: Kick (hit) 36, Snare hit 38,
// Snare side stick 37, Snare rim shot 40, Charley closed 42, Charley pedal 44, Charley open 46,
// Ride 51, Crash 49, Tom high 50, Tom mid 47, Tom low 45.
// Index i of this list is the InstrumentArticulation index i for drum_kit_track.
std::vector<Element> drum_kit_elements();

// A bar with one voice holding these beats.
Bar drum_bar(std::vector<Beat> beats);
// A bar with several voices (slot order).
Bar voices_bar(std::vector<std::vector<Beat>> voices);
// A bar whose single voice is one whole-note rest.
Bar rest_bar();

// Quarter-note kicks on beats 1 and 3 of a 4/4 bar (quarter rests on 2 and 4).
std::vector<Beat> kick_on_one_and_three();

// n bars of 4/4 with one "Drums" kit track whose every bar is `beats`, a tempo automation at bar 0
// of `bpm`, and no OriginalTempo.
Score drum_score(int n_bars, double bpm = 120.0, std::vector<Beat> beats = kick_on_one_and_three());

// ---- Output ----------------------------------------------------------------------------------

// The score document as XML text (with the XML declaration).
std::string gpif_xml(const Score& score);

// Writes a ".gp" archive holding "Content/score.gpif" (deflated) plus the small side members a
// Guitar Pro file carries ("VERSION", "meta.json"). Creates parent folders.
void write_gp(const Score& score, const std::filesystem::path& path);

// Writes a ".gp" archive whose score member holds this exact text (for hand-damaged documents).
void write_gp_xml(const std::string& gpif_text, const std::filesystem::path& path);

}  // namespace testkit
