/*
 * Reads and writes zip archives through libzip, with a small parser for the raw
 * end-of-central-directory and central directory records. Reading loads the whole file into memory
 * and opens it as an in-memory source. Each entry's MS-DOS date and time come straight from the
 * central directory when its record count matches libzip's entry count; otherwise they are rebuilt
 * from libzip's calendar time. Member content is read in 64 KiB pieces and checked against both a
 * byte cap and the size the headers give. Writing builds the archive with libzip, closes it, then
 * rereads the file and patches the raw date and time into each entry's local and central header.
 */
#include "platform/zip_archive.h"

#include <zip.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/errors.h"

namespace platform {
namespace {

std::string describe(const std::filesystem::path& p) {
    return p.string();
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file and a file that exists but cannot be opened are told apart, so callers
        // can answer "not found" separately from a format error.
        if (!std::filesystem::exists(path)) throw NotFoundError(describe(path) + ": no such file");
        throw FormatError(describe(path) + ": cannot be opened for reading");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ArchiveCloser {
    // zip_discard closes without writing anything, which suits the read-only archives opened here.
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Opens an in-memory archive; `bytes` must outlive the returned handle.
Archive open_archive(const std::string& bytes, const std::filesystem::path& path) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (src == nullptr) {
        std::string msg = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw FormatError(describe(path) + ": cannot read archive: " + msg);
    }
    // On failure the source is still owned here and is freed below; on success the archive owns
    // it.
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (za == nullptr) {
        std::string msg = zip_error_strerror(&error);
        zip_source_free(src);
        zip_error_fini(&error);
        throw FormatError(describe(path) + ": not a zip archive (" + msg + ")");
    }
    zip_error_fini(&error);
    return Archive(za);
}

std::uint32_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    // Little-endian, as every zip header field is: bytes 0x50 0x4b 0x05 0x06 read as 0x06054b50.
    return le16(b, at) | le16(b, at + 2) << 16;
}

struct DosStamp {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};

// The raw MS-DOS date and time of every central-directory record, in directory order (empty
// when the directory cannot be walked, e.g. a zip64 archive).
std::vector<DosStamp> central_directory_stamps(const std::string& b) {
    // The end record is 22 bytes plus a comment of at most 0xFFFF bytes, so it starts no further
    // back than size - 22 - 0xFFFF.
    constexpr std::size_t eocd_size = 22;
    if (b.size() < eocd_size) return {};
    std::size_t lowest = b.size() > eocd_size + 0xFFFF ? b.size() - eocd_size - 0xFFFF : 0;
    // Scans backward from the last place a full 22-byte record fits, so a signature found inside a
    // trailing comment is passed over first.
    for (std::size_t at = b.size() - eocd_size + 1; at-- > lowest;) {
        if (le32(b, at) != 0x06054b50) continue;
        // Offset 10 holds the total entry count and offset 16 the directory's start; each
        // directory record is 46 fixed bytes followed by a name, an extra field and a comment
        // whose lengths sit at 28, 30 and 32.
        std::uint32_t count = le16(b, at + 10);
        std::size_t pos = le32(b, at + 16);
        std::vector<DosStamp> stamps;
        for (std::uint32_t i = 0; i < count; ++i) {
            // One bad record discards all stamps, and the caller then falls back to libzip's times
            // for every entry.
            if (pos + 46 > b.size() || le32(b, pos) != 0x02014b50) return {};
            stamps.push_back({static_cast<std::uint16_t>(le16(b, pos + 12)),
                              static_cast<std::uint16_t>(le16(b, pos + 14))});
            pos += 46 + le16(b, pos + 28) + le16(b, pos + 30) + le16(b, pos + 32);
        }
        return stamps;
    }
    return {};
}

DosStamp dos_stamp_from_time(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // A DOS date cannot hold years before 1980, so earlier times become 1980-01-01 at midnight.
    if (tm.tm_year < 80) return {0, (0 << 9) | (1 << 5) | 1};
    auto date =
        static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Seconds are stored halved: 14:30:45 packs as (14 << 11) | (30 << 5) | 22.
    auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return {time, date};
}

constexpr std::size_t READ_PIECE_BYTES = 64 * 1024;

std::string megabytes(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MB";
}

[[noreturn]] void refuse_expansion(const std::filesystem::path& path, const char* name,
                                   std::uint64_t max_bytes) {
    throw FormatError(describe(path) + ": member \"" + name + "\" expands to more than " +
                      megabytes(max_bytes) + "; refused as damaged or hostile");
}

// Reads one member piece by piece, never trusting the size its headers claim: reading stops as
// soon as the content passes max_bytes.
std::string read_entry_data(zip_t* za, zip_uint64_t index, zip_uint64_t size,
                            const std::filesystem::path& path, const char* name,
                            std::uint64_t max_bytes) {
    // A declared size over the cap is refused before any reading, which also keeps the reserve
    // below bounded by max_bytes.
    if (size > max_bytes) refuse_expansion(path, name, max_bytes);
    zip_file_t* zf = zip_fopen_index(za, index, 0);
    if (zf == nullptr) {
        throw FormatError(describe(path) + ": cannot open member \"" + name +
                          "\": " + zip_strerror(za));
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zf, zip_fclose);
    std::string data;
    data.reserve(static_cast<std::size_t>(size));
    std::vector<char> piece(READ_PIECE_BYTES);
    for (;;) {
        zip_int64_t got = zip_fread(zf, piece.data(), piece.size());
        if (got < 0) throw FormatError(describe(path) + ": member \"" + name + "\" is damaged");
        if (got == 0) break;
        // Checked before appending, so data never grows past max_bytes whatever the compressed
        // stream holds.
        if (data.size() + static_cast<std::uint64_t>(got) > max_bytes) {
            refuse_expansion(path, name, max_bytes);
        }
        if (data.size() + static_cast<std::uint64_t>(got) > size) {
            throw FormatError(describe(path) + ": member \"" + name +
                              "\" is damaged: it expands past the size its headers give");
        }
        data.append(piece.data(), static_cast<std::size_t>(got));
    }
    // Content shorter than the declared size is treated as damage too, so the returned size always
    // equals the header's.
    if (data.size() != size) {
        throw FormatError(describe(path) + ": member \"" + name + "\" is damaged");
    }
    return data;
}

std::vector<ZipEntry> entries_of(const std::filesystem::path& archive, bool with_data) {
    std::string bytes = read_file_bytes(archive);
    Archive za = open_archive(bytes, archive);
    std::vector<DosStamp> stamps = central_directory_stamps(bytes);
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    std::vector<ZipEntry> entries;
    // The reservation is capped because n comes from the archive and could be very large.
    entries.reserve(static_cast<std::size_t>(std::min<zip_int64_t>(n, 4096)));
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(za.get(), index, 0, &st) != 0) {
            throw FormatError(describe(archive) + ": unreadable entry " + std::to_string(i));
        }
        ZipEntry entry;
        entry.name = st.name;
        entry.compression = static_cast<std::int32_t>(st.comp_method);
        // The raw stamps are used only when their count equals libzip's entry count, so index i of
        // both refers to the same entry.
        DosStamp stamp = stamps.size() == static_cast<std::size_t>(n)
                             ? stamps[index]
                             : dos_stamp_from_time(st.mtime);
        entry.dos_time = stamp.time;
        entry.dos_date = stamp.date;
        if (with_data) {
            entry.data =
                read_entry_data(za.get(), index, st.size, archive, st.name, ZIP_MEMBER_MAX_BYTES);
            total += entry.data.size();
            // The running total is checked after each member, so reading stops at the first member
            // that pushes it past the archive cap.
            if (total > ZIP_ARCHIVE_MAX_BYTES) {
                throw FormatError(describe(archive) + ": members expand to more than " +
                                  megabytes(ZIP_ARCHIVE_MAX_BYTES) +
                                  "; refused as damaged or hostile");
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

// libzip passes DOS stamps through a calendar time, which cannot carry every raw value (Guitar Pro
// writes a zero date); the written archive gets the raw fields in its local and central headers.
void stamp_entries(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    std::string bytes = read_file_bytes(path);
    constexpr std::size_t eocd_size = 22;
    // Starts where a 22-byte end record last fits; with fewer than 22 bytes the loop fails at
    // once.
    std::size_t at = bytes.size() >= eocd_size ? bytes.size() - eocd_size + 1 : 0;
    while (at-- > 0 && le32(bytes, at) != 0x06054b50) {
    }
    // The post-decrement leaves at wrapped to the largest size_t when no signature was found down
    // to offset 0.
    if (at == static_cast<std::size_t>(-1) || le16(bytes, at + 10) != entries.size()) {
        throw IoError(describe(path) + ": cannot stamp entry dates");
    }
    std::size_t pos = le32(bytes, at + 16);
    for (const ZipEntry& entry : entries) {
        if (pos + 46 > bytes.size() || le32(bytes, pos) != 0x02014b50) {
            throw IoError(describe(path) + ": cannot stamp entry dates");
        }
        put16(bytes, pos + 12, entry.dos_time);
        put16(bytes, pos + 14, entry.dos_date);
        // The directory record's offset 42 locates the entry's local header, whose date and time
        // sit at 10 and 12.
        std::size_t local = le32(bytes, pos + 42);
        if (local + 30 > bytes.size() || le32(bytes, local) != 0x04034b50) {
            throw IoError(describe(path) + ": cannot stamp entry dates");
        }
        put16(bytes, local + 10, entry.dos_time);
        put16(bytes, local + 12, entry.dos_date);
        pos += 46 + le16(bytes, pos + 28) + le16(bytes, pos + 30) + le16(bytes, pos + 32);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw IoError(describe(path) + ": cannot write archive");
}

}  // namespace

std::string read_zip_member(const std::filesystem::path& archive, std::string_view member,
                            std::uint64_t max_bytes) {
    std::string bytes = read_file_bytes(archive);
    Archive za = open_archive(bytes, archive);
    std::string name(member);
    // The lookup is by exact name, with no flags set.
    zip_int64_t index = zip_name_locate(za.get(), name.c_str(), 0);
    if (index < 0) {
        throw FormatError(describe(archive) + ": archive has no member \"" + name + "\"");
    }
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) {
        throw FormatError(describe(archive) + ": unreadable member \"" + name + "\"");
    }
    return read_entry_data(za.get(), static_cast<zip_uint64_t>(index), st.size, archive,
                           name.c_str(), max_bytes);
}

std::vector<ZipEntry> list_zip_entries(const std::filesystem::path& archive) {
    return entries_of(archive, false);
}

std::vector<ZipEntry> read_zip_entries(const std::filesystem::path& archive) {
    return entries_of(archive, true);
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    auto fail = [&](const std::string& what) {
        throw IoError(describe(path) + ": cannot write archive: " + what);
    };
    int err = 0;
    // ZIP_TRUNCATE replaces any existing archive at path rather than adding to it.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (za == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, err);
        std::string msg = zip_error_strerror(&error);
        zip_error_fini(&error);
        fail(msg);
    }
    // Discarding leaves the file at path unwritten, then reports the entry name with libzip's last
    // error.
    auto abandon = [&](const std::string& what) {
        std::string msg = what + ": " + zip_strerror(za);
        zip_discard(za);
        fail(msg);
    };
    for (const ZipEntry& entry : entries) {
        zip_int64_t index = -1;
        if (entry.is_folder()) {
            index = zip_dir_add(za, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = zip_source_buffer(za, entry.data.data(), entry.data.size(), 0);
            if (src == nullptr) abandon(entry.name);
            // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry, leaving fewer
            // directory records than entries; stamp_entries then throws IoError.
            index = zip_file_add(za, entry.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(src);
                abandon(entry.name);
            }
            if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), entry.compression,
                                         0) != 0) {
                abandon(entry.name);
            }
        }
        // Only a failed zip_dir_add can reach here with a negative index, since file entries
        // abandon earlier.
        if (index < 0) abandon(entry.name);
        if (zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), entry.dos_time,
                                 entry.dos_date, 0) != 0) {
            abandon(entry.name);
        }
    }
    if (zip_close(za) != 0) abandon("closing");
    // This must follow zip_close, which is when the archive first exists on disk.
    stamp_entries(path, entries);
}

}  // namespace platform
