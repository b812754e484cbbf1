// Full-mix alignment on a blend of chroma and note-onset activity, and its anchor-independent
// features.
#pragma once

#include <filesystem>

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

namespace prototype_chroma_activity_dtw {

// ChromaFeatures of prototype_midi_chroma_dtw, plus the score's note-onset activity (every track,
// at hop_length / sr seconds) and the full mix's onset strength at its own rate (hop of
// round(hop_length / sr × rate) samples, read as hop_length / sr seconds apart); both expected
// matrices cut to the shorter of the two, both real ones likewise. Rendering, the mix's chroma and
// its activity run in parallel; the score and the mix are each read once. Needs no drum stem.
// Throws platform::NotFoundError naming the pattern when the score or the full mix is missing.
BlendFeatures build_features(const std::filesystem::path& song_dir,
                             int sr = prototype_midi_chroma_dtw::SR,
                             int hop_length = prototype_midi_chroma_dtw::HOP_LENGTH);

}  // namespace prototype_chroma_activity_dtw
