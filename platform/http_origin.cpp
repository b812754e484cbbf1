/*
 * Decides, before routing, whether a request may reach the local API, and adds the cross-origin
 * answer headers it is due. origin_policy_from reads the configured list once into an
 * OriginPolicy. guard_request then runs on each request in a fixed order: Host, then Origin, then
 * Sec-Fetch-Site, then cross-origin headers and preflight. Host and Origin values both go through
 * host_part, which reduces an authority to its bare host, and is_loopback_name, which compares
 * that host with the three loopback spellings.
 */
#include "platform/http_origin.h"

#include <httplib.h>

#include <algorithm>

#include "platform/http_errors.h"

namespace platform::http {

namespace {

constexpr int BAD_REQUEST = 400;
constexpr int FORBIDDEN = 403;
constexpr std::string_view EXPOSED_HEADERS = "Content-Range, Accept-Ranges, Content-Length";
constexpr std::string_view ALLOWED_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
// Sent as Access-Control-Max-Age, in seconds: the browser may reuse a preflight answer for ten
// minutes before asking again.
constexpr std::string_view PREFLIGHT_MAX_AGE_S = "600";

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "host", "host:port", "[v6]" or "[v6]:port" -> the host part; a bad port empties it.
std::string_view host_part(std::string_view authority) {
    // Trace for "[::1]:8080": close is 4 and port_colon is 5, which holds ':'. The port "8080" is
    // all digits, so "[::1]" is returned with its brackets kept, which is why is_loopback_name
    // compares against "[::1]". For "localhost", find gives npos, the port check is skipped and
    // min keeps the whole text. An unbracketed "::1" puts port_colon at 0 and the port ":1" fails
    // the digit check, so the result is empty.
    std::size_t port_colon;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        port_colon = close + 1;
        // After ']' only the end or ':' may follow; "[::1]x" gives an empty host.
        if (port_colon < authority.size() && authority[port_colon] != ':') return {};
    } else {
        port_colon = authority.find(':');
    }
    if (port_colon < authority.size()) {
        std::string_view port = authority.substr(port_colon + 1);
        // The port must be one to five digits; a trailing path such as "5173/app" fails this test
        // and empties the host.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return {};
        }
    }
    return authority.substr(0, std::min(port_colon, authority.size()));
}

bool is_loopback_name(std::string_view host) {
    return equals_ignoring_case(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
}

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme)) {
            return is_loopback_name(host_part(origin.substr(scheme.size())));
        }
    }
    return false;
}

void add_cors_headers(std::string_view origin, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", std::string(origin));
    res.set_header("Access-Control-Expose-Headers", std::string(EXPOSED_HEADERS));
    // Vary: Origin keeps a cache from reusing an answer that echoes one origin for a request from
    // another.
    res.set_header("Vary", "Origin");
}

}  // namespace

OriginPolicy origin_policy_from(std::string_view listed_origins) {
    OriginPolicy policy;
    while (!listed_origins.empty()) {
        std::size_t comma = listed_origins.find(',');
        std::string_view item = trim(listed_origins.substr(0, comma));
        while (item.size() > 1 && item.back() == '/')
            item.remove_suffix(1);
        if (item == "*") {
            policy.any_origin = true;
        } else if (!item.empty()) {
            policy.listed.emplace_back(item);
        }
        if (comma == std::string_view::npos) break;
        listed_origins.remove_prefix(comma + 1);
    }
    return policy;
}

bool is_loopback_host(std::string_view host_header) {
    return is_loopback_name(host_part(trim(host_header)));
}

bool origin_allowed(const OriginPolicy& policy, std::string_view origin) {
    if (policy.any_origin || is_loopback_origin(origin)) return true;
    // Listed origins are compared exactly and case-sensitively with the raw Origin header.
    return std::find(policy.listed.begin(), policy.listed.end(), origin) != policy.listed.end();
}

bool guard_request(const OriginPolicy& policy, const httplib::Request& req,
                   httplib::Response& res) {
    // Host is checked first, so even an allowed origin, or a preflight from one, is refused when
    // the Host names anything but loopback.
    if (!req.has_header("Host")) {
        write_error(res, BAD_REQUEST, "missing Host header");
        return true;
    }
    if (!is_loopback_host(req.get_header_value("Host"))) {
        write_error(res, FORBIDDEN, "host not allowed");
        return true;
    }
    bool has_origin = req.has_header("Origin");
    // get_header_value gives an empty string when the header is absent, so has_origin is what
    // tells an absent header from an empty one. A present but empty Origin passes only when any
    // origin is allowed.
    std::string origin = req.get_header_value("Origin");
    if (has_origin && !origin_allowed(policy, origin)) {
        write_error(res, FORBIDDEN, "origin not allowed");
        return true;
    }
    // A page on another site can make the browser send a request without Origin (an image, a
    // link): the browser still says where it comes from.
    if (!has_origin &&
        equals_ignoring_case(trim(req.get_header_value("Sec-Fetch-Site")), "cross-site")) {
        write_error(res, FORBIDDEN, "cross-site request not allowed");
        return true;
    }
    // Requests without Origin, whether same-origin or not from a browser, get no cross-origin
    // headers and go straight to routing.
    if (!has_origin) return false;
    add_cors_headers(origin, res);
    // An OPTIONS request without Access-Control-Request-Method is not a preflight: it keeps its
    // cross-origin headers and goes on to routing. A preflight is answered here with the requested
    // headers echoed back unchanged.
    bool preflight = req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method");
    if (!preflight) return false;
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", std::string(ALLOWED_METHODS));
    std::string asked = req.get_header_value("Access-Control-Request-Headers");
    if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
    res.set_header("Access-Control-Max-Age", std::string(PREFLIGHT_MAX_AGE_S));
    res.set_content("OK", "text/plain; charset=utf-8");
    return true;
}

}  // namespace platform::http
