// Binding a server's listening socket. The HTTP library listens with a backlog of 5, which a
// burst of parallel requests (a page loading several files, a fan of refits) overflows: the
// kernel then drops connections. Binding through here widens the backlog to the system maximum.
#pragma once

#include <string>

#include <httplib.h>

namespace platform::http {

// Installs the listening socket's options: plain address reuse (a second server on a port in
// use must still fail to bind), and a note of the socket so bind_listening can widen its backlog.
void use_listen_socket_options(httplib::Server& server);

// Binds host:port (port 0 picks a free port) and widens the backlog. Answers the bound port, or
// -1 when the bind failed (errno tells why).
int bind_listening(httplib::Server& server, const std::string& host, int port);

}  // namespace platform::http
