/*
 * Serves the built-in page's waveform and per-bar data. "/peaks" resolves the song folder, reads
 * the recording's peaks once, stores them on the song's cache entry and merges them down to the
 * requested count. "/bar-info" loads the cached song and runs the DP aligner once per onset
 * offset, keeping the confidence on the entry. Both caches are read and written under
 * state.cache.lock, but the costly work runs with the lock released, so two requests can compute
 * the same value: for peaks the first stored copy wins, for confidence the last.
 */
#include "server/page.h"

#include <cmath>

#include "experiments/align_test.h"
#include "platform/errors.h"
#include "platform/file_search.h"
#include "platform/rounding.h"
#include "server/app.h"
#include "server/library.h"

namespace app {
namespace http = platform::http;
using http::Float;
using http::Int;
using http::Str;

namespace {

// Each value is widened to double and rounded half to even at 4 places, keeping the JSON short.
nlohmann::json rounded(const std::vector<float>& values) {
    nlohmann::json list = nlohmann::json::array();
    for (float v : values)
        list.push_back(platform::round_half_even(static_cast<double>(v), 4));
    return list;
}

// The song's waveform peaks, read from its recording on first use and kept with the entry. The
// recording is read before the entry is asked for, so that on a page's first visit the read runs
// while "/align" loads the song.
std::shared_ptr<const platform::WaveformPeaks> song_peaks(AppState& state,
                                                          const std::string& song_dir) {
    // The normalised absolute folder path is the key of cache.entries, so every spelling of the
    // same folder shares one entry.
    const std::string key = song_folder_or_404(state, song_dir, "song folder").string();
    {
        std::lock_guard<std::mutex> guard(state.cache.lock);
        if (auto it = state.cache.entries.find(key);
            it != state.cache.entries.end() && it->second->peaks)
            return it->second->peaks;
    }
    const auto file =
        _find_or_404(state, song_dir, platform::PLAYBACK_AUDIO_PATTERN, "audio track");
    std::shared_ptr<const platform::WaveformPeaks> peaks;
    try {
        // The file is read with the lock released, so other routes are not held up by a slow
        // decode.
        peaks = std::make_shared<const platform::WaveformPeaks>(platform::read_peaks(file));
    } catch (const platform::FormatError&) {  // its message names the file's absolute path
        throw platform::FormatError("the audio track under " + song_dir +
                                    " is not readable as audio");
    }
    // The entry is fetched only after the read, so on a first visit the peaks are read while
    // "/align" loads the song.
    SongCacheEntryPtr entry = _get_song(state, song_dir);
    std::lock_guard<std::mutex> guard(state.cache.lock);
    // Another request may have stored peaks in the meantime; the earlier copy is kept, so every
    // caller shares one object.
    if (!entry->peaks) entry->peaks = peaks;
    return entry->peaks;
}

// The DP aligner's per-bar confidence with onsets shifted by offset_s, computed once per offset.
std::vector<double> dp_confidence(AppState& state, SongCacheEntry& entry, double offset_s) {
    {
        // Results are keyed by the exact double, so offsets that differ in any bit are computed
        // separately.
        std::lock_guard<std::mutex> guard(state.cache.lock);
        if (auto it = entry.dp_confidence_by_offset.find(offset_s);
            it != entry.dp_confidence_by_offset.end())
            return it->second;
    }
    // The aligner runs with the lock released; a concurrent request for the same offset may
    // compute it too, and the last store wins.
    const curve_align::SongPtr shifted = curve_align::shift_onsets(entry.song, offset_s);
    std::vector<double> confidence =
        curve_align::run_dp_baseline_with_confidence(*shifted).confidence;
    std::lock_guard<std::mutex> guard(state.cache.lock);
    entry.dp_confidence_by_offset[offset_s] = confidence;
    return confidence;
}

}  // namespace

nlohmann::json detail::_peaks_json(const platform::WaveformPeaks& fine, std::size_t points) {
    const platform::WaveformPeaks merged = platform::merge_peaks(fine, points);
    // A zero sample rate gives a duration of 0 instead of a division by zero; e.g. 441000 samples
    // at 44100 Hz give 10.0 s.
    const double duration_s = fine.sample_rate_hz > 0 ? static_cast<double>(fine.n_samples) /
                                                            static_cast<double>(fine.sample_rate_hz)
                                                      : 0.0;
    return {{"duration_s", duration_s},
            {"sample_rate_hz", fine.sample_rate_hz},
            {"points", merged.min.size()},
            {"min", rounded(merged.min)},
            {"max", rounded(merged.max)}};
}

void register_page_routes(http::Routes& routes, const std::shared_ptr<AppState>& state) {
    routes.get("/peaks", {{"song_dir", Str}, {"points", Int, 2000}},
               [state](const http::Args& args) {
                   const std::int64_t points = args.integer("points");
                   if (points < 1 || points > MAX_PEAK_POINTS) {
                       throw platform::ValueError("points must be from 1 to " +
                                                  std::to_string(MAX_PEAK_POINTS) + ", got " +
                                                  std::to_string(points));
                   }
                   return detail::_peaks_json(*song_peaks(*state, args.str("song_dir")),
                                              static_cast<std::size_t>(points));
               });
    routes.get(
        "/bar-info", {{"song_dir", Str}, {"offset_s", Float, 0.0}},
        [state](const http::Args& args) {
            const double offset_s = args.number("offset_s");  // a query number is finite
            SongCacheEntryPtr entry = _get_song(*state, args.str("song_dir"));
            nlohmann::json confidence = nlohmann::json::array();
            for (double c : dp_confidence(*state, *entry, offset_s))
                confidence.push_back(std::isfinite(c) ? nlohmann::json(c) : nullptr);
            nlohmann::json sections = nlohmann::json::array();
            for (const align_test::SectionMark& s : align_test::extract_sections(entry->song->gp))
                sections.push_back({{"bar", s.bar}, {"name", s.name}});
            return nlohmann::json{{"n_bars", entry->song->data.n_bars},
                                  {"offset_s", offset_s},
                                  {"confidence", confidence},
                                  {"sections", sections}};
        });
}

}  // namespace app
