// The anchor-bounded chroma warp: the segmentation of the blended engine with the plain
// Euclidean distance between the score's rendered chroma and the mix's chroma, no free start and
// no second stage.
#pragma once

#include <filesystem>
#include <vector>

#include "experiments/dtw_align_result.h"
#include "experiments/prototype_midi_chroma_dtw.h"

namespace prototype_midi_chroma_dtw {

struct ChromaOptions {
    int sr = 22050;
    int hop_length = 1024;
};

// Both bar-time arrays of the result are the same; the onset arrays are empty. Anchors outside
// 0 … n_bars or at negative times are refused with platform::ValueError.
dtw_align::EngineResult align_from_features(
    const align_test::SongData& data, const curve_align::BarTimes& nominal_bar_times,
    const platform::dsp::FeatureMatrix& expected_chroma,
    const platform::dsp::FeatureMatrix& real_chroma,
    const std::vector<curve_align::Anchor>& user_anchors = {}, const ChromaOptions& options = {});

dtw_align::EngineResult align_from_features(
    const ChromaFeatures& features, const std::vector<curve_align::Anchor>& user_anchors = {},
    const ChromaOptions& options = {});

// build_features of the song folder, then align_from_features.
dtw_align::EngineResult align_midi_chroma(const std::filesystem::path& song_dir,
                                          const std::vector<curve_align::Anchor>& user_anchors = {},
                                          const ChromaOptions& options = {});

}  // namespace prototype_midi_chroma_dtw
