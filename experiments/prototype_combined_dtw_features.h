// Note-onset activity of the score and onset strength of the full mix, for the full-mix engines
// that weigh when things start to sound.
#pragma once

#include <filesystem>
#include <span>

#include "experiments/align_test.h"
#include "experiments/align_test_notes.h"
#include "platform/distance.h"

namespace prototype_combined_dtw {

inline constexpr double ACTIVITY_HOP_S = 0.02;
inline constexpr double EXPECTED_ACTIVITY_SIGMA_S = 0.03;

// 1 x N smoothed count of note starts of every track, drums included, on the nominal timeline,
// N = ceil(last bar time / hop) + 1: a note adds 1.0 at frame round(t0 / hop) (halves to even;
// dropped outside the row), the row is smoothed with a Gaussian of 0.03 / hop frames and divided
// by its largest value when above zero.
platform::dsp::FeatureMatrix build_expected_activity(const std::filesystem::path& gp_path,
                                                     const align_test::SongData& data,
                                                     std::span<const double> bar_times,
                                                     int ticks_per_beat = 480,
                                                     double hop = ACTIVITY_HOP_S);
// The same from note events already extracted (those of every track).
platform::dsp::FeatureMatrix expected_activity_of_notes(
    std::span<const align_test::NoteEvent> notes, const align_test::SongData& data,
    std::span<const double> bar_times, int ticks_per_beat = 480, double hop = ACTIVITY_HOP_S);

// 1 x M broadband onset-strength envelope of the full mix at its own rate, mono, at
// round(hop × rate) samples a frame (at least 1), divided by its largest value when above zero.
platform::dsp::FeatureMatrix build_real_activity(const std::filesystem::path& wav_path,
                                                 double hop = ACTIVITY_HOP_S);
// The same on a signal already read.
platform::dsp::FeatureMatrix real_activity_of(std::span<const float> y, int sample_rate_hz,
                                              double hop = ACTIVITY_HOP_S);

}  // namespace prototype_combined_dtw
