// Whole-song full-mix alignment on chroma and activity stacked into 13 rows (the activity row
// weighted), one restricted-step warp, then the drum refinement.
#pragma once

#include <filesystem>

#include "experiments/dtw_align_result.h"
#include "platform/distance.h"

namespace prototype_multifeature_dtw {

inline constexpr double MULTIFEATURE_HOP_S = 0.03;
inline constexpr double ACTIVITY_WEIGHT = 1.0;

// 12 chroma rows then weight x the activity row, both cut to the shorter frame count.
platform::dsp::FeatureMatrix stack_features(const platform::dsp::FeatureMatrix& chroma,
                                            const platform::dsp::FeatureMatrix& activity,
                                            double activity_weight);

dtw_align::EngineResult align_multifeature(const std::filesystem::path& song_dir,
                                           double hop = MULTIFEATURE_HOP_S,
                                           double activity_weight = ACTIVITY_WEIGHT);

}  // namespace prototype_multifeature_dtw
