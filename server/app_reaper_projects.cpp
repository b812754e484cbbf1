/*
 * Links songs to REAPER projects and checks REAPER's tempo map against a song's fitted curve. A
 * project counts as linked when the song id the bridge reports for it equals the song folder's
 * name. Each route resolves the song folder, runs its bridge sequence under the client's hold, and
 * then calls _project_status. _project_status records every linked path it sees in a per-song JSON
 * links file and lists the remembered files that still exist, newest first. The links file is only
 * read or written under links_lock, and because the hold is released before _project_status runs,
 * the two are never held together.
 */
#include "server/app_reaper_projects.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/json_text.h"
#include "server/alignment.h"
#include "server/app.h"
#include "server/app_reaper.h"
#include "server/export.h"
#include "server/library.h"
#include "server/reaper_bridge_tempo.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using http::Args;
using http::Str;
using nlohmann::json;
using reaper_bridge::ProjectInfo;

namespace {

// Status for the create route when REAPER does not open the file it was just given.
constexpr int BRIDGE_FAILED = 502;

// Every song's links file is read, changed and written under this lock; it is never held while
// talking to REAPER.
std::mutex links_lock;

fs::path links_file(const fs::path& song_folder) {
    return song_folder / REAPER_PROJECTS_FILE;
}

// Any read error or unexpected shape yields an empty list, and non-string entries are skipped. For
// example, {"paths":["a.rpp",3]} gives ["a.rpp"].
std::vector<std::string> read_links(const fs::path& song_folder) {
    std::vector<std::string> paths;
    std::optional<json> file;
    try {
        file = platform::read_json_state(links_file(song_folder));
    } catch (const std::exception&) {
        return paths;  // unreadable or not JSON: nothing remembered
    }
    if (!file || !file->is_object()) return paths;
    const auto it = file->find("paths");
    if (it == file->end() || !it->is_array()) return paths;
    for (const json& entry : *it)
        if (entry.is_string()) paths.push_back(entry.get<std::string>());
    return paths;
}

// The replace error handler turns invalid UTF-8 in a path into replacement characters instead of
// throwing while the file is written.
void write_links(const fs::path& song_folder, const std::vector<std::string>& paths) {
    const json content = {{"paths", paths}};
    platform::write_file_atomic(links_file(song_folder),
                                content.dump(2, ' ', false, json::error_handler_t::replace));
}

// Falls back from HOME (when set and non-empty) to the password entry of the current user, and
// finally to "/".
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return "/";
}

// Seconds since the system clock's epoch, as a double. Throws filesystem_error when the file is
// gone.
double mtime_seconds(const fs::path& file) {
    const auto written = fs::last_write_time(file);
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::chrono::duration<double>(system.time_since_epoch()).count();
}

// Paths that are not regular files are dropped. stable_sort orders newest first and keeps the
// links-file order among equal times.
json known_json(const std::vector<std::string>& paths) {
    struct Known {
        std::string path;
        std::string name;
        double mtime;
    };
    std::vector<Known> known;
    for (const std::string& p : paths) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        try {
            known.push_back({p, fs::path(p).filename().string(), mtime_seconds(p)});
        } catch (const fs::filesystem_error&) {
            // gone between the test and the read: left out like any missing file
        }
    }
    std::stable_sort(known.begin(), known.end(),
                     [](const Known& a, const Known& b) { return a.mtime > b.mtime; });
    json out = json::array();
    for (const Known& k : known)
        out.push_back({{"path", k.path}, {"name", k.name}, {"mtime", k.mtime}});
    return out;
}

// The song folder a request names (the library-containment check), which must exist.
fs::path song_folder(const AppState& state, const std::string& song_dir) {
    const fs::path folder = song_folder_or_404(state, song_dir, "song folder");
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw platform::NotFoundError("no song folder found under " + song_dir);
    return folder;
}

// The folder name doubles as the song id that tags REAPER projects.
std::string song_id_of(const fs::path& folder) {
    return folder.filename().string();
}

// Answers 409 with the other song's id set in guillemets after the prefix.
[[noreturn]] void already_linked(std::string_view prefix, const std::string& other) {
    throw platform::ConflictError(std::string(prefix) + "«" + other + "»");
}

// An empty path is false without any filesystem call; errors count as not a file.
bool is_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The comparison ignores case, so "Song.RPP" is kept as it is and gets no second extension.
bool ends_with_rpp(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == ".rpp";
}

// Steps 1 and 2 of creating a project: white space trimmed, "~" expanded, made absolute, ".rpp"
// appended when missing.
std::string completed_project_path(const std::string& requested) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(requested.begin(), requested.end(), blank);
    auto last = std::find_if_not(requested.rbegin(), requested.rend(), blank).base();
    std::string path = first < last ? std::string(first, last) : std::string();
    if (path == "~" || path.rfind("~/", 0) == 0) path = home_folder() + path.substr(1);
    if (path.empty()) throw platform::ValueError("path must name the new project file");
    std::string absolute = fs::absolute(path).lexically_normal().string();
    if (!ends_with_rpp(absolute)) absolute += ".rpp";
    return absolute;
}

// Writes MINIMAL_RPP to a new file; refuses (409) when anything is already there.
void write_new_project(const std::string& path) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)))
        throw platform::ConflictError("ya existe un archivo en " + path);
    const auto cannot = [&](const std::string& why) {
        return platform::ValueError("no se pudo crear " + path + ": " + why);
    };
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec) throw cannot(ec.message());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) throw platform::ConflictError("ya existe un archivo en " + path);
        throw cannot(std::strerror(errno));
    }
    const std::string_view text = MINIMAL_RPP;
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int write_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
        ::unlink(path.c_str());
        throw cannot(written < 0 ? std::strerror(write_errno) : "escritura incompleta");
    }
}

// Answer for tempo-status when REAPER's front project belongs to another song; the tempo map is
// not compared.
json no_otro_proyecto() {
    return {{"matches", false}, {"linked", false}, {"detail", "otro proyecto"}};
}

}  // namespace

namespace detail {

// A trailing separator is dropped before taking the name, so "lib/Song/" gives "Song". The
// has_relative_path test keeps "/" from being walked above the root.
std::string _song_id(const std::string& song_dir) {
    fs::path p = fs::path(song_dir).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.filename().string();
}

// No symlinks are resolved; paths are compared after being made absolute and lexically normal, so
// "/a/b/../c.rpp" equals "/a/c.rpp". An empty side or an error falls back to exact string
// equality.
bool _same_path(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a == b;
    std::error_code ea, eb;
    const fs::path pa = fs::absolute(a, ea).lexically_normal();
    const fs::path pb = fs::absolute(b, eb).lexically_normal();
    if (ea || eb) return a == b;
    return pa == pb;
}

std::vector<std::string> _known_projects(const fs::path& song_folder) {
    std::lock_guard lock(links_lock);
    return read_links(song_folder);
}

// An empty path is ignored, and a path equal by _same_path to a remembered one is not added again;
// the file is written only when the list grows.
void _remember_project(const fs::path& song_folder, const std::string& path) {
    if (path.empty()) return;
    std::lock_guard lock(links_lock);
    std::vector<std::string> paths = read_links(song_folder);
    if (std::any_of(paths.begin(), paths.end(),
                    [&](const std::string& known) { return _same_path(known, path); }))
        return;
    paths.push_back(path);
    write_links(song_folder, paths);
}

// Every entry equal to path is removed; the file is rewritten only when something was removed.
void _forget_project(const fs::path& song_folder, const std::string& path) {
    std::lock_guard lock(links_lock);
    std::vector<std::string> paths = read_links(song_folder);
    const auto kept = std::remove_if(paths.begin(), paths.end(), [&](const std::string& known) {
        return _same_path(known, path);
    });
    if (kept == paths.end()) return;
    paths.erase(kept, paths.end());
    write_links(song_folder, paths);
}

// When the front project is linked, its path is remembered first, so the known list read
// afterwards includes it. suggested_path is home/Documents/REAPER Media/<id>/<id>.rpp.
json _project_status(const fs::path& song_folder, const ProjectInfo& front) {
    const std::string song_id = song_id_of(song_folder);
    const bool linked = front.song_id == song_id;
    if (linked) _remember_project(song_folder, front.path);
    const fs::path suggested =
        fs::path(home_folder()) / "Documents" / "REAPER Media" / song_id / (song_id + ".rpp");
    return {{"linked", linked},
            {"current_dirty", front.dirty},
            {"current_path", front.path},
            {"current_song_id", front.song_id},
            {"known", known_json(_known_projects(song_folder))},
            {"suggested_path", suggested.string()}};
}

}  // namespace detail

using detail::_forget_project;
using detail::_project_status;
using detail::_same_path;

void register_reaper_project_routes(http::Routes& routes, const std::shared_ptr<AppState>& state,
                                    std::shared_ptr<reaper_bridge::Client> bridge) {
    const auto b = std::move(bridge);
    // path defaults to an empty string for routes that do not use it.
    const http::Shape project_request = {{"song_dir", Str}, {"path", Str, ""}};

    routes.get("/reaper/project", {{"song_dir", Str}}, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        return _project_status(folder, bridged([&] { return b->project_info(); }));
    });

    // A missing file, or one that opens tagged for another song, is dropped from the links file,
    // so stale entries clean themselves up.
    routes.post("/reaper/project/open", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string path = a.str("path");
        if (!is_file(path)) {
            _forget_project(folder, path);
            throw platform::NotFoundError("no existe el archivo " + path);
        }
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            b->open_project(path);
            return b->project_info();
        });
        json status = _project_status(folder, front);
        if (!status["linked"].get<bool>()) {
            _forget_project(folder, path);
            throw platform::ConflictError("ese proyecto ya no está vinculado a esta canción");
        }
        return status;
    });

    // Requires a saved project. A project already tagged for this song is tagged again, while one
    // tagged for another song is refused. The info is re-read so the status shows the new tag.
    routes.post("/reaper/project/link-current", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string song_id = song_id_of(folder);
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            ProjectInfo info = b->project_info();
            if (info.path.empty())
                throw platform::ConflictError(
                    "el proyecto abierto en Reaper no está guardado todavía");
            if (!info.song_id.empty() && info.song_id != song_id)
                already_linked("el proyecto abierto ya está vinculado a ", info.song_id);
            b->set_project_tag(song_id);
            return b->project_info();
        });
        return _project_status(folder, front);
    });

    // The mirror of link-current: it only accepts an unsaved project, which the bridge saves and
    // tags in one step.
    routes.post("/reaper/project/save-and-link", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string song_id = song_id_of(folder);
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            ProjectInfo info = b->project_info();
            if (!info.path.empty())
                throw platform::ConflictError("el proyecto abierto en Reaper ya está guardado");
            if (!info.song_id.empty() && info.song_id != song_id)
                already_linked("el proyecto abierto ya está vinculado a ", info.song_id);
            b->save_and_link(song_id);
            return b->project_info();
        });
        return _project_status(folder, front);
    });

    // Unlike open, a missing file is not forgotten here. An untagged project is tagged for this
    // song, and the info is re-read.
    routes.post("/reaper/project/open-file", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string song_id = song_id_of(folder);
        const std::string path = a.str("path");
        if (!is_file(path)) throw platform::NotFoundError("no existe el archivo " + path);
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            b->open_project(path);
            ProjectInfo info = b->project_info();
            if (!info.song_id.empty() && info.song_id != song_id)
                already_linked("ese proyecto ya está vinculado a ", info.song_id);
            if (info.song_id.empty()) {
                b->set_project_tag(song_id);
                info = b->project_info();
            }
            return info;
        });
        return _project_status(folder, front);
    });

    // Saves only when the front project is tagged for this song; an untagged one is refused too.
    routes.post("/reaper/project/save", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string song_id = song_id_of(folder);
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            if (b->project_info().song_id != song_id)
                throw platform::ConflictError(
                    "el proyecto abierto en Reaper no es de esta canción");
            b->save_project();
            return b->project_info();
        });
        return _project_status(folder, front);
    });

    // The file is written before REAPER is asked to open it. If REAPER then reports a different or
    // unsaved front project, the answer is 502 instead of tagging the wrong project.
    routes.post("/reaper/project/create", project_request, [state, b](const Args& a) {
        const fs::path folder = song_folder(*state, a.str("song_dir"));
        const std::string song_id = song_id_of(folder);
        const std::string path = completed_project_path(a.str("path"));
        write_new_project(path);
        const ProjectInfo front = bridged([&] {
            const auto hold = b->hold();
            b->open_project(path);
            ProjectInfo info = b->project_info();
            if (info.path.empty() || !_same_path(info.path, path)) {
                throw http::HttpError(
                    BRIDGE_FAILED, "Reaper no abrió el proyecto nuevo (tiene abierto " +
                                       (info.path.empty() ? "uno sin guardar" : info.path) + ")");
            }
            b->set_project_tag(song_id);
            return b->project_info();
        });
        return _project_status(folder, front);
    });

    // The hold covers only the reads from REAPER, in the try block. The curve is then fitted
    // without it, and bridge errors are logged before they are mapped.
    routes.post("/reaper/tempo-status", refit_request_shape(), [state, b](const Args& a) {
        const std::string song_dir = a.str("song_dir");
        const std::string song_id = song_id_of(song_folder(*state, song_dir));
        std::vector<reaper_bridge::TempoMarker> markers;
        try {
            const auto hold = b->hold();
            const ProjectInfo front = b->project_info();
            if (front.song_id != song_id) {
                state->log("[tempo-status] " + song_id +
                           ": Reaper tiene otro proyecto al frente ('" + front.song_id + "')");
                return no_otro_proyecto();
            }
            markers = reaper_bridge::read_tempo_map(*b);
        } catch (const reaper_bridge::ReaperBridgeError& e) {
            state->log("[tempo-status] " + song_id + ": error leyendo de Reaper: " + e.what());
            rethrow_bridge_error(std::current_exception());
        }

        const ExportRequest request = export_request(a);
        const ExportCurve exported = _export_curve(_fit_bars(*state, request), song_dir);
        const std::vector<reaper_bridge::TempoMark> expected = reaper_bridge::tempo_marks_for(
            exported.curve.bar_starts, exported.curve.bpms, exported.curve.time_sigs);
        // No difference means the maps match; otherwise its text becomes the detail.
        const std::optional<std::string> difference =
            reaper_bridge::tempo_map_difference(expected, markers);
        state->log("[tempo-status] " + song_id + ": " + std::to_string(markers.size()) +
                   " marcadores en Reaper, " + std::to_string(expected.size()) + " esperados -- " +
                   (difference ? "NO coinciden: " + *difference : std::string("coinciden")));
        return json{{"matches", !difference},
                    {"linked", true},
                    {"detail", difference ? json(*difference) : json(nullptr)}};
    });
}

}  // namespace app
