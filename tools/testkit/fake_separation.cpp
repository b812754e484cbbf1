#include "tools/testkit/fake_separation.h"

#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio_convert.h"
#include "platform/child_process.h"
#include "platform/file_search.h"
#include "platform/http_files.h"
#include "platform/zip_archive.h"

namespace testkit {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by the server handlers and the job worker threads; every read and write takes lock.
// Worker threads are kept here so the destructor can join them.
struct FakeSeparation::State {
    FakeSeparationOptions options;
    mutable std::mutex lock;
    SeparationFaults faults;
    std::vector<std::string> requests;
    std::vector<std::string> authorizations;
    std::string upload_name;
    std::uint64_t upload_size = 0;
    int released = 0;
    int next_id = 1;
    fs::path work;
    // A job's status goes from queued to running, then to separated or error. zip stays empty
    // until the worker finishes, so the result route answers 404 until then. polls counts status
    // requests made after separation.
    struct Job {
        std::string status = "queued";
        std::string error;
        int polls = 0;
        std::string token;
        std::string zip;       // the result's bytes once separated
        std::string zip_slip;  // the same with members that climb out
        fs::path folder;
    };
    std::map<std::string, Job> jobs;
    std::vector<std::thread> workers;
};

namespace {

// Binary mode, so the zip and audio bytes come back unaltered.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The stems of one upload as zip entries: "<model>/<name>/<stem>.flac" and the drum components
// beside drums.
std::pair<std::string, std::string> separate(const FakeSeparationOptions& options,
                                             const fs::path& upload, const std::string& name,
                                             const fs::path& folder) {
    std::vector<platform::ZipEntry> entries;
    // Every member is stored uncompressed, so the zip holds the data bytes verbatim.
    auto add = [&](const std::string& member, std::string data) {
        platform::ZipEntry entry;
        entry.name = member;
        entry.compression = platform::ZIP_METHOD_STORE;
        entry.data = std::move(data);
        entries.push_back(std::move(entry));
    };
    // Without scripts, the uploaded bytes are copied unchanged into all eight entries (four stems
    // and four drum components) under "fake/<name>/".
    if (options.scripts_dir.empty()) {
        const std::string flac = read_all(upload);
        for (const char* stem : {"drums", "bass", "other", "vocals"})
            add(std::string("fake/") + name + "/" + stem + ".flac", flac);
        for (const char* part : {"kick", "snare", "cymbals", "toms"})
            add(std::string("fake/") + name + "/drum_components/" + part + ".flac", flac);
    } else {
        const fs::path song = folder / "song";
        const fs::path stems = song / "Stems";
        fs::create_directories(stems);
        const fs::path recording = folder / (name + ".flac");
        fs::copy_file(upload, recording, fs::copy_options::overwrite_existing);
        // The two scripts run in order: the second reads the song folder that the first filled
        // with stems.
        for (const std::vector<std::string>& cmd :
             {std::vector<std::string>{options.python.string(), "-u",
                                       (options.scripts_dir / "demucs_stems.py").string(),
                                       recording.string(), stems.string()},
              std::vector<std::string>{options.python.string(), "-u",
                                       (options.scripts_dir / "separate_kick.py").string(),
                                       song.string()}}) {
            platform::ChildOptions child;
            child.argv = cmd;
            child.output = platform::ChildOutput::Pipe;
            // The cloud token is removed from the child's environment.
            child.unset_env = {"QUENFOLD_CLOUD_TOKEN"};
            // Output is piped and dropped. A non-zero exit throws with the script path (cmd[2]),
            // and the worker turns that into the job's error.
            if (platform::run_child(child, [](std::string_view) {}).exit_code != 0) {
                throw std::runtime_error("separation failed: " + cmd[2]);
            }
        }
        for (const fs::path& wav : platform::search_all(stems, "**/*.wav")) {
            fs::path flac = wav;
            flac.replace_extension(".flac");
            platform::convert_to_flac16(wav, flac);
            // Entry names are relative to Stems, with forward slashes, e.g.
            // "<model>/<name>/drums.flac".
            add(fs::relative(flac, stems).generic_string(), read_all(flac));
        }
    }
    // The zip is written twice. The first copy is the plain result. The second adds a
    // parent-relative member, an absolute member (both reusing the first entry's bytes) and a
    // non-stem text file.
    const fs::path zip = folder / "result.zip";
    platform::write_zip(zip, entries);
    std::string plain = read_all(zip);
    add("../evil.flac", entries.front().data);
    add("/tmp/evil.flac", entries.front().data);
    add("fake/readme.txt", "not a stem");
    platform::write_zip(zip, entries);
    return {std::move(plain), read_all(zip)};
}

}  // namespace

FakeSeparation::FakeSeparation(FakeSeparationOptions options)
    : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
    state_->options = std::move(options);
    // The folder name combines the object address and the process id, so two instances or two test
    // processes get separate folders.
    state_->work =
        fs::temp_directory_path() /
        ("quenfold_fake_separation_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
         "_" + std::to_string(::getpid()));
    fs::create_directories(state_->work);
    // Handlers capture this shared State rather than this.
    auto state = state_;

    // Every request: note it, check its token. Answers whether the handler may go on.
    auto admit = [state](const httplib::Request& req, httplib::Response& res,
                         const std::string& job_id) {
        std::lock_guard<std::mutex> guard(state->lock);
        std::string line = req.method + " " + req.path;
        if (req.has_header("Range")) line += " Range=" + req.get_header_value("Range");
        state->requests.push_back(line);
        const std::string auth = req.get_header_value("Authorization");
        state->authorizations.push_back(auth);
        bool ok = !state->faults.reject_all;
        if (ok) {
            const std::string want =
                !job_id.empty() && state->jobs.count(job_id) && !state->jobs[job_id].token.empty()
                    ? state->jobs[job_id].token
                    : state->options.token;
            ok = auth == "Bearer " + want;
        }
        if (!ok) answer(res, 401, {{"detail", "not_logged_in"}});
        return ok;
    };

    server_->Get("/me", [state, admit](const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res, "")) return;
        answer(res, 200, {{"email", state->options.email}});
    });

    server_->Post("/jobs", [state, admit](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
        // The id is drawn before the body is read, so a refused or failed post still uses up a
        // number and leaves its folder.
        std::string id;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            id = "job" + std::to_string(state->next_id++);
        }
        const fs::path folder = state->work / id;
        fs::create_directories(folder);
        const fs::path upload = folder / "upload";
        std::ofstream out(upload, std::ios::binary);
        std::string name, field;
        std::uint64_t size = 0;
        reader(
            [&](const httplib::MultipartFormData& part) {
                // field names the part being streamed, so the content callback writes only the
                // audio part's bytes.
                field = part.name;
                if (field == "audio") name = part.filename;
                return true;
            },
            [&](const char* data, std::size_t n) {
                if (field == "audio") {
                    out.write(data, static_cast<std::streamsize>(n));
                    size += n;
                }
                return true;
            });
        out.close();
        // Checked only after the body has been consumed.
        if (!admit(req, res, "")) return;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            // A countdown: with fail_posts = 2, the first two posts get fail_status and the third
            // goes through.
            if (state->faults.fail_posts > 0) {
                --state->faults.fail_posts;
                answer(res, state->faults.fail_status, {{"detail", "busy"}});
                return;
            }
            state->upload_name = name;
            state->upload_size = size;
        }
        // upload_name and upload_size are already overwritten here, even when the audio part is
        // missing.
        if (name.empty()) {
            answer(res, 400, {{"detail", "no audio part"}});
            return;
        }
        State::Job job;
        job.folder = folder;
        if (state->options.issue_job_token) job.token = "job-token-" + id;
        // "take.wav" becomes "take", the folder name inside the zip.
        const std::string stem = fs::path(name).stem().string();
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->jobs[id] = job;
            // The worker snapshots the faults when it starts, so a later set_faults does not
            // change this job's outcome.
            state->workers.emplace_back([state, id, upload, stem, folder] {
                SeparationFaults faults;
                {
                    std::lock_guard<std::mutex> g(state->lock);
                    state->jobs[id].status = "running";
                    faults = state->faults;
                }
                std::pair<std::string, std::string> zips;
                std::string error;
                try {
                    // A set job_error skips separation and fails the job with that message.
                    if (faults.job_error.empty()) {
                        zips = separate(state->options, upload, stem, folder);
                    } else {
                        error = faults.job_error;
                    }
                } catch (const std::exception& e) {
                    error = e.what();
                }
                // Both zips stay empty on error, so the result route keeps answering 404.
                std::lock_guard<std::mutex> g(state->lock);
                state->jobs[id].zip = std::move(zips.first);
                state->jobs[id].zip_slip = std::move(zips.second);
                state->jobs[id].error = error;
                state->jobs[id].status = error.empty() ? "separated" : "error";
            });
        }
        json body = {{"job_id", id}};
        if (!job.token.empty()) body["job_token"] = job.token;
        answer(res, 200, body);
    });

    server_->Get(
        R"(/jobs/([^/]+))", [state, admit](const httplib::Request& req, httplib::Response& res) {
            const std::string id = req.matches[1];
            if (!admit(req, res, id)) return;
            std::lock_guard<std::mutex> guard(state->lock);
            auto it = state->jobs.find(id);
            if (it == state->jobs.end()) return answer(res, 404, {{"detail", "no such job"}});
            State::Job& job = it->second;
            if (job.status == "error") {
                return answer(res, 200, {{"status", "error"}, {"error", job.error}});
            }
            // Polls are counted only once the job is separated. With polls_before_done = 2, the
            // first two polls after that still report running and the third reports done.
            if (job.status == "separated" && ++job.polls > state->faults.polls_before_done) {
                return answer(res, 200, {{"status", "done"}, {"step", "download"}});
            }
            // A queued job shows a null progress; a running or separated one shows 40.
            const bool queued = job.status == "queued";
            answer(res, 200,
                   {{"status", queued ? "queued" : "running"},
                    {"step", "demucs"},
                    {"progress_pct", queued ? json(nullptr) : json(40)},
                    {"log_tail", "separating"}});
        });

    server_->Get(R"(/jobs/([^/]+)/result)", [state, admit](const httplib::Request& req,
                                                           httplib::Response& res) {
        const std::string id = req.matches[1];
        if (!admit(req, res, id)) return;
        platform::http::ignore_parsed_ranges(req);  // the range is answered below, by hand
        std::string zip;
        SeparationFaults faults;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            auto it = state->jobs.find(id);
            if (it == state->jobs.end() || it->second.zip.empty()) {
                return answer(res, 404, {{"detail", "no result"}});
            }
            faults = state->faults;
            // zip_slip chooses the variant with the hostile members. corrupt_zip keeps the length
            // but replaces every byte.
            zip = faults.zip_slip ? it->second.zip_slip : it->second.zip;
            if (faults.corrupt_zip) zip.assign(zip.size(), 'x');
            // Each download uses up one cut, so cuts = 1 breaks only the next download. This
            // request uses the count copied before the decrement.
            if (state->faults.cuts > 0) --state->faults.cuts;
        }
        std::uint64_t start = 0;
        if (req.has_header("Range") && !faults.ignore_range) {
            const std::string range = req.get_header_value("Range");
            // Only the start of "bytes=N-" is read; any end is ignored.
            start = std::stoull(range.substr(range.find('=') + 1));
            if (start >= zip.size()) {
                return answer(res, 416, {{"detail", "range not satisfiable"}});
            }
            // For a 1000-byte zip and "bytes=400-", the body is bytes 400 to 999 with "bytes
            // 400-999/1000". wrong_range reports "bytes 399-999/1000" instead. With ignore_range,
            // the whole zip is sent with a plain 200.
            const std::uint64_t shown = faults.wrong_range && start > 0 ? start - 1 : start;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                                std::to_string(zip.size() - 1) + "/" +
                                                std::to_string(zip.size()));
        }
        auto body = std::make_shared<std::string>(zip.substr(start));
        // cut_at is an offset into the body actually sent, which is after any range start.
        const std::uint64_t cut = faults.cuts > 0 ? faults.cut_at : 0;
        res.set_content_provider(
            body->size(), "application/zip",
            [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // With cut = 100000, the first call sends bytes 0 to 65535. The next would reach
                // 131072, so it sends the 34464 bytes up to the cut and aborts.
                std::size_t n = std::min<std::size_t>(length, 65536);
                if (cut > 0 && offset + n > cut) {
                    if (offset < cut) sink.write(body->data() + offset, cut - offset);
                    return false;  // drop the connection part-way
                }
                sink.write(body->data() + offset, n);
                return true;
            });
    });

    // Only counts the release. The job and its files stay and remain downloadable.
    server_->Delete(R"(/jobs/([^/]+))",
                    [state, admit](const httplib::Request& req, httplib::Response& res) {
                        const std::string id = req.matches[1];
                        if (!admit(req, res, id)) return;
                        std::lock_guard<std::mutex> guard(state->lock);
                        ++state->released;
                        answer(res, 200, {{"ok", true}});
                    });
}

// Stops the server first so no new job begins. The workers are swapped out under the lock but
// joined outside it, because each worker takes the lock to store its result. The error_code keeps
// remove_all from throwing.
FakeSeparation::~FakeSeparation() {
    stop();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(state_->lock);
        workers.swap(state_->workers);
    }
    for (std::thread& t : workers)
        t.join();
    std::error_code ec;
    fs::remove_all(state_->work, ec);
}

// Port 0 binds an ephemeral port and records the one chosen. The loop waits until the listener
// runs, so url() can be used as soon as this returns.
int FakeSeparation::start(int port) {
    port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1") : port;
    if (port != 0 && !server_->bind_to_port("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    thread_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return port_;
}

// Blocks the calling thread until stop() is called from another thread.
void FakeSeparation::run(int port) {
    port_ = port;
    if (!server_->listen("127.0.0.1", port)) {
        throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
}

void FakeSeparation::stop() {
    server_->stop();
    // Only start() creates a thread, so after run() there is nothing to join.
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
}

std::string FakeSeparation::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Replaces the whole fault set. Running jobs keep their snapshot, while status and result requests
// read the new values at once.
void FakeSeparation::set_faults(const SeparationFaults& faults) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->faults = faults;
}

// Lines such as "GET /jobs/job1/result Range=bytes=100-", in order of arrival, including refused
// requests.
std::vector<std::string> FakeSeparation::requests() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->requests;
}

std::vector<std::string> FakeSeparation::authorizations() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->authorizations;
}

std::string FakeSeparation::last_upload_name() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->upload_name;
}

std::uint64_t FakeSeparation::last_upload_size() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->upload_size;
}

// The number of DELETE requests that passed the token check.
int FakeSeparation::released() const {
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->released;
}

}  // namespace testkit
