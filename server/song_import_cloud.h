// The separation service's client: login token, account query, requests with retries, the
// streamed upload, following the remote job, the resumable download of the stems and the retry
// of a failed download. The token is a secret: it travels only in request headers, never in a
// console line, an error message or the job record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace song_import {

inline const std::set<int> _RETRY_STATUS = {429, 500, 502, 503, 504};
inline constexpr std::string_view USER_TOKEN_HEADER = "X-Tarvolen-User-Token";

struct CloudAuthError : std::runtime_error {
    CloudAuthError() : std::runtime_error("not_logged_in") {}
    std::string code = "not_logged_in";
};

struct CloudHttpError : std::runtime_error {
    CloudHttpError(int http_status, const std::string& text)
        : std::runtime_error(text), status(http_status) {}
    int status;
};

struct CloudDownloadError : std::runtime_error {
    CloudDownloadError(const std::string& message, std::string id,
                       platform::http_client::Headers in_use)
        : std::runtime_error(message), cloud_id(std::move(id)), headers(std::move(in_use)) {}
    std::string cloud_id;
    platform::http_client::Headers headers;
};

// The admin token: QUENFOLD_CLOUD_TOKEN trimmed, else the trimmed content of the settings'
// token file; empty when neither. Read at every use.
std::string admin_token();
bool has_admin_token();
// The user's token (trimmed) when not empty, else the admin token; CloudAuthError when neither.
std::string _cloud_auth_token(const std::optional<std::string>& user_token);

// GET "/me" (20 s, no retry): the account object. CloudAuthError on 401, CloudHttpError on any
// other status from 400 up, platform::http_client::TransportError when it cannot be reached,
// platform::FormatError when the answer is not a JSON object.
nlohmann::json cloud_account(const std::optional<std::string>& user_token);

// The multipart body of one file, streamed from disk with a known length: the part head (field
// "audio", the file name quoted with '"', CR and LF written as %22, %0D, %0A), the file, the
// closing boundary.
class _UploadBody {
  public:
    _UploadBody(const std::filesystem::path& path, const std::string& filename,
                std::function<void(int)> on_progress, const std::string& boundary);
    std::uint64_t length() const { return length_; }
    // Up to n bytes (65536 when n is 0): the rest of the head, then of the file, then the tail.
    std::size_t read(char* out, std::size_t n);

  private:
    std::string head_, tail_;
    std::ifstream file_;
    std::uint64_t file_size_ = 0, file_sent_ = 0, length_ = 0;
    std::size_t head_sent_ = 0;
    bool tail_sent_ = false;
    std::function<void(int)> on_progress_;
};

// The head's Content-Disposition file name, quoted so it cannot break out of the header.
std::string quote_multipart_name(const std::string& name);

struct CloudCall {
    std::string method = "GET";
    std::string url;
    platform::http_client::Headers headers;
    double timeout_s = 30;
    std::function<std::unique_ptr<_UploadBody>()> body_factory;
    // Streams the body of a successful answer; without it the body is collected.
    platform::http_client::BodySink sink;
};

struct CloudReply {
    platform::http_client::Response response;
    std::string body;
};

// One request with up to 1 + len(retry_waits) attempts: transient statuses, refused
// connections and time-outs before any body byte arrived are retried after the settings'
// waits; any other status from 400 up throws CloudHttpError at once.
CloudReply _cloud_request(const std::string& job_id, const CloudCall& call);

// The JSON object of a reply, or FormatError naming what was asked.
nlohmann::json reply_json(const std::string& body, const std::string& what);

// The answer to POST "/jobs": the service's job id (a text or a number) and its job token (empty
// when none). FormatError for anything else.
struct CreatedJob {
    std::string cloud_id;
    std::string job_token;
};
CreatedJob read_created_job(const std::string& body);

// The answer to a poll of the remote job. Missing or mistyped fields read as absent; the step
// defaults to "demucs"; a percentage is clamped to 0..100. FormatError when not a JSON object.
struct PollState {
    std::string status;
    std::string error;
    std::string step = "demucs";
    std::optional<int> progress_pct;
    std::string log_tail;
};
PollState read_poll_state(const std::string& body);

// The first byte of a "Content-Range: bytes A-B/N" value; none for any other shape.
std::optional<std::uint64_t> content_range_start(const std::string& value);

void _run_cloud(const std::string& job_id, const std::string& song_dir,
                const std::filesystem::path& audio_path,
                const std::optional<std::string>& user_token);
void _download_cloud_result(const std::string& job_id, const std::string& song_dir,
                            const std::string& cloud_id,
                            const platform::http_client::Headers& headers);
void _finish_cloud_import(const std::string& job_id, const std::string& song_dir);

// The cloud branch of the import job's body.
void run_cloud_import_job(const std::string& job_id, const std::string& song_dir,
                          const std::filesystem::path& audio_path,
                          const std::optional<std::string>& user_token);
void run_download_retry_job(const std::string& job_id, const std::string& song_dir);
bool is_download_retryable(const std::string& song_dir);

// Zip member names that may be unpacked: no "..", not absolute.
bool safe_member_name(const std::string& name);

}  // namespace song_import
