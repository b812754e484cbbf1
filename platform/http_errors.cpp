/*
 * Turns an exception caught from a route into a status and JSON detail, and writes answers as
 * {"detail": ...} bodies.
 */
#include "platform/http_errors.h"

#include <httplib.h>

#include "platform/errors.h"
#include "platform/json_text.h"

namespace platform::http {

ErrorAnswer answer_for(std::exception_ptr error) noexcept {
    try {
        // Rethrowing lets the catch clauses sort the error by type; only a 500 from the last two
        // cases is flagged unmapped.
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return {e.status, e.detail};
    } catch (const std::exception& e) {
        const int status = error_status(error);
        if (status != INTERNAL_ERROR) return {status, e.what()};
        return {INTERNAL_ERROR, std::string("internal error: ") + e.what(), true};
    } catch (...) {
        return {INTERNAL_ERROR, "internal error", true};
    }
}

void write_json(httplib::Response& res, const nlohmann::json& body, int status) {
    res.status = status;
    res.set_content(dump_default(body), "application/json");
}

void write_error(httplib::Response& res, int status, const nlohmann::json& detail) {
    write_json(res, nlohmann::json{{"detail", detail}}, status);
}

}  // namespace platform::http
