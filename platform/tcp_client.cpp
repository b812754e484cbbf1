/*
 * Client TCP connections over POSIX sockets, one owned descriptor per Connection, with -1 meaning
 * closed. open resolves the host and tries each address with a non-blocking connect. The socket
 * stays non-blocking, so send_all and receive retry on EINTR and, on EAGAIN, wait in wait_ready
 * under a deadline computed once per call. System failures become TcpError with the strerror text,
 * expired deadlines TcpTimeout.
 */
#include "platform/tcp_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace platform::tcp {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) {
    return std::strerror(error);
}

// A non-finite, zero or negative time-out becomes zero, so the deadline is now and any needed wait
// throws TcpTimeout at once.
Clock::time_point deadline_after(double timeout_s) {
    const double bounded = std::isfinite(timeout_s) && timeout_s > 0.0 ? timeout_s : 0.0;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

// Waits until fd is ready for `events` or the deadline passes (TcpTimeout).
void wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // With under a millisecond left, left is 0 but the deadline has not passed, so poll still
        // runs for the minimum 1 ms below instead of spinning.
        if (left.count() <= 0 && Clock::now() >= deadline) throw TcpTimeout("timed out");
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1)));
        if (n > 0) return;
        // poll may return before the deadline; the loop re-checks the clock and polls again with
        // the remaining time.
        if (n == 0) {
            if (Clock::now() >= deadline) throw TcpTimeout("timed out");
            continue;
        }
        // An interrupted poll retries with the time left recomputed.
        if (errno != EINTR) throw TcpError(system_text(errno));
    }
}

}  // namespace

Connection::~Connection() {
    close();
}

// The moved-from object is set to -1 so only one of the two closes the descriptor.
Connection::Connection(Connection&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Calling close again is harmless: fd_ is already -1.
void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Connection Connection::open(const std::string& host, int port, double timeout_s) {
    if (port <= 0 || port > 65535) throw TcpError("invalid port " + std::to_string(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw TcpError(std::string("cannot resolve ") + host + ": " + gai_strerror(rc));
    // One deadline covers every address, and a time-out on one address ends open at once instead
    // of trying the next.
    const auto deadline = deadline_after(timeout_s);
    // The error reported if no address works is the last one met; an empty result list leaves "no
    // address".
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = system_text(errno);
            continue;
        }
        // Owning the descriptor here closes it on every continue and on the rethrow below.
        Connection candidate(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // A non-blocking connect reports EINPROGRESS; once the socket is writable SO_ERROR holds
        // the outcome.
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = system_text(errno);
                continue;
            }
            try {
                wait_ready(fd, POLLOUT, deadline);
            } catch (const TcpTimeout&) {
                ::freeaddrinfo(found);
                throw;
            }
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) {
                last = system_text(error);
                continue;
            }
        }
        // Disables Nagle's delay so short protocol lines go out without waiting to be batched.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::freeaddrinfo(found);
        return candidate;
    }
    ::freeaddrinfo(found);
    throw TcpError(last);
}

void Connection::send_all(std::string_view data, double timeout_s) {
    if (fd_ < 0) throw TcpError("connection is closed");
    const auto deadline = deadline_after(timeout_s);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_ready(fd_, POLLOUT, deadline);
            continue;
        }
        throw TcpError(system_text(errno));
    }
}

std::string Connection::receive(std::size_t max_bytes, double timeout_s) {
    if (fd_ < 0) throw TcpError("connection is closed");
    const auto deadline = deadline_after(timeout_s);
    std::string out(max_bytes, '\0');
    for (;;) {
        // Returns whatever the first successful recv gives, possibly fewer than max_bytes; zero
        // bytes means the peer closed.
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_ready(fd_, POLLIN, deadline);
            continue;
        }
        throw TcpError(system_text(errno));
    }
}

}  // namespace platform::tcp
