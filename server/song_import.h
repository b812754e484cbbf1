// Song import: turning the names a user types (artist, title) or a score carries (track names)
// into names that are safe as one path component, creating a new song's folder and storing its
// uploads. The import jobs are in song_import_jobs.h, the local separation in
// song_import_local.h, the cloud client in song_import_cloud.h.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace song_import {

inline constexpr std::string_view EMPTY_NAME_MESSAGE = "nombre vacío luego de sanitizar";

// The name cleaned for use as one path component (UTF-8 in, UTF-8 out):
//   1. white space (Unicode) trimmed from both ends;
//   2. the characters < > : " / \ | ? * and the control characters U+0000-U+001F deleted;
//   3. every remaining run of white space replaced by one blank;
//   4. trailing blanks and dots removed.
// A leading blank produced by step 2 stays (": Live" gives " Live"). Bytes that are not valid
// UTF-8 are kept as they are and count as neither space nor deleted. A name that would start
// with "." (hidden from every listing and search) loses its leading dots, so ".." and ".x" can
// neither climb out of the folder nor hide in it. Throws platform::ValueError
// "nombre vacío luego de sanitizar" when nothing is left.
std::string sanitize_component(std::string_view name);

// Something is already at the new song's path.
struct AlreadyExistsError : platform::ConflictError {
    explicit AlreadyExistsError(const std::filesystem::path& existing)
        : platform::ConflictError("ya existe una canción en " + existing.string()),
          path(existing) {}
    std::filesystem::path path;
};

inline constexpr std::string_view SCORE_FOLDER = "Guitar Pro";
inline constexpr std::string_view AUDIO_FOLDER = "Audio Track";
inline constexpr std::string_view MIDI_FOLDER = "Midi";

// Creates "<root>/<artist> - <title>" (both cleaned) with "Guitar Pro", "Audio Track" and "Midi"
// and answers its absolute, normalised path. The song folder itself is made exclusively, so of
// two imports of one name exactly one gets it; the other, like anything already at that path,
// gets AlreadyExistsError. A failure part-way removes what was made. ValueError from
// sanitize_component.
std::filesystem::path prepare_song_folder(const std::filesystem::path& dtw_root,
                                          std::string_view artist, std::string_view title);

// One upload as it reached us: the name the client sent (may be empty) and its bytes, already
// streamed into a file of ours (a staging file on the same disk).
struct Upload {
    std::string client_name;
    std::filesystem::path staged;
};

using Extensions = std::optional<std::set<std::string>>;

// The last path component of the client's name ("/" and "\" both separate).
std::string upload_file_name(std::string_view client_name);

// The file name an upload is stored under, or ValueError with the refusal message naming
// subfolder (see save_upload).
std::string check_upload_name(std::string_view client_name, std::string_view subfolder,
                              const Extensions& allowed_ext);

// Stores the upload as "<song_dir>/<subfolder>/<file name>", replacing a file of that name, and
// answers that path. The staged bytes are moved (renamed) when they share a disk with the song,
// else copied piece by piece; the staged file is gone afterwards. Refusals (ValueError):
//   - empty file name, or an extension (from the last dot, lower-cased; none for a name whose
//     only dot comes first) outside allowed_ext;
//   - allowed_ext exactly {".gp"}: "<subfolder>: Guitar Pro debe exportarse en formato .gp ...
//     Se recibió: '<name>'";
//   - otherwise: "<subfolder>: se esperaba extensión en {'.mid'}, se recibió '<name>'".
std::filesystem::path save_upload(const Upload& upload, const std::filesystem::path& song_dir,
                                  std::string_view subfolder, const Extensions& allowed_ext);

}  // namespace song_import
