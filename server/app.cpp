/*
 * Builds the configured HTTP server but does not start it listening. It makes the shared state and
 * registers each area's routes on one Routes table. It then installs, in order, the request
 * conventions, the routes and, last, a catch-all GET that serves files from the page folder. The
 * pre-routing handler runs the origin guard before any route, and the error handler turns answers
 * the server made itself into JSON errors. The exception handler covers failures no route mapped.
 * The Routes table is shared with the error handler, which asks it to answer a Range header the
 * server could not parse.
 */
#include "server/app.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>
#include <mutex>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/http_files.h"
#include "platform/http_listen.h"
#include "platform/json_text.h"
#include "server/alignment.h"
#include "server/anchors.h"
#include "server/app_import.h"
#include "server/app_reaper.h"
#include "server/drum_map.h"
#include "server/export.h"
#include "server/library.h"
#include "server/page.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

// The static mutex is shared by every logger this returns, so lines from concurrent worker threads
// never interleave; std::endl flushes each line at once.
http::LogLine stdout_log() {
    return [](const std::string& line) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::cout << line << std::endl;
    };
}

// These are reasons for statuses the server produces on its own; any other status below 500
// becomes the generic "Request refused", and 500 or above becomes "Internal Server Error".
std::string reason_for(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        default:
            return status >= 500 ? "Internal Server Error" : "Request refused";
    }
}

// Answers a path below the page folder; a folder answers its "index.html".
void serve_page_file(const fs::path& frontend_dir, const httplib::Request& req,
                     httplib::Response& res) {
    // relative_path drops the leading root and lexically_normal folds dot segments, so
    // "/a/../../x" becomes "../x", whose first element ".." marks a path that escapes the page
    // folder; a NUL byte is refused as well.
    fs::path relative = fs::path(req.path).relative_path().lexically_normal();
    bool escapes = !relative.empty() && *relative.begin() == "..";
    if (escapes || req.path.find('\0') != std::string::npos) {
        throw platform::NotFoundError("Not Found");
    }
    fs::path target = frontend_dir / relative;
    // Filesystem errors only set ec, so a path that cannot be examined answers 404 just like a
    // missing one.
    std::error_code ec;
    if (fs::is_directory(target, ec)) target /= "index.html";
    if (!fs::is_regular_file(target, ec)) throw platform::NotFoundError("Not Found");
    http::send_file(req, res, target, http::content_type_for(target));
}

void install_page(httplib::Server& server, const fs::path& frontend_dir, const http::LogLine& log) {
    // Registered after every API route: routes are tried in order, so the API always wins.
    http::Routes::Route page{"GET", "/", ".*", {}, http::Source::Query, {}, {}};
    // Going through run_route gives the page the same error mapping and logging as the API routes.
    page.handler = [frontend_dir](const http::Args& args, httplib::Response& res) {
        serve_page_file(frontend_dir, args.request(), res);
    };
    server.Get(".*", [page, log](const httplib::Request& req, httplib::Response& res) {
        http::run_route(page, req, res, log);
    });
}

void install_conventions(httplib::Server& server, const AppConfig& config, const http::LogLine& log,
                         std::shared_ptr<const http::Routes> routes) {
    // When guard_request returns true it has already written a refusal, so Handled stops routing;
    // otherwise the request goes on to the routes.
    server.set_pre_routing_handler([origins = config.origins](const httplib::Request& req,
                                                              httplib::Response& res) {
        return http::guard_request(origins, req, res) ? httplib::Server::HandlerResponse::Handled
                                                      : httplib::Server::HandlerResponse::Unhandled;
    });
    // Fills the body of answers the server made itself (no route matched, malformed request).
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [routes, origins = config.origins](const httplib::Request& req, httplib::Response& res) {
            // A Range the server could not parse was refused before the checks and routes ran.
            if (res.status == 416 && res.body.empty() && req.has_header("Range") &&
                (http::guard_request(origins, req, res) ||
                 routes->answer_despite_range(req, res))) {
                return httplib::Server::HandlerResponse::Handled;
            }
            // A body that is already present was written by a route or by the guard, and it is
            // kept as it is.
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            http::ignore_parsed_ranges(req);
            http::write_error(res, res.status, reason_for(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Last line of defence; routes already map their own failures.
    server.set_exception_handler(
        [log](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
            // answer_for maps known error types to a status and a detail; only unmapped ones are
            // logged, with method and path, before the answer is written.
            http::ErrorAnswer answer = http::answer_for(error);
            if (answer.unmapped) {
                log("[http] " + req.method + " " + req.path +
                    " failed: " + platform::dump_default(answer.detail));
            }
            http::write_error(res, answer.status, answer.detail);
        });
    server.set_logger([log](const httplib::Request& req, const httplib::Response& res) {
        // The target carries the query string; the bare path stands in when the target is empty.
        const std::string& target = req.target.empty() ? req.path : req.target;
        log("INFO: " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" +
            req.method + " " + target + " " + req.version + "\" " + std::to_string(res.status));
    });
    http::use_listen_socket_options(server);
    // Answers go out as headers and body in separate writes; without this the second waits for
    // the client's delayed acknowledgement (about 40 ms on Linux) on every keep-alive request.
    server.set_tcp_nodelay(true);
    // Connection handling is sized by WORKER_THREADS.
    http::use_connection_limits(server, WORKER_THREADS);
}

}  // namespace

// Each area adds its API routes to the one table; the page fallback is not among them and is
// installed separately, after the table.
void register_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    register_library_routes(routes, state);
    register_align_routes(routes, state);
    register_anchor_routes(routes, state);
    register_reaper_routes(routes, state);
    register_drum_map_routes(routes, state);
    register_export_routes(routes, state);
    register_import_routes(routes, state);
    register_page_routes(routes, state);
}

std::shared_ptr<AppState> make_app_state(const AppConfig& config) {
    auto state = std::make_shared<AppState>();
    // The library root is made absolute and normalised once here, so every route compares paths
    // against one form; a config without a log writes to stdout.
    state->library_root = normalised_absolute(config.library_root);
    state->log = config.log ? config.log : stdout_log();
    return state;
}

std::unique_ptr<httplib::Server> build_server(const AppConfig& config) {
    return build_server(config, make_app_state(config));
}

std::unique_ptr<httplib::Server> build_server(const AppConfig& config,
                                              std::shared_ptr<AppState> state) {
    const http::LogLine log = state->log;
    fs::path frontend_dir;
    // A frontend folder that is named but missing is an error; the own page folder is used only
    // when no frontend is named, and it is skipped without error when absent.
    if (!config.frontend_dir.empty()) {
        std::error_code ec;
        if (!fs::is_directory(config.frontend_dir, ec)) {
            throw platform::NotFoundError("frontend directory not found: " +
                                          config.frontend_dir.string());
        }
        frontend_dir = normalised_absolute(config.frontend_dir);
    } else if (std::error_code ec;
               !config.own_page_dir.empty() && fs::is_directory(config.own_page_dir, ec)) {
        frontend_dir = normalised_absolute(config.own_page_dir);  // only without a frontend
    }
    auto routes = std::make_shared<http::Routes>(log);
    register_routes(*routes, state);
    if (config.with_health) {
        // This route is registered only when the config asks for it, after every other API route.
        routes->get("/health", {}, [](const http::Args&) { return nlohmann::json{{"ok", true}}; });
    }

    auto server = std::make_unique<httplib::Server>();
    // The conventions are set before any route is installed, so the origin guard and the error
    // handlers cover every route.
    install_conventions(*server, config, log, routes);
    routes->install(*server);
    if (!frontend_dir.empty()) install_page(*server, frontend_dir, log);
    return server;
}

}  // namespace app
