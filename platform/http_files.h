// Sending files over HTTP: streamed in pieces (never loaded whole) and seekable through
// single byte ranges, so a page's audio player can jump around a long recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace platform::http {

// Content type for a file name's extension (case-insensitive); "application/octet-stream" for
// anything unknown.
std::string content_type_for(const std::filesystem::path& file);

struct ByteRange {
    std::uint64_t first;  // inclusive
    std::uint64_t last;   // inclusive
};

enum class RangeVerdict { Whole, Part, Unsatisfiable };

struct RangeChoice {
    RangeVerdict verdict;
    ByteRange range;  // meaningful for Part
};

// Reads a "Range" header value against a file of `size` bytes. A missing, malformed or
// multi-range header asks for the whole file; a single range is clipped to the file; a range
// that starts past the end is unsatisfiable.
RangeChoice choose_range(std::string_view header, std::uint64_t size);

// The HTTP library cuts any answer to the byte ranges it parsed from the request. Every answer
// built whole (JSON, errors) and every file answer, which reads the Range header itself, calls
// this so the library never cuts it.
void ignore_parsed_ranges(const httplib::Request& req);

// Answers the file: 200 with the whole file, 206 with "Content-Range" for a satisfiable single
// range, 416 for an unsatisfiable one; always "Accept-Ranges: bytes". Throws NotFoundError when
// the file cannot be opened.
void send_file(const httplib::Request& req, httplib::Response& res,
               const std::filesystem::path& file, const std::string& content_type);

}  // namespace platform::http
