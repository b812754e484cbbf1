// Error kinds shared by every module. Routes map them to HTTP answers; engines and readers throw
// them with a message that names the input and the fault.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// Input that is well-formed but not acceptable (a value out of range, a bad mode): HTTP 400.
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file, track, folder or job that does not exist: HTTP 404.
struct NotFoundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file whose content cannot be read (bad archive, malformed XML, dangling reference).
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace platform
