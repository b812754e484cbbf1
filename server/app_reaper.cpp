// REAPER control routes (transport, tracks, position) and the bridge installer's routes.
#include "server/app_reaper.h"

#include <filesystem>

#include "platform/errors.h"
#include "platform/http_errors.h"
#include "server/app.h"

namespace app {

namespace http = platform::http;
using http::Args;
using http::Bool;
using http::Float;
using http::Int;
using http::Str;
using nlohmann::json;

namespace {

constexpr int BRIDGE_FAILED = 502;
constexpr int BRIDGE_UNREACHABLE = 503;

json ok() {
    return {{"ok", true}};
}

json position_json(const reaper_bridge::Position& p) {
    return {{"playing", p.playing},
            {"position_s", p.position_s},
            {"rate", p.rate},
            {"latency_s", p.latency_s},
            {"recording", p.recording},
            {"metronome", p.metronome ? json(*p.metronome) : json(nullptr)}};
}

}  // namespace

void rethrow_bridge_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const reaper_bridge::ReaperUnreachableError& e) {
        throw http::HttpError(BRIDGE_UNREACHABLE, e.what());
    } catch (const reaper_bridge::ReaperBridgeError& e) {
        throw http::HttpError(BRIDGE_FAILED, e.what());
    }
}

void register_reaper_routes(http::Routes& routes, const std::shared_ptr<AppState>& state,
                            std::shared_ptr<reaper_bridge::Client> bridge,
                            reaper_setup::Places places) {
    (void)state;
    const auto b = std::move(bridge);
    routes.get("/reaper/tracks", {}, [b](const Args&) {
        return bridged([&] {
            json tracks = json::array();
            for (const auto& t : b->list_tracks())
                tracks.push_back({{"index", t.index}, {"name", t.name}});
            return json{{"tracks", tracks}};
        });
    });
    routes.post("/reaper/seek", {{"time_s", Float}}, [b](const Args& a) {
        return bridged([&] {
            b->seek(a.number("time_s"));
            return ok();
        });
    });
    routes.post("/reaper/rate", {{"rate", Float}}, [b](const Args& a) {
        return bridged([&] {
            b->set_rate(a.number("rate"));
            return ok();
        });
    });
    routes.post("/reaper/play", {}, [b](const Args&) {
        return bridged([&] {
            b->play();
            return ok();
        });
    });
    routes.post("/reaper/stop", {}, [b](const Args&) {
        return bridged([&] {
            b->stop();
            return ok();
        });
    });
    routes.post("/reaper/pause", {}, [b](const Args&) {
        return bridged([&] {
            b->pause();
            return ok();
        });
    });
    routes.get("/reaper/ping", {}, [b](const Args&) {
        return bridged([&] {
            b->ping();
            return ok();
        });
    });
    routes.post("/reaper/record", {{"reaper_track_index", Int}}, [b](const Args& a) {
        return bridged([&] {
            b->record_index(a.integer("reaper_track_index"));
            return ok();
        });
    });
    routes.post("/reaper/metronome", {{"on", Bool}}, [b](const Args& a) {
        return bridged([&] { return json{{"on", b->set_metronome(a.flag("on"))}}; });
    });
    routes.get("/reaper/pos", {},
               [b](const Args&) { return bridged([&] { return position_json(b->get_pos()); }); });

    // The installer's routes never talk to the bridge.
    routes.get("/reaper/integration", {}, [places](const Args&) {
        return reaper_setup::status_json(reaper_setup::status(places));
    });
    routes.post("/reaper/integration/install", {}, [places](const Args&) {
        try {
            return reaper_setup::status_json(reaper_setup::install(places));
        } catch (const platform::NotFoundError&) {
            throw platform::NotFoundError("no se encontró REAPER");
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory)
                throw platform::NotFoundError("no se encontró REAPER");
            throw http::HttpError(
                500, std::string("no se pudo instalar el bridge en REAPER: ") + e.what());
        } catch (const std::exception& e) {
            throw http::HttpError(
                500, std::string("no se pudo instalar el bridge en REAPER: ") + e.what());
        }
    });
    routes.post("/reaper/integration/path", {{"path", Str}}, [places](const Args& a) {
        reaper_setup::set_resource_path(places, a.str("path"));
        return reaper_setup::status_json(reaper_setup::status(places));
    });
}

void register_reaper_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    auto bridge = std::make_shared<reaper_bridge::Client>(
        reaper_bridge::settings_from_environment(),
        [state](std::string_view line) { state->log(std::string(line)); });
    register_reaper_routes(routes, state, std::move(bridge),
                           reaper_setup::places_from_environment());
}

}  // namespace app
