/*
 * Runs a program in a forked child whose standard output and error are redirected to out.txt and
 * err.txt in the working folder. The constructor builds argv and envp before forking, so the child
 * only has to change folder, redirect and exec. wait_exit polls waitpid without blocking and
 * caches the decoded status in status_; stop, wait_number_after and the destructor all use that
 * cache to tell whether the child has already been reaped. output() and wait_number_after only
 * reread the files, so they can be called at any time.
 */
#include "tools/testkit/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace testkit {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137.
int decode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv_in,
                           const std::vector<std::string>& env, const fs::path& work_dir)
    : out_(work_dir / "out.txt"), err_(work_dir / "err.txt") {
    std::vector<std::string> argv_text = argv_in;
    std::vector<std::string> env_text;
    // Inherited variables come first and the caller's entries are appended after them, so a
    // "QUENFOLD_" setting reaches the child only through env.
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind("QUENFOLD_", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    // The char pointers point into argv_text and env_text, which are not resized after this point,
    // so the pointers stay valid through execve.
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    for (std::string& e : env_text)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // Emptied here, not only in the child, so that nothing an earlier process wrote to them is
    // read as this one's output.
    std::ofstream(out_, std::ios::trunc).flush();
    std::ofstream(err_, std::ios::trunc).flush();
    std::fflush(nullptr);  // else the child would write out this process's buffered output too
    pid_ = ::fork();
    if (pid_ == 0) {
        // Exit code 126 means the folder or the redirects failed; 127 means execve itself failed.
        if (::chdir(work_dir.c_str()) != 0) ::_exit(126);
        FILE* out = std::freopen(out_.c_str(), "w", stdout);
        FILE* err = std::freopen(err_.c_str(), "w", stderr);
        if (!out || !err) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // The child is killed and reaped only if no exit was ever seen; this keeps a finished child
    // from being waited for twice.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The loop polls every 5 ms, and status_ is set at most once. A zero timeout checks one time and
// returns.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = decode(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return status_;
}

std::optional<int> ChildProcess::stop(int signal) {
    if (!status_ && pid_ > 0) ::kill(pid_, signal);
    // The signal is sent only to a child not yet reaped, then the default 20 s wait follows.
    return wait_exit();
}

int ChildProcess::wait_number_after(const std::string& mark, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole file is reread on every pass, so the first occurrence of mark is found even if
        // it was written long ago. atoi gives 0 when no digits follow the mark.
        const std::string text = read_text(out_);
        if (std::size_t at = text.find(mark); at != std::string::npos) {
            return std::atoi(text.c_str() + at + mark.size());
        }
        if (wait_exit(std::chrono::milliseconds(0))) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

std::string ChildProcess::output() const {
    return read_text(out_) + read_text(err_);
}

}  // namespace testkit
