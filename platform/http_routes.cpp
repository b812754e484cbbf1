/*
 * Declares typed HTTP routes and checks each request's fields before its handler runs. Each route
 * names its method, a path whose {name} parts become regex captures, the place its fields come
 * from (query, JSON body or multipart form) and a Shape of typed fields. add compiles the path,
 * and install registers every route with the httplib server, capturing a copy of each. Per
 * request, run_route fills one JSON object from path captures, then from checked fields. It
 * gathers every FieldProblem before answering, or calls the handler with Args. Exceptions are
 * turned into error answers. Streaming routes skip field checks and read the body themselves.
 */
#include "platform/http_routes.h"

#include <httplib.h>

#include <charconv>
#include <cmath>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "platform/http_errors.h"
#include "platform/http_files.h"
#include "platform/json_text.h"

namespace platform::http {
using nlohmann::json;

namespace {

constexpr int NOT_FOUND = 404;
constexpr int RANGE_NOT_SATISFIABLE = 416;

std::string_view source_name(Source source) {
    switch (source) {
        case Source::Query:
            return "query";
        case Source::Body:
            return "body";
        case Source::Form:
            return "form";
    }
    // Reached only for a value outside the enum's listed cases.
    return "query";
}

// The location is [source, field], for example ["query", "limit"], with type "missing".
FieldProblem missing(Source source, const std::string& name) {
    return {{std::string(source_name(source)), name}, "field required", "missing"};
}

FieldProblem wrong(Source source, const std::string& name, std::string msg, std::string type) {
    return {{std::string(source_name(source)), name}, std::move(msg), std::move(type)};
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Converts one text value to the declared type; nullopt when it does not fit.
std::optional<json> from_text(Type type, const std::string& text) {
    switch (type) {
        case Type::Str:
        case Type::Any:
            return json(text);
        case Type::Int: {
            std::int64_t v = 0;
            // from_chars must consume the whole text. "12abc" stops at 'a' and is refused, a
            // leading '+' or space fails, and a value beyond int64 gives result_out_of_range.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size() || text.empty()) break;
            return json(v);
        }
        case Type::Float: {
            double v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars can parse "inf" or "nan"; isfinite refuses them.
            if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) break;
            return json(v);
        }
        case Type::Bool: {
            // Matching is case-insensitive, so "Yes" and "ON" pass; any other text, such as "2",
            // is refused.
            std::string t = lower(text);
            if (t == "true" || t == "1" || t == "yes" || t == "on") return json(true);
            if (t == "false" || t == "0" || t == "no" || t == "off") return json(false);
            break;
        }
        // These types cannot be given as plain text, so they always yield a type problem.
        case Type::List:
        case Type::Object:
        case Type::File:
            break;
    }
    return std::nullopt;
}

std::pair<std::string, std::string> type_problem(Type type) {
    switch (type) {
        case Type::Str:
            return {"value is not a valid string", "string_type"};
        case Type::Int:
            return {"value is not a valid integer", "int_type"};
        case Type::Float:
            return {"value is not a valid number", "float_type"};
        case Type::Bool:
            return {"value is not a valid boolean", "bool_type"};
        case Type::List:
            return {"value is not a valid list", "list_type"};
        case Type::Object:
            return {"value is not a valid object", "dict_type"};
        case Type::File:
            return {"value is not an uploaded file", "file_type"};
        case Type::Any:
            break;
    }
    // Any never fails a conversion, so this generic pair only serves as a fallback.
    return {"value is not valid", "type"};
}

// Checks one JSON value against the declared type; integral floats pass as integers.
std::optional<json> from_json(Type type, const json& value) {
    switch (type) {
        case Type::Any:
            return value;
        case Type::Str:
            if (value.is_string()) return value;
            break;
        case Type::Int:
            if (value.is_number_integer()) return value;
            if (value.is_number_float()) {
                double v = value.get<double>();
                // An integral float becomes an integer: 3.0 gives 3, while 3.5 is refused. The
                // bound stays below 2^53 (about 9.007e15), under which doubles hold every integer
                // exactly, so 1e16 is refused.
                if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
                    return json(static_cast<std::int64_t>(v));
                }
            }
            break;
        case Type::Float:
            // Integers are accepted too and become doubles: 2 gives 2.0.
            if (value.is_number()) return json(value.get<double>());
            break;
        case Type::Bool:
            if (value.is_boolean()) return value;
            break;
        case Type::List:
            if (value.is_array()) return value;
            break;
        case Type::Object:
            if (value.is_object()) return value;
            break;
        case Type::File:
            break;
    }
    return std::nullopt;
}

// Fills a left-out field: its default, or a "missing" problem.
void fill_absent(const Field& field, Source source, json& values,
                 std::vector<FieldProblem>& problems) {
    if (field.required) {
        problems.push_back(missing(source, field.name));
    } else {
        // The fallback may be null; Args::has then reports the field as absent.
        values[field.name] = field.fallback;
    }
}

// File fields are looked up in req.files directly, and their value is the uploaded filename; the
// content is read later through Args::file. A part with no filename is a plain value, so a file
// field given one is a type problem. The text contents of non-file fields are gathered and checked
// as text, with a shape stripped of file fields.
std::vector<FieldProblem> check_form(const Shape& shape, const httplib::Request& req,
                                     json& values) {
    std::vector<FieldProblem> problems;
    std::multimap<std::string, std::string> text;
    for (const Field& field : shape) {
        auto found = req.files.find(field.name);
        if (field.type != Type::File) {
            // Only one part per name is copied, so the "last wins" rule in check_text_fields sees
            // a single value.
            if (found != req.files.end()) text.emplace(field.name, found->second.content);
            continue;
        }
        if (found == req.files.end()) {
            fill_absent(field, Source::Form, values, problems);
        } else if (found->second.filename.empty()) {
            auto [msg, type] = type_problem(Type::File);
            problems.push_back(wrong(Source::Form, field.name, msg, type));
        } else {
            values[field.name] = found->second.filename;
        }
    }
    Shape text_shape;
    for (const Field& field : shape) {
        if (field.type != Type::File) text_shape.push_back(field);
    }
    std::vector<FieldProblem> text_problems =
        check_text_fields(text_shape, Source::Form, text, values);
    problems.insert(problems.end(), text_problems.begin(), text_problems.end());
    return problems;
}

void default_log(const std::string& line) {
    // std::endl flushes each line at once.
    std::cout << line << std::endl;
}

}  // namespace

const json& Args::operator[](const std::string& name) const {
    auto it = values_.find(name);
    // Reading a field that is in neither the shape nor the path throws. This reaches run_route's
    // catch like any other handler exception.
    if (it == values_.end()) throw std::logic_error("route reads undeclared field " + name);
    return *it;
}

bool Args::has(const std::string& name) const {
    auto it = values_.find(name);
    // False both for undeclared fields and for null values, such as an optional field with a null
    // default or an explicit JSON null.
    return it != values_.end() && !it->is_null();
}

std::string Args::str(const std::string& name) const {
    // get<> throws when the stored JSON has another type, for example str on an Int field or on a
    // null optional field.
    return (*this)[name].get<std::string>();
}
std::int64_t Args::integer(const std::string& name) const {
    return (*this)[name].get<std::int64_t>();
}
double Args::number(const std::string& name) const {
    return (*this)[name].get<double>();
}
bool Args::flag(const std::string& name) const {
    return (*this)[name].get<bool>();
}

// Reads the request itself rather than the checked values. The pointer is into the request and
// lives only as long as it does; a missing part, or one without a filename, gives nullptr.
const httplib::MultipartFormData* Args::file(const std::string& name) const {
    auto it = request_->files.find(name);
    if (it == request_->files.end() || it->second.filename.empty()) return nullptr;
    return &it->second;
}

std::vector<FieldProblem> check_text_fields(const Shape& shape, Source source,
                                            const std::multimap<std::string, std::string>& raw,
                                            json& values) {
    std::vector<FieldProblem> problems;
    for (const Field& field : shape) {
        auto [first, last] = raw.equal_range(field.name);
        if (first == last) {
            fill_absent(field, source, values, problems);
            continue;
        }
        // For "?n=1&n=2" the value checked is "2".
        const std::string& text = std::prev(last)->second;  // a repeated field: the last wins
        if (std::optional<json> value = from_text(field.type, text)) {
            values[field.name] = std::move(*value);
        } else {
            auto [msg, type] = type_problem(field.type);
            problems.push_back(wrong(source, field.name, msg, type));
        }
    }
    return problems;
}

std::vector<FieldProblem> check_json_body(const Shape& shape, const json& body, json& values) {
    if (!body.is_object()) {
        // A non-object body yields one problem located at ["body"], and no field is checked.
        return {{{"body"}, "body must be a JSON object", "dict_type"}};
    }
    std::vector<FieldProblem> problems;
    for (const Field& field : shape) {
        auto it = body.find(field.name);
        if (it == body.end()) {
            fill_absent(field, Source::Body, values, problems);
        } else if (it->is_null() && !field.required && field.fallback.is_null()) {
            values[field.name] = nullptr;
        } else if (std::optional<json> value = from_json(field.type, *it)) {
            values[field.name] = std::move(*value);
        } else {
            auto [msg, type] = type_problem(field.type);
            problems.push_back(wrong(Source::Body, field.name, msg, type));
        }
    }
    return problems;
}

json problems_json(const std::vector<FieldProblem>& problems) {
    json list = json::array();
    for (const FieldProblem& p : problems) {
        // Each problem becomes {"loc": [...], "msg": ..., "type": ...}.
        list.push_back({{"loc", p.loc}, {"msg", p.msg}, {"type", p.type}});
    }
    return list;
}

// Trace for "/files/{id}.mp3": literal "/files/", then "([^/]+)" with "id" added to param_names,
// then "\.mp3". "\$&" puts a backslash before each regex special character. A parameter matches
// exactly one path segment. An unclosed '{' throws when the route is added.
std::string path_regex(const std::string& path, std::vector<std::string>& param_names) {
    static const std::regex special(R"([.^$|()\[\]*+?\\])");
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t open = path.find('{', pos);
        // When no '{' is left, a length of npos takes the rest of the path.
        std::string literal = path.substr(pos, open == std::string::npos ? open : open - pos);
        out += std::regex_replace(literal, special, R"(\$&)");
        if (open == std::string::npos) break;
        std::size_t close = path.find('}', open);
        if (close == std::string::npos) throw std::invalid_argument("unclosed { in " + path);
        param_names.push_back(path.substr(open + 1, close - open - 1));
        out += "([^/]+)";
        pos = close + 1;
    }
    return out;
}

void run_route(const Routes::Route& route, const httplib::Request& req, httplib::Response& res,
               const LogLine& log) {
    // Only file answers are cut to a byte range, and they read the Range header themselves.
    ignore_parsed_ranges(req);
    try {
        json values = json::object();
        // Captures pair with names by position; matches[0] is the whole path, hence i + 1. Path
        // values stay strings, and a shape field of the same name overwrites them below.
        for (std::size_t i = 0; i < route.path_params.size() && i + 1 < req.matches.size(); ++i) {
            values[route.path_params[i]] = req.matches[i + 1].str();
        }
        std::vector<FieldProblem> problems;
        switch (route.source) {
            case Source::Query:
                problems = check_text_fields(route.shape, Source::Query, req.params, values);
                break;
            case Source::Form:
                problems = check_form(route.shape, req, values);
                break;
            case Source::Body: {
                json body =
                    req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
                if (body.is_discarded()) {
                    problems.push_back({{"body"}, "body is not valid JSON", "json_invalid"});
                } else {
                    problems = check_json_body(route.shape, body, values);
                }
                break;
            }
        }
        // Every bad field is reported in one answer, not only the first.
        if (!problems.empty()) {
            write_error(res, UNPROCESSABLE, problems_json(problems));
            return;
        }
        route.handler(Args(std::move(values), req), res);
    } catch (...) {
        // Only exceptions answer_for cannot map are logged; mapped ones just become their error
        // answer.
        ErrorAnswer answer = answer_for(std::current_exception());
        if (answer.unmapped && log) {
            log("[http] " + req.method + " " + req.path +
                " failed: " + dump_default(answer.detail));
        }
        write_error(res, answer.status, answer.detail);
    }
}

// With no logger given, lines go to standard output.
Routes::Routes(LogLine log) : log_(log ? std::move(log) : LogLine(default_log)) {}

void Routes::add(std::string method, const std::string& path, Source source, Shape shape,
                 RawHandler handler) {
    Route route{std::move(method), path, "", {}, source, std::move(shape), std::move(handler)};
    // path_regex also fills path_params, so the pattern is set after the Route is built.
    route.pattern = path_regex(path, route.path_params);
    routes_.push_back(std::move(route));
}

namespace {
RawHandler json_answer(JsonHandler handler) {
    // The JSON the handler returns is written as the answer body.
    return [handler = std::move(handler)](const Args& args, httplib::Response& res) {
        write_json(res, handler(args));
    };
}
}  // namespace

void Routes::get(const std::string& path, Shape query, JsonHandler handler) {
    add("GET", path, Source::Query, std::move(query), json_answer(std::move(handler)));
}

void Routes::get_raw(const std::string& path, Shape query, RawHandler handler) {
    add("GET", path, Source::Query, std::move(query), std::move(handler));
}

void Routes::post(const std::string& path, Shape body, JsonHandler handler) {
    add("POST", path, Source::Body, std::move(body), json_answer(std::move(handler)));
}

void Routes::post_form(const std::string& path, Shape form, JsonHandler handler) {
    add("POST", path, Source::Form, std::move(form), json_answer(std::move(handler)));
}

void Routes::post_stream(const std::string& path, StreamHandler handler) {
    // The shape and plain handler stay empty: dispatch skips this route, and install registers it
    // with a content reader, through which the handler reads the body itself.
    add("POST", path, Source::Form, {}, {});
    routes_.back().stream = std::move(handler);
}

bool Routes::dispatch(const httplib::Request& req, httplib::Response& res) const {
    for (const Route& route : routes_) {
        if (route.method != req.method || route.stream) continue;
        std::smatch matches;
        // The first route in the order added whose method matches and whose regex matches the
        // whole path wins; the regex is rebuilt on each try. The captures are written into the
        // request so run_route finds them as it does under the server's own routing.
        if (!std::regex_match(req.path, matches, std::regex(route.pattern))) continue;
        const_cast<httplib::Request&>(req).matches = matches;
        run_route(route, req, res, log_);
        return true;
    }
    return false;
}

bool Routes::answer_despite_range(const httplib::Request& req, httplib::Response& res) const {
    // Acts only on a 416 the library produced with no body for a request carrying Range. It resets
    // the status and runs the matching route again, and run_route tells the library to ignore the
    // parsed ranges. If no route matches, the status becomes 404 and false is returned.
    if (res.status != RANGE_NOT_SATISFIABLE || !res.body.empty() || !req.has_header("Range")) {
        return false;
    }
    res.status = 200;
    if (dispatch(req, res)) return true;
    res.status = NOT_FOUND;
    return false;
}

void Routes::install(httplib::Server& server) const {
    for (const Route& route : routes_) {
        // Each handler captures its own copy of the route and logger, so the server does not refer
        // back to this Routes.
        if (route.stream) {
            server.Post(route.pattern,
                        [route, log = log_](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
                            // Streaming handlers bypass run_route, so they make this call and
                            // catch exceptions themselves.
                            ignore_parsed_ranges(req);
                            try {
                                route.stream(req, res, reader);
                            } catch (...) {
                                ErrorAnswer answer = answer_for(std::current_exception());
                                if (answer.unmapped && log) {
                                    log("[http] " + req.method + " " + req.path +
                                        " failed: " + dump_default(answer.detail));
                                }
                                write_error(res, answer.status, answer.detail);
                            }
                        });
            continue;
        }
        auto run = [route, log = log_](const httplib::Request& req, httplib::Response& res) {
            run_route(route, req, res, log);
        };
        // The adding methods here only produce GET and POST routes, so every non-GET route is
        // registered as POST.
        if (route.method == "GET") {
            server.Get(route.pattern, run);
        } else {
            server.Post(route.pattern, run);
        }
    }
}

}  // namespace platform::http
