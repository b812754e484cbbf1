// TCP client connections with time-outs, for line protocols spoken over loopback.
//
// Every operation takes its own time-out. Failures throw TcpError carrying the system's
// description; a time-out throws TcpTimeout, a kind of TcpError, so callers can tell "no answer
// yet" (the peer may still act on what was sent) from "the connection is gone".
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::tcp {

struct TcpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TcpTimeout : TcpError {
    using TcpError::TcpError;
};

// One open client connection; closed when destroyed. Movable, not copyable.
class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects to host:port (a numeric address or a name), waiting at most timeout_s seconds.
    static Connection open(const std::string& host, int port, double timeout_s);

    bool is_open() const { return fd_ >= 0; }
    void close();

    // Sends every byte, each wait for the socket limited to timeout_s.
    void send_all(std::string_view data, double timeout_s);

    // Receives at most max_bytes, waiting at most timeout_s for the first byte. An empty result
    // means the peer closed the connection.
    std::string receive(std::size_t max_bytes, double timeout_s);

  private:
    explicit Connection(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace platform::tcp
