/*
 * Writes nlohmann JSON values as text by hand and handles the files that hold such text.
 * append_value walks the value recursively: it writes ", " and ": " separators, uses float_repr
 * for floating numbers and uses append_string for strings and keys. write_file_atomic and
 * remove_stale_temporaries share the temporary name "<name>.tmp-<pid>-<n>".
 */
#include "platform/json_text.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "platform/errors.h"

namespace platform {
namespace {

void append_string(std::string& out, const std::string& s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (c >= 0xC0) {
            // One UTF-8 sequence; a broken one is written byte by byte as Latin-1 code points.
            size_t extra = (c >= 0xF0) ? 3 : (c >= 0xE0) ? 2 : 1;
            // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte
            // and 0x07 for four-byte sequences.
            uint32_t v = c & (0x3Fu >> extra);
            // The whole sequence must lie inside the string, and each following byte must match
            // 10xxxxxx. Otherwise cp stays the lead byte and len stays 1. A lone byte from 0x80 to
            // 0xBF takes that path too.
            bool ok = i + extra < s.size();
            for (size_t k = 1; ok && k <= extra; ++k) {
                auto cc = static_cast<unsigned char>(s[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = (v << 6) | (cc & 0x3Fu);
            }
            if (ok) {
                cp = v;
                len = extra + 1;
            }
        }
        i += len;
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
            continue;
        }
        char buf[16];
        if (cp > 0xFFFF) {
            uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10),
                          0xDC00 + (v & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
    }
    out += '"';
}

void append_value(std::string& out, const nlohmann::json& v) {
    using nlohmann::json;
    switch (v.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case json::value_t::number_float: {
            const double x = v.get<double>();
            if (!std::isfinite(x)) {
                throw std::domain_error("cannot write " + float_repr(x) +
                                        " as JSON: no JSON reader accepts a non-finite number");
            }
            out += float_repr(x);
            break;
        }
        case json::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            // Keys come out in the object's iteration order, which for nlohmann::json is sorted.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, key);
                out += ": ";
                append_value(out, item);
            }
            out += '}';
            break;
        }
        default:
            throw std::invalid_argument("cannot write binary JSON value");
    }
}

}  // namespace

// Takes std::to_chars' shortest round-trip digits in scientific form and strips the sign, dot and
// exponent. It then lays the digits out plainly for exponents -4 to 15 and as d.ddde±XX otherwise.
std::string float_repr(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
    // Shortest round-trip digits in scientific form, e.g. "3.0000000000000004e-01".
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    std::string s(sci, res.ptr);
    bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    auto epos = s.find('e');
    int exponent = std::stoi(s.substr(epos + 1));
    std::string digits;
    for (char c : s.substr(0, epos))
        if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    // For 0.1, "1e-01" gives digits "1" and exponent -1, so "0.1". For 100.0, "1e+02" is padded to
    // "100.0". For 1.5, "1.5e+00" splits to "1.5". For 1e-05 and 1e+16, the exponent is outside
    // the range and is kept.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out +=
                digits + std::string(static_cast<size_t>(exponent + 1) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<size_t>(exponent) + 1);
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    }
    return out;
}

std::string dump_default(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text) {
    // One temporary name per call, so that two threads writing the same file never share one.
    static std::atomic<unsigned long> serial{0};
    auto tmp = path;
    // remove_stale_temporaries depends on this "<path>.tmp-<pid>-<serial>" pattern to tell this
    // process's files from other processes' files.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw IoError("cannot write " + tmp.string());
        f << text;
        f.flush();
        if (!f) throw IoError("cannot write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // When the rename fails the target keeps its old content, and the temporary is deleted.
        std::filesystem::remove(tmp);
        throw IoError("cannot replace " + path.string() + ": " + ec.message());
    }
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw IoError("cannot read " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only bad() is checked, because reaching end of file is expected.
    if (in.bad()) throw IoError("cannot read " + path.string());
    return text;
}

std::optional<nlohmann::json> read_json_state(const std::filesystem::path& path) {
    std::error_code ec;
    // An error while checking existence reads as a missing file.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    // With exceptions off, bad input parses to a discarded value, which becomes FormatError below.
    nlohmann::json content = nlohmann::json::parse(read_text_file(path), nullptr, false);
    if (content.is_discarded()) throw FormatError(path.string() + ": not valid JSON");
    return content;
}

int remove_stale_temporaries(const std::filesystem::path& path) noexcept {
    const std::string prefix = path.filename().string() + ".tmp-";
    const std::string own = prefix + std::to_string(::getpid()) + "-";
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(path.parent_path(), ec);
    // A folder that cannot be listed, or an error while listing, ends the loop and returns the
    // count so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Skips names without the prefix, and skips this process's own temporaries, which another
        // thread may be writing. For state.json in process 42, "state.json.tmp-17-3" is removed
        // and "state.json.tmp-42-1" kept. The trailing dash in own stops process 4 from taking
        // "state.json.tmp-42-1" for its own.
        if (name.rfind(prefix, 0) != 0 || name.rfind(own, 0) == 0) continue;
        std::error_code removed_ec;
        if (std::filesystem::remove(it->path(), removed_ec)) ++removed;
    }
    return removed;
}

}  // namespace platform
