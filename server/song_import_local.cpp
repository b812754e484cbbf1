// Import settings and the local separation pipeline.
#include "server/song_import_local.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "experiments/align_test.h"
#include "platform/audio_io.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "server/song_import_cloud.h"
#include "server/song_import_jobs.h"

namespace song_import {

namespace fs = std::filesystem;

namespace {

// Blank or empty text trims to "", and only ASCII capitals are lowered.
std::string trimmed_lower(std::string text) {
    const char* blanks = " \t\n\r\f\v";
    text.erase(0, text.find_first_not_of(blanks));
    text.erase(text.find_last_not_of(blanks) + 1);
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Tells an unset variable apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// The whole text must parse: "3s", "", "-1", "inf" and "nan" all end in a ValueError that names
// the variable.
double number_from(const char* name, const std::string& text) {
    try {
        std::size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size() && std::isfinite(value) && value >= 0) return value;
    } catch (const std::exception&) {
    }
    throw platform::ValueError(std::string(name) + " must be a non-negative number, got '" + text +
                               "'");
}

// Falls back to the first PATH directory holding python3; an empty PATH entry is skipped because
// the candidate has no parent directory.
fs::path system_python() {
    if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
    if (auto path = env("PATH")) {
        std::size_t start = 0;
        while (start <= path->size()) {
            std::size_t end = path->find(':', start);
            if (end == std::string::npos) end = path->size();
            fs::path candidate = fs::path(path->substr(start, end - start)) / "python3";
            std::error_code ec;
            if (!candidate.parent_path().empty() && fs::exists(candidate, ec)) return candidate;
            start = end + 1;
        }
    }
    return "/usr/bin/python3";
}

std::mutex& settings_lock() {
    static std::mutex lock;
    return lock;
}

// The cached settings, built on the first settings() call or set by configure; guarded by
// settings_lock.
std::optional<Settings>& current() {
    static std::optional<Settings> value;
    return value;
}

}  // namespace

fs::path default_interpreter(const std::string& env_name) {
    const char* home = std::getenv("HOME");
    // With HOME unset the environment folder is looked up relative to the working directory.
    const fs::path env_dir = fs::path(home ? home : "") / "anaconda3" / "envs" / env_name;
    std::error_code ec;
    if (!fs::is_directory(env_dir, ec)) return system_python();  // a fresh machine: fallback
    return env_dir / "bin" / "python";
}

Settings settings_from_environment(const fs::path& code_dir) {
    Settings s;
    // Only the exact value "cloud" after trimming and lowering selects the cloud branch in
    // run_import_job; any other value runs the local pipeline.
    s.separation = trimmed_lower(env("QUENFOLD_SEPARATION").value_or("local"));
    s.cloud_url = env("QUENFOLD_CLOUD_URL").value_or("https://separation.tarvolen.app");
    while (!s.cloud_url.empty() && s.cloud_url.back() == '/')
        s.cloud_url.pop_back();
    // The token file and the experiments folder both sit beside the parent of code_dir, not inside
    // it.
    s.cloud_token_file = code_dir.parent_path() / "cloud" / ".api_token";
    auto demucs = env("QUENFOLD_DEMUCS_PYTHON");
    s.demucs_python = demucs ? fs::path(*demucs) : default_interpreter("demucs");
    auto drumsep = env("QUENFOLD_DRUMSEP_PYTHON");
    s.drumsep_python = drumsep ? fs::path(*drumsep) : default_interpreter("drumsep");
    const std::string force = trimmed_lower(env("QUENFOLD_DRUMSEP_FORCE_CPU").value_or(""));
    s.drumsep_force_cpu = force == "1" || force == "true" || force == "yes";
    s.experiments_dir = code_dir.parent_path() / "experiments";
    if (auto limit = env("QUENFOLD_SCRIPT_TIME_LIMIT")) {
        // Fractional seconds are truncated: "2.9" gives 2 s, and "0" means no limit.
        s.script_time_limit = std::chrono::seconds(
            static_cast<long long>(number_from("QUENFOLD_SCRIPT_TIME_LIMIT", *limit)));
    }
    if (auto waits = env("QUENFOLD_CLOUD_RETRY_WAITS")) {
        s.retry_waits.clear();
        std::size_t start = 0;
        // The list replaces the defaults; any empty item, as in "5,,10" or an empty variable,
        // throws ValueError.
        while (start <= waits->size()) {
            std::size_t end = waits->find(',', start);
            if (end == std::string::npos) end = waits->size();
            s.retry_waits.push_back(
                number_from("QUENFOLD_CLOUD_RETRY_WAITS", waits->substr(start, end - start)));
            start = end + 1;
        }
    }
    if (auto limit = env("QUENFOLD_CLOUD_POLL_LIMIT")) {
        s.poll_limit_s = number_from("QUENFOLD_CLOUD_POLL_LIMIT", *limit);
    }
    if (auto mb = env("QUENFOLD_UPLOAD_MAX_MB")) {
        // Megabytes are scaled by 1048576 and truncated: "1.5" gives 1572864 bytes.
        s.upload_max_bytes =
            static_cast<std::uint64_t>(number_from("QUENFOLD_UPLOAD_MAX_MB", *mb) * 1048576.0);
    }
    return s;
}

Settings settings() {
    std::lock_guard<std::mutex> guard(settings_lock());
    if (!current()) {
        char buffer[4096];
        // readlink does not add a terminating NUL, so only n bytes are used; a failure gives an
        // empty path and the settings' paths then start from it.
        ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        fs::path exe = n > 0 ? fs::path(std::string(buffer, static_cast<std::size_t>(n))) : "";
        current() = settings_from_environment(exe.parent_path());
    }
    // Returns a copy, so later configure calls do not change settings a running job already holds.
    return *current();
}

void configure(Settings value) {
    std::lock_guard<std::mutex> guard(settings_lock());
    current() = std::move(value);
}

// Errors are ignored, so a missing or partly removed folder does not throw.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// ---- Drums test ----------------------------------------------------------------------------

namespace {

// Drums are assumed unless a score was found, read and shows no drum track; a missing score or any
// read error counts as drums.
bool score_has_drums(const fs::path& song_dir) {
    std::optional<fs::path> score = platform::search_first(song_dir, platform::SCORE_PATTERN);
    if (!score) return true;
    try {
        for (const align_test::TrackInfo& track : align_test::list_tracks(*score))
            if (track.is_drums) return true;
        return false;
    } catch (...) {
        return true;
    }
}

// A missing stem or any read error counts as a signal; only a level at or below
// DRUMS_SIGNAL_MIN_DB, or silence, counts as none.
bool stem_has_signal(const fs::path& song_dir) {
    std::optional<fs::path> stem = platform::search_first(song_dir, platform::DRUMS_STEM_PATTERN);
    if (!stem) return true;
    try {
        platform::MonoAudioReader reader(*stem);
        // Without random access the whole file is decoded at once; otherwise the sum of squares is
        // built over blocks of 65536 samples.
        if (!reader.random_access()) {
            platform::MonoAudio audio = platform::read_audio_mono(*stem);
            double sum = 0;
            for (float x : audio.samples)
                sum += static_cast<double>(x) * x;
            double rms =
                audio.samples.empty() ? 0.0 : std::sqrt(sum / double(audio.samples.size()));
            // The level is 20·log10 of the RMS; an RMS of 0.01 gives -40 dB, and zero RMS is
            // rejected before the logarithm.
            return rms > 0 && 20.0 * std::log10(rms) > DRUMS_SIGNAL_MIN_DB;
        }
        std::vector<float> block(1 << 16);
        double sum = 0;
        for (std::size_t at = 0; at < reader.size(); at += block.size()) {
            std::size_t n = std::min(block.size(), reader.size() - at);
            reader.read(at, std::span<float>(block.data(), n));
            for (std::size_t i = 0; i < n; ++i)
                sum += static_cast<double>(block[i]) * block[i];
        }
        double rms = reader.size() == 0 ? 0.0 : std::sqrt(sum / double(reader.size()));
        return rms > 0 && 20.0 * std::log10(rms) > DRUMS_SIGNAL_MIN_DB;
    } catch (...) {
        return true;
    }
}

}  // namespace

bool song_has_real_drums(const fs::path& song_dir) {
    // The stem is read only when the score does not already show drums.
    return score_has_drums(song_dir) || stem_has_signal(song_dir);
}

std::vector<std::string> missing_stems(const fs::path& song_dir) {
    std::vector<std::string> missing;
    for (const char* which : {"drums", "bass", "other", "vocals"}) {
        if (!platform::search_first(song_dir, platform::stem_pattern(which))) {
            // Reported with ".wav" added, for the error message.
            missing.push_back(std::string(which) + ".wav");
        }
    }
    return missing;
}

// ---- Job bodies ----------------------------------------------------------------------------

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names)
        out += (out.empty() ? "" : ", ") + name;
    return out;
}

StreamOptions stream_options(const Settings& s, std::optional<int> num_substeps) {
    StreamOptions options;
    options.num_substeps = num_substeps;
    options.time_limit = s.script_time_limit;
    options.log = s.log;
    return options;
}

// The registry is updated in its own lock scope, apart from _update, because _update takes the
// same non-recursive lock.
void mark_drumsep_failed(const std::string& job_id, const std::string& song_dir,
                         const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(_jobs_lock());
        _retryable_dirs().insert(song_dir);
    }
    _update(job_id, [&](ImportJob& job) {
        job.status = "error";
        job.error = message;
        job.drumsep_retryable = true;
    });
}

}  // namespace

void _run_drumsep(const std::string& job_id, const std::string& song_dir) {
    const Settings s = settings();
    // Progress is reset so a percentage left from demucs is not shown for the drum step.
    _update(job_id, [](ImportJob& job) {
        job.step = "drumsep";
        job.step_index = 2;
        job.progress_pct = std::nullopt;
    });
    const std::vector<fs::path> drums =
        platform::search_all(song_dir, platform::DRUMS_STEM_PATTERN);
    for (const fs::path& stem : drums) {
        const fs::path components = stem.parent_path() / "drum_components";
        std::error_code ec;
        // A drum_components folder without kick.wav is removed before the run; a folder that has
        // kick.wav is kept.
        if (fs::is_directory(components, ec) && !fs::exists(components / "kick.wav", ec)) {
            remove_folder(components);
        }
    }
    std::vector<std::string> cmd = {s.drumsep_python.string(), "-u",
                                    (s.experiments_dir / "separate_kick.py").string(), song_dir};
    if (s.drumsep_force_cpu) cmd.push_back("--force_cpu");
    // No substeps, so the script's percentage is shown as it is.
    const int rc = _stream_subprocess(cmd, job_id, stream_options(s, std::nullopt));
    if (rc != 0) throw _script_failed(job_id, "separate_kick.py", rc, s.log);
    std::vector<std::string> missing;
    // An exit code of 0 is not enough: each drums stem found before the run must now have its
    // kick.wav.
    for (const fs::path& stem : drums) {
        std::error_code ec;
        if (!fs::exists(stem.parent_path() / "drum_components" / "kick.wav", ec)) {
            missing.push_back((stem.parent_path() / "drum_components" / "kick.wav").string());
        }
    }
    if (!missing.empty()) {
        throw ScriptError("separate_kick.py terminó sin escribir " + joined(missing));
    }
}

namespace {

void run_local_import(const std::string& job_id, const std::string& song_dir,
                      const fs::path& audio_path) {
    const Settings s = settings();
    _update(job_id, [](ImportJob& job) {
        job.status = "running";
        job.step = "demucs";
        job.step_index = 1;
    });
    // Two separate try blocks: a demucs failure deletes the whole song folder, while a drum
    // failure keeps the stems and registers the folder for a retry.
    try {
        const fs::path stems = fs::path(song_dir) / "Stems";
        const int rc = _stream_subprocess(
            {s.demucs_python.string(), "-u", (s.experiments_dir / "demucs_stems.py").string(),
             audio_path.string(), stems.string()},
            job_id, stream_options(s, 4));
        if (rc != 0) throw _script_failed(job_id, "demucs_stems.py", rc, s.log);
        std::vector<std::string> missing = missing_stems(song_dir);
        if (!missing.empty()) {
            throw ScriptError("demucs_stems.py terminó sin escribir " + joined(missing));
        }
    } catch (...) {
        // The message is taken before the folder is removed.
        const std::string message = platform::error_message(std::current_exception());
        remove_folder(song_dir);
        _update(job_id, [&](ImportJob& job) {
            job.status = "error";
            job.error = message;
        });
        return;
    }
    try {
        if (song_has_real_drums(song_dir)) {
            _run_drumsep(job_id, song_dir);
        } else {
            // The skipped step still advances to step 2 and sets drumsep_skipped, so the page
            // shows the step as skipped rather than pending.
            _update(job_id, [](ImportJob& job) {
                job.step = "drumsep";
                job.step_index = 2;
                job.progress_pct = std::nullopt;
                job.drumsep_skipped = true;
            });
        }
    } catch (...) {
        mark_drumsep_failed(job_id, song_dir, platform::error_message(std::current_exception()));
        return;
    }
    _update(job_id, [](ImportJob& job) {
        job.status = "done";
        job.step = std::nullopt;
    });
}

}  // namespace

void run_import_job(const std::string& job_id, const std::string& song_dir,
                    const fs::path& audio_path, const std::optional<std::string>& user_token) {
    // The separation mode is read from the current settings for each job, so configure affects
    // jobs started afterwards.
    if (settings().separation == "cloud") {
        run_cloud_import_job(job_id, song_dir, audio_path, user_token);
    } else {
        run_local_import(job_id, song_dir, audio_path);
    }
}

// Retries only the drum split; success removes the folder from the retry registry, and failure
// registers it again with the new message.
void run_drumsep_job(const std::string& job_id, const std::string& song_dir) {
    _update(job_id, [](ImportJob& job) { job.status = "running"; });
    try {
        _run_drumsep(job_id, song_dir);
    } catch (...) {
        mark_drumsep_failed(job_id, song_dir, platform::error_message(std::current_exception()));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_jobs_lock());
        _retryable_dirs().erase(song_dir);
    }
    _update(job_id, [](ImportJob& job) {
        job.status = "done";
        job.step = std::nullopt;
    });
}

bool is_retryable(const std::string& song_dir) {
    std::lock_guard<std::mutex> guard(_jobs_lock());
    return _retryable_dirs().count(song_dir) > 0;
}

// Refused with a ConflictError while a retry runs; the folder is deleted only if either registry
// held it, and after the lock is released so no file work happens under it.
bool discard_song(const std::string& song_dir) {
    {
        std::lock_guard<std::mutex> guard(_jobs_lock());
        if (_running_retries().count(song_dir)) {
            throw platform::ConflictError("ya hay un reintento en curso para esa canción");
        }
        const bool drumsep = _retryable_dirs().erase(song_dir) > 0;
        const bool download = _retryable_downloads().erase(song_dir) > 0;
        if (!drumsep && !download) return false;
    }
    remove_folder(song_dir);
    return true;
}

}  // namespace song_import
