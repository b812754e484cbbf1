// Requests an attacker could send to the local backend: idle and slow connections, cross-site
// requests without Origin, requests without Host, and Range headers on routes that are not files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "server/app.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Starts the real application server from app::build_server on a temporary library holding one
// song whose "Audio Track/mix.wav" has 5000 known bytes, then sends unusual traffic at it. The
// tests cover silent and trickling sockets, the Sec-Fetch-Site and Origin decision, a request with
// no Host, and Range headers on JSON routes versus the file route. Raw sockets are used where an
// httplib client would add headers on its own, such as Host. SetUp rebuilds the folder for each
// test and TearDown removes it.
class HostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs apart, and the remove_all clears anything an
        // earlier run left behind.
        root_ = fs::temp_directory_path() / ("quenfold_hostile_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        song_ = root_ / "Song";
        fs::create_directories(song_ / "Audio Track");
        // Letters from 'a' + i*7 % 26 (i = 4 gives 28 % 26 = 2, so 'c') make the content known, so
        // range bodies can be compared by substr.
        for (int i = 0; i < 5000; ++i)
            audio_.push_back(static_cast<char>('a' + i * 7 % 26));
        std::ofstream(song_ / "Audio Track" / "mix.wav", std::ios::binary) << audio_;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<httplib::Server> app_server(const std::string& listed = "") {
        app::AppConfig config;
        config.library_root = root_;
        config.with_health = true;
        // The origins policy comes from a comma-separated list; the default empty list is used by
        // the tests that do not need a listed origin.
        config.origins = platform::http::origin_policy_from(listed);
        config.log = [](const std::string&) {};
        return app::build_server(config);
    }

    std::string audio_path() const {
        // The song folder is passed as an encoded query parameter of the file route.
        return "/file/audio?song_dir=" + httplib::detail::encode_query_param(song_.string());
    }

    fs::path root_;
    fs::path song_;
    std::string audio_;
};

// A connected socket to the server; -1 when the connection failed.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends raw request text and answers the status line of the reply.
std::string status_line_of(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return "";
    // A 5 s receive timeout keeps a silent server from hanging the test; reading stops at the
    // first CRLF, and "" comes back when connecting failed or nothing arrived.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[1024];
    ssize_t n = 0;
    while (reply.find("\r\n") == std::string::npos &&
           (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

TEST_F(HostileTest, IdleAndSlowConnectionsLeaveTheServerAnswering) {
    testkit::ScopedServer server(app_server());
    // More silent sockets than warm workers, and clients that trickle header lines.
    std::vector<int> idle;
    // Three times WORKER_THREADS sockets are opened and never written to.
    for (int i = 0; i < 3 * static_cast<int>(app::WORKER_THREADS); ++i)
        idle.push_back(connect_to(server.port()));
    std::atomic<bool> done{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 5; ++i) {
        // Each trickling client sends the request line, then one header line about every second
        // (ten 100 ms naps), and never ends the headers; it stops when done is set or a send
        // fails.
        slow.emplace_back([&] {
            int fd = connect_to(server.port());
            std::string line = "GET /health HTTP/1.1\r\n";
            while (!done && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
                line = "X-Trickle: 1\r\n";
                // The short naps let the thread see done within about 100 ms, so the joins below
                // finish quickly.
                for (int k = 0; k < 10 && !done; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    }
    // Gives the server time to accept the idle and slow sockets before the health checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // With a worker held per open socket, "/health" waits for the silent ones to time out.
    httplib::Client client = server.client();
    // With 1 s timeouts, each of the three health requests must be answered in under a second
    // while the held connections stay open.
    client.set_read_timeout(1, 0);
    client.set_connection_timeout(1, 0);
    for (int i = 0; i < 3; ++i) {
        auto r = client.Get("/health");
        ASSERT_TRUE(r) << "no answer within 1 s, attempt " << i;
        EXPECT_EQ(r->status, 200);
    }
    // done must be set before the joins, or the trickling threads would keep sending.
    done = true;
    for (std::thread& t : slow)
        t.join();
    for (int fd : idle)
        ::close(fd);
}

TEST_F(HostileTest, CrossSiteRequestsWithoutAnAllowedOriginAreRefused) {
    testkit::ScopedServer server(app_server("app://quenfold"));
    auto client = server.client();
    struct Case {
        std::string fetch_site, origin;
        int status;
    };
    // Sec-Fetch-Site is matched without regard to case; cross-site passes only with a listed or
    // localhost Origin, and a missing Sec-Fetch-Site is allowed through.
    const std::vector<Case> cases = {
        {"cross-site", "", 403},  // an <img> on another site
        {"Cross-Site", "", 403},
        {"cross-site", "http://evil.example", 403},
        {"cross-site", "app://quenfold", 200},
        {"cross-site", "http://localhost:5173", 200},
        {"same-site", "", 200},
        {"same-origin", "", 200},
        {"none", "", 200},  // typed in the address bar
        {"", "", 200},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (!c.fetch_site.empty()) headers.emplace("Sec-Fetch-Site", c.fetch_site);
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        auto r = client.Get(audio_path(), headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.fetch_site << " " << c.origin;
        // The JSON detail is checked only for the refusals that carry no Origin.
        if (c.status == 403 && c.origin.empty()) {
            EXPECT_EQ(json::parse(r->body), (json{{"detail", "cross-site request not allowed"}}));
        }
    }
}

TEST_F(HostileTest, RequestWithoutHostIsABadRequest) {
    testkit::ScopedServer server(app_server());
    // An HTTP/1.0 request with no Host gets 400; the same path with a loopback Host gets 200.
    EXPECT_EQ(status_line_of(server.port(), "GET /health HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status_line_of(server.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 200 OK");
}

TEST_F(HostileTest, RangeIsHonouredOnFileRoutesOnly) {
    testkit::ScopedServer server(app_server());
    auto client = server.client();
    // The unranged health body is the expected answer for every Range sent to a JSON route.
    const std::string whole_health = client.Get("/health")->body;
    struct Case {
        std::string path, range;
        int status;
        std::string body;
    };
    // JSON routes ignore Range entirely; the file route gives 206 for a valid byte range, the
    // whole file for unknown units or unparsable numbers, and 416 when the start (9999) lies past
    // the 5000 bytes.
    const std::vector<Case> cases = {
        {"/health", "bytes=0-1", 200, whole_health},
        {"/health", "items=0-1", 200, whole_health},
        {"/health", "bytes=abc", 200, whole_health},
        {"/health", "bytes=9999-", 200, whole_health},
        {"/songs", "bytes=0-0", 200, client.Get("/songs")->body},
        {audio_path(), "bytes=0-1", 206, audio_.substr(0, 2)},
        {audio_path(), "items=0-1", 200, audio_},
        {audio_path(), "bytes=abc", 200, audio_},
        {audio_path(), "bytes=1-x", 200, audio_},
        {audio_path(), "bytes=9999-", 416, ""},
    };
    for (const Case& c : cases) {
        auto r = client.Get(c.path, {{"Range", c.range}});
        ASSERT_TRUE(r) << c.path << " " << c.range;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.range;
        // A 416 body is not compared.
        if (c.status != 416) {
            EXPECT_EQ(r->body, c.body) << c.path << " " << c.range;
        }
        // A full answer must not carry Content-Range, even when a Range header was sent.
        if (c.status == 200) {
            EXPECT_EQ(r->get_header_value("Content-Range"), "") << c.path << " " << c.range;
        }
    }
    // The checks still run when the server could not parse the Range header.
    auto refused = client.Get(audio_path(), {{"Range", "items=0-1"}, {"Host", "evil.example"}});
    // A Host outside the loopback names is refused with 403.
    EXPECT_EQ(refused->status, 403);
    refused = client.Get(audio_path(), {{"Range", "items=0-1"}, {"Sec-Fetch-Site", "cross-site"}});
    // Cross-site with no Origin is refused the same way it is without a Range header.
    EXPECT_EQ(refused->status, 403);
}

}  // namespace
