/*
 * Finds a song's score, full mix and drum files, reads the score, and runs two stages. First, a
 * caller-supplied stage 1 turns the nominal bar times into rough ones. Then the drum refinement
 * moves the rough times toward kick, snare and cymbal onsets detected in the component files.
 * align_fullmix supplies a stage 1 that warps score chroma against mix chroma at one shared hop.
 * The result carries the score data, the rough and refined bar times, and the sorted onsets.
 */
#include "experiments/prototype_fullmix_dtw_align.h"

#include <algorithm>
#include <optional>

#include "experiments/align_test_onsets.h"
#include "experiments/prototype_fullmix_dtw_features.h"
#include "experiments/prototype_fullmix_dtw_refine.h"
#include "platform/file_search.h"

namespace prototype_fullmix_dtw {

namespace fs = std::filesystem;
using curve_align::BarTimes;

namespace {

// An absent path gives an empty list, which _match_hits treats as "skip this class". The sort is
// needed because nearest_onset binary-searches ascending onsets.
template <typename Detect>
std::vector<double> sorted_onsets(const std::optional<fs::path>& path, Detect detect) {
    if (!path) return {};
    std::vector<double> onsets = detect(*path).onsets_s;
    std::sort(onsets.begin(), onsets.end());
    return onsets;
}

}  // namespace

WholeSongFiles find_whole_song_files(const fs::path& song_dir) {
    WholeSongFiles files;
    files.score = dtw_align::find_one(song_dir, platform::SCORE_PATTERN, "score");
    files.full_mix = dtw_align::find_one(song_dir, platform::ANALYSIS_AUDIO_PATTERN, "full mix");
    files.drum_stem = dtw_align::find_one(song_dir, platform::DRUMS_STEM_PATTERN, "drums.wav stem");
    // When no kick component is found, the drum stem found above is used, so kick onsets always
    // have a source.
    files.kick_source = platform::search_first(song_dir, platform::component_pattern("kick"))
                            .value_or(files.drum_stem);
    return files;
}

BarTimes warp_bar_times(const platform::dsp::FeatureMatrix& expected,
                        const platform::dsp::FeatureMatrix& real, const BarTimes& nominal,
                        double hop) {
    // Rows are expected frames and columns are real frames. bar_real_times reads the path at hop
    // seconds a frame, so both matrices must have been built at that hop.
    const dtw_align::WarpingPath path = dtw_align::align_via_dtw(expected, real, "euclidean");
    return dtw_align::bar_real_times(nominal, path, hop);
}

dtw_align::EngineResult align_whole_song(const fs::path& song_dir, const WholeSongStage1& stage1) {
    const WholeSongFiles files = find_whole_song_files(song_dir);
    const align_test::SongData data = align_test::extract_song_data(files.score);
    // Wrapped in an optional only so the kick path shares sorted_onsets with the components that
    // may be missing.
    std::vector<double> kick =
        sorted_onsets(std::optional<fs::path>(files.kick_source),
                      [](const fs::path& p) { return align_test::detect_kick_onsets(p); });
    const BarTimes nominal = dtw_align::nominal_bar_times(data);
    BarTimes x_rough = stage1(files, data, nominal);
    std::vector<double> snare =
        sorted_onsets(platform::search_first(song_dir, platform::component_pattern("snare")),
                      [](const fs::path& p) { return align_test::detect_snare_onsets(p); });
    std::vector<double> hihat =
        sorted_onsets(platform::search_first(song_dir, platform::component_pattern("cymbals")),
                      [](const fs::path& p) { return align_test::detect_hihat_onsets(p); });
    // No pinned bars are passed, so every bar start except the last end may move.
    BarTimes x_refined = refine_with_drums(data, x_rough, kick, snare, hihat);
    // The onset lists are moved only here, after refine_with_drums has read them.
    return {data, std::move(x_rough), std::move(x_refined),
            dtw_align::drum_onsets(std::move(kick), std::move(snare), std::move(hihat))};
}

dtw_align::EngineResult align_fullmix(const fs::path& song_dir) {
    return align_whole_song(
        song_dir,
        [](const WholeSongFiles& files, const align_test::SongData& data, const BarTimes& nominal) {
            // The expected and real chroma use the same CHROMA_HOP_S, so frame k of each is k ×
            // 0.05 s. warp_bar_times receives that same hop.
            const auto expected = build_expected_chroma(files.score, data, nominal,
                                                        dtw_align::TICKS_PER_BEAT, CHROMA_HOP_S);
            const auto real = build_real_chroma(files.full_mix, CHROMA_HOP_S);
            return warp_bar_times(expected, real, nominal, CHROMA_HOP_S);
        });
}

}  // namespace prototype_fullmix_dtw
