// The REAPER routes: render, tempo export, stems, transport and tracks over the bridge client,
// the project links (app_reaper_projects.h), and the bridge installer.
// register_reaper_routes(routes, state) reads the bridge settings and the installer's places from
// the environment (bad QUENFOLD_REAPER_* numbers throw platform::ValueError, which stops the
// start); the longer form takes them from the caller (tests).
#pragma once

#include <memory>

#include "platform/http_routes.h"
#include "server/reaper_bridge_client.h"
#include "server/reaper_setup.h"

namespace app {

struct AppState;

// Bridge failures as route answers: ReaperUnreachableError -> 503, any other
// ReaperBridgeError -> 502, the error's message as the detail. Other errors pass unchanged.
[[noreturn]] void rethrow_bridge_error(std::exception_ptr error);

// Runs a bridge step with the 503/502 mapping.
template <typename F>
auto bridged(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const reaper_bridge::ReaperBridgeError&) {
        rethrow_bridge_error(std::current_exception());
    }
}

void register_reaper_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

void register_reaper_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state,
                            std::shared_ptr<reaper_bridge::Client> bridge,
                            reaper_setup::Places places);

}  // namespace app
