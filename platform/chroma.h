// Constant-Q chroma: CQT magnitudes (36 bins an octave, 7 octaves from C1, tuning estimated from
// the signal) folded onto the 12 pitch classes, each frame divided by its largest value.
#pragma once

#include <optional>
#include <span>

#include "platform/distance.h"

namespace platform::dsp {

// 12 x (1 + n / hop_length) chroma, row 0 = C ... row 11 = B. Pitch class c sums the three bins
// of each octave centred on it (bins 3c - 1, 3c, 3c + 1 modulo 36, so a third of a semitone
// below C still counts as C); a frame whose largest value is below the smallest normal float
// stays as it is (silence gives zeros). tuning as for cqt_magnitude.
FeatureMatrix chroma_cqt(std::span<const float> y, double sample_rate_hz, int hop_length = 512,
                         std::optional<double> tuning = std::nullopt);

}  // namespace platform::dsp
