// The anchors file of a song folder ("anchors.json"), the route that saves it, and the training
// rows written beside it on every save.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/curve_align.h"
#include "platform/http_routes.h"

namespace app {

struct AppState;

inline constexpr std::string_view ANCHORS_FILE = "anchors.json";
inline constexpr std::string_view TRAINING_ROWS_FILE = "bar_training_data.csv";

// What "anchors.json" holds: anchors (normalised), the mode and offset they were saved under.
struct SavedAnchors {
    std::vector<curve_align::Anchor> anchors;
    std::optional<std::string> mode;
    double offset_s = 0.0;
};

// [bar, seconds] pairs as (bar truncated toward zero, seconds). Throws platform::ValueError for
// an entry that is not a pair of numbers, or a bar no score could have (not finite, beyond int).
std::vector<curve_align::Anchor> _normalize_anchors(const nlohmann::json& pairs);

// No recording is longer than a day: an anchor time beyond this many seconds either way is a
// mistake, not a position.
inline constexpr double MAX_ANCHOR_TIME_S = 86400.0;

// Throws platform::ValueError for more anchors than the score has bar starts (n_bars + 1).
void check_anchor_count(const std::vector<curve_align::Anchor>& anchors, int n_bars);

// The anchors of a request field: 422 (HttpError) for entries that are not [bar, seconds]
// pairs, then _normalize_anchors; a time beyond MAX_ANCHOR_TIME_S either way is a ValueError.
std::vector<curve_align::Anchor> _request_anchors(const platform::http::Args& args,
                                                  const std::string& field);

// Reads "anchors.json" of the song folder in either form: a bare array of pairs (mode null,
// offset 0.0) or {"mode", "offset_s", "anchors"}. A missing file gives no anchors. A file that
// is not valid JSON or holds values of the wrong kind throws platform::FormatError.
SavedAnchors _load_saved(const std::filesystem::path& song_folder);

// Writes the song's training rows for a save; never throws. A failure becomes the console line
// "[bar_training_data] failed to log {song_dir}: {kind}: {message}" and leaves any earlier file.
void _log_bar_training_data(AppState& state, const std::string& song_dir,
                            const std::filesystem::path& song_folder, const std::string& mode,
                            double offset_s, const std::vector<curve_align::Anchor>& anchors);

void register_anchor_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

namespace detail {

// Why one request or file value is not a [bar, seconds] pair; nullopt when it is one.
std::optional<std::string> _anchor_shape_problem(const nlohmann::json& pair);

// Writes "anchors.json" ({"mode", "offset_s", "anchors"} in that order, default JSON layout)
// through a temporary file and a rename.
void _write_saved(const std::filesystem::path& song_folder, const std::string& mode,
                  double offset_s, const std::vector<curve_align::Anchor>& anchors);

}  // namespace detail

}  // namespace app
