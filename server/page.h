// The built-in page's read-only routes: the recording's waveform peaks ("/peaks") and what the
// page draws per bar beside the fitted times ("/bar-info": the DP aligner's confidence and the
// score's sections).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "platform/http_routes.h"
#include "platform/waveform_peaks.h"

namespace app {

struct AppState;

inline constexpr std::int64_t MAX_PEAK_POINTS = 100000;

void register_page_routes(platform::http::Routes& routes, const std::shared_ptr<AppState>& state);

namespace detail {

// {"duration_s", "sample_rate_hz", "points", "min", "max"}: the fine peaks merged to `points`
// pairs, values rounded to 4 places.
nlohmann::json _peaks_json(const platform::WaveformPeaks& fine, std::size_t points);

}  // namespace detail

}  // namespace app
