/*
 * Aligns a whole song by comparing an expected feature matrix built from the score with a real one
 * built from the full mix. Each matrix is the chroma rows with one scaled activity row stacked
 * below them. align_multifeature hands a callback to align_whole_song. The callback builds both
 * stacked matrices at the same hop and gives them, with the nominal bar times, to warp_bar_times.
 */
#include "experiments/prototype_multifeature_dtw.h"

#include <algorithm>

#include "experiments/prototype_combined_dtw_features.h"
#include "experiments/prototype_fullmix_dtw_align.h"
#include "experiments/prototype_fullmix_dtw_features.h"

namespace prototype_multifeature_dtw {

using platform::dsp::FeatureMatrix;

FeatureMatrix stack_features(const FeatureMatrix& chroma, const FeatureMatrix& activity,
                             double activity_weight) {
    // Frames past the shorter input are dropped so both sources share every column index t; 1000
    // chroma frames and 998 activity frames give 998 columns.
    const std::size_t frames = std::min(chroma.frames, activity.frames);
    FeatureMatrix out = platform::dsp::zero_features(chroma.channels + 1, frames);
    for (std::size_t c = 0; c < chroma.channels; ++c) {
        for (std::size_t t = 0; t < frames; ++t)
            out.at(c, t) = chroma.at(c, t);
    }
    // Only row 0 of activity is read. It lands at index chroma.channels, below every chroma row,
    // and a weight of 0 zeroes it.
    for (std::size_t t = 0; t < frames; ++t)
        out.at(chroma.channels, t) = activity_weight * activity.at(0, t);
    return out;
}

dtw_align::EngineResult align_multifeature(const std::filesystem::path& song_dir, double hop,
                                           double activity_weight) {
    using prototype_fullmix_dtw::WholeSongFiles;
    return prototype_fullmix_dtw::align_whole_song(
        song_dir, [=](const WholeSongFiles& files, const align_test::SongData& data,
                      const curve_align::BarTimes& nominal) {
            // Expected and real matrices use the same hop and the same weight, so their rows and
            // frame rates line up for the warp.
            const FeatureMatrix expected =
                stack_features(prototype_fullmix_dtw::build_expected_chroma(
                                   files.score, data, nominal, dtw_align::TICKS_PER_BEAT, hop),
                               prototype_combined_dtw::build_expected_activity(
                                   files.score, data, nominal, dtw_align::TICKS_PER_BEAT, hop),
                               activity_weight);
            const FeatureMatrix real = stack_features(
                prototype_fullmix_dtw::build_real_chroma(files.full_mix, hop),
                prototype_combined_dtw::build_real_activity(files.full_mix, hop), activity_weight);
            return prototype_fullmix_dtw::warp_bar_times(expected, real, nominal, hop);
        });
}

}  // namespace prototype_multifeature_dtw
