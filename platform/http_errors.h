// How failures become HTTP answers. Every route runs behind answer_for(), so a route only
// throws: an HttpError answers its own status, the taxonomy of platform/errors.h its kind's
// status (platform::error_status), anything else 500. The body is always {"detail": message}.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace platform::http {

// A refusal with an explicit status (401, 409, 502, 503, ...). The detail may be any JSON value;
// most routes give a message string.
struct HttpError : std::runtime_error {
    HttpError(int status_code, nlohmann::json detail_value)
        : std::runtime_error(detail_value.is_string() ? detail_value.get<std::string>()
                                                      : std::string("refused")),
          status(status_code),
          detail(std::move(detail_value)) {}
    int status;
    nlohmann::json detail;
};

struct ErrorAnswer {
    int status;
    nlohmann::json detail;
    bool unmapped = false;  // not one of the error kinds above: worth a console line
};

inline constexpr int UNPROCESSABLE = 422;
inline constexpr int INTERNAL_ERROR = 500;

// The answer for an error caught from a route; never throws.
ErrorAnswer answer_for(std::exception_ptr error) noexcept;

// Sets status and the {"detail": ...} JSON body.
void write_error(httplib::Response& res, int status, const nlohmann::json& detail);

// Sets status 200 (unless already set) and the JSON body in the default layout.
void write_json(httplib::Response& res, const nlohmann::json& body, int status = 200);

}  // namespace platform::http
