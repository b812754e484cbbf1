// The backend's HTTP application: its shared state and the configured server.
//
// build_server() gives a configured but not yet listening server, so the entry point and the
// tests start it the same way. Routes are declared on a platform::http::Routes table; each
// area of the API (library.h, alignment.h, anchors.h) adds its own register_*_routes function to
// register_routes().
#pragma once

#include <filesystem>
#include <memory>

#include "platform/http_routes.h"
#include "platform/log.h"
#include "server/config.h"
#include "server/song_cache.h"

namespace httplib {
class Server;
}

namespace app {

// What every route shares. Lives as long as the server that holds its routes.
struct AppState {
    std::filesystem::path library_root;  // absolute, normalised, no trailing separator
    platform::LogLine log;
    SongCache cache;
};

// The shared state of a new server: the normalised library root, the console and an empty song
// cache.
std::shared_ptr<AppState> make_app_state(const AppConfig& config);

// The configured server: origin guard, every route, the page behind them, JSON answers for
// unmatched paths, access log, worker pool. Throws platform::NotFoundError when the frontend
// folder is given but missing. The second form serves a state the caller keeps (tests read its
// cache).
std::unique_ptr<httplib::Server> build_server(const AppConfig& config);
std::unique_ptr<httplib::Server> build_server(const AppConfig& config,
                                              std::shared_ptr<AppState> state);

// Registers every API route.
void register_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

}  // namespace app
