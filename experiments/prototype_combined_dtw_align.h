// Whole-song full-mix alignment on note-onset activity: the score's onset density against the
// mix's onset strength, one restricted-step warp, then the drum refinement.
#pragma once

#include <filesystem>

#include "experiments/dtw_align_result.h"
#include "experiments/prototype_combined_dtw_features.h"

namespace prototype_combined_dtw {

dtw_align::EngineResult align_combined(const std::filesystem::path& song_dir,
                                       double hop = ACTIVITY_HOP_S);

}  // namespace prototype_combined_dtw
