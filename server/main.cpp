// quenfold-backend: the local HTTP backend started by the desktop application's shell.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "platform/http_listen.h"
#include "server/app.h"

namespace {
namespace fs = std::filesystem;

// Filled by CLI11 in main; the port stays app::DEFAULT_PORT when --port is not given.
struct CommandLine {
    int port = app::DEFAULT_PORT;
    std::string data_dir;
    std::string frontend_dir;
};

// A whole number 0-65535 (0 lets the system pick a free port).
CLI::Validator port_number() {
    // An empty string accepts the text and any other string is the error shown. from_chars must
    // consume the whole text, so "80x" is refused; "-1" parses but is below 0, "70000" is above
    // 65535, and out-of-range digits set an error code.
    return CLI::Validator(
        [](const std::string& text) -> std::string {
            int value = -1;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
                value > 65535) {
                return "port must be an integer from 0 to 65535, got '" + text + "'";
            }
            return {};
        },
        "PORT");
}

// Stops the server on SIGINT or SIGTERM so the process ends cleanly.
void stop_on_signal(httplib::Server& server, sigset_t signals) {
    // The waiter takes the signals with sigwait; because serve blocked them before any thread
    // started, no thread gets them asynchronously, and the one received stops the server so
    // listen_after_bind returns.
    std::thread([&server, signals] {
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    }).detach();
}

int serve(const CommandLine& line) {
    if (!line.frontend_dir.empty() && !fs::is_directory(line.frontend_dir)) {
        std::cerr << "error: frontend directory not found: " << line.frontend_dir << "\n";
        return 1;
    }
    // With the "C" numeric locale, locale-aware number formatting and parsing always use '.' as
    // the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    app::apply_entry_environment(line.data_dir);
    fs::create_directories(line.data_dir);

    app::AppConfig config;
    config.library_root = app::resolve_library_root(app::executable_dir());
    config.frontend_dir = line.frontend_dir;
#ifdef QUENFOLD_WEB_DIR
    config.own_page_dir = QUENFOLD_WEB_DIR;
#endif
    config.with_health = true;
    config.origins = app::origins_from_environment();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the creating thread's mask, so blocking here keeps every server thread from
    // taking SIGINT or SIGTERM, leaving them to the sigwait thread.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any worker thread exists

    std::unique_ptr<httplib::Server> server = app::build_server(config);
    int port = line.port;
    // errno is cleared so the value read after a failed bind comes from this attempt; if nothing
    // set it, the message falls back to "address already in use".
    errno = 0;
    // The answered port is the one printed below, so with --port 0 the log shows the port the
    // system chose.
    port = platform::http::bind_listening(*server, app::LISTEN_HOST, port);
    if (port <= 0) {
        int error = errno;
        std::cerr << "error: cannot listen on " << app::LISTEN_HOST << ":" << line.port << ": "
                  << (error == EADDRINUSE || error == 0 ? "address already in use"
                                                        : std::strerror(error))
                  << "\n";
        return 1;
    }
    std::cout << "[server] " << app::SERVICE_TITLE << " listening on http://" << app::LISTEN_HOST
              << ":" << port << " (library " << config.library_root.string() << ")" << std::endl;
    stop_on_signal(*server, signals);
    return server->listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{std::string(app::SERVICE_TITLE)};
    // On a parse error CLI11 shows the help text rather than only the error line.
    cli.failure_message(CLI::FailureMessage::help);
    CommandLine line;
    cli.add_option("--port", line.port, "TCP port on 127.0.0.1")->check(port_number());
    cli.add_option("--data-dir", line.data_dir, "Root folder of the user's data")->required();
    cli.add_option("--frontend-dir", line.frontend_dir, "Folder with the built page to serve");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return cli.exit(e);
    }
    // Any exception from setup, such as create_directories failing on the data folder, is printed
    // and gives exit status 1.
    try {
        return serve(line);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
