// Full-mix alignment on the chroma of the score's rendered notes against the mix's chroma.
// For now only the anchor-independent feature bundle is declared here; the operations that build
// and use it follow once the score's notes can be exported.
#pragma once

#include "experiments/align_test.h"
#include "experiments/curve_align.h"
#include "platform/distance.h"

namespace prototype_midi_chroma_dtw {

// Everything of a song that does not depend on the user's anchors, built once per song and
// then only read (several fits may read one bundle at once).
struct ChromaFeatures {
    align_test::SongData data;
    curve_align::BarTimes nominal_bar_times;       // the score at its declared tempi
    platform::dsp::FeatureMatrix expected_chroma;  // 12 x N, frame k at k x hop nominal seconds
    platform::dsp::FeatureMatrix real_chroma;      // 12 x M, frame k at k x hop seconds
};

}  // namespace prototype_midi_chroma_dtw
