// REAPER control routes (render, tempo export, stems, transport, tracks, position) and the
// bridge installer's routes.
#include "server/app_reaper.h"

#include <array>
#include <filesystem>

#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/http_errors.h"
#include "server/app.h"
#include "server/app_reaper_projects.h"
#include "server/export.h"
#include "server/library.h"
#include "server/reaper_bridge_tempo.h"

namespace app {

namespace http = platform::http;
using http::Args;
using http::Bool;
using http::Float;
using http::Int;
using http::Str;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Status codes used by rethrow_bridge_error: BRIDGE_UNREACHABLE for ReaperUnreachableError,
// BRIDGE_FAILED for any other ReaperBridgeError.
constexpr int BRIDGE_FAILED = 502;
constexpr int BRIDGE_UNREACHABLE = 503;

json ok() {
    return {{"ok", true}};
}

// The optional metronome state becomes JSON null when the bridge reports none.
json position_json(const reaper_bridge::Position& p) {
    return {{"playing", p.playing},
            {"position_s", p.position_s},
            {"rate", p.rate},
            {"latency_s", p.latency_s},
            {"recording", p.recording},
            {"metronome", p.metronome ? json(*p.metronome) : json(nullptr)}};
}

// Default REAPER track of each stem.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> STEM_DEFAULT_TRACK_NAMES{{
    {"drums", "Bateria (grabada)"},
    {"bass", "Bajo (grabado)"},
    {"other", "Otros (grabado)"},
    {"vocals", "Voz (grabada)"},
}};

// Linear search over the four stems. For example, "bass" gives "Bajo (grabado)", and any other
// name throws ValueError before any file or bridge work.
std::string_view stem_default_track(std::string_view stem) {
    for (const auto& [name, track] : STEM_DEFAULT_TRACK_NAMES)
        if (name == stem) return track;
    throw platform::ValueError("stem must be one of drums/bass/other/vocals, got '" +
                               std::string(stem) + "'");
}

// Writes the export's tempo curve, selects the target track and renders the file into it, the
// three steps held together so that no other request's command lands in between.
void render_into_reaper(reaper_bridge::Client& bridge, const ExportedMidi& exported,
                        std::optional<std::int64_t> track_index) {
    // The hold lives until the function returns, so the tempo write, the track selection and the
    // render reach REAPER as one sequence.
    const auto hold = bridge.hold();
    reaper_bridge::set_tempo_map(bridge, exported.bar_times, exported.bpms, exported.time_sigs);
    // An explicit track index takes precedence over the export's track name.
    if (track_index)
        bridge.select_track_for_render_index(*track_index);
    else
        bridge.select_track_for_render(exported.reaper_track_name);
    bridge.render(exported.path.string(), exported.duration_s);
}

// Resolves the default track first, so an unknown stem fails before the stem file search. The
// track name is the request's when it is given and non-empty, otherwise the stem's default.
void init_stem(AppState& state, reaper_bridge::Client& bridge, const Args& a) {
    const std::string song_dir = a.str("song_dir");
    const std::string stem = a.str("stem");
    const std::string_view default_track = stem_default_track(stem);
    const fs::path wav =
        _find_or_404(state, song_dir, platform::stem_pattern(stem), stem + " stem");
    const std::string track_name = a.has("reaper_track_name") && !a.str("reaper_track_name").empty()
                                       ? a.str("reaper_track_name")
                                       : std::string(default_track);
    // Selection and init_stem run under one hold inside bridged, so bridge failures map to 503 or
    // 502. A given reaper_track_index overrides the name.
    bridged([&] {
        const auto hold = bridge.hold();
        if (a.has("reaper_track_index"))
            bridge.select_track_for_init_stem_index(a.integer("reaper_track_index"));
        else
            bridge.select_track_for_init_stem(track_name);
        bridge.init_stem(wav.string());
    });
}

}  // namespace

// The more specific catch comes first, so unreachable errors get their own code. Exceptions of
// other types are not caught here and leave unchanged.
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
    // A single client is captured by every handler below and handed on to the project routes.
    const auto b = std::move(bridge);
    // The MIDI export runs before any bridge call, so export errors are reported as themselves
    // rather than through the bridge mapping.
    routes.post("/reaper/render", refit_request_shape(), [state, b](const Args& a) {
        const ExportedMidi exported = _export_midi(*state, export_request(a));
        std::optional<std::int64_t> track_index;
        if (a.has("reaper_track_index")) track_index = a.integer("reaper_track_index");
        bridged([&] { render_into_reaper(*b, exported, track_index); });
        return json{{"path", exported.path.string()}, {"rendered", true}};
    });
    routes.post("/reaper/export-tempo", refit_request_shape(), [state, b](const Args& a) {
        const ExportRequest request = export_request(a);
        // The bars are fitted from the request, and only the resulting tempo curve is written to
        // REAPER; no file is rendered.
        const ExportCurve exported = _export_curve(_fit_bars(*state, request), request.song_dir);
        bridged([&] {
            reaper_bridge::set_tempo_map(*b, exported.curve.bar_starts, exported.curve.bpms,
                                         exported.curve.time_sigs);
        });
        return ok();
    });
    routes.post("/reaper/init-stem",
                {{"song_dir", Str},
                 {"stem", Str},
                 {"reaper_track_name", Str, nullptr},
                 {"reaper_track_index", Int, nullptr}},
                [state, b](const Args& a) {
                    init_stem(*state, *b, a);
                    return ok();
                });
    // Each track is answered with its index and name, in the order the bridge lists them.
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
        // Answers with the metronome state the bridge returns, not the requested flag.
        return bridged([&] { return json{{"on", b->set_metronome(a.flag("on"))}}; });
    });
    routes.get("/reaper/pos", {},
               [b](const Args&) { return bridged([&] { return position_json(b->get_pos()); }); });

    // The project routes share this client, so their holds and these routes' holds act on the same
    // connection.
    register_reaper_project_routes(routes, state, b);

    // The installer's routes never talk to the bridge.
    routes.get("/reaper/integration", {}, [places](const Args&) {
        return reaper_setup::status_json(reaper_setup::status(places));
    });
    // A NotFoundError or a no-such-file filesystem error becomes a 404 with a fixed message. Any
    // other filesystem error or exception becomes a 500 carrying its message.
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
    // Stores the given resource path, then answers with a freshly computed status.
    routes.post("/reaper/integration/path", {{"path", Str}}, [places](const Args& a) {
        reaper_setup::set_resource_path(places, a.str("path"));
        return reaper_setup::status_json(reaper_setup::status(places));
    });
}

// The client is built from the environment, and its log lines go to the server's log through the
// captured state.
void register_reaper_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    auto bridge = std::make_shared<reaper_bridge::Client>(
        reaper_bridge::settings_from_environment(),
        [state](std::string_view line) { state->log(std::string(line)); });
    register_reaper_routes(routes, state, std::move(bridge),
                           reaper_setup::places_from_environment());
}

}  // namespace app
