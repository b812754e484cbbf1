// Multipart form bodies received as they arrive: file parts stream to files in a staging folder
// (never held in memory), text parts are kept up to a small size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace httplib {
class ContentReader;
struct Request;
}  // namespace httplib

namespace platform::http {

inline constexpr std::size_t FORM_TEXT_MAX_BYTES = 64 * 1024;

struct ReceivedFile {
    std::string client_name;  // the file name the client sent ("" when none)
    std::filesystem::path path;
};

struct ReceivedForm {
    std::map<std::string, std::string> text;    // first value of each text field
    std::map<std::string, ReceivedFile> files;  // first part of each file field
};

// Reads the request's multipart body. Parts named in file_fields are files: their bytes go to
// "<staging>/<n>" as they arrive; other parts are text. Throws HttpError 413
// when the body's parts pass max_bytes together, 422 when the body is not multipart form data
// or is cut off, and a text field grows past FORM_TEXT_MAX_BYTES. The staging folder must
// exist; the caller removes it.
ReceivedForm receive_form(const httplib::Request& req, const httplib::ContentReader& reader,
                          const std::filesystem::path& staging, std::uint64_t max_bytes,
                          const std::set<std::string>& file_fields);

}  // namespace platform::http
