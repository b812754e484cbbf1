/*
 * Serves files through httplib with a content type and support for a single byte range.
 * content_type_for picks the type from the lower-cased extension, and choose_range reads a Range
 * header against the file size. send_file opens the file, chooses between 200, 206 and 416, and
 * streams the chosen bytes through a content provider that owns the open file and reads it piece
 * by piece while the answer is written.
 */
#include "platform/http_files.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/http_errors.h"

namespace platform::http {
namespace fs = std::filesystem;

namespace {

// Bytes handed to the connection per read; keeps memory flat for any file size.
constexpr std::size_t STREAM_PIECE_BYTES = 64 * 1024;

constexpr int PARTIAL_CONTENT = 206;
constexpr int RANGE_NOT_SATISFIABLE = 416;

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

// Searched in order by lower-cased extension; an extension not listed gets
// application/octet-stream.
constexpr ExtensionType CONTENT_TYPES[] = {
    {".wav", "audio/wav"},
    {".flac", "audio/flac"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".aif", "audio/aiff"},
    {".aiff", "audio/aiff"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".gp", "application/octet-stream"},
    {".json", "application/json"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".map", "application/json"},
    {".xml", "application/xml"},
    {".zip", "application/zip"},
};

// Only spaces and tabs are trimmed.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Accepts only a nonempty run of decimal digits: from_chars rejects signs and blanks, the end
// check rejects trailing text, and a value above 2^64−1 fails as out of range.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const ExtensionType& entry : CONTENT_TYPES) {
        if (entry.extension == ext) return std::string(entry.type);
    }
    return "application/octet-stream";
}

// Any header it cannot read, a list of ranges, or a reversed range gives Whole, so the full file
// is sent instead of an error. With size 1000: "bytes=-200" gives 800–999, both "bytes=500-" and
// "bytes=500-2000" give 500–999, "bytes=1000-" is Unsatisfiable, and "bytes=5-3" is Whole.
RangeChoice choose_range(std::string_view header, std::uint64_t size) {
    const RangeChoice whole{RangeVerdict::Whole, {0, 0}};
    header = trim(header);
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return whole;
    std::string_view spec = trim(header.substr(unit.size()));
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return whole;
    std::string_view start_text = trim(spec.substr(0, dash));
    std::string_view end_text = trim(spec.substr(dash + 1));

    if (start_text.empty()) {  // "-n": the last n bytes
        std::optional<std::uint64_t> suffix = parse_count(end_text);
        if (!suffix) return whole;
        // A zero-length suffix selects nothing, and an empty file has no bytes to select.
        if (*suffix == 0 || size == 0) return {RangeVerdict::Unsatisfiable, {0, 0}};
        std::uint64_t n = std::min(*suffix, size);
        return {RangeVerdict::Part, {size - n, size - 1}};
    }
    std::optional<std::uint64_t> first = parse_count(start_text);
    if (!first) return whole;
    // The end is clamped to the final byte; with size 0 the check below makes every start
    // Unsatisfiable.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!end_text.empty()) {
        std::optional<std::uint64_t> end = parse_count(end_text);
        if (!end || *end < *first) return whole;
        last = std::min(*end, last);
    }
    if (*first >= size) return {RangeVerdict::Unsatisfiable, {0, 0}};
    return {RangeVerdict::Part, {*first, last}};
}

// The cast lets the parsed Range list of a request reached through const be emptied.
void ignore_parsed_ranges(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).ranges.clear();
}

void send_file(const httplib::Request& req, httplib::Response& res, const fs::path& file,
               const std::string& content_type) {
    std::error_code ec;
    // The size is read before the file is opened; if either fails, NotFoundError is thrown.
    std::uint64_t size = fs::file_size(file, ec);
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (ec || !*stream) throw NotFoundError("cannot open " + file.string());

    // The range is answered here; the server must not cut the already cut body again.
    ignore_parsed_ranges(req);
    res.set_header("Accept-Ranges", "bytes");
    // An empty file always gets 200 with no body, whatever Range says.
    if (size == 0) {
        res.status = 200;
        res.set_content("", content_type);
        return;
    }
    RangeChoice choice = choose_range(req.get_header_value("Range"), size);
    if (choice.verdict == RangeVerdict::Unsatisfiable) {
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        write_error(res, RANGE_NOT_SATISFIABLE, "requested range not satisfiable");
        return;
    }
    // Whole becomes 0 to size−1; size is at least 1 here, so this cannot wrap.
    ByteRange range = choice.verdict == RangeVerdict::Part ? choice.range : ByteRange{0, size - 1};
    if (choice.verdict == RangeVerdict::Part) {
        res.status = PARTIAL_CONTENT;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
    } else {
        res.status = 200;
    }
    // The range is inclusive: "bytes 100-999/1000" gives a length of 900.
    std::uint64_t length = range.last - range.first + 1;
    std::uint64_t base = range.first;
    // The shared_ptr keeps the stream open for the provider after send_file returns. offset counts
    // from the start of the range, so the file position is base + offset. A 900-byte range from
    // 100 is read in one piece; a 200 KiB whole file is read in pieces of at most 64 KiB.
    res.set_content_provider(
        static_cast<std::size_t>(length), content_type,
        [stream, base](std::size_t offset, std::size_t length_left, httplib::DataSink& sink) {
            // Runs while the answer is being written: a failure can only end the connection.
            try {
                std::vector<char> piece(std::min(length_left, STREAM_PIECE_BYTES));
                // Resets the flags an earlier short read may have set, so the seek and read below
                // take effect.
                stream->clear();
                stream->seekg(static_cast<std::streamoff>(base + offset));
                stream->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                std::streamsize got = stream->gcount();
                if (got <= 0) return false;  // the file shrank while it was being sent
                return sink.write(piece.data(), static_cast<std::size_t>(got));
            } catch (...) {
                return false;
            }
        });
}

}  // namespace platform::http
