// Route table with declared request shapes.
//
// Each route declares its fields as data; the request is checked against them before the
// handler runs, and a request of the wrong shape is answered 422 listing every field that
// failed. Handlers only throw to refuse (see http_errors.h). Adding a route is one line:
//
//   routes.get("/tracks", {{"song_dir", Str}}, [&](const Args& a) { return
//   tracks(a.str("song_dir")); }); routes.post("/refit", {{"song_dir", Str}, {"mode", Str,
//   "hybrid"}, {"offset", Float, 0.0}}, fit); routes.get_raw("/file/gp", {{"song_dir", Str}},
//   [&](const Args& a, httplib::Response& res) {...});
//
// Path parameters are written "/jobs/{job_id}" and arrive as string fields of Args.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace httplib {
struct Request;
struct Response;
class Server;
struct MultipartFormData;
class ContentReader;
}  // namespace httplib

namespace platform::http {

enum class Type { Str, Int, Float, Bool, List, Object, Any, File };

inline constexpr Type Str = Type::Str;
inline constexpr Type Int = Type::Int;
inline constexpr Type Float = Type::Float;
inline constexpr Type Bool = Type::Bool;
inline constexpr Type List = Type::List;
inline constexpr Type Object = Type::Object;
inline constexpr Type Any = Type::Any;
inline constexpr Type File = Type::File;  // a multipart upload; form routes only

// One declared field: {"song_dir", Str} is required; {"offset", Float, 0.0} has a default;
// {"midi", File, nullptr} may be left out and then reads as null.
struct Field {
    Field(std::string field_name, Type field_type)
        : name(std::move(field_name)), type(field_type), required(true) {}
    Field(std::string field_name, Type field_type, nlohmann::json default_value)
        : name(std::move(field_name)),
          type(field_type),
          required(false),
          fallback(std::move(default_value)) {}

    std::string name;
    Type type;
    bool required;
    nlohmann::json fallback;
};

using Shape = std::vector<Field>;

// Where the fields of a request come from; also the first element of each 422 "loc".
enum class Source { Query, Body, Form };

// One failed field: {"loc": ["query", "song_dir"], "msg": "field required", "type": "missing"}.
struct FieldProblem {
    std::vector<std::string> loc;
    std::string msg;
    std::string type;
};

// The checked values of one request, by field name, plus the request itself for the rare
// route that needs headers or uploaded files.
class Args {
  public:
    Args(nlohmann::json values, const httplib::Request& request)
        : values_(std::move(values)), request_(&request) {}

    const nlohmann::json& operator[](const std::string& name) const;
    const nlohmann::json& values() const { return values_; }
    bool has(const std::string& name) const;  // present and not null
    std::string str(const std::string& name) const;
    std::int64_t integer(const std::string& name) const;
    double number(const std::string& name) const;
    bool flag(const std::string& name) const;
    // The uploaded file of a File field; null when it was left out.
    const httplib::MultipartFormData* file(const std::string& name) const;
    const httplib::Request& request() const { return *request_; }

  private:
    nlohmann::json values_;
    const httplib::Request* request_;
};

// Checks raw query or form text values against a shape. Values are converted to their declared
// type (Int from "12", Bool from "true"/"false"/"1"/"0"). Returns the problems; fills values.
std::vector<FieldProblem> check_text_fields(const Shape& shape, Source source,
                                            const std::multimap<std::string, std::string>& raw,
                                            nlohmann::json& values);

// Checks a parsed JSON body against a shape; a body that is not an object is one problem.
std::vector<FieldProblem> check_json_body(const Shape& shape, const nlohmann::json& body,
                                          nlohmann::json& values);

// The 422 detail: an array of {"loc", "msg", "type"}.
nlohmann::json problems_json(const std::vector<FieldProblem>& problems);

using JsonHandler = std::function<nlohmann::json(const Args&)>;
using RawHandler = std::function<void(const Args&, httplib::Response&)>;
// A handler that reads the request body itself as it arrives (large uploads go to disk, never
// to memory). Failures it throws are answered like any route's.
using StreamHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;
// Receives one console line (unmapped route failures).
using LogLine = platform::LogLine;

class Routes {
  public:
    explicit Routes(LogLine log = {});

    // GET with query fields; the handler's JSON is answered with status 200.
    void get(const std::string& path, Shape query, JsonHandler handler);
    // GET whose handler writes the response itself (files, streams).
    void get_raw(const std::string& path, Shape query, RawHandler handler);
    // POST with a JSON object body.
    void post(const std::string& path, Shape body, JsonHandler handler);
    // POST with multipart form data: text fields and File fields.
    void post_form(const std::string& path, Shape form, JsonHandler handler);
    // POST whose handler reads the body as it arrives; no shape is checked for it.
    void post_stream(const std::string& path, StreamHandler handler);

    // Registers every route on the server, in the order they were added. Each handler runs
    // behind the shape check and the error mapping.
    void install(httplib::Server& server) const;

    struct Route {
        std::string method;
        std::string path;
        std::string pattern;                   // regular expression of the path
        std::vector<std::string> path_params;  // names of its "{...}" parts, in order
        Source source;
        Shape shape;
        RawHandler handler;
        StreamHandler stream = {};  // set for post_stream routes
    };
    const std::vector<Route>& all() const { return routes_; }

    // Runs the route that matches the request's method and path, as install() would; false
    // when none does.
    bool dispatch(const httplib::Request& req, httplib::Response& res) const;

    // The HTTP library refuses a Range header it cannot parse ("items=0-1", "bytes=abc") with
    // 416 before any route runs, where HTTP says to ignore it. Called from the server's error
    // handler, this answers such a request through its route instead (file routes then send the
    // whole file); false when the answer is not that refusal, or when no route matches (the
    // status is then 404).
    bool answer_despite_range(const httplib::Request& req, httplib::Response& res) const;

  private:
    void add(std::string method, const std::string& path, Source source, Shape shape,
             RawHandler handler);
    std::vector<Route> routes_;
    LogLine log_;
};

// Runs one route with its checks and error mapping; what install() registers for each route.
void run_route(const Routes::Route& route, const httplib::Request& req, httplib::Response& res,
               const LogLine& log);

// "/jobs/{job_id}" -> regular expression text and the names of its parameters.
std::string path_regex(const std::string& path, std::vector<std::string>& param_names);

}  // namespace platform::http
