/*
 * Runs a program by fork and execve from a prepared argument vector and environment, with its
 * standard output and error on a pseudo-terminal or a pipe, and reads that output until it closes.
 * run_child builds every string and pointer array before forking, so the child itself only moves
 * descriptors and calls execve. A close-on-exec error pipe tells the parent whether execve
 * succeeded. pump then enforces the time limit on the child's process group, and wait_for reaps
 * the child and turns its status into an exit code. Fd owns each descriptor, so an early throw
 * closes whatever was already opened.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor, -1 when empty; a move hands the descriptor over and empties the
// source, so it is closed exactly once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            // reset closes the descriptor held now before taking the other's.
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Names in unset_env or set_env are removed from the inherited environment, and set_env is
// appended, so set_env replaces an inherited value; an entry without '=' is compared by its whole
// text.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::set<std::string> dropped(options.unset_env.begin(), options.unset_env.end());
    for (const auto& [name, value] : options.set_env)
        dropped.insert(name);
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        std::string name(text.substr(0, eq));
        if (!dropped.count(name)) env.emplace_back(text);
    }
    for (const auto& [name, value] : options.set_env)
        env.push_back(name + "=" + value);
    return env;
}

// The pointers aim into the buffers of texts, so texts must outlive the result and stay unchanged;
// the trailing null marks the end of the array for execve.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// The output side: the parent's end to read and the child's end to write.
struct OutputEnds {
    Fd parent;
    Fd child;
};

// The parent keeps the master side and the child gets the slave, opened by name; neither becomes a
// controlling terminal here, which exec_child arranges after setsid.
OutputEnds open_terminal() {
    OutputEnds ends;
    ends.parent.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (ends.parent.get() < 0) throw_errno("posix_openpt");
    if (::grantpt(ends.parent.get()) != 0 || ::unlockpt(ends.parent.get()) != 0) {
        throw_errno("grantpt/unlockpt");
    }
    std::array<char, 128> name{};
    if (::ptsname_r(ends.parent.get(), name.data(), name.size()) != 0) throw_errno("ptsname_r");
    ends.child.reset(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (ends.child.get() < 0) throw_errno("open terminal");
    termios attributes{};
    if (::tcgetattr(ends.child.get(), &attributes) != 0) throw_errno("tcgetattr");
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // line feeds arrive as written
    if (::tcsetattr(ends.child.get(), TCSANOW, &attributes) != 0) throw_errno("tcsetattr");
    return ends;
}

OutputEnds open_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
    OutputEnds ends;
    ends.parent.reset(fds[0]);
    ends.child.reset(fds[1]);
    return ends;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp,
                             const char* cwd, int out_fd, int null_fd, int error_fd,
                             bool terminal) {
    // Sends errno as raw bytes on the error pipe, which the parent reads as a failed start, and
    // exits with 127.
    auto fail = [error_fd]() {
        int code = errno;
        ssize_t ignored = ::write(error_fd, &code, sizeof code);
        (void)ignored;
        ::_exit(127);
    };
    ::setsid();
    if (terminal) ::ioctl(out_fd, TIOCSCTTY, 0);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) fail();
    if (cwd && ::chdir(cwd) != 0) fail();
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of ours besides 0, 1 and 2
    // An ignored SIGPIPE would carry over through execve, so the child gets the default action
    // back.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &restore, nullptr);
    ::execve(program, argv, envp);
    fail();
    ::_exit(127);
}

// Retries waitpid after signals; a child ended by SIGKILL gives -9, exit(3) gives 3, and a failed
// wait gives -1.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Milliseconds left for poll: 0 once the time has passed, capped at 2^30 so the int cannot
// overflow.
int millis_until(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Reads until the output closes; ends the process group when the time limit passes. Answers
// whether it had to.
bool pump(int fd, pid_t pid, const ChildOptions& options,
          const std::function<void(std::string_view)>& on_output) {
    const bool limited = options.time_limit.count() > 0;
    Clock::time_point next = Clock::now() + options.time_limit;
    // With time_limit 5000 ms and kill_grace 2000 ms, poll times out at 5 s and sends SIGTERM, 2 s
    // later sends SIGKILL, and after one more quiet second gives up and returns true.
    int stage = 0;  // 0 running, 1 asked to end, 2 killed
    std::array<char, 4096> buffer{};
    while (true) {
        pollfd item{fd, POLLIN, 0};
        int ready = ::poll(&item, 1, limited ? millis_until(next) : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return stage > 0;
        }
        if (ready == 0) {
            if (stage == 0) {
                ::killpg(pid, SIGTERM);
                next = Clock::now() + options.kill_grace;
            } else if (stage == 1) {
                ::killpg(pid, SIGKILL);
                next = Clock::now() + std::chrono::seconds(1);
            } else {
                return true;  // something outside the group still holds the output open
            }
            ++stage;
            continue;
        }
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Zero means every writer has closed; any other error also ends reading, answering whether
        // a signal was already sent.
        if (n <= 0) return stage > 0;  // a terminal reports EIO once the child side is closed
        on_output(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

// Opens a terminal pair and lets both Fds close it at once; any failure along the way counts as
// unavailable.
bool terminals_available() {
    try {
        open_terminal();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

ChildResult run_child(const ChildOptions& options,
                      const std::function<void(std::string_view)>& on_output) {
    if (options.argv.empty()) throw ChildStartError("no program to run", EINVAL);
    // A copy, because execve needs mutable char pointers into strings this function owns.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const bool terminal = options.output == ChildOutput::Terminal;

    // The output ends, the null device and the error pipe are all opened before fork, so the child
    // only has to dup2 them.
    OutputEnds ends = terminal ? open_terminal() : open_pipe();
    Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd.get() < 0) throw_errno("open /dev/null");
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) throw_errno("pipe2");
    Fd error_read(error_pipe[0]);
    Fd error_write(error_pipe[1]);

    pid_t pid = ::fork();
    if (pid < 0) throw_errno("fork");
    if (pid == 0) {
        exec_child(argv[0], argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                   ends.child.get(), null_fd.get(), error_write.get(), terminal);
    }
    // Our copy of the child's side closes at once, so its end shows as the end of output.
    ends.child.reset();
    // After this the child's copy is the only write end, and execve closes it, so the read below
    // gets 0 bytes on success and a whole int on failure.
    error_write.reset();
    null_fd.reset();

    int start_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(error_read.get(), &start_errno, sizeof start_errno);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof start_errno)) {
        // Reaps the failed child before throwing, so no zombie is left.
        wait_for(pid);
        throw ChildStartError(std::strerror(start_errno), start_errno);
    }

    ChildResult result;
    try {
        result.timed_out = pump(ends.parent.get(), pid, options, on_output);
    } catch (...) {
        ::killpg(pid, SIGKILL);
        ends.parent.reset();
        wait_for(pid);
        throw;
    }
    ends.parent.reset();
    if (result.timed_out) ::killpg(pid, SIGKILL);  // whatever of the group is left
    result.exit_code = wait_for(pid);
    return result;
}

}  // namespace platform
