// HTTP conventions every route shares: request shapes (422), error mapping, path parameters,
// seekable file answers, and the Host and cross-origin checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/http_files.h"
#include "platform/http_origin.h"
#include "platform/http_routes.h"
#include "server/app.h"
#include "tools/testkit/scoped_server.h"

namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;
using namespace platform::http;  // Str, Int, ... as routes declare them

namespace {

// Tests the platform::http layer, mostly on a bare httplib::Server with Routes installed. A Shape
// lists each field's name, kind and optional default, and a field with no default is required.
// Conversion failures become 422 answers whose detail gives each field's loc as source and name.
// Thrown errors are mapped to a status and a {"detail"} body, send_file and choose_range handle
// byte ranges, and content_type_for maps extensions. The last group goes through app::build_server
// to check the Host and Origin rules and CORS preflight.
json body_of(const httplib::Result& r) {
    return json::parse(r->body);
}

// The failed fields of a 422 answer, as "source.name".
std::vector<std::string> failed_fields(const httplib::Result& r) {
    // loc[0] is the source (query, body or form) and loc[1] the field name; a one-element loc
    // yields "body.", which is how whole-body failures appear.
    std::vector<std::string> names;
    const json body = body_of(r);
    for (const json& p : body["detail"]) {
        names.push_back(p["loc"][0].get<std::string>() + "." +
                        (p["loc"].size() > 1 ? p["loc"][1].get<std::string>() : ""));
    }
    return names;
}

// Routes are installed onto a fresh server, so each test sees only the routes it declared.
std::unique_ptr<httplib::Server> server_with(const Routes& routes) {
    auto server = std::make_unique<httplib::Server>();
    routes.install(*server);
    return server;
}

Routes echo_routes() {
    // The constructor's argument receives log lines; these tests drop them.
    Routes routes([](const std::string&) {});
    // song_dir and bar have no default and are required; note defaults to null, so leaving it out
    // gives null instead of a failure.
    Shape shape = {{"song_dir", Str},
                   {"bar", Int},
                   {"offset", Float, 0.0},
                   {"loop", Bool, false},
                   {"anchors", List, json::array()},
                   {"note", Str, nullptr}};
    // Echoing the converted values lets each test see the type every field was converted to.
    auto echo = [](const Args& a) { return a.values(); };
    routes.get("/echo", shape, echo);
    routes.post("/echo", shape, echo);
    // The path parameter job_id shows up in the values next to the query fields.
    routes.get("/jobs/{job_id}", {{"verbose", Bool, false}}, echo);
    // gp is a required file and midi an optional one; a.file gives nullptr for a missing optional
    // file, which has_midi reports.
    routes.post_form("/upload", {{"title", Str}, {"gp", File}, {"midi", File, nullptr}},
                     [](const Args& a) {
                         json out = a.values();
                         out["gp_bytes"] = a.file("gp")->content.size();
                         out["has_midi"] = a.file("midi") != nullptr;
                         return out;
                     });
    return routes;
}

TEST(RequestShape, QueryFieldsAreCheckedAndConverted) {
    testkit::ScopedServer server(server_with(echo_routes()));
    auto client = server.client();

    // %20 is decoded, "-3" becomes an integer and "true" a bool; fields left out take their
    // defaults.
    auto ok = client.Get("/echo?song_dir=/a%20b&bar=-3&offset=1.5&loop=true");
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(body_of(ok), (json{{"song_dir", "/a b"},
                                 {"bar", -3},
                                 {"offset", 1.5},
                                 {"loop", true},
                                 {"anchors", json::array()},
                                 {"note", nullptr}}));

    struct Case {
        std::string query;
        std::vector<std::string> failed;
    };
    // The whole text must parse, so "1.5" and "12abc" fail as Int and "nan" fails as Float; every
    // failing field is listed, not only the first.
    const Case cases[] = {
        {"", {"query.song_dir", "query.bar"}},
        {"song_dir=x&bar=1.5", {"query.bar"}},
        {"song_dir=x&bar=12abc", {"query.bar"}},
        {"song_dir=x&bar=1&offset=fast&loop=maybe", {"query.offset", "query.loop"}},
        {"song_dir=x&bar=1&offset=nan", {"query.offset"}},
    };
    for (const Case& c : cases) {
        auto r = client.Get("/echo?" + c.query);
        ASSERT_EQ(r->status, 422) << c.query;
        EXPECT_EQ(failed_fields(r), c.failed) << c.query;
    }
}

TEST(RequestShape, JsonBodyListsEveryFailedField) {
    testkit::ScopedServer server(server_with(echo_routes()));
    auto client = server.client();

    // In a JSON body 4.0 is accepted as the integer 4, 2 as the float 2.0, an explicit null fits
    // note, and the unknown "extra" is ignored.
    auto ok = client.Post("/echo", R"({"song_dir": "s", "bar": 4.0, "offset": 2, "note": null,
                                       "extra": 1})",
                          "application/json");
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(body_of(ok)["bar"], 4);
    EXPECT_EQ(body_of(ok)["offset"], 2.0);
    EXPECT_TRUE(body_of(ok)["note"].is_null());

    struct Case {
        std::string body;
        std::vector<std::string> failed;
    };
    // An empty body is treated like {}; strings are not converted to numbers, 1 is not a bool and
    // {} is not a list; a non-object or broken JSON gives the "body." loc.
    const Case cases[] = {
        {"{}", {"body.song_dir", "body.bar"}},
        {"", {"body.song_dir", "body.bar"}},
        {R"({"song_dir": 3, "bar": "1", "offset": "0", "loop": 1, "anchors": {}})",
         {"body.song_dir", "body.bar", "body.offset", "body.loop", "body.anchors"}},
        {R"({"song_dir": "s", "bar": 1.5})", {"body.bar"}},
        {R"({"song_dir": null, "bar": 1})", {"body.song_dir"}},
        {R"([1, 2])", {"body."}},
        {R"({"song_dir": )", {"body."}},
    };
    for (const Case& c : cases) {
        auto r = client.Post("/echo", c.body, "application/json");
        ASSERT_EQ(r->status, 422) << c.body;
        EXPECT_EQ(failed_fields(r), c.failed) << c.body;
    }
}

TEST(RequestShape, PathParametersAndFormUploads) {
    testkit::ScopedServer server(server_with(echo_routes()));
    auto client = server.client();

    auto job = client.Get("/jobs/ab12?verbose=1");
    ASSERT_EQ(job->status, 200);
    // "1" converts to true for a Bool query field.
    EXPECT_EQ(body_of(job), (json{{"job_id", "ab12"}, {"verbose", true}}));

    // Items are name, content, filename and content type; only an item with a filename counts as a
    // file, and "GPDATA" is 6 bytes.
    httplib::MultipartFormDataItems full = {{"title", "Song", "", ""},
                                            {"gp", "GPDATA", "x.gp", "application/octet-stream"}};
    auto up = client.Post("/upload", full);
    ASSERT_EQ(up->status, 200);
    EXPECT_EQ(body_of(up)["title"], "Song");
    EXPECT_EQ(body_of(up)["gp_bytes"], 6);
    EXPECT_EQ(body_of(up)["has_midi"], false);

    // gp sent without a filename is plain text, so gp fails as a file and the missing title fails
    // too.
    httplib::MultipartFormDataItems text_for_file = {{"gp", "GPDATA", "", ""}};
    auto bad = client.Post("/upload", text_for_file);
    ASSERT_EQ(bad->status, 422);
    EXPECT_EQ(failed_fields(bad), (std::vector<std::string>{"form.gp", "form.title"}));
}

TEST(ErrorMapping, ThrownErrorsBecomeDetailAnswers) {
    std::vector<std::string> logged;
    Routes routes([&](const std::string& line) { logged.push_back(line); });
    struct Case {
        std::string path;
        std::function<void()> fail;
        int status;
        json detail;
    };
    // ValueError gives 400, NotFoundError 404, FormatError 422; HttpError keeps its own status and
    // detail, which may be a JSON object; IoError and a thrown int give 500 with an "internal
    // error" detail.
    const std::vector<Case> cases = {
        {"/value", [] { throw platform::ValueError("bad mode 'x'"); }, 400, "bad mode 'x'"},
        {"/missing", [] { throw platform::NotFoundError("no drums stem found under s"); }, 404,
         "no drums stem found under s"},
        {"/conflict", [] { throw HttpError(409, "ya existe"); }, 409, "ya existe"},
        {"/bridge",
         [] {
             throw HttpError(503, json{{"reason", "down"}});
         },
         503, json{{"reason", "down"}}},
        {"/format", [] { throw platform::FormatError("bad zip"); }, 422, "bad zip"},
        {"/disk", [] { throw platform::IoError("cannot write x"); }, 500,
         "internal error: cannot write x"},
        {"/odd", [] { throw 7; }, 500, "internal error"},
    };
    for (const Case& c : cases) {
        // Each handler holds its own copy of the case's throwing function.
        routes.get(c.path, {}, [fail = c.fail](const Args&) -> json {
            fail();
            return nullptr;
        });
    }
    // The server is built only after every route is registered, since install reads the routes at
    // that point.
    testkit::ScopedServer server(server_with(routes));
    auto client = server.client();
    for (const Case& c : cases) {
        auto r = client.Get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(body_of(r), (json{{"detail", c.detail}})) << c.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    }
    // The two logged lines are the two 500 cases, the IoError and the thrown int.
    EXPECT_EQ(logged.size(), 2u);  // only the unmapped failures reach the console
}

TEST(ErrorMapping, EveryStatusOfTheTableIsAnsweredAsIs) {
    for (int status : {400, 401, 404, 409, 422, 500, 502, 503}) {
        // answer_for takes an exception_ptr, and every status in this list passes through
        // unchanged.
        EXPECT_EQ(answer_for(std::make_exception_ptr(HttpError(status, "m"))).status, status);
    }
}

class FileAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        // 300000 bytes of i*7 % 251 give content in which a wrong offset shows up in the compared
        // body.
        file_ = fs::temp_directory_path() / ("quenfold_range_" + std::to_string(::getpid()));
        for (int i = 0; i < 300000; ++i)
            content_.push_back(static_cast<char>(i * 7 % 251));
        std::ofstream(file_, std::ios::binary) << content_;
        routes_.get_raw("/f", {}, [this](const Args& a, httplib::Response& res) {
            // get_raw lets the handler fill the response itself, which send_file needs for headers
            // and status.
            send_file(a.request(), res, file_, "audio/wav");
        });
        routes_.get_raw("/gone", {}, [this](const Args& a, httplib::Response& res) {
            // Points at a file that does not exist, so send_file answers 404.
            send_file(a.request(), res, file_.string() + ".none", "audio/wav");
        });
    }
    void TearDown() override { fs::remove(file_); }

    fs::path file_;
    std::string content_;
    Routes routes_{[](const std::string&) {}};
};

TEST_F(FileAnswer, RangesAreAnsweredOrRefused) {
    testkit::ScopedServer server(server_with(routes_));
    auto client = server.client();
    const std::string size = std::to_string(content_.size());
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::size_t first, length;
    };
    const std::vector<Case> cases = {
        {"", 200, "", 0, content_.size()},
        {"bytes=0-0", 206, "bytes 0-0/" + size, 0, 1},
        {"bytes=100-199", 206, "bytes 100-199/" + size, 100, 100},
        {"bytes=299990-", 206, "bytes 299990-299999/" + size, 299990, 10},
        {"bytes=-5", 206, "bytes 299995-299999/" + size, 299995, 5},
        {"bytes=299998-400000", 206, "bytes 299998-299999/" + size, 299998, 2},
        {"bytes=300000-", 416, "bytes */" + size, 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, content_.size()},
    };
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (!c.range.empty()) headers.emplace("Range", c.range);
        auto r = client.Get("/f", headers);
        ASSERT_TRUE(r) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
        // Accept-Ranges is sent on every answer, including the full 200 and the 416.
        EXPECT_EQ(r->get_header_value("Accept-Ranges"), "bytes") << c.range;
        if (c.status != 416) {
            EXPECT_EQ(r->body, content_.substr(c.first, c.length)) << c.range;
            EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
        }
    }
    EXPECT_EQ(client.Get("/gone")->status, 404);
}

TEST(ChooseRange, MalformedHeadersAskForTheWholeFile) {
    struct Case {
        std::string_view header;
        RangeVerdict verdict;
        std::uint64_t first, last;
    };
    // For a 100-byte file: a reversed range or junk gives Whole, "-500" is cut to 0-99, blanks
    // around the numbers are accepted, a start of 100 or more is Unsatisfiable, and an end too
    // large for 64 bits gives Whole.
    const Case cases[] = {
        {"", RangeVerdict::Whole, 0, 0},
        {"items=0-1", RangeVerdict::Whole, 0, 0},
        {"bytes=abc", RangeVerdict::Whole, 0, 0},
        {"bytes=5-2", RangeVerdict::Whole, 0, 0},
        {"bytes=-", RangeVerdict::Whole, 0, 0},
        {"bytes=1-x", RangeVerdict::Whole, 0, 0},
        {"bytes=-0", RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=-500", RangeVerdict::Part, 0, 99},
        {" bytes= 10 - 20 ", RangeVerdict::Part, 10, 20},
        {"bytes=99-", RangeVerdict::Part, 99, 99},
        {"bytes=100-100", RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=18446744073709551615-", RangeVerdict::Unsatisfiable, 0, 0},
        {"bytes=0-99999999999999999999", RangeVerdict::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        // The second argument is the file size in bytes.
        RangeChoice choice = choose_range(c.header, 100);
        EXPECT_EQ(choice.verdict, c.verdict) << c.header;
        if (c.verdict == RangeVerdict::Part) {
            EXPECT_EQ(choice.range.first, c.first) << c.header;
            EXPECT_EQ(choice.range.last, c.last) << c.header;
        }
    }
}

TEST(ContentType, FollowsTheExtension) {
    // The extension is matched without regard to case; an unknown or missing one gives
    // application/octet-stream.
    EXPECT_EQ(content_type_for("a/Mix.WAV"), "audio/wav");
    EXPECT_EQ(content_type_for("x.flac"), "audio/flac");
    EXPECT_EQ(content_type_for("x.mp3"), "audio/mpeg");
    EXPECT_EQ(content_type_for("noext"), "application/octet-stream");
}

// ---- Host and cross-origin checks, through the application's server ----

class OriginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("quenfold_origin_" + std::to_string(::getpid()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::unique_ptr<httplib::Server> app_server(const std::string& listed) {
        app::AppConfig config;
        config.library_root = root_;
        config.with_health = true;
        config.origins = origin_policy_from(listed);
        config.log = [](const std::string&) {};
        return app::build_server(config);
    }
    fs::path root_;
};

TEST_F(OriginTest, HostAndOriginDecideAccess) {
    // The second listed entry ends with a slash yet matches an Origin sent without it.
    testkit::ScopedServer server(app_server("app://quenfold, https://studio.example/"));
    auto client = server.client();
    // The server's own address, with its real port, is always an accepted Host.
    const std::string self = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string host, origin;
        int status;
        std::string allow_origin;
    };
    // Loopback hosts pass on any port and in any case, including bracketed IPv6; loopback origins
    // pass without being listed; listed origins are echoed; "null", names that merely start with a
    // loopback name and non-numeric ports are refused.
    const std::vector<Case> cases = {
        {self, "", 200, ""},
        {"localhost:8765", "http://localhost:5173", 200, "http://localhost:5173"},
        {"LOCALHOST", "http://127.0.0.1:8765", 200, "http://127.0.0.1:8765"},
        {"[::1]:8765", "http://[::1]:3000", 200, "http://[::1]:3000"},
        {self, "app://quenfold", 200, "app://quenfold"},
        {self, "https://studio.example", 200, "https://studio.example"},
        {self, "http://evil.example", 403, ""},
        {self, "http://localhost.evil.example:80", 403, ""},
        {self, "null", 403, ""},
        {"evil.example:8765", "", 403, ""},
        {"127.0.0.1.evil.example", "", 403, ""},
        {"localhost:80x", "", 403, ""},
    };
    for (const Case& c : cases) {
        httplib::Headers headers{{"Host", c.host}};
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        auto r = client.Get("/health", headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.host << " " << c.origin;
        // A refused request carries no Allow-Origin header.
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.allow_origin)
            << c.host << " " << c.origin;
        // Whenever an origin is allowed, the range headers are exposed so a page can read them.
        if (!c.allow_origin.empty()) {
            EXPECT_EQ(r->get_header_value("Access-Control-Expose-Headers"),
                      "Content-Range, Accept-Ranges, Content-Length");
        }
    }
    // A Host that is not allowed gets a 403 whose detail names the host.
    auto refused = client.Get("/health", {{"Host", "rebound.example"}});
    EXPECT_EQ(body_of(refused), (json{{"detail", "host not allowed"}}));
}

TEST_F(OriginTest, PreflightIsAnsweredForAllowedOriginsOnly) {
    // Even with an empty list, the localhost origin's preflight is answered.
    testkit::ScopedServer server(app_server(""));
    auto client = server.client();
    httplib::Headers asked{
        {"Origin", "http://localhost:5173"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type, x-tarvolen-user-token"}};
    auto r = client.Options("/refit", asked);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_NE(r->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    // The allowed headers repeat the requested headers exactly as they were sent.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"),
              "content-type, x-tarvolen-user-token");

    // Headers is a multimap, so the old Origin is erased before the new one is added.
    asked.erase("Origin");
    asked.emplace("Origin", "https://evil.example");
    EXPECT_EQ(client.Options("/refit", asked)->status, 403);
}

TEST_F(OriginTest, StarAllowsAnyOrigin) {
    // "*" with blanks around it allows any origin, and the caller's Origin is echoed back rather
    // than "*".
    testkit::ScopedServer server(app_server(" * "));
    auto r = server.client().Get("/health", {{"Origin", "https://anything.example"}});
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://anything.example");
}

TEST_F(OriginTest, UnknownPathsAndMalformedRangesStillAnswerJson) {
    testkit::ScopedServer server(app_server(""));
    auto client = server.client();
    auto r = client.Get("/no/such/route");
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(body_of(r), (json{{"detail", "Not Found"}}));
    // Range never changes a JSON answer, whether from a known route or the 404 for an unknown
    // path.
    for (const char* range : {"items=0-1", "bytes=abc", "bytes=0-1"}) {
        r = client.Get("/health", {{"Range", range}});
        EXPECT_EQ(r->status, 200) << range;
        EXPECT_EQ(body_of(r), (json{{"ok", true}})) << range;
        r = client.Get("/no/such/route", {{"Range", range}});
        EXPECT_EQ(r->status, 404) << range;
        EXPECT_EQ(body_of(r), (json{{"detail", "Not Found"}})) << range;
    }
}

}  // namespace
