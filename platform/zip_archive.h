// Zip archives: read one member whole, list the entries, and write an archive entry by entry.
// Entry records keep the raw MS-DOS date and time and the compression method, so an archive can
// be rewritten with every entry as it was except the ones whose content changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::int32_t ZIP_METHOD_STORE = 0;
inline constexpr std::int32_t ZIP_METHOD_DEFLATE = 8;

// Most bytes one member may expand to. A score document is a few megabytes and an embedded
// recording some tens; an archive whose member expands past this is refused (a zip bomb costs
// at most this much memory, whatever its headers claim).
inline constexpr std::uint64_t ZIP_MEMBER_MAX_BYTES = 64ull << 20;
// Most bytes all the members of one archive may expand to together, when read whole.
inline constexpr std::uint64_t ZIP_ARCHIVE_MAX_BYTES = 256ull << 20;

struct ZipEntry {
    std::string name;            // "Content/score.gpif"; a trailing '/' marks a folder
    std::uint16_t dos_time = 0;  // MS-DOS time field as stored in the archive
    std::uint16_t dos_date = (0 << 9) | (1 << 5) | 1;  // MS-DOS date field; default 1980-01-01
    std::int32_t compression = ZIP_METHOD_DEFLATE;     // ZIP_METHOD_STORE or ZIP_METHOD_DEFLATE
    std::string data;  // content (empty for folders and for listings)

    bool is_folder() const { return !name.empty() && name.back() == '/'; }
};

// The whole content of one member. Throws NotFoundError when the archive file does not exist,
// FormatError naming the archive when it is not a zip archive, has no such member, or the member
// expands past max_bytes (reading stops there).
std::string read_zip_member(const std::filesystem::path& archive, std::string_view member,
                            std::uint64_t max_bytes = ZIP_MEMBER_MAX_BYTES);

// Every entry in archive order, without content.
std::vector<ZipEntry> list_zip_entries(const std::filesystem::path& archive);

// Every entry in archive order, with its content. Throws FormatError when a member expands past
// ZIP_MEMBER_MAX_BYTES or all of them past ZIP_ARCHIVE_MAX_BYTES.
std::vector<ZipEntry> read_zip_entries(const std::filesystem::path& archive);

// Writes a new archive at path (replacing any file there) holding these entries in this order,
// each with its name, date and time and compression method. Throws std::runtime_error on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace platform
