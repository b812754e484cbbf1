// Import jobs: the job record the page polls, the in-memory job table and its lock, the
// background workers the job bodies run on, and the child runner that turns a separation
// script's console output into the job's log tail and progress.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace song_import {

inline const std::vector<std::string> STEPS = {"demucs", "drumsep"};
inline const std::vector<std::string> CLOUD_STEPS = {"upload", "demucs", "drumsep", "download"};

struct ImportJob {
    std::string id;
    std::string song_dir;
    std::string status = "queued";  // "queued", "running", "done", "error"
    std::optional<std::string> step;
    int step_index = 0;
    int step_count = 2;
    std::vector<std::string> steps = STEPS;
    std::optional<std::string> detail;  // "preparing", "starting", "retrying", "converting"
    std::string log_tail;
    std::optional<std::string> error;
    std::optional<int> progress_pct;
    bool drumsep_skipped = false;
    bool drumsep_retryable = false;
    std::optional<std::string> error_code;   // written only when set
    std::optional<bool> download_retryable;  // written only when set
};

nlohmann::json to_json(const ImportJob& job);

// 32 random lower-case hexadecimal digits.
std::string random_hex_id();

// A new "queued" record for song_dir; answers its id.
std::string create_job(const std::string& song_dir);
// A copy of the record taken under the lock; none for an unknown id.
std::optional<ImportJob> get_job(const std::string& job_id);
// Changes the record under the lock (nothing for an unknown id).
void _update(const std::string& job_id, const std::function<void(ImportJob&)>& change);

// The lock of the job table, also guarding the retry registries below. Never held during input
// and output, waits or child processes.
std::mutex& _jobs_lock();
// Song folders whose import failed in the drum split with its stems kept (under _jobs_lock).
std::set<std::string>& _retryable_dirs();
// Song folders whose cloud download failed: service job id and the headers in use.
struct PendingDownload {
    std::string cloud_id;
    std::vector<std::pair<std::string, std::string>> headers;
};
std::map<std::string, PendingDownload>& _retryable_downloads();
// Song folders with a retry job still running; their retry and discard are refused meanwhile.
std::set<std::string>& _running_retries();

// Runs a job body on a worker thread of its own, never on the HTTP server's pool. A body that
// throws is logged, never fatal.
void run_in_background(std::function<void()> body, const platform::LogLine& log = {});
// Blocks until no background body is running (tests; the process end).
void wait_for_background();

// ---- Child output --------------------------------------------------------------------------

// Turns a child's console output, fed piece by piece as raw bytes, into the log tail and the
// progress percentage. Keeps the last 400 finished lines; a carriage return rewrites the current
// line in place (progress bars); text after the last line end waits for its end. A multi-byte
// character cut between two pieces is carried over; bytes that are not UTF-8 become U+FFFD.
class OutputParser {
  public:
    static constexpr std::size_t MAX_LINES = 400;

    explicit OutputParser(std::optional<int> num_substeps = std::nullopt)
        : num_substeps_(num_substeps) {}

    struct Reading {
        std::string log_tail;
        std::optional<int> progress_pct;  // set only when this piece showed a reading
    };
    Reading feed(std::string_view bytes);

  private:
    std::optional<int> num_substeps_;
    std::deque<std::string> lines_;
    std::string current_;
    std::string buffer_;   // decoded text not yet ended by a line end
    std::string pending_;  // the first bytes of a character cut at the end of the last piece
    int completed_substeps_ = 0;
    std::optional<int> last_pct_;
};

// UTF-8 text of bytes, each undecodable byte as U+FFFD. A valid but unfinished sequence at the
// end is left in carry (not decoded) when carry is given.
std::string decode_utf8(std::string_view bytes, std::string* carry = nullptr);

// The first "(\d{1,3})%\|" in text: its number.
std::optional<int> find_percent(std::string_view text);

// A script exited with a code other than 0, or could not be started.
struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct StreamOptions {
    std::optional<std::filesystem::path> cwd;
    std::optional<int> num_substeps;
    std::chrono::seconds time_limit{0};  // zero: none
    bool terminal = true;                // false: the pipe path
    platform::LogLine log;
};

// Runs cmd (program path, then arguments; no shell) with PYTHONUNBUFFERED=1 and without the
// cloud token in its environment, feeding its output into the job; answers its exit code.
// Throws ScriptError "no se encontró el intérprete ..." when the program cannot be started, and
// "<script> superó el tiempo límite de N s" when the limit ended its process group.
int _stream_subprocess(const std::vector<std::string>& cmd, const std::string& job_id,
                       const StreamOptions& options);

// The error for a script that exited with rc: "<script> salió con código <rc>", then the last
// n_lines non-blank lines of the job's log tail. Writes the whole tail to the console.
ScriptError _script_failed(const std::string& job_id, const std::string& script, int rc,
                           const platform::LogLine& log, std::size_t n_lines = 15);

}  // namespace song_import
