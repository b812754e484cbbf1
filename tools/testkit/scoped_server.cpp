#include "tools/testkit/scoped_server.h"

#include <chrono>

#include <stdexcept>
#include "platform/http_listen.h"

namespace testkit {

namespace {
constexpr auto START_TIMEOUT = std::chrono::seconds(10);
constexpr int CLIENT_TIMEOUT_S = 10;
}  // namespace

ScopedServer::ScopedServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    port_ = platform::http::bind_listening(*server_, "127.0.0.1", 0);
    if (port_ <= 0) throw std::runtime_error("test server could not bind an ephemeral port");
    // Binding happens before the thread starts, so port_ is known and the socket already accepts
    // connections when the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    // Polls every 2 ms. If the server is still not running after START_TIMEOUT, the constructor
    // returns anyway and throws nothing.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

ScopedServer::~ScopedServer() {
    // stop() makes listen_after_bind return, so the join cannot wait forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

httplib::Client ScopedServer::client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(CLIENT_TIMEOUT_S);
    client.set_read_timeout(CLIENT_TIMEOUT_S);
    return client;
}

}  // namespace testkit
