// Child processes started from an argument vector (never through a shell), their output read
// as it comes from a pseudo-terminal or a pipe, and ended with their whole process group when
// they run past a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class ChildOutput {
    Terminal,  // standard output and error on a pseudo-terminal (output post-processing off)
    Pipe,      // standard output and error joined on one pipe
};

struct ChildOptions {
    std::vector<std::string> argv;             // argv[0] is the program's path
    std::optional<std::filesystem::path> cwd;  // none: the caller's working folder
    // The child's environment is the caller's without these names, plus set_env.
    std::vector<std::string> unset_env;
    std::vector<std::pair<std::string, std::string>> set_env;
    ChildOutput output = ChildOutput::Terminal;
    // Past this the child's process group gets SIGTERM, then SIGKILL after kill_grace; zero: none.
    std::chrono::milliseconds time_limit{0};
    std::chrono::milliseconds kill_grace{2000};
};

struct ChildResult {
    int exit_code = 0;  // the exit status, or minus the signal that ended the child
    bool timed_out = false;
};

// The program could not be started (missing, not executable, bad working folder).
struct ChildStartError : std::runtime_error {
    ChildStartError(const std::string& message, int error_number)
        : std::runtime_error(message), errno_value(error_number) {}
    int errno_value;
};

// Runs the child to its end. on_output receives the raw bytes as they are read, in pieces of at
// most 4096 bytes. The child runs in a session (and process group) of its own, with standard
// input from the null device and no descriptor of ours besides its output. Throws
// ChildStartError when the program cannot be started; std::system_error when the terminal or
// pipe cannot be made.
ChildResult run_child(const ChildOptions& options,
                      const std::function<void(std::string_view)>& on_output);

// Whether pseudo-terminals can be opened here.
bool terminals_available();

}  // namespace platform
