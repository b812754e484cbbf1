#include "server/song_cache.h"

#include <algorithm>
#include <optional>

#include "platform/errors.h"
#include "server/app.h"
#include "server/library.h"

namespace app {
namespace fs = std::filesystem;
using curve_align::BarTimes;

namespace {

const std::string SONG_FOLDER_LABEL = "song folder";

// The message with the song folder's absolute path written as the request wrote it, so that an
// answer names nothing of the machine beyond what the user sent.
std::string as_sent(std::string message, const fs::path& folder, const std::string& song_dir) {
    const std::string absolute = folder.string();
    if (absolute.empty() || absolute == song_dir) return message;
    std::string sent = song_dir;
    while (sent.size() > 1 && sent.back() == '/')
        sent.pop_back();
    for (std::size_t at = message.find(absolute); at != std::string::npos;
         at = message.find(absolute, at + sent.size())) {
        message.replace(at, absolute.size(), sent);
    }
    return message;
}

// Reads the song, runs its DP baseline at offset 0, and makes the entry (not yet stored). What
// the song's own files cause is the user's error: a missing file stays a NotFoundError, anything
// else unreadable or unalignable in them (a damaged score, a score of one bar) is a FormatError;
// both name the song folder as the request wrote it.
SongCacheEntryPtr load_entry(AppState& state, const fs::path& folder, const std::string& song_dir,
                             bool need_drums) {
    _ensure_unrolled(state, folder);
    auto entry = std::make_shared<SongCacheEntry>();
    try {
        entry->song = curve_align::load_song(folder);
        ++state.cache.loads;
        curve_align::DpBaseline dp = curve_align::run_dp_baseline_with_confidence(*entry->song);
        entry->x_dp = std::move(dp.bar_times);
        entry->dp_confidence_by_offset.emplace(0.0, std::move(dp.confidence));
    } catch (const platform::NotFoundError& e) {
        if (!need_drums) return entry;  // the full-mix modes find their own files
        throw platform::NotFoundError(as_sent(e.what(), folder, song_dir));
    } catch (const platform::FormatError& e) {
        throw platform::FormatError(as_sent(e.what(), folder, song_dir));
    } catch (const platform::ValueError& e) {
        throw platform::FormatError(as_sent(e.what(), folder, song_dir));
    }
    ++state.cache.dp_baselines;
    entry->x_dp_by_offset.emplace(0.0, entry->x_dp);
    return entry;
}

}  // namespace

SongCacheEntryPtr _get_song(AppState& state, const std::string& song_dir, bool need_drums) {
    const fs::path folder = song_folder_or_404(state, song_dir, SONG_FOLDER_LABEL);
    // Keyed by the folder, not by its spelling: "S", "S/" and "S/." share one entry.
    const std::string key = folder.string();
    SongCache& cache = state.cache;
    std::promise<SongCacheEntryPtr> promise;
    std::shared_ptr<PendingLoad> mine;
    for (;;) {
        std::shared_ptr<PendingLoad> pending;
        {
            std::lock_guard<std::mutex> guard(cache.lock);
            auto it = cache.entries.find(key);
            if (it != cache.entries.end() && (it->second->song || !need_drums)) return it->second;
            if (auto at = cache.loading.find(key); at != cache.loading.end()) {
                pending = at->second;
            } else {
                mine = std::make_shared<PendingLoad>(PendingLoad{promise.get_future().share()});
                cache.loading.emplace(key, mine);
            }
        }
        if (!pending) break;
        // Another request is loading it; a load without the drums does not serve this one.
        SongCacheEntryPtr entry = pending->entry.get();
        if (entry->song || !need_drums) return entry;
    }

    // Ends this load's registration and stores its entry, unless a "/reload" withdrew the load
    // meanwhile: then the answer is still given, but nothing possibly stale is kept.
    auto finish = [&](const SongCacheEntryPtr& entry) {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.loading.find(key);
        if (it == cache.loading.end() || it->second != mine) return;
        cache.loading.erase(it);
        if (!entry) return;
        // A song loaded again for its drums keeps the full-mix results of its earlier entry.
        if (auto old = cache.entries.find(key); old != cache.entries.end()) {
            entry->fullmix.merge(old->second->fullmix);
            entry->fullmix_features.merge(old->second->fullmix_features);
        }
        cache.entries[key] = entry;
    };
    try {
        SongCacheEntryPtr entry = load_entry(state, folder, song_dir, need_drums);
        finish(entry);
        promise.set_value(entry);
        return entry;
    } catch (...) {
        finish(nullptr);
        promise.set_exception(std::current_exception());
        throw;
    }
}

void _drop_song(AppState& state, const fs::path& song_folder) {
    std::lock_guard<std::mutex> guard(state.cache.lock);
    state.cache.entries.erase(song_folder.string());
    state.cache.loading.erase(song_folder.string());
}

void _forget_song(AppState& state, const std::string& song_dir) {
    if (std::optional<fs::path> folder = song_folder_in_library(state.library_root, song_dir))
        _drop_song(state, *folder);
}

BarTimes _get_x_dp(AppState& state, SongCacheEntry& entry, double offset_s) {
    if (!entry.song) throw std::logic_error("a DP baseline asked of a song loaded without drums");
    {
        std::lock_guard<std::mutex> guard(state.cache.lock);
        if (auto it = entry.x_dp_by_offset.find(offset_s); it != entry.x_dp_by_offset.end())
            return it->second;
    }
    const curve_align::SongPtr shifted = curve_align::shift_onsets(entry.song, offset_s);
    BarTimes x_dp = curve_align::run_dp_baseline(*shifted);
    ++state.cache.dp_baselines;
    std::lock_guard<std::mutex> guard(state.cache.lock);
    entry.x_dp_by_offset[offset_s] = x_dp;
    return x_dp;
}

}  // namespace app
