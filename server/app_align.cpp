// Alignment: the song cache, the fit step and the routes that answer bar times.
//
// A song is loaded once (unroll step, score, onsets, DP baseline at offset 0) and kept until
// "/reload"; every later fit reuses it, so dragging an anchor repeats only the fit.
#include <httplib.h>

#include <algorithm>
#include <cmath>

#include "experiments/bar_training_data.h"
#include "platform/errors.h"
#include "server/app.h"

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

const std::string SONG_FOLDER_LABEL = "song folder";

// Reads the song, runs its DP baseline at offset 0, and makes the entry (not yet stored).
SongCacheEntryPtr load_entry(AppState& state, const fs::path& folder) {
    // The unroll step runs before load_song reads the folder. Both loads and DP baselines are
    // counted on the cache, which tests read.
    _ensure_unrolled(state, folder);
    auto entry = std::make_shared<SongCacheEntry>();
    entry->song = curve_align::load_song(folder);
    ++state.cache.loads;
    entry->x_dp = curve_align::run_dp_baseline(*entry->song);
    ++state.cache.dp_baselines;
    // Seeding offset 0.0 lets the first fit at the default offset reuse this baseline instead of
    // running DP again.
    entry->x_dp_by_offset.emplace(0.0, entry->x_dp);
    return entry;
}

double request_offset(const http::Args& args) {
    const double offset_s = args.number("offset_s");
    if (!std::isfinite(offset_s)) {
        throw platform::ValueError("offset_s must be a finite number of seconds");
    }
    return offset_s;
}

// Each anchor becomes a two-element [bar, seconds] array; with no anchors the result is an empty
// list, not null.
nlohmann::json anchors_json(const std::vector<Anchor>& anchors) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [bar, time_s] : anchors)
        list.push_back({bar, time_s});
    return list;
}

// Fits the cached song and answers the alignment result.
nlohmann::json align(AppState& state, SongCacheEntry& entry, const fs::path& folder,
                     const std::string& mode, const std::vector<Anchor>& anchors, double offset_s) {
    // The baseline for the requested offset is fetched before the fit, because dp mode answers it
    // directly and the drum modes receive it as x_dp.
    const BarTimes x_dp = _get_x_dp(state, entry, offset_s);
    const BarTimes x = _fit(state, entry, x_dp, mode, anchors, offset_s, folder);
    return _result(entry.song->data, x, anchors, mode, offset_s);
}

}  // namespace

http::Shape refit_request_shape() {
    // /refit itself reads only song_dir, mode, anchors and offset_s; the track and REAPER fields
    // default to null for the routes that share this shape.
    return {{"song_dir", Str},
            {"mode", Str, "hybrid"},
            {"anchors", List, nlohmann::json::array()},
            {"track_index", Int, nullptr},
            {"offset_s", Float, 0.0},
            {"reaper_track_name", Str, nullptr},
            {"reaper_track_index", Int, nullptr}};
}

SongCacheEntryPtr _get_song(AppState& state, const std::string& song_dir) {
    // The folder is resolved first, so an unknown song_dir answers 404 before the cache is
    // consulted.
    const fs::path folder = song_folder_or_404(state, song_dir, SONG_FOLDER_LABEL);
    SongCache& cache = state.cache;
    std::promise<SongCacheEntryPtr> promise;
    std::shared_ptr<PendingLoad> pending, mine;
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        // There are three cases under the lock: a cached entry is returned at once, a load another
        // request already registered is joined, or this request registers its own PendingLoad.
        if (auto it = cache.entries.find(song_dir); it != cache.entries.end()) return it->second;
        if (auto it = cache.loading.find(song_dir); it != cache.loading.end()) {
            pending = it->second;
        } else {
            mine = std::make_shared<PendingLoad>(PendingLoad{promise.get_future().share()});
            cache.loading.emplace(song_dir, mine);
        }
    }
    // Waiting on the shared future happens outside the lock; it yields the loader's entry or
    // rethrows the loader's exception.
    if (pending) return pending->entry.get();  // another request is loading it

    // Ends this load's registration and stores its entry, unless a "/reload" withdrew the load
    // meanwhile: then the answer is still given, but nothing possibly stale is kept.
    auto finish = [&](const SongCacheEntryPtr& entry) {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.loading.find(song_dir);
        // The check compares identity with mine, not just presence: after a /reload has erased
        // this load, a newer request may have registered its own, which must not be removed or
        // overwritten.
        if (it == cache.loading.end() || it->second != mine) return;
        cache.loading.erase(it);
        if (entry) cache.entries[song_dir] = entry;
    };
    try {
        // The load runs without the cache lock, so cache hits and loads of other songs can go
        // ahead meanwhile.
        SongCacheEntryPtr entry = load_entry(state, folder);
        finish(entry);
        promise.set_value(entry);
        return entry;
    } catch (...) {
        // A failed load is unregistered and not cached, so the next request tries again, while
        // requests already waiting receive the same exception.
        finish(nullptr);
        promise.set_exception(std::current_exception());
        throw;
    }
}

void _drop_song(AppState& state, const fs::path& song_folder) {
    auto names_folder = [&](const std::string& key) {
        // Every cache key that resolves to the folder is erased, since different song_dir texts
        // can name the same folder; loads still in progress are left in place.
        return song_folder_in_library(state.dtw_root, key) == song_folder;
    };
    std::lock_guard<std::mutex> guard(state.cache.lock);
    std::erase_if(state.cache.entries, [&](const auto& item) { return names_folder(item.first); });
}

BarTimes _get_x_dp(AppState& state, SongCacheEntry& entry, double offset_s) {
    {
        std::lock_guard<std::mutex> guard(state.cache.lock);
        // Baselines are keyed by the exact offset double, so 0.25 and 0.250001 each get their own
        // baseline.
        if (auto it = entry.x_dp_by_offset.find(offset_s); it != entry.x_dp_by_offset.end())
            return it->second;
    }
    // DP runs outside the lock, so two requests for the same new offset can both run it; the later
    // store replaces the earlier one.
    const curve_align::SongPtr shifted = curve_align::shift_onsets(entry.song, offset_s);
    BarTimes x_dp = curve_align::run_dp_baseline(*shifted);
    ++state.cache.dp_baselines;
    std::lock_guard<std::mutex> guard(state.cache.lock);
    entry.x_dp_by_offset[offset_s] = x_dp;
    return x_dp;
}

BarTimes _fit(AppState& /*state*/, SongCacheEntry& entry, const BarTimes& x_dp,
              const std::string& mode, const std::vector<Anchor>& anchors, double offset_s,
              const fs::path& /*song_folder*/) {
    // dp mode answers the baseline itself and has no anchor mechanism, so any anchor is refused.
    if (mode == "dp") {
        if (!anchors.empty()) throw platform::ValueError(std::string(DP_ANCHORS_MESSAGE));
        return x_dp;
    }
    const curve_align::Song& song = *entry.song;
    // The full-mix modes branch off here, before the drum fits, once their engines are wired.
    const bool drum_mode =
        std::find(bar_training_data::DRUM_MODES.begin(), bar_training_data::DRUM_MODES.end(),
                  mode) != bar_training_data::DRUM_MODES.end();
    // Apart from dp, any mode outside DRUM_MODES is unknown here.
    if (!drum_mode) throw platform::ValueError("unknown mode '" + mode + "'");
    curve_align::check_user_anchors(anchors, song.data.n_bars);
    // Only the onsets move with the offset; the anchors reach the fit unchanged.
    const curve_align::SongPtr shifted = curve_align::shift_onsets(entry.song, offset_s);
    return *bar_training_data::fit_drum_mode(*shifted, mode, x_dp, anchors);
}

std::optional<Bar0Pickup> _bar0_pickup(const align_test::SongData& data, const BarTimes& x) {
    // A pickup needs bar 1's length from x[1] and x[2] and a signature for bar 0; shorter data has
    // no pickup.
    if (data.n_bars < 2 || x.size() < 3 || data.time_sig.size() < 2) return std::nullopt;
    const std::vector<double> beats = curve_align::bar_beats(data);
    // As a worked case, take beats[1] = 4 with x[1] = 0.8 and x[2] = 2.8, so quarter = 0.5; bar 0
    // in 4/4 then gives u = 0.5. With x[0] = 0.1, deficit = (2.0 - 0.8) / 0.5 = 2.4, which rounds
    // to trim 2.
    const double quarter = (x[2] - x[1]) / beats[1];
    const auto [num, den] = data.time_sig[0];
    const double u = quarter * 4.0 / den;
    // !(u > 0.0) also rejects a NaN u, and x[0] must fall inside bar 0's first beat.
    if (!(u > 0.0) || !(x[0] < u)) return std::nullopt;
    const double deficit = (num * u - x[1]) / u;
    if (!std::isfinite(deficit)) return std::nullopt;
    // Capped before the conversion, so a far-off fit cannot overflow the integer.
    const double rounded = std::min(std::nearbyint(deficit), static_cast<double>(num - 1));
    const int trim = static_cast<int>(std::max(rounded, 0.0));
    if (trim < 1) return std::nullopt;
    return Bar0Pickup{num, den, u, deficit, trim};
}

nlohmann::json _result(const align_test::SongData& data, const BarTimes& x,
                       const std::vector<Anchor>& anchors, const std::string& mode,
                       double offset_s) {
    nlohmann::json pickup_start = nullptr;
    if (std::optional<Bar0Pickup> pickup = _bar0_pickup(data, x))
        pickup_start = x[1] - pickup->num * pickup->u;
    nlohmann::json time_sig = nlohmann::json::array();
    for (const auto& [num, den] : data.time_sig)
        time_sig.push_back({num, den});
    const std::vector<double> beats = curve_align::bar_beats(data);
    nlohmann::json tempo = nlohmann::json::array();
    // Bar b's tempo is its beats over its duration, so 4 beats in 2.0 s gives 120. The list has
    // one entry for each bar that has both a start and an end in x.
    for (std::size_t b = 0; b < beats.size() && b + 1 < x.size(); ++b)
        tempo.push_back(beats[b] * 60.0 / (x[b + 1] - x[b]));
    return {{"n_bars", data.n_bars}, {"pickup_start_s", pickup_start},
            {"time_sig", time_sig},  {"bar_times", x},
            {"tempo_bpm", tempo},    {"anchors", anchors_json(anchors)},
            {"mode", mode},          {"offset_s", offset_s}};
}

void register_align_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.post("/align", {{"song_dir", Str}, {"mode", Str, "hybrid"}, {"offset_s", Float, 0.0}},
                [state](const http::Args& args) {
                    const std::string song_dir = args.str("song_dir");
                    const double request_offset_s = request_offset(args);
                    SongCacheEntryPtr entry = _get_song(*state, song_dir);
                    const fs::path folder = song_folder_or_404(*state, song_dir, SONG_FOLDER_LABEL);
                    const SavedAnchors saved = _load_saved(folder);
                    // Saved anchors bring their saved offset with them, so the fit matches what
                    // was saved; without saved anchors the request's offset is used. The mode
                    // always comes from the request, not the file.
                    const double offset_s =
                        saved.anchors.empty() ? request_offset_s : saved.offset_s;
                    // The saved offset comes from the file without a finiteness check, hence this
                    // second test.
                    if (!std::isfinite(offset_s)) {
                        throw platform::ValueError("the saved offset_s is not a finite number");
                    }
                    return align(*state, *entry, folder, args.str("mode"), saved.anchors, offset_s);
                });
    routes.post("/refit", refit_request_shape(), [state](const http::Args& args) {
        const std::string song_dir = args.str("song_dir");
        // Anchor shapes are validated before the song loads, so a malformed body answers 422
        // without triggering a load.
        const std::vector<Anchor> anchors = _request_anchors(args, "anchors");
        const double offset_s = request_offset(args);
        SongCacheEntryPtr entry = _get_song(*state, song_dir);
        const fs::path folder = song_folder_or_404(*state, song_dir, SONG_FOLDER_LABEL);
        return align(*state, *entry, folder, args.str("mode"), anchors, offset_s);
    });
    routes.post("/reload", {{"song_dir", Str}}, [state](const http::Args& args) {
        const std::string song_dir = args.str("song_dir");
        // Dropping the pending load means an in-flight load still answers its waiters but caches
        // nothing, so the next request loads afresh.
        std::lock_guard<std::mutex> guard(state->cache.lock);
        state->cache.entries.erase(song_dir);
        state->cache.loading.erase(song_dir);
        return nlohmann::json{{"ok", true}};
    });
    routes.get("/tracks", {{"song_dir", Str}}, [state](const http::Args& args) {
        SongCacheEntryPtr entry = _get_song(*state, args.str("song_dir"));
        nlohmann::json tracks = nlohmann::json::array();
        for (const align_test::TrackInfo& track : align_test::list_tracks(entry->song->gp))
            tracks.push_back(track.to_json());
        return tracks;
    });
}

}  // namespace app
