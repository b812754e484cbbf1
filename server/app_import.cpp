/*
 * Registers the HTTP routes that import songs into the library and manage their import jobs. A new
 * song arrives as a streamed multipart form. It is written into a per-request staging folder and
 * checked for required fields. It is then copied into a freshly prepared song folder and handed to
 * a background job, whose id the client polls through "/jobs/{job_id}". Replacing a score follows
 * a similar staged path and swaps the files under the score-rewrite lock. Retries share the import
 * module's jobs lock: a song_dir stays in the running-retries set from the moment its retry is
 * accepted until its background task ends.
 */
#include "server/app_import.h"

#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/http_upload.h"
#include "server/app.h"
#include "server/gp_unroll.h"
#include "server/library.h"
#include "server/song_cache.h"
#include "server/song_import.h"
#include "server/song_import_cloud.h"
#include "server/song_import_jobs.h"
#include "server/song_import_local.h"

namespace app {

namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;

namespace {

// Conflict detail for a retry request whose song_dir already has a retry in the running-retries
// set.
constexpr std::string_view RETRY_RUNNING = "ya hay un reintento en curso para esa canción";

// A missing header and an empty header value are both treated as no token, so callers only test
// the optional.
std::optional<std::string> user_token(const httplib::Request& req) {
    const std::string header(song_import::USER_TOKEN_HEADER);
    if (!req.has_header(header)) return std::nullopt;
    std::string value = req.get_header_value(header);
    if (value.empty()) return std::nullopt;
    return value;
}

// A hidden folder in the library for one request's uploads; removed with everything left in it.
struct Staging {
    // The random hex suffix gives concurrent requests under the same library root distinct
    // folders. If create_directories throws, no object exists and the destructor does not run.
    explicit Staging(const fs::path& root)
        : folder(root / (".upload-" + song_import::random_hex_id())) {
        fs::create_directories(folder);
    }
    // Runs on normal return and during exception unwinding alike, so received files that were not
    // copied elsewhere are discarded on every exit.
    ~Staging() { song_import::remove_folder(folder); }
    // Copying is deleted so that two objects never remove the same folder.
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    fs::path folder;
};

// 422 for required form fields that are missing, as the declared-shape check words it.
void require(const http::ReceivedForm& form, const std::vector<std::string>& text_fields,
             const std::vector<std::string>& file_fields) {
    // Every missing field is collected before throwing, so one 422 lists them all. For example, a
    // form with only "artist" and a "gp" file yields problems for "title" and "audio".
    std::vector<http::FieldProblem> problems;
    for (const std::string& name : text_fields)
        if (!form.text.count(name))
            problems.push_back({{"body", name}, "field required", "missing"});
    for (const std::string& name : file_fields)
        if (!form.files.count(name))
            problems.push_back({{"body", name}, "field required", "missing"});
    if (!problems.empty())
        throw http::HttpError(http::UNPROCESSABLE, http::problems_json(problems));
}

// The import module's view of a received file: the name the client sent and the path where it was
// written in staging.
song_import::Upload upload_of(const http::ReceivedFile& file) {
    return {file.client_name, file.path};
}

void create_song(AppState& state, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
    const song_import::Settings settings = song_import::settings();
    const std::optional<std::string> token = user_token(req);
    // Checked before the body is received, so a refused cloud-mode request writes nothing to disk.
    if (settings.separation == "cloud" && !token && !song_import::has_admin_token()) {
        res.set_header("Connection", "close");  // the body is not read
        throw http::HttpError(401, "not_logged_in");
    }
    // Declared before receive_form so its folder exists for the streamed parts, and it is removed
    // however this function exits, including through the throws below.
    Staging staging(state.library_root);
    // Streams the form into the staging folder, bounded by upload_max_bytes; the list names the
    // fields expected as files. "midi" is optional, so require does not ask for it.
    const http::ReceivedForm form = http::receive_form(
        req, reader, staging.folder, settings.upload_max_bytes, {"gp", "audio", "midi"});
    require(form, {"artist", "title"}, {"gp", "audio"});

    // The song folder lives outside staging, so its cleanup on failure is done by the catch block
    // below rather than by Staging.
    const fs::path song_dir = song_import::prepare_song_folder(
        state.library_root, form.text.at("artist"), form.text.at("title"));
    fs::path audio_path;
    try {
        // Only the score is limited to ".gp", and the MIDI file to ".mid"; the audio upload takes
        // any extension (std::nullopt).
        song_import::save_upload(upload_of(form.files.at("gp")), song_dir,
                                 song_import::SCORE_FOLDER, std::set<std::string>{".gp"});
        audio_path = song_import::save_upload(upload_of(form.files.at("audio")), song_dir,
                                              song_import::AUDIO_FOLDER, std::nullopt);
        // A "midi" part whose client name gives an empty file name is ignored instead of being
        // saved or refused.
        auto midi = form.files.find("midi");
        if (midi != form.files.end() &&
            !song_import::upload_file_name(midi->second.client_name).empty()) {
            song_import::save_upload(upload_of(midi->second), song_dir, song_import::MIDI_FOLDER,
                                     std::set<std::string>{".mid"});
        }
    } catch (...) {
        // A refused upload or a disk error part-way: no half-made song stays behind.
        song_import::remove_folder(song_dir);
        // Rethrowing keeps the original error, so the route answers with whatever the refused
        // upload or the disk failure reported.
        throw;
    }
    // The job is created only after every file is saved. The lambda captures by value because it
    // runs after this request's locals are gone.
    const std::string job_id = song_import::create_job(song_dir.string());
    song_import::run_in_background(
        [job_id, dir = song_dir.string(), audio_path, token] {
            song_import::run_import_job(job_id, dir, audio_path, token);
        },
        state.log);
    // Answers at once, while the job still runs; the client follows its progress through
    // "/jobs/{job_id}".
    http::write_json(res, json{{"job_id", job_id}, {"song_dir", song_dir.string()}});
}

void replace_gp(AppState& state, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    Staging staging(state.library_root);
    const http::ReceivedForm form = http::receive_form(
        req, reader, staging.folder, song_import::settings().upload_max_bytes, {"gp"});
    require(form, {"song_dir"}, {"gp"});
    const std::string& song_dir = form.text.at("song_dir");
    // A song_dir that resolves outside the library yields no folder, and a path that is not an
    // existing directory is treated the same way, as a 404.
    std::optional<fs::path> folder = song_folder_in_library(state.library_root, song_dir);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) {
        throw platform::NotFoundError("no existe la carpeta de la canción: " + song_dir);
    }
    const fs::path score_folder = *folder / song_import::SCORE_FOLDER;
    if (!fs::is_directory(score_folder, ec)) {
        throw platform::NotFoundError("no existe la carpeta 'Guitar Pro' en " + song_dir);
    }
    // Existing scores are listed before the new one is written. For example, "song.gp" and
    // "song.gp.orig" are collected, while "song.gpx" is not.
    std::vector<fs::path> old_scores;
    for (const fs::directory_entry& entry : fs::directory_iterator(score_folder)) {
        const std::string name = entry.path().filename().string();
        auto ends = [&](std::string_view suffix) {
            return name.size() >= suffix.size() &&
                   name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (ends(".gp") || ends(".gp.orig")) old_scores.push_back(entry.path());
    }
    // The upload is first saved into a subfolder of the score folder, which keeps it on the same
    // file system as its target for the rename below. A refused upload removes only this subfolder
    // and leaves the old scores untouched.
    const fs::path replace_staging = score_folder / "_replace_staging";
    fs::path staged;
    try {
        fs::create_directories(replace_staging);
        const std::string subfolder =
            (fs::path(song_import::SCORE_FOLDER) / "_replace_staging").string();
        staged = song_import::save_upload(upload_of(form.files.at("gp")), *folder, subfolder,
                                          std::set<std::string>{".gp"});
    } catch (...) {
        song_import::remove_folder(replace_staging);
        throw;
    }
    // The saved file keeps its own name. When that name matches an old score, the rename replaces
    // it, and the old != target test keeps the loop from deleting the new file.
    const fs::path target = score_folder / staged.filename();
    {
        // The new score is in place before the old ones go, so the song never lacks a score.
        std::lock_guard<std::mutex> guard(gp_unroll::rewrite_lock());
        fs::rename(staged, target);
        for (const fs::path& old : old_scores)
            if (old != target) fs::remove(old, ec);
    }
    song_import::remove_folder(replace_staging);
    // Drops the song's cached data and its anchors.json (errors ignored), so nothing derived
    // before the swap is reused with the new score.
    _forget_song(state, song_dir);
    fs::remove(*folder / "anchors.json", ec);
    http::write_json(res, json{{"ok", true}});
}

// Local separation answers {"mode":"local"} only. In cloud mode, a request without a token gets
// logged_in false. With a token, the account is looked up: a CloudAuthError also gives logged_in
// false, while any other failure becomes a 502. "email" is null when the account has no string
// email.
json cloud_account_state(const httplib::Request& req) {
    if (song_import::settings().separation != "cloud") return json{{"mode", "local"}};
    const bool admin = song_import::has_admin_token();
    json out = {{"mode", "cloud"}, {"admin", admin}, {"logged_in", false}};
    const std::optional<std::string> token = user_token(req);
    if (!token) return out;
    try {
        const json account = song_import::cloud_account(token);
        out["logged_in"] = true;
        auto email = account.find("email");
        out["email"] = email != account.end() && email->is_string() ? *email : json(nullptr);
        return out;
    } catch (const song_import::CloudAuthError&) {
        return out;
    } catch (const std::exception& e) {
        throw http::HttpError(502, std::string("no se pudo consultar la cuenta: ") + e.what());
    }
}

// The song_dir of a retry or discard request, after the library-containment check.
std::string failed_song_dir(const AppState& state, const std::string& song_dir,
                            const std::string& not_found) {
    // Only the library-containment check is done here; the caller's message is reused as the 404
    // detail. The song_dir is returned unchanged.
    if (!song_folder_in_library(state.library_root, song_dir)) {
        throw platform::NotFoundError(not_found);
    }
    return song_dir;
}

// Starts a retry job when the song is registered for it and no retry of it is running.
json start_retry(AppState& state, const std::string& song_dir, const std::string& not_found,
                 bool download) {
    // The containment check comes first, so a song_dir outside the library gets a 404 without
    // touching the job sets.
    failed_song_dir(state, song_dir, not_found);
    {
        // The running test, the registration test and the insert happen under one hold of the jobs
        // lock, so two concurrent requests for the same song cannot both start a retry.
        std::lock_guard<std::mutex> guard(song_import::_jobs_lock());
        if (song_import::_running_retries().count(song_dir)) {
            throw platform::ConflictError(std::string(RETRY_RUNNING));
        }
        // download picks the failed-download registry; otherwise the failed drum-separation
        // registry is checked.
        const bool registered = download ? song_import::_retryable_downloads().count(song_dir) > 0
                                         : song_import::_retryable_dirs().count(song_dir) > 0;
        if (!registered) throw platform::NotFoundError(not_found);
        song_import::_running_retries().insert(song_dir);
    }
    const std::string job_id = song_import::create_job(song_dir);
    song_import::run_in_background(
        [job_id, song_dir, download] {
            // Every error is swallowed so that the erase below always runs. Without it, a failed
            // retry would leave the song marked as running, and every later retry would get a 409.
            try {
                if (download) {
                    song_import::run_download_retry_job(job_id, song_dir);
                } else {
                    song_import::run_drumsep_job(job_id, song_dir);
                }
            } catch (...) {
            }
            // The lock is taken again because the set is shared with request threads and other
            // jobs.
            std::lock_guard<std::mutex> guard(song_import::_jobs_lock());
            song_import::_running_retries().erase(song_dir);
        },
        state.log);
    return json{{"job_id", job_id}, {"song_dir", song_dir}};
}

}  // namespace

// Each handler captures the shared_ptr by value, so the state lives as long as any handler does.
void register_import_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    using http::Str;
    song_import::Settings settings = song_import::settings();
    settings.log = state->log;  // job lines go to this server's console
    // The import settings are configured with this server's log before any route is registered.
    song_import::configure(std::move(settings));
    // post_stream hands the handler the body reader, so the multipart body is consumed by
    // receive_form rather than beforehand.
    routes.post_stream("/songs", [state](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        create_song(*state, req, res, reader);
    });
    routes.post_stream("/replace-gp", [state](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
        replace_gp(*state, req, res, reader);
    });
    routes.get("/cloud/account", {},
               [](const http::Args& args) { return cloud_account_state(args.request()); });
    routes.post("/songs/retry-drumsep", {{"song_dir", Str}}, [state](const http::Args& args) {
        return start_retry(*state, args.str("song_dir"),
                           "esa canción no tiene una separación de batería fallida para reintentar",
                           false);
    });
    routes.post("/songs/retry-download", {{"song_dir", Str}}, [state](const http::Args& args) {
        return start_retry(*state, args.str("song_dir"),
                           "esa canción no tiene una descarga fallida para reintentar", true);
    });
    routes.post("/songs/discard", {{"song_dir", Str}}, [state](const http::Args& args) {
        const std::string not_failed = "esa canción no es una importación fallida";
        const std::string song_dir = failed_song_dir(*state, args.str("song_dir"), not_failed);
        // discard_song returning false answers with the same 404 as a song outside the library.
        // The cache is only dropped after a successful discard.
        if (!song_import::discard_song(song_dir)) throw platform::NotFoundError(not_failed);
        _forget_song(*state, song_dir);
        return json{{"ok", true}};
    });
    routes.get("/jobs/{job_id}", {}, [](const http::Args& args) {
        // An unknown job id gives a 404.
        std::optional<song_import::ImportJob> job = song_import::get_job(args.str("job_id"));
        if (!job) throw platform::NotFoundError("job_id desconocido");
        return song_import::to_json(*job);
    });
    routes.get("/has-drums", {{"song_dir", Str}}, [state](const http::Args& args) {
        // song_folder_or_404 applies the library-containment check before the drum test reads the
        // folder.
        const fs::path folder = song_folder_or_404(*state, args.str("song_dir"), "song folder");
        return json{{"has_drums", song_import::song_has_real_drums(folder)}};
    });
}

}  // namespace app
