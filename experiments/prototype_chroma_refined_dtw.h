// Blended chroma and activity alignment refined against drum onsets, and its anchor-independent
// features.
#pragma once

#include <filesystem>
#include <set>
#include <vector>

#include "experiments/prototype_chroma_activity_dtw.h"
#include "platform/distance.h"

namespace prototype_chroma_refined_dtw {

// BlendFeatures plus the drum onsets (ascending seconds; snare and hi-hat may be empty) and the
// bars that carry a section marker.
struct RefineFeatures {
    align_test::SongData data;
    curve_align::BarTimes nominal_bar_times;
    platform::dsp::FeatureMatrix expected_chroma;    // 12 x N
    platform::dsp::FeatureMatrix real_chroma;        // 12 x M
    platform::dsp::FeatureMatrix expected_activity;  // 1 x N
    platform::dsp::FeatureMatrix real_activity;      // 1 x M
    std::vector<double> kick_onsets;
    std::vector<double> snare_onsets;
    std::vector<double> hihat_onsets;
    std::set<int> section_starts;
};

}  // namespace prototype_chroma_refined_dtw

namespace prototype_chroma_refined_dtw {

// BlendFeatures of prototype_chroma_activity_dtw, plus the section starts of the score and the
// drum onsets (not de-duplicated, ascending): kicks of the first "**/drum_components/kick.wav",
// else of the first "**/Stems/**/drums.wav"; snares of "**/drum_components/snare.wav" and hi-hats
// of "**/drum_components/cymbals.wav", empty when those are missing. The onset detections run
// beside the blend's analyses. Throws platform::NotFoundError naming the pattern when the score,
// the full mix, or both the kick component and the drum stem are missing.
RefineFeatures build_features(const std::filesystem::path& song_dir,
                              int sr = prototype_midi_chroma_dtw::SR,
                              int hop_length = prototype_midi_chroma_dtw::HOP_LENGTH);

}  // namespace prototype_chroma_refined_dtw
