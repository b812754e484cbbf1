// Installs the REAPER bridge scripts into REAPER's resource folder and tells whether they are
// installed and current.
//
// REAPER runs "Scripts/__startup.eel" whenever a project loads. When that file is ours it is
// replaced whole; when it is the user's own, a marked launcher block is appended to it once
// (after a one-time backup) and the block starts our own copy of the startup script. Every file
// is written through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace reaper_setup {

inline constexpr std::string_view STARTUP = "__startup.eel";
inline constexpr std::string_view BRIDGE_SOURCE = "quenfold_bridge.eel";
inline constexpr std::string_view OUR_DIR = "Tarvolen";
inline constexpr std::string_view STARTUP_COPY = "tarvolen_startup.eel";
inline constexpr std::string_view BRIDGE_COPY = "tarvolen_bridge.eel";
inline constexpr std::string_view BACKUP_SUFFIX = ".before-tarvolen";
inline constexpr std::string_view TMP_SUFFIX = ".tarvolen-tmp";
inline constexpr std::string_view VERSION_PREFIX = "// tarvolen-bridge-version: ";
inline constexpr std::string_view LEGACY_HEADER = "// Quenfold REAPER bridge -- AUTO-START copy";
inline constexpr std::string_view BLOCK_BEGIN =
    "// >>> Tarvolen bridge launcher (added by Tarvolen -- remove this block to disable) >>>";
inline constexpr std::string_view BLOCK_END = "// <<< Tarvolen bridge launcher <<<";
inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view SETTINGS_KEY = "reaper_resource_path";

inline constexpr std::string_view NOT_FOUND_MESSAGE = "REAPER resource path not found";
inline constexpr std::string_view NOT_A_RESOURCE_FOLDER =
    "esa carpeta no es la de REAPER (no tiene reaper.ini)";

// Where the installer looks: the source scripts, the folder of "settings.json", and the default
// resource folder (~/.config/REAPER, or %APPDATA%/REAPER on Windows).
struct Places {
    std::filesystem::path scripts_dir;
    std::filesystem::path data_dir;
    std::filesystem::path default_resource;
};

// From the environment: QUENFOLD_DATA_DIR (else ~/.tarvolen), HOME, and the "reaper-scripts"
// folder beside the backend's folder (searched upwards from the executable's folder).
Places places_from_environment();

struct Status {
    std::string state;  // "no_reaper", "missing", "outdated" or "installed"
    std::optional<std::filesystem::path> resource_path;
    bool shared_startup = false;
};

nlohmann::json status_json(const Status& status);

// Text read as UTF-8 with every line end (CR LF, CR, LF) made a line feed.
std::string normalize_line_ends(std::string_view text);

// First 12 hexadecimal digits of SHA-256 over the source "__startup.eel" then
// "quenfold_bridge.eel". Throws platform::NotFoundError when a source script is missing.
std::string bridge_version(const Places& places);

bool is_resource_path(const std::filesystem::path& path);
std::optional<std::filesystem::path> resource_path(const Places& places);
// Expands "~", makes the path absolute, refuses (platform::ValueError, NOT_A_RESOURCE_FOLDER)
// a folder without "reaper.ini", stores it in "settings.json" and answers it.
std::filesystem::path set_resource_path(const Places& places, const std::string& path);

// The launcher block appended to a user's own startup file. The target path goes into an EEL
// string literal: backslashes become slashes, double quotes are escaped, and a path holding a
// control character is refused (platform::ValueError), so no path can add script code.
std::string launcher_block(const std::filesystem::path& target);

Status status(const Places& places);
// Installs or updates; answers the status afterwards. Throws platform::NotFoundError
// (NOT_FOUND_MESSAGE) without a resource folder; file-system failures pass on.
Status install(const Places& places);

}  // namespace reaper_setup
