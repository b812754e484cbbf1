// The song library: which folders are songs, where a song's files are, the unroll step, and the
// routes that list songs and hand their files to the page.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_routes.h"

namespace app {

struct AppState;

// The folder a request's song_dir names, made absolute and normalised, when it lies strictly
// inside the library root; nullopt for anything else ("/", "../x", another disk, a NUL byte).
// Routes answer nullopt exactly like a missing song folder. Links inside the library are
// followed later by the searches; the string alone can never name a place outside.
std::optional<std::filesystem::path> song_folder_in_library(
    const std::filesystem::path& library_root, std::string_view song_dir);

// song_folder_in_library, or NotFoundError "no {label} found under {song_dir}".
std::filesystem::path song_folder_or_404(const AppState& state, const std::string& song_dir,
                                         const std::string& label);

// song_folder_or_404 for a folder that must exist already: NotFoundError "no song folder found
// under {song_dir}" when it is outside the library or not a folder.
std::filesystem::path existing_song_folder_or_404(const AppState& state,
                                                  const std::string& song_dir);

// First match of pattern in the song folder named by song_dir, or NotFoundError
// "no {label} found under {song_dir}" (song_dir as sent).
std::filesystem::path _find_or_404(const AppState& state, const std::string& song_dir,
                                   std::string_view pattern, const std::string& label);

// GET "/songs": [{"name", "path"}] sorted by path; a missing root lists nothing.
nlohmann::json list_songs(const std::filesystem::path& library_root);

// The unroll step, run before a song is loaded and before GET "/file/gp" sends the score: every
// score of the song folder with repeats is rewritten in played order; for each rewrite the
// song's cache entries are dropped and "anchors.json" becomes "anchors.pre-unroll.json".
void _ensure_unrolled(AppState& state, const std::filesystem::path& song_folder);

void register_library_routes(platform::http::Routes& routes,
                             const std::shared_ptr<AppState>& state);

namespace detail {

// A song folder is listed when it holds a score and a drums stem.
bool _looks_alignable(const std::filesystem::path& song_folder);

}  // namespace detail

}  // namespace app
