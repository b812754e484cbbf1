// The backend's HTTP application: configuration, the song library, and the routes.
//
// build_server() gives a configured but not yet listening server, so the entry point and the
// tests start it the same way. Routes are declared on a platform::http::Routes table; each
// area of the API adds its own register_*_routes function to register_routes().
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_origin.h"
#include "platform/http_routes.h"

namespace httplib {
class Server;
}

namespace app {

inline constexpr std::string_view SERVICE_TITLE = "Quenfold alignment backend";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* LISTEN_HOST = "127.0.0.1";
inline constexpr std::size_t WORKER_THREADS = 8;

struct AppConfig {
    std::filesystem::path dtw_root;        // song library root (made absolute and normalised)
    std::filesystem::path frontend_dir;    // built page served behind the API; empty: none
    bool with_health = false;              // GET "/health", added by the entry point
    platform::http::OriginPolicy origins;  // extra cross-origin grants beyond loopback pages
    platform::http::LogLine log;           // console lines (access log, failures); stdout if empty
};

// What every route shares. Lives as long as the server that holds its routes.
struct AppState {
    std::filesystem::path dtw_root;  // absolute, normalised, no trailing separator
    platform::http::LogLine log;
};

// The library root: QUENFOLD_DTW_ROOT when set and non-empty; else "Songs" inside
// QUENFOLD_DATA_DIR when that is set and non-empty; else "DTW" in the parent of code_dir (the
// folder holding the backend's executable). The folder is created with its parents.
std::filesystem::path resolve_dtw_root(const std::filesystem::path& code_dir);

// The folder holding the running executable.
std::filesystem::path executable_dir();

// Extra cross-origin grants from QUENFOLD_ALLOWED_ORIGINS.
platform::http::OriginPolicy origins_from_environment();

// The entry point's environment rules: QUENFOLD_DATA_DIR becomes data_dir (replacing any value);
// QUENFOLD_SEPARATION becomes "cloud" only when it is not set.
void apply_entry_environment(const std::filesystem::path& data_dir);

// The configured server: origin guard, every route, the page behind them, JSON answers for
// unmatched paths, access log, worker pool. Throws std::runtime_error when the frontend folder
// is given but missing.
std::unique_ptr<httplib::Server> build_server(const AppConfig& config);

// Registers every API route.
void register_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

// ---- Song library (app_library.cpp) ----

// The folder a request's song_dir names, made absolute and normalised, when it lies strictly
// inside the library root; nullopt for anything else ("/", "../x", another disk, a NUL byte).
// Routes answer nullopt exactly like a missing song folder. Links inside the library are
// followed later by the searches; the string alone can never name a place outside.
std::optional<std::filesystem::path> song_folder_in_library(const std::filesystem::path& dtw_root,
                                                            std::string_view song_dir);

// song_folder_in_library, or NotFoundError "no {label} found under {song_dir}".
std::filesystem::path song_folder_or_404(const AppState& state, const std::string& song_dir,
                                         const std::string& label);

// First match of pattern in the song folder named by song_dir, or NotFoundError
// "no {label} found under {song_dir}" (song_dir as sent).
std::filesystem::path _find_or_404(const AppState& state, const std::string& song_dir,
                                   std::string_view pattern, const std::string& label);

// A song folder is listed when it holds a score and a drums stem.
bool _looks_alignable(const std::filesystem::path& song_folder);

// GET "/songs": [{"name", "path"}] sorted by path; a missing root lists nothing.
nlohmann::json list_songs(const std::filesystem::path& dtw_root);

// Hook run by GET "/file/gp" before the score is sent: writes the score's repeats out in
// played order. Does nothing until the score rewrite lands.
void _ensure_unrolled(const std::filesystem::path& song_folder);

void register_library_routes(platform::http::Routes& routes,
                             const std::shared_ptr<AppState>& state);

}  // namespace app
