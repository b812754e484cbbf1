// REAPER projects linked to songs: a project belongs to a song when it carries the song's id (the
// song folder's name) as its tag. The routes show which project REAPER has in front, remember the
// project files of each song in its "reaper_projects.json", and link, save, open and create
// projects; "/reaper/tempo-status" tells whether the project in front already holds the song's
// fitted tempo map.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_routes.h"
#include "server/reaper_bridge_client.h"

namespace app {

struct AppState;

inline constexpr std::string_view REAPER_PROJECTS_FILE = "reaper_projects.json";
// A new, empty REAPER project.
inline constexpr std::string_view MINIMAL_RPP = "<REAPER_PROJECT 0.1 \"7.0\" 0\n>\n";

void register_reaper_project_routes(platform::http::Routes& routes,
                                    const std::shared_ptr<AppState>& state,
                                    std::shared_ptr<reaper_bridge::Client> bridge);

namespace detail {

// The song folder's name: the last component of song_dir, a trailing separator ignored.
std::string _song_id(const std::string& song_dir);

// Whether two paths name the same project: their absolute, normalised forms are equal.
bool _same_path(const std::string& a, const std::string& b);

// The remembered project paths of a song folder; a missing, unreadable or damaged file, or one
// without "paths", gives none, and entries that are not strings are skipped.
std::vector<std::string> _known_projects(const std::filesystem::path& song_folder);

// Appends the path unless it is empty or the same project as one already known; forgets every
// known path that is the same project. Each reads, changes and rewrites the file under one lock,
// writing only when something changed.
void _remember_project(const std::filesystem::path& song_folder, const std::string& path);
void _forget_project(const std::filesystem::path& song_folder, const std::string& path);

// The project status answered by the project routes, for what REAPER reported as its project in
// front. A linked project's path is remembered first.
nlohmann::json _project_status(const std::filesystem::path& song_folder,
                               const reaper_bridge::ProjectInfo& front);

}  // namespace detail

}  // namespace app
