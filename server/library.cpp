// The song library: which folders are songs, where a song's files are, and the routes that
// list songs and hand their files to the page.
#include "server/library.h"

#include <httplib.h>

#include <algorithm>
#include <array>

#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/http_errors.h"
#include "platform/http_files.h"
#include "server/app.h"
#include "server/gp_unroll.h"
#include "server/song_cache.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using http::Str;

namespace {

// The only values of "which" that "/file/stem" accepts; require_one_of rejects any other name
// before a search pattern is built from it.
constexpr std::array<std::string_view, 4> STEM_NAMES = {"drums", "bass", "other", "vocals"};
constexpr std::array<std::string_view, 4> COMPONENT_NAMES = {"kick", "snare", "cymbals", "toms"};

// Returns silently when which equals an allowed name; otherwise it throws a ValueError that lists
// the names joined by "/", e.g. STEM_NAMES with "piano" gives "which must be one of
// drums/bass/other/vocals, got 'piano'".
template <std::size_t N>
void require_one_of(const std::array<std::string_view, N>& allowed, const std::string& which) {
    if (std::find(allowed.begin(), allowed.end(), which) != allowed.end()) return;
    std::string names;
    for (std::string_view name : allowed)
        names += (names.empty() ? "" : "/") + std::string(name);
    throw platform::ValueError("which must be one of " + names + ", got '" + which + "'");
}

// A path ending in a separator, such as "/lib/song/", has an empty filename; taking its parent
// gives "/lib/song", so both spellings compare and key alike. A root such as "/" has no relative
// path and is kept as is.
fs::path without_trailing_separator(fs::path p) {
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// Shared body of the plain file routes: _find_or_404 refuses a folder outside the library or one
// with no match, and the first match is sent with a content type chosen from its name.
void send_song_file(const http::Args& args, httplib::Response& res, std::string_view pattern,
                    const std::string& label, const AppState& state) {
    fs::path file = _find_or_404(state, args.str("song_dir"), pattern, label);
    http::send_file(args.request(), res, file, http::content_type_for(file));
}

}  // namespace

std::optional<fs::path> song_folder_in_library(const fs::path& library_root,
                                               std::string_view song_dir) {
    // A NUL would cut the path short at the system call, after the check below was made.
    if (song_dir.empty() || song_dir.find('\0') != std::string_view::npos) return std::nullopt;
    std::error_code ec;
    // A relative song_dir is resolved against the process's current directory; failing that, the
    // answer is nullopt, as for any refused folder.
    fs::path folder = fs::absolute(fs::path(song_dir), ec);
    if (ec) return std::nullopt;
    // lexically_normal folds "." and ".." on the string alone, without touching the disk, so
    // "/lib/../etc" becomes "/etc" and then fails the prefix test below.
    folder = without_trailing_separator(folder.lexically_normal());
    // mismatch walks both paths component by component. The folder passes only when every root
    // component matched and at least one folder component is left: with root "/lib", "/lib/a"
    // passes, "/lib" itself is refused (rest is at the end) and "/libx" fails on its second
    // component.
    auto [root_end, rest] =
        std::mismatch(library_root.begin(), library_root.end(), folder.begin(), folder.end());
    if (root_end != library_root.end() || rest == folder.end()) return std::nullopt;
    return folder;
}

fs::path song_folder_or_404(const AppState& state, const std::string& song_dir,
                            const std::string& label) {
    std::optional<fs::path> folder = song_folder_in_library(state.library_root, song_dir);
    if (!folder) throw platform::NotFoundError("no " + label + " found under " + song_dir);
    return *folder;
}

fs::path existing_song_folder_or_404(const AppState& state, const std::string& song_dir) {
    const fs::path folder = song_folder_or_404(state, song_dir, "song folder");
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false, so the caller gets a
    // 404 rather than a filesystem exception.
    if (!fs::is_directory(folder, ec))
        throw platform::NotFoundError("no song folder found under " + song_dir);
    return folder;
}

fs::path _find_or_404(const AppState& state, const std::string& song_dir, std::string_view pattern,
                      const std::string& label) {
    fs::path folder = song_folder_or_404(state, song_dir, label);
    std::optional<fs::path> found = platform::search_first(folder, pattern);
    if (!found) throw platform::NotFoundError("no " + label + " found under " + song_dir);
    return *found;
}

// Both searches must find a match; this decides only whether list_songs shows the folder.
bool detail::_looks_alignable(const fs::path& song_folder) {
    return platform::search_first(song_folder, platform::SCORE_PATTERN) &&
           platform::search_first(song_folder, platform::DRUMS_STEM_PATTERN);
}

nlohmann::json list_songs(const fs::path& library_root) {
    std::vector<std::pair<std::string, std::string>> songs;  // (path, name)
    std::error_code ec;
    // When the root cannot be opened, ec is already set, the loop never runs and the list is
    // empty; an error while advancing ends the loop early but keeps the songs found so far.
    fs::directory_iterator it(library_root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Names starting with '.' are skipped, so hidden folders never become songs.
        if (name.empty() || name.front() == '.') continue;
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec) || !detail::_looks_alignable(it->path()))
            continue;
        songs.emplace_back((library_root / name).string(), name);
    }
    // Pairs sort by path first, so the name only breaks ties.
    std::sort(songs.begin(), songs.end());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, name] : songs)
        list.push_back({{"name", name}, {"path", path}});
    return list;
}

// For each rewritten score the callback drops the song's cache entry, so the next load parses the
// score in its new order. The result is ignored because unroll_song_folder logs its own failures
// and never throws.
void _ensure_unrolled(AppState& state, const fs::path& song_folder) {
    gp_unroll::unroll_song_folder(
        song_folder, [&](const fs::path&) { _drop_song(state, song_folder); }, state.log);
}

void register_library_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.get("/songs", {},
               [state](const http::Args&) { return list_songs(state->library_root); });

    routes.get_raw(
        "/file/gp", {{"song_dir", Str}}, [state](const http::Args& args, httplib::Response& res) {
            const std::string label = "Guitar Pro file";
            std::string song_dir = args.str("song_dir");
            // The folder is checked before unrolling, so a song_dir outside the library gets a 404
            // before any file is touched.
            _ensure_unrolled(*state, song_folder_or_404(*state, song_dir, label));
            fs::path file = _find_or_404(*state, song_dir, platform::SCORE_PATTERN, label);
            // An unroll can change the file's content under the same URL, so the browser must not
            // reuse an earlier copy.
            res.set_header("Cache-Control", "no-store");
            http::send_file(args.request(), res, file, "application/octet-stream");
        });
    routes.get_raw("/file/audio", {{"song_dir", Str}},
                   [state](const http::Args& args, httplib::Response& res) {
                       send_song_file(args, res, platform::PLAYBACK_AUDIO_PATTERN, "audio track",
                                      *state);
                   });
    routes.get_raw("/file/drums", {{"song_dir", Str}},
                   [state](const http::Args& args, httplib::Response& res) {
                       send_song_file(args, res, platform::DRUMS_STEM_PATTERN, "drums stem",
                                      *state);
                   });
    routes.get_raw("/file/stem", {{"song_dir", Str}, {"which", Str}},
                   [state](const http::Args& args, httplib::Response& res) {
                       std::string which = args.str("which");
                       // Checked before stem_pattern is called, so only the four known names ever
                       // reach a search.
                       require_one_of(STEM_NAMES, which);
                       send_song_file(args, res, platform::stem_pattern(which), which + " stem",
                                      *state);
                   });
    routes.get_raw("/file/component", {{"song_dir", Str}, {"which", Str}},
                   [state](const http::Args& args, httplib::Response& res) {
                       std::string which = args.str("which");
                       require_one_of(COMPONENT_NAMES, which);
                       send_song_file(args, res, platform::component_pattern(which),
                                      which + " stem", *state);
                   });
}

}  // namespace app
