// Import jobs: table, workers, child output.
#include "server/song_import_jobs.h"

#include <atomic>
#include <condition_variable>
#include <random>
#include <thread>

#include "platform/child_process.h"
#include "platform/errors.h"

namespace song_import {

namespace {

// One lock guards the job records and all three retry registries; the registries are keyed by song
// folder, the records by job id.
struct Table {
    std::mutex lock;
    std::map<std::string, ImportJob> jobs;
    std::set<std::string> retryable_dirs;
    std::map<std::string, PendingDownload> retryable_downloads;
    std::set<std::string> running_retries;
};

// The pointer is set once, on the first call, and C++ makes that first initialization thread-safe,
// so workers that start early still get one table.
Table& table() {
    static Table* instance = new Table();  // outlives every worker, even at process exit
    return *instance;
}

// Counts the background bodies in flight; idle is notified each time one ends so
// wait_for_background can recheck the count.
struct Workers {
    std::mutex lock;
    std::condition_variable idle;
    int running = 0;
};

Workers& workers() {
    static Workers* instance = new Workers();
    return *instance;
}

// An empty optional becomes JSON null, so the key is still written and the page sees it as absent.
template <typename T>
nlohmann::json or_null(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const ImportJob& job) {
    nlohmann::json out = {
        {"id", job.id},
        {"song_dir", job.song_dir},
        {"status", job.status},
        {"step", or_null(job.step)},
        {"step_index", job.step_index},
        {"step_count", job.step_count},
        {"steps", job.steps},
        {"detail", or_null(job.detail)},
        {"log_tail", job.log_tail},
        {"error", or_null(job.error)},
        {"progress_pct", or_null(job.progress_pct)},
        {"drumsep_skipped", job.drumsep_skipped},
        {"drumsep_retryable", job.drumsep_retryable},
    };
    // Unlike the optionals above, these two keys are left out entirely when unset instead of being
    // written as null.
    if (job.error_code) out["error_code"] = *job.error_code;
    if (job.download_retryable) out["download_retryable"] = *job.download_retryable;
    return out;
}

std::string random_hex_id() {
    static std::mutex lock;
    static std::random_device device;
    // Two 32-bit draws from the device make the 64-bit seed; the engine and its lock are static,
    // shared by every caller.
    static std::mt19937_64 engine((static_cast<std::uint64_t>(device()) << 32) ^ device());
    // mt19937_64 has no internal locking, so concurrent callers take turns on the engine.
    std::lock_guard<std::mutex> guard(lock);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    // Two 64-bit draws, each written as 16 hex digits starting from its lowest nibble, give 32
    // digits; a draw ending in 0x2f starts "f2".
    for (int i = 0; i < 2; ++i) {
        std::uint64_t bits = engine();
        for (int k = 0; k < 16; ++k, bits >>= 4)
            id += HEX[bits & 0xF];
    }
    return id;
}

std::string create_job(const std::string& song_dir) {
    ImportJob job;
    job.id = random_hex_id();
    job.song_dir = song_dir;
    // The record is built outside the lock and only the insertion holds it; assigning through
    // operator[] replaces any record already stored under that id.
    std::lock_guard<std::mutex> guard(table().lock);
    table().jobs[job.id] = job;
    return job.id;
}

std::optional<ImportJob> get_job(const std::string& job_id) {
    std::lock_guard<std::mutex> guard(table().lock);
    auto it = table().jobs.find(job_id);
    if (it == table().jobs.end()) return std::nullopt;
    // Returns a copy, so the caller can read it after the lock is released.
    return it->second;
}

void _update(const std::string& job_id, const std::function<void(ImportJob&)>& change) {
    std::lock_guard<std::mutex> guard(table().lock);
    auto it = table().jobs.find(job_id);
    // change runs while the table lock is held; std::mutex is not recursive, so change must not
    // call _update, get_job or any accessor that locks again.
    if (it != table().jobs.end()) change(it->second);
}

// These accessors hand out references without locking; callers must hold _jobs_lock for as long as
// they use them.
std::mutex& _jobs_lock() {
    return table().lock;
}
std::set<std::string>& _retryable_dirs() {
    return table().retryable_dirs;
}
std::map<std::string, PendingDownload>& _retryable_downloads() {
    return table().retryable_downloads;
}
std::set<std::string>& _running_retries() {
    return table().running_retries;
}

void run_in_background(std::function<void()> body, const platform::LogLine& log) {
    {
        // The count rises before the thread exists, so a wait_for_background that starts right
        // after this call cannot miss the body.
        std::lock_guard<std::mutex> guard(workers().lock);
        ++workers().running;
    }
    std::thread([body = std::move(body), log] {
        // An exception escaping a thread's function would call std::terminate; catching everything
        // here turns it into one console line.
        try {
            body();
        } catch (...) {
            platform::log_line(log, "[import] background job failed: " +
                                        platform::error_message(std::current_exception()));
        }
        // The decrement and the notify happen under the same lock the waiter checks, so a wake-up
        // cannot be lost between its test and its wait.
        std::lock_guard<std::mutex> guard(workers().lock);
        --workers().running;
        workers().idle.notify_all();
    }).detach();
}

void wait_for_background() {
    std::unique_lock<std::mutex> guard(workers().lock);
    // The predicate form rechecks after spurious wake-ups and returns at once when nothing is
    // running.
    workers().idle.wait(guard, [] { return workers().running == 0; });
}

// ---- Child output --------------------------------------------------------------------------

namespace {

// U+FFFD encoded as UTF-8.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
std::size_t lead_length(unsigned char lead) {
    // 0x80 to 0xBF (continuation bytes), 0xC0, 0xC1 and 0xF5 and above cannot lead, so each
    // becomes one replacement.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether the byte at position k (1-based after the lead) may follow the lead.
bool continues(unsigned char lead, std::size_t k, unsigned char byte) {
    // Every byte after the lead must have the form 10xxxxxx.
    if ((byte & 0xC0) != 0x80) return false;
    if (k != 1) return true;
    // Only the second byte has per-lead limits: E0 and F0 reject overlong forms, ED rejects
    // surrogates and F4 rejects code points above U+10FFFF; for example E0 80 80 fails here
    // because 0x80 is below 0xA0.
    switch (lead) {
        case 0xE0:
            return byte >= 0xA0;
        case 0xED:
            return byte <= 0x9F;  // no surrogates
        case 0xF0:
            return byte >= 0x90;
        case 0xF4:
            return byte <= 0x8F;
        default:
            return true;
    }
}

}  // namespace

std::string decode_utf8(std::string_view bytes, std::string* carry) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead_length(lead);
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t k = 1;
        // k ends at the first byte that cannot continue the sequence, or at the end of the input.
        while (k < length && i + k < bytes.size() &&
               continues(lead, k, static_cast<unsigned char>(bytes[i + k])))
            ++k;
        if (k == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else if (i + k == bytes.size() && carry) {
            *carry = std::string(bytes.substr(i));  // the rest comes with the next piece
            return out;
        } else {
            out += REPLACEMENT;  // one replacement for the broken sequence
            // Advancing by k alone means the byte that stopped the scan is examined again as a
            // possible lead, so the next valid character is kept.
            i += k;
        }
    }
    // Input that ended cleanly empties carry, so bytes carried from an earlier piece are not
    // prepended a second time.
    if (carry) carry->clear();
    return out;
}

std::optional<int> find_percent(std::string_view text) {
    for (std::size_t at = text.find("%|"); at != std::string_view::npos;
         at = text.find("%|", at + 1)) {
        std::size_t start = at;
        // Walks back over at most three digits, so "1234%|" reads as 234.
        while (start > 0 && at - start < 3 && text[start - 1] >= '0' && text[start - 1] <= '9')
            --start;
        // A "%|" with no digit right before it is skipped, and the search goes on to the next one.
        if (start == at) continue;
        int value = 0;
        for (std::size_t k = start; k < at; ++k)
            value = value * 10 + (text[k] - '0');
        return value;
    }
    return std::nullopt;
}

OutputParser::Reading OutputParser::feed(std::string_view bytes) {
    // The bytes held back last time are prepended so a character split between two pieces decodes
    // as one.
    std::string joined = pending_ + std::string(bytes);
    buffer_ += decode_utf8(joined, &pending_);
    std::size_t start = 0;
    while (true) {
        // A line feed commits the segment as a finished line; a carriage return only replaces the
        // current line, as progress bars redraw in place.
        std::size_t end = buffer_.find_first_of("\n\r", start);
        if (end == std::string::npos) break;
        std::string text = buffer_.substr(start, end - start);
        if (buffer_[end] == '\n') {
            lines_.push_back(std::move(text));
            if (lines_.size() > MAX_LINES) lines_.pop_front();
            current_.clear();
        } else {
            current_ = std::move(text);
        }
        start = end + 1;
    }
    // Consumed text is dropped; what follows the last line end waits in buffer_ for the next
    // piece.
    buffer_.erase(0, start);

    Reading reading;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) reading.log_tail += '\n';
        reading.log_tail += lines_[i];
    }
    if (!current_.empty()) {
        reading.log_tail += '\n';
        reading.log_tail += current_;
    }

    // The current line is tried first, then the last finished line; with neither showing a
    // percentage, no progress is reported for this piece.
    std::optional<int> found = find_percent(current_);
    if (!found && !lines_.empty()) found = find_percent(lines_.back());
    if (!found) return reading;
    if (!num_substeps_) {
        reading.progress_pct = *found;
        return reading;
    }
    // A drop in the percentage is read as the start of the next pass; the count is capped at
    // num_substeps - 1 so the total cannot pass 100.
    if (last_pct_ && *found < *last_pct_) {
        completed_substeps_ = std::min(completed_substeps_ + 1, *num_substeps_ - 1);
    }
    last_pct_ = *found;
    // The total is rounded half to even: with 4 passes, 1 done and 50 shown, 150 / 4 = 37 rest 2,
    // so the half rounds the odd 37 up to 38; with 0 done and 10 shown, 10 / 4 = 2 rest 2 stays at
    // the even 2.
    const int numerator = completed_substeps_ * 100 + *found;
    const int denominator = *num_substeps_;
    int quotient = numerator / denominator;
    const int twice_rest = 2 * (numerator % denominator);
    if (twice_rest > denominator || (twice_rest == denominator && quotient % 2 == 1)) ++quotient;
    reading.progress_pct = quotient;
    return reading;
}

namespace {

std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

}  // namespace

int _stream_subprocess(const std::vector<std::string>& cmd, const std::string& job_id,
                       const StreamOptions& options) {
    platform::ChildOptions child;
    child.argv = cmd;
    child.cwd = options.cwd;
    // Removing the token from the child's environment keeps the secret out of the scripts;
    // unbuffered Python output arrives as it is printed.
    child.unset_env = {"QUENFOLD_CLOUD_TOKEN"};
    child.set_env = {{"PYTHONUNBUFFERED", "1"}};
    child.output = options.terminal && platform::terminals_available()
                       ? platform::ChildOutput::Terminal
                       : platform::ChildOutput::Pipe;
    child.time_limit = options.time_limit;
    OutputParser parser(options.num_substeps);
    try {
        // Each piece rewrites the log tail; progress changes only when the piece showed a reading,
        // so otherwise the last value stays.
        platform::ChildResult result = platform::run_child(child, [&](std::string_view piece) {
            OutputParser::Reading reading = parser.feed(piece);
            _update(job_id, [&](ImportJob& job) {
                job.log_tail = std::move(reading.log_tail);
                if (reading.progress_pct) job.progress_pct = reading.progress_pct;
            });
        });
        if (result.timed_out) {
            // With the "python -u script ..." layout, cmd[2] is the script; shorter commands are
            // named by their program.
            const std::string script = cmd.size() > 2 ? file_name_of(cmd[2]) : file_name_of(cmd[0]);
            platform::log_line(options.log, "[import] " + script + " superó el tiempo límite de " +
                                                std::to_string(options.time_limit.count()) +
                                                " s; se detuvo");
            throw ScriptError(script + " superó el tiempo límite de " +
                              std::to_string(options.time_limit.count()) + " s");
        }
        return result.exit_code;
    } catch (const platform::ChildStartError& e) {
        std::error_code ec;
        // The message tells whether the interpreter path exists on disk, which separates a wrong
        // path from a file that is there but could not start.
        const bool exists = std::filesystem::exists(cmd.front(), ec);
        throw ScriptError("no se encontró el intérprete '" + cmd.front() +
                          "' (existe en disco: " + (exists ? "True" : "False") +
                          ") -- revisá QUENFOLD_DEMUCS_PYTHON / QUENFOLD_DRUMSEP_PYTHON si tu "
                          "instalación de Anaconda no está en la ubicación default: " +
                          e.what());
    }
}

ScriptError _script_failed(const std::string& job_id, const std::string& script, int rc,
                           const platform::LogLine& log, std::size_t n_lines) {
    std::optional<ImportJob> job = get_job(job_id);
    // An unknown job gives an empty tail, and the message is then the exit code alone.
    const std::string tail = job ? job->log_tail : std::string();
    platform::log_line(log, "[import] " + script + " salió con código " + std::to_string(rc) +
                                ". Salida:\n" + tail);
    std::vector<std::string> kept;
    std::size_t start = 0;
    // Using <= means the text after the last newline is examined too; lines holding only blanks
    // are dropped.
    while (start <= tail.size()) {
        std::size_t end = tail.find('\n', start);
        if (end == std::string::npos) end = tail.size();
        std::string line = tail.substr(start, end - start);
        if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) kept.push_back(line);
        start = end + 1;
    }
    std::string message = script + " salió con código " + std::to_string(rc);
    if (!kept.empty()) {
        message += "\n";
        // Keeps only the last n_lines non-blank lines: 20 kept with n_lines 15 starts at index 5.
        std::size_t first = kept.size() > n_lines ? kept.size() - n_lines : 0;
        for (std::size_t i = first; i < kept.size(); ++i)
            message += "\n" + kept[i];
    }
    return ScriptError(message);
}

}  // namespace song_import
