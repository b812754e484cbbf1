// Who may talk to the local API. The server listens on loopback only, but a web page on any
// site can still make the browser send requests to it; three checks close that door:
//  - the Host header must be present (400 without) and name the loopback interface (a
//    DNS-rebound name is refused 403);
//  - cross-origin access is granted to loopback pages and to the listed origins only;
//  - a request the browser marks "Sec-Fetch-Site: cross-site" is refused 403 unless it carries
//    an allowed Origin (an <img> or a link on another site sends none).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace platform::http {

struct OriginPolicy {
    bool any_origin = false;          // "*" was listed
    std::vector<std::string> listed;  // exact origins, e.g. "app://quenfold"
};

// Reads a comma-separated origin list (QUENFOLD_ALLOWED_ORIGINS); "*" allows any origin.
OriginPolicy origin_policy_from(std::string_view listed_origins);

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool is_loopback_host(std::string_view host_header);

// A loopback page ("http://localhost:5173", "http://127.0.0.1:8765", "http://[::1]:3000"),
// a listed origin, or anything when the policy allows any origin.
bool origin_allowed(const OriginPolicy& policy, std::string_view origin);

// Checks one request before routing. Answers it (and returns true) when it is refused (400, 403) or
// is a cross-origin preflight; otherwise adds the cross-origin headers it is due and returns
// false so routing goes on.
bool guard_request(const OriginPolicy& policy, const httplib::Request& req, httplib::Response& res);

}  // namespace platform::http
