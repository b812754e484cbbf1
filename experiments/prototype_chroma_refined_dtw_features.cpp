// Blend features plus the drum onsets and section starts of a song.
#include <algorithm>
#include <future>
#include <optional>

#include "experiments/align_test_onsets.h"
#include "experiments/dtw_align.h"
#include "experiments/prototype_chroma_refined_dtw.h"
#include "platform/file_search.h"

namespace prototype_chroma_refined_dtw {

namespace fs = std::filesystem;

namespace {

// Returns an empty optional when no file under song_dir matches the pattern.
std::optional<fs::path> first_match(const fs::path& song_dir, const std::string& pattern) {
    return platform::search_first(song_dir, pattern);
}

// A missing file yields no onsets rather than an error. Detected onsets are sorted ascending, and
// duplicates are kept.
template <typename Detect>
std::vector<double> sorted_onsets(const std::optional<fs::path>& path, Detect detect) {
    if (!path) return {};
    std::vector<double> onsets = detect(*path).onsets_s;
    std::sort(onsets.begin(), onsets.end());
    return onsets;
}

}  // namespace

RefineFeatures build_features(const fs::path& song_dir, int sr, int hop_length) {
    // Every file is looked up first, so a song that lacks one fails before any analysis.
    const fs::path gp = prototype_midi_chroma_dtw::find_score(song_dir);
    // The returned path is not kept; the call only makes a song without a full mix fail before any
    // analysis starts.
    prototype_midi_chroma_dtw::find_full_mix(song_dir);
    std::optional<fs::path> kick = first_match(song_dir, platform::component_pattern("kick"));
    // Without a kick component, kicks come from the drums stem. find_one is the lookup that fails
    // when that is missing too.
    if (!kick) {
        kick = dtw_align::find_one(song_dir, platform::DRUMS_STEM_PATTERN, "drums.wav stem");
    }
    const std::optional<fs::path> snare =
        first_match(song_dir, platform::component_pattern("snare"));
    const std::optional<fs::path> cymbals =
        first_match(song_dir, platform::component_pattern("cymbals"));

    // The onset detections are independent of the blend's analyses and of each other.
    auto kicks = std::async(std::launch::async, [&] {
        // The three tasks capture the optional paths by reference; those locals outlive the tasks
        // because each result is collected with get() before returning.
        return sorted_onsets(kick,
                             [](const fs::path& p) { return align_test::detect_kick_onsets(p); });
    });
    auto snares = std::async(std::launch::async, [&] {
        return sorted_onsets(snare,
                             [](const fs::path& p) { return align_test::detect_snare_onsets(p); });
    });
    auto hihats = std::async(std::launch::async, [&] {
        return sorted_onsets(cymbals,
                             [](const fs::path& p) { return align_test::detect_hihat_onsets(p); });
    });

    // The blend's own analyses run on this thread while the three onset detections proceed in
    // parallel.
    prototype_chroma_activity_dtw::BlendFeatures blend =
        prototype_chroma_activity_dtw::build_features(song_dir, sr, hop_length);
    RefineFeatures f;
    // Section starts are read from the score path found above, separately from the blend.
    f.section_starts = align_test::extract_section_starts(gp);
    f.data = std::move(blend.data);
    f.nominal_bar_times = std::move(blend.nominal_bar_times);
    f.expected_chroma = std::move(blend.expected_chroma);
    f.real_chroma = std::move(blend.real_chroma);
    f.expected_activity = std::move(blend.expected_activity);
    f.real_activity = std::move(blend.real_activity);
    // Each get() blocks until its detection finishes, and rethrows here any exception the
    // detection raised.
    f.kick_onsets = kicks.get();
    f.snare_onsets = snares.get();
    f.hihat_onsets = hihats.get();
    return f;
}

}  // namespace prototype_chroma_refined_dtw
