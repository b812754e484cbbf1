#include "platform/http_listen.h"

#include <sys/socket.h>

namespace platform::http {
namespace {
// The socket created by the bind in progress on this thread (the options run during the bind).
thread_local int t_bound_socket = -1;
}  // namespace

void use_listen_socket_options(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        t_bound_socket = static_cast<int>(sock);
    });
}

int bind_listening(httplib::Server& server, const std::string& host, int port) {
    t_bound_socket = -1;
    int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return -1;
    if (t_bound_socket >= 0) ::listen(t_bound_socket, SOMAXCONN);
    return bound;
}

}  // namespace platform::http
