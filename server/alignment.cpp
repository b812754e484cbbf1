// Alignment: the fit step and the routes that answer bar times.
//
// A song is loaded once (unroll step, score, onsets, DP baseline at offset 0) and kept until
// "/reload"; every later fit reuses it, so dragging an anchor repeats only the fit.
#include "server/alignment.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <variant>

#include "experiments/curve_align_anchors.h"
#include "experiments/engine_table.h"
#include "platform/errors.h"
#include "platform/http_errors.h"
#include "server/anchors.h"
#include "server/app.h"
#include "server/library.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using curve_align::Anchor;
using curve_align::BarTimes;
using http::Float;
using http::Int;
using http::List;
using http::Str;

namespace {

// Label passed to song_folder_or_404 when the song's folder is looked up.
const std::string SONG_FOLDER_LABEL = "song folder";

// Negative offsets are accepted; only NaN and infinities are refused.
double request_offset(const http::Args& args) {
    const double offset_s = args.number("offset_s");
    if (!std::isfinite(offset_s)) {
        throw platform::ValueError("offset_s must be a finite number of seconds");
    }
    return offset_s;
}

// The refusal of anchors by a mode without an anchor mechanism.
std::string no_anchors_message(const engine_table::Engine& engine) {
    if (engine.mode == engine_table::Mode::dp) return std::string(DP_ANCHORS_MESSAGE);
    return std::string(engine.name) +
           " mode has no anchor mechanism yet; use hybrid, smooth, or rigid";
}

// Fits the cached song and answers the alignment result.
nlohmann::json align(AppState& state, SongCacheEntry& entry, const FitRequest& request) {
    // Full-mix engines answer with their own song data and bar times. Every other mode, including
    // an unknown one, first gets the DP baseline at the request's offset and then fits, and an
    // unknown mode is refused inside _fit.
    const engine_table::Engine* engine = engine_table::find_engine(request.mode);
    if (engine != nullptr && engine->family == engine_table::Family::fullmix) {
        if (!engine->takes_anchors && !request.anchors.empty())
            throw platform::ValueError(no_anchors_message(*engine));
        const FullmixAnswer fit = _fit_fullmix(state, entry, *engine, request);
        return detail::_result(fit.data, fit.x, request.anchors, request.mode, request.offset_s);
    }
    const BarTimes x_dp = _get_x_dp(state, entry, request.offset_s);
    const BarTimes x = _fit(state, entry, x_dp, request);
    return detail::_result(entry.song->data, x, request.anchors, request.mode, request.offset_s);
}

nlohmann::json modes_json() {
    nlohmann::json modes = nlohmann::json::array();
    for (const engine_table::Engine& engine : engine_table::ENGINES) {
        nlohmann::json parameters = nlohmann::json::array();
        for (const engine_table::Parameter& p : engine.parameters) {
            parameters.push_back({{"name", p.name},
                                  {"unit", p.unit},
                                  {"value", p.value},
                                  {"min", p.min},
                                  {"max", p.max},
                                  {"meaning", p.meaning}});
        }
        // Any family other than drum is reported as "fullmix".
        modes.push_back(
            {{"mode", engine.name},
             {"family", engine.family == engine_table::Family::drum ? "drum" : "fullmix"},
             {"takes_anchors", engine.takes_anchors},
             {"parameters", parameters},
             {"summary", engine.summary}});
    }
    return modes;
}

}  // namespace

http::Shape refit_request_shape() {
    // song_dir has no default and so must be given; the other fields fall back to the defaults
    // listed.
    return {{"song_dir", Str},
            {"mode", Str, "hybrid"},
            {"anchors", List, nlohmann::json::array()},
            {"track_index", Int, nullptr},
            {"offset_s", Float, 0.0},
            {"reaper_track_name", Str, nullptr},
            {"reaper_track_index", Int, nullptr}};
}

// Each anchor becomes a two-element array [bar, time_s].
nlohmann::json anchors_json(const std::vector<Anchor>& anchors) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [bar, time_s] : anchors)
        list.push_back({bar, time_s});
    return list;
}

bool needs_drum_song(const std::string& mode) {
    const engine_table::Engine* engine = engine_table::find_engine(mode);
    // Unknown modes count as drum modes, so the song is loaded with its drum data and the mode is
    // refused later in _fit.
    return engine == nullptr || engine->family != engine_table::Family::fullmix;
}

FullmixAnswer _fit_fullmix(AppState& state, SongCacheEntry& entry,
                           const engine_table::Engine& engine, const FitRequest& request) {
    const std::string mode(engine.name);
    if (!engine.takes_anchors && !request.anchors.empty())
        throw platform::ValueError(no_anchors_message(engine));
    if (request.song_folder.empty())
        throw http::HttpError(500, mode + " mode needs song_dir, not provided");
    std::mutex& lock = state.cache.lock;
    FullmixAnswer answer;
    try {
        // Anchor-taking engines cache only their features, because the fit changes with the
        // anchors. Other engines cache the whole answer under the mode name, because it never
        // changes.
        if (engine.takes_anchors) {
            // Engines that share a features_key share one cached feature set; an empty key falls
            // back to the engine name.
            const std::string key(engine.features_key.empty() ? engine.name : engine.features_key);
            engine_table::FullmixFeaturesPtr features;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (auto it = entry.fullmix_features.find(key); it != entry.fullmix_features.end())
                    features = it->second;
            }
            // The lock is held only for the map lookup and store, not for the build, so two
            // concurrent requests may each build; the later store replaces the earlier.
            if (!features) {
                features = std::make_shared<const engine_table::FullmixFeatures>(
                    engine.fullmix.build_features(request.song_folder));
                ++state.cache.feature_builds;
                std::lock_guard<std::mutex> guard(lock);
                entry.fullmix_features[key] = features;
            }
            // Features are a variant, and every alternative has data.n_bars.
            const int n_bars = std::visit([](const auto& f) { return f.data.n_bars; }, *features);
            check_anchor_count(request.anchors, n_bars);
            dtw_align::EngineResult result =
                engine.fullmix.align_from_features(*features, request.anchors, state.log);
            answer = {std::move(result.data), std::move(result.x_refined)};
        } else {
            bool cached = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (auto it = entry.fullmix.find(mode); it != entry.fullmix.end()) {
                    answer = it->second;
                    cached = true;
                }
            }
            if (!cached) {
                dtw_align::EngineResult result = engine.fullmix.align_song(request.song_folder);
                answer = {std::move(result.data), std::move(result.x_refined)};
                ++state.cache.feature_builds;
                std::lock_guard<std::mutex> guard(lock);
                entry.fullmix[mode] = answer;
            }
        }
    } catch (const platform::NotFoundError& e) {
        throw platform::NotFoundError(
            mode + " mode needs the song's full, unseparated mix (Audio Track/*.wav) -- " +
            e.what());
    }
    // The offset is added to this copy after caching, so cached answers stay at offset 0. For
    // example, a cached bar time of 2.0 s with offset_s 1.5 gives 3.5 s.
    for (double& t : answer.x)
        t += request.offset_s;
    return answer;
}

BarTimes _fit(AppState& state, SongCacheEntry& entry, const BarTimes& x_dp,
              const FitRequest& request) {
    const engine_table::Engine* engine = engine_table::find_engine(request.mode);
    if (engine == nullptr) throw platform::ValueError("unknown mode '" + request.mode + "'");
    if (!engine->takes_anchors && !request.anchors.empty())
        throw platform::ValueError(no_anchors_message(*engine));
    if (engine->family == engine_table::Family::fullmix)
        return _fit_fullmix(state, entry, *engine, request).x;
    // The DP mode returns the baseline unchanged; anchors were already refused above unless the
    // engine takes them.
    if (engine->mode == engine_table::Mode::dp) return x_dp;
    curve_align::check_user_anchors(request.anchors, entry.song->data.n_bars);
    check_anchor_count(request.anchors, entry.song->data.n_bars);
    // The onsets are shifted by the offset before the fit, which keeps the fit's bar times on the
    // same clock as x_dp.
    const curve_align::SongPtr shifted = curve_align::shift_onsets(entry.song, request.offset_s);
    return engine_table::fit_drum_mode(*engine, *shifted, x_dp, request.anchors);
}

std::optional<Bar0Pickup> _bar0_pickup(const align_test::SongData& data, const BarTimes& x) {
    if (data.n_bars < 2 || x.size() < 3 || data.time_sig.size() < 2) return std::nullopt;
    const std::vector<double> beats = curve_align::bar_beats(data);
    // Bar 1's length divided by its beat count gives the length of one beat of bar_beats, and u is
    // then the length of one note of the first signature's denominator.
    const double quarter = (x[2] - x[1]) / beats[1];
    const auto [num, den] = data.time_sig[0];
    const double u = quarter * 4.0 / den;
    if (!(u > 0.0) || !(x[0] < u)) return std::nullopt;
    // Counts the units by which a full bar 0 ending at x[1] would start before zero. For example,
    // in 4/4 with u = 0.5 s and x[1] = 1.0 s, deficit = (2.0 - 1.0) / 0.5 = 2, so trim = 2.
    const double deficit = (num * u - x[1]) / u;
    if (!std::isfinite(deficit)) return std::nullopt;
    // Capped before the conversion, so a far-off fit cannot overflow the integer.
    const double rounded = std::min(std::nearbyint(deficit), static_cast<double>(num - 1));
    // The trim is capped at num - 1 units and floored at 0, so a pickup always keeps at least one
    // unit.
    const int trim = static_cast<int>(std::max(rounded, 0.0));
    if (trim < 1) return std::nullopt;
    return Bar0Pickup{num, den, u, deficit, trim};
}

nlohmann::json detail::_result(const align_test::SongData& data, const BarTimes& x,
                               const std::vector<Anchor>& anchors, const std::string& mode,
                               double offset_s) {
    nlohmann::json pickup_start = nullptr;
    if (std::optional<Bar0Pickup> pickup = _bar0_pickup(data, x))
        pickup_start = x[1] - pickup->num * pickup->u;
    nlohmann::json time_sig = nlohmann::json::array();
    for (const auto& [num, den] : data.time_sig)
        time_sig.push_back({num, den});
    // Gives one tempo per bar from the bar times and each bar's beat count.
    const nlohmann::json tempo = curve_align::bar_tempi_bpm(curve_align::bar_beats(data), x);
    return {{"n_bars", data.n_bars}, {"pickup_start_s", pickup_start},
            {"time_sig", time_sig},  {"bar_times", x},
            {"tempo_bpm", tempo},    {"anchors", anchors_json(anchors)},
            {"mode", mode},          {"offset_s", offset_s}};
}

void register_align_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.post("/align", {{"song_dir", Str}, {"mode", Str, "hybrid"}, {"offset_s", Float, 0.0}},
                [state](const http::Args& args) {
                    const std::string song_dir = args.str("song_dir");
                    // The request offset is validated even when the saved offset will be used
                    // instead.
                    const double request_offset_s = request_offset(args);
                    SongCacheEntryPtr entry =
                        _get_song(*state, song_dir, needs_drum_song(args.str("mode")));
                    const fs::path folder = song_folder_or_404(*state, song_dir, SONG_FOLDER_LABEL);
                    SavedAnchors saved = _load_saved(folder);
                    // Saved anchors bring their saved offset with them; without saved anchors the
                    // request's offset applies.
                    const double offset_s =
                        saved.anchors.empty() ? request_offset_s : saved.offset_s;
                    // The saved offset comes from disk rather than through request_offset, so it
                    // is checked here.
                    if (!std::isfinite(offset_s)) {
                        throw platform::ValueError("the saved offset_s is not a finite number");
                    }
                    return align(*state, *entry,
                                 {args.str("mode"), std::move(saved.anchors), offset_s, folder});
                });
    routes.post("/refit", refit_request_shape(), [state](const http::Args& args) {
        const std::string song_dir = args.str("song_dir");
        // Refit fits the anchors in the request and does not read the saved ones.
        std::vector<Anchor> anchors = _request_anchors(args, "anchors");
        const double offset_s = request_offset(args);
        SongCacheEntryPtr entry = _get_song(*state, song_dir, needs_drum_song(args.str("mode")));
        const fs::path folder = song_folder_or_404(*state, song_dir, SONG_FOLDER_LABEL);
        return align(*state, *entry, {args.str("mode"), std::move(anchors), offset_s, folder});
    });
    routes.post("/reload", {{"song_dir", Str}}, [state](const http::Args& args) {
        // Dropping the cached song makes the next request load and baseline it again.
        _forget_song(*state, args.str("song_dir"));
        return nlohmann::json{{"ok", true}};
    });
    routes.get("/tracks", {{"song_dir", Str}}, [state](const http::Args& args) {
        // This loads the song with _get_song's default for the drum flag, since listing tracks
        // names no mode.
        SongCacheEntryPtr entry = _get_song(*state, args.str("song_dir"));
        nlohmann::json tracks = nlohmann::json::array();
        for (const align_test::TrackInfo& track : align_test::list_tracks(entry->song->gp))
            tracks.push_back(track.to_json());
        return tracks;
    });
    routes.get("/modes", {}, [](const http::Args&) { return modes_json(); });
}

}  // namespace app
