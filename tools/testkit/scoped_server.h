// Runs an HTTP server on 127.0.0.1 at an ephemeral port for the lifetime of one object, so
// every test gets its own server and never leaves one behind.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

namespace testkit {

class ScopedServer {
  public:
    explicit ScopedServer(std::unique_ptr<httplib::Server> server);
    ~ScopedServer();
    ScopedServer(const ScopedServer&) = delete;
    ScopedServer& operator=(const ScopedServer&) = delete;

    int port() const { return port_; }
    // A client for this server; its requests carry a loopback Host header.
    httplib::Client client() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace testkit
