// Song import: name cleaning, song folders and uploads.
#include "server/song_import.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/errors.h"

namespace song_import {

namespace {

// One character of the name: its code point (or the byte, for a byte that does not start a
// valid UTF-8 sequence) and its bytes as written.
struct Char {
    // Holds the decoded code point, or 0x110000 for a byte that starts no valid sequence, so such
    // a byte matches neither is_space nor is_deleted.
    char32_t code = 0;
    // A view into the caller's text, so it is only usable while that text lives;
    // sanitize_component keeps it within its own call.
    std::string_view bytes;
};

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t& code) {
    // Reads byte i+k as unsigned, so the masks below compare against 0x80-0xFF and not against
    // negative char values.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t min_value = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // A 110xxxxx lead keeps its five payload bits; a result below min_value would be an
        // overlong form and is refused after the loop.
        length = 2, value = lead & 0x1Fu, min_value = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0Fu, min_value = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07u, min_value = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so no byte past the view is
    // read.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        // Each continuation byte must be 10xxxxxx and adds six bits: E2 80 83 gives 0x2, then
        // 0x80, then 0x2003, which is_space accepts.
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3Fu);
    }
    // Refuses overlong forms, values past U+10FFFF and UTF-16 surrogates; C0 80 decodes to 0,
    // which is below 0x80, so its lead byte becomes a stray byte.
    if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code = value;
    return length;
}

// Never fails: each invalid byte becomes a Char of its own, so joining the bytes of all Chars
// gives back the input exactly.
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
    // The range 0x1C-0x20 also overlaps is_deleted, and sanitize_component tests is_deleted first,
    // so inside a name those controls and the tab-to-CR range vanish instead of becoming a blank.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_deleted(char32_t c) {
    // This covers tab, newline and CR, so "A\tB" becomes "AB", while a tab at either end is still
    // trimmed, because trimming uses is_space alone.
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

// Example: "  AC/DC : Live.  " is trimmed, loses '/' and ':', joins the space run around ':' into
// one blank, and then drops the final dot, giving "ACDC Live".
std::string sanitize_component(std::string_view name) {
    const std::vector<Char> chars = decode(name);
    std::size_t first = 0, last = chars.size();
    // Trimming compares decoded code points, so multi-byte spaces such as U+3000 are trimmed as
    // well as ASCII ones.
    while (first < last && is_space(chars[first].code))
        ++first;
    while (last > first && is_space(chars[last - 1].code))
        --last;

    std::string cleaned;
    // The blank is deferred and written only before the next kept character, so a run of spaces,
    // even one broken by deleted characters, becomes a single blank.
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
        // The original bytes are appended, so invalid UTF-8 passes through unchanged.
        cleaned += chars[i].bytes;
    }
    if (in_space) cleaned += ' ';  // removed below with the other trailing blanks

    // Works byte by byte on ASCII blanks and dots only; the last byte of a multi-byte character is
    // at least 0x80, so such a character is never cut.
    while (!cleaned.empty() && (cleaned.back() == ' ' || cleaned.back() == '.'))
        cleaned.pop_back();
    // A leading dot would hide the name from every listing (and ".." would climb).
    cleaned.erase(0, cleaned.find_first_not_of('.'));
    // Reached for input made only of spaces, deleted characters or dots, such as " / " or "...";
    // for an all-dot name find_first_not_of gives npos, and erase(0, npos) empties the string.
    if (cleaned.empty()) {
        throw platform::ValueError(std::string(EMPTY_NAME_MESSAGE));
    }
    return cleaned;
}

namespace fs = std::filesystem;

fs::path prepare_song_folder(const fs::path& dtw_root, std::string_view artist,
                             std::string_view title) {
    // Each part is cleaned on its own, so either can throw ValueError; artist "A" and title "B"
    // give "A - B".
    const std::string name = sanitize_component(artist) + " - " + sanitize_component(title);
    // A cleaned name has no separators and no leading dot, so after normalising the folder stays
    // directly under dtw_root.
    fs::path song_dir = fs::absolute(dtw_root / name).lexically_normal();
    // A normalised path ending in a separator has an empty filename; taking the parent gives mkdir
    // the folder itself.
    if (!song_dir.has_filename()) song_dir = song_dir.parent_path();
    // mkdir fails on anything already there, so two imports of one name never share a folder.
    if (::mkdir(song_dir.c_str(), 0777) != 0) {
        // EEXIST is reported for a file at that path as well as for a folder.
        if (errno == EEXIST) throw AlreadyExistsError(song_dir);
        throw fs::filesystem_error("no se pudo crear la carpeta", song_dir,
                                   std::error_code(errno, std::generic_category()));
    }
    // The song folder was created just above by this call, so removing it on failure deletes only
    // what this call made.
    try {
        for (std::string_view sub : {SCORE_FOLDER, AUDIO_FOLDER, MIDI_FOLDER})
            fs::create_directory(song_dir / sub);
    } catch (...) {
        std::error_code ignored;
        // The error_code overload keeps the cleanup from throwing, so the original exception is
        // the one rethrown.
        fs::remove_all(song_dir, ignored);
        throw;
    }
    return song_dir;
}

std::string upload_file_name(std::string_view client_name) {
    // Both separators count, so "C:\x\a.gp" gives "a.gp", and a name ending in a separator gives
    // "", which check_upload_name refuses.
    std::size_t cut = client_name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? client_name : client_name.substr(cut + 1));
}

namespace {

std::string extension_of(const std::string& name) {
    std::size_t dot = name.rfind('.');
    // A name whose only dot comes first, such as ".gp", has no extension and is refused whenever a
    // set is given.
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot);
    // Lower-cases ASCII only, so "Song.GP" gives ".gp".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string in_quotes(std::string_view text) {
    return "'" + std::string(text) + "'";
}

}  // namespace

std::string check_upload_name(std::string_view client_name, std::string_view subfolder,
                              const Extensions& allowed_ext) {
    const std::string name = upload_file_name(client_name);
    // "", "." and ".." are refused even without an extension set; with allowed_ext empty, any
    // other name passes.
    const bool refused = name.empty() || name == "." || name == ".." ||
                         (allowed_ext && !allowed_ext->count(extension_of(name)));
    if (!refused) return name;
    // The whole set is compared, so a set holding ".gp" and anything else gets the generic message
    // instead.
    if (allowed_ext && *allowed_ext == std::set<std::string>{".gp"}) {
        throw platform::ValueError(
            std::string(subfolder) +
            ": Guitar Pro debe exportarse en formato .gp (no .gp3/.gp4/.gp5/.gpx) -- abrilo en "
            "Guitar Pro y hacé 'Guardar como' eligiendo el formato .gp antes de subirlo. Se "
            "recibió: " +
            in_quotes(name));
    }
    if (allowed_ext) {
        std::string list = "{";
        // Lists the extensions in set order, which is sorted, e.g. {'.mid', '.midi'}.
        for (const std::string& ext : *allowed_ext)
            list += (list.size() > 1 ? ", " : "") + in_quotes(ext);
        list += "}";
        throw platform::ValueError(std::string(subfolder) + ": se esperaba extensión en " + list +
                                   ", se recibió " + in_quotes(name));
    }
    // Reached only without an extension set, that is, for "", "." or "..".
    throw platform::ValueError(std::string(subfolder) +
                               ": falta el nombre del archivo, se recibió " + in_quotes(name));
}

fs::path save_upload(const Upload& upload, const fs::path& song_dir, std::string_view subfolder,
                     const Extensions& allowed_ext) {
    // The name is checked before the disk is touched, so a refused upload creates no subfolder.
    const std::string name = check_upload_name(upload.client_name, subfolder, allowed_ext);
    const fs::path folder = song_dir / subfolder;
    fs::create_directories(folder);
    const fs::path target = folder / name;
    std::error_code ec;
    // rename replaces an existing target, and it fails across file systems, which sends control to
    // the copy below.
    fs::rename(upload.staged, target, ec);
    if (!ec) return target;
    // Another disk: copy piece by piece, then drop the staged file.
    std::ifstream in(upload.staged, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        throw platform::IoError("no se pudo guardar " + target.string());
    }
    // Uses a 1 MiB buffer; the last read hits end of file, but gcount still lets its partial piece
    // be written.
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        out.write(piece.data(), in.gcount());
    }
    out.close();
    // close flushes the stream, so a failed final write is caught here and not lost.
    if (!out) throw platform::IoError("no se pudo guardar " + target.string());
    // A staged file that cannot be removed is ignored, because the stored copy is already
    // complete.
    fs::remove(upload.staged, ec);
    return target;
}

}  // namespace song_import
