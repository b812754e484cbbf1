// Alignment: the fit step shared by every route that needs bar times, and the routes that answer
// them ("/align", "/refit", "/reload", "/tracks", "/modes").
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "experiments/align_test.h"
#include "experiments/curve_align.h"
#include "experiments/engine_table.h"
#include "platform/http_routes.h"
#include "server/song_cache.h"

namespace app {

struct AppState;

inline constexpr std::string_view DP_ANCHORS_MESSAGE =
    "dp mode has no anchor mechanism; use hybrid or smooth";

// The body of "/refit", shared by the export and REAPER fit routes.
platform::http::Shape refit_request_shape();

// What one fit is asked for. Anchors are the user's, never moved by the offset.
struct FitRequest {
    std::string mode;
    std::vector<curve_align::Anchor> anchors;
    double offset_s = 0.0;
    std::filesystem::path song_folder;
};

// The fit step: bar times of the entry's song in the request's mode, dispatched through the
// engine table, with the onsets shifted by the offset; x_dp is the DP baseline for that offset.
// Throws platform::ValueError for an unknown mode, anchors given to a mode without an anchor
// mechanism, and anchors outside the score.
curve_align::BarTimes _fit(AppState& state, SongCacheEntry& entry,
                           const curve_align::BarTimes& x_dp, const FitRequest& request);

// The full-mix branch of the fit step: the mode's engine on its cached features (built once per
// song and features key) or its cached whole-song answer, moved as a whole by the offset (anchored
// bars included; the engines never see the offset). Throws ValueError for anchors the mode cannot
// take or that lie outside the score, HttpError 500 without a song folder, and NotFoundError
// "{mode} mode needs the song's full, unseparated mix (Audio Track/*.wav) -- {e}" for a missing
// file.
FullmixAnswer _fit_fullmix(AppState& state, SongCacheEntry& entry,
                           const engine_table::Engine& engine, const FitRequest& request);

// Whether a mode's fit reads the drum stems (unknown modes count as drum modes).
bool needs_drum_song(const std::string& mode);

// Bar 0 as a pickup: its signature, beat length u (seconds) and how many of its beats fall
// before time 0.
struct Bar0Pickup {
    int num = 4;
    int den = 4;
    double u = 0.0;
    double deficit = 0.0;
    int trim = 0;  // beats of bar 0 left out: deficit rounded (halves to even), at most num - 1
};

// Whether a full bar 0 at bar 1's tempo, ending at x[1], would start more than about half a beat
// before time 0 while the fit put bar 0 within its first beat.
std::optional<Bar0Pickup> _bar0_pickup(const align_test::SongData& data,
                                       const curve_align::BarTimes& x);

// [[bar, seconds], ...] of anchors.
nlohmann::json anchors_json(const std::vector<curve_align::Anchor>& anchors);

void register_align_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

namespace detail {

// The alignment result answered by "/align" and "/refit".
nlohmann::json _result(const align_test::SongData& data, const curve_align::BarTimes& x,
                       const std::vector<curve_align::Anchor>& anchors, const std::string& mode,
                       double offset_s);

}  // namespace detail

}  // namespace app
