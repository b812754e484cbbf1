/*
 * Resolves the service's settings from the environment and from where the executable lives.
 * resolve_library_root picks the song library folder and creates it. origins_from_environment
 * hands QUENFOLD_ALLOWED_ORIGINS to the origin parser. apply_entry_environment sets the variables
 * that later getenv reads see.
 */
#include "server/config.h"

#include <cstdlib>
#include <string>

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

fs::path normalised_absolute(const fs::path& path) {
    fs::path p = fs::absolute(path).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty file name, so "/a/b/" becomes
    // "/a/b"; the root "/" has no relative path and stays unchanged.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

fs::path executable_dir() {
    std::error_code ec;
    // On Linux this link names the running binary; when it can't be read, the current working
    // directory is returned instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

fs::path resolve_library_root(const fs::path& code_dir) {
    fs::path root;
    if (std::string value = env_or_empty("QUENFOLD_DTW_ROOT"); !value.empty()) {
        root = value;
    } else if (std::string data = env_or_empty("QUENFOLD_DATA_DIR"); !data.empty()) {
        root = fs::path(data) / "Songs";
    } else {
        root = normalised_absolute(code_dir).parent_path() / "DTW";
    }
    root = normalised_absolute(root);
    fs::create_directories(root);  // throws with the path and the reason
    return root;
}

http::OriginPolicy origins_from_environment() {
    return http::origin_policy_from(env_or_empty("QUENFOLD_ALLOWED_ORIGINS"));
}

void apply_entry_environment(const fs::path& data_dir) {
    ::setenv("QUENFOLD_DATA_DIR", data_dir.c_str(), 1);
    ::setenv("QUENFOLD_SEPARATION", "cloud", 0);
}

}  // namespace app
