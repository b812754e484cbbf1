// quenfold-fake-reaper: a stand-in for REAPER with its bridge script, for working on the backend
// without REAPER. Start it, then start the backend with QUENFOLD_REAPER_PORT and
// QUENFOLD_REAPER_POLL_PORT set to the same ports.
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "tools/testkit/fake_reaper.h"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void request_stop(int) {
    stop_requested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Stand-in for REAPER and its bridge script (line protocol on two ports)"};
    testkit::FakeReaperOptions options;
    options.port = 58715;
    options.poll_port = 58716;
    std::string projects_dir;
    cli.add_option("--port", options.port, "command port")->capture_default_str();
    cli.add_option("--poll-port", options.poll_port, "GETPOS port")->capture_default_str();
    cli.add_option("--projects-dir", projects_dir,
                   "folder where Save As puts new projects (default: the temporary folder)");
    CLI11_PARSE(cli, argc, argv);
    options.projects_dir = projects_dir;
    try {
        testkit::FakeReaper reaper(options);
        std::cout << "[fake-reaper] listening on 127.0.0.1:" << reaper.port() << " (commands) and "
                  << reaper.poll_port() << " (GETPOS)" << std::endl;
        std::signal(SIGINT, request_stop);
        std::signal(SIGTERM, request_stop);
        while (stop_requested == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& e) {
        std::cerr << "quenfold-fake-reaper: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
