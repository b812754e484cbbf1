/*
 * Sends one HTTP request through a libcurl easy handle, made fresh for each call. send fills a
 * Transfer with the request, the body sink and the response being built, and hands it as the user
 * pointer to three callbacks: on_header parses the status line and headers, on_write passes each
 * body piece to the sink, on_read pulls request bytes from Body::read. Exceptions cannot cross
 * libcurl, so the callbacks record them or abort. Once curl_easy_perform returns, send turns the
 * outcome into a response, the sink's own exception, or TransportError.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

namespace platform::http_client {

namespace {

void global_init() {
    static std::once_flag once;
    // call_once runs libcurl's global set-up exactly once, before the first handle is made on any
    // thread.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Shared by send and the callbacks for one transfer: stopped marks a stop the sink asked for,
// failure holds an exception it threw.
struct Transfer {
    const Request* request = nullptr;
    const BodySink* on_body = nullptr;
    Response response;
    bool stopped = false;
    std::exception_ptr failure;
};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trim(std::string text) {
    const char* blanks = " \t\r\n";
    text.erase(0, text.find_first_not_of(blanks));
    text.erase(text.find_last_not_of(blanks) + 1);
    return text;
}

// Called by libcurl for each header line, including the status line and the blank line that ends
// the headers, which has no colon and is ignored. Returning the full count lets the transfer go
// on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a 100 Continue or a redirect): start afresh.
        transfer->response.headers.clear();
        // For "HTTP/1.1 404 Not Found\r\n" the status 404 comes from after the first space and the
        // reason "Not Found" from after the second, trimmed; "HTTP/2 200\r\n" has no second space
        // and gives an empty reason.
        std::size_t first = line.find(' ');
        std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (first != std::string::npos) {
            transfer->response.status = std::atoi(line.c_str() + first + 1);
        }
        transfer->response.reason =
            second == std::string::npos ? "" : trim(line.substr(second + 1));
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        // Names are trimmed and lower-cased; a repeated header keeps its last value.
        transfer->response.headers[lower(trim(line.substr(0, colon)))] =
            trim(line.substr(colon + 1));
    }
    return size * count;
}

// Returning less than the piece's size makes libcurl end the transfer with CURLE_WRITE_ERROR;
// stopped tells send this came from the sink and was not a connection failure.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        if ((*transfer->on_body)(transfer->response, data, size * count)) return size * count;
    } catch (...) {
        transfer->failure = std::current_exception();
    }
    transfer->stopped = true;
    return 0;
}

// A throwing reader aborts the upload; libcurl then fails the transfer, and send reports it as
// TransportError.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return transfer->request->body->read(buffer, size * count);
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

}  // namespace

std::string Response::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

Response send(const Request& request, const BodySink& on_body) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw TransportError("curl_easy_init failed");
    Transfer transfer;
    transfer.request = &request;
    transfer.on_body = &on_body;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // timeout_s 30 gives 30000 ms to connect and 30 s without bytes; 0.5 gives 500 ms and, through
    // the max, 1 s.
    const long timeout_ms = static_cast<long>(request.timeout_s * 1000.0);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // A read time-out: fewer than 1 byte per second for the whole time-out ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // (CURLOPT_UPLOAD switched off would turn the request into a GET.)
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        // Both sizes are set, so the length holds whether the body goes as a POST or as an upload.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->length));
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(request.body->length));
    } else if (request.method == "POST") {
        // A POST without a body gets an explicit empty one of length 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // When libcurl reports a status code, it takes the place of the one parsed from the status
    // line.
    if (status != 0) transfer.response.status = static_cast<int>(status);
    // Checked before the curl code, so the sink's exception comes out unchanged rather than as a
    // write error.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    // A write error caused by the sink answering false is a normal end.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
        throw TransportError(std::string(curl_easy_strerror(code)) + " (" + request.method + " " +
                             request.url + ")");
    }
    return transfer.response;
}

std::pair<Response, std::string> send_collect(const Request& request) {
    std::string body;
    Response response = send(request, [&](const Response&, const char* data, std::size_t n) {
        body.append(data, n);
        return true;
    });
    return {std::move(response), std::move(body)};
}

}  // namespace platform::http_client
