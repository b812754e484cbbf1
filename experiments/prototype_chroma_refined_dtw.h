// Blended chroma and activity alignment refined against drum onsets. For now only the
// anchor-independent feature bundle is declared here.
#pragma once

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
