// Binding a server's listening socket and serving its connections. The HTTP library listens with
// a backlog of 5, which a burst of parallel requests (a page loading several files, a fan of
// refits) overflows: the kernel then drops connections. Binding through here widens the backlog
// to the system maximum.
//
// The library gives every connection a worker for as long as it stays open, idle or not, so a
// fixed pool is starved by a few hundred silent or slow sockets. Connections are served instead
// by a pool that grows with the open connections (up to CONNECTION_THREADS_MAX) and shrinks back
// once they close, and an idle or stalled connection is dropped after a short wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace platform::http {

// Most connections served at once; past this, new connections wait for a free thread.
inline constexpr std::size_t CONNECTION_THREADS_MAX = 1024;
// How long a kept-alive connection may sit idle between requests before it is closed.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{2};
// Requests one kept-alive connection may carry before it is closed.
inline constexpr std::size_t KEEP_ALIVE_MAX_REQUESTS = 100;
// Longest wait for the next piece of a request (header line or body bytes) or for the client to
// take the next piece of an answer.
inline constexpr std::chrono::seconds READ_STALL_MAX{2};
inline constexpr std::chrono::seconds WRITE_STALL_MAX{5};
// Threads beyond the warm ones end after this long without a connection to serve.
inline constexpr std::chrono::seconds SPARE_THREAD_LINGER{10};

// Installs the listening socket's options: plain address reuse (a second server on a port in
// use must still fail to bind), and a note of the socket so bind_listening can widen its backlog.
void use_listen_socket_options(httplib::Server& server);

// Serves connections with a pool of warm_threads threads that grows to CONNECTION_THREADS_MAX,
// and sets the idle, stall and keep-alive limits above.
void use_connection_limits(httplib::Server& server, std::size_t warm_threads);

// Binds host:port (port 0 picks a free port) and widens the backlog. Answers the bound port, or
// -1 when the bind failed (errno tells why).
int bind_listening(httplib::Server& server, const std::string& host, int port);

}  // namespace platform::http
