// How the service is configured: its constants, the command line's settings record, and the
// environment variables it reads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/http_origin.h"
#include "platform/log.h"

namespace app {

inline constexpr std::string_view SERVICE_TITLE = "Quenfold alignment backend";
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* LISTEN_HOST = "127.0.0.1";
// Idle keep-alive connections hold a worker each; leave room for the page's parallel requests.
inline constexpr std::size_t WORKER_THREADS = 16;

struct AppConfig {
    std::filesystem::path library_root;    // the song library (made absolute and normalised)
    std::filesystem::path frontend_dir;    // built page served behind the API; empty: none
    std::filesystem::path own_page_dir;    // own page, served when frontend_dir is empty
    bool with_health = false;              // GET "/health", added by the entry point
    platform::http::OriginPolicy origins;  // extra cross-origin grants beyond loopback pages
    platform::LogLine log;                 // console lines (access log, failures); stdout if empty
};

// The library root: QUENFOLD_DTW_ROOT when set and non-empty; else "Songs" inside
// QUENFOLD_DATA_DIR when that is set and non-empty; else "DTW" in the parent of code_dir (the
// folder holding the backend's executable). The folder is created with its parents.
std::filesystem::path resolve_library_root(const std::filesystem::path& code_dir);

// The folder holding the running executable.
std::filesystem::path executable_dir();

// Extra cross-origin grants from QUENFOLD_ALLOWED_ORIGINS.
platform::http::OriginPolicy origins_from_environment();

// The entry point's environment rules: QUENFOLD_DATA_DIR becomes data_dir (replacing any value);
// QUENFOLD_SEPARATION becomes "cloud" only when it is not set.
void apply_entry_environment(const std::filesystem::path& data_dir);

// The path made absolute and lexically normal, without a trailing separator.
std::filesystem::path normalised_absolute(const std::filesystem::path& path);

}  // namespace app
