/*
 * Whole-song full-mix alignment with a warp step supplied as a lambda: it builds the score's
 * expected onset activity at the nominal bar times and the mix's onset strength, both at hop, then
 * warps the nominal bar times between them.
 */
#include "experiments/prototype_combined_dtw_align.h"

#include "experiments/prototype_fullmix_dtw_align.h"

namespace prototype_combined_dtw {

dtw_align::EngineResult align_combined(const std::filesystem::path& song_dir, double hop) {
    using prototype_fullmix_dtw::WholeSongFiles;
    return prototype_fullmix_dtw::align_whole_song(
        song_dir, [hop](const WholeSongFiles& files, const align_test::SongData& data,
                        const curve_align::BarTimes& nominal) {
            // Both activities share hop, so their frames line up for the warp.
            const auto expected =
                build_expected_activity(files.score, data, nominal, dtw_align::TICKS_PER_BEAT, hop);
            const auto real = build_real_activity(files.full_mix, hop);
            return prototype_fullmix_dtw::warp_bar_times(expected, real, nominal, hop);
        });
}

}  // namespace prototype_combined_dtw
