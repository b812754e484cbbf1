// A program of the build run as a child process for a test: started from an argument vector
// (never a shell) in a working folder of the test's, its standard output and error captured to
// files there, killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ChildProcess {
  public:
    // Runs argv[0] with the rest as its arguments and the test's environment minus every
    // "QUENFOLD_" variable, plus env ("NAME=value" entries).
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& work_dir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status once the process ends (128 + signal when a signal ended it); nullopt if it
    // still runs after the time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends the signal and waits for the end.
    std::optional<int> stop(int signal);
    // The number printed right after mark on standard output, once it appears; 0 if the process
    // ended or the time-out passed first.
    int wait_number_after(const std::string& mark,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output() const;

  private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace testkit
