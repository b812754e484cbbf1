// The separation service's client.
#include "server/song_import_cloud.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/audio_convert.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/zip_archive.h"
#include "server/song_import_jobs.h"
#include "server/song_import_local.h"

namespace song_import {

namespace fs = std::filesystem;
namespace hc = platform::http_client;

namespace {

// For an all-blank text the first erase empties it, and find_last_not_of then gives npos, so npos
// + 1 wraps to 0 and the second erase does nothing.
std::string trim(std::string text) {
    const char* blanks = " \t\n\r\f\v";
    text.erase(0, text.find_first_not_of(blanks));
    text.erase(text.find_last_not_of(blanks) + 1);
    return text;
}

std::string seconds_text(double s) {
    // Whole numbers print without decimals, so 5.0 gives "5" and 2.5 gives "2.5".
    if (s == std::floor(s)) return std::to_string(static_cast<long long>(s));
    std::ostringstream out;
    out << s;
    return out.str();
}

void wait_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

hc::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

hc::Headers with(hc::Headers headers, const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
    return headers;
}

}  // namespace

std::string admin_token() {
    // The environment variable wins over the token file, but a value made only of blanks falls
    // through to the file.
    if (const char* value = std::getenv("QUENFOLD_CLOUD_TOKEN")) {
        std::string token = trim(value);
        if (!token.empty()) return token;
    }
    std::ifstream in(settings().cloud_token_file, std::ios::binary);
    // A missing or unreadable file gives "", which callers read as no admin token.
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return trim(text.str());
}

bool has_admin_token() {
    return !admin_token().empty();
}

// A non-blank user token wins; otherwise the admin token is used; with neither, CloudAuthError is
// thrown.
std::string _cloud_auth_token(const std::optional<std::string>& user_token) {
    if (user_token) {
        std::string token = trim(*user_token);
        if (!token.empty()) return token;
    }
    std::string admin = admin_token();
    if (admin.empty()) throw CloudAuthError();
    return admin;
}

nlohmann::json reply_json(const std::string& body, const std::string& what) {
    // nlohmann::json is parsed with exceptions turned off, so bad JSON comes back discarded and is
    // reported as FormatError naming the request in what.
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        throw platform::FormatError("respuesta inválida del servicio de separación (" + what + ")");
    }
    return value;
}

CreatedJob read_created_job(const std::string& body) {
    const nlohmann::json answer = reply_json(body, "POST /jobs");
    auto id = answer.find("job_id");
    CreatedJob created;
    // job_id may be a non-empty string or an integer; an integer is kept as its JSON text, so 42
    // becomes "42".
    if (id != answer.end() && id->is_string() && !id->get<std::string>().empty()) {
        created.cloud_id = id->get<std::string>();
    } else if (id != answer.end() && id->is_number_integer()) {
        created.cloud_id = id->dump();
    } else {
        throw platform::FormatError("respuesta inválida del servicio de separación (POST /jobs)");
    }
    auto token = answer.find("job_token");
    // job_token is optional and stays empty when absent; _run_cloud then keeps the account
    // headers.
    if (token != answer.end() && token->is_string()) created.job_token = token->get<std::string>();
    return created;
}

PollState read_poll_state(const std::string& body) {
    const nlohmann::json state = reply_json(body, "GET /jobs");
    PollState out;
    auto text = [&](const char* key) {
        auto it = state.find(key);
        // A missing or non-string key reads as "".
        return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.status = text("status");
    out.log_tail = text("log_tail");
    if (std::string step = text("step"); !step.empty()) out.step = step;
    auto error = state.find("error");
    if (error != state.end() && !error->is_null()) {
        // A non-null error that is not a string is kept as its JSON text.
        out.error = error->is_string() ? error->get<std::string>() : error->dump();
    }
    auto pct = state.find("progress_pct");
    // Clamped to 0-100 and truncated, so 57.9 gives 57 and 130 gives 100; NaN and infinity leave
    // progress_pct unset.
    if (pct != state.end() && pct->is_number()) {
        const double value = pct->get<double>();
        if (std::isfinite(value))
            out.progress_pct = static_cast<int>(std::clamp(value, 0.0, 100.0));
    }
    return out;
}

nlohmann::json cloud_account(const std::optional<std::string>& user_token) {
    hc::Request request;
    request.url = settings().cloud_url + "/me";
    request.headers = bearer(_cloud_auth_token(user_token));
    request.timeout_s = 20;
    auto [response, body] = hc::send_collect(request);
    // 401 becomes CloudAuthError; any other status from 400 up becomes CloudHttpError with the
    // status and URL.
    if (response.status == 401) throw CloudAuthError();
    if (response.status >= 400) {
        throw CloudHttpError(response.status, std::to_string(response.status) + " " +
                                                  response.reason + " for url: " + request.url);
    }
    return reply_json(body, "GET /me");
}

// ---- Upload body ---------------------------------------------------------------------------

std::string quote_multipart_name(const std::string& name) {
    // Percent-encodes quotes, CR and LF so the file name cannot close the quoted value or the
    // header line: a"b becomes "a%22b".
    std::string out;
    for (char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return "\"" + out + "\"";
}

_UploadBody::_UploadBody(const fs::path& path, const std::string& filename,
                         std::function<void(int)> on_progress, const std::string& boundary)
    : file_(path, std::ios::binary), on_progress_(std::move(on_progress)) {
    if (!file_) throw platform::IoError("no se pudo leer " + path.string());
    // The size is read once here; read() stops at it, and length_ (head + file + tail) is the
    // exact body length sent as its total.
    file_size_ = fs::file_size(path);
    head_ = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=" +
            quote_multipart_name(filename) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail_ = "\r\n--" + boundary + "--\r\n";
    length_ = head_.size() + file_size_ + tail_.size();
}

std::size_t _UploadBody::read(char* out, std::size_t n) {
    if (n == 0) n = 65536;
    // Serves head, then file, then tail, each call from one part only, so a call can return fewer
    // than n bytes well before the end.
    if (head_sent_ < head_.size()) {
        std::size_t k = std::min(n, head_.size() - head_sent_);
        head_.copy(out, k, head_sent_);
        head_sent_ += k;
        return k;
    }
    if (file_sent_ < file_size_) {
        std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, file_size_ - file_sent_));
        file_.read(out, static_cast<std::streamsize>(k));
        const auto got = static_cast<std::size_t>(file_.gcount());
        // Zero bytes before file_size_ is reached means the file shrank; throwing avoids a body
        // shorter than the announced length.
        if (got == 0) throw platform::IoError("el archivo se acortó durante la subida");
        file_sent_ += got;
        if (on_progress_) {
            // Percent of file bytes sent, e.g. 3 of 4 MB gives 75; max with 1 avoids division by
            // zero for an empty file.
            on_progress_(
                static_cast<int>(file_sent_ * 100 / std::max<std::uint64_t>(file_size_, 1)));
        }
        return got;
    }
    if (!tail_sent_) {
        // The whole tail at once; callers ask for far more than its few bytes.
        std::size_t k = std::min(n, tail_.size());
        tail_.copy(out, k);
        tail_.erase(0, k);
        if (tail_.empty()) {
            tail_sent_ = true;
            file_.close();
        }
        return k;
    }
    // Returning 0 after the tail marks the end of the body.
    return 0;
}

// ---- Requests with retries -----------------------------------------------------------------

CloudReply _cloud_request(const std::string& job_id, const CloudCall& call) {
    // Settings are copied once, so every attempt uses the same waits; waits {2, 5} give three
    // attempts, separated by 2 s and then 5 s.
    const Settings s = settings();
    const std::size_t attempts = s.retry_waits.size() + 1;
    for (std::size_t attempt = 1;; ++attempt) {
        // Each attempt asks the factory for a fresh body, because a partly sent _UploadBody cannot
        // rewind; the lambda below borrows upload, which lives until the attempt ends.
        std::unique_ptr<_UploadBody> upload;
        hc::Body body;
        hc::Request request;
        request.method = call.method;
        request.url = call.url;
        request.headers = call.headers;
        request.timeout_s = call.timeout_s;
        if (call.body_factory) {
            upload = call.body_factory();
            body.length = upload->length();
            body.read = [&upload](char* out, std::size_t n) { return upload->read(out, n); };
            request.body = &body;
        }
        CloudReply reply;
        bool body_started = false;
        std::string error;
        std::exception_ptr failure;
        try {
            reply.response =
                hc::send(request, [&](const hc::Response& head, const char* data, std::size_t n) {
                    if (head.status >= 400) {
                        // A retryable status stops the reply at once; other error bodies are kept
                        // only while less than 65536 bytes are held, for the error text.
                        if (_RETRY_STATUS.count(head.status)) return false;  // close it at once
                        if (reply.body.size() < 65536) reply.body.append(data, n);
                        return true;
                    }
                    // body_started is set only for statuses below 400, so the sink only ever sees
                    // successful replies.
                    body_started = true;
                    if (call.sink) return call.sink(head, data, n);
                    reply.body.append(data, n);
                    return true;
                });
        } catch (const hc::TransportError& e) {
            // Once the body has begun, a cut is the caller's broken transfer, not ours to redo.
            if (body_started || attempt == attempts) throw;
            error = e.what();
            failure = std::current_exception();
        }
        if (!failure) {
            const int status = reply.response.status;
            const std::string text =
                std::to_string(status) + " " + reply.response.reason + " for url: " + call.url;
            // Statuses outside the retry set are final: 400 and up throw CloudHttpError, anything
            // else is returned.
            if (!_RETRY_STATUS.count(status)) {
                if (status >= 400) throw CloudHttpError(status, text);
                return reply;
            }
            if (attempt == attempts) throw CloudHttpError(status, text);
            error = text;
        }
        // The failure of attempt 1 waits retry_waits[0]; the last attempt has already thrown, so
        // the index stays in range.
        const double wait = s.retry_waits[attempt - 1];
        platform::log_line(s.log, "[import] " + call.method + " " + call.url + " falló (" + error +
                                      "); reintento en " + seconds_text(wait) + "s");
        // During the wait the job shows no percentage and the detail "retrying".
        _update(job_id, [](ImportJob& job) {
            job.progress_pct = std::nullopt;
            job.detail = "retrying";
        });
        wait_seconds(wait);
    }
}

// ---- Cloud import --------------------------------------------------------------------------

bool safe_member_name(const std::string& name) {
    // Refuses any "..", even in "a..b.flac", as well as absolute names, drive-letter names such as
    // "C:x" and names with NUL; "vocals/a.flac" passes.
    if (name.empty() || name.find("..") != std::string::npos) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.size() > 1 && name[1] == ':') return false;  // a drive letter
    return name.find('\0') == std::string::npos;
}

void _run_cloud(const std::string& job_id, const std::string& song_dir, const fs::path& audio_path,
                const std::optional<std::string>& user_token) {
    // Runs upload, polling and download in that order, and reports each step to the job through
    // _update.
    const Settings s = settings();
    hc::Headers headers = bearer(_cloud_auth_token(user_token));
    const std::string name = audio_path.stem().string();
    _update(job_id, [](ImportJob& job) {
        job.status = "running";
        job.steps = CLOUD_STEPS;
        job.step_count = 4;
        job.step = "upload";
        job.step_index = 1;
        job.progress_pct = std::nullopt;
        job.detail = "preparing";
    });

    // A random temporary folder; the Cleanup destructor removes it on every exit, including
    // exceptions.
    const fs::path temp = fs::temp_directory_path() / ("quenfold-upload-" + random_hex_id());
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { remove_folder(folder); }
    } cleanup{temp};
    fs::create_directories(temp);
    fs::path to_send = temp / (name + ".flac");
    try {
        // If conversion fails, the original recording is sent instead, and the file name then
        // takes its extension, e.g. ".wav".
        platform::convert_to_flac16(audio_path, to_send);
    } catch (const std::exception&) {
        to_send = audio_path;  // the recording as uploaded
    }

    const std::string boundary = random_hex_id();
    CloudCall post;
    post.method = "POST";
    post.url = s.cloud_url + "/jobs";
    post.headers = with(headers, "Content-Type", "multipart/form-data; boundary=" + boundary);
    post.timeout_s = 600;
    // The factory is called once per attempt, so progress restarts at 0 on each retry; it borrows
    // to_send, name and boundary, which outlive _cloud_request.
    post.body_factory = [&]() {
        _update(job_id, [](ImportJob& job) {
            job.progress_pct = 0;
            job.detail = std::nullopt;
        });
        return std::make_unique<_UploadBody>(
            to_send, name + to_send.extension().string(),
            [&job_id](int pct) {
                _update(job_id, [pct](ImportJob& job) { job.progress_pct = pct; });
            },
            boundary);
    };
    CloudReply created;
    try {
        created = _cloud_request(job_id, post);
    } catch (const CloudHttpError& e) {
        // 401 is turned into CloudAuthError, so run_cloud_import_job reports its code.
        if (e.status == 401) throw CloudAuthError();
        throw;
    }
    const CreatedJob remote = read_created_job(created.body);
    const std::string cloud_id = remote.cloud_id;
    // A job token, when given, replaces the account token for polling, download and release.
    if (!remote.job_token.empty()) headers = bearer(remote.job_token);
    platform::log_line(s.log, "[import] separación en la nube: job " + cloud_id);
    _update(job_id, [](ImportJob& job) {
        job.step = "demucs";
        job.step_index = 2;
        job.progress_pct = std::nullopt;
        job.detail = "starting";
    });

    const auto started = std::chrono::steady_clock::now();
    while (true) {
        // The limit is checked before each wait, so the total time can pass poll_limit_s by one
        // interval plus one request.
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >
            s.poll_limit_s) {
            throw std::runtime_error("separación en la nube: sin terminar después de " +
                                     seconds_text(s.poll_limit_s) + " s");
        }
        wait_seconds(s.poll_interval_s);
        CloudCall poll;
        poll.url = s.cloud_url + "/jobs/" + cloud_id;
        poll.headers = headers;
        poll.timeout_s = 30;
        // Each poll goes through _cloud_request and gets its retries.
        const PollState state = read_poll_state(_cloud_request(job_id, poll).body);
        if (state.status == "error")
            throw std::runtime_error("separación en la nube: " + state.error);
        if (state.status == "done") break;
        const std::string step = state.step;
        const std::optional<int> pct = state.progress_pct;
        std::optional<std::string> detail;
        // Without a percentage, the detail is "starting" while queued and "preparing" otherwise.
        if (!pct) detail = state.status == "queued" ? "starting" : "preparing";
        int index = 2;
        // The 1-based position of the step in CLOUD_STEPS; an unknown or empty step keeps 2.
        for (std::size_t i = 0; i < CLOUD_STEPS.size(); ++i)
            if (CLOUD_STEPS[i] == step) index = static_cast<int>(i) + 1;
        const std::string tail = state.log_tail;
        _update(job_id, [&](ImportJob& job) {
            job.step = step;
            job.step_index = index;
            job.progress_pct = pct;
            job.detail = detail;
            job.log_tail = tail;
        });
    }
    try {
        // Any download failure is wrapped with cloud_id and headers, so the result can be fetched
        // again later without separating anew.
        _download_cloud_result(job_id, song_dir, cloud_id, headers);
    } catch (const std::exception& e) {
        throw CloudDownloadError(e.what(), cloud_id, headers);
    }
}

// ---- Download ------------------------------------------------------------------------------

namespace {

// A transfer that broke and may be tried again.
struct BrokenTransfer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // A missing file counts as 0, so the first attempt asks for the whole zip.
    return ec ? 0 : size;
}

std::uint64_t parse_count(const std::string& text) {
    // At most 19 digits, which always fit in 64 bits; a non-digit gives 0, which callers treat as
    // an unknown count.
    if (text.empty() || text.size() > 19) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> content_range_start(const std::string& content_range) {
    const std::string prefix = "bytes ";
    if (content_range.rfind(prefix, 0) != 0) return std::nullopt;
    std::size_t dash = content_range.find('-', prefix.size());
    if (dash == std::string::npos || dash == prefix.size()) return std::nullopt;
    std::string digits = content_range.substr(prefix.size(), dash - prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) {
        return std::nullopt;
    }
    return parse_count(digits);
}

namespace {

// One attempt at fetching the zip; throws BrokenTransfer for what is worth another attempt.
void fetch_zip(const std::string& job_id, const std::string& url, const hc::Headers& headers,
               const fs::path& zip) {
    // Bytes held from an earlier attempt; with 1000 held, the request asks "bytes=1000-".
    const std::uint64_t have = size_or_zero(zip);
    CloudCall get;
    get.url = url;
    get.headers =
        have > 0 ? with(headers, "Range", "bytes=" + std::to_string(have) + "-") : headers;
    get.timeout_s = 600;
    std::ofstream out;
    bool begun = false;
    std::uint64_t total = 0, written = 0, base = 0;
    // Runs on the first body chunk, or after the reply when the body is empty, and decides between
    // appending and truncating.
    auto begin = [&](const hc::Response& head) {
        begun = true;
        // Appending requires a 206 answer to a Range request; a 200 while bytes are held is the
        // whole file, so the file is truncated and writing starts over.
        const bool resume = head.status == 206 && have > 0;
        if (head.status == 206) {
            std::optional<std::uint64_t> start = content_range_start(head.header("content-range"));
            if (!resume || !start || *start != have) {
                // Appending would corrupt the zip: start again from nothing.
                std::error_code ec;
                fs::remove(zip, ec);
                throw BrokenTransfer("rango inesperado en la descarga: '" +
                                     head.header("content-range") + "' (se pidió desde " +
                                     std::to_string(have) + ")");
            }
        }
        base = resume ? have : 0;
        // With 1000 held and a Content-Length of 9000, total is 10000 and progress starts at 10%;
        // a missing length gives 0 and no percentage.
        total = base + parse_count(head.header("content-length"));
        out.open(zip,
                 resume ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
        if (!out) throw platform::IoError("no se pudo escribir " + zip.string());
        _update(job_id, [&](ImportJob& job) {
            job.progress_pct =
                total > 0 ? std::optional<int>(static_cast<int>(base * 100 / total)) : std::nullopt;
            job.detail = std::nullopt;
        });
    };
    // 101 is never a real percentage, so the first computed value is always reported.
    std::uint64_t last_pct = 101;
    get.sink = [&](const hc::Response& head, const char* data, std::size_t n) {
        if (!begun) begin(head);
        out.write(data, static_cast<std::streamsize>(n));
        if (!out) throw platform::IoError("no se pudo escribir " + zip.string());
        written += n;
        if (total > 0) {
            // An update goes out only when the whole-number percentage changes.
            const std::uint64_t pct = (base + written) * 100 / total;
            if (pct != last_pct) {
                last_pct = pct;
                _update(job_id,
                        [pct](ImportJob& job) { job.progress_pct = static_cast<int>(pct); });
            }
        }
        return true;
    };
    CloudReply reply;
    try {
        reply = _cloud_request(job_id, get);
    } catch (const hc::TransportError& e) {
        // Transport errors that _cloud_request lets through, including cuts after the body began,
        // become BrokenTransfer for the outer retry loop.
        throw BrokenTransfer(e.what());
    } catch (const CloudHttpError& e) {
        // 416 with bytes held means nothing remains past them.
        if (e.status == 416 && have > 0) {
            // The held bytes are all there is, yet the zip was not usable: fetch it afresh.
            std::error_code ec;
            fs::remove(zip, ec);
            throw BrokenTransfer(e.what());
        }
        throw;
    }
    // With an empty body the sink never ran, so begin still opens the file and truncates or
    // appends.
    if (!begun) begin(reply.response);
    out.close();
    // A short body keeps the partial zip, so the next attempt resumes from its size.
    if (total > 0 && base + written < total) {
        throw BrokenTransfer("descarga incompleta: " + std::to_string(base + written) + " de " +
                             std::to_string(total) + " bytes");
    }
}

// Every ".flac" member as a WAV below "Stems"; FormatError (zip removed) for a damaged zip.
void unpack_zip(const fs::path& zip, const fs::path& download, const fs::path& stems) {
    std::vector<platform::ZipEntry> entries;
    try {
        entries = platform::list_zip_entries(zip);
    } catch (const platform::FormatError& e) {
        std::error_code ec;
        fs::remove(zip, ec);
        throw BrokenTransfer(std::string("zip dañado: ") + e.what());
    }
    for (const platform::ZipEntry& entry : entries) {
        const std::string& name = entry.name;
        // Only members ending in ".flac", with that exact case, are used; other and unsafe names
        // are skipped without error.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".flac") != 0) continue;
        if (!safe_member_name(name)) continue;
        // The FLAC goes under download/x and the WAV under stems, both keeping the member's
        // relative path: "a/vocals.flac" becomes "Stems/a/vocals.wav".
        const fs::path flac = download / "x" / fs::path(name);
        fs::create_directories(flac.parent_path());
        std::string bytes;
        try {
            // The third argument, 1 << 31, is passed to read_zip_member as a byte count.
            bytes = platform::read_zip_member(zip, name, 1ull << 31);
        } catch (const platform::FormatError& e) {
            std::error_code ec;
            fs::remove(zip, ec);
            throw BrokenTransfer(std::string("zip dañado: ") + e.what());
        }
        {
            // This scope closes the stream before convert_to_wav reads the file.
            std::ofstream out(flac, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out) throw platform::IoError("no se pudo escribir " + flac.string());
        }
        bytes.clear();
        // Frees the member's bytes before conversion, so only one member is held in memory at a
        // time.
        bytes.shrink_to_fit();
        fs::path wav = stems / fs::path(name);
        wav.replace_extension(".wav");
        fs::create_directories(wav.parent_path());
        platform::convert_to_wav(flac, wav);
    }
}

}  // namespace

void _download_cloud_result(const std::string& job_id, const std::string& song_dir,
                            const std::string& cloud_id, const hc::Headers& headers) {
    const Settings s = settings();
    _update(job_id, [](ImportJob& job) {
        job.step = "download";
        job.step_index = 4;
        job.progress_pct = std::nullopt;
        job.detail = "preparing";
    });
    // The folder survives failed attempts so a partial zip can resume; it is removed only after
    // the stems are unpacked.
    const fs::path download = fs::path(song_dir) / ".download";
    fs::create_directories(download);
    const fs::path zip = download / "stems.zip";
    const std::string url = s.cloud_url + "/jobs/" + cloud_id + "/result";
    const std::size_t attempts = s.retry_waits.size() + 1;
    for (std::size_t attempt = 1;; ++attempt) {
        try {
            fetch_zip(job_id, url, headers, zip);
            _update(job_id, [](ImportJob& job) {
                job.progress_pct = std::nullopt;
                job.detail = "converting";
            });
            // A damaged zip is removed inside unpack_zip before BrokenTransfer, so the next
            // attempt downloads it whole.
            unpack_zip(zip, download, fs::path(song_dir) / "Stems");
            break;
        } catch (const BrokenTransfer& e) {
            // On the last attempt BrokenTransfer escapes; callers wrap it into CloudDownloadError.
            if (attempt == attempts) throw;
            const double wait = s.retry_waits[attempt - 1];
            platform::log_line(
                s.log, "[import] descarga cortada en " + std::to_string(size_or_zero(zip)) +
                           " bytes; reintento en " + seconds_text(wait) + "s (" + e.what() + ")");
            _update(job_id, [](ImportJob& job) {
                job.progress_pct = std::nullopt;
                job.detail = "retrying";
            });
            wait_seconds(wait);
        }
    }
    remove_folder(download);
    // missing_stems checks the song folder after unpacking; if it lists names, the import fails
    // with all of them in the message.
    const std::vector<std::string> missing = missing_stems(song_dir);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing)
            names += (names.empty() ? "" : ", ") + name;
        throw platform::FormatError("el resultado de la nube no trae " + names);
    }
    try {
        hc::Request release;
        release.method = "DELETE";
        release.url = s.cloud_url + "/jobs/" + cloud_id;
        release.headers = headers;
        release.timeout_s = 30;
        // The reply is ignored; only an exception could interrupt, and it is swallowed below.
        hc::send_collect(release);
    } catch (...) {
        // Releasing is a courtesy to the service; the stems are already here.
    }
    _update(job_id, [](ImportJob& job) { job.detail = std::nullopt; });
}

void _finish_cloud_import(const std::string& job_id, const std::string& song_dir) {
    // Without real drums, every drum_components folder under Stems is removed and the job is
    // marked drumsep_skipped.
    const bool drums = song_has_real_drums(song_dir);
    if (!drums) {
        const fs::path stems = fs::path(song_dir) / "Stems";
        for (const fs::path& folder :
             platform::search_all(stems, "**/drum_components", platform::EntryKind::Folders))
            remove_folder(folder);
    }
    _update(job_id, [drums](ImportJob& job) {
        if (!drums) job.drumsep_skipped = true;
        job.status = "done";
        job.step = std::nullopt;
    });
}

namespace {

void register_failed_download(const std::string& job_id, const std::string& song_dir,
                              const CloudDownloadError& e) {
    {
        // Keyed by song folder, so a later failure for the same song replaces the earlier entry.
        std::lock_guard<std::mutex> guard(_jobs_lock());
        _retryable_downloads()[song_dir] = PendingDownload{e.cloud_id, e.headers};
    }
    const std::string message = e.what();
    // The song folder is kept, unlike other failures, so a retry can download into it.
    _update(job_id, [&](ImportJob& job) {
        job.status = "error";
        job.step = "download";
        job.error = message;
        job.download_retryable = true;
    });
}

}  // namespace

void run_cloud_import_job(const std::string& job_id, const std::string& song_dir,
                          const fs::path& audio_path,
                          const std::optional<std::string>& user_token) {
    try {
        _run_cloud(job_id, song_dir, audio_path, user_token);
        _finish_cloud_import(job_id, song_dir);
    } catch (const CloudDownloadError& e) {
        register_failed_download(job_id, song_dir, e);
    } catch (const CloudAuthError& e) {
        // An auth failure removes the song and reports its code as both error and error_code.
        remove_folder(song_dir);
        const std::string code = e.code;
        _update(job_id, [&](ImportJob& job) {
            job.status = "error";
            job.error = code;
            job.error_code = code;
        });
    } catch (...) {
        // The message is taken before the folder is removed.
        const std::string message = platform::error_message(std::current_exception());
        remove_folder(song_dir);
        _update(job_id, [&](ImportJob& job) {
            job.status = "error";
            job.error = message;
        });
    }
}

void run_download_retry_job(const std::string& job_id, const std::string& song_dir) {
    // The entry is taken out under the lock, so of two retries for one song only one gets it and
    // the other reports an error.
    std::optional<PendingDownload> entry;
    {
        std::lock_guard<std::mutex> guard(_jobs_lock());
        auto it = _retryable_downloads().find(song_dir);
        if (it != _retryable_downloads().end()) {
            entry = it->second;
            _retryable_downloads().erase(it);
        }
    }
    if (!entry) {
        _update(job_id, [](ImportJob& job) {
            job.status = "error";
            job.error = "esa canción no tiene una descarga fallida para reintentar";
        });
        return;
    }
    _update(job_id, [](ImportJob& job) {
        job.status = "running";
        job.steps = CLOUD_STEPS;
        job.step_count = 4;
    });
    try {
        try {
            // A repeated failure registers the entry again, so the download can be retried once
            // more.
            _download_cloud_result(job_id, song_dir, entry->cloud_id, entry->headers);
        } catch (const std::exception& e) {
            throw CloudDownloadError(e.what(), entry->cloud_id, entry->headers);
        }
        _finish_cloud_import(job_id, song_dir);
    } catch (const CloudDownloadError& e) {
        register_failed_download(job_id, song_dir, e);
    }
}

bool is_download_retryable(const std::string& song_dir) {
    // Reads under the same lock that the retry and failure paths hold while changing the map.
    std::lock_guard<std::mutex> guard(_jobs_lock());
    return _retryable_downloads().count(song_dir) > 0;
}

}  // namespace song_import
