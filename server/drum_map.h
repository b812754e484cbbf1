// The drum map of a song folder ("drum_note_map.json"): which MIDI note every drum articulation
// of the score sounds as in the user's drum instrument, and the routes that show and save it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "experiments/align_test_notes.h"
#include "platform/http_routes.h"

namespace app {

struct AppState;

inline constexpr std::string_view DRUM_MAP_FILE = "drum_note_map.json";
inline constexpr std::string_view NO_DRUM_TRACK_MESSAGE =
    "no se encontró la pista de batería en el .gp";

// The starting note of every articulation ("raw": the score's input number, "gm": its declared
// General MIDI number) and the user's per-articulation notes.
struct DrumMap {
    std::string mode = "raw";
    align_test::NoteOverrides overrides;

    bool operator==(const DrumMap&) const = default;
};

// Reads "drum_note_map.json" of the song folder. A missing file gives mode "raw" and no
// overrides; a mode that is missing or neither "raw" nor "gm" reads as "raw"; override values
// are read as integers (numbers truncated toward zero, integer text such as "38"). Throws
// platform::FormatError naming the file when it is not valid JSON, is not an object, or holds an
// override that is not an integer note 0-127.
DrumMap _load_drum_map(const std::filesystem::path& song_folder);

// Writes "drum_note_map.json" ({"mode", "overrides"} in that order, default JSON layout) through
// a temporary file and a rename.
void _write_drum_map(const std::filesystem::path& song_folder, const DrumMap& map);

// GET "/drum-articulations" and POST "/save-drum-map".
void register_drum_map_routes(platform::http::Routes& routes,
                              const std::shared_ptr<AppState>& state);

}  // namespace app
