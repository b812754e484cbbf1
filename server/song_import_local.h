// Import settings and the local separation pipeline: the two separation scripts run one after
// the other as child processes, the drum split skipped for a song without real drums, and the
// retry and discard of an import that failed in the drum split.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"

namespace song_import {

inline constexpr double DRUMS_SIGNAL_MIN_DB = -40.0;

struct Settings {
    std::string separation = "local";  // "cloud" selects the separation service
    std::string cloud_url;             // without a trailing "/"
    std::filesystem::path cloud_token_file;
    std::filesystem::path demucs_python;
    std::filesystem::path drumsep_python;
    bool drumsep_force_cpu = false;
    std::filesystem::path experiments_dir;
    // Seconds before the first, second and third retry of a cloud request or download.
    std::vector<double> retry_waits = {3, 10, 30};
    double poll_interval_s = 2.0;
    double poll_limit_s = 6 * 3600.0;  // the remote job's whole run
    std::chrono::seconds script_time_limit{6 * 3600};
    std::uint64_t upload_max_bytes = 8ull << 30;
    platform::LogLine log;
};

// Settings from the environment:
//   QUENFOLD_SEPARATION (trimmed, lower-cased; default "local"), QUENFOLD_CLOUD_URL,
//   QUENFOLD_CLOUD_TOKEN (read at each use, see song_import_cloud.h),
//   QUENFOLD_DEMUCS_PYTHON / QUENFOLD_DRUMSEP_PYTHON (used unchanged when set, even empty; else
//   "~/anaconda3/envs/<name>/bin/python", or the system's python3 when that environment folder
//   does not exist), QUENFOLD_DRUMSEP_FORCE_CPU ("1", "true", "yes", trimmed, any case),
//   QUENFOLD_SCRIPT_TIME_LIMIT (seconds a separation script may run),
//   QUENFOLD_CLOUD_RETRY_WAITS (comma-separated seconds), QUENFOLD_CLOUD_POLL_LIMIT (seconds),
//   QUENFOLD_UPLOAD_MAX_MB. code_dir is the folder of the backend's executable: the scripts are
//   in "experiments" and the admin token file in "cloud/.api_token" beside it. A value that is
//   not a number throws ValueError naming the variable.
Settings settings_from_environment(const std::filesystem::path& code_dir);

// The settings jobs and routes use (settings_from_environment of the executable's folder until
// configure() replaces them).
Settings settings();
void configure(Settings settings);

// The interpreter for an environment name when its variable is unset.
std::filesystem::path default_interpreter(const std::string& env_name);

// Whether the song realistically has drums: the first score has a drum track, or the first
// drums.wav below "Stems" is louder than DRUMS_SIGNAL_MIN_DB dBFS. Every doubt (no score, an
// unreadable score or stem, no stem) counts as drums.
bool song_has_real_drums(const std::filesystem::path& song_dir);

// The drum split: clears leftovers of a failed run, runs separate_kick.py, and checks that every
// drums.wav got its "drum_components/kick.wav".
void _run_drumsep(const std::string& job_id, const std::string& song_dir);

// The import job's body (the cloud branch when settings().separation is "cloud").
void run_import_job(const std::string& job_id, const std::string& song_dir,
                    const std::filesystem::path& audio_path,
                    const std::optional<std::string>& user_token);
// The body of a drum-split retry job.
void run_drumsep_job(const std::string& job_id, const std::string& song_dir);

bool is_retryable(const std::string& song_dir);
// Deletes the song folder of an import that failed in the drum split or the cloud download;
// false, deleting nothing, for any other song.
bool discard_song(const std::string& song_dir);

// The four stems the separation promises ("drums", "bass", "other", "vocals") that are missing
// below "Stems".
std::vector<std::string> missing_stems(const std::filesystem::path& song_dir);

// Removes the folder and everything in it; failures ignored.
void remove_folder(const std::filesystem::path& folder);

}  // namespace song_import
