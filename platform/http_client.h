// An HTTP client over libcurl for one request at a time: request bodies streamed from a reader
// with a known length, response bodies streamed to a callback, read time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::http_client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body produced piece by piece: read(buffer, capacity) fills up to capacity bytes and
// answers how many (0 only at the end). length is sent as Content-Length.
struct Body {
    std::uint64_t length = 0;
    std::function<std::size_t(char*, std::size_t)> read;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    const Body* body = nullptr;
    double timeout_s = 30;  // connecting, and each wait for bytes
};

struct Response {
    int status = 0;
    std::string reason;                          // the status line's reason phrase
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string header(const std::string& lower_name) const;
};

// The request could not be made or its answer broke off (refused, time-out, cut body).
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Receives each piece of the answer's body with the answer's status line and headers. Answering
// false stops the transfer without an error; an exception it throws ends the request and comes
// out of send().
using BodySink = std::function<bool(const Response&, const char*, std::size_t)>;

// Sends the request and streams the answer's body to on_body. Throws TransportError.
Response send(const Request& request, const BodySink& on_body);

// send() collecting the body.
std::pair<Response, std::string> send_collect(const Request& request);

}  // namespace platform::http_client
