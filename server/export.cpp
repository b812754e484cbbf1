// MIDI export: the fit of a request's bars, the pickup bar, and the "-AUTO-SYNCED.mid" file.
#include "server/export.h"

#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "experiments/align_test_midi.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/http_errors.h"
#include "platform/text_format.h"
#include "server/anchors.h"
#include "server/app.h"
#include "server/drum_map.h"
#include "server/library.h"
#include "server/reaper_bridge.h"
#include "server/song_cache.h"
#include "server/song_import.h"

namespace app {
namespace fs = std::filesystem;
namespace http = platform::http;
using curve_align::BarTimes;

namespace {

std::string trimmed(std::string_view text) {
    // Unlike the drum map's integer parser, this also strips form feed and vertical tab.
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

align_test::TrackInfo target_track(const fs::path& gp, std::optional<int> track_index) {
    const std::vector<align_test::TrackInfo> tracks = align_test::list_tracks(gp);
    for (const align_test::TrackInfo& track : tracks) {
        // With an index, the track is matched by its TrackInfo.index and not by list position.
        // Without one, the first drum track is used.
        if (track_index ? track.index == *track_index : track.is_drums) return track;
    }
    if (!track_index) throw platform::NotFoundError(std::string(NO_DRUM_TRACK_MESSAGE));
    throw platform::NotFoundError("no existe la pista índice " + std::to_string(*track_index) +
                                  " en el .gp");
}

// File name and default REAPER track name of the exported track.
struct ExportNames {
    std::string file;
    std::string reaper_track;
};

ExportNames export_names(const fs::path& gp, const align_test::TrackInfo& track) {
    // A drum track is named after the score file's stem and gets a fixed REAPER track name,
    // whatever the track itself is called.
    if (track.is_drums) {
        return {gp.stem().string() + std::string(EXPORT_SUFFIX),
                std::string(DRUMS_REAPER_TRACK_NAME)};
    }
    std::string cleaned;
    try {
        cleaned = song_import::sanitize_component(track.name);
    } catch (const platform::ValueError& e) {
        throw http::HttpError(500, "track " + std::to_string(track.index) + " ('" + track.name +
                                       "') leaves no file name: " + e.what());
    }
    std::string reaper_track = cleaned;
    // Only the REAPER name swaps spaces for underscores: a cleaned "Lead Guitar" gives the track
    // "Lead_Guitar", while the file keeps the space.
    std::replace(reaper_track.begin(), reaper_track.end(), ' ', '_');
    return {cleaned + std::string(EXPORT_SUFFIX), std::move(reaper_track)};
}

}  // namespace

ExportRequest export_request(const http::Args& args) {
    ExportRequest request;
    request.song_dir = args.str("song_dir");
    request.mode = args.str("mode");
    request.anchors = _request_anchors(args, "anchors");
    request.offset_s = args.number("offset_s");
    // A NaN or infinite offset is refused before any fitting starts.
    if (!std::isfinite(request.offset_s))
        throw platform::ValueError("offset_s must be a finite number of seconds");
    if (args.has("track_index")) {
        const std::int64_t index = args.integer("track_index");
        // An index that doesn't fit in int gets the same not-found message as an index that is
        // missing from the score.
        if (index < std::numeric_limits<int>::min() || index > std::numeric_limits<int>::max()) {
            throw platform::NotFoundError("no existe la pista índice " + std::to_string(index) +
                                          " en el .gp");
        }
        request.track_index = static_cast<int>(index);
    }
    if (args.has("reaper_track_name")) request.reaper_track_name = args.str("reaper_track_name");
    return request;
}

ExportScore _pickup_bar(const align_test::SongData& data, std::vector<double>& bar_times,
                        const Bar0Pickup& pickup, const platform::LogLine& log) {
    // With num 4 and trim 3, new_num is 1. If bar_times[1] is 2.0 and pickup.u is 0.5, bar 0
    // starts at 1.5, clamped at 0. This needs at least two bar times.
    const int new_num = pickup.num - pickup.trim;
    bar_times[0] = std::max(0.0, bar_times[1] - new_num * pickup.u);
    // The trim is counted in quarter notes: trim 3 of a 4/4 bar is 3.0, and trim 3 of a 6/8 bar is
    // 1.5.
    ExportScore score{data, pickup.trim * 4.0 / pickup.den};
    // Only this copy of the score gets the shortened first time signature; the cached song data is
    // left as it was.
    score.data.time_sig[0] = {new_num, pickup.den};
    platform::log_line(log, platform::format("[export] compas 1 como anacrusa: %d/%d -> %d/%d "
                                             "(empezaria %.2f tiempos antes del audio), "
                                             "arranca en %.3fs",
                                             pickup.num, pickup.den, new_num, pickup.den,
                                             pickup.deficit, bar_times[0]));
    return score;
}

FittedBars _fit_bars(AppState& state, const ExportRequest& request) {
    const SongCacheEntryPtr entry = _get_song(state, request.song_dir);
    const fs::path folder = song_folder_or_404(state, request.song_dir, "song folder");
    const BarTimes x_dp = _get_x_dp(state, *entry, request.offset_s);
    const BarTimes fitted =
        _fit(state, *entry, x_dp, {request.mode, request.anchors, request.offset_s, folder});

    FittedBars result{entry->song, {entry->song->data, 0.0}, fitted};
    // x refers into result, so the pickup change and the clamp below both land in the returned
    // bars.
    std::vector<double>& x = result.bar_times;
    // The pickup check sees the bar times before any clamp.
    if (std::optional<Bar0Pickup> pickup = _bar0_pickup(entry->song->data, x))
        result.score = _pickup_bar(entry->song->data, x, *pickup, state.log);
    // Bar 0 is moved to zero only when it is negative and bar 1 is positive: [-0.2, 1.8] becomes
    // [0, 1.8]. When bar 1 is at or before zero, the times are left as they are.
    if (x.size() >= 2 && x[0] < 0.0 && x[1] > 0.0) x[0] = 0.0;
    return result;
}

fs::path _midi_dir(const fs::path& song_folder) {
    // An existing MIDI folder is reused; otherwise DEFAULT_MIDI_FOLDER is created inside the song
    // folder.
    if (std::optional<fs::path> found = platform::find_midi_folder(song_folder)) return *found;
    const fs::path created = song_folder / DEFAULT_MIDI_FOLDER;
    fs::create_directories(created);
    return created;
}

ExportCurve _export_curve(const FittedBars& fitted, const std::string& song_dir) {
    const align_test::SongData& data = fitted.score.data;
    const auto n_bars = static_cast<std::size_t>(data.n_bars);
    // n_bars bars need n_bars + 1 times, for each start plus the final end. Any extra trailing
    // times are dropped.
    if (data.n_bars < 1 || fitted.bar_times.size() < n_bars + 1)
        throw platform::FormatError("the score of " + song_dir + " has no bars to export");
    ExportCurve out;
    out.bars.assign(fitted.bar_times.begin(),
                    fitted.bar_times.begin() + static_cast<long>(n_bars) + 1);
    out.curve = align_test::_tempo_curve(data, out.bars);
    // The lead-in is judged from the first bar's start, tempo and time signature of the computed
    // curve.
    out.lead_in = reaper_bridge::lead_in_measure(out.curve.bar_starts[0], out.curve.bpms[0],
                                                 out.curve.time_sigs[0]);
    if (!out.lead_in && out.bars[0] > 0.0) {
        // A gap too short for a lead-in measure: bar 0 starts with the file instead, a few
        // milliseconds longer, so that every later bar keeps its fitted time.
        out.bars[0] = 0.0;
        out.curve = align_test::_tempo_curve(data, out.bars);
    }
    return out;
}

ExportedMidi _export_midi(AppState& state, const ExportRequest& request) {
    FittedBars fitted = _fit_bars(state, request);
    const align_test::SongData& data = fitted.score.data;
    const auto n_bars = static_cast<std::size_t>(data.n_bars);
    ExportCurve exported = _export_curve(fitted, request.song_dir);
    const std::vector<double>& bars = exported.bars;
    const align_test::TempoCurve& curve = exported.curve;
    const std::optional<align_test::LeadIn>& lead_in = exported.lead_in;

    const fs::path& gp = fitted.song->gp;
    // The track is resolved after fitting, so a missing track is only reported once the fit has
    // already run.
    const align_test::TrackInfo track = target_track(gp, request.track_index);
    const fs::path folder = song_folder_or_404(state, request.song_dir, "song folder");
    ExportNames names = export_names(gp, track);
    const fs::path out_path = _midi_dir(folder) / names.file;

    align_test::TrackExportOptions options;
    for (const auto& [bar, seconds] : request.anchors)
        options.anchor_bars.push_back(bar);
    options.trim_quarters = fitted.score.pickup_trim_quarters;
    options.lead_in = align_test::lead_in_rule(lead_in);
    // The drum map is read only for drum tracks, so a damaged map file only makes drum exports
    // fail.
    if (track.is_drums) {
        DrumMap map = _load_drum_map(folder);
        options.drum_pitch_mode = std::move(map.mode);
        options.note_overrides = std::move(map.overrides);
    }
    const platform::LogLine& log = state.log;
    // The MIDI file is written before the REAPER track name is chosen, and it overwrites any
    // earlier export of the same name.
    align_test::export_track_midi(
        bars, data, gp, track.index, track.name, out_path, options,
        [&log](std::string_view line) { platform::log_line(log, std::string(line)); });

    if (request.reaper_track_name) {
        std::string chosen = trimmed(*request.reaper_track_name);
        // A requested name that is blank after trimming keeps the default name.
        if (!chosen.empty()) names.reaper_track = std::move(chosen);
    }
    return {out_path,
            bars[n_bars],
            curve.bar_starts,
            curve.bpms,
            curve.time_sigs,
            track.is_drums,
            std::move(names.reaper_track)};
}

void register_export_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.post("/export", refit_request_shape(), [state](const http::Args& args) {
        const ExportedMidi exported = _export_midi(*state, export_request(args));
        // This route answers only with the written file's path.
        return nlohmann::json{{"path", exported.path.string()}};
    });
}

}  // namespace app
