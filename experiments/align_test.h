// Score reader and drum engines.
//
// The score reader opens a Guitar Pro 7 score (".gp": a zip holding "Content/score.gpif") and
// turns it into plain values: the track list, per-bar time signatures and tempi, the bar
// positions of the notated kick, snare and hi-hat hits (SongData), section starts and bar-length
// helpers. Every operation opens the file itself and returns values; a damaged score (not a zip,
// no score member, malformed XML, a dangling id, a short Bars list, a beat without Rhythm, a
// non-integer where an integer is read) throws platform::FormatError naming the file and the
// fault, and nothing partial is returned.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace align_test {

// ---- Parsed score document -------------------------------------------------------------------

// A parsed "Content/score.gpif". Copies share the document; nodes stay valid while any copy lives.
struct Gpif {
    std::shared_ptr<pugi::xml_document> doc;
    std::string source;  // the path as given, for messages

    pugi::xml_node root() const { return doc->document_element(); }
};

// Opens the archive, reads "Content/score.gpif" whole and parses it.
Gpif load_gpif(const std::filesystem::path& gp_path);

// Parses score XML text; `source` names it in error messages.
Gpif parse_gpif(std::string_view xml_text, std::string source);

// Lookup tables of one document, built once per operation: the tracks and master bars in
// document order, and the Bar, Voice, Beat, Note and Rhythm elements by their id attribute.
// Lookups of ids that the tables do not hold throw FormatError ("dangling ... id").
struct ScoreIndex {
    std::string source;
    pugi::xml_node root;
    std::vector<pugi::xml_node> tracks;
    std::vector<pugi::xml_node> master_bars;
    std::unordered_map<std::string_view, pugi::xml_node> bars, voices, beats, notes, rhythms;

    pugi::xml_node bar(std::string_view id) const;
    pugi::xml_node voice(std::string_view id) const;
    pugi::xml_node beat(std::string_view id) const;
    pugi::xml_node note(std::string_view id) const;
    pugi::xml_node rhythm(std::string_view id) const;

    // The bar id of track `track_pos` (its position in Tracks) in master bar `bar_index`.
    std::string_view bar_id(std::size_t bar_index, std::size_t track_pos) const;
    // The non-empty voice ids of a Bar element, with their slot numbers (positions in the row).
    std::vector<std::pair<int, std::string_view>> voice_slots(pugi::xml_node bar_el) const;
    // The beat ids of a Voice element, the note ids of a Beat element (none when the text is
    // empty).
    std::vector<std::string_view> beat_ids(pugi::xml_node voice_el) const;
    std::vector<std::string_view> note_ids(pugi::xml_node beat_el) const;
    // The Rhythm element a Beat refers to; throws for a beat without Rhythm.
    pugi::xml_node beat_rhythm(pugi::xml_node beat_el) const;
};

ScoreIndex index_score(const Gpif& gpif);

// ---- Fixed tables ----------------------------------------------------------------------------

// A note value's length in whole notes; any other text counts as an eighth.
double note_value_fraction(std::string_view note_value);
inline constexpr std::array<std::pair<std::string_view, double>, 7> NOTE_VALUE_FRACTION{{
    {"Whole", 1.0},
    {"Half", 0.5},
    {"Quarter", 0.25},
    {"Eighth", 0.125},
    {"16th", 0.0625},
    {"32nd", 0.03125},
    {"64th", 0.015625},
}};

inline constexpr std::array<int, 2> KICK_MIDI{35, 36};
inline constexpr std::array<int, 3> SNARE_MIDI{37, 38, 40};  // side stick counts as snare
inline constexpr std::array<int, 3> HIHAT_MIDI{42, 44, 46};  // closed, pedal, open

// ---- Records ---------------------------------------------------------------------------------

struct TrackInfo {
    int index = 0;
    std::string name;
    bool is_drums = false;

    nlohmann::json to_json() const;
};

// One entry of a track's articulation table.
struct DrumArticulation {
    std::string element;
    std::string articulation;
    std::optional<int> raw_midi;
    std::optional<int> gm_midi;
};

using TimeSig = std::pair<int, int>;  // (numerator, denominator)

// The score-derived record of one song. Positions are bar fractions, ascending, unique, rounded
// to 4 places (half to even on the stored binary value).
struct SongData {
    int n_bars = 0;
    double original_tempo = 0.0;         // bpm
    std::vector<double> modified_tempo;  // bpm in force at each bar
    std::vector<TimeSig> time_sig;
    std::vector<std::vector<double>> kick_positions;
    std::vector<std::vector<double>> snare_positions;
    std::vector<std::vector<double>> hihat_positions;
    std::optional<double> pickup_trim_quarters;  // set only on export copies

    nlohmann::json to_json() const;
    static SongData from_json(const nlohmann::json& j);

    bool operator==(const SongData&) const = default;
};

// ---- Operations ------------------------------------------------------------------------------

// numerator × (60 / bpm) × (4 / denominator): 4/4 at 120 lasts 2.0 s, 6/8 at 120 1.5 s.
double bar_duration_seconds(int numerator, int denominator, double bpm);

// A track is a drum track when InstrumentSet/Type is "drumKit", or its Name has non-empty text
// containing name_substr (case-insensitive).
bool _is_drum_track(pugi::xml_node track_el, std::string_view name_substr = "Drums");

// One record per track in document order; empty names become "Track {i + 1}".
std::vector<TrackInfo> list_tracks(const std::filesystem::path& gp_path);

SongData extract_song_data(const std::filesystem::path& gp_path,
                           std::string_view drums_track_name_substr = "Drums");

// Indices of the master bars that carry a Section.
std::set<int> extract_section_starts(const std::filesystem::path& gp_path);

// A named section of the score: the master bar it starts at and its Text (its Letter when the
// Text is empty).
struct SectionMark {
    int bar = 0;
    std::string name;
    bool operator==(const SectionMark&) const = default;
};

// The score's sections in bar order.
std::vector<SectionMark> extract_sections(const std::filesystem::path& gp_path);

// The articulation table of a track (empty without InstrumentSet/Elements).
std::vector<DrumArticulation> _flatten_drum_articulations(pugi::xml_node track_el);

// n_bars + 1 bar starts in seconds implied by the score's own tempi.
std::vector<double> ground_truth_bar_starts(const SongData& data);

// Kick and snare notes of the track at position track_pos, with its own articulation table.
int _count_kick_snare_hits(const ScoreIndex& index, std::size_t track_pos,
                           const std::vector<DrumArticulation>& table);

// The time signature of a MasterBar element (4/4 without Time or with empty text).
TimeSig master_bar_time_sig(pugi::xml_node master_bar, std::string_view source);

// The MIDI number of a Note: its "Midi" property, else its InstrumentArticulation entry's
// raw_midi when the table is not empty and the index lies inside it; none otherwise.
std::optional<int> note_midi_number(pugi::xml_node note_el,
                                    const std::vector<DrumArticulation>& table,
                                    std::string_view source);

}  // namespace align_test
