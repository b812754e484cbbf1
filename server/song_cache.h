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
#include "platform/waveform_peaks.h"

namespace app {

struct AppState;

// What the cache keeps of one song. `song` is read-only and set before the entry is shared; the
// maps grow as new offsets and modes are asked for and are only touched under SongCache::lock.
struct SongCacheEntry {
    curve_align::SongPtr song;                               // onsets unshifted
    curve_align::BarTimes x_dp;                              // DP baseline at offset 0
    std::map<double, curve_align::BarTimes> x_dp_by_offset;  // offset (exact value) -> baseline
    std::map<std::string, curve_align::BarTimes> fullmix;    // full-mix mode -> bar times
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
};

// The cache entry of song_dir: the cached one, or the unroll step, the song's load and its DP
// baseline at offset 0 (one load per key at a time; concurrent misses wait for it). A song_dir
// outside the library answers NotFoundError "no song folder found under {song_dir}"; the
// loader's errors pass through with the song folder named as the request named it (a missing
// score or stem is a NotFoundError, a damaged file a FormatError).
SongCacheEntryPtr _get_song(AppState& state, const std::string& song_dir);

// Drops the entry (and any load in flight) of song_folder.
void _drop_song(AppState& state, const std::filesystem::path& song_folder);

// _drop_song of the folder song_dir names; nothing for a song_dir outside the library.
void _forget_song(AppState& state, const std::string& song_dir);

// The DP baseline of the entry's song with onsets shifted by offset_s, computed once per offset.
curve_align::BarTimes _get_x_dp(AppState& state, SongCacheEntry& entry, double offset_s);

}  // namespace app
