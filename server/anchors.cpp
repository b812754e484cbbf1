// The anchors file of a song folder ("anchors.json"), the route that saves it, and the training
// rows written beside it on every save.
#include "server/anchors.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "experiments/bar_training_data.h"
#include "experiments/curve_align_anchors.h"
#include "platform/errors.h"
#include "platform/http_errors.h"
#include "platform/json_text.h"
#include "server/alignment.h"
#include "server/app.h"
#include "server/library.h"
#include "server/song_cache.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using curve_align::Anchor;
using http::Float;
using http::List;
using http::Str;

namespace {

// This is the largest bar magnitude anchor_bar accepts: the int limit held as a double, so integer
// and floating bars are compared in one type.
constexpr double MAX_BAR = std::numeric_limits<int>::max();

// The bar of a normalised anchor: the number truncated toward zero.
int anchor_bar(const nlohmann::json& bar) {
    // Signed integers are taken exactly. nlohmann's parser stores non-negative integers as
    // unsigned, so most bars take the floating branch, which truncates toward zero: 3.9 gives bar
    // 3 and -2.5 gives bar -2. A NaN or infinite bar fails isfinite and, like any magnitude beyond
    // int, reaches the throw.
    if (bar.is_number_integer() && !bar.is_number_unsigned()) {
        const auto value = bar.get<std::int64_t>();
        if (std::abs(static_cast<double>(value)) <= MAX_BAR) return static_cast<int>(value);
    } else {
        const double value = std::trunc(bar.get<double>());
        if (std::isfinite(value) && std::fabs(value) <= MAX_BAR) return static_cast<int>(value);
    }
    throw platform::ValueError("anchor bar " + platform::dump_default(bar) +
                               " lies outside the score");
}

// One lock per song folder, held through a whole save, so that "anchors.json" and the training
// rows beside it always come from the same save.
std::shared_ptr<std::mutex> save_lock(const fs::path& folder) {
    // The registry lock guards only the map lookup; the caller then holds the returned folder
    // mutex outside it, so saves to different folders do not wait on each other during their
    // writes.
    static std::mutex registry_lock;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    const std::lock_guard<std::mutex> guard(registry_lock);
    // operator[] inserts an empty pointer on first use, and the next line fills it, so the first
    // save of a folder creates that folder's mutex.
    std::shared_ptr<std::mutex>& lock = locks[folder.string()];
    if (!lock) lock = std::make_shared<std::mutex>();
    return lock;
}

// The anchors of a song whose bar count is unknown (its song did not load): no bar before 0,
// every time finite.
void check_anchors_without_score(const std::vector<Anchor>& anchors) {
    // Only the lower bound is checked here; check_user_anchors then gets the int limit in place of
    // a bar count.
    for (const auto& [bar, time_s] : anchors) {
        if (bar < 0) {
            throw platform::ValueError("anchor bar " + std::to_string(bar) + " lies before bar 0");
        }
    }
    curve_align::check_user_anchors(anchors, std::numeric_limits<int>::max());
}

// The pairs of the file's anchor list; shape faults are faults of the file.
std::vector<Anchor> saved_pairs(const fs::path& path, const nlohmann::json& pairs) {
    // Each entry's shape is checked here first, so a malformed entry becomes a FormatError naming
    // the file and the entry's index instead of a ValueError from _normalize_anchors. A bar beyond
    // the int range still comes out of _normalize_anchors as a ValueError.
    if (!pairs.is_array()) {
        throw platform::FormatError(path.string() + ": \"anchors\" is not a list");
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (std::optional<std::string> problem = detail::_anchor_shape_problem(pairs[i])) {
            throw platform::FormatError(path.string() + ": anchor " + std::to_string(i) + ": " +
                                        *problem);
        }
    }
    return _normalize_anchors(pairs);
}

SavedAnchors saved_from_object(const fs::path& path, const nlohmann::json& object) {
    SavedAnchors saved;
    // A missing or null key keeps its default (no anchors, no mode, offset 0.0), so {"mode": null}
    // loads the same as {}.
    if (auto it = object.find("anchors"); it != object.end() && !it->is_null())
        saved.anchors = saved_pairs(path, *it);
    if (auto it = object.find("mode"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) throw platform::FormatError(path.string() + ": \"mode\" is not text");
        saved.mode = it->get<std::string>();
    }
    if (auto it = object.find("offset_s"); it != object.end() && !it->is_null()) {
        // Text such as "1.5" is refused rather than converted.
        if (!it->is_number() || it->is_boolean())
            throw platform::FormatError(path.string() + ": \"offset_s\" is not a number");
        saved.offset_s = it->get<double>();
    }
    return saved;
}

}  // namespace

std::optional<std::string> detail::_anchor_shape_problem(const nlohmann::json& pair) {
    // Extra or missing elements fail here: [3] and [3, 1.0, 2] both give the pair message.
    if (!pair.is_array() || pair.size() != 2) return "value is not a [bar, seconds] pair";
    if (!pair[0].is_number() || !pair[1].is_number())
        return "bar and seconds of an anchor must be numbers";
    return std::nullopt;
}

// Requests and the file share this conversion. A value that is not a list throws before any entry
// is looked at, and the first bad entry stops the whole list.
std::vector<Anchor> _normalize_anchors(const nlohmann::json& pairs) {
    if (!pairs.is_array()) throw platform::ValueError("anchors must be a list of [bar, seconds]");
    std::vector<Anchor> anchors;
    anchors.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (std::optional<std::string> problem = detail::_anchor_shape_problem(pairs[i]))
            throw platform::ValueError("anchor " + std::to_string(i) + ": " + *problem);
        anchors.emplace_back(anchor_bar(pairs[i][0]), pairs[i][1].get<double>());
    }
    return anchors;
}

std::vector<Anchor> _request_anchors(const http::Args& args, const std::string& field) {
    const nlohmann::json& pairs = args[field];
    std::vector<http::FieldProblem> problems;
    // All bad entries are collected, not just the first, so one 422 answer lists each of them by
    // its location ["body", field, index].
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (std::optional<std::string> problem = detail::_anchor_shape_problem(pairs[i]))
            problems.push_back({{"body", field, std::to_string(i)}, *problem, "anchor_type"});
    }
    if (!problems.empty())
        throw http::HttpError(http::UNPROCESSABLE, http::problems_json(problems));
    // Every shape has already passed, so this can now throw only for a bar outside the int range.
    std::vector<Anchor> anchors = _normalize_anchors(pairs);
    for (const auto& [bar, time_s] : anchors) {
        // For example, 90000 s or -90000 s is refused, while exactly 86400 s passes because the
        // test is strictly greater.
        if (std::fabs(time_s) > MAX_ANCHOR_TIME_S) {
            throw platform::ValueError("anchor time " + platform::dump_default(time_s) +
                                       " s of bar " + std::to_string(bar) +
                                       " lies far outside any recording");
        }
    }
    return anchors;
}

void check_anchor_count(const std::vector<Anchor>& anchors, int n_bars) {
    // A negative bar count is treated as 0, which allows one anchor. For example, n_bars 3 gives 4
    // starts, so a fifth anchor throws.
    const auto starts = static_cast<std::size_t>(std::max(n_bars, 0)) + 1;
    if (anchors.size() > starts) {
        throw platform::ValueError(std::to_string(anchors.size()) + " anchors for a score of " +
                                   std::to_string(n_bars) + " bars: at most one per bar start (" +
                                   std::to_string(starts) + ")");
    }
}

SavedAnchors _load_saved(const fs::path& song_folder) {
    const fs::path path = song_folder / ANCHORS_FILE;
    const std::optional<nlohmann::json> file = platform::read_json_state(path);
    if (!file) return {};
    const nlohmann::json& content = *file;
    // The bare-list form carries no mode and an offset of 0.0; any other top-level JSON kind, such
    // as a number or a string, reaches the throw below.
    if (content.is_array()) return {saved_pairs(path, content), std::nullopt, 0.0};
    if (content.is_object()) return saved_from_object(path, content);
    throw platform::FormatError(path.string() + ": neither a list of anchors nor an object");
}

void detail::_write_saved(const fs::path& song_folder, const std::string& mode, double offset_s,
                          const std::vector<Anchor>& anchors) {
    // Written field by field: the file keeps the order mode, offset_s, anchors.
    const std::string text = "{\"mode\": " + platform::dump_default(mode) +
                             ", \"offset_s\": " + platform::dump_default(offset_s) +
                             ", \"anchors\": " + platform::dump_default(anchors_json(anchors)) +
                             "}";
    // nlohmann::json objects keep their keys in sorted order by default, which is why the text is
    // assembled by hand instead of dumping one object. Writing through a temporary and a rename
    // means a reader sees either the old file or the new one, whole.
    platform::write_file_atomic(song_folder / ANCHORS_FILE, text);
}

void _log_bar_training_data(AppState& state, const std::string& song_dir,
                            const fs::path& song_folder, const std::string& mode, double offset_s,
                            const std::vector<Anchor>& anchors) {
    try {
        // The song comes from the cache and is loaded if needed; a song that fails to load lands
        // in the catch below, which is how a save for an unloadable song reports its cause.
        SongCacheEntryPtr entry = _get_song(state, song_dir);
        const std::vector<bar_training_data::Row> rows = bar_training_data::build_rows(
            song_folder.filename().string(), entry->song, mode, offset_s, anchors);
        bar_training_data::save_rows_csv(song_folder / TRAINING_ROWS_FILE, rows);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        state.log("[bar_training_data] failed to log " + song_dir + ": " +
                  platform::error_kind(error) + ": " + platform::error_message(error));
    }
}

void register_anchor_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.post("/save-anchors",
                {{"song_dir", Str},
                 {"mode", Str, "hybrid"},
                 {"anchors", List, nlohmann::json::array()},
                 {"offset_s", Float, 0.0}},
                [state](const http::Args& args) {
                    const std::string song_dir = args.str("song_dir");
                    // The folder must exist before anything else is checked, so an unknown song
                    // answers 404 even when its anchors are also bad.
                    const fs::path folder = existing_song_folder_or_404(*state, song_dir);
                    const std::vector<Anchor> anchors = _request_anchors(args, "anchors");
                    const double offset_s = args.number("offset_s");
                    if (!std::isfinite(offset_s))
                        throw platform::ValueError("offset_s must be a finite number of seconds");

                    // Bars are checked against the score when the song loads; a song that does not
                    // load still gets its anchors saved (the training rows step reports why it
                    // failed).
                    std::optional<int> n_bars;
                    // Any std::exception from loading only means the bars go unchecked against a
                    // score; the training-rows step tries the same load again, and its catch logs
                    // the reason.
                    try {
                        n_bars = _get_song(*state, song_dir)->song->data.n_bars;
                    } catch (const std::exception&) {
                    }
                    if (n_bars) {
                        curve_align::check_user_anchors(anchors, *n_bars);
                        check_anchor_count(anchors, *n_bars);
                    } else {
                        check_anchors_without_score(anchors);
                    }

                    // The mode is stored as given; it is not checked against the known modes here.
                    const std::string mode = args.str("mode");
                    // The lock is taken only after validation, so a refused request never waits
                    // behind another save of the same folder. While it is held no save of this
                    // folder is mid-write, so any temporary file still present is a leftover.
                    const std::shared_ptr<std::mutex> lock = save_lock(folder);
                    const std::lock_guard<std::mutex> guard(*lock);
                    // What a save killed part-way through left behind.
                    platform::remove_stale_temporaries(folder / ANCHORS_FILE);
                    platform::remove_stale_temporaries(folder / TRAINING_ROWS_FILE);
                    detail::_write_saved(folder, mode, offset_s, anchors);
                    _log_bar_training_data(*state, song_dir, folder, mode, offset_s, anchors);
                    // The answer is true even when the training rows failed, since that step only
                    // logs its failure.
                    return nlohmann::json{{"saved", true}};
                });
}

}  // namespace app
