// The backend's HTTP application: configuration, the song library, and the routes.
//
// build_server() gives a configured but not yet listening server, so the entry point and the
// tests start it the same way. Routes are declared on a platform::http::Routes table; each
// area of the API adds its own register_*_routes function to register_routes().
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/curve_align.h"
#include "platform/http_origin.h"
#include "platform/http_routes.h"

namespace httplib {
class Server;
}

namespace app {

inline constexpr std::string_view SERVICE_TITLE = "Quenfold alignment backend";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* LISTEN_HOST = "127.0.0.1";
// Idle keep-alive connections hold a worker each; leave room for the page's parallel requests.
inline constexpr std::size_t WORKER_THREADS = 16;

struct AppConfig {
    std::filesystem::path dtw_root;        // song library root (made absolute and normalised)
    std::filesystem::path frontend_dir;    // built page served behind the API; empty: none
    bool with_health = false;              // GET "/health", added by the entry point
    platform::http::OriginPolicy origins;  // extra cross-origin grants beyond loopback pages
    platform::http::LogLine log;           // console lines (access log, failures); stdout if empty
};

// ---- Song cache ----

// What the cache keeps of one song. `song` is read-only and set before the entry is shared; the
// maps grow as new offsets and modes are asked for and are only touched under SongCache::lock.
struct SongCacheEntry {
    curve_align::SongPtr song;                               // onsets unshifted
    curve_align::BarTimes x_dp;                              // DP baseline at offset 0
    std::map<double, curve_align::BarTimes> x_dp_by_offset;  // offset (exact value) -> baseline
    std::map<std::string, curve_align::BarTimes> fullmix;    // full-mix mode -> bar times
};
using SongCacheEntryPtr = std::shared_ptr<SongCacheEntry>;

// A song being loaded: requests that miss the same key meanwhile wait for this load.
struct PendingLoad {
    std::shared_future<SongCacheEntryPtr> entry;
};

// song_dir (exactly as sent) -> entry. One lock guards the map, the loads in flight and every
// entry's inner maps; loading, DP baselines and fits run outside it.
struct SongCache {
    std::mutex lock;
    std::map<std::string, SongCacheEntryPtr> entries;
    std::map<std::string, std::shared_ptr<PendingLoad>> loading;
    // Slow work done so far, for diagnostics: songs read from disk, DP baselines computed.
    std::atomic<long> loads{0};
    std::atomic<long> dp_baselines{0};
};

// What every route shares. Lives as long as the server that holds its routes.
struct AppState {
    std::filesystem::path dtw_root;  // absolute, normalised, no trailing separator
    platform::http::LogLine log;
    SongCache cache;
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

// The shared state of a new server: the normalised library root, the console and an empty song
// cache.
std::shared_ptr<AppState> make_app_state(const AppConfig& config);

// The configured server: origin guard, every route, the page behind them, JSON answers for
// unmatched paths, access log, worker pool. Throws std::runtime_error when the frontend folder
// is given but missing. The second form serves a state the caller keeps (tests read its cache).
std::unique_ptr<httplib::Server> build_server(const AppConfig& config);
std::unique_ptr<httplib::Server> build_server(const AppConfig& config,
                                              std::shared_ptr<AppState> state);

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

// The unroll step, run before a song is loaded and before GET "/file/gp" sends the score: every
// score of the song folder with repeats is rewritten in played order; for each rewrite the
// song's cache entries are dropped and "anchors.json" becomes "anchors.pre-unroll.json".
void _ensure_unrolled(AppState& state, const std::filesystem::path& song_folder);

void register_library_routes(platform::http::Routes& routes,
                             const std::shared_ptr<AppState>& state);

// ---- Alignment (app_align.cpp) ----

inline constexpr std::string_view DP_ANCHORS_MESSAGE =
    "dp mode has no anchor mechanism; use hybrid or smooth";

// The body of "/refit", shared by the export and REAPER fit routes.
platform::http::Shape refit_request_shape();

// The cache entry of song_dir: the cached one, or the unroll step, the song's load and its DP
// baseline at offset 0 (one load per key at a time; concurrent misses wait for it). A song_dir
// outside the library answers NotFoundError "no song folder found under {song_dir}"; the
// loader's errors pass through (a missing score or stem is a NotFoundError).
SongCacheEntryPtr _get_song(AppState& state, const std::string& song_dir);

// Drops every cache entry (and load in flight) whose key names song_folder.
void _drop_song(AppState& state, const std::filesystem::path& song_folder);

// The DP baseline of the entry's song with onsets shifted by offset_s, computed once per offset.
curve_align::BarTimes _get_x_dp(AppState& state, SongCacheEntry& entry, double offset_s);

// The fit step: bar times of the entry's song in `mode` with the user's anchors (unshifted) and
// the onsets shifted by offset_s; x_dp is the DP baseline for that offset. Throws
// platform::ValueError for "dp" with anchors, anchors outside the score, and unknown modes.
curve_align::BarTimes _fit(AppState& state, SongCacheEntry& entry,
                           const curve_align::BarTimes& x_dp, const std::string& mode,
                           const std::vector<curve_align::Anchor>& anchors, double offset_s,
                           const std::filesystem::path& song_folder);

// Bar 0 as a pickup: its signature, beat length u (seconds) and how many of its beats fall
// before time 0.
struct Bar0Pickup {
    int num = 4;
    int den = 4;
    double u = 0.0;
    double deficit = 0.0;
    int trim = 0;  // beats of bar 0 left out: deficit rounded (halves to even), at most num - 1
};

// Whether a full bar 0 at bar 1's tempo, ending at x[1], would start more than about half a beat
// before time 0 while the fit put bar 0 within its first beat.
std::optional<Bar0Pickup> _bar0_pickup(const align_test::SongData& data,
                                       const curve_align::BarTimes& x);

// The alignment result answered by "/align" and "/refit".
nlohmann::json _result(const align_test::SongData& data, const curve_align::BarTimes& x,
                       const std::vector<curve_align::Anchor>& anchors, const std::string& mode,
                       double offset_s);

void register_align_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

// ---- Anchors file (app_anchors.cpp) ----

inline constexpr std::string_view ANCHORS_FILE = "anchors.json";
inline constexpr std::string_view TRAINING_ROWS_FILE = "bar_training_data.csv";

// What "anchors.json" holds: anchors (normalised), the mode and offset they were saved under.
struct SavedAnchors {
    std::vector<curve_align::Anchor> anchors;
    std::optional<std::string> mode;
    double offset_s = 0.0;
};

// [bar, seconds] pairs as (bar truncated toward zero, seconds). Throws platform::ValueError for
// an entry that is not a pair of numbers, or a bar no score could have (not finite, beyond int).
std::vector<curve_align::Anchor> _normalize_anchors(const nlohmann::json& pairs);

// Why one request or file value is not a [bar, seconds] pair; nullopt when it is one.
std::optional<std::string> _anchor_shape_problem(const nlohmann::json& pair);

// The anchors of a request field: 422 (HttpError) for entries that are not [bar, seconds]
// pairs, then _normalize_anchors.
std::vector<curve_align::Anchor> _request_anchors(const platform::http::Args& args,
                                                  const std::string& field);

// Reads "anchors.json" of the song folder in either form: a bare array of pairs (mode null,
// offset 0.0) or {"mode", "offset_s", "anchors"}. A missing file gives no anchors. A file that
// is not valid JSON or holds values of the wrong kind throws platform::FormatError.
SavedAnchors _load_saved(const std::filesystem::path& song_folder);

// Writes "anchors.json" ({"mode", "offset_s", "anchors"} in that order, default JSON layout)
// through a temporary file and a rename.
void _write_saved(const std::filesystem::path& song_folder, const std::string& mode,
                  double offset_s, const std::vector<curve_align::Anchor>& anchors);

// Writes the song's training rows for a save; never throws. A failure becomes the console line
// "[bar_training_data] failed to log {song_dir}: {kind}: {message}" and leaves any earlier file.
void _log_bar_training_data(AppState& state, const std::string& song_dir,
                            const std::filesystem::path& song_folder, const std::string& mode,
                            double offset_s, const std::vector<curve_align::Anchor>& anchors);

void register_anchor_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

// REAPER transport and installer routes (app_reaper.cpp); bad QUENFOLD_REAPER_* numbers throw.
void register_reaper_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

}  // namespace app
