// Chroma of the score built straight from its notes, and constant-Q chroma of the full mix at its
// own rate, for the full-mix chroma engines.
#pragma once

#include <filesystem>
#include <span>

#include "experiments/align_test.h"
#include "experiments/align_test_notes.h"
#include "platform/distance.h"

namespace prototype_fullmix_dtw {

inline constexpr double CHROMA_HOP_S = 0.05;
inline constexpr double EXPECTED_CHROMA_SIGMA_S = 0.05;

// 12 x N pitch-class map of the score's non-drum notes on the nominal timeline, N =
// ceil(last bar time / hop) + 1: a note from t0 to t1 adds 1.0 to row pitch mod 12 over frames
// floor(t0 / hop) ... max(that + 1, floor(t1 / hop)) - 1 (cut to N; a note starting at or after
// frame N is skipped); every row smoothed with a Gaussian of 0.05 / hop frames; the whole matrix
// divided by its largest value when above zero.
platform::dsp::FeatureMatrix build_expected_chroma(const std::filesystem::path& gp_path,
                                                   const align_test::SongData& data,
                                                   std::span<const double> bar_times,
                                                   int ticks_per_beat = 480,
                                                   double hop = CHROMA_HOP_S);
// The same from note events already extracted (those of the non-drum tracks).
platform::dsp::FeatureMatrix expected_chroma_of_notes(std::span<const align_test::NoteEvent> notes,
                                                      const align_test::SongData& data,
                                                      std::span<const double> bar_times,
                                                      int ticks_per_beat = 480,
                                                      double hop = CHROMA_HOP_S);

// Constant-Q chroma of the full mix at its own rate, mono, at round(hop × rate) samples a frame
// (at least 1). Throws the audio reader's platform::FormatError for an unreadable file.
platform::dsp::FeatureMatrix build_real_chroma(const std::filesystem::path& wav_path,
                                               double hop = CHROMA_HOP_S);

}  // namespace prototype_fullmix_dtw
