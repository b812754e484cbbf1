// Full-mix alignment on a blend of chroma and note-onset activity. For now only the
// anchor-independent feature bundle is declared here.
#pragma once

#include "experiments/prototype_midi_chroma_dtw.h"
#include "platform/distance.h"

namespace prototype_chroma_activity_dtw {

// ChromaFeatures plus the activity rows. Both expected matrices have the same frame count N,
// both real ones the same M (each pair cut to the shorter).
struct BlendFeatures {
    align_test::SongData data;
    curve_align::BarTimes nominal_bar_times;
    platform::dsp::FeatureMatrix expected_chroma;    // 12 x N
    platform::dsp::FeatureMatrix real_chroma;        // 12 x M
    platform::dsp::FeatureMatrix expected_activity;  // 1 x N
    platform::dsp::FeatureMatrix real_activity;      // 1 x M
};

}  // namespace prototype_chroma_activity_dtw
