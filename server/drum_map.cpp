// The drum map file and its routes.
#include "server/drum_map.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "experiments/align_test.h"
#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/json_text.h"
#include "server/app.h"
#include "server/library.h"
#include "server/song_cache.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using http::Object;
using http::Str;

namespace {

constexpr int MIDI_NOTE_MAX = 127;

// Only these two modes are accepted; _load_drum_map reads any other stored mode as "raw", while
// /save-drum-map rejects it.
bool is_known_mode(std::string_view mode) {
    return mode == "raw" || mode == "gm";
}

// "38", " -5 ", "+7" as integers; none for anything else or a value beyond int.
std::optional<long long> integer_text(std::string_view text) {
    // Surrounding blanks are ignored, so " -5 " parses as -5; "3.5", "38a" or an empty text fail
    // because from_chars must consume every character.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    // from_chars takes a leading minus but not a plus, so "+7" has its sign dropped here and reads
    // as 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside long long gives result_out_of_range and so no value; a value beyond 127
    // still passes here and is rejected by is_midi_note.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A file's override value as an integer: numbers truncated toward zero, integer text parsed.
std::optional<long long> stored_note(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // Unsigned values above LLONG_MAX are clamped rather than wrapped, so they stay positive
        // and later fail the 0-127 check.
        if (value.is_number_unsigned())
            return static_cast<long long>(std::min<std::uint64_t>(
                value.get<std::uint64_t>(),
                static_cast<std::uint64_t>(std::numeric_limits<long long>::max())));
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        // Stored floats are truncated toward zero: 38.7 gives 38 and -0.5 gives 0, which is a
        // valid note. The 1e9 bound keeps the cast to long long in range.
        const double truncated = std::trunc(value.get<double>());
        if (!std::isfinite(truncated) || std::fabs(truncated) > 1e9) return std::nullopt;
        return static_cast<long long>(truncated);
    }
    if (value.is_string()) return integer_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// A request's override value: an integer, a number with no fractional part, or integer text.
std::optional<long long> sent_note(const nlohmann::json& value) {
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // A request is stricter than a stored file: 38.0 is accepted but 38.5 is refused instead
        // of truncated.
        if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) > 1e9) return std::nullopt;
        return static_cast<long long>(v);
    }
    // Booleans, null, arrays and objects fall through and count as not an integer.
    if (value.is_number_integer() || value.is_string()) return stored_note(value);
    return std::nullopt;
}

bool is_midi_note(long long note) {
    return note >= 0 && note <= MIDI_NOTE_MAX;
}

// The overrides of a "/save-drum-map" body: 422 for values that are not integers, 400 for notes
// outside 0-127.
align_test::NoteOverrides request_overrides(const nlohmann::json& sent) {
    std::vector<http::FieldProblem> problems;
    std::vector<std::pair<std::string, long long>> notes;
    // The first pass gathers every non-integer value, so one 422 lists all bad keys together. The
    // range check only runs once all the values parse.
    for (const auto& [key, value] : sent.items()) {
        if (const std::optional<long long> note = sent_note(value)) {
            notes.emplace_back(key, *note);
        } else {
            problems.push_back(
                {{"body", "overrides", key}, "value is not a valid integer", "int_parsing"});
        }
    }
    if (!problems.empty())
        throw http::HttpError(http::UNPROCESSABLE, http::problems_json(problems));
    align_test::NoteOverrides overrides;
    for (const auto& [key, note] : notes) {
        // Keys are visited in the json object's sorted order, so the error names the first
        // out-of-range key in that order.
        if (!is_midi_note(note)) {
            throw platform::ValueError("nota fuera de rango para " + key + ": " +
                                       std::to_string(note) + " (debe estar entre 0 y 127)");
        }
        overrides[key] = static_cast<int>(note);
    }
    return overrides;
}

// The first drum track of the song's score.
align_test::TrackInfo drum_track(const fs::path& gp) {
    // Tracks are searched in list order, and the first drum track wins.
    for (const align_test::TrackInfo& track : align_test::list_tracks(gp))
        if (track.is_drums) return track;
    throw platform::NotFoundError(std::string(NO_DRUM_TRACK_MESSAGE));
}

nlohmann::json drum_articulations(AppState& state, const std::string& song_dir) {
    // The song is loaded from the cache before the folder is checked. A damaged drum map makes
    // _load_drum_map throw, so the route fails instead of showing the defaults.
    const SongCacheEntryPtr entry = _get_song(state, song_dir);
    const fs::path folder = song_folder_or_404(state, song_dir, "song folder");
    const align_test::TrackInfo drums = drum_track(entry->song->gp);
    const DrumMap map = _load_drum_map(folder);
    nlohmann::json rows = nlohmann::json::array();
    for (const align_test::DrumArticulationRow& row :
         align_test::list_drum_articulations(entry->song->gp, drums.index)) {
        // Each score articulation gets an "override" that is null when the map has none. Map keys
        // that the score doesn't list are not shown.
        nlohmann::json json_row = row.to_json();
        const auto it = map.overrides.find(row.key);
        json_row["override"] =
            it == map.overrides.end() ? nlohmann::json(nullptr) : nlohmann::json(it->second);
        rows.push_back(std::move(json_row));
    }
    return {{"mode", map.mode}, {"articulations", std::move(rows)}};
}

}  // namespace

DrumMap _load_drum_map(const fs::path& song_folder) {
    const fs::path path = song_folder / DRUM_MAP_FILE;
    const std::optional<nlohmann::json> file = platform::read_json_state(path);
    // A missing file gives the defaults, mode "raw" and no overrides.
    if (!file) return {};
    const nlohmann::json& content = *file;
    if (!content.is_object()) throw platform::FormatError(path.string() + ": not a JSON object");
    DrumMap map;
    if (auto it = content.find("mode"); it != content.end() && it->is_string() &&
                                        is_known_mode(it->get_ref<const std::string&>())) {
        map.mode = it->get<std::string>();
    }
    const auto overrides = content.find("overrides");
    // A null "overrides" is treated the same as an absent one.
    if (overrides == content.end() || overrides->is_null()) return map;
    if (!overrides->is_object())
        throw platform::FormatError(path.string() + ": \"overrides\" is not an object");
    for (const auto& [key, value] : overrides->items()) {
        const std::optional<long long> note = stored_note(value);
        if (!note || !is_midi_note(*note)) {
            throw platform::FormatError(path.string() + ": the override of " + key + " (" +
                                        platform::dump_default(value) +
                                        ") is not a MIDI note 0-127");
        }
        map.overrides[key] = static_cast<int>(*note);
    }
    return map;
}

void _write_drum_map(const fs::path& song_folder, const DrumMap& map) {
    // The nlohmann object keeps its keys sorted, so the overrides are written in key order
    // whatever the map's order is.
    nlohmann::json overrides = nlohmann::json::object();
    for (const auto& [key, note] : map.overrides)
        overrides[key] = note;
    // Written field by field: the file keeps the order mode, overrides.
    const std::string text = "{\"mode\": " + platform::dump_default(map.mode) +
                             ", \"overrides\": " + platform::dump_default(overrides) + "}";
    // Written through a temporary file and a rename, so a reader sees either the old file or the
    // new one.
    platform::write_file_atomic(song_folder / DRUM_MAP_FILE, text);
}

void register_drum_map_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.get("/drum-articulations", {{"song_dir", Str}}, [state](const http::Args& args) {
        return drum_articulations(*state, args.str("song_dir"));
    });
    routes.post("/save-drum-map", {{"song_dir", Str}, {"mode", Str}, {"overrides", Object}},
                [state](const http::Args& args) {
                    const std::string song_dir = args.str("song_dir");
                    // Saving only needs the folder to exist, not a loaded score. The saved map
                    // replaces the whole file, so overrides are not merged with those already
                    // stored.
                    const fs::path folder = existing_song_folder_or_404(*state, song_dir);
                    const std::string mode = args.str("mode");
                    // The mode is checked before the overrides, so an unknown mode is reported
                    // even when the overrides are also bad.
                    if (!is_known_mode(mode))
                        throw platform::ValueError("modo de mapeo desconocido: " + mode);
                    _write_drum_map(folder, {mode, request_overrides(args["overrides"])});
                    return nlohmann::json{{"saved", true}};
                });
}

}  // namespace app
