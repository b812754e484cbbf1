// Pattern searches below one folder, in the fixed order every caller relies on.
//
// A pattern is a "/"-separated list of name patterns below the base folder:
//   "**"  any number of folder levels, none included;
//   "*"   any run of characters within one name, "?" any one character;
//   anything else matches itself (brackets included: there are no character classes).
// Names that begin with "." are never matched and never entered. The base folder is taken
// literally, whatever characters its path holds. Matches come in a depth-first walk where a
// folder's own entries come before those of its subfolders, and the entries of one folder are
// taken in the byte order of their names. Folder links are followed (a folder already on the
// current walk is not entered again).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

enum class EntryKind { Files, Folders };

// Calls visit(path) for each match in walk order until visit returns false.
void search_each(const std::filesystem::path& base, std::string_view pattern, EntryKind kind,
                 const std::function<bool(const std::filesystem::path&)>& visit);

std::vector<std::filesystem::path> search_all(const std::filesystem::path& base,
                                              std::string_view pattern,
                                              EntryKind kind = EntryKind::Files);

std::optional<std::filesystem::path> search_first(const std::filesystem::path& base,
                                                  std::string_view pattern,
                                                  EntryKind kind = EntryKind::Files);

// Whether one name matches one name pattern ("*" and "?" wildcards; no leading-dot rule here).
bool name_matches(std::string_view pattern, std::string_view name);

// Song folder layout: where each kind of file of a song is found.
inline constexpr std::string_view SCORE_PATTERN = "**/*.gp";
inline constexpr std::string_view DRUMS_STEM_PATTERN = "**/Stems/**/drums.wav";
inline constexpr std::string_view PLAYBACK_AUDIO_PATTERN = "**/Audio Track/*";
inline constexpr std::string_view ANALYSIS_AUDIO_PATTERN = "**/Audio Track/*.wav";
inline constexpr std::string_view REFERENCE_MIDI_PATTERN = "**/Midi*/**/*.mid";
inline constexpr std::string_view MIDI_FOLDER_PATTERN = "**/Midi*";

// Markers in the names of MIDI files this system or its tools generated.
inline constexpr std::array<std::string_view, 6> GENERATED_MIDI_MARKERS = {
    "-AUTO-SYNCED", "-DTW-SYNCED", "-CURVE-SYNCED", "-HYBRID-SYNCED", "-OMNIZART", "-TRANSCRIBED"};

// "**/Stems/**/<which>.wav" and "**/drum_components/<which>.wav".
std::string stem_pattern(std::string_view which);
std::string component_pattern(std::string_view which);

// First "**/Midi*/**/*.mid" below the song folder whose path below it carries no generated-MIDI
// marker; none when there is no such file (the song is complete without it).
std::optional<std::filesystem::path> find_reference_midi(const std::filesystem::path& song_dir);

// First folder matching "**/Midi*"; none when the song has no MIDI folder yet.
std::optional<std::filesystem::path> find_midi_folder(const std::filesystem::path& song_dir);

}  // namespace platform
