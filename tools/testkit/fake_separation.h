// A stand-in for the separation service on 127.0.0.1: GET "/me", POST "/jobs" (multipart, file
// part "audio"), GET "/jobs/{id}", GET "/jobs/{id}/result" (a zip of FLAC stems, with ranges),
// DELETE "/jobs/{id}". It separates either quickly (every stem and drum component a copy of the
// uploaded audio: tests of the client) or with the offline separation scripts (end to end), and
// injects faults on request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testkit {

struct SeparationFaults {
    int fail_posts = 0;  // the next POST "/jobs" answered fail_status, this many times
    int fail_status = 503;
    bool reject_all = false;    // every request answered 401
    std::uint64_t cut_at = 0;   // result downloads stop after this many bytes of the body...
    int cuts = 0;               // ...this many times (the connection is dropped)
    bool ignore_range = false;  // a Range request answered 200 with the whole zip
    bool wrong_range = false;   // a Range request answered 206 starting one byte early
    bool zip_slip = false;      // the zip also holds "../evil.flac" and "/tmp/evil.flac"
    bool corrupt_zip = false;   // the zip's bytes are garbage (a complete but useless answer)
    std::string job_error;      // the remote job ends "error" with this message
    int polls_before_done = 1;  // polls answered "running" before "done"
};

struct FakeSeparationOptions {
    std::string token = "user-token";  // the login the service knows ("/me" answers it)
    std::string email = "user@example.com";
    bool issue_job_token = true;  // POST "/jobs" answers a job token the job's requests need
    // Separate with experiments/demucs_stems.py and separate_kick.py in this folder (run by
    // python); empty: copies of the upload.
    std::filesystem::path scripts_dir;
    std::filesystem::path python = "/usr/bin/python3";
};

class FakeSeparation {
  public:
    explicit FakeSeparation(FakeSeparationOptions options = {});
    ~FakeSeparation();
    FakeSeparation(const FakeSeparation&) = delete;
    FakeSeparation& operator=(const FakeSeparation&) = delete;

    // Listens on 127.0.0.1 at port (0: any free one) in a thread of its own; answers the port.
    int start(int port = 0);
    // Serves in the calling thread until stop() (the command-line tool).
    void run(int port);
    void stop();
    std::string url() const;

    void set_faults(const SeparationFaults& faults);
    // One line per request: "METHOD path", plus " Range=<value>" when one was sent.
    std::vector<std::string> requests() const;
    // The Authorization header of every request, in order.
    std::vector<std::string> authorizations() const;
    // Bytes of the last upload's file part, and its file name.
    std::string last_upload_name() const;
    std::uint64_t last_upload_size() const;
    int released() const;  // DELETE requests answered

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace testkit
