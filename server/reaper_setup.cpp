/*
 * Finds REAPER's resource folder, installs the bridge scripts there and reports whether the
 * installed copies match the current sources. The folder is the one stored in the settings file if
 * it still holds "reaper.ini", else the platform default. The version is a hash of the source
 * scripts, written as the first line of every installed copy. `status` reads those lines back and
 * compares them with a freshly computed hash. `install` writes the bridge copy first, then either
 * replaces the startup file or appends the launcher block, and finally calls `status` to report
 * the result.
 */
#include "server/reaper_setup.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/errors.h"
#include "platform/sha256.h"
#include "server/reaper_bridge_client.h"

namespace reaper_setup {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give "", and callers treat "" as absent.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// With HOME unset or empty, paths are resolved against the current directory.
fs::path home_dir() {
    const std::string home = env_or_empty("HOME");
    return home.empty() ? fs::path(".") : fs::path(home);
}

// Only "~" and "~/..." are expanded, so "~user/x" is kept as written.
fs::path expand_user(const std::string& path) {
    if (path == "~") return home_dir();
    if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
    return path;
}

// Returns the raw bytes unchanged, and nullopt for a missing path, a directory, a failed open or a
// read error.
std::optional<std::string> read_bytes(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return text;
}

// An installed file as text (undecodable bytes replaced); nullopt when absent or unreadable.
std::optional<std::string> read_installed(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return std::nullopt;
    return reaper_bridge::decode_utf8(*bytes);
}

std::string read_source(const Places& places, std::string_view name) {
    const fs::path path = places.scripts_dir / name;
    auto bytes = read_bytes(path);
    if (!bytes) throw platform::NotFoundError("bridge script not found: " + path.string());
    return normalize_line_ends(*bytes);
}

bool is_ours(const std::string& text) {
    return text.starts_with(VERSION_PREFIX) || text.starts_with(LEGACY_HEADER);
}

// Takes the rest of the first line after the prefix, trimmed: "// tarvolen-bridge-version:
// 3f2a9c\n..." gives "3f2a9c". A legacy-header file or absent text gives nullopt, which never
// equals a current hash, so `status` reports it outdated.
std::optional<std::string> installed_version(const std::optional<std::string>& text) {
    if (!text || !text->starts_with(VERSION_PREFIX)) return std::nullopt;
    const std::size_t eol = text->find('\n');
    return reaper_bridge::trim(std::string_view(*text).substr(
        VERSION_PREFIX.size(),
        eol == std::string::npos ? std::string::npos : eol - VERSION_PREFIX.size()));
}

// Writes the whole content into "<target>.tarvolen-tmp", then renames it over the target.
void write_atomic(const fs::path& target, const std::string& content) {
    // The temporary file sits beside the target so the rename stays within one folder. A failed
    // write throws before the rename, leaving the target as it was.
    fs::create_directories(target.parent_path());
    fs::path tmp = target;
    tmp += TMP_SUFFIX;
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            throw fs::filesystem_error("cannot write", tmp,
                                       std::make_error_code(std::errc::io_error));
        f << content;
        f.flush();
        if (!f)
            throw fs::filesystem_error("cannot write", tmp,
                                       std::make_error_code(std::errc::io_error));
    }
    fs::rename(tmp, target);
}

// A missing, unparsable or non-object settings file reads as an empty object. `set_resource_path`
// then writes a fresh object holding only its key.
nlohmann::json read_settings(const Places& places) {
    const auto text = read_bytes(places.data_dir / SETTINGS_FILE);
    if (!text) return nlohmann::json::object();
    try {
        auto value = nlohmann::json::parse(*text);
        return value.is_object() ? value : nlohmann::json::object();
    } catch (const nlohmann::json::exception&) {
        return nlohmann::json::object();
    }
}

// The version line comes first so that `installed_version` can read it back.
std::string versioned(const std::string& version, const std::string& source) {
    return std::string(VERSION_PREFIX) + version + "\n" + source;
}

fs::path scripts(const fs::path& resource) {
    return resource / "Scripts";
}
fs::path startup_file(const fs::path& resource) {
    return scripts(resource) / STARTUP;
}
fs::path startup_copy(const fs::path& resource) {
    return scripts(resource) / OUR_DIR / STARTUP_COPY;
}
fs::path bridge_copy(const fs::path& resource) {
    return scripts(resource) / OUR_DIR / BRIDGE_COPY;
}

}  // namespace

Places places_from_environment() {
    Places places;
    const std::string data = env_or_empty("QUENFOLD_DATA_DIR");
    places.data_dir = data.empty() ? home_dir() / ".tarvolen" : fs::path(data);
#ifdef _WIN32
    places.default_resource = fs::path(env_or_empty("APPDATA")) / "REAPER";
#else
    places.default_resource = home_dir() / ".config" / "REAPER";
#endif
    std::error_code ec;
    // "/proc/self/exe" exists only on Linux; elsewhere the error code is set and the current
    // directory is used instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path dir = ec ? fs::current_path() : exe.parent_path();
    places.scripts_dir = dir.parent_path() / "reaper-scripts";
    // A build tree keeps the executable a few folders below the source tree's "reaper-scripts".
    for (fs::path up = dir; !up.empty(); up = up.parent_path()) {
        if (fs::is_regular_file(up / "reaper-scripts" / STARTUP, ec)) {
            places.scripts_dir = up / "reaper-scripts";
            break;
        }
        // At the root, parent_path() returns the same path, so the loop would never end without
        // this check.
        if (up == up.parent_path()) break;
    }
    return places;
}

nlohmann::json status_json(const Status& status) {
    return {{"state", status.state},
            {"resource_path", status.resource_path ? nlohmann::json(status.resource_path->string())
                                                   : nlohmann::json(nullptr)},
            {"shared_startup", status.shared_startup}};
}

// "a\r\nb\rc" becomes "a\nb\nc": a CR followed by LF collapses to a single LF.
std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string bridge_version(const Places& places) {
    // Hashing normalised text gives the same version whether the sources were checked out with CR
    // LF or LF line ends.
    const std::string text = read_source(places, STARTUP) + read_source(places, BRIDGE_SOURCE);
    return platform::sha256_hex(text).substr(0, 12);
}

bool is_resource_path(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path / "reaper.ini", ec);
}

// A stored choice wins only while it still holds "reaper.ini"; a folder that has since gone falls
// back to the default.
std::optional<fs::path> resource_path(const Places& places) {
    const auto settings = read_settings(places);
    if (auto it = settings.find(SETTINGS_KEY); it != settings.end() && it->is_string()) {
        const fs::path chosen = it->get<std::string>();
        if (is_resource_path(chosen)) return chosen;
    }
    if (is_resource_path(places.default_resource)) return places.default_resource;
    return std::nullopt;
}

fs::path set_resource_path(const Places& places, const std::string& path) {
    fs::path chosen = fs::absolute(expand_user(path)).lexically_normal();
    // "~/R/" normalises to "/home/u/R/", whose filename is empty; taking the parent path drops the
    // trailing separator before the check and the store.
    if (chosen.has_filename() == false && chosen.has_parent_path()) chosen = chosen.parent_path();
    if (!is_resource_path(chosen)) throw platform::ValueError(std::string(NOT_A_RESOURCE_FOLDER));
    auto settings = read_settings(places);
    settings[std::string(SETTINGS_KEY)] = chosen.string();
    // `dump(2, ' ', true)` indents by two and escapes non-ASCII characters, so the file is plain
    // ASCII.
    write_atomic(places.data_dir / SETTINGS_FILE, settings.dump(2, ' ', true) + "\n");
    return chosen;
}

// The block checks a REAPER ext-state flag that is set without persisting (last argument 0).
// Because of this, repeated project loads in one session register and run the copy only once. The
// command is run only when `AddRemoveReaScript` returns a nonzero id.
std::string launcher_block(const fs::path& target) {
    std::string literal;
    for (const char c : target.string()) {
        // DEL (0x7f) is refused along with the C0 controls, since a line feed would end the EEL
        // string literal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw platform::ValueError(
                "the REAPER resource folder holds a control character and cannot be used: " +
                target.string());
        if (c == '\\') {
            literal += '/';
        } else if (c == '"') {
            literal += "\\\"";
        } else {
            literal += c;
        }
    }
    std::string block = "\n";
    block += std::string(BLOCK_BEGIN) + "\n";
    block += "!HasExtState(\"Tarvolen\", \"launched\") ? (\n";
    block += "  SetExtState(\"Tarvolen\", \"launched\", \"1\", 0);\n";
    block += "  tarvolen_cmd = AddRemoveReaScript(1, 0, \"" + literal + "\", 1);\n";
    block += "  tarvolen_cmd ? Main_OnCommand(tarvolen_cmd, 0);\n";
    block += ");\n";
    block += std::string(BLOCK_END) + "\n";
    return block;
}

Status status(const Places& places) {
    const auto resource = resource_path(places);
    if (!resource) return {"no_reaper", std::nullopt, false};
    const auto startup = read_installed(startup_file(*resource));
    // The startup file is shared when it exists but is neither versioned nor legacy; it is then
    // the user's own.
    const bool shared = startup && !is_ours(*startup);
    bool installed = false;
    std::optional<std::string> version;
    if (shared) {
        const auto copy = read_installed(startup_copy(*resource));
        // A shared install needs both the launcher block in the user's file and our startup copy;
        // either one alone counts as missing.
        installed = startup->find(BLOCK_BEGIN) != std::string::npos && copy.has_value();
        version = installed_version(copy);
    } else {
        installed = startup.has_value();
        version = installed_version(startup);
    }
    const auto bridge = installed_version(read_installed(bridge_copy(*resource)));
    std::string state = "installed";
    if (!installed) {
        state = "missing";
    } else {
        // Only reached when installed, so a missing source script throws here rather than in the
        // "missing" or "no_reaper" cases.
        const std::string current = bridge_version(places);
        // A missing bridge copy gives nullopt and so marks the install outdated even when the
        // startup file is current.
        if (version != current || bridge != current) state = "outdated";
    }
    return {state, resource, shared};
}

Status install(const Places& places) {
    const auto resource = resource_path(places);
    if (!resource) throw platform::NotFoundError(std::string(NOT_FOUND_MESSAGE));
    const std::string version = bridge_version(places);
    const std::string startup_source = read_source(places, STARTUP);
    write_atomic(bridge_copy(*resource), versioned(version, read_source(places, BRIDGE_SOURCE)));
    const fs::path startup = startup_file(*resource);
    const auto user_bytes = read_bytes(startup);
    // The ours-check decodes the bytes, but the block search below runs on the raw bytes.
    if (!user_bytes || is_ours(reaper_bridge::decode_utf8(*user_bytes))) {
        write_atomic(startup, versioned(version, startup_source));
        return status(places);
    }
    const fs::path copy = startup_copy(*resource);
    write_atomic(copy, versioned(version, startup_source));
    if (user_bytes->find(BLOCK_BEGIN) == std::string::npos) {
        fs::path backup = startup;
        backup += BACKUP_SUFFIX;
        // The backup is made only once and never overwritten, so it always keeps the user's file
        // from before the first install, with its original modification time.
        if (!fs::exists(backup)) {
            fs::copy_file(startup, backup);
            fs::last_write_time(backup, fs::last_write_time(startup));
        }
        // The user's bytes are kept unnormalised. Only trailing line ends are stripped, so a
        // single newline plus the block's leading "\n" leaves exactly one blank line before the
        // marker.
        std::string text = *user_bytes;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        write_atomic(startup, text + "\n" + launcher_block(copy));
    }
    return status(places);
}

}  // namespace reaper_setup
