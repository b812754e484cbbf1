// The song cache: one entry per song folder, so that the slow work (unroll step, score, onset
// detection, the DP baseline) is done once and every later fit reuses it.
#pragma once

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "experiments/curve_align.h"
#include "experiments/curve_align_song.h"
#include "experiments/engine_table.h"
#include "platform/waveform_peaks.h"

namespace app {

struct AppState;

// A whole-song full-mix answer: the score data the engine read and its final bar times.
struct FullmixAnswer {
    align_test::SongData data;
    curve_align::BarTimes x;
};

// What the cache keeps of one song. `song` is read-only and set before the entry is shared; it is
// null for a song loaded for the full-mix modes only whose drum stem is missing. The maps grow as
// new offsets and modes are asked for and are only touched under SongCache::lock.
struct SongCacheEntry {
    curve_align::SongPtr song;                               // onsets unshifted
    curve_align::BarTimes x_dp;                              // DP baseline at offset 0
    std::map<double, curve_align::BarTimes> x_dp_by_offset;  // offset (exact value) -> baseline
    std::map<std::string, FullmixAnswer> fullmix;            // full-mix mode -> its answer
    // Features key -> the anchor-free features of the full-mix modes that share that key.
    std::map<std::string, engine_table::FullmixFeaturesPtr> fullmix_features;
    // The page's view of the song: the DP aligner's per-bar confidence by offset (offset 0 from
    // the load) and the recording's waveform peaks, read on first request.
    std::map<double, std::vector<double>> dp_confidence_by_offset;
    std::shared_ptr<const platform::WaveformPeaks> peaks;
};
using SongCacheEntryPtr = std::shared_ptr<SongCacheEntry>;

// A song being loaded: requests that miss the same key meanwhile wait for this load.
struct PendingLoad {
    std::shared_future<SongCacheEntryPtr> entry;
};

// Song folder (absolute, normalised) -> entry, whatever spelling of it the requests sent. One
// lock guards the map, the loads in flight and every
// entry's inner maps; loading, DP baselines and fits run outside it.
struct SongCache {
    std::mutex lock;
    std::map<std::string, SongCacheEntryPtr> entries;
    std::map<std::string, std::shared_ptr<PendingLoad>> loading;
    // Slow work done so far, for diagnostics: songs read from disk, DP baselines computed.
    std::atomic<long> loads{0};
    std::atomic<long> dp_baselines{0};
    std::atomic<long> feature_builds{0};  // full-mix feature records and whole-song answers
};

// The cache entry of song_dir: the cached one, or the unroll step, the song's load and its DP
// baseline at offset 0 (one load per key at a time; concurrent misses wait for it). A song_dir
// outside the library answers NotFoundError "no song folder found under {song_dir}"; the
// loader's errors pass through with the song folder named as the request named it (a missing
// score or stem is a NotFoundError, a damaged file a FormatError). With need_drums false (the
// full-mix modes) a song whose drum load finds a file missing is cached without its `song`; a
// later request that needs the drums loads it again, keeping the full-mix results.
SongCacheEntryPtr _get_song(AppState& state, const std::string& song_dir, bool need_drums = true);

// Drops the entry (and any load in flight) of song_folder.
void _drop_song(AppState& state, const std::filesystem::path& song_folder);

// _drop_song of the folder song_dir names; nothing for a song_dir outside the library.
void _forget_song(AppState& state, const std::string& song_dir);

// The DP baseline of the entry's song with onsets shifted by offset_s, computed once per offset.
curve_align::BarTimes _get_x_dp(AppState& state, SongCacheEntry& entry, double offset_s);

}  // namespace app
