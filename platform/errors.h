// The one error taxonomy. Every module throws these kinds with a message that names the input
// and the fault; only error_status() (and the HTTP layer that calls it) turns a kind into a status.
//
//   ValueError     a request value that is not acceptable (a bad mode, an out-of-range number) 400
//   NotFoundError  a file, track, folder or job that does not exist                            404
//   ConflictError  a request that collides with what is already there                          409
//   FormatError    a user's file whose content cannot be read (damaged score, bad audio,       422
//                  an anchors file of the wrong shape)
//   IoError        the machine failed us (disk full, permissions): not the user's input        500
//   anything else  a fault of ours                                                             500
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct NotFoundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ConflictError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct IoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The HTTP status of an error of the taxonomy, 500 for anything else.
int error_status(const std::exception_ptr& error) noexcept;

// Whether the error is one of the kinds the user's input causes (a 4xx).
bool is_user_error(const std::exception_ptr& error) noexcept;

// The kind's name as console lines show it ("ValueError", "FormatError", "OSError" for
// filesystem and I/O failures, "RuntimeError" for other exceptions, "UnknownError" otherwise).
std::string error_kind(const std::exception_ptr& error) noexcept;

// The error's message ("unknown failure" for something that is not a std::exception).
std::string error_message(const std::exception_ptr& error) noexcept;

}  // namespace platform
