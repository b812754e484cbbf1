// Child processes: a real child on a pseudo-terminal and on a pipe, its environment, a program
// that does not exist, and the time limit that ends the whole process group.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

// Every test runs this interpreter by its absolute path, so the tests need python3 installed
// there; each script prints the facts its test checks.
const char* PYTHON = "/usr/bin/python3";

// Runs the child to the end, appending each output piece in the order the callback receives it,
// and copies the result out only when a pointer is given. A start failure reaches the caller as a
// thrown ChildStartError.
std::string run_collect(platform::ChildOptions options, platform::ChildResult* result = nullptr) {
    std::string out;
    platform::ChildResult r =
        platform::run_child(options, [&](std::string_view piece) { out.append(piece); });
    if (result) *result = r;
    return out;
}

TEST(ChildProcess, TerminalShowsTheChildATerminalAndKeepsLineFeedsAsWritten) {
    platform::ChildOptions options;
    options.argv = {PYTHON, "-c",
                    "import sys; print(sys.stdout.isatty(), sys.stderr.isatty(), "
                    "sys.stdin.isatty()); sys.stderr.write('e\\n'); sys.exit(3)"};
    // With options.output left at its default, stdout and stderr both report a terminal and stdin
    // does not, and the stderr write arrives in the same collected text after the printed line.
    platform::ChildResult result;
    const std::string out = run_collect(options, &result);
    EXPECT_EQ(out, "True True False\ne\n");  // no "\r\n": output post-processing is off
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_FALSE(result.timed_out);
}

TEST(ChildProcess, PipeJoinsErrorToOutput) {
    platform::ChildOptions options;
    options.output = platform::ChildOutput::Pipe;
    options.argv = {PYTHON, "-c",
                    "import sys; print(sys.stdout.isatty(), flush=True); "
                    "sys.stderr.write('e\\n')"};
    // In pipe mode print needs flush=True, so "False" reaches the pipe before the stderr write
    // does and the two arrive in that order.
    EXPECT_EQ(run_collect(options), "False\ne\n");
}

TEST(ChildProcess, EnvironmentLosesUnsetNamesAndGainsSetOnesAndCwdApplies) {
    ::setenv("QUENFOLD_CHILD_SECRET", "s3cret", 1);
    ::setenv("QUENFOLD_CHILD_KEPT", "kept", 1);
    platform::ChildOptions options;
    options.argv = {PYTHON, "-c",
                    "import os; print(os.environ.get('QUENFOLD_CHILD_SECRET'), "
                    "os.environ.get('QUENFOLD_CHILD_KEPT'), os.environ.get('PYTHONUNBUFFERED'), "
                    "os.getcwd())"};
    // unset_env removes a name this process set, set_env adds a new one, and QUENFOLD_CHILD_KEPT,
    // left alone, passes through unchanged; the script prints None for the removed name.
    options.unset_env = {"QUENFOLD_CHILD_SECRET"};
    options.set_env = {{"PYTHONUNBUFFERED", "1"}};
    options.cwd = "/tmp";
    EXPECT_EQ(run_collect(options), "None kept 1 /tmp\n");
    ::unsetenv("QUENFOLD_CHILD_SECRET");
    ::unsetenv("QUENFOLD_CHILD_KEPT");
}

TEST(ChildProcess, ChildInheritsNoDescriptorOfOurs) {
    platform::ChildOptions options;
    options.argv = {PYTHON, "-c",
                    "import os; print(sorted(int(f) for f in os.listdir('/proc/self/fd')))"};
    // 0, 1, 2 and the one listdir itself opens.
    const std::string out = run_collect(options);
    // rfind at position 0 only checks that the output begins with this list. Any number after 3
    // would be a descriptor carried over from the test process.
    EXPECT_EQ(out.rfind("[0, 1, 2, 3]", 0), 0u) << out;
}

TEST(ChildProcess, MissingProgramIsAStartError) {
    platform::ChildOptions options;
    options.argv = {"/nonexistent/python", "-u", "x.py"};
    try {
        run_collect(options);
        FAIL() << "started";
    } catch (const platform::ChildStartError& e) {
        // The exception keeps the errno of the failed start, and ENOENT is the value for a path
        // that does not exist.
        EXPECT_EQ(e.errno_value, ENOENT);
    }
}

TEST(ChildProcess, TimeLimitEndsTheWholeProcessGroup) {
    // The child starts a grandchild that would outlive it; both must go.
    const std::string marker = "/tmp/quenfold_child_group_" + std::to_string(::getpid());
    platform::ChildOptions options;
    options.argv = {PYTHON, "-c",
                    "import subprocess, sys, time\n"
                    "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(30)'])\n"
                    "open('" +
                        marker +
                        "', 'w').write(str(p.pid))\n"
                        "print('started', flush=True)\n"
                        "time.sleep(30)\n"};
    // After 800 ms the child is signalled, with 300 ms of grace; the expected exit code of
    // -SIGTERM shows that SIGTERM alone ended it.
    options.time_limit = std::chrono::milliseconds(800);
    options.kill_grace = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    platform::ChildResult result;
    const std::string out = run_collect(options, &result);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -SIGTERM);
    EXPECT_NE(out.find("started"), std::string::npos);
    // Both sleeps last 30 s, so finishing in under 10 s shows that the time limit, not the
    // scripts, ended the run.
    EXPECT_LT(took, 10.0);
    FILE* f = std::fopen(marker.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int grandchild = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &grandchild), 1);
    std::fclose(f);
    std::remove(marker.c_str());
    // The grandchild got the signal too (it may linger briefly as a zombie of init).
    bool gone = false;
    // Polls up to 50 times at 100 ms, about 5 s in all, until the grandchild's /proc entry is gone
    // or shows state Z.
    for (int i = 0; i < 50 && !gone; ++i) {
        std::string status = "/proc/" + std::to_string(grandchild) + "/stat";
        FILE* s = std::fopen(status.c_str(), "r");
        if (!s) {
            gone = true;
            break;
        }
        char state = 0;
        int ignored_pid = 0;
        char name[256];
        // A stat line begins with the pid, the name in parentheses and a one-letter state, so the
        // third field read is the state.
        if (std::fscanf(s, "%d %255s %c", &ignored_pid, name, &state) == 3 && state == 'Z') {
            gone = true;
        }
        std::fclose(s);
        if (!gone) ::usleep(100000);
    }
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

}  // namespace
