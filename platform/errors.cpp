/*
 * Classifies a captured exception by rethrowing it and catching it against the taxonomy's kinds in
 * order: error_status gives its HTTP status, is_user_error checks that status for 4xx, error_kind
 * gives its display name and error_message its text.
 */
#include "platform/errors.h"

#include <filesystem>
#include <system_error>

namespace platform {

// IoError has no clause here, so it falls through to the catch-all 500 along with unknown
// exceptions.
int error_status(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const ValueError&) {
        return 400;
    } catch (const NotFoundError&) {
        return 404;
    } catch (const ConflictError&) {
        return 409;
    } catch (const FormatError&) {
        return 422;
    } catch (...) {
        return 500;
    }
}

bool is_user_error(const std::exception_ptr& error) noexcept {
    const int status = error_status(error);
    return status >= 400 && status < 500;
}

// Clause order matters because the first matching catch wins: the taxonomy kinds come first, then
// the OS failures, then std::exception, from which every one of them derives.
std::string error_kind(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const ValueError&) {
        return "ValueError";
    } catch (const NotFoundError&) {
        return "NotFoundError";
    } catch (const ConflictError&) {
        return "ConflictError";
    } catch (const FormatError&) {
        return "FormatError";
    } catch (const IoError&) {
        return "OSError";
    } catch (const std::filesystem::filesystem_error&) {
        return "OSError";
    } catch (const std::system_error&) {
        return "OSError";
    } catch (const std::exception&) {
        return "RuntimeError";
    } catch (...) {
        return "UnknownError";
    }
}

std::string error_message(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace platform
