// Song import: name cleaning.
#include "server/song_import.h"

#include <cstdint>
#include <vector>

#include "platform/errors.h"

namespace song_import {

namespace {

// One character of the name: its code point (or the byte, for a byte that does not start a
// valid UTF-8 sequence) and its bytes as written.
struct Char {
    char32_t code = 0;
    std::string_view bytes;
};

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min_value = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1Fu, min_value = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, min_value = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, min_value = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3Fu);
    }
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code = value;
    return length;
}

std::vector<Char> decode(std::string_view text) {
    std::vector<Char> chars;
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        std::size_t length = sequence_length(text, i, code);
        if (length == 0) {
            // A stray byte stands for itself, outside the range of any rule below.
            code = 0x110000;
            length = 1;
        }
        chars.push_back({code, text.substr(i, length)});
        i += length;
    }
    return chars;
}

// White space as Unicode defines it for text processing: the separators (Zs, Zl, Zp) and the
// controls with a white-space bidirectional class.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_deleted(char32_t c) {
    if (c <= 0x1F) return true;
    switch (c) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string sanitize_component(std::string_view name) {
    const std::vector<Char> chars = decode(name);
    std::size_t first = 0, last = chars.size();
    while (first < last && is_space(chars[first].code))
        ++first;
    while (last > first && is_space(chars[last - 1].code))
        --last;

    std::string cleaned;
    bool in_space = false;
    for (std::size_t i = first; i < last; ++i) {
        const char32_t c = chars[i].code;
        if (is_deleted(c)) continue;
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        if (in_space) cleaned += ' ';
        in_space = false;
        cleaned += chars[i].bytes;
    }
    if (in_space) cleaned += ' ';  // removed below with the other trailing blanks

    while (!cleaned.empty() && (cleaned.back() == ' ' || cleaned.back() == '.'))
        cleaned.pop_back();
    if (cleaned.empty()) throw platform::ValueError(std::string(EMPTY_NAME_MESSAGE));
    return cleaned;
}

}  // namespace song_import
